// Sequence-model operators: the short convolution of state-space layers,
// the RWKV-6 and RWKV-7 recurrences, the gated delta net, the triangular
// solve, the hyper-connection mixes and the lightning indexer. Each thread
// owns whole outputs and forms them in the CPU kernels' order of
// operations, so both give the same bits wherever the CPU sums in plain
// order (the indexer's keys are rounded to half: close, not the same).

constant short FC_ssm_conv_bs         [[function_constant(FC_SSM_CONV + 0)]];
constant short FC_solve_tri_n         [[function_constant(FC_SOLVE_TRI + 1)]];
constant short FC_gated_delta_net_ne20 [[function_constant(FC_GATED_DELTA_NET + 0)]];
constant short FC_gated_delta_net_ne30 [[function_constant(FC_GATED_DELTA_NET + 1)]];
constant short FC_gated_delta_net_K    [[function_constant(FC_GATED_DELTA_NET + 2)]];

// x[token] = sum over i < d_conv of s[token + i]*c[i], for channel, token and
// sequence of the thread (one token per thread, bs tokens per threadgroup
// in the batched form).
inline void ssm_conv_one(constant vorn_metal_kargs_ssm_conv & args, device const char * src0, device const char * src1,
                         device char * dst, int64_t ir, int64_t i2, int64_t i3) {
    device const float * s = (device const float *) (src0 + ir*args.src0.nb[1] + i3*args.src0.nb[2]) + i2;
    device const float * c = (device const float *) (src1 + ir*args.src1.nb[1]);
    float sum = 0.0f;
    for (int64_t i0 = 0; i0 < args.src1.ne[0]; ++i0) {
        sum += s[i0]*c[i0];
    }
    *(device float *) (dst + ir*args.dst.nb[0] + i2*args.dst.nb[1] + i3*args.dst.nb[2]) = sum;
}

template <short BATCHED>
kernel void kernel_ssm_conv_impl(
        constant vorn_metal_kargs_ssm_conv & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device const char * src1 [[buffer(2)]],
        device       char * dst  [[buffer(3)]],
        uint3  tgpig [[threadgroup_position_in_grid]],
        ushort tpitg [[thread_position_in_threadgroup]]) {
    const int64_t i2 = BATCHED ? (int64_t) tgpig.y*FC_ssm_conv_bs + tpitg : (int64_t) tgpig.y;
    if (i2 >= args.dst.ne[1]) {
        return;
    }
    ssm_conv_one(args, src0, src1, dst, tgpig.x, i2, tgpig.z);
}

typedef decltype(kernel_ssm_conv_impl<0>) kernel_ssm_conv_t;

// The four-wide names form the same sums in the same order.
template [[host_name("kernel_ssm_conv_f32_f32")]]           kernel kernel_ssm_conv_t kernel_ssm_conv_impl<0>;
template [[host_name("kernel_ssm_conv_f32_f32_4")]]         kernel kernel_ssm_conv_t kernel_ssm_conv_impl<0>;
template [[host_name("kernel_ssm_conv_f32_f32_batched")]]   kernel kernel_ssm_conv_t kernel_ssm_conv_impl<1>;
template [[host_name("kernel_ssm_conv_f32_f32_batched_4")]] kernel kernel_ssm_conv_t kernel_ssm_conv_impl<1>;

// RWKV-6: thread j of head h owns column j of the S x S state (row i: the
// key channel) and walks the sequence's tokens:
// y_j = sum_i r_i (tf_i k_i v_j + s_ij), s_ij = s_ij td_i + k_i v_j.
kernel void kernel_rwkv_wkv6_f32(
        device const float * k     [[buffer(0)]],
        device const float * v     [[buffer(1)]],
        device const float * r     [[buffer(2)]],
        device const float * tf    [[buffer(3)]],
        device const float * td    [[buffer(4)]],
        device const float * state [[buffer(5)]],
        device       float * dst   [[buffer(6)]],
        constant uint & B [[buffer(7)]],
        constant uint & T [[buffer(8)]],
        constant uint & C [[buffer(9)]],
        constant uint & H [[buffer(10)]],
        uint   tgpig [[threadgroup_position_in_grid]],
        ushort tpitg [[thread_position_in_threadgroup]]) {
    const int64_t S = C/H;
    const int64_t b = tgpig/H;
    const int64_t h = tgpig%H;
    const int64_t j = tpitg;
    const int64_t L = T/B;

    float s[64];
    device const float * s0 = state + b*S*C + h*S*S;
    for (int64_t i = 0; i < S; ++i) {
        s[i] = s0[i*S + j];
    }
    for (int64_t t = b*L; t < (b + 1)*L; ++t) {
        const int64_t base = t*C + h*S;
        const float vj = v[base + j];
        float y = 0.0f;
        for (int64_t i = 0; i < S; ++i) {
            const float kv = vj*k[base + i];
            y = fma(fma(kv, tf[h*S + i], s[i]), r[base + i], y);
            s[i] = fma(s[i], td[base + i], kv);
        }
        dst[base + j] = y;
    }
    device float * sn = dst + T*C + b*S*C + h*S*S;
    for (int64_t i = 0; i < S; ++i) {
        sn[i*S + j] = s[i];
    }
}

// Sums of 64 products in sixteen interleaved partial sums, joined pairwise.
inline float rwkv_lanes_join(thread const float * lanes) {
    float l[4];
    for (int c = 0; c < 4; ++c) {
        l[c] = (lanes[c] + lanes[4 + c]) + (lanes[8 + c] + lanes[12 + c]);
    }
    return (l[0] + l[1]) + (l[2] + l[3]);
}

// RWKV-7: thread i of head h owns row i of the state (the value channel):
// sa = sum_j a_j s_ij, s_ij = s_ij w_j + k_j v_i + sa b_j, y_i = sum_j s_ij r_j.
kernel void kernel_rwkv_wkv7_f32(
        device const float * r     [[buffer(0)]],
        device const float * w     [[buffer(1)]],
        device const float * k     [[buffer(2)]],
        device const float * v     [[buffer(3)]],
        device const float * a     [[buffer(4)]],
        device const float * bb    [[buffer(5)]],
        device const float * state [[buffer(6)]],
        device       float * dst   [[buffer(7)]],
        constant uint & B [[buffer(8)]],
        constant uint & T [[buffer(9)]],
        constant uint & C [[buffer(10)]],
        constant uint & H [[buffer(11)]],
        uint   tgpig [[threadgroup_position_in_grid]],
        ushort tpitg [[thread_position_in_threadgroup]]) {
    const int64_t S = C/H;
    const int64_t b = tgpig/H;
    const int64_t h = tgpig%H;
    const int64_t i = tpitg;
    const int64_t L = T/B;

    float s[64];
    float lanes[16];
    device const float * s0 = state + b*S*C + h*S*S + i*S;
    for (int64_t j = 0; j < S; ++j) {
        s[j] = s0[j];
    }
    for (int64_t t = b*L; t < (b + 1)*L; ++t) {
        const int64_t base = t*C + h*S;
        for (int c = 0; c < 16; ++c) {
            lanes[c] = 0.0f;
        }
        for (int64_t j = 0; j < S; ++j) {
            lanes[j & 15] = fma(a[base + j], s[j], lanes[j & 15]);
        }
        const float sa = rwkv_lanes_join(lanes);
        const float vi = v[base + i];
        for (int c = 0; c < 16; ++c) {
            lanes[c] = 0.0f;
        }
        for (int64_t j = 0; j < S; ++j) {
            float st = s[j]*w[base + j];
            st = fma(k[base + j], vi, st);
            st = fma(sa, bb[base + j], st);
            s[j] = st;
            lanes[j & 15] = fma(st, r[base + j], lanes[j & 15]);
        }
        dst[base + i] = rwkv_lanes_join(lanes);
    }
    device float * sn = dst + T*C + b*S*C + h*S*S + i*S;
    for (int64_t j = 0; j < S; ++j) {
        sn[j] = s[j];
    }
}

// Gated delta net: thread i of (head, sequence) owns row i of the S_v x S_v
// state (the value channel). Per token the row decays by exp(g), takes
// beta (v_i - row.k) k, and gives y_i = row.q / sqrt(S_v).
template <short NSG>
kernel void kernel_gated_delta_net_impl(
        constant vorn_metal_kargs_gated_delta_net & args [[buffer(0)]],
        device const char * q     [[buffer(1)]],
        device const char * k     [[buffer(2)]],
        device const char * v     [[buffer(3)]],
        device const char * g     [[buffer(4)]],
        device const char * beta  [[buffer(5)]],
        device const char * state [[buffer(6)]],
        device       char * dst   [[buffer(7)]],
        uint3  tgpig [[threadgroup_position_in_grid]],
        ushort tpitg [[thread_position_in_threadgroup]]) {
    const int64_t S = FC_gated_delta_net_ne20;
    const int64_t K = FC_gated_delta_net_K;
    const bool gate_per_column = FC_gated_delta_net_ne30 == S;
    const int64_t h = tgpig.x;
    const int64_t s = tgpig.y;
    const int64_t i = tpitg;
    const int64_t H = args.src2.ne[1];
    const int64_t T = args.src2.ne[2];
    const int64_t n_seqs = args.src2.ne[3];
    const int64_t u = s*H + h;
    const int64_t sq = s/(n_seqs/args.src0.ne[3]);
    const int64_t sk = s/(n_seqs/args.src1.ne[3]);
    const float q_scale = 1.0f/sqrt((float) S);

    float row[NSG*32];
    device const float * s0 = (device const float *) state + u*S*S + i*S;
    for (int64_t j = 0; j < S; ++j) {
        row[j] = s0[j];
    }
    device float * out = (device float *) dst;
    device float * sets = out + S*H*T*n_seqs;
    const int64_t set_size = S*S*H*n_seqs;

    for (int64_t t = 0; t < T; ++t) {
        // g and beta: packed [ne30, H, T, n_seqs] and [1, H, T, n_seqs]
        device const float * gt = (device const float *) g + ((s*T + t)*H + h)*FC_gated_delta_net_ne30;
        if (gate_per_column) {
            for (int64_t j = 0; j < S; ++j) {
                row[j] *= exp(gt[j]);
            }
        } else {
            const float eg = exp(gt[0]);
            for (int64_t j = 0; j < S; ++j) {
                row[j] *= eg;
            }
        }
        const float bt = ((device const float *) beta)[(s*T + t)*H + h];
        device const float * qt = (device const float *) (q + (h % args.src0.ne[1])*args.src0.nb[1] + t*args.src0.nb[2] + sq*args.src0.nb[3]);
        device const float * kt = (device const float *) (k + (h % args.src1.ne[1])*args.src1.nb[1] + t*args.src1.nb[2] + sk*args.src1.nb[3]);
        device const float * vt = (device const float *) (v + h*args.src2.nb[1] + t*args.src2.nb[2] + s*args.src2.nb[3]);
        float kv = 0.0f;
        for (int64_t j = 0; j < S; ++j) {
            kv += row[j]*kt[j];
        }
        const float d = bt*(vt[i] - kv);
        float dot = 0.0f;
        for (int64_t j = 0; j < S; ++j) {
            row[j] += d*kt[j];
            dot += row[j]*qt[j];
        }
        out[((s*T + t)*H + h)*S + i] = q_scale*dot;
        if (K > 1 && T - 1 - t < K) {
            device float * snap = sets + (T - 1 - t)*set_size + u*S*S + i*S;
            for (int64_t j = 0; j < S; ++j) {
                snap[j] = row[j];
            }
        }
    }
    if (K == 1) {
        device float * fin = sets + u*S*S + i*S;
        for (int64_t j = 0; j < S; ++j) {
            fin[j] = row[j];
        }
    }
}

typedef decltype(kernel_gated_delta_net_impl<1>) kernel_gated_delta_net_t;

template [[host_name("kernel_gated_delta_net_f32_1")]] kernel kernel_gated_delta_net_t kernel_gated_delta_net_impl<1>;
template [[host_name("kernel_gated_delta_net_f32_2")]] kernel kernel_gated_delta_net_t kernel_gated_delta_net_impl<2>;
template [[host_name("kernel_gated_delta_net_f32_4")]] kernel kernel_gated_delta_net_t kernel_gated_delta_net_impl<4>;

// Forward substitution with the lower triangle of A, one right-hand-side
// column per thread: x_r = (b_r - sum over i < r of A[r][i] x_i)/A[r][r].
kernel void kernel_solve_tri_f32(
        constant vorn_metal_kargs_solve_tri & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device const char * src1 [[buffer(2)]],
        device       char * dst  [[buffer(3)]],
        uint3  tgpig [[threadgroup_position_in_grid]],
        ushort tpitg [[thread_position_in_threadgroup]],
        ushort ntg   [[threads_per_threadgroup]]) {
    const int64_t c = (int64_t) tgpig.x*ntg + tpitg;
    const int64_t i2 = tgpig.y;
    const int64_t i3 = tgpig.z;
    if (c >= args.src1.ne[0]) {
        return;
    }
    device const char * a = src0 + i2*args.src0.nb[2] + i3*args.src0.nb[3];
    device const char * b = src1 + i2*args.src1.nb[2] + i3*args.src1.nb[3] + c*args.src1.nb[0];
    device       char * x = dst  + i2*args.dst.nb[2]  + i3*args.dst.nb[3]  + c*args.dst.nb[0];
    for (int64_t j = 0; j < FC_solve_tri_n; ++j) {
        float sum = 0.0f;
        for (int64_t m = 0; m < j; ++m) {
            sum += *(device const float *) (a + m*args.src0.nb[0] + j*args.src0.nb[1]) * *(device const float *) (x + m*args.dst.nb[1]);
        }
        *(device float *) (x + j*args.dst.nb[1]) =
            (*(device const float *) (b + j*args.src1.nb[1]) - sum) / *(device const float *) (a + j*args.src0.nb[0] + j*args.src0.nb[1]);
    }
}

// Hyper-connection combination weights of one token per thread: a softmax
// over each source's four destinations plus eps, a column normalisation,
// then n_iter - 1 rounds of row and column normalisation.
kernel void kernel_dsv4_hc_comb_f32(
        constant vorn_metal_kargs_dsv4_hc_comb & args [[buffer(0)]],
        device const char * mixes [[buffer(1)]],
        device const char * scale [[buffer(2)]],
        device const char * base  [[buffer(3)]],
        device       char * dst   [[buffer(4)]],
        uint tpig [[thread_position_in_grid]]) {
    if ((int) tpig >= args.n_tokens) {
        return;
    }
    const float eps = args.eps;
    const float s2 = *(device const float *) (scale + 2*args.src1.nb[0]);
    float P[4][4];
    for (int row = 0; row < 4; ++row) {
        float z[4];
        for (int c = 0; c < 4; ++c) {
            const int m = 8 + 4*row + c;
            z[c] = fma(*(device const float *) (mixes + m*args.src0.nb[0] + tpig*args.src0.nb[1]), s2,
                       *(device const float *) (base + m*args.src2.nb[0]));
        }
        float mx = z[0];
        for (int c = 1; c < 4; ++c) {
            mx = z[c] > mx ? z[c] : mx;
        }
        float e[4];
        for (int c = 0; c < 4; ++c) {
            e[c] = exp(z[c] - mx);
        }
        const float s = 1.0f/(e[3] + (e[2] + (e[0] + e[1])));
        for (int c = 0; c < 4; ++c) {
            P[row][c] = fma(e[c], s, eps);
        }
    }
    for (int c = 0; c < 4; ++c) {
        const float kk = 1.0f/(eps + P[0][c] + P[1][c] + P[2][c] + P[3][c]);
        for (int row = 0; row < 4; ++row) {
            P[row][c] *= kk;
        }
    }
    for (int it = 1; it < args.n_iter; ++it) {
        float R[4];
        float K[4];
        for (int row = 0; row < 4; ++row) {
            R[row] = 1.0f/(eps + P[row][0] + P[row][1] + P[row][2] + P[row][3]);
        }
        for (int c = 0; c < 4; ++c) {
            float s = eps;
            for (int row = 0; row < 4; ++row) {
                s += P[row][c]*R[row];
            }
            K[c] = 1.0f/s;
        }
        for (int row = 0; row < 4; ++row) {
            for (int c = 0; c < 4; ++c) {
                P[row][c] = P[row][c]*R[row]*K[c];
            }
        }
    }
    for (int row = 0; row < 4; ++row) {
        for (int c = 0; c < 4; ++c) {
            *(device float *) (dst + c*args.dst.nb[0] + row*args.dst.nb[1] + tpig*args.dst.nb[2]) = P[row][c];
        }
    }
}

// y[i] = sum over the 4 streams of x[i, stream]*weights[stream], one element per thread.
kernel void kernel_dsv4_hc_pre_f32(
        constant vorn_metal_kargs_dsv4_hc_pre & args [[buffer(0)]],
        device const char * x   [[buffer(1)]],
        device const char * w   [[buffer(2)]],
        device       char * dst [[buffer(3)]],
        uint2 tpig [[thread_position_in_grid]]) {
    const int64_t e = tpig.x;
    const int64_t t = tpig.y;
    if (e >= args.n_embd) {
        return;
    }
    float acc = 0.0f;
    for (int64_t h = 0; h < 4; ++h) {
        acc = fma(*(device const float *) (x + e*args.src0.nb[0] + h*args.src0.nb[1] + t*args.src0.nb[2]),
                  *(device const float *) (w + h*args.src1.nb[0] + t*args.src1.nb[1]), acc);
    }
    *(device float *) (dst + e*args.dst.nb[0] + t*args.dst.nb[1]) = acc;
}

// y[i, d] = x[i]*post[d] + sum over source streams s of residual[i, s]*comb[d, s].
kernel void kernel_dsv4_hc_post_f32(
        constant vorn_metal_kargs_dsv4_hc_post & args [[buffer(0)]],
        device const char * x        [[buffer(1)]],
        device const char * residual [[buffer(2)]],
        device const char * post     [[buffer(3)]],
        device const char * comb     [[buffer(4)]],
        device       char * dst      [[buffer(5)]],
        uint2 tpig [[thread_position_in_grid]]) {
    const int64_t e = tpig.x;
    const int64_t t = tpig.y;
    if (e >= args.n_embd) {
        return;
    }
    const float xe = *(device const float *) (x + e*args.src0.nb[0] + t*args.src0.nb[1]);
    for (int64_t j = 0; j < 4; ++j) {
        float acc = xe * *(device const float *) (post + j*args.src2.nb[0] + t*args.src2.nb[1]);
        for (int64_t s = 0; s < 4; ++s) {
            acc = fma(*(device const float *) (residual + e*args.src1.nb[0] + s*args.src1.nb[1] + t*args.src1.nb[2]),
                      *(device const float *) (comb + j*args.src3.nb[0] + s*args.src3.nb[1] + t*args.src3.nb[2]), acc);
        }
        *(device float *) (dst + e*args.dst.nb[0] + j*args.dst.nb[1] + t*args.dst.nb[2]) = acc;
    }
}

// Selective scan: thread i1 of head h and sequence q carries row
// ii = i1 + h d_inner of the state (d_state values) through the tokens:
// s = s exp(dt' A) + B x dt', y = s.C, dt' = log(1 + exp(dt)) (dt above 20).
// The dot product keeps sixteen partial sums over the first multiple of 16
// in the CPU kernel's arrangement, then the rest in order. A sequence whose
// state slot id is not one of the n_slots input states gets zeros for its
// outputs and its final state (the CPU stops on it).
kernel void kernel_ssm_scan_f32(
        constant vorn_metal_kargs_ssm_scan & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device const char * src1 [[buffer(2)]],
        device const char * src2 [[buffer(3)]],
        device const char * src3 [[buffer(4)]],
        device const char * src4 [[buffer(5)]],
        device const char * src5 [[buffer(6)]],
        device const char * src6 [[buffer(7)]],
        device       char * dst  [[buffer(8)]],
        constant int64_t & n_slots [[buffer(9)]],
        uint3  tgpig [[threadgroup_position_in_grid]],
        ushort tpitg [[thread_position_in_threadgroup]],
        ushort ntg   [[threads_per_threadgroup]]) {
    const int64_t i1 = (int64_t) tgpig.x*ntg + tpitg;
    const int64_t h  = tgpig.y;
    const int64_t i3 = tgpig.z;
    if (i1 >= args.d_inner) {
        return;
    }
    const int64_t nc = args.d_state;
    const int64_t nr = args.d_inner;
    const int64_t nh = args.n_head;
    const int64_t nt = args.n_seq_tokens;
    const int64_t ii = i1 + h*nr;
    const int64_t g = h/(nh/args.n_group);
    const bool scalar_decay = args.src3.ne[0] == 1;
    const int64_t nc16 = nc & ~(int64_t) 15;

    const int32_t id = ((device const int32_t *) src6)[i3];
    device float * states = (device float *) (dst + args.s_off + i3*args.src0.nb[3]);
    device float * sn = states + ii*nc;
    if (id < 0 || id >= n_slots) {
        for (int64_t t = 0; t < nt; ++t) {
            ((device float *) dst)[t*nh*nr + i3*nt*nh*nr + ii] = 0.0f;
        }
        for (int64_t j = 0; j < nc; ++j) {
            sn[j] = 0.0f;
        }
        return;
    }
    device const float * sp = (device const float *) (src0 + id*args.src0.nb[3]) + ii*nc;
    device const float * A = (device const float *) (src3 + h*args.src3.nb[1]);

    for (int64_t t = 0; t < nt; ++t) {
        const float dt = *(device const float *) (src2 + h*args.src2.nb[0] + t*args.src2.nb[1] + i3*args.src2.nb[2]);
        const float dt_soft = dt > 20.0f ? dt : log(exp(dt) + 1.0f);
        const float x = *(device const float *) (src1 + ii*args.src1.nb[0] + t*args.src1.nb[2] + i3*args.src1.nb[3]);
        const float x_dt = x*dt_soft;
        device const float * Bg = (device const float *) (src4 + g*args.src4.nb[1] + t*args.src4.nb[2] + i3*args.src4.nb[3]);
        device const float * Cg = (device const float *) (src5 + g*args.src5.nb[1] + t*args.src5.nb[2] + i3*args.src5.nb[3]);
        float sum = 0.0f;
        if (scalar_decay) {
            const float dA = exp(dt_soft*A[0]);
            float acc[16];
            for (int l = 0; l < 16; ++l) {
                acc[l] = 0.0f;
            }
            for (int64_t j = 0; j < nc16; ++j) {
                const float st = sp[j]*dA + Bg[j]*x_dt;
                sn[j] = st;
                acc[j & 15] = acc[j & 15] + st*Cg[j];
            }
            if (nc16 > 0) {
                float l[4];
                for (int c = 0; c < 4; ++c) {
                    l[c] = (acc[c] + acc[4 + c]) + (acc[8 + c] + acc[12 + c]);
                }
                sum = (l[0] + l[1]) + (l[2] + l[3]);
            }
            for (int64_t j = nc16; j < nc; ++j) {
                const float st = sp[j]*dA + Bg[j]*x_dt;
                sn[j] = st;
                sum += st*Cg[j];
            }
        } else {
            for (int64_t j = 0; j < nc; ++j) {
                const float dA = exp(dt_soft*A[j]);
                const float st = sp[j]*dA + Bg[j]*x_dt;
                sn[j] = st;
                sum += st*Cg[j];
            }
        }
        ((device float *) dst)[t*nh*nr + i3*nt*nh*nr + ii] = sum;
        // the next token continues from this one's state
        sp = sn;
    }
}

// Walsh-Hadamard transform of packed rows of N values, one simdgroup per
// row: value j*32 + lane in register j of the lane, scaled by 1/sqrt(N)
// first. Butterflies of span below 32 pair lanes (partner lane ^ span, the
// lower one keeping a + b, the upper a - b), wider ones pair registers;
// spans in increasing order, as the CPU kernel does, so the bits agree.
template <short N>
kernel void kernel_fwht_f32_impl(
        constant vorn_metal_kargs_fwht & args [[buffer(0)]],
        device const float * src1 [[buffer(1)]],
        device       float * dst  [[buffer(2)]],
        uint   tgpig [[threadgroup_position_in_grid]],
        ushort sgitg [[simdgroup_index_in_threadgroup]],
        ushort tiisg [[thread_index_in_simdgroup]],
        ushort ntg   [[threads_per_threadgroup]]) {
    const int64_t row = (int64_t) tgpig*(ntg/N_SIMDWIDTH) + sgitg;
    if (row >= args.nrows) {
        return;
    }
    const short R = N/N_SIMDWIDTH;
    const float scale = 1.0f/sqrt((float) N);
    device const float * x = src1 + row*N;
    float v[R];
    for (short j = 0; j < R; ++j) {
        v[j] = x[j*N_SIMDWIDTH + tiisg]*scale;
    }
    for (ushort h = 1; h < N_SIMDWIDTH; h *= 2) {
        const bool upper = (tiisg & h) != 0;
        for (short j = 0; j < R; ++j) {
            const float other = simd_shuffle_xor(v[j], h);
            v[j] = upper ? other - v[j] : v[j] + other;
        }
    }
    for (short h = 1; h < R; h *= 2) {
        for (short j = 0; j < R; ++j) {
            if ((j & h) == 0) {
                const float a = v[j];
                const float b = v[j + h];
                v[j] = a + b;
                v[j + h] = a - b;
            }
        }
    }
    device float * y = dst + row*N;
    for (short j = 0; j < R; ++j) {
        y[j*N_SIMDWIDTH + tiisg] = v[j];
    }
}

typedef decltype(kernel_fwht_f32_impl<64>) kernel_fwht_t;

template [[host_name("kernel_fwht_f32_64")]]  kernel kernel_fwht_t kernel_fwht_f32_impl<64>;
template [[host_name("kernel_fwht_f32_128")]] kernel kernel_fwht_t kernel_fwht_f32_impl<128>;
template [[host_name("kernel_fwht_f32_256")]] kernel kernel_fwht_t kernel_fwht_f32_impl<256>;
template [[host_name("kernel_fwht_f32_512")]] kernel kernel_fwht_t kernel_fwht_f32_impl<512>;

// Value d of a key row stored as T; block formats through their block's
// value rule.
template <typename T>
inline float li_key_at(device const T * row, int d) {
    return (float) row[d];
}
#define VORN_LI_KEY_AT_BLOCK(T, QK)                                  \
    inline float li_key_at(device const block_##T * row, int d) {    \
        return T##_value(row + d/QK, d%QK);                          \
    }
VORN_LI_KEY_AT_BLOCK(q4_0, QK4_0)
VORN_LI_KEY_AT_BLOCK(q4_1, QK4_1)
VORN_LI_KEY_AT_BLOCK(q5_0, QK5_0)
VORN_LI_KEY_AT_BLOCK(q5_1, QK5_1)
VORN_LI_KEY_AT_BLOCK(q8_0, QK8_0)

// Lightning indexer: score[key, t] = sum over heads h of
// max(q[h, t].k[key], 0)*w[h, t], plus mask[key, t]. A threadgroup stages
// its 64 keys in half precision (zeros past n_kv); simdgroup sg owns keys
// 8sg .. 8sg + 7. For each batch row the 8 x 8 tile of dot products of 8
// heads by its keys is formed with simdgroup matrices (one fused step per
// value, in value order), and lane j < 8 adds the tile's heads to the
// score of key j in head order with fused steps, as the CPU kernel does.
template <typename KT>
kernel void kernel_lightning_indexer_impl(
        constant vorn_metal_kargs_lightning_indexer & args [[buffer(0)]],
        device const char * q     [[buffer(1)]],
        device const char * k     [[buffer(2)]],
        device const char * w     [[buffer(3)]],
        device const char * m     [[buffer(4)]],
        device       char * dst   [[buffer(5)]],
        threadgroup  char * shmem [[threadgroup(0)]],
        uint3  tgpig [[threadgroup_position_in_grid]],
        ushort tiitg [[thread_index_in_threadgroup]],
        ushort sgitg [[simdgroup_index_in_threadgroup]],
        ushort tiisg [[thread_index_in_simdgroup]]) {
    const short DK  = OP_LIGHTNING_INDEXER_DK;
    const short NH  = OP_LIGHTNING_INDEXER_NH;
    const short NHT = OP_LIGHTNING_INDEXER_NHPTG;
    const short NKS = OP_LIGHTNING_INDEXER_NKPSG;
    const short NKT = OP_LIGHTNING_INDEXER_NKPSG*OP_LIGHTNING_INDEXER_NSG;
    const short NTH = N_SIMDWIDTH*OP_LIGHTNING_INDEXER_NSG;
    const int ik0 = tgpig.x*NKT;
    const int it0 = tgpig.y*OP_LIGHTNING_INDEXER_NBPTG;
    const int i3  = tgpig.z;

    threadgroup half  * sk = (threadgroup half *) shmem;                                    // NKT keys of DK
    threadgroup float * ss = (threadgroup float *) (shmem + NKT*DK*2) + sgitg*NHT*NKS;     // this simdgroup's tile

    for (int i = tiitg; i < NKT*DK; i += NTH) {
        const int c = i/DK;
        const int d = i%DK;
        float x = 0.0f;
        if (ik0 + c < args.n_kv) {
            x = li_key_at((device const KT *) (k + (ulong) (ik0 + c)*args.src1.nb[2] + (ulong) i3*args.src1.nb[3]), d);
        }
        sk[i] = (half) x;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);

    const int ik = ik0 + sgitg*NKS + tiisg;
    const int im3 = i3 % args.src3.ne[3];
    for (short r = 0; r < OP_LIGHTNING_INDEXER_NBPTG; ++r) {
        const int t = it0 + r;
        if (t >= args.n_batch) {
            break;
        }
        device const float * qt = (device const float *) (q + (ulong) t*args.src0.nb[2] + (ulong) i3*args.src0.nb[3]);
        device const float * wt = (device const float *) (w + (ulong) t*args.src2.nb[1] + (ulong) i3*args.src2.nb[3]);
        float score = 0.0f;
        for (short h0 = 0; h0 < NH; h0 += NHT) {
            simdgroup_float8x8 acc = make_filled_simdgroup_matrix<float, 8>(0.0f);
            for (short d0 = 0; d0 < DK; d0 += 8) {
                simdgroup_float8x8 mq;
                simdgroup_half8x8 mk;
                simdgroup_load(mq, qt, args.src0.nb[1]/4, ulong2(d0, h0));
                simdgroup_load(mk, sk, DK, ulong2(d0, sgitg*NKS), true);
                simdgroup_multiply_accumulate(acc, mq, mk, acc);
            }
            simdgroup_store(acc, ss, NKS);
            simdgroup_barrier(mem_flags::mem_threadgroup);
            if (tiisg < NKS) {
                for (short i = 0; i < NHT; ++i) {
                    const float s = ss[i*NKS + tiisg];
                    score = fma(s > 0.0f ? s : 0.0f, wt[h0 + i], score);
                }
            }
            simdgroup_barrier(mem_flags::mem_threadgroup);
        }
        if (tiisg < NKS && ik < args.n_kv) {
            const float mv = (float) ((device const half *) (m + (ulong) t*args.src3.nb[1] + (ulong) im3*args.src3.nb[3]))[ik];
            *(device float *) (dst + (ulong) ik*4 + (ulong) t*args.dst.nb[1] + (ulong) i3*args.dst.nb[3]) = score + mv;
        }
    }
}

typedef decltype(kernel_lightning_indexer_impl<float>) kernel_lightning_indexer_t;

template [[host_name("kernel_lightning_indexer_f32")]]  kernel kernel_lightning_indexer_t kernel_lightning_indexer_impl<float>;
template [[host_name("kernel_lightning_indexer_f16")]]  kernel kernel_lightning_indexer_t kernel_lightning_indexer_impl<half>;
template [[host_name("kernel_lightning_indexer_bf16")]] kernel kernel_lightning_indexer_t kernel_lightning_indexer_impl<bfloat>;
template [[host_name("kernel_lightning_indexer_q4_0")]] kernel kernel_lightning_indexer_t kernel_lightning_indexer_impl<block_q4_0>;
template [[host_name("kernel_lightning_indexer_q4_1")]] kernel kernel_lightning_indexer_t kernel_lightning_indexer_impl<block_q4_1>;
template [[host_name("kernel_lightning_indexer_q5_0")]] kernel kernel_lightning_indexer_t kernel_lightning_indexer_impl<block_q5_0>;
template [[host_name("kernel_lightning_indexer_q5_1")]] kernel kernel_lightning_indexer_t kernel_lightning_indexer_impl<block_q5_1>;
template [[host_name("kernel_lightning_indexer_q8_0")]] kernel kernel_lightning_indexer_t kernel_lightning_indexer_impl<block_q8_0>;
