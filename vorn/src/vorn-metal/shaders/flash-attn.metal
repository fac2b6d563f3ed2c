// Fused attention: softmax(scale*q*k^T + slope*mask)*v without the attention
// matrix. A tiled kernel for many query rows, a single-query kernel that
// splits the keys over workgroups with a pass merging their partial results,
// and two passes that prepare a node: padding of the ragged last chunk of
// keys and classification of mask blocks.

constant bool  FC_flash_attn_ext_pad_has_mask [[function_constant(FC_FLASH_ATTN_EXT_PAD + 0)]];
constant int   FC_flash_attn_ext_pad_kbytes   [[function_constant(FC_FLASH_ATTN_EXT_PAD + 1)]];
constant int   FC_flash_attn_ext_pad_vbytes   [[function_constant(FC_FLASH_ATTN_EXT_PAD + 2)]];
constant int   FC_flash_attn_ext_pad_ncpsg    [[function_constant(FC_FLASH_ATTN_EXT_PAD + 25)]];

constant int   FC_flash_attn_ext_blk_nqptg    [[function_constant(FC_FLASH_ATTN_EXT_BLK + 24)]];
constant int   FC_flash_attn_ext_blk_ncpsg    [[function_constant(FC_FLASH_ATTN_EXT_BLK + 25)]];

constant bool  FC_flash_attn_ext_has_mask  [[function_constant(FC_FLASH_ATTN_EXT + 0)]];
constant bool  FC_flash_attn_ext_has_sinks [[function_constant(FC_FLASH_ATTN_EXT + 1)]];
constant bool  FC_flash_attn_ext_has_bias  [[function_constant(FC_FLASH_ATTN_EXT + 2)]];
constant bool  FC_flash_attn_ext_has_scap  [[function_constant(FC_FLASH_ATTN_EXT + 3)]];
constant bool  FC_flash_attn_ext_has_kvpad [[function_constant(FC_FLASH_ATTN_EXT + 4)]];
constant bool  FC_flash_attn_ext_bc_mask   [[function_constant(FC_FLASH_ATTN_EXT + 10)]];
constant int   FC_flash_attn_ext_ns10      [[function_constant(FC_FLASH_ATTN_EXT + 20)]];
constant int   FC_flash_attn_ext_ns20      [[function_constant(FC_FLASH_ATTN_EXT + 21)]];
constant int   FC_flash_attn_ext_nsg       [[function_constant(FC_FLASH_ATTN_EXT + 22)]];

constant bool  FC_flash_attn_ext_vec_has_mask  [[function_constant(FC_FLASH_ATTN_EXT_VEC + 0)]];
constant bool  FC_flash_attn_ext_vec_has_sinks [[function_constant(FC_FLASH_ATTN_EXT_VEC + 1)]];
constant bool  FC_flash_attn_ext_vec_has_bias  [[function_constant(FC_FLASH_ATTN_EXT_VEC + 2)]];
constant bool  FC_flash_attn_ext_vec_has_scap  [[function_constant(FC_FLASH_ATTN_EXT_VEC + 3)]];
constant bool  FC_flash_attn_ext_vec_has_kvpad [[function_constant(FC_FLASH_ATTN_EXT_VEC + 4)]];
constant int   FC_flash_attn_ext_vec_ns10      [[function_constant(FC_FLASH_ATTN_EXT_VEC + 20)]];
constant int   FC_flash_attn_ext_vec_ns20      [[function_constant(FC_FLASH_ATTN_EXT_VEC + 21)]];
constant int   FC_flash_attn_ext_vec_nsg       [[function_constant(FC_FLASH_ATTN_EXT_VEC + 22)]];
constant int   FC_flash_attn_ext_vec_nwg       [[function_constant(FC_FLASH_ATTN_EXT_VEC + 23)]];

constant int   FC_flash_attn_ext_vec_reduce_DV  [[function_constant(FC_FLASH_ATTN_EXT_VEC_REDUCE + 0)]];
constant int   FC_flash_attn_ext_vec_reduce_NWG [[function_constant(FC_FLASH_ATTN_EXT_VEC_REDUCE + 1)]];

// The lowest finite half: masked cells that must still give a finite score.
#define FA_MASK_LOW (-65504.0f)
// Where the running maximum starts: below every finite score, and
// exp(start - score) still 0 rather than NaN.
#define FA_M_START (-3.402823466e+38f/2.0f)

// Value d of a K or V row whose storage units are T (plain elements here;
// block formats read through their block's decoder).
template <typename T>
inline float fa_at(device const T * row, int d) {
    return (float) row[d];
}
#define VORN_FA_AT_BLOCK(T, QK)                                      \
    inline float fa_at(device const block_##T * row, int d) {        \
        return T##_value(row + d/QK, d%QK);                          \
    }
VORN_FA_AT_BLOCK(q4_0, QK4_0)
VORN_FA_AT_BLOCK(q4_1, QK4_1)
VORN_FA_AT_BLOCK(q5_0, QK5_0)
VORN_FA_AT_BLOCK(q5_1, QK5_1)
VORN_FA_AT_BLOCK(q8_0, QK8_0)

inline float fa_slope(constant vorn_metal_kargs_flash_attn_ext & args, int h) {
    const float base = h < args.n_head_log2 ? args.m0 : args.m1;
    const int   e    = h < args.n_head_log2 ? h + 1 : 2*(h - args.n_head_log2) + 1;
    return pow(base, (float) e);
}

// The last partial chunk of C cells of K and V (zero rows past the end) and
// of every mask row (the lowest half past the end), copied once per node so
// that the attention kernels never test a cell against the key count.
kernel void kernel_flash_attn_ext_pad(
        constant vorn_metal_kargs_flash_attn_ext & args [[buffer(0)]],
        device const char * k    [[buffer(1)]],
        device const char * v    [[buffer(2)]],
        device const char * mask [[buffer(3)]],
        device       char * dst  [[buffer(4)]],
        uint3  tgpig [[threadgroup_position_in_grid]],
        ushort tiisg [[thread_index_in_simdgroup]]) {
    const int C  = FC_flash_attn_ext_pad_ncpsg;
    const int i1 = tgpig.x;
    const int i2 = tgpig.y;
    const int i3 = tgpig.z;

    const int rem = args.src1.ne[1] % C;
    const int ic0 = args.src1.ne[1] - rem;
    const int kbytes = FC_flash_attn_ext_pad_kbytes;
    const int vbytes = FC_flash_attn_ext_pad_vbytes;

    device char * pk = dst;
    device char * pv = pk + (ulong) C*args.src1.nb[1]*args.src1.ne[2]*args.src1.ne[3];
    device half * pm = (device half *) (pv + (ulong) C*args.src2.nb[1]*args.src1.ne[2]*args.src1.ne[3]);

    if (i2 < args.src1.ne[2] && i3 < args.src1.ne[3]) {
        device char * dk = pk + ((ulong) (i3*args.src1.ne[2] + i2)*C + i1)*args.src1.nb[1];
        device char * dv = pv + ((ulong) (i3*args.src1.ne[2] + i2)*C + i1)*args.src2.nb[1];
        if (i1 < rem) {
            // only the row's own bytes: a row stride wider than the row
            // would read past the end of the last row
            device const char * sk = k + (ulong) (ic0 + i1)*args.src1.nb[1] + (ulong) i2*args.src1.nb[2] + (ulong) i3*args.src1.nb[3];
            device const char * sv = v + (ulong) (ic0 + i1)*args.src2.nb[1] + (ulong) i2*args.src2.nb[2] + (ulong) i3*args.src2.nb[3];
            for (int b = tiisg; b < kbytes; b += 32) dk[b] = sk[b];
            for (int b = tiisg; b < vbytes; b += 32) dv[b] = sv[b];
        } else {
            for (int b = tiisg; b < kbytes; b += 32) dk[b] = 0;
            for (int b = tiisg; b < vbytes; b += 32) dv[b] = 0;
        }
    }

    if (FC_flash_attn_ext_pad_has_mask && i2 < args.src3.ne[2] && i3 < args.src3.ne[3]) {
        for (int ib = i1; ib < args.src3.ne[1]; ib += C) {
            device const half * sm = (device const half *) (mask + (ulong) ib*args.src3.nb[1] + (ulong) i2*args.src3.nb[2] + (ulong) i3*args.src3.nb[3]) + ic0;
            device       half * dm = pm + ((ulong) (i3*args.src3.ne[2] + i2)*args.src3.ne[1] + ib)*C;
            for (int c = tiisg; c < C; c += 32) {
                dm[c] = c < rem ? sm[c] : (half) FA_MASK_LOW;
            }
        }
    }
}

// One code per block of Q query rows by C cells of the mask: 0 every value
// is at most the lowest half (the block is skipped), 2 every value is zero
// (the mask is not read), else 1. A block reaching past the width is 1.
kernel void kernel_flash_attn_ext_blk(
        constant vorn_metal_kargs_flash_attn_ext & args [[buffer(0)]],
        device const char * mask [[buffer(1)]],
        device       char * dst  [[buffer(2)]],
        uint3  tgpig [[threadgroup_position_in_grid]],
        ushort tiisg [[thread_index_in_simdgroup]]) {
    const int Q = FC_flash_attn_ext_blk_nqptg;
    const int C = FC_flash_attn_ext_blk_ncpsg;

    const int ib = tgpig.x;
    const int iq = tgpig.y;
    const int i23 = tgpig.z;
    const int i3 = i23/args.src3.ne[2];
    const int i2 = i23%args.src3.ne[2];

    const int nblk1 = (args.ncols_blk + C - 1)/C;
    const int nblk0 = (args.src0.ne[1] + Q - 1)/Q;
    device char * out = dst + ((ulong) (i3*args.src3.ne[2] + i2)*nblk0 + iq)*nblk1 + ib;

    if ((ib + 1)*C > args.ncols_blk) {
        if (tiisg == 0) out[0] = 1;
        return;
    }

    float mmin =  INFINITY;
    float mmax = -INFINITY;
    for (int j = 0; j < Q; ++j) {
        const int row = iq*Q + j;
        if (row >= args.src3.ne[1]) {
            break;
        }
        device const half * m = (device const half *) (mask + (ulong) row*args.src3.nb[1] + (ulong) i2*args.src3.nb[2] + (ulong) i3*args.src3.nb[3]) + ib*C;
        for (int c = tiisg; c < C; c += 32) {
            const float x = (float) m[c];
            mmin = min(mmin, x);
            mmax = max(mmax, x);
        }
    }
    mmin = simd_min(mmin);
    mmax = simd_max(mmax);

    if (tiisg == 0) {
        char code = 1;
        if (mmax <= FA_MASK_LOW) {
            code = 0;
        } else if (mmin == 0.0f && mmax == 0.0f) {
            code = 2;
        }
        out[0] = code;
    }
}

// Tiled kernel: Q query rows of one head per threadgroup, C cells per step.
// Each thread forms whole scores and whole output elements in a fixed order,
// so the result does not depend on how the threads are scheduled.
template <typename KT, typename QT, short DK, short DV>
kernel void kernel_flash_attn_ext_impl(
        constant vorn_metal_kargs_flash_attn_ext & args [[buffer(0)]],
        device const char * q     [[buffer(1)]],
        device const char * k     [[buffer(2)]],
        device const char * v     [[buffer(3)]],
        device const char * mask  [[buffer(4)]],
        device const char * sinks [[buffer(5)]],
        device const char * pad   [[buffer(6)]],
        device const char * blk   [[buffer(7)]],
        device       char * dst   [[buffer(8)]],
        threadgroup  half * shmem [[threadgroup(0)]],
        uint3  tgpig [[threadgroup_position_in_grid]],
        ushort tiisg [[thread_index_in_simdgroup]],
        ushort sgitg [[simdgroup_index_in_threadgroup]]) {
    const short Q   = OP_FLASH_ATTN_EXT_NQPSG;
    const short C   = OP_FLASH_ATTN_EXT_NCPSG;
    const short DVP = (DV + 63)/64*64;
    const short nsg = FC_flash_attn_ext_nsg;
    const short NTH = 32*nsg;
    // the specialisation read once (the stand-in looks each one up)
    const bool has_mask  = FC_flash_attn_ext_has_mask;
    const bool has_sinks = FC_flash_attn_ext_has_sinks;
    const bool has_bias  = FC_flash_attn_ext_has_bias;
    const bool has_scap  = FC_flash_attn_ext_has_scap;
    const bool has_kvpad = FC_flash_attn_ext_has_kvpad;
    const bool bc_mask   = FC_flash_attn_ext_bc_mask;
    const int  ns10      = FC_flash_attn_ext_ns10;
    const int  ns20      = FC_flash_attn_ext_ns20;
    const short tid = sgitg*32 + tiisg;

    const int iq3 = tgpig.z;
    const int iq2 = tgpig.y;
    const int iq1 = tgpig.x*Q;

    threadgroup QT    * sq = (threadgroup QT *) shmem;                 // Q rows of DK
    threadgroup float * so = (threadgroup float *) (shmem + Q*DK);     // Q rows of DVP
    threadgroup float * ss = so + Q*DVP;                               // Q rows of 2C: scores, then the row's factor

    for (int i = tid; i < Q*DK; i += NTH) {
        const int j = i/DK;
        const int d = i%DK;
        float x = 0.0f;
        if (iq1 + j < args.src0.ne[1]) {
            x = ((device const float *) (q + (ulong) (iq1 + j)*args.src0.nb[1] + (ulong) iq2*args.src0.nb[2] + (ulong) iq3*args.src0.nb[3]))[d];
        }
        sq[i] = (QT) x;
    }
    for (int i = tid; i < Q*DVP; i += NTH) {
        so[i] = 0.0f;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);

    const int ikv2 = iq2/(args.src0.ne[2]/args.src1.ne[2]);
    const int ikv3 = iq3/(args.src0.ne[3]/args.src1.ne[3]);
    const int im2 = has_mask ? iq2%args.src3.ne[2] : 0;
    const int im3 = has_mask ? iq3%args.src3.ne[3] : 0;

    const float slope = has_bias ? fa_slope(args, iq2) : 1.0f;

    const int nblk1 = (args.src1.ne[1] + C - 1)/C;
    const int nblk0 = (args.src0.ne[1] + Q - 1)/Q;
    device const char * blk_row = blk + ((ulong) (im3*args.src3.ne[2] + im2)*nblk0 + tgpig.x)*nblk1;

    device const char * pk = pad;
    device const char * pv = pk + (ulong) C*args.src1.nb[1]*args.src1.ne[2]*args.src1.ne[3];
    device const half * pm = (device const half *) (pv + (ulong) C*args.src2.nb[1]*args.src1.ne[2]*args.src1.ne[3]);

    // the running maximum and sum of the rows this simdgroup owns: j = sgitg + jj*nsg
    float M[Q/4];
    float S[Q/4];
    for (short jj = 0; jj < Q/4; ++jj) {
        M[jj] = FA_M_START;
        S[jj] = 0.0f;
    }

    for (int ic0 = 0; ic0 < args.src1.ne[1]; ic0 += C) {
        const bool padded = has_kvpad && ic0 + C > args.src1.ne[1];

        char code = 2;
        if (has_mask) {
            code = blk_row[ic0/C];
            if (code == 0) {
                continue;
            }
        }

        device const char * kb = padded ? pk + (ulong) (ikv3*args.src1.ne[2] + ikv2)*C*args.src1.nb[1]
                                         : k + (ulong) ic0*args.src1.nb[1] + (ulong) ikv2*args.src1.nb[2] + (ulong) ikv3*args.src1.nb[3];
        device const char * vb = padded ? pv + (ulong) (ikv3*args.src1.ne[2] + ikv2)*C*args.src2.nb[1]
                                         : v + (ulong) ic0*args.src2.nb[1] + (ulong) ikv2*args.src2.nb[2] + (ulong) ikv3*args.src2.nb[3];

        // Four of the thread's scores at a time, each summed in d order as
        // alone: the four sums overlap instead of waiting on one another.
        // A score past the end repeats the thread's first and is not stored.
        for (int i0 = tid; i0 < Q*C; i0 += 4*NTH) {
            const int i1 = i0 + NTH < Q*C ? i0 + NTH : i0;
            const int i2 = i0 + 2*NTH < Q*C ? i0 + 2*NTH : i0;
            const int i3 = i0 + 3*NTH < Q*C ? i0 + 3*NTH : i0;
            device const KT * k0 = (device const KT *) kb + (ulong) (i0%C)*ns10;
            device const KT * k1 = (device const KT *) kb + (ulong) (i1%C)*ns10;
            device const KT * k2 = (device const KT *) kb + (ulong) (i2%C)*ns10;
            device const KT * k3 = (device const KT *) kb + (ulong) (i3%C)*ns10;
            threadgroup const QT * q0 = sq + (i0/C)*DK;
            threadgroup const QT * q1 = sq + (i1/C)*DK;
            threadgroup const QT * q2 = sq + (i2/C)*DK;
            threadgroup const QT * q3 = sq + (i3/C)*DK;
            float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
            if (k1 == k0 && k2 == k0 && k3 == k0) {
                // one key row for the four (NTH a multiple of C): each key
                // value decoded once
                for (int d = 0; d < DK; ++d) {
                    const float kd = fa_at(k0, d);
                    s0 += (float) q0[d]*kd;
                    s1 += (float) q1[d]*kd;
                    s2 += (float) q2[d]*kd;
                    s3 += (float) q3[d]*kd;
                }
            } else {
                for (int d = 0; d < DK; ++d) {
                    s0 += (float) q0[d]*fa_at(k0, d);
                    s1 += (float) q1[d]*fa_at(k1, d);
                    s2 += (float) q2[d]*fa_at(k2, d);
                    s3 += (float) q3[d]*fa_at(k3, d);
                }
            }
            ss[(i0/C)*2*C + i0%C] = s0;
            if (i0 + NTH < Q*C)   ss[(i1/C)*2*C + i1%C] = s1;
            if (i0 + 2*NTH < Q*C) ss[(i2/C)*2*C + i2%C] = s2;
            if (i0 + 3*NTH < Q*C) ss[(i3/C)*2*C + i3%C] = s3;
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);

        for (short jj = 0; jj < Q/nsg; ++jj) {
            const short j = sgitg + jj*nsg;
            const int row = iq1 + j;
            float s[2];
            for (short t = 0; t < 2; ++t) {
                const int c = tiisg + 32*t;
                float x = ss[j*2*C + c]*args.scale;
                if (has_scap) {
                    x = args.logit_softcap*precise::tanh(x);
                }
                if (has_mask) {
                    if (code == 1) {
                        float mv;
                        if (bc_mask && row >= args.src3.ne[1]) {
                            mv = FA_MASK_LOW;
                        } else if (padded) {
                            mv = (float) pm[((ulong) (im3*args.src3.ne[2] + im2)*args.src3.ne[1] + row)*C + c];
                        } else {
                            mv = (float) ((device const half *) (mask + (ulong) row*args.src3.nb[1] + (ulong) im2*args.src3.nb[2] + (ulong) im3*args.src3.nb[3]))[ic0 + c];
                        }
                        x += slope*mv;
                    }
                } else if (padded && ic0 + c >= args.src1.ne[1]) {
                    x = FA_MASK_LOW;
                }
                s[t] = x;
            }
            const float m_new = max(M[jj], simd_max(max(s[0], s[1])));
            const float ms = exp(M[jj] - m_new);
            const float v0 = exp(s[0] - m_new);
            const float v1 = exp(s[1] - m_new);
            S[jj] = S[jj]*ms + simd_sum(v0 + v1);
            M[jj] = m_new;
            ss[j*2*C + tiisg]      = v0;
            ss[j*2*C + tiisg + 32] = v1;
            if (tiisg == 0) {
                ss[j*2*C + C] = ms;
            }
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);

        // output elements four at a time, as the scores
        for (int i0 = tid; i0 < Q*DV; i0 += 4*NTH) {
            const int i1 = i0 + NTH < Q*DV ? i0 + NTH : i0;
            const int i2 = i0 + 2*NTH < Q*DV ? i0 + 2*NTH : i0;
            const int i3 = i0 + 3*NTH < Q*DV ? i0 + 3*NTH : i0;
            threadgroup const float * p0 = ss + (i0/DV)*2*C;
            threadgroup const float * p1 = ss + (i1/DV)*2*C;
            threadgroup const float * p2 = ss + (i2/DV)*2*C;
            threadgroup const float * p3 = ss + (i3/DV)*2*C;
            const int e0 = i0%DV, e1 = i1%DV, e2 = i2%DV, e3 = i3%DV;
            float o0 = so[(i0/DV)*DVP + e0]*p0[C];
            float o1 = so[(i1/DV)*DVP + e1]*p1[C];
            float o2 = so[(i2/DV)*DVP + e2]*p2[C];
            float o3 = so[(i3/DV)*DVP + e3]*p3[C];
            if (e1 == e0 && e2 == e0 && e3 == e0) {
                // one value column for the four (NTH a multiple of DV)
                for (int c = 0; c < C; ++c) {
                    const float vc = fa_at((device const KT *) vb + (ulong) c*ns20, e0);
                    o0 += p0[c]*vc;
                    o1 += p1[c]*vc;
                    o2 += p2[c]*vc;
                    o3 += p3[c]*vc;
                }
            } else {
                for (int c = 0; c < C; ++c) {
                    device const KT * vr = (device const KT *) vb + (ulong) c*ns20;
                    o0 += p0[c]*fa_at(vr, e0);
                    o1 += p1[c]*fa_at(vr, e1);
                    o2 += p2[c]*fa_at(vr, e2);
                    o3 += p3[c]*fa_at(vr, e3);
                }
            }
            so[(i0/DV)*DVP + e0] = o0;
            if (i0 + NTH < Q*DV)   so[(i1/DV)*DVP + e1] = o1;
            if (i0 + 2*NTH < Q*DV) so[(i2/DV)*DVP + e2] = o2;
            if (i0 + 3*NTH < Q*DV) so[(i3/DV)*DVP + e3] = o3;
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }

    for (short jj = 0; jj < Q/nsg; ++jj) {
        const short j = sgitg + jj*nsg;
        threadgroup float * o = so + j*DVP;
        float sum = S[jj];
        if (has_sinks) {
            const float sk = ((device const float *) sinks)[iq2];
            const float m_new = max(M[jj], sk);
            const float ms = exp(M[jj] - m_new);
            sum = sum*ms + exp(sk - m_new);
            for (int e = tiisg; e < DV; e += 32) {
                o[e] *= ms;
            }
        }
        if (iq1 + j < args.src0.ne[1]) {
            const float inv = sum == 0.0f ? 0.0f : 1.0f/sum;
            device float * out = (device float *) dst + ((ulong) (iq3*args.src0.ne[1] + iq1 + j)*args.src0.ne[2] + iq2)*DV;
            for (int e = tiisg; e < DV; e += 32) {
                out[e] = o[e]*inv;
            }
        }
    }
}

typedef decltype(kernel_flash_attn_ext_impl<half, half, 64, 64>) kernel_flash_attn_ext_t;

template [[host_name("kernel_flash_attn_ext_f32_dk32_dv32")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<float, half, 32, 32>;
template [[host_name("kernel_flash_attn_ext_f32_dk40_dv40")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<float, half, 40, 40>;
template [[host_name("kernel_flash_attn_ext_f32_dk48_dv48")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<float, half, 48, 48>;
template [[host_name("kernel_flash_attn_ext_f32_dk64_dv64")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<float, half, 64, 64>;
template [[host_name("kernel_flash_attn_ext_f32_dk72_dv72")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<float, half, 72, 72>;
template [[host_name("kernel_flash_attn_ext_f32_dk80_dv80")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<float, half, 80, 80>;
template [[host_name("kernel_flash_attn_ext_f32_dk96_dv96")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<float, half, 96, 96>;
template [[host_name("kernel_flash_attn_ext_f32_dk112_dv112")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<float, half, 112, 112>;
template [[host_name("kernel_flash_attn_ext_f32_dk128_dv128")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<float, half, 128, 128>;
template [[host_name("kernel_flash_attn_ext_f32_dk192_dv192")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<float, half, 192, 192>;
template [[host_name("kernel_flash_attn_ext_f32_dk192_dv128")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<float, half, 192, 128>;
template [[host_name("kernel_flash_attn_ext_f32_dk256_dv256")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<float, half, 256, 256>;
template [[host_name("kernel_flash_attn_ext_f32_dk320_dv256")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<float, half, 320, 256>;
template [[host_name("kernel_flash_attn_ext_f32_dk512_dv512")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<float, half, 512, 512>;
template [[host_name("kernel_flash_attn_ext_f32_dk576_dv512")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<float, half, 576, 512>;

template [[host_name("kernel_flash_attn_ext_f16_dk32_dv32")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<half, half, 32, 32>;
template [[host_name("kernel_flash_attn_ext_f16_dk40_dv40")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<half, half, 40, 40>;
template [[host_name("kernel_flash_attn_ext_f16_dk48_dv48")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<half, half, 48, 48>;
template [[host_name("kernel_flash_attn_ext_f16_dk64_dv64")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<half, half, 64, 64>;
template [[host_name("kernel_flash_attn_ext_f16_dk72_dv72")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<half, half, 72, 72>;
template [[host_name("kernel_flash_attn_ext_f16_dk80_dv80")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<half, half, 80, 80>;
template [[host_name("kernel_flash_attn_ext_f16_dk96_dv96")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<half, half, 96, 96>;
template [[host_name("kernel_flash_attn_ext_f16_dk112_dv112")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<half, half, 112, 112>;
template [[host_name("kernel_flash_attn_ext_f16_dk128_dv128")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<half, half, 128, 128>;
template [[host_name("kernel_flash_attn_ext_f16_dk192_dv192")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<half, half, 192, 192>;
template [[host_name("kernel_flash_attn_ext_f16_dk192_dv128")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<half, half, 192, 128>;
template [[host_name("kernel_flash_attn_ext_f16_dk256_dv256")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<half, half, 256, 256>;
template [[host_name("kernel_flash_attn_ext_f16_dk320_dv256")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<half, half, 320, 256>;
template [[host_name("kernel_flash_attn_ext_f16_dk512_dv512")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<half, half, 512, 512>;
template [[host_name("kernel_flash_attn_ext_f16_dk576_dv512")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<half, half, 576, 512>;

template [[host_name("kernel_flash_attn_ext_bf16_dk32_dv32")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<bfloat, bfloat, 32, 32>;
template [[host_name("kernel_flash_attn_ext_bf16_dk40_dv40")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<bfloat, bfloat, 40, 40>;
template [[host_name("kernel_flash_attn_ext_bf16_dk48_dv48")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<bfloat, bfloat, 48, 48>;
template [[host_name("kernel_flash_attn_ext_bf16_dk64_dv64")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<bfloat, bfloat, 64, 64>;
template [[host_name("kernel_flash_attn_ext_bf16_dk72_dv72")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<bfloat, bfloat, 72, 72>;
template [[host_name("kernel_flash_attn_ext_bf16_dk80_dv80")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<bfloat, bfloat, 80, 80>;
template [[host_name("kernel_flash_attn_ext_bf16_dk96_dv96")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<bfloat, bfloat, 96, 96>;
template [[host_name("kernel_flash_attn_ext_bf16_dk112_dv112")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<bfloat, bfloat, 112, 112>;
template [[host_name("kernel_flash_attn_ext_bf16_dk128_dv128")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<bfloat, bfloat, 128, 128>;
template [[host_name("kernel_flash_attn_ext_bf16_dk192_dv192")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<bfloat, bfloat, 192, 192>;
template [[host_name("kernel_flash_attn_ext_bf16_dk192_dv128")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<bfloat, bfloat, 192, 128>;
template [[host_name("kernel_flash_attn_ext_bf16_dk256_dv256")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<bfloat, bfloat, 256, 256>;
template [[host_name("kernel_flash_attn_ext_bf16_dk320_dv256")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<bfloat, bfloat, 320, 256>;
template [[host_name("kernel_flash_attn_ext_bf16_dk512_dv512")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<bfloat, bfloat, 512, 512>;
template [[host_name("kernel_flash_attn_ext_bf16_dk576_dv512")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<bfloat, bfloat, 576, 512>;

template [[host_name("kernel_flash_attn_ext_q4_0_dk32_dv32")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q4_0, half, 32, 32>;
template [[host_name("kernel_flash_attn_ext_q4_0_dk40_dv40")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q4_0, half, 40, 40>;
template [[host_name("kernel_flash_attn_ext_q4_0_dk48_dv48")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q4_0, half, 48, 48>;
template [[host_name("kernel_flash_attn_ext_q4_0_dk64_dv64")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q4_0, half, 64, 64>;
template [[host_name("kernel_flash_attn_ext_q4_0_dk72_dv72")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q4_0, half, 72, 72>;
template [[host_name("kernel_flash_attn_ext_q4_0_dk80_dv80")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q4_0, half, 80, 80>;
template [[host_name("kernel_flash_attn_ext_q4_0_dk96_dv96")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q4_0, half, 96, 96>;
template [[host_name("kernel_flash_attn_ext_q4_0_dk112_dv112")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q4_0, half, 112, 112>;
template [[host_name("kernel_flash_attn_ext_q4_0_dk128_dv128")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q4_0, half, 128, 128>;
template [[host_name("kernel_flash_attn_ext_q4_0_dk192_dv192")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q4_0, half, 192, 192>;
template [[host_name("kernel_flash_attn_ext_q4_0_dk192_dv128")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q4_0, half, 192, 128>;
template [[host_name("kernel_flash_attn_ext_q4_0_dk256_dv256")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q4_0, half, 256, 256>;
template [[host_name("kernel_flash_attn_ext_q4_0_dk320_dv256")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q4_0, half, 320, 256>;
template [[host_name("kernel_flash_attn_ext_q4_0_dk512_dv512")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q4_0, half, 512, 512>;
template [[host_name("kernel_flash_attn_ext_q4_0_dk576_dv512")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q4_0, half, 576, 512>;

template [[host_name("kernel_flash_attn_ext_q4_1_dk32_dv32")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q4_1, half, 32, 32>;
template [[host_name("kernel_flash_attn_ext_q4_1_dk40_dv40")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q4_1, half, 40, 40>;
template [[host_name("kernel_flash_attn_ext_q4_1_dk48_dv48")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q4_1, half, 48, 48>;
template [[host_name("kernel_flash_attn_ext_q4_1_dk64_dv64")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q4_1, half, 64, 64>;
template [[host_name("kernel_flash_attn_ext_q4_1_dk72_dv72")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q4_1, half, 72, 72>;
template [[host_name("kernel_flash_attn_ext_q4_1_dk80_dv80")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q4_1, half, 80, 80>;
template [[host_name("kernel_flash_attn_ext_q4_1_dk96_dv96")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q4_1, half, 96, 96>;
template [[host_name("kernel_flash_attn_ext_q4_1_dk112_dv112")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q4_1, half, 112, 112>;
template [[host_name("kernel_flash_attn_ext_q4_1_dk128_dv128")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q4_1, half, 128, 128>;
template [[host_name("kernel_flash_attn_ext_q4_1_dk192_dv192")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q4_1, half, 192, 192>;
template [[host_name("kernel_flash_attn_ext_q4_1_dk192_dv128")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q4_1, half, 192, 128>;
template [[host_name("kernel_flash_attn_ext_q4_1_dk256_dv256")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q4_1, half, 256, 256>;
template [[host_name("kernel_flash_attn_ext_q4_1_dk320_dv256")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q4_1, half, 320, 256>;
template [[host_name("kernel_flash_attn_ext_q4_1_dk512_dv512")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q4_1, half, 512, 512>;
template [[host_name("kernel_flash_attn_ext_q4_1_dk576_dv512")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q4_1, half, 576, 512>;

template [[host_name("kernel_flash_attn_ext_q5_0_dk32_dv32")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q5_0, half, 32, 32>;
template [[host_name("kernel_flash_attn_ext_q5_0_dk40_dv40")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q5_0, half, 40, 40>;
template [[host_name("kernel_flash_attn_ext_q5_0_dk48_dv48")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q5_0, half, 48, 48>;
template [[host_name("kernel_flash_attn_ext_q5_0_dk64_dv64")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q5_0, half, 64, 64>;
template [[host_name("kernel_flash_attn_ext_q5_0_dk72_dv72")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q5_0, half, 72, 72>;
template [[host_name("kernel_flash_attn_ext_q5_0_dk80_dv80")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q5_0, half, 80, 80>;
template [[host_name("kernel_flash_attn_ext_q5_0_dk96_dv96")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q5_0, half, 96, 96>;
template [[host_name("kernel_flash_attn_ext_q5_0_dk112_dv112")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q5_0, half, 112, 112>;
template [[host_name("kernel_flash_attn_ext_q5_0_dk128_dv128")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q5_0, half, 128, 128>;
template [[host_name("kernel_flash_attn_ext_q5_0_dk192_dv192")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q5_0, half, 192, 192>;
template [[host_name("kernel_flash_attn_ext_q5_0_dk192_dv128")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q5_0, half, 192, 128>;
template [[host_name("kernel_flash_attn_ext_q5_0_dk256_dv256")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q5_0, half, 256, 256>;
template [[host_name("kernel_flash_attn_ext_q5_0_dk320_dv256")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q5_0, half, 320, 256>;
template [[host_name("kernel_flash_attn_ext_q5_0_dk512_dv512")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q5_0, half, 512, 512>;
template [[host_name("kernel_flash_attn_ext_q5_0_dk576_dv512")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q5_0, half, 576, 512>;

template [[host_name("kernel_flash_attn_ext_q5_1_dk32_dv32")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q5_1, half, 32, 32>;
template [[host_name("kernel_flash_attn_ext_q5_1_dk40_dv40")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q5_1, half, 40, 40>;
template [[host_name("kernel_flash_attn_ext_q5_1_dk48_dv48")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q5_1, half, 48, 48>;
template [[host_name("kernel_flash_attn_ext_q5_1_dk64_dv64")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q5_1, half, 64, 64>;
template [[host_name("kernel_flash_attn_ext_q5_1_dk72_dv72")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q5_1, half, 72, 72>;
template [[host_name("kernel_flash_attn_ext_q5_1_dk80_dv80")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q5_1, half, 80, 80>;
template [[host_name("kernel_flash_attn_ext_q5_1_dk96_dv96")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q5_1, half, 96, 96>;
template [[host_name("kernel_flash_attn_ext_q5_1_dk112_dv112")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q5_1, half, 112, 112>;
template [[host_name("kernel_flash_attn_ext_q5_1_dk128_dv128")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q5_1, half, 128, 128>;
template [[host_name("kernel_flash_attn_ext_q5_1_dk192_dv192")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q5_1, half, 192, 192>;
template [[host_name("kernel_flash_attn_ext_q5_1_dk192_dv128")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q5_1, half, 192, 128>;
template [[host_name("kernel_flash_attn_ext_q5_1_dk256_dv256")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q5_1, half, 256, 256>;
template [[host_name("kernel_flash_attn_ext_q5_1_dk320_dv256")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q5_1, half, 320, 256>;
template [[host_name("kernel_flash_attn_ext_q5_1_dk512_dv512")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q5_1, half, 512, 512>;
template [[host_name("kernel_flash_attn_ext_q5_1_dk576_dv512")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q5_1, half, 576, 512>;

template [[host_name("kernel_flash_attn_ext_q8_0_dk32_dv32")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q8_0, half, 32, 32>;
template [[host_name("kernel_flash_attn_ext_q8_0_dk40_dv40")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q8_0, half, 40, 40>;
template [[host_name("kernel_flash_attn_ext_q8_0_dk48_dv48")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q8_0, half, 48, 48>;
template [[host_name("kernel_flash_attn_ext_q8_0_dk64_dv64")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q8_0, half, 64, 64>;
template [[host_name("kernel_flash_attn_ext_q8_0_dk72_dv72")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q8_0, half, 72, 72>;
template [[host_name("kernel_flash_attn_ext_q8_0_dk80_dv80")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q8_0, half, 80, 80>;
template [[host_name("kernel_flash_attn_ext_q8_0_dk96_dv96")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q8_0, half, 96, 96>;
template [[host_name("kernel_flash_attn_ext_q8_0_dk112_dv112")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q8_0, half, 112, 112>;
template [[host_name("kernel_flash_attn_ext_q8_0_dk128_dv128")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q8_0, half, 128, 128>;
template [[host_name("kernel_flash_attn_ext_q8_0_dk192_dv192")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q8_0, half, 192, 192>;
template [[host_name("kernel_flash_attn_ext_q8_0_dk192_dv128")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q8_0, half, 192, 128>;
template [[host_name("kernel_flash_attn_ext_q8_0_dk256_dv256")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q8_0, half, 256, 256>;
template [[host_name("kernel_flash_attn_ext_q8_0_dk320_dv256")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q8_0, half, 320, 256>;
template [[host_name("kernel_flash_attn_ext_q8_0_dk512_dv512")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q8_0, half, 512, 512>;
template [[host_name("kernel_flash_attn_ext_q8_0_dk576_dv512")]] kernel kernel_flash_attn_ext_t kernel_flash_attn_ext_impl<block_q8_0, half, 576, 512>;

// Single-query kernel: one query row of one head per threadgroup and one
// workgroup iwg of NWG sharing its keys; simdgroup sg takes the chunks of C
// cells ic0 = iwg*nsg + sg, then every NWG*nsg-th. The simdgroups' partial
// results are merged here, the workgroups' by the reduce kernel.
template <typename KT, typename QT, short DK, short DV>
kernel void kernel_flash_attn_ext_vec_impl(
        constant vorn_metal_kargs_flash_attn_ext & args [[buffer(0)]],
        device const char * q     [[buffer(1)]],
        device const char * k     [[buffer(2)]],
        device const char * v     [[buffer(3)]],
        device const char * mask  [[buffer(4)]],
        device const char * sinks [[buffer(5)]],
        device const char * pad   [[buffer(6)]],
        device       char * tmp   [[buffer(7)]],
        threadgroup  half * shmem [[threadgroup(0)]],
        uint3  tgpig [[threadgroup_position_in_grid]],
        ushort tiisg [[thread_index_in_simdgroup]],
        ushort sgitg [[simdgroup_index_in_threadgroup]]) {
    const short C   = OP_FLASH_ATTN_EXT_VEC_NCPSG;
    const short DKP = (DK + 127)/128*128;
    const short DVP = (DV + 127)/128*128;
    const short nsg = FC_flash_attn_ext_vec_nsg;
    const int   nwg = FC_flash_attn_ext_vec_nwg;
    // the specialisation read once (the stand-in looks each one up)
    const bool has_mask  = FC_flash_attn_ext_vec_has_mask;
    const bool has_sinks = FC_flash_attn_ext_vec_has_sinks;
    const bool has_bias  = FC_flash_attn_ext_vec_has_bias;
    const bool has_scap  = FC_flash_attn_ext_vec_has_scap;
    const bool has_kvpad = FC_flash_attn_ext_vec_has_kvpad;
    const int  ns10      = FC_flash_attn_ext_vec_ns10;
    const int  ns20      = FC_flash_attn_ext_vec_ns20;

    const int iq1 = tgpig.x;
    const int iq2 = tgpig.y;
    const int iq3 = tgpig.z/nwg;
    const int iwg = tgpig.z%nwg;

    // per simdgroup: Q (DKP halves), O (DVP floats), scores and state (64 floats)
    threadgroup half  * base = shmem + sgitg*(DKP + 2*DVP + 128);
    threadgroup QT    * sq = (threadgroup QT *) base;
    threadgroup float * so = (threadgroup float *) (base + DKP);
    threadgroup float * ss = so + DVP;

    device const float * qr = (device const float *) (q + (ulong) iq1*args.src0.nb[1] + (ulong) iq2*args.src0.nb[2] + (ulong) iq3*args.src0.nb[3]);
    for (int d = tiisg; d < DK; d += 32) {
        sq[d] = (QT) qr[d];
    }
    for (int e = tiisg; e < DV; e += 32) {
        so[e] = 0.0f;
    }
    simdgroup_barrier(mem_flags::mem_threadgroup);

    const int ikv2 = iq2/(args.src0.ne[2]/args.src1.ne[2]);
    const int ikv3 = iq3/(args.src0.ne[3]/args.src1.ne[3]);
    const int im2 = has_mask ? iq2%args.src3.ne[2] : 0;
    const int im3 = has_mask ? iq3%args.src3.ne[3] : 0;

    const float slope = has_bias ? fa_slope(args, iq2) : 1.0f;

    device const char * pk = pad;
    device const char * pv = pk + (ulong) C*args.src1.nb[1]*args.src1.ne[2]*args.src1.ne[3];
    device const half * pm = (device const half *) (pv + (ulong) C*args.src2.nb[1]*args.src1.ne[2]*args.src1.ne[3]);

    float M = FA_M_START;
    float S = 0.0f;

    for (int ic0 = (iwg*nsg + sgitg)*C; ic0 < args.src1.ne[1]; ic0 += nwg*nsg*C) {
        const bool padded = has_kvpad && ic0 + C > args.src1.ne[1];
        const int c = tiisg;

        float mv = 0.0f;
        if (has_mask) {
            if (padded) {
                mv = (float) pm[((ulong) (im3*args.src3.ne[2] + im2)*args.src3.ne[1] + iq1)*C + c];
            } else {
                mv = (float) ((device const half *) (mask + (ulong) iq1*args.src3.nb[1] + (ulong) im2*args.src3.nb[2] + (ulong) im3*args.src3.nb[3]))[ic0 + c];
            }
        } else if (padded && ic0 + c >= args.src1.ne[1]) {
            mv = FA_MASK_LOW;
        }
        if (simd_max(mv) <= FA_MASK_LOW) {
            continue;
        }

        device const char * kb = padded ? pk + (ulong) (ikv3*args.src1.ne[2] + ikv2)*C*args.src1.nb[1]
                                         : k + (ulong) ic0*args.src1.nb[1] + (ulong) ikv2*args.src1.nb[2] + (ulong) ikv3*args.src1.nb[3];
        device const char * vb = padded ? pv + (ulong) (ikv3*args.src1.ne[2] + ikv2)*C*args.src2.nb[1]
                                         : v + (ulong) ic0*args.src2.nb[1] + (ulong) ikv2*args.src2.nb[2] + (ulong) ikv3*args.src2.nb[3];

        device const KT * kr = (device const KT *) kb + (ulong) c*ns10;
        float s = 0.0f;
        for (int d = 0; d < DK; ++d) {
            s += (float) sq[d]*fa_at(kr, d);
        }
        s *= args.scale;
        if (has_scap) {
            s = args.logit_softcap*precise::tanh(s);
        }
        if (has_mask) {
            s += slope*mv;
        } else if (mv != 0.0f) {
            s = mv;
        }

        const float m_new = max(M, simd_max(s));
        const float ms = exp(M - m_new);
        const float vs = exp(s - m_new);
        S = S*ms + simd_sum(vs);
        M = m_new;
        ss[c] = vs;
        simdgroup_barrier(mem_flags::mem_threadgroup);

        for (int e = tiisg; e < DV; e += 32) {
            float o = so[e]*ms;
            for (int cc = 0; cc < C; ++cc) {
                o += ss[cc]*fa_at((device const KT *) vb + (ulong) cc*ns20, e);
            }
            so[e] = o;
        }
        simdgroup_barrier(mem_flags::mem_threadgroup);
    }

    if (has_sinks && sgitg == 0 && iwg == 0) {
        const float sk = ((device const float *) sinks)[iq2];
        const float m_new = max(M, sk);
        const float ms = exp(M - m_new);
        S = S*ms + exp(sk - m_new);
        M = m_new;
        for (int e = tiisg; e < DV; e += 32) {
            so[e] *= ms;
        }
    }

    if (tiisg == 0) {
        ss[32] = S;
        ss[33] = M;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);

    // pairwise merge of the simdgroups, halving their count each round
    for (short r = nsg/2; r > 0; r /= 2) {
        if (sgitg < r) {
            threadgroup half  * ob = shmem + (sgitg + r)*(DKP + 2*DVP + 128);
            threadgroup float * o1 = (threadgroup float *) (ob + DKP);
            threadgroup float * s1 = o1 + DVP;
            const float S0 = ss[32], M0 = ss[33];
            const float S1 = s1[32], M1 = s1[33];
            const float m  = max(M0, M1);
            const float f0 = exp(M0 - m);
            const float f1 = exp(M1 - m);
            for (int e = tiisg; e < DV; e += 32) {
                so[e] = so[e]*f0 + o1[e]*f1;
            }
            simdgroup_barrier(mem_flags::mem_threadgroup);
            if (tiisg == 0) {
                ss[32] = S0*f0 + S1*f1;
                ss[33] = m;
            }
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }

    if (sgitg == 0) {
        const int nrows = args.dst.ne[1]*args.dst.ne[2]*args.dst.ne[3];
        const int rid = (iq3*args.src0.ne[1] + iq1)*args.src0.ne[2] + iq2;
        device float4 * out = (device float4 *) tmp + (ulong) rid*(DV/4)*nwg;
        for (int i = tiisg; i < DV/4; i += 32) {
            out[nwg*i + iwg] = float4(so[4*i + 0], so[4*i + 1], so[4*i + 2], so[4*i + 3]);
        }
        if (tiisg == 0) {
            device float * sm = (device float *) tmp + (ulong) nrows*DV*nwg + ((ulong) rid*nwg + iwg)*2;
            sm[0] = ss[32];
            sm[1] = ss[33];
        }
    }
}

typedef decltype(kernel_flash_attn_ext_vec_impl<half, half, 64, 64>) kernel_flash_attn_ext_vec_t;

// Merges the NWG workgroups' partial results of one row: lane w of every
// simdgroup reads workgroup w; simdgroup g writes the pieces g, g + 32, ...
kernel void kernel_flash_attn_ext_vec_reduce(
        constant vorn_metal_kargs_flash_attn_ext_vec_reduce & args [[buffer(0)]],
        device const char * htmp [[buffer(1)]],
        device       char * dst  [[buffer(2)]],
        uint   tgpig [[threadgroup_position_in_grid]],
        ushort tiisg [[thread_index_in_simdgroup]],
        ushort sgitg [[simdgroup_index_in_threadgroup]],
        ushort nsg   [[simdgroups_per_threadgroup]]) {
    const int DV  = FC_flash_attn_ext_vec_reduce_DV;
    const int NWG = FC_flash_attn_ext_vec_reduce_NWG;
    const int rid = tgpig;

    device const float * ss = (device const float *) htmp + (ulong) args.nrows*DV*NWG;
    const float S_w = tiisg < NWG ? ss[((ulong) rid*NWG + tiisg)*2 + 0] : 0.0f;
    const float M_w = tiisg < NWG ? ss[((ulong) rid*NWG + tiisg)*2 + 1] : FA_M_START;

    const float m = simd_max(M_w);
    const float f = tiisg < NWG ? exp(M_w - m) : 0.0f;
    const float S = simd_sum(S_w*f);
    const float inv = S == 0.0f ? 0.0f : 1.0f/S;

    device const float4 * o = (device const float4 *) htmp + (ulong) rid*(DV/4)*NWG;
    device       float4 * y = (device       float4 *) dst  + (ulong) rid*(DV/4);
    for (int i = sgitg; i < DV/4; i += nsg) {
        const float4 x = tiisg < NWG ? o[NWG*i + tiisg]*f : float4(0.0f);
        const float4 sum = simd_sum(x);
        if (tiisg == 0) {
            y[i] = sum*inv;
        }
    }
}

template [[host_name("kernel_flash_attn_ext_vec_f32_dk32_dv32")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<float, half, 32, 32>;
template [[host_name("kernel_flash_attn_ext_vec_f32_dk64_dv64")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<float, half, 64, 64>;
template [[host_name("kernel_flash_attn_ext_vec_f32_dk96_dv96")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<float, half, 96, 96>;
template [[host_name("kernel_flash_attn_ext_vec_f32_dk128_dv128")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<float, half, 128, 128>;
template [[host_name("kernel_flash_attn_ext_vec_f32_dk192_dv192")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<float, half, 192, 192>;
template [[host_name("kernel_flash_attn_ext_vec_f32_dk192_dv128")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<float, half, 192, 128>;
template [[host_name("kernel_flash_attn_ext_vec_f32_dk256_dv256")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<float, half, 256, 256>;
template [[host_name("kernel_flash_attn_ext_vec_f32_dk320_dv256")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<float, half, 320, 256>;
template [[host_name("kernel_flash_attn_ext_vec_f32_dk512_dv512")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<float, half, 512, 512>;
template [[host_name("kernel_flash_attn_ext_vec_f32_dk576_dv512")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<float, half, 576, 512>;

template [[host_name("kernel_flash_attn_ext_vec_f16_dk32_dv32")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<half, half, 32, 32>;
template [[host_name("kernel_flash_attn_ext_vec_f16_dk64_dv64")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<half, half, 64, 64>;
template [[host_name("kernel_flash_attn_ext_vec_f16_dk96_dv96")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<half, half, 96, 96>;
template [[host_name("kernel_flash_attn_ext_vec_f16_dk128_dv128")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<half, half, 128, 128>;
template [[host_name("kernel_flash_attn_ext_vec_f16_dk192_dv192")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<half, half, 192, 192>;
template [[host_name("kernel_flash_attn_ext_vec_f16_dk192_dv128")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<half, half, 192, 128>;
template [[host_name("kernel_flash_attn_ext_vec_f16_dk256_dv256")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<half, half, 256, 256>;
template [[host_name("kernel_flash_attn_ext_vec_f16_dk320_dv256")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<half, half, 320, 256>;
template [[host_name("kernel_flash_attn_ext_vec_f16_dk512_dv512")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<half, half, 512, 512>;
template [[host_name("kernel_flash_attn_ext_vec_f16_dk576_dv512")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<half, half, 576, 512>;

template [[host_name("kernel_flash_attn_ext_vec_bf16_dk32_dv32")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<bfloat, bfloat, 32, 32>;
template [[host_name("kernel_flash_attn_ext_vec_bf16_dk64_dv64")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<bfloat, bfloat, 64, 64>;
template [[host_name("kernel_flash_attn_ext_vec_bf16_dk96_dv96")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<bfloat, bfloat, 96, 96>;
template [[host_name("kernel_flash_attn_ext_vec_bf16_dk128_dv128")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<bfloat, bfloat, 128, 128>;
template [[host_name("kernel_flash_attn_ext_vec_bf16_dk192_dv192")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<bfloat, bfloat, 192, 192>;
template [[host_name("kernel_flash_attn_ext_vec_bf16_dk192_dv128")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<bfloat, bfloat, 192, 128>;
template [[host_name("kernel_flash_attn_ext_vec_bf16_dk256_dv256")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<bfloat, bfloat, 256, 256>;
template [[host_name("kernel_flash_attn_ext_vec_bf16_dk320_dv256")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<bfloat, bfloat, 320, 256>;
template [[host_name("kernel_flash_attn_ext_vec_bf16_dk512_dv512")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<bfloat, bfloat, 512, 512>;
template [[host_name("kernel_flash_attn_ext_vec_bf16_dk576_dv512")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<bfloat, bfloat, 576, 512>;

template [[host_name("kernel_flash_attn_ext_vec_q4_0_dk32_dv32")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q4_0, half, 32, 32>;
template [[host_name("kernel_flash_attn_ext_vec_q4_0_dk64_dv64")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q4_0, half, 64, 64>;
template [[host_name("kernel_flash_attn_ext_vec_q4_0_dk96_dv96")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q4_0, half, 96, 96>;
template [[host_name("kernel_flash_attn_ext_vec_q4_0_dk128_dv128")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q4_0, half, 128, 128>;
template [[host_name("kernel_flash_attn_ext_vec_q4_0_dk192_dv192")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q4_0, half, 192, 192>;
template [[host_name("kernel_flash_attn_ext_vec_q4_0_dk192_dv128")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q4_0, half, 192, 128>;
template [[host_name("kernel_flash_attn_ext_vec_q4_0_dk256_dv256")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q4_0, half, 256, 256>;
template [[host_name("kernel_flash_attn_ext_vec_q4_0_dk320_dv256")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q4_0, half, 320, 256>;
template [[host_name("kernel_flash_attn_ext_vec_q4_0_dk512_dv512")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q4_0, half, 512, 512>;
template [[host_name("kernel_flash_attn_ext_vec_q4_0_dk576_dv512")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q4_0, half, 576, 512>;

template [[host_name("kernel_flash_attn_ext_vec_q4_1_dk32_dv32")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q4_1, half, 32, 32>;
template [[host_name("kernel_flash_attn_ext_vec_q4_1_dk64_dv64")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q4_1, half, 64, 64>;
template [[host_name("kernel_flash_attn_ext_vec_q4_1_dk96_dv96")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q4_1, half, 96, 96>;
template [[host_name("kernel_flash_attn_ext_vec_q4_1_dk128_dv128")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q4_1, half, 128, 128>;
template [[host_name("kernel_flash_attn_ext_vec_q4_1_dk192_dv192")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q4_1, half, 192, 192>;
template [[host_name("kernel_flash_attn_ext_vec_q4_1_dk192_dv128")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q4_1, half, 192, 128>;
template [[host_name("kernel_flash_attn_ext_vec_q4_1_dk256_dv256")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q4_1, half, 256, 256>;
template [[host_name("kernel_flash_attn_ext_vec_q4_1_dk320_dv256")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q4_1, half, 320, 256>;
template [[host_name("kernel_flash_attn_ext_vec_q4_1_dk512_dv512")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q4_1, half, 512, 512>;
template [[host_name("kernel_flash_attn_ext_vec_q4_1_dk576_dv512")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q4_1, half, 576, 512>;

template [[host_name("kernel_flash_attn_ext_vec_q5_0_dk32_dv32")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q5_0, half, 32, 32>;
template [[host_name("kernel_flash_attn_ext_vec_q5_0_dk64_dv64")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q5_0, half, 64, 64>;
template [[host_name("kernel_flash_attn_ext_vec_q5_0_dk96_dv96")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q5_0, half, 96, 96>;
template [[host_name("kernel_flash_attn_ext_vec_q5_0_dk128_dv128")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q5_0, half, 128, 128>;
template [[host_name("kernel_flash_attn_ext_vec_q5_0_dk192_dv192")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q5_0, half, 192, 192>;
template [[host_name("kernel_flash_attn_ext_vec_q5_0_dk192_dv128")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q5_0, half, 192, 128>;
template [[host_name("kernel_flash_attn_ext_vec_q5_0_dk256_dv256")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q5_0, half, 256, 256>;
template [[host_name("kernel_flash_attn_ext_vec_q5_0_dk320_dv256")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q5_0, half, 320, 256>;
template [[host_name("kernel_flash_attn_ext_vec_q5_0_dk512_dv512")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q5_0, half, 512, 512>;
template [[host_name("kernel_flash_attn_ext_vec_q5_0_dk576_dv512")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q5_0, half, 576, 512>;

template [[host_name("kernel_flash_attn_ext_vec_q5_1_dk32_dv32")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q5_1, half, 32, 32>;
template [[host_name("kernel_flash_attn_ext_vec_q5_1_dk64_dv64")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q5_1, half, 64, 64>;
template [[host_name("kernel_flash_attn_ext_vec_q5_1_dk96_dv96")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q5_1, half, 96, 96>;
template [[host_name("kernel_flash_attn_ext_vec_q5_1_dk128_dv128")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q5_1, half, 128, 128>;
template [[host_name("kernel_flash_attn_ext_vec_q5_1_dk192_dv192")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q5_1, half, 192, 192>;
template [[host_name("kernel_flash_attn_ext_vec_q5_1_dk192_dv128")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q5_1, half, 192, 128>;
template [[host_name("kernel_flash_attn_ext_vec_q5_1_dk256_dv256")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q5_1, half, 256, 256>;
template [[host_name("kernel_flash_attn_ext_vec_q5_1_dk320_dv256")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q5_1, half, 320, 256>;
template [[host_name("kernel_flash_attn_ext_vec_q5_1_dk512_dv512")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q5_1, half, 512, 512>;
template [[host_name("kernel_flash_attn_ext_vec_q5_1_dk576_dv512")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q5_1, half, 576, 512>;

template [[host_name("kernel_flash_attn_ext_vec_q8_0_dk32_dv32")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q8_0, half, 32, 32>;
template [[host_name("kernel_flash_attn_ext_vec_q8_0_dk64_dv64")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q8_0, half, 64, 64>;
template [[host_name("kernel_flash_attn_ext_vec_q8_0_dk96_dv96")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q8_0, half, 96, 96>;
template [[host_name("kernel_flash_attn_ext_vec_q8_0_dk128_dv128")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q8_0, half, 128, 128>;
template [[host_name("kernel_flash_attn_ext_vec_q8_0_dk192_dv192")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q8_0, half, 192, 192>;
template [[host_name("kernel_flash_attn_ext_vec_q8_0_dk192_dv128")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q8_0, half, 192, 128>;
template [[host_name("kernel_flash_attn_ext_vec_q8_0_dk256_dv256")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q8_0, half, 256, 256>;
template [[host_name("kernel_flash_attn_ext_vec_q8_0_dk320_dv256")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q8_0, half, 320, 256>;
template [[host_name("kernel_flash_attn_ext_vec_q8_0_dk512_dv512")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q8_0, half, 512, 512>;
template [[host_name("kernel_flash_attn_ext_vec_q8_0_dk576_dv512")]] kernel kernel_flash_attn_ext_vec_t kernel_flash_attn_ext_vec_impl<block_q8_0, half, 576, 512>;
