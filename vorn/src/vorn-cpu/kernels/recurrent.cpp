// Recurrent and linear-attention kernels that carry a matrix-valued state
// per head from token to token: RWKV-6 and RWKV-7 time mixing, gated linear
// attention and the gated delta net. Each writes its per-token outputs and
// then the final states of every sequence into the one destination.

#include "common.h"

using namespace vorn::ops;

namespace {

// The shape shared by the three S x S state forms: head size S, heads H,
// channels Cn = S*H, tokens T, sequences n_seqs. Every token belongs to one
// of n_seqs equal runs, so T must split evenly, or the last tokens would
// address a sequence whose state lies past the state source and dst.
struct recurrent_shape {
    int64_t S, H, Cn, T, n_seqs;

    recurrent_shape(const vorn_tensor * dst, const vorn_tensor * src1, const vorn_tensor * state) {
        Cn = dst->ne[0];
        H = src1->ne[1];
        T = src1->ne[2];
        n_seqs = state->ne[1];
        VORN_ASSERT_AS(H > 0 && Cn % H == 0, "C % HEADS == 0");
        S = Cn / H;
        VORN_ASSERT(n_seqs >= 1);
        VORN_ASSERT(T % n_seqs == 0);
        VORN_ASSERT_AS(vorn_nelements(dst) == Cn * (T + S * n_seqs) && vorn_nelements(state) == S * Cn * n_seqs &&
                       vorn_is_contiguous(dst) && vorn_is_contiguous(state),
                       "dst and state hold the outputs and S*C floats of state per sequence");
    }

    // Each per-token input is a packed run of Cn values for every token.
    void check_per_token(std::initializer_list<const vorn_tensor *> list) const {
        for (const vorn_tensor * t : list) {
            VORN_ASSERT_AS(t->type == VORN_TYPE_F32 && vorn_is_contiguous(t) && vorn_nelements(t) == Cn * T,
                           "every per-token input is packed F32 [S, H, T]");
        }
    }

    // Heads [begin, end) of thread ith: a proportional split.
    range heads(int ith, int nth) const {
        return {std::min(H, H * ith / nth), std::min(H, H * (ith + 1) / nth)};
    }
};

// The previous state of token t: the state source at a sequence's first
// token, the block already in dst after that.
inline const float * previous_state(const recurrent_shape & sh, const float * state_src, const float * dst_states, int64_t t) {
    const int64_t L = sh.T / sh.n_seqs;
    const int64_t n = t / L;
    return (t % L == 0 ? state_src : dst_states) + sh.S * sh.Cn * n;
}

// The loop RWKV-6 and gated linear attention share: for every token, head
// and row i of the S x S state, the outer product k[i] * v[j] enters row i
// of the state and row i adds into the token's outputs. row(b, h, i) gives
// the per-row step; step(kv, prev, next, y) updates one column j from kv,
// the previous state value, into the next state value and the output.
// Outputs start at zero: every head's rows add into them.
template <typename RowStep>
void outer_state_step(const vorn_compute_params * params, vorn_tensor * dst, const recurrent_shape & sh,
                      const vorn_tensor * src_k, const vorn_tensor * src_v, const vorn_tensor * src_state, RowStep row) {
    const float * k = (const float *) src_k->data;
    const float * v = (const float *) src_v->data;
    const float * state = (const float *) src_state->data;
    float * y = (float *) dst->data;
    float * states = y + sh.Cn * sh.T;
    const int64_t S = sh.S, Cn = sh.Cn;

    if (params->ith == 0) {
        memset(y, 0, (size_t) (Cn * sh.T) * sizeof(float));
    }
    vorn_barrier(params->threadpool);

    const range hr = sh.heads(params->ith, params->nth);
    for (int64_t t = 0; t < sh.T; t++) {
        const float * sp_base = previous_state(sh, state, states, t);
        float * sn_base = states + S * Cn * (t / (sh.T / sh.n_seqs));
        for (int64_t h = hr.begin; h < hr.end; h++) {
            const int64_t b = t * Cn + h * S;
            for (int64_t i = 0; i < S; i++) {
                const float * sp = sp_base + h * S * S + i * S;
                float * sn = sn_base + h * S * S + i * S;
                const float ki = k[b + i];
                const auto step = row(b, h, i);
                for (int64_t j = 0; j < S; j++) {
                    step(v[b + j] * ki, sp[j], sn[j], y[b + j]);
                }
            }
        }
    }
}

} // namespace

extern "C" {

void vorn_compute_forward_rwkv_wkv6(const vorn_compute_params * params, vorn_tensor * dst) {
    if (dst->src[0]->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    const recurrent_shape sh(dst, dst->src[1], dst->src[5]);
    sh.check_per_token({dst->src[0], dst->src[1], dst->src[2], dst->src[4]});
    VORN_ASSERT_AS(dst->src[3]->type == VORN_TYPE_F32 && vorn_is_contiguous(dst->src[3]) && vorn_nelements(dst->src[3]) == sh.Cn,
                   "vorn_nelements(tf) == S * H");
    const float * r = (const float *) dst->src[2]->data;
    const float * tf = (const float *) dst->src[3]->data;
    const float * td = (const float *) dst->src[4]->data;
    const int64_t S = sh.S;
    // y += (kv * tf + prev) * r; the state decays by td before taking kv.
    outer_state_step(params, dst, sh, dst->src[0], dst->src[1], dst->src[5], [&](int64_t b, int64_t h, int64_t i) {
        const float ri = r[b + i], tdi = td[b + i], tfi = tf[h * S + i];
        return [ri, tdi, tfi](float kv, float prev, float & next, float & y) {
            y = fmaf(fmaf(kv, tfi, prev), ri, y);
            next = fmaf(prev, tdi, kv);
        };
    });
}

void vorn_compute_forward_gla(const vorn_compute_params * params, vorn_tensor * dst) {
    if (dst->src[0]->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    const recurrent_shape sh(dst, dst->src[1], dst->src[4]);
    sh.check_per_token({dst->src[0], dst->src[1], dst->src[2], dst->src[3]});
    const float scale = vorn_op_params_get<vorn_gated_linear_attn_params>(dst).scale;
    const float * q = (const float *) dst->src[2]->data;
    const float * g = (const float *) dst->src[3]->data;
    // The state is gated by g, takes kv, and the output reads the new state.
    outer_state_step(params, dst, sh, dst->src[0], dst->src[1], dst->src[4], [&](int64_t b, int64_t, int64_t i) {
        const float gi = g[b + i], qi = scale * q[b + i];
        return [gi, qi](float kv, float prev, float & next, float & y) {
            const float st = fmaf(prev, gi, kv);
            next = st;
            y = fmaf(st, qi, y);
        };
    });
}

void vorn_compute_forward_rwkv_wkv7(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    if (src0->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    const recurrent_shape sh(dst, dst->src[1], dst->src[6]);
    sh.check_per_token({dst->src[0], dst->src[1], dst->src[2], dst->src[3], dst->src[4], dst->src[5]});
    const float * r = (const float *) dst->src[0]->data;
    const float * w = (const float *) dst->src[1]->data;
    const float * k = (const float *) dst->src[2]->data;
    const float * v = (const float *) dst->src[3]->data;
    const float * a = (const float *) dst->src[4]->data;
    const float * bb = (const float *) dst->src[5]->data;
    const float * state = (const float *) dst->src[6]->data;
    float * y = (float *) dst->data;
    float * states = y + sh.Cn * sh.T;
    const int64_t S = sh.S, Cn = sh.Cn;
    // Columns in steps of 16 through four 4-lane accumulators, and any
    // remaining columns one by one after them.
    const int64_t S16 = S & ~(int64_t) 15;

    const range hr = sh.heads(params->ith, params->nth);
    for (int64_t t = 0; t < sh.T; t++) {
        const float * sp_base = previous_state(sh, state, states, t);
        float * sn_base = states + S * Cn * (t / (sh.T / sh.n_seqs));
        for (int64_t h = hr.begin; h < hr.end; h++) {
            const int64_t b = t * Cn + h * S;
            for (int64_t i = 0; i < S; i++) {
                const float * sp = sp_base + h * S * S + i * S;
                float * sn = sn_base + h * S * S + i * S;
                float lanes[16];
                std::fill(lanes, lanes + 16, 0.0f);
                for (int64_t j = 0; j < S16; j++) {
                    lanes[j & 15] = fmaf(a[b + j], sp[j], lanes[j & 15]);
                }
                auto reduce = [&lanes]() {
                    float l[4];
                    for (int c = 0; c < 4; c++) {
                        l[c] = (lanes[c] + lanes[4 + c]) + (lanes[8 + c] + lanes[12 + c]);
                    }
                    return (l[0] + l[1]) + (l[2] + l[3]);
                };
                float sa = S16 > 0 ? reduce() : 0.0f;
                for (int64_t j = S16; j < S; j++) {
                    sa = fmaf(a[b + j], sp[j], sa);
                }
                const float vi = v[b + i];
                std::fill(lanes, lanes + 16, 0.0f);
                float tail = 0.0f;
                for (int64_t j = 0; j < S; j++) {
                    float st = sp[j] * w[b + j];
                    st = fmaf(k[b + j], vi, st);
                    st = fmaf(sa, bb[b + j], st);
                    sn[j] = st;
                    if (j < S16) {
                        lanes[j & 15] = fmaf(st, r[b + j], lanes[j & 15]);
                    } else {
                        tail = fmaf(st, r[b + j], tail);
                    }
                }
                float out = S16 > 0 ? reduce() : 0.0f;
                if (S16 < S) {
                    out += tail;
                }
                y[b + i] = out;
            }
        }
    }
}

void vorn_compute_forward_gated_delta_net(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src_q = dst->src[0];
    const vorn_tensor * src_k = dst->src[1];
    const vorn_tensor * src_v = dst->src[2];
    const vorn_tensor * src_g = dst->src[3];
    const vorn_tensor * src_beta = dst->src[4];
    const vorn_tensor * src_state = dst->src[5];
    if (src_q->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    const int32_t K = vorn_op_params_get<vorn_gated_delta_net_params>(dst).k;
    const int64_t S_v = src_v->ne[0], H = src_v->ne[1], T = src_v->ne[2], n_seqs = src_v->ne[3];
    const int64_t Hq = src_q->ne[1], nq3 = src_q->ne[3], Hk = src_k->ne[1], nk3 = src_k->ne[3];
    VORN_ASSERT(vorn_is_contiguous_rows(src_q));
    VORN_ASSERT(vorn_is_contiguous_rows(src_k));
    VORN_ASSERT(vorn_is_contiguous_rows(src_v));
    VORN_ASSERT(vorn_is_contiguous(src_g));
    VORN_ASSERT(vorn_is_contiguous(src_beta));
    VORN_ASSERT(vorn_is_contiguous(src_state));
    VORN_ASSERT(src_g->ne[0] == 1 || src_g->ne[0] == S_v);
    VORN_ASSERT(src_beta->ne[0] == 1);
    VORN_ASSERT(K >= 1);
    // q and k are shared by groups of heads and of sequences, and must be
    // rows of S_v values for the same tokens; the state snapshots must all
    // be written.
    VORN_ASSERT(K <= T);
    VORN_ASSERT(src_q->ne[0] == S_v && src_k->ne[0] == S_v);
    VORN_ASSERT(src_q->ne[2] == T && src_k->ne[2] == T);
    VORN_ASSERT(Hq > 0 && Hk > 0 && nq3 > 0 && nk3 > 0);
    VORN_ASSERT(n_seqs % nq3 == 0 && n_seqs % nk3 == 0);
    VORN_ASSERT_AS(src_k->type == VORN_TYPE_F32 && src_v->type == VORN_TYPE_F32 && src_g->type == VORN_TYPE_F32 &&
                   src_beta->type == VORN_TYPE_F32 && src_state->type == VORN_TYPE_F32 && dst->type == VORN_TYPE_F32 &&
                   vorn_is_contiguous(dst) && src_g->ne[1] == H && src_g->ne[2] == T && src_g->ne[3] == n_seqs &&
                   src_beta->ne[1] == H && src_beta->ne[2] == T && src_beta->ne[3] == n_seqs &&
                   vorn_nelements(src_state) == S_v * S_v * H * n_seqs &&
                   vorn_nelements(dst) == S_v * H * n_seqs * (T + K * S_v),
                   "gated delta net operands agree as the constructor requires");

    const int ith = params->ith, nth = params->nth;
    const int64_t U = H * n_seqs;
    int64_t nchunk = 1;
    if (nth > 1) {
        const int64_t cs = (U + 4 * nth - 1) / (4 * nth);
        nchunk = (U + cs - 1) / cs;
        if (nchunk < nth || vorn_is_numa()) {
            nchunk = nth;
        }
        if (ith == 0) {
            vorn_threadpool_chunk_set(params->threadpool, nth);
        }
        vorn_barrier(params->threadpool);
    }
    if (ith >= nchunk) {
        return;
    }

    const int64_t scratch_size = K > 1 ? S_v + S_v * S_v : S_v;
    float * scratch = scratch_row(params, scratch_size);
    float * vecbuf = scratch;  // the exponentiated gate, then the delta vector
    const float q_scale = 1.0f / sqrtf((float) S_v);
    float * out = (float *) dst->data;
    float * sets = out + S_v * H * T * n_seqs;
    const int64_t set_size = S_v * S_v * H * n_seqs;
    const bool gate_per_column = src_g->ne[0] == S_v;
    const int64_t dr = (U + nchunk - 1) / nchunk;

    for (int64_t chunk = ith; chunk < nchunk;) {
        const int64_t u_end = std::min(U, (chunk + 1) * dr);
        for (int64_t u = chunk * dr; u < u_end; u++) {
            const int64_t s = u / H, h = u % H;
            float * M = K == 1 ? sets + u * S_v * S_v : scratch + S_v;
            memcpy(M, (const char *) src_state->data + s * src_state->nb[3] + (size_t) (h * S_v * S_v) * sizeof(float),
                   (size_t) (S_v * S_v) * sizeof(float));
            const int64_t sq = s / (n_seqs / nq3), sk = s / (n_seqs / nk3);
            for (int64_t t = 0; t < T; t++) {
                const float * g = (const float *) ((const char *) src_g->data + h * src_g->nb[1] + t * src_g->nb[2] + s * src_g->nb[3]);
                if (gate_per_column) {
                    for (int64_t j = 0; j < S_v; j++) {
                        vecbuf[j] = expf(g[j]);
                    }
                    for (int64_t i = 0; i < S_v; i++) {
                        for (int64_t j = 0; j < S_v; j++) {
                            M[i * S_v + j] *= vecbuf[j];
                        }
                    }
                } else {
                    const float eg = expf(g[0]);
                    for (int64_t i = 0; i < S_v * S_v; i++) {
                        M[i] *= eg;
                    }
                }
                const float beta = *(const float *) ((const char *) src_beta->data + h * src_beta->nb[1] +
                                                     t * src_beta->nb[2] + s * src_beta->nb[3]);
                const float * q = (const float *) row_ptr(src_q, h % Hq, t, sq);
                const float * k = (const float *) row_ptr(src_k, h % Hk, t, sk);
                const float * v = (const float *) row_ptr(src_v, h, t, s);
                for (int64_t i = 0; i < S_v; i++) {
                    float kv = 0.0f;
                    vorn_vec_dot_f32((int) S_v, &kv, 0, M + i * S_v, 0, k, 0, 1);
                    vecbuf[i] = beta * (v[i] - kv);
                }
                for (int64_t i = 0; i < S_v; i++) {
                    for (int64_t j = 0; j < S_v; j++) {
                        M[i * S_v + j] += vecbuf[i] * k[j];
                    }
                }
                float * o = out + ((s * T + t) * H + h) * S_v;
                for (int64_t j = 0; j < S_v; j++) {
                    float dot = 0.0f;
                    vorn_vec_dot_f32((int) S_v, &dot, 0, M + j * S_v, 0, q, 0, 1);
                    o[j] = q_scale * dot;
                }
                if (K > 1 && T - 1 - t < K) {
                    memcpy(sets + (T - 1 - t) * set_size + u * S_v * S_v, M, (size_t) (S_v * S_v) * sizeof(float));
                }
            }
        }
        if (nth == 1) {
            break;
        }
        chunk = vorn_threadpool_chunk_add(params->threadpool, 1);
    }
}

} // extern "C"

static int heads_n_tasks(const vorn_tensor * node, int n_threads) {
    const int64_t h = node->src[1]->ne[1];
    return h < n_threads ? (int) h : n_threads;
}

static size_t gated_delta_net_work_size(const vorn_tensor * node, int n_tasks, int) {
    const size_t s = (size_t) node->src[2]->ne[0];
    const int32_t k = vorn_op_params_get<vorn_gated_delta_net_params>(node).k;
    return sizeof(float) * (size_t) n_tasks * (k > 1 ? s + s * s : s);
}

VORN_CPU_OP(rwkv_wkv6) = {vorn_compute_forward_rwkv_wkv6, heads_n_tasks, nullptr, nullptr};
VORN_CPU_OP(gated_linear_attn) = {vorn_compute_forward_gla, heads_n_tasks, nullptr, nullptr};
VORN_CPU_OP(rwkv_wkv7) = {vorn_compute_forward_rwkv_wkv7, heads_n_tasks, nullptr, nullptr};
VORN_CPU_OP(gated_delta_net) = {vorn_compute_forward_gated_delta_net, nullptr, gated_delta_net_work_size, nullptr};
