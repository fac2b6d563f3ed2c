// Fused attention (FLASH_ATTN_EXT): softmax(scale*q*k^T + slope*mask)*v with
// an online softmax, so the score matrix never exists. Three paths: keys
// split over the threads for a single query row (split-KV), 64x64 tiles for
// many F32/F16 rows (tiled: each tile of keys the record's attn_tile form),
// and the row-by-row worker for everything else.

#include "common.h"

#include <algorithm>
#include <atomic>
#include "flash-attn-half.h"
#include "matmul.h"
#include "../arch/forms.h"

using namespace vorn::ops;

namespace {

constexpr int64_t TILE = vorn_attn_tile_keys;
// Keys from which a single query row's keys are split between the threads,
// each one's partial sums merged after.
constexpr int64_t SPLIT_KV_MIN_KEYS = 512;

struct fa_setup {
    const vorn_tensor * q;
    const vorn_tensor * k;
    const vorn_tensor * v;
    const vorn_tensor * mask;
    const vorn_tensor * sinks;
    int64_t DK, DV, N, n_kv, n_head, n_batch;
    float scale;        // already divided by the soft cap when one is set
    float softcap;
    float max_bias;
    bool  f32_acc;      // the node asked for single-precision accumulation
    alibi slopes;

    float slope(int64_t h) const { return slopes.slope((uint32_t) h); }

    // Key and value rows shared by groups of query heads and batches.
    const char * k_row(int64_t j, int64_t i2, int64_t i3) const {
        const int64_t ik2 = i2 / (n_head / k->ne[2]);
        const int64_t ik3 = i3 / (n_batch / k->ne[3]);
        return (const char *) k->data + j * k->nb[1] + ik2 * k->nb[2] + ik3 * k->nb[3];
    }
    const char * v_row(int64_t j, int64_t i2, int64_t i3) const {
        const int64_t iv2 = i2 / (n_head / v->ne[2]);
        const int64_t iv3 = i3 / (n_batch / v->ne[3]);
        return (const char *) v->data + j * v->nb[1] + iv2 * v->nb[2] + iv3 * v->nb[3];
    }
    const vorn_fp16_t * mask_row(int64_t i1, int64_t i2, int64_t i3) const {
        return (const vorn_fp16_t *) ((const char *) mask->data + i1 * mask->nb[1] + (i2 % mask->ne[2]) * mask->nb[2] +
                                      (i3 % mask->ne[3]) * mask->nb[3]);
    }
    const float * q_row(int64_t i1, int64_t i2, int64_t i3) const {
        return (const float *) ((const char *) q->data + i1 * q->nb[1] + i2 * q->nb[2] + i3 * q->nb[3]);
    }
    // The result row of query row (i1, head i2, batch i3): dst is {DV, n_head, N, n_batch}.
    float * out_row(vorn_tensor * dst, int64_t i1, int64_t i2, int64_t i3) const {
        return (float *) ((char *) dst->data + i2 * dst->nb[1] + i1 * dst->nb[2] + i3 * dst->nb[3]);
    }
    row_index split_row(int64_t r) const {
        const int64_t i3 = r / (N * n_head);
        const int64_t i2 = (r - i3 * N * n_head) / N;
        const int64_t i1 = r - i3 * N * n_head - i2 * N;
        return {i1, i2, i3};
    }
};

fa_setup make_setup(vorn_tensor * dst) {
    fa_setup s;
    s.q = dst->src[0];
    s.k = dst->src[1];
    s.v = dst->src[2];
    s.mask = dst->src[3];
    s.sinks = dst->src[4];
    s.DK = s.k->ne[0];
    s.DV = s.v->ne[0];
    s.N = s.q->ne[1];
    s.n_kv = s.k->ne[1];
    s.n_head = s.q->ne[2];
    s.n_batch = s.q->ne[3];
    const vorn_flash_attn_params prm = vorn_op_params_get<vorn_flash_attn_params>(dst);
    s.scale = prm.scale;
    s.max_bias = prm.max_bias;
    s.softcap = prm.logit_softcap;
    s.f32_acc = prm.prec == VORN_PREC_F32;
    if (s.softcap != 0.0f) {
        s.scale /= s.softcap;
    }
    s.slopes = alibi(s.max_bias, (uint32_t) s.n_head);
    return s;
}

// The checks every path starts with.
void check_shapes(const fa_setup & s, const vorn_tensor * dst) {
    VORN_ASSERT_AS(dst->ne[0] == s.DV, "ne0 == DV");
    VORN_ASSERT_AS(dst->ne[2] == s.N, "ne2 == N");
    VORN_ASSERT_AS(s.q->nb[0] == vorn_type_size(s.q->type), "nbq0 == vorn_type_size(q->type)");
    VORN_ASSERT_AS(s.k->nb[0] == vorn_type_size(s.k->type), "nbk0 == vorn_type_size(k->type)");
    VORN_ASSERT_AS(s.v->nb[0] == vorn_type_size(s.v->type), "nbv0 == vorn_type_size(v->type)");
    VORN_ASSERT_AS(s.q->ne[0] == s.DK, "neq0 == DK");
    VORN_ASSERT_AS(dst->nb[0] == sizeof(float), "nb0 == sizeof(float)");
    VORN_ASSERT_AS(dst->nb[0] <= dst->nb[1], "nb0 <= nb1");
    VORN_ASSERT_AS(dst->nb[1] <= dst->nb[2], "nb1 <= nb2");
    VORN_ASSERT_AS(dst->nb[2] <= dst->nb[3], "nb2 <= nb3");
}

// ---------------------------------------------------------------- row-by-row worker

// The row functions of the key and value types: the query's conversion to
// the keys' dot type, the dot product and the value widening. Fatal when a
// type has none of them.
struct fa_row_functions {
    vorn_type         k_vdt;
    vorn_from_float_t q_to_vec_dot;
    vorn_vec_dot_t    kq_vec_dot;
    vorn_to_float_t   v_to_float;
};

// Half values widened by this build's row conversion: the portable
// conversion's bits, in vector instructions (a value row is widened once per
// key, so the scalar conversion would cost more than the rest of the step).
void widen_f16_row(const void * x, float * y, int64_t n) {
    vorn_cpu_fp16_to_fp32((const vorn_fp16_t *) x, y, n);
}

fa_row_functions row_functions(const fa_setup & s) {
    const vorn_type k_vdt = vorn_get_type_traits_cpu(s.k->type)->vec_dot_type;
    const vorn_to_float_t v_to_float =
        s.v->type == VORN_TYPE_F16 ? widen_f16_row : vorn_get_type_traits(s.v->type)->to_float;
    const fa_row_functions f = {k_vdt, vorn_get_type_traits_cpu(k_vdt)->from_float,
                                vorn_get_type_traits_cpu(s.k->type)->vec_dot, v_to_float};
    // A key type needs both the query conversion and the dot product.
    VORN_ASSERT((f.q_to_vec_dot && f.kq_vec_dot) && "fattn: unsupported K-type");
    VORN_ASSERT((s.v->type == VORN_TYPE_F32 || f.v_to_float) && "fattn: unsupported V-type");
    return f;
}

void one_chunk(const vorn_compute_params * params, const fa_setup & s, vorn_tensor * dst,
               int32_t row_begin, int32_t row_end, int64_t key_begin, int64_t key_end,
               float * partial, int64_t partial_step) {
    check_shapes(s, dst);

    const auto [k_vdt, q_to_vec_dot, kq_vec_dot, v_to_float] = row_functions(s);

    const int64_t DK = s.DK, DV = s.DV;
    float * slot = (float *) params->wdata + (size_t) params->ith * (size_t) (DK + 2 * DV + 16);
    float * acc = slot;                                // DV floats
    float * vbuf = slot + DV;                          // converted V row, or the half accumulator
    vorn_fp16_t * acc16 = (vorn_fp16_t *) vbuf;
    void * q_conv = slot + 2 * DV;                     // q row in k's dot type
    // F16 values accumulate in half precision, unless the node asks for F32:
    // over a long window (1500 keys of a speech encoder) a half accumulator
    // drops the small weighted terms once it is large, and the result then
    // depends on how the keys were split between threads.
    const bool v_f16 = s.v->type == VORN_TYPE_F16 && !s.f32_acc;

    for (int64_t r = row_begin; r < row_end; r++) {
        const row_index ix = s.split_row(r);
        const float slope = s.slope(ix.i2);

        if (v_f16) {
            memset(acc16, 0, (size_t) DV * sizeof(vorn_fp16_t));
        } else {
            memset(acc, 0, (size_t) DV * sizeof(float));
        }
        float M = -INFINITY;
        float S = 0.0f;
        q_to_vec_dot(s.q_row(ix.i1, ix.i2, ix.i3), q_conv, DK);
        const vorn_fp16_t * mrow = s.mask ? s.mask_row(ix.i1, ix.i2, ix.i3) : nullptr;

        for (int64_t j = key_begin; j < key_end; j++) {
            const float mv = mrow ? slope * vorn_cpu_f16_to_f32(mrow[j]) : 0.0f;
            if (mv == -INFINITY) {
                continue;
            }
            float sc;
            kq_vec_dot((int) DK, &sc, 0, s.k_row(j, ix.i2, ix.i3), 0, q_conv, 0, 1);
            sc = sc * s.scale;
            if (s.softcap != 0.0f) {
                sc = s.softcap * tanhf(sc);
            }
            sc += mv;

            float ms = 1.0f, vs = 1.0f;
            const float M_old = M;
            if (sc > M) {
                M = sc;
                ms = expf(M_old - M);
                if (v_f16) {
                    half_acc_scale(acc16, ms, DV);
                } else {
                    vorn_vdsp_vsmul(acc, 1, &ms, acc, 1, (vorn_vdsp_length) DV);
                }
            } else {
                vs = expf(sc - M);
            }

            const char * vr = s.v_row(j, ix.i2, ix.i3);
            if (v_f16) {
                half_acc_mad(acc16, (const vorn_fp16_t *) vr, vs, DV);
            } else {
                const float * vf = (const float *) vr;
                if (s.v->type != VORN_TYPE_F32) {
                    v_to_float(vr, vbuf, DV);
                    vf = vbuf;
                }
                for (int64_t d = 0; d < DV; d++) {
                    acc[d] = fmaf(vf[d], vs, acc[d]);
                }
            }
            S = S * ms + vs;
        }

        if (v_f16) {
            vorn_cpu_fp16_to_fp32(acc16, acc, DV);
        }

        if (s.sinks && key_begin == 0) {
            const float sk = ((const float *) s.sinks->data)[ix.i2];
            if (sk > M) {
                float ms = expf(M - sk);
                vorn_vdsp_vsmul(acc, 1, &ms, acc, 1, (vorn_vdsp_length) DV);
                S = S * ms + 1.0f;
                M = sk;
            } else {
                S = S + expf(sk - M);
            }
        }

        if (partial) {
            float * rec = partial + r * partial_step;
            rec[0] = M;
            rec[1] = S;
            memcpy(rec + 2, acc, (size_t) DV * sizeof(float));
        } else {
            float inv = S == 0.0f ? 0.0f : 1.0f / S;
            vorn_vdsp_vsmul(acc, 1, &inv, acc, 1, (vorn_vdsp_length) DV);
            memcpy(s.out_row(dst, ix.i1, ix.i2, ix.i3), acc, (size_t) DV * sizeof(float));
        }
    }
}

// ---------------------------------------------------------------- path counts

// Pieces of work each path has done in this process, for the tests.
std::atomic<uint64_t> g_path_runs[VORN_FA_PATH_COUNT];

inline void count_path(enum vorn_fa_path path) {
    g_path_runs[path].fetch_add(1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- tiled path

// Floats of one task's part of the tiled path's work buffer: its tiles.
int64_t tiled_tile_floats(int64_t DK, int64_t DV) {
    return TILE * (DK + DV) + 2 * TILE * TILE + 16;
}
// Keys of a head's transposed rows, padded to whole tiles.
// (and a line more: rows of the transposed keys a multiple of 2 KB apart,
// as 1536 keys are, fall into a few sets of the first-level cache, and a
// tile's 64 rows of them evicted one another)
int64_t tiled_keys_pad(int64_t n_kv) {
    return (n_kv + TILE - 1) / TILE * TILE + 16;
}

// Every key head's keys (transposed) and every value head's values in
// single precision, shared by the tasks after their tiles: widened once in
// the first pass, a share of the keys a task, instead of once for every
// chunk of query rows that reads them (on four threads a head's keys were
// widened and transposed four times, a fifth of each chunk's time).
struct tiled_heads {
    float * k;  // key head h: DK rows of ldk floats from k + h * DK * ldk, key j in column j
    float * v;  // value head h: ldk rows of DV floats from v + h * ldk * DV
    int64_t ldk;
};

int64_t key_heads(const vorn_tensor * k) {
    return k->ne[2] * k->ne[3];
}

size_t tiled_floats(int64_t DK, int64_t DV, const vorn_tensor * k, const vorn_tensor * v, int n_tasks) {
    const int64_t ldk = tiled_keys_pad(k->ne[1]);
    return (size_t) n_tasks * (size_t) tiled_tile_floats(DK, DV) +
           (size_t) ((key_heads(k) * DK + key_heads(v) * DV) * ldk);
}

tiled_heads tiled_heads_at(const vorn_compute_params * params, const fa_setup & s) {
    VORN_ASSERT(params->wsize >= sizeof(float) * tiled_floats(s.DK, s.DV, s.k, s.v, params->nth));
    float * base = (float *) params->wdata + (size_t) params->nth * (size_t) tiled_tile_floats(s.DK, s.DV);
    const int64_t ldk = tiled_keys_pad(s.n_kv);
    return {base, base + key_heads(s.k) * s.DK * ldk, ldk};
}

// Keys [j0, j1) of every head into the shared copies; the columns and rows
// past n_kv zero.
void widen_heads(const fa_setup & s, const tiled_heads & h, int64_t j0, int64_t j1) {
    const int64_t DK = s.DK, DV = s.DV, ldk = h.ldk;
    const vorn_lanes_f16_forms * lanes = vorn_form_present(vorn_forms().lanes_f16) ? vorn_forms().lanes_f16 : nullptr;
    for (int64_t hk = 0; hk < key_heads(s.k); hk++) {
        const char * kbase = (const char *) s.k->data + (hk % s.k->ne[2]) * s.k->nb[2] + (hk / s.k->ne[2]) * s.k->nb[3];
        float * Kh = h.k + hk * DK * ldk;
        int64_t j = j0;
        if (s.k->type == VORN_TYPE_F16 && lanes != nullptr && DK % 16 == 0) {
            // whole sixteens of keys transposed in the registers: an element
            // at a time, the keys took most of the first pass
            const int64_t whole = j0 + std::max<int64_t>(0, std::min(j1, s.n_kv) - j0) / 16 * 16;
            lanes->widen_cols((int) DK, kbase + j0 * s.k->nb[1], s.k->nb[1], whole - j0, Kh + j0, ldk);
            j = whole;
        }
        for (; j < j1; j++) {
            const char * kr = kbase + j * s.k->nb[1];
            if (j >= s.n_kv) {
                for (int64_t d = 0; d < DK; d++) Kh[d * ldk + j] = 0.0f;
            } else if (s.k->type == VORN_TYPE_F16) {
                const vorn_fp16_t * kh = (const vorn_fp16_t *) kr;
                for (int64_t d = 0; d < DK; d++) Kh[d * ldk + j] = vorn_cpu_f16_to_f32(kh[d]);
            } else {
                const float * kf = (const float *) kr;
                for (int64_t d = 0; d < DK; d++) Kh[d * ldk + j] = kf[d];
            }
        }
    }
    for (int64_t hv = 0; hv < key_heads(s.v); hv++) {
        const char * vbase = (const char *) s.v->data + (hv % s.v->ne[2]) * s.v->nb[2] + (hv / s.v->ne[2]) * s.v->nb[3];
        float * Vh = h.v + hv * ldk * DV;
        for (int64_t j = j0; j < j1; j++) {
            const char * vr = vbase + j * s.v->nb[1];
            if (j >= s.n_kv) {
                memset(Vh + j * DV, 0, sizeof(float) * (size_t) DV);
            } else if (s.v->type == VORN_TYPE_F16) {
                vorn_cpu_fp16_to_fp32((const vorn_fp16_t *) vr, Vh + j * DV, DV);
            } else {
                memcpy(Vh + j * DV, vr, sizeof(float) * (size_t) DV);
            }
        }
    }
}

// This task's share of the keys, whole lines of the transposed rows.
void widen_heads_share(const vorn_compute_params * params, const fa_setup & s) {
    const tiled_heads h = tiled_heads_at(params, s);
    const int64_t per = (h.ldk + 16 * params->nth - 1) / (16 * params->nth) * 16;
    const int64_t j0 = std::min(h.ldk, params->ith * per), j1 = std::min(h.ldk, j0 + per);
    widen_heads(s, h, j0, j1);
}

void tiled_chunk(const vorn_compute_params * params, const fa_setup & s, vorn_tensor * dst, int64_t row_begin,
                 int64_t row_end) {
    const int64_t DK = s.DK, DV = s.DV;
    const tiled_heads heads = tiled_heads_at(params, s);
    const int64_t ldk = heads.ldk;
    float * base = (float *) params->wdata + (size_t) params->ith * (size_t) tiled_tile_floats(DK, DV);
    float * Qt = base;                      // 64 x DK
    float * St = Qt + TILE * DK;            // 64 x 64 scores, then probabilities
    float * Mt = St + TILE * TILE;          // 64 x 64 mask
    float * Ot = Mt + TILE * TILE;          // 64 x DV output accumulators

    float M[TILE], S[TILE];

    for (int64_t r = row_begin; r < row_end;) {
        const row_index ix = s.split_row(r);
        const int64_t tile_rows = std::min(std::min(TILE, row_end - r), s.N - ix.i1);
        VORN_ASSERT(tile_rows > 0);
        const int64_t rows_pad = (tile_rows + 3) & ~(int64_t) 3;
        const float slope = s.slope(ix.i2);

        // the query head's key and value heads, as k_row and v_row find them
        const int64_t hk = (ix.i3 / (s.n_batch / s.k->ne[3])) * s.k->ne[2] + ix.i2 / (s.n_head / s.k->ne[2]);
        const int64_t hv = (ix.i3 / (s.n_batch / s.v->ne[3])) * s.v->ne[2] + ix.i2 / (s.n_head / s.v->ne[2]);
        const float * Kh = heads.k + hk * DK * ldk;
        const float * Vh = heads.v + hv * ldk * DV;

        for (int64_t t = 0; t < TILE; t++) {
            M[t] = -INFINITY;
            S[t] = 0.0f;
        }
        memset(Ot, 0, sizeof(float) * (size_t) (TILE * DV));
        memset(Mt, 0, sizeof(float) * (size_t) (TILE * TILE));
        for (int64_t t = 0; t < tile_rows; t++) {
            memcpy(Qt + t * DK, s.q_row(ix.i1 + t, ix.i2, ix.i3), sizeof(float) * (size_t) DK);
        }
        memset(Qt + tile_rows * DK, 0, sizeof(float) * (size_t) ((TILE - tile_rows) * DK));

        for (int64_t j0 = 0; j0 < s.n_kv; j0 += TILE) {
            const int64_t tile_keys = std::min(TILE, s.n_kv - j0);

            if (s.mask) {
                bool all_masked = true;
                for (int64_t t = 0; t < tile_rows; t++) {
                    const vorn_fp16_t * mr = s.mask_row(ix.i1 + t, ix.i2, ix.i3) + j0;
                    float * mt = Mt + t * TILE;
                    for (int64_t j = 0; j < tile_keys; j++) {
                        mt[j] = slope * vorn_cpu_f16_to_f32(mr[j]);
                        all_masked = all_masked && mt[j] == -INFINITY;
                    }
                    for (int64_t j = tile_keys; j < TILE; j++) {
                        mt[j] = -INFINITY;
                    }
                }
                if (all_masked) {
                    continue;
                }
            }

            vorn_attn_tile tile;
            tile.q = Qt;
            tile.ldq = DK;
            tile.k = Kh + j0;
            tile.ldk = ldk;
            tile.v = Vh + j0 * DV;
            tile.mask = s.mask ? Mt : nullptr;
            tile.rows = rows_pad;
            tile.dk = DK;
            tile.dv = DV;
            tile.keys = tile_keys;
            tile.scale = s.scale;
            tile.softcap = s.softcap;
            tile.m = M;
            tile.s = S;
            tile.o = Ot;
            tile.ldo = DV;
            tile.p = St;
            vorn_forms().attn_tile(tile);
        }

        for (int64_t t = 0; t < tile_rows; t++) {
            float * o = Ot + t * DV;
            if (s.sinks) {
                const float sk = ((const float *) s.sinks->data)[ix.i2];
                if (sk > M[t]) {
                    float ms = expf(M[t] - sk);
                    vorn_vdsp_vsmul(o, 1, &ms, o, 1, (vorn_vdsp_length) DV);
                    S[t] = S[t] * ms + 1.0f;
                    M[t] = sk;
                } else {
                    S[t] = S[t] + expf(sk - M[t]);
                }
            }
            float inv = S[t] == 0.0f ? 0.0f : 1.0f / S[t];
            vorn_vdsp_vsmul(o, 1, &inv, o, 1, (vorn_vdsp_length) DV);
            memcpy(s.out_row(dst, ix.i1 + t, ix.i2, ix.i3), o, sizeof(float) * (size_t) DV);
        }
        r += tile_rows;
    }
}

// Whole tiles a thread that the tiled path's last claims cut in halves.
constexpr int64_t TILED_HALVED_PER_THREAD = 2;

// The query rows [begin, end) of the tiled path's item c: the tiles of every
// head in order, one an item, the tiles from `whole` on two items each (the
// first 32 rows, then the rest; empty where the tile has no more).
struct tiled_item {
    int64_t begin, end;
};

tiled_item tiled_item_at(int64_t c, int64_t whole, int64_t head_tiles, int64_t N) {
    int64_t tile = c, first = 0, rows = TILE;
    if (c >= whole) {
        tile = whole + (c - whole) / 2;
        first = (c - whole) % 2 * (TILE / 2);
        rows = TILE / 2;
    }
    const int64_t head_row0 = tile / head_tiles * N;
    const int64_t head_end = head_row0 + N;
    const int64_t r0 = std::min(head_row0 + tile % head_tiles * TILE + first, head_end);
    return {r0, std::min(r0 + rows, head_end)};
}

// ---------------------------------------------------------------- split-KV path

// Keys a row walks per block in the split worker: their scores and
// exponentials are worked out together before the values are added.
constexpr int64_t SPLIT_KEYS = 64;
// Value rows of a block fetched before its value steps start.
constexpr int64_t V_FETCH_FIRST = 8;
// Rows whose value updates are interleaved key by key.
constexpr int64_t SPLIT_ROWS = 8;
// Rows of one head (its queries) whose value updates go in one pass.
constexpr int ACC_SHARED_ROWS = 6;

// Rows the split worker takes together: whole heads' query rows where they
// fit, so that the rows sharing their keys and values meet in one group.
int64_t group_rows(const fa_setup & s) {
    return s.N <= SPLIT_ROWS ? SPLIT_ROWS / s.N * s.N : SPLIT_ROWS;
}

// Keys a run of one row's dot products takes before the next row's: the
// rows of a single query's heads read their slices of the same key rows,
// so eight keys of every head are read together, from a few kilobytes
// of the cache, instead of each head walking the whole block alone.
constexpr int64_t HEAD_KEYS = 8;

// The dot products of n rows' queries q[g] with keys [j0, j0 + B) of
// their heads (kb[g]), into dots[g]: runs of HEAD_KEYS keys a row, the
// rows taking turns. Each dot product the type's own, whatever the runs;
// false (nothing computed) where the type has no row groups.
bool head_dots(vorn_type type, int DK, const char * const * kb, const char * const * q, int64_t n, int64_t j0,
               int64_t B, size_t kb1, float (*dots)[SPLIT_KEYS]) {
    for (int64_t b0 = 0; b0 < B; b0 += HEAD_KEYS) {
        const int64_t nb = std::min(HEAD_KEYS, B - b0);
        for (int64_t g = 0; g < n; g++) {
            if (!vorn_mul_mat_rows(type, DK, dots[g] + b0, nb, kb[g] + (j0 + b0) * kb1, kb1, q[g])) {
                return false;
            }
        }
    }
    return true;
}

// What one key does to a row's running sums.
enum class key_step : uint8_t { skip, new_max, add };

// What a row's block of keys does: every key adds (plain), some raise the
// maximum but none is skipped (rising), or the mask skips some (skipping).
enum class block_kind : uint8_t { plain, rising, skipping };

// One row's block of B keys: the scores from their dot products (scaled,
// capped, masked), then the running maximum M through them in key order and
// the argument of each key's exponential: e[b] = s - M where the key leaves
// the maximum as it is, M_old - s where it raises it, 0 where the mask skips
// it. A block that does not raise the maximum (the usual case once the first
// keys are in) needs no walk in order, and every key's lane is independent.
// rise: 1 where a key raises the maximum, filled for rising blocks only.
block_kind block_weights(const float * dots, const vorn_fp16_t * mask, float slope, float scale, float softcap,
                         int64_t B, float & M, float * e, key_step * step, uint8_t * rise) {
    // (whole blocks of SPLIT_KEYS lanes, those past B inert: loops of a
    // fixed count become vector loops; the skips are told by the float mask
    // values, the same width as the scores, so that those loops vectorise
    // too)
    alignas(64) float sc[SPLIT_KEYS];
    alignas(64) float mv[SPLIT_KEYS];
    alignas(64) float d[SPLIT_KEYS];
    float m = M;
    int rises = 0, skips = 0;
    if (B == SPLIT_KEYS && !mask && softcap == 0.0f) {
        // a whole block unmasked, the usual case, in one pass: each lane the
        // operations of the passes below
        for (int64_t b = 0; b < SPLIT_KEYS; b++) {
            const float v = dots[b] * scale + 0.0f;
            sc[b] = v;
            rises |= v > m;
            d[b] = v - m;
        }
    } else {
        memcpy(sc, dots, (size_t) B * sizeof(float));
        for (int64_t b = B; b < SPLIT_KEYS; b++) {
            sc[b] = 0.0f;
        }
        for (int64_t b = 0; b < SPLIT_KEYS; b++) {
            sc[b] = sc[b] * scale;
        }
        if (softcap != 0.0f) {
            for (int64_t b = 0; b < B; b++) {
                sc[b] = softcap * tanhf(sc[b]);
            }
        }
        if (mask) {
            for (int64_t b = 0; b < B; b++) {
                mv[b] = slope * vorn_cpu_f16_to_f32(mask[b]);
            }
            for (int64_t b = B; b < SPLIT_KEYS; b++) {
                mv[b] = 0.0f;
            }
            for (int64_t b = 0; b < SPLIT_KEYS; b++) {
                sc[b] = sc[b] + mv[b];
                skips |= mv[b] == -INFINITY;
            }
        } else {
            for (int64_t b = 0; b < SPLIT_KEYS; b++) {
                sc[b] = sc[b] + 0.0f;
            }
        }
        for (int64_t b = B; b < SPLIT_KEYS; b++) {
            sc[b] = -INFINITY;
        }
        // a skipped key's score is -INF or NaN, so it never counts as a rise
        for (int64_t b = 0; b < SPLIT_KEYS; b++) {
            rises |= sc[b] > m;
        }
        // (into an array of our own: a loop storing through e stays scalar)
        for (int64_t b = 0; b < SPLIT_KEYS; b++) {
            d[b] = sc[b] - m;
        }
    }
    if (!rises && !skips) {
        memset(step, (int) key_step::add, SPLIT_KEYS * sizeof(key_step));
        vorn_forms().expf_rows(B, e, d);
        return block_kind::plain;
    }
    if (!rises) {
        for (int64_t b = 0; b < SPLIT_KEYS; b++) {
            const float d = sc[b] - m;
            e[b] = mv[b] == -INFINITY ? 0.0f : d;
        }
    }
    for (int64_t b = 0; b < SPLIT_KEYS; b++) {
        step[b] = mask && mv[b] == -INFINITY ? key_step::skip : key_step::add;
    }
    if (rises) {
        for (int64_t b = 0; b < B; b++) {
            if (step[b] == key_step::skip) {
                e[b] = 0.0f;
            } else if (sc[b] > m) {
                step[b] = key_step::new_max;
                e[b] = m - sc[b];
                m = sc[b];
            } else {
                e[b] = sc[b] - m;
            }
        }
        M = m;
    }
    vorn_forms().expf_rows(B, e, e);
    if (skips) {
        return block_kind::skipping;
    }
    for (int64_t b = 0; b < SPLIT_KEYS; b++) {
        rise[b] = step[b] == key_step::new_max;
    }
    return block_kind::rising;
}

// The running sums S[r] of k <= 4 rows through a block's B keys in order:
// where a key raises the maximum S = S*e + 1, else S = S + e (S*1 is S, so
// no product there), a skipped key nothing. The rows' chains go side by
// side in registers. plain: every row's block only adds.
void block_sums(int64_t k, int64_t B, const key_step (*step)[SPLIT_KEYS], const float (*e)[SPLIT_KEYS], bool plain,
                float * S) {
    float sum[4];
    const key_step * st[4];
    const float * w[4];
    for (int r = 0; r < 4; r++) {
        // rows past k repeat row 0 and are not stored
        const int64_t rr = r < k ? r : 0;
        sum[r] = S[rr];
        st[r] = step[rr];
        w[r] = e[rr];
    }
    for (int64_t b = 0; b < B && plain; b++) {
        #pragma GCC unroll 4
        for (int r = 0; r < 4; r++) {
            sum[r] = sum[r] + w[r][b];
        }
    }
    for (int64_t b = 0; b < B && !plain; b++) {
        #pragma GCC unroll 4
        for (int r = 0; r < 4; r++) {
            if (st[r][b] == key_step::add) {
                sum[r] = sum[r] + w[r][b];
            } else if (st[r][b] == key_step::new_max) {
                sum[r] = sum[r] * w[r][b] + 1.0f;
            }
        }
    }
    for (int64_t r = 0; r < k; r++) {
        S[r] = sum[r];
    }
}

// The row worker's sums for rows [row_begin, row_end) of a single query
// position over keys [key_begin, key_end), into their partial records: for
// each row the same operations in the same order as one_chunk, so the same
// bits. Scores and exponentials of a block of keys are worked out together
// (each row's running maximum is known from its scores alone), and the value
// updates of several rows, which do not depend on each other, alternate key
// by key instead of each waiting on the one before it. The accumulators
// live in the partial records themselves (row_begin's first); qconv holds
// every row's query in the key's dot type.
void split_rows(const vorn_compute_params * params, const fa_setup & s, int64_t row_begin, int64_t row_end,
                int64_t key_begin, int64_t key_end, float * partial, int64_t partial_step, char * qconv) {
    // named copies, not a structured binding: the lambdas below use them,
    // which not every compiler of this build allows for bindings
    const fa_row_functions fns = row_functions(s);
    const vorn_type         k_vdt = fns.k_vdt;
    const vorn_from_float_t q_to_vec_dot = fns.q_to_vec_dot;
    const vorn_vec_dot_t    kq_vec_dot = fns.kq_vec_dot;
    const vorn_to_float_t   v_to_float = fns.v_to_float;

    const int64_t DK = s.DK, DV = s.DV;
    float * vbuf = (float *) params->wdata + (size_t) params->ith * (size_t) (DK + 2 * DV + 16) + DV;
    const bool v_f16 = s.v->type == VORN_TYPE_F16 && !s.f32_acc;
    const size_t q_size = vorn_row_size(k_vdt, DK);
    const size_t kb1 = s.k->nb[1], vb1 = s.v->nb[1];
    const size_t v_row_bytes = vorn_row_size(s.v->type, DV);
    // (locals: the score loop's stores would otherwise make them reloads)
    const float scale = s.scale, softcap = s.softcap;

    const int64_t group = group_rows(s);
    for (int64_t g0 = row_begin; g0 < row_end; g0 += group) {
        const int64_t G = std::min(group, row_end - g0);
        const char * kbase[SPLIT_ROWS];
        const char * vbase[SPLIT_ROWS];
        const vorn_fp16_t * mrow[SPLIT_ROWS];
        const char * qrow[SPLIT_ROWS];
        float * rec[SPLIT_ROWS];
        float M[SPLIT_ROWS], S[SPLIT_ROWS], slope[SPLIT_ROWS];
        block_kind kind[SPLIT_ROWS];           // what the current block of row g does
        uint8_t rise[SPLIT_ROWS][SPLIT_KEYS];  // its keys that raise the maximum, where rising
        for (int64_t g = 0; g < G; g++) {
            const row_index ix = s.split_row(g0 + g);
            slope[g] = s.slope(ix.i2);
            kbase[g] = s.k_row(0, ix.i2, ix.i3);
            vbase[g] = s.v_row(0, ix.i2, ix.i3);
            mrow[g] = s.mask ? s.mask_row(ix.i1, ix.i2, ix.i3) : nullptr;
            char * q = qconv + (size_t) g * q_size;
            q_to_vec_dot(s.q_row(ix.i1, ix.i2, ix.i3), q, DK);
            qrow[g] = q;
            rec[g] = partial + (g0 + g - row_begin) * partial_step;
            if (v_f16) {
                memset(rec[g] + 2, 0, (size_t) DV * sizeof(vorn_fp16_t));
            } else {
                memset(rec[g] + 2, 0, (size_t) DV * sizeof(float));
            }
            M[g] = -INFINITY;
            S[g] = 0.0f;
        }

        float e[SPLIT_ROWS][SPLIT_KEYS];
        key_step step[SPLIT_ROWS][SPLIT_KEYS];
        // row g's scores over the block of B keys at j0 from its dot products
        // (computed here when dots is null), and the argument of each key's
        // exponential
        auto score_block = [&](int64_t g, int64_t j0, int64_t B, const float * dots) {
            // the block's first value rows are fetched while its scores are
            // worked out (the value runs fetch the others a few keys ahead):
            // the first steps would otherwise wait on them; once for the
            // queries of a head
            const bool fetched = g > 0 && vbase[g] == vbase[g - 1];
            for (int64_t b = 0; b < std::min(B, V_FETCH_FIRST) && !fetched; b++) {
                const char * vr = vbase[g] + (j0 + b) * vb1;
                for (size_t off = 0; off < v_row_bytes; off += 64) {
                    __builtin_prefetch(vr + off);
                }
            }
            // the block's dot products in one call where the type has row
            // groups (the same numbers as the dot product, masked keys'
            // included and then passed over)
            float own[SPLIT_KEYS];
            if (!dots) {
                dots = own;
                if (!vorn_mul_mat_rows(s.k->type, (int) DK, own, B, kbase[g] + j0 * kb1, kb1, qrow[g])) {
                    for (int64_t b = 0; b < B; b++) {
                        own[b] = 0.0f;
                        if (!mrow[g] || vorn_cpu_f16_to_f32(mrow[g][j0 + b]) != -INFINITY) {
                            kq_vec_dot((int) DK, &own[b], 0, kbase[g] + (j0 + b) * kb1, 0, qrow[g], 0, 1);
                        }
                    }
                }
            }
            kind[g] = block_weights(dots, mrow[g] ? mrow[g] + j0 : nullptr, slope[g], scale, softcap, B, M[g], e[g], step[g],
                                    rise[g]);
        };
        if (s.v->type == VORN_TYPE_F16) {
            // Rows that share their keys and values (the queries of one head)
            // go together as a bundle: a block's key and value rows are
            // read from memory once and serve every query of the bundle
            // from L1.
            int64_t bundle_end[SPLIT_ROWS];  // bundle i: rows [i ? bundle_end[i - 1] : 0, bundle_end[i])
            int64_t n_bundles = 0;
            for (int64_t h = 1; h <= G; h++) {
                if (h == G || kbase[h] != kbase[h - 1] || vbase[h] != vbase[h - 1]) {
                    bundle_end[n_bundles++] = h;
                }
            }
            // Sets of whole bundles of at most SPLIT_ROWS rows (a larger
            // bundle alone), each set through all its keys: the heads' key
            // and value rows of a block, which sit side by side in the
            // caches as the model keeps them, are read together (all six
            // heads of a single query: a set of four left the other two
            // for a second pass over the same lines), and single queries of
            // different heads fill the registers of one run.
            for (int64_t bi = 0; bi < n_bundles;) {
                const int64_t set_begin = bi ? bundle_end[bi - 1] : 0;
                int64_t bj = bi + 1;
                while (bj < n_bundles && bundle_end[bj] - set_begin <= SPLIT_ROWS) {
                    bj++;
                }
                const int64_t set_end = bundle_end[bj - 1];
                for (int64_t j0 = key_begin; j0 < key_end; j0 += SPLIT_KEYS) {
                    const int64_t B = std::min(SPLIT_KEYS, key_end - j0);
                    vorn_half_step run[SPLIT_ROWS][SPLIT_KEYS];
                    int64_t nk[SPLIT_ROWS];
                    float dots[SPLIT_ROWS][SPLIT_KEYS];
                    const bool interleaved = set_end - set_begin > 1 && bj - bi == set_end - set_begin &&
                                             head_dots(s.k->type, (int) DK, kbase + set_begin, qrow + set_begin,
                                                       set_end - set_begin, j0, B, kb1, dots);
                    for (int64_t g = set_begin; g < set_end && interleaved; g++) {
                        score_block(g, j0, B, dots[g - set_begin]);
                    }
                    for (int64_t bk = bi; bk < bj && !interleaved; bk++) {
                        const int64_t h0 = bk ? bundle_end[bk - 1] : 0, h1 = bundle_end[bk];
                        // the bundle's dot products as one tile where the
                        // type has one: each the dot product's own numbers,
                        // the key rows loaded once for every query
                        float tile[SPLIT_ROWS][SPLIT_KEYS];
                        const bool tiled = h1 - h0 > 1 &&
                                           vorn_mul_mat_tile(s.k->type, (int) DK, kbase[h0] + j0 * kb1, kb1, B, qrow + h0,
                                                             h1 - h0, &tile[0][0], SPLIT_KEYS);
                        for (int64_t g = h0; g < h1; g++) {
                            score_block(g, j0, B, tiled ? tile[g - h0] : nullptr);
                        }
                    }
                    // row g's block as one run of step records on its
                    // accumulator
                    auto build_run = [&](int64_t g) {
                        int64_t n = 0;
                        const char * v0 = vbase[g] + j0 * vb1;
                        const bool adds = kind[g] == block_kind::plain;
                        for (int64_t b = 0; b < B && adds; b++) {
                            run[g][b] = {(const vorn_fp16_t *) (v0 + b * vb1), e[g][b], 1.0f, false};
                        }
                        n = adds ? B : 0;
                        for (int64_t b = 0; b < B && !adds; b++) {
                            if (step[g][b] == key_step::skip) {
                                continue;
                            }
                            const bool new_max = step[g][b] == key_step::new_max;
                            const float ms = new_max ? e[g][b] : 1.0f, vs = new_max ? 1.0f : e[g][b];
                            run[g][n++] = {(const vorn_fp16_t *) (v0 + b * vb1), vs, ms, new_max};
                        }
                        nk[g] = n;
                    };
                    for (int64_t g = set_begin; g < set_end && v_f16; g++) {
                        build_run(g);
                        half_acc_steps((vorn_fp16_t *) (rec[g] + 2), DV, run[g], nk[g]);
                    }
                    const auto all_plain = [&](int64_t g, int64_t k) {
                        return std::all_of(kind + g, kind + g + k, [](block_kind b) { return b == block_kind::plain; });
                    };
                    // (the single-precision rows' sums go with their value
                    // steps below)
                    for (int64_t g = set_begin; g < set_end && v_f16; g += 4) {
                        const int64_t k = std::min<int64_t>(4, set_end - g);
                        block_sums(k, B, step + g, e + g, all_plain(g, k), S + g);
                    }
                    // single-precision accumulators held in registers from
                    // key to key, the set's rows side by side; rows whose
                    // keys only add need no step records
                    for (int64_t r0 = set_begin, k = 0; r0 < set_end && !v_f16; r0 += k) {
                        // (the queries of one head, up to six, in one pass
                        // that widens their values once; else even shares
                        // of at most four: five rows go as 3 + 2)
                        const int64_t left = set_end - r0;
                        const bool one_head = std::all_of(vbase + r0, vbase + set_end,
                                                          [&](const char * v) { return v == vbase[r0]; });
                        k = one_head && left <= ACC_SHARED_ROWS ? left : (left + (left + 3) / 4 - 1) / ((left + 3) / 4);
                        float * accs[ACC_SHARED_ROWS];
                        for (int r = 0; r < k; r++) {
                            accs[r] = rec[r0 + r] + 2;
                        }
                        // rows whose block skips no key go without records
                        // (a key that raises the maximum told by a flag),
                        // whatever the others do: each row's sums are its own
                        const char * xs[ACC_SHARED_ROWS];
                        const float * ws[ACC_SHARED_ROWS];
                        const uint8_t * rises[ACC_SHARED_ROWS];
                        float * sums[ACC_SHARED_ROWS];
                        float * plain_accs[ACC_SHARED_ROWS];
                        float * step_accs[ACC_SHARED_ROWS];
                        const vorn_half_step * runs[ACC_SHARED_ROWS];
                        int64_t run_lens[ACC_SHARED_ROWS];
                        int n_plain = 0, n_steps = 0;
                        bool rising = false;
                        for (int r = 0; r < k; r++) {
                            const int64_t g = r0 + r;
                            if (kind[g] != block_kind::skipping) {
                                xs[n_plain] = vbase[g] + j0 * vb1;
                                ws[n_plain] = e[g];
                                rises[n_plain] = kind[g] == block_kind::rising ? rise[g] : nullptr;
                                sums[n_plain] = S + g;
                                rising = rising || kind[g] == block_kind::rising;
                                plain_accs[n_plain++] = accs[r];
                            } else {
                                block_sums(1, B, step + g, e + g, false, S + g);
                                build_run(g);
                                runs[n_steps] = run[g];
                                run_lens[n_steps] = nk[g];
                                step_accs[n_steps++] = accs[r];
                            }
                        }
                        if (n_plain > 0) {
                            vorn_forms().acc_rows_plain(n_plain, plain_accs, DV, xs, vb1, ws, B, rising ? rises : nullptr, sums);
                        }
                        for (int r = 0; r < n_steps; r += 4) {
                            vorn_forms().acc_steps_rows(std::min(4, n_steps - r), step_accs + r, DV, runs + r, run_lens + r);
                        }
                    }
                }
                bi = bj;
            }
        }
        for (int64_t j0 = key_begin; j0 < key_end && s.v->type != VORN_TYPE_F16; j0 += SPLIT_KEYS) {
            const int64_t B = std::min(SPLIT_KEYS, key_end - j0);
            for (int64_t g = 0; g < G; g++) {
                score_block(g, j0, B, nullptr);
            }
            for (int64_t b = 0; b < B; b++) {
                const int64_t j = j0 + b;
                for (int64_t g = 0; g < G; g++) {
                    if (step[g][b] == key_step::skip) {
                        continue;
                    }
                    float ms = 1.0f, vs = 1.0f;
                    float * acc = rec[g] + 2;
                    if (step[g][b] == key_step::new_max) {
                        ms = e[g][b];
                        vorn_vdsp_vsmul(acc, 1, &ms, acc, 1, (vorn_vdsp_length) DV);
                    } else {
                        vs = e[g][b];
                    }
                    const char * vr = vbase[g] + j * vb1;
                    const float * vf = (const float *) vr;
                    if (s.v->type != VORN_TYPE_F32) {
                        v_to_float(vr, vbuf, DV);
                        vf = vbuf;
                    }
                    for (int64_t d = 0; d < DV; d++) {
                        acc[d] = fmaf(vs, vf[d], acc[d]);
                    }
                    S[g] = S[g] * ms + vs;
                }
            }
        }

        for (int64_t g = 0; g < G; g++) {
            float * acc = rec[g] + 2;
            if (v_f16) {
                // the halves sit in the first half of the floats they become
                vorn_cpu_fp16_to_fp32((const vorn_fp16_t *) acc, vbuf, DV);
                memcpy(acc, vbuf, (size_t) DV * sizeof(float));
            }
            if (s.sinks && key_begin == 0) {
                const row_index ix = s.split_row(g0 + g);
                const float sk = ((const float *) s.sinks->data)[ix.i2];
                if (sk > M[g]) {
                    float ms = expf(M[g] - sk);
                    vorn_vdsp_vsmul(acc, 1, &ms, acc, 1, (vorn_vdsp_length) DV);
                    S[g] = S[g] * ms + 1.0f;
                    M[g] = sk;
                } else {
                    S[g] = S[g] + expf(sk - M[g]);
                }
            }
            rec[g][0] = M[g];
            rec[g][1] = S[g];
        }
    }
}

// The row worker's results for rows [r0, r1), every key of each row through
// the split worker's blocks of keys: the same operations in the same order
// as one_chunk, so the same bits, without a call per key for the dot
// product and the value step. The rows' partial records and queries sit in
// this task's part of the work buffer, after every task's slot.
void rows_by_blocks(const vorn_compute_params * params, const fa_setup & s, vorn_tensor * dst, int64_t r0, int64_t r1) {
    const int64_t DK = s.DK, DV = s.DV;
    float * recs = (float *) params->wdata + (size_t) params->nth * (size_t) (DK + 2 * DV + 16) +
                   (size_t) params->ith * (size_t) SPLIT_ROWS * (size_t) (DV + 2 + DK);
    char * qconv = (char *) (recs + SPLIT_ROWS * (DV + 2));
    const int64_t group = group_rows(s);
    for (int64_t g0 = r0; g0 < r1; g0 += group) {
        const int64_t g1 = std::min(g0 + group, r1);
        split_rows(params, s, g0, g1, 0, s.n_kv, recs, DV + 2, qconv);
        for (int64_t r = g0; r < g1; r++) {
            float * rec = recs + (r - g0) * (DV + 2);
            const float S = rec[1];
            float inv = S == 0.0f ? 0.0f : 1.0f / S;
            vorn_vdsp_vsmul(rec + 2, 1, &inv, rec + 2, 1, (vorn_vdsp_length) DV);
            const row_index ix = s.split_row(r);
            memcpy(s.out_row(dst, ix.i1, ix.i2, ix.i3), rec + 2, (size_t) DV * sizeof(float));
        }
    }
}

void split_kv(const vorn_compute_params * params, const fa_setup & s, vorn_tensor * dst) {
    const int ith = params->ith, nth = params->nth;
    count_path(VORN_FA_PATH_SPLIT);
    const int64_t DK = s.DK, DV = s.DV;
    const int64_t rows = s.n_head; // one query row per head
    float * partial = (float *) params->wdata + (size_t) nth * (size_t) (DK + 2 * DV + 16);
    const int64_t step = (DV + 2) * nth;

    const int64_t kv_per = (s.n_kv + nth - 1) / nth;
    const int64_t kb = std::min(s.n_kv, ith * kv_per);
    const int64_t ke = std::min(s.n_kv, (ith + 1) * kv_per);
    float * mine = partial + ith * (DV + 2);
    const bool prepare = params->pass != VORN_PASS_WORK;
    if (prepare && kb >= ke) {
        for (int64_t r = 0; r < rows; r++) {
            mine[r * step] = -INFINITY;
            mine[r * step + 1] = 0.0f;
        }
    } else if (prepare) {
        char * qconv = (char *) (partial + rows * step) +
                       (size_t) ith * (size_t) SPLIT_ROWS * vorn_row_size(VORN_TYPE_F32, DK);
        split_rows(params, s, 0, rows, kb, ke, mine, step, qconv);
    }
    if (params->pass == VORN_PASS_PREPARE) {
        return;
    }
    if (params->pass == VORN_PASS_WHOLE) {
        vorn_barrier(params->threadpool);
    }

    float * out = (float *) params->wdata + (size_t) ith * (size_t) (DK + 2 * DV + 16);
    for (int64_t r = ith; r < rows; r += nth) {
        memset(out, 0, sizeof(float) * (size_t) DV);
        float M = -INFINITY, S = 0.0f;
        for (int t = 0; t < nth; t++) {
            const float * rec = partial + (r * nth + t) * (DV + 2);
            if (t * kv_per >= s.n_kv || rec[1] == 0.0f) {
                continue;
            }
            const float Mn = fmaxf(M, rec[0]);
            const float a = expf(M - Mn), b = expf(rec[0] - Mn);
            for (int64_t d = 0; d < DV; d++) {
                out[d] = out[d] * a + rec[2 + d] * b;
            }
            S = S * a + rec[1] * b;
            M = Mn;
        }
        if (S != 0.0f) {
            float inv = 1.0f / S;
            vorn_vdsp_vsmul(out, 1, &inv, out, 1, (vorn_vdsp_length) DV);
        }
        const row_index ix = s.split_row(r);
        memcpy(s.out_row(dst, ix.i1, ix.i2, ix.i3), out, sizeof(float) * (size_t) DV);
    }
}

} // namespace

extern "C" {

void vorn_compute_forward_flash_attn_ext_f16_one_chunk(const vorn_compute_params * params, vorn_tensor * dst,
                                                       int32_t row_begin, int32_t row_end, int64_t key_begin,
                                                       int64_t key_end, float * partial, int64_t partial_step) {
    one_chunk(params, make_setup(dst), dst, row_begin, row_end, key_begin, key_end, partial, partial_step);
}

uint64_t vorn_cpu_flash_attn_path_runs(enum vorn_fa_path path) {
    return g_path_runs[path].load(std::memory_order_relaxed);
}

void vorn_compute_forward_flash_attn_ext(const vorn_compute_params * params, vorn_tensor * dst) {
    const int32_t prec = vorn_op_params_get<vorn_flash_attn_params>(dst).prec;
    if (prec != VORN_PREC_DEFAULT && prec != VORN_PREC_F32) {
        VORN_FATAL();
    }
    const fa_setup s = make_setup(dst);
    check_shapes(s, dst);
    if (s.mask) {
        // The mask must cover every key and every query row that is read.
        VORN_ASSERT_AS(s.mask->ne[0] >= s.n_kv, "mask->ne[0] >= n_kv");
        VORN_ASSERT_AS(s.mask->ne[1] >= s.N, "mask->ne[1] >= N");
    }

    const vorn_type kt = s.k->type;
    const bool kv_plain = (kt == VORN_TYPE_F32 || kt == VORN_TYPE_F16) && s.v->type == kt;
    if (!params->use_ref && kv_plain && s.N == 1 && s.n_batch == 1 && s.q->type == VORN_TYPE_F32 && s.n_kv >= SPLIT_KV_MIN_KEYS) {
        split_kv(params, s, dst);
        return;
    }

    const int ith = params->ith, nth = params->nth;
    const int64_t nr = s.N * s.n_head * s.n_batch;
    int64_t n_chunks = 1;
    if (nth > 1) {
        const int64_t chunk_rows = (nr + 4 * nth - 1) / (4 * nth);
        n_chunks = (nr + chunk_rows - 1) / chunk_rows;
        if (n_chunks < nth || vorn_is_numa()) {
            n_chunks = nth;
        }
    }
    const bool tiled = !params->use_ref && s.q->type == VORN_TYPE_F32 && kv_plain && s.N >= TILE && s.DV % 4 == 0;
    const bool blocks = !params->use_ref && s.q->type == VORN_TYPE_F32 && kv_plain;
    if (blocks && !tiled && s.N > 1 && nr < 4 * (int64_t) nth * s.N) {
        // Chunks smaller than a head's queries (five beams over a few heads)
        // would give each query row its own pass over the keys and values;
        // one chunk a thread keeps a head's rows together where they fit,
        // reading its keys and values once for all of them.
        n_chunks = nth;
    }
    const int64_t dr = (nr + n_chunks - 1) / n_chunks;
    // The tiled path's items are whole tiles of one head's query rows (a
    // head's last tile the rest of its rows), one a claim: rows cut anywhere
    // split tiles, and each piece of a tile cost a whole one; chunks of
    // several tiles (six of a head's 24 on four threads) left the threads
    // that finished first waiting on the last chunks (the demo encoder's
    // attention 28.3 -> 26.4 ms on two threads, its threads' work the same).
    // The last two tiles a thread are claimed in halves, so that the threads
    // end closer together (a half reads the tile's keys and values as a
    // whole tile does; its rows' steps are theirs wherever they are cut).
    const int64_t head_tiles = (s.N + TILE - 1) / TILE;
    const int64_t tiles = nr / s.N * head_tiles;
    const int64_t halved = nth > 1 ? std::min<int64_t>(tiles, TILED_HALVED_PER_THREAD * nth) : 0;
    const int64_t n_items = tiled ? tiles + halved : n_chunks;

    // The tiled path's keys and values widened first; the others have
    // nothing to prepare.
    if (tiled && params->pass != VORN_PASS_WORK) {
        widen_heads_share(params, s);
    }
    if (params->pass == VORN_PASS_PREPARE) {
        return;
    }
    if (params->pass == VORN_PASS_WHOLE) {
        if (ith == 0) {
            vorn_threadpool_chunk_set(params->threadpool, nth);
        }
        vorn_barrier(params->threadpool);
    }

    for (int64_t c = ith; c < n_items; c = vorn_threadpool_chunk_add(params->threadpool, 1)) {
        if (tiled) {
            count_path(VORN_FA_PATH_TILED);
            const tiled_item it = tiled_item_at(c, tiles - halved, head_tiles, s.N);
            if (it.begin < it.end) {
                tiled_chunk(params, s, dst, it.begin, it.end);
            }
            continue;
        }
        const int64_t r0 = c * dr;
        const int64_t r1 = std::min((c + 1) * dr, nr);
        if (r0 >= r1) {
            continue;
        }
        if (blocks) {
            count_path(VORN_FA_PATH_ROW);
            rows_by_blocks(params, s, dst, r0, r1);
        } else {
            count_path(VORN_FA_PATH_ROW);
            one_chunk(params, s, dst, (int32_t) r0, (int32_t) r1, 0, s.n_kv, nullptr, 0);
        }
    }
}

} // extern "C"

// ---------------------------------------------------------------- operator records

// Per task: the row path's query, accumulators and per-head sums, or (for
// 64 query rows or more) the tiled path's tiles and then every head's keys
// and values, whichever is larger.
static size_t flash_attn_ext_work_size(const vorn_tensor * node, int n_tasks, int) {
    const size_t t = (size_t) n_tasks;
    const size_t dk = (size_t) node->src[1]->ne[0];
    const size_t dv = (size_t) node->src[2]->ne[0];
    const size_t h  = (size_t) node->src[0]->ne[2];
    // (the split worker also keeps a group of rows' queries per task; the
    // row path through blocks a group of rows' records and queries)
    const size_t a = sizeof(float) * t * (dk + 2 * dv + 16 + std::max(h, (size_t) SPLIT_ROWS) * (dv + 2) + (size_t) SPLIT_ROWS * dk);
    const size_t b = node->src[0]->ne[1] >= TILE
                         ? sizeof(float) * tiled_floats((int64_t) dk, (int64_t) dv, node->src[1], node->src[2], n_tasks)
                         : 0;
    return a > b ? a : b;
}

// Multiply-adds (query rows x keys x the key and value widths) up to which
// an attention node is computed by one thread alone, where the row path
// takes it (fewer query rows than a tile, fewer keys than are split) and
// computes each row the same way whichever rows a slice holds. A decoder
// step's self-attention over 50 positions (four heads of 64) took 7 us on
// one thread and 11 us shared by four, its two handovers included.
#define VORN_SOLO_MAX_ATTENTION 65536
static bool flash_attn_ext_solo(const vorn_tensor * node) {
    const vorn_tensor * q = node->src[0];
    const vorn_tensor * k = node->src[1];
    const vorn_tensor * v = node->src[2];
    const int64_t rows = q->ne[1] * q->ne[2] * q->ne[3];
    return q->ne[1] < TILE && k->ne[1] < SPLIT_KV_MIN_KEYS &&
           rows * k->ne[1] * (k->ne[0] + v->ne[0]) <= VORN_SOLO_MAX_ATTENTION;
}

// Two passes: the split keys' partial results, then their merge.
VORN_CPU_OP(flash_attn_ext) = {vorn_compute_forward_flash_attn_ext, nullptr, flash_attn_ext_work_size, nullptr,
                                flash_attn_ext_solo, VORN_SLICES_TWO_PASSES};
