// Matrix products: matrix-vector kernels (one src1 row per threadgroup),
// small-batch matrix-vector kernels (2 to 8 src1 rows), the tiled
// matrix-matrix kernel on 8x8 simdgroup matrices or, when the library is
// built for a device with the tensor unit (VORN_METAL_HAS_TENSOR), on the
// unit's multiply-accumulate, and the indexed (expert) forms with their
// row-map pass. Weights of every kind are read through one 16-value
// dequantiser per type; sums are kept in float.

#if defined(VORN_METAL_HAS_TENSOR)
#include <metal_tensor>
#include <MetalPerformancePrimitives/MetalPerformancePrimitives.h>
using namespace mpp::tensor_ops;

// The unit's product over one K step of N_MM_NK_TOTAL: left M rows of K
// (activations), right N rows of K (a staged weight tile, so transposed),
// accumulated in float on the four simdgroups.
template <int M, int N>
using mm_tensor_op = matmul2d<matmul2d_descriptor(M, N, N_MM_NK_TOTAL, false, true, false,
                                                  matmul2d_descriptor::mode::multiply_accumulate),
                              execution_simdgroups<N_MM_SIMD_GROUP_X*N_MM_SIMD_GROUP_Y>>;
template <typename T>
using mm_tensor2d = tensor<T, dextents<int32_t, 2>, tensor_inline>;
#endif

constant short FC_mul_mv_nsg   [[function_constant(FC_MUL_MV + 0)]];
constant short FC_mul_mv_nxpsg [[function_constant(FC_MUL_MV + 1)]];
constant short FC_mul_mv_ne12  [[function_constant(FC_MUL_MV + 2)]];
constant short FC_mul_mv_r2    [[function_constant(FC_MUL_MV + 3)]];
constant short FC_mul_mv_r3    [[function_constant(FC_MUL_MV + 4)]];

constant bool  FC_mul_mm_bc_inp [[function_constant(FC_MUL_MM + 0)]];
constant bool  FC_mul_mm_bc_out [[function_constant(FC_MUL_MM + 1)]];
constant short FC_mul_mm_ne12   [[function_constant(FC_MUL_MM + 2)]];
constant short FC_mul_mm_ne13   [[function_constant(FC_MUL_MM + 3)]];
constant short FC_mul_mm_r2     [[function_constant(FC_MUL_MM + 4)]];
constant short FC_mul_mm_r3     [[function_constant(FC_MUL_MM + 5)]];

// ---------------------------------------------------------------- weight blocks

// The quantised records, their codebooks and value rules are the block
// conversions' (quants.metal): products, row lookups and copies decode a
// block to the very same floats, those the host's reference dequantisation
// gives.

// Plain weights seen as blocks of 16 elements (one dequantisation step).
typedef struct { float  v[16]; } mm_block_f32;
typedef struct { half   v[16]; } mm_block_f16;
typedef struct { bfloat v[16]; } mm_block_bf16;

// Values 16*il .. 16*il+15 of the block into o.
inline void mm_deq(device const mm_block_f32 * b, short il, thread float * o) {
    (void) il;
    for (short i = 0; i < 16; ++i) o[i] = b->v[i];
}
inline void mm_deq(device const mm_block_f16 * b, short il, thread float * o) {
    (void) il;
    for (short i = 0; i < 16; ++i) o[i] = (float) b->v[i];
}
inline void mm_deq(device const mm_block_bf16 * b, short il, thread float * o) {
    (void) il;
    for (short i = 0; i < 16; ++i) o[i] = (float) b->v[i];
}
#define VORN_MM_DEQ_BY_VALUE(T)                                                       \
    inline void mm_deq(device const block_##T * b, short il, thread float * o) {      \
        for (short i = 0; i < 16; ++i) o[i] = T##_value(b, 16*il + i);                \
    }
VORN_MM_DEQ_BY_VALUE(q4_0)
VORN_MM_DEQ_BY_VALUE(q4_1)
VORN_MM_DEQ_BY_VALUE(q5_0)
VORN_MM_DEQ_BY_VALUE(q5_1)
VORN_MM_DEQ_BY_VALUE(q8_0)
VORN_MM_DEQ_BY_VALUE(q1_0)
VORN_MM_DEQ_BY_VALUE(q2_0)
VORN_MM_DEQ_BY_VALUE(mxfp4)
VORN_MM_DEQ_BY_VALUE(iq4_nl)
VORN_MM_DEQ_BY_VALUE(q2_K)
VORN_MM_DEQ_BY_VALUE(q3_K)
VORN_MM_DEQ_BY_VALUE(q4_K)
VORN_MM_DEQ_BY_VALUE(q5_K)
VORN_MM_DEQ_BY_VALUE(q6_K)
VORN_MM_DEQ_BY_VALUE(iq2_xxs)
VORN_MM_DEQ_BY_VALUE(iq2_xs)
VORN_MM_DEQ_BY_VALUE(iq2_s)
VORN_MM_DEQ_BY_VALUE(iq3_xxs)
VORN_MM_DEQ_BY_VALUE(iq3_s)
VORN_MM_DEQ_BY_VALUE(iq1_s)
VORN_MM_DEQ_BY_VALUE(iq1_m)
VORN_MM_DEQ_BY_VALUE(iq4_xs)

// ---------------------------------------------------------------- matrix-vector, plain weights

// Rows r0 and r0 + 1 of x (row stride nb01) times the row y, the nsg
// simdgroups splitting K; written to d[r0], d[r0 + 1] when they exist.
template <typename T0, typename T1, bool V4>
void mul_mv_plain_rows(device const char * x, uint64_t nb01, int ne00, int ne01, int r0, device const T1 * y,
                       device float * d, threadgroup float * shmem, short nsg, ushort sgitg, ushort tiisg) {
    const short NR0 = 2;
    if (sgitg == 0) {
        for (short r = 0; r < NR0; ++r) shmem[32*r + tiisg] = 0.0f;
    }
    float sumf[2] = {0.0f, 0.0f};
    const int nb32 = ne00/32;
    device const T0 * xr[2];
    for (short r = 0; r < NR0; ++r) {
        const int row = min(r0 + r, ne01 - 1);
        xr[r] = (device const T0 *) (x + (uint64_t) row*nb01);
    }
    if (V4) {
        // lane/2 the block among 16, lane%2 its 16-value half, as four 4-vectors
        for (int ib = 16*sgitg + tiisg/2; ib < nb32; ib += 16*nsg) {
            const int i0 = 32*ib + 16*(tiisg%2);
            for (short k = 0; k < 4; ++k) {
                const float4 yv = float4((float) y[i0 + 4*k + 0], (float) y[i0 + 4*k + 1], (float) y[i0 + 4*k + 2], (float) y[i0 + 4*k + 3]);
                for (short r = 0; r < NR0; ++r) {
                    device const T0 * xp = xr[r] + i0 + 4*k;
                    const float4 xv = float4((float) xp[0], (float) xp[1], (float) xp[2], (float) xp[3]);
                    sumf[r] += dot(xv, yv);
                }
            }
        }
    } else {
        // lane/4 the block among 8, lane%4 its 8-value slice
        for (int ib = 8*sgitg + tiisg/4; ib < nb32; ib += 8*nsg) {
            const int i0 = 32*ib + 8*(tiisg%4);
            float yl[8];
            for (short i = 0; i < 8; ++i) yl[i] = (float) y[i0 + i];
            for (short r = 0; r < NR0; ++r) {
                for (short i = 0; i < 8; ++i) sumf[r] += (float) xr[r][i0 + i]*yl[i];
            }
        }
    }
    for (int i = 32*nb32 + 32*sgitg + tiisg; i < ne00; i += 32*nsg) {
        for (short r = 0; r < NR0; ++r) sumf[r] += (float) xr[r][i]*(float) y[i];
    }
    for (short r = 0; r < NR0; ++r) sumf[r] = simd_sum(sumf[r]);
    threadgroup_barrier(mem_flags::mem_threadgroup);
    if (tiisg == 0) {
        for (short r = 0; r < NR0; ++r) shmem[32*r + sgitg] = sumf[r];
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    for (short r = 0; r < NR0; ++r) {
        const float tot = simd_sum(shmem[32*r + tiisg]);
        if (sgitg == 0 && tiisg == 0 && r0 + r < ne01) d[r0 + r] = tot;
    }
}

// The batch of src1 and its weight matrix from the threadgroup's z.
inline uint64_t mv_src0_offset(int z, constant vorn_metal_kargs_mul_mat & args) {
    const int i12 = z%FC_mul_mv_ne12;
    const int i13 = z/FC_mul_mv_ne12;
    return (uint64_t) (i12/FC_mul_mv_r2)*args.src0.nb[2] + (uint64_t) (i13/FC_mul_mv_r3)*args.src0.nb[3];
}
inline uint64_t mv_src1_offset(int z, int i11, constant vorn_metal_kargs_mul_mat & args) {
    const int i12 = z%FC_mul_mv_ne12;
    const int i13 = z/FC_mul_mv_ne12;
    return (uint64_t) i11*args.src1.nb[1] + (uint64_t) i12*args.src1.nb[2] + (uint64_t) i13*args.src1.nb[3];
}

template <typename T0, typename T1, bool V4>
kernel void kernel_mul_mv_plain_impl(
        constant vorn_metal_kargs_mul_mat & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device const char * src1 [[buffer(2)]],
        device       char * dst  [[buffer(3)]],
        threadgroup  char * shmem [[threadgroup(0)]],
        uint3  tgpig [[threadgroup_position_in_grid]],
        ushort sgitg [[simdgroup_index_in_threadgroup]],
        ushort tiisg [[thread_index_in_simdgroup]]) {
    const int r0  = tgpig.x*2;
    const int i11 = tgpig.y;
    const int z   = tgpig.z;
    device const T1 * y = (device const T1 *) (src1 + mv_src1_offset(z, i11, args));
    device float * d = (device float *) dst + ((uint64_t) z*args.dst.ne[1] + i11)*args.dst.ne[0];
    mul_mv_plain_rows<T0, T1, V4>(src0 + mv_src0_offset(z, args), args.src0.nb[1], args.src0.ne[0], args.src0.ne[1], r0, y, d,
                                  (threadgroup float *) shmem, FC_mul_mv_nsg, sgitg, tiisg);
}

// Rows shorter than a simdgroup: one output per thread, 32 rows per threadgroup.
template <typename T0, typename T1>
kernel void kernel_mul_mv_short_impl(
        constant vorn_metal_kargs_mul_mat & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device const char * src1 [[buffer(2)]],
        device       char * dst  [[buffer(3)]],
        uint3  tgpig [[threadgroup_position_in_grid]],
        ushort tiisg [[thread_index_in_simdgroup]]) {
    const int row = tgpig.x*32 + tiisg;
    const int i11 = tgpig.y;
    const int z   = tgpig.z;
    if (row >= args.src0.ne[1]) {
        return;
    }
    device const T0 * x = (device const T0 *) (src0 + mv_src0_offset(z, args) + (uint64_t) row*args.src0.nb[1]);
    device const T1 * y = (device const T1 *) (src1 + mv_src1_offset(z, i11, args));
    float s = 0.0f;
    for (int i = 0; i < args.src0.ne[0]; ++i) s += (float) x[i]*(float) y[i];
    ((device float *) dst)[((uint64_t) z*args.dst.ne[1] + i11)*args.dst.ne[0] + row] = s;
}

typedef decltype(kernel_mul_mv_plain_impl<float, float, false>) kernel_mul_mv_plain_t;
typedef decltype(kernel_mul_mv_short_impl<float, float>) kernel_mul_mv_short_t;

template [[host_name("kernel_mul_mv_f32_f32")]]     kernel kernel_mul_mv_plain_t kernel_mul_mv_plain_impl<float,  float,  false>;
template [[host_name("kernel_mul_mv_f32_f32_4")]]   kernel kernel_mul_mv_plain_t kernel_mul_mv_plain_impl<float,  float,  true>;
template [[host_name("kernel_mul_mv_f16_f32")]]     kernel kernel_mul_mv_plain_t kernel_mul_mv_plain_impl<half,   float,  false>;
template [[host_name("kernel_mul_mv_f16_f32_4")]]   kernel kernel_mul_mv_plain_t kernel_mul_mv_plain_impl<half,   float,  true>;
template [[host_name("kernel_mul_mv_f16_f16")]]     kernel kernel_mul_mv_plain_t kernel_mul_mv_plain_impl<half,   half,   false>;
template [[host_name("kernel_mul_mv_f16_f16_4")]]   kernel kernel_mul_mv_plain_t kernel_mul_mv_plain_impl<half,   half,   true>;
template [[host_name("kernel_mul_mv_bf16_f32")]]    kernel kernel_mul_mv_plain_t kernel_mul_mv_plain_impl<bfloat, float,  false>;
template [[host_name("kernel_mul_mv_bf16_f32_4")]]  kernel kernel_mul_mv_plain_t kernel_mul_mv_plain_impl<bfloat, float,  true>;
template [[host_name("kernel_mul_mv_bf16_bf16")]]   kernel kernel_mul_mv_plain_t kernel_mul_mv_plain_impl<bfloat, bfloat, false>;
template [[host_name("kernel_mul_mv_bf16_bf16_4")]] kernel kernel_mul_mv_plain_t kernel_mul_mv_plain_impl<bfloat, bfloat, true>;

template [[host_name("kernel_mul_mv_f32_f32_short")]]   kernel kernel_mul_mv_short_t kernel_mul_mv_short_impl<float,  float>;
template [[host_name("kernel_mul_mv_f16_f32_short")]]   kernel kernel_mul_mv_short_t kernel_mul_mv_short_impl<half,   float>;
template [[host_name("kernel_mul_mv_f16_f16_short")]]   kernel kernel_mul_mv_short_t kernel_mul_mv_short_impl<half,   half>;
template [[host_name("kernel_mul_mv_bf16_f32_short")]]  kernel kernel_mul_mv_short_t kernel_mul_mv_short_impl<bfloat, float>;
template [[host_name("kernel_mul_mv_bf16_bf16_short")]] kernel kernel_mul_mv_short_t kernel_mul_mv_short_impl<bfloat, bfloat>;

// ---------------------------------------------------------------- matrix-vector, quantised weights

// NR0 rows of x times the F32 row y. SPLIT: the nsg simdgroups share the
// same NR0 rows from r0 and split K, reduced through threadgroup memory;
// otherwise simdgroup s owns rows r0 + NR0*s ... Each lane takes 16-value
// steps in turn: the row's step c is step c%NL of block c/NL.
template <typename B, short NL, short NR0, bool SPLIT>
void mul_mv_q_rows(device const char * x, uint64_t nb01, int ne00, int ne01, int r0, device const float * y,
                   device float * d, threadgroup float * shmem, short nsg, ushort sgitg, ushort tiisg) {
    const int first = SPLIT ? r0 : r0 + NR0*sgitg;
    const int nch = ne00/16;
    float sumf[NR0];
    for (short r = 0; r < NR0; ++r) sumf[r] = 0.0f;
    if (SPLIT && sgitg == 0) {
        for (short r = 0; r < NR0; ++r) shmem[32*r + tiisg] = 0.0f;
    }
    const int c0 = SPLIT ? 32*sgitg + tiisg : tiisg;
    const int cs = SPLIT ? 32*nsg : 32;
    for (int c = c0; c < nch; c += cs) {
        float yl[16];
        for (short i = 0; i < 16; ++i) yl[i] = y[16*c + i];
        for (short r = 0; r < NR0; ++r) {
            const int row = first + r;
            if (row >= ne01) {
                break;
            }
            device const B * xb = (device const B *) (x + (uint64_t) row*nb01) + c/NL;
            float w[16];
            mm_deq(xb, (short) (c%NL), w);
            float s = 0.0f;
            for (short i = 0; i < 16; ++i) s += w[i]*yl[i];
            sumf[r] += s;
        }
    }
    for (short r = 0; r < NR0; ++r) sumf[r] = simd_sum(sumf[r]);
    if (SPLIT) {
        threadgroup_barrier(mem_flags::mem_threadgroup);
        if (tiisg == 0) {
            for (short r = 0; r < NR0; ++r) shmem[32*r + sgitg] = sumf[r];
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
        for (short r = 0; r < NR0; ++r) {
            const float tot = simd_sum(shmem[32*r + tiisg]);
            if (sgitg == 0 && tiisg == 0 && first + r < ne01) d[first + r] = tot;
        }
    } else if (tiisg == 0) {
        for (short r = 0; r < NR0; ++r) {
            if (first + r < ne01) d[first + r] = sumf[r];
        }
    }
}

template <typename B, short NL, short NR0, bool SPLIT>
kernel void kernel_mul_mv_q_impl(
        constant vorn_metal_kargs_mul_mat & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device const char * src1 [[buffer(2)]],
        device       char * dst  [[buffer(3)]],
        threadgroup  char * shmem [[threadgroup(0)]],
        uint3  tgpig [[threadgroup_position_in_grid]],
        ushort sgitg [[simdgroup_index_in_threadgroup]],
        ushort tiisg [[thread_index_in_simdgroup]]) {
    const short nsg = FC_mul_mv_nsg;
    const int r0  = tgpig.x*(SPLIT ? NR0 : NR0*nsg);
    const int i11 = tgpig.y;
    const int z   = tgpig.z;
    device const float * y = (device const float *) (src1 + mv_src1_offset(z, i11, args));
    device float * d = (device float *) dst + ((uint64_t) z*args.dst.ne[1] + i11)*args.dst.ne[0];
    mul_mv_q_rows<B, NL, NR0, SPLIT>(src0 + mv_src0_offset(z, args), args.src0.nb[1], args.src0.ne[0], args.src0.ne[1], r0, y, d,
                                     (threadgroup float *) shmem, nsg, sgitg, tiisg);
}

typedef decltype(kernel_mul_mv_q_impl<block_q4_0, 2, 4, false>) kernel_mul_mv_q_t;

template [[host_name("kernel_mul_mv_q4_0_f32")]] kernel kernel_mul_mv_q_t kernel_mul_mv_q_impl<block_q4_0, 2,  N_R0_Q4_0, false>;
template [[host_name("kernel_mul_mv_q4_1_f32")]] kernel kernel_mul_mv_q_t kernel_mul_mv_q_impl<block_q4_1, 2,  N_R0_Q4_1, false>;
template [[host_name("kernel_mul_mv_q5_0_f32")]] kernel kernel_mul_mv_q_t kernel_mul_mv_q_impl<block_q5_0, 2,  N_R0_Q5_0, false>;
template [[host_name("kernel_mul_mv_q5_1_f32")]] kernel kernel_mul_mv_q_t kernel_mul_mv_q_impl<block_q5_1, 2,  N_R0_Q5_1, false>;
template [[host_name("kernel_mul_mv_q8_0_f32")]] kernel kernel_mul_mv_q_t kernel_mul_mv_q_impl<block_q8_0, 2,  N_R0_Q8_0, true>;
template [[host_name("kernel_mul_mv_q2_K_f32")]] kernel kernel_mul_mv_q_t kernel_mul_mv_q_impl<block_q2_K, 16, N_R0_Q2_K, false>;
template [[host_name("kernel_mul_mv_q3_K_f32")]] kernel kernel_mul_mv_q_t kernel_mul_mv_q_impl<block_q3_K, 16, N_R0_Q3_K, false>;
template [[host_name("kernel_mul_mv_q4_K_f32")]] kernel kernel_mul_mv_q_t kernel_mul_mv_q_impl<block_q4_K, 16, N_R0_Q4_K, false>;
template [[host_name("kernel_mul_mv_q5_K_f32")]] kernel kernel_mul_mv_q_t kernel_mul_mv_q_impl<block_q5_K, 16, N_R0_Q5_K, false>;
template [[host_name("kernel_mul_mv_q6_K_f32")]] kernel kernel_mul_mv_q_t kernel_mul_mv_q_impl<block_q6_K, 16, N_R0_Q6_K, false>;
template [[host_name("kernel_mul_mv_q1_0_f32")]] kernel kernel_mul_mv_q_t kernel_mul_mv_q_impl<block_q1_0, 8, N_R0_Q1_0, false>;
template [[host_name("kernel_mul_mv_q2_0_f32")]] kernel kernel_mul_mv_q_t kernel_mul_mv_q_impl<block_q2_0, 4, N_R0_Q2_0, false>;
template [[host_name("kernel_mul_mv_mxfp4_f32")]] kernel kernel_mul_mv_q_t kernel_mul_mv_q_impl<block_mxfp4, 2, N_R0_MXFP4, false>;
template [[host_name("kernel_mul_mv_iq4_nl_f32")]] kernel kernel_mul_mv_q_t kernel_mul_mv_q_impl<block_iq4_nl, 2, N_R0_IQ4_NL, false>;
template [[host_name("kernel_mul_mv_iq2_xxs_f32")]] kernel kernel_mul_mv_q_t kernel_mul_mv_q_impl<block_iq2_xxs, 16, N_R0_IQ2_XXS, false>;
template [[host_name("kernel_mul_mv_iq2_xs_f32")]] kernel kernel_mul_mv_q_t kernel_mul_mv_q_impl<block_iq2_xs, 16, N_R0_IQ2_XS, false>;
template [[host_name("kernel_mul_mv_iq2_s_f32")]] kernel kernel_mul_mv_q_t kernel_mul_mv_q_impl<block_iq2_s, 16, N_R0_IQ2_S, false>;
template [[host_name("kernel_mul_mv_iq3_xxs_f32")]] kernel kernel_mul_mv_q_t kernel_mul_mv_q_impl<block_iq3_xxs, 16, N_R0_IQ3_XXS, false>;
template [[host_name("kernel_mul_mv_iq3_s_f32")]] kernel kernel_mul_mv_q_t kernel_mul_mv_q_impl<block_iq3_s, 16, N_R0_IQ3_S, false>;
template [[host_name("kernel_mul_mv_iq1_s_f32")]] kernel kernel_mul_mv_q_t kernel_mul_mv_q_impl<block_iq1_s, 16, N_R0_IQ1_S, false>;
template [[host_name("kernel_mul_mv_iq1_m_f32")]] kernel kernel_mul_mv_q_t kernel_mul_mv_q_impl<block_iq1_m, 16, N_R0_IQ1_M, false>;
template [[host_name("kernel_mul_mv_iq4_xs_f32")]] kernel kernel_mul_mv_q_t kernel_mul_mv_q_impl<block_iq4_xs, 16, N_R0_IQ4_XS, false>;

// ---------------------------------------------------------------- small-batch matrix-vector

// A simdgroup is nypsg rows of nxpsg lanes; each step covers 16*nxpsg
// values of K, lane tx taking the step's 16-value chunk tx (ne00 is a
// multiple of the step). R1 src1 rows per threadgroup.
template <typename B, short NL, short R1>
kernel void kernel_mul_mv_ext_impl(
        constant vorn_metal_kargs_mul_mat & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device const char * src1 [[buffer(2)]],
        device       char * dst  [[buffer(3)]],
        uint3  tgpig [[threadgroup_position_in_grid]],
        ushort sgitg [[simdgroup_index_in_threadgroup]],
        ushort tiisg [[thread_index_in_simdgroup]]) {
    const short nsg   = FC_mul_mv_nsg;
    const short nxpsg = FC_mul_mv_nxpsg;
    const short nypsg = 32/nxpsg;
    const short tx = tiisg%nxpsg;
    const int i01 = tgpig.x*(nypsg*nsg) + nypsg*sgitg + tiisg/nxpsg;
    const int i11 = tgpig.y*R1;
    const int z   = tgpig.z;
    const int i12 = z%FC_mul_mv_ne12;
    const int i13 = z/FC_mul_mv_ne12;
    const bool row_ok = i01 < args.src0.ne[1];
    device const char * x = src0 + (uint64_t) (i12/FC_mul_mv_r2)*args.src0.nb[2] + (uint64_t) (i13/FC_mul_mv_r3)*args.src0.nb[3] +
                            (uint64_t) (row_ok ? i01 : 0)*args.src0.nb[1];
    device const float * y[R1];
    for (short j = 0; j < R1; ++j) {
        const int r = min(i11 + j, args.src1.ne[1] - 1);
        y[j] = (device const float *) (src1 + (uint64_t) r*args.src1.nb[1] + (uint64_t) i12*args.src1.nb[2] + (uint64_t) i13*args.src1.nb[3]);
    }
    float sumf[R1];
    for (short j = 0; j < R1; ++j) sumf[j] = 0.0f;
    if (row_ok) {
        for (int c = tx; 16*c < args.src0.ne[0]; c += nxpsg) {
            float w[16];
            mm_deq((device const B *) x + c/NL, (short) (c%NL), w);
            for (short j = 0; j < R1; ++j) {
                float s = 0.0f;
                for (short i = 0; i < 16; ++i) s += w[i]*y[j][16*c + i];
                sumf[j] += s;
            }
        }
    }
    for (short j = 0; j < R1; ++j) {
        for (short o = nxpsg/2; o > 0; o /= 2) sumf[j] += simd_shuffle_down(sumf[j], o);
    }
    if (tx == 0 && row_ok) {
        device float * d = (device float *) dst + (uint64_t) z*args.dst.ne[1]*args.dst.ne[0];
        for (short j = 0; j < R1; ++j) {
            if (i11 + j < args.src1.ne[1]) d[(uint64_t) (i11 + j)*args.dst.ne[0] + i01] = sumf[j];
        }
    }
}

typedef decltype(kernel_mul_mv_ext_impl<block_q4_0, 2, 2>) kernel_mul_mv_ext_t;

template [[host_name("kernel_mul_mv_ext_f32_f32_r1_2")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<mm_block_f32, 1, 2>;
template [[host_name("kernel_mul_mv_ext_f32_f32_r1_3")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<mm_block_f32, 1, 3>;
template [[host_name("kernel_mul_mv_ext_f32_f32_r1_4")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<mm_block_f32, 1, 4>;
template [[host_name("kernel_mul_mv_ext_f32_f32_r1_5")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<mm_block_f32, 1, 5>;
template [[host_name("kernel_mul_mv_ext_f16_f32_r1_2")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<mm_block_f16, 1, 2>;
template [[host_name("kernel_mul_mv_ext_f16_f32_r1_3")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<mm_block_f16, 1, 3>;
template [[host_name("kernel_mul_mv_ext_f16_f32_r1_4")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<mm_block_f16, 1, 4>;
template [[host_name("kernel_mul_mv_ext_f16_f32_r1_5")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<mm_block_f16, 1, 5>;
template [[host_name("kernel_mul_mv_ext_bf16_f32_r1_2")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<mm_block_bf16, 1, 2>;
template [[host_name("kernel_mul_mv_ext_bf16_f32_r1_3")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<mm_block_bf16, 1, 3>;
template [[host_name("kernel_mul_mv_ext_bf16_f32_r1_4")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<mm_block_bf16, 1, 4>;
template [[host_name("kernel_mul_mv_ext_bf16_f32_r1_5")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<mm_block_bf16, 1, 5>;
template [[host_name("kernel_mul_mv_ext_q4_0_f32_r1_2")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q4_0, 2, 2>;
template [[host_name("kernel_mul_mv_ext_q4_0_f32_r1_3")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q4_0, 2, 3>;
template [[host_name("kernel_mul_mv_ext_q4_0_f32_r1_4")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q4_0, 2, 4>;
template [[host_name("kernel_mul_mv_ext_q4_0_f32_r1_5")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q4_0, 2, 5>;
template [[host_name("kernel_mul_mv_ext_q4_1_f32_r1_2")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q4_1, 2, 2>;
template [[host_name("kernel_mul_mv_ext_q4_1_f32_r1_3")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q4_1, 2, 3>;
template [[host_name("kernel_mul_mv_ext_q4_1_f32_r1_4")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q4_1, 2, 4>;
template [[host_name("kernel_mul_mv_ext_q4_1_f32_r1_5")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q4_1, 2, 5>;
template [[host_name("kernel_mul_mv_ext_q5_0_f32_r1_2")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q5_0, 2, 2>;
template [[host_name("kernel_mul_mv_ext_q5_0_f32_r1_3")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q5_0, 2, 3>;
template [[host_name("kernel_mul_mv_ext_q5_0_f32_r1_4")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q5_0, 2, 4>;
template [[host_name("kernel_mul_mv_ext_q5_0_f32_r1_5")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q5_0, 2, 5>;
template [[host_name("kernel_mul_mv_ext_q5_1_f32_r1_2")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q5_1, 2, 2>;
template [[host_name("kernel_mul_mv_ext_q5_1_f32_r1_3")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q5_1, 2, 3>;
template [[host_name("kernel_mul_mv_ext_q5_1_f32_r1_4")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q5_1, 2, 4>;
template [[host_name("kernel_mul_mv_ext_q5_1_f32_r1_5")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q5_1, 2, 5>;
template [[host_name("kernel_mul_mv_ext_q8_0_f32_r1_2")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q8_0, 2, 2>;
template [[host_name("kernel_mul_mv_ext_q8_0_f32_r1_3")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q8_0, 2, 3>;
template [[host_name("kernel_mul_mv_ext_q8_0_f32_r1_4")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q8_0, 2, 4>;
template [[host_name("kernel_mul_mv_ext_q8_0_f32_r1_5")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q8_0, 2, 5>;
template [[host_name("kernel_mul_mv_ext_q2_K_f32_r1_2")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q2_K, 16, 2>;
template [[host_name("kernel_mul_mv_ext_q2_K_f32_r1_3")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q2_K, 16, 3>;
template [[host_name("kernel_mul_mv_ext_q2_K_f32_r1_4")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q2_K, 16, 4>;
template [[host_name("kernel_mul_mv_ext_q2_K_f32_r1_5")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q2_K, 16, 5>;
template [[host_name("kernel_mul_mv_ext_q3_K_f32_r1_2")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q3_K, 16, 2>;
template [[host_name("kernel_mul_mv_ext_q3_K_f32_r1_3")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q3_K, 16, 3>;
template [[host_name("kernel_mul_mv_ext_q3_K_f32_r1_4")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q3_K, 16, 4>;
template [[host_name("kernel_mul_mv_ext_q3_K_f32_r1_5")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q3_K, 16, 5>;
template [[host_name("kernel_mul_mv_ext_q4_K_f32_r1_2")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q4_K, 16, 2>;
template [[host_name("kernel_mul_mv_ext_q4_K_f32_r1_3")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q4_K, 16, 3>;
template [[host_name("kernel_mul_mv_ext_q4_K_f32_r1_4")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q4_K, 16, 4>;
template [[host_name("kernel_mul_mv_ext_q4_K_f32_r1_5")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q4_K, 16, 5>;
template [[host_name("kernel_mul_mv_ext_q5_K_f32_r1_2")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q5_K, 16, 2>;
template [[host_name("kernel_mul_mv_ext_q5_K_f32_r1_3")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q5_K, 16, 3>;
template [[host_name("kernel_mul_mv_ext_q5_K_f32_r1_4")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q5_K, 16, 4>;
template [[host_name("kernel_mul_mv_ext_q5_K_f32_r1_5")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q5_K, 16, 5>;
template [[host_name("kernel_mul_mv_ext_q6_K_f32_r1_2")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q6_K, 16, 2>;
template [[host_name("kernel_mul_mv_ext_q6_K_f32_r1_3")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q6_K, 16, 3>;
template [[host_name("kernel_mul_mv_ext_q6_K_f32_r1_4")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q6_K, 16, 4>;
template [[host_name("kernel_mul_mv_ext_q6_K_f32_r1_5")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q6_K, 16, 5>;
template [[host_name("kernel_mul_mv_ext_q1_0_f32_r1_2")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q1_0, 8, 2>;
template [[host_name("kernel_mul_mv_ext_q1_0_f32_r1_3")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q1_0, 8, 3>;
template [[host_name("kernel_mul_mv_ext_q1_0_f32_r1_4")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q1_0, 8, 4>;
template [[host_name("kernel_mul_mv_ext_q1_0_f32_r1_5")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q1_0, 8, 5>;
template [[host_name("kernel_mul_mv_ext_q2_0_f32_r1_2")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q2_0, 4, 2>;
template [[host_name("kernel_mul_mv_ext_q2_0_f32_r1_3")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q2_0, 4, 3>;
template [[host_name("kernel_mul_mv_ext_q2_0_f32_r1_4")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q2_0, 4, 4>;
template [[host_name("kernel_mul_mv_ext_q2_0_f32_r1_5")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_q2_0, 4, 5>;
template [[host_name("kernel_mul_mv_ext_mxfp4_f32_r1_2")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_mxfp4, 2, 2>;
template [[host_name("kernel_mul_mv_ext_mxfp4_f32_r1_3")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_mxfp4, 2, 3>;
template [[host_name("kernel_mul_mv_ext_mxfp4_f32_r1_4")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_mxfp4, 2, 4>;
template [[host_name("kernel_mul_mv_ext_mxfp4_f32_r1_5")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_mxfp4, 2, 5>;
template [[host_name("kernel_mul_mv_ext_iq4_nl_f32_r1_2")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_iq4_nl, 2, 2>;
template [[host_name("kernel_mul_mv_ext_iq4_nl_f32_r1_3")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_iq4_nl, 2, 3>;
template [[host_name("kernel_mul_mv_ext_iq4_nl_f32_r1_4")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_iq4_nl, 2, 4>;
template [[host_name("kernel_mul_mv_ext_iq4_nl_f32_r1_5")]] kernel kernel_mul_mv_ext_t kernel_mul_mv_ext_impl<block_iq4_nl, 2, 5>;

// ---------------------------------------------------------------- matrix-matrix

// 16 values of one src0 row into the tile: K values k0 .. k0+15, which are
// 16-value step kc of the row. Plain weights are read one by one, zero past
// ne00 when bc; quantised rows are whole blocks.
template <typename B, short NL, typename T0, bool PLAIN, typename TA>
inline void mm_load_a(device const char * xrow, int kc, int k0, int ne00, bool bc, threadgroup TA * to) {
    float w[16];
    if (PLAIN) {
        device const T0 * xp = (device const T0 *) xrow;
        for (short i = 0; i < 16; ++i) w[i] = (!bc || k0 + i < ne00) ? (float) xp[k0 + i] : 0.0f;
    } else {
        mm_deq((device const B *) xrow + kc/NL, (short) (kc%NL), w);
    }
    for (short i = 0; i < 16; ++i) to[i] = (TA) w[i];
}

// 8 values of one src1 row into the tile, zero past ne00 when bc.
template <typename T1, typename TA>
inline void mm_load_b(device const char * yrow, int k0, int ne00, bool bc, threadgroup TA * to) {
    device const T1 * yp = (device const T1 *) yrow;
    for (short i = 0; i < 8; ++i) to[i] = (TA) ((!bc || k0 + i < ne00) ? (float) yp[k0 + i] : 0.0f);
}

// One K step of the 64 x 32 tile: simdgroup sgitg owns src0 rows 32*(sgitg&1)
// .. +32 and src1 rows 16*(sgitg>>1) .. +16; acc[4*j + i] holds src1 rows
// 8j.. of its half by src0 rows 8i.., laid out as the destination (src0 rows
// along a row).
template <typename TA>
inline void mm_tile_step(threadgroup const TA * sa, threadgroup const TA * sb, ushort sgitg, thread simdgroup_float8x8 * acc) {
    const short ra = 32*(sgitg & 1);
    const short rb = 16*(sgitg >> 1);
    for (short kk = 0; kk < 4; ++kk) {
        simdgroup_matrix<TA, 8, 8> ma[4];
        simdgroup_matrix<TA, 8, 8> mb[2];
        for (short i = 0; i < 4; ++i) simdgroup_load(ma[i], sa, 32, ulong2(8*kk, ra + 8*i), true);
        for (short j = 0; j < 2; ++j) simdgroup_load(mb[j], sb, 32, ulong2(8*kk, rb + 8*j), false);
        for (short j = 0; j < 2; ++j) {
            for (short i = 0; i < 4; ++i) simdgroup_multiply_accumulate(acc[4*j + i], mb[j], ma[i], acc[4*j + i]);
        }
    }
}

// The tile's results into threadgroup memory (32 src1 rows of 64 floats).
inline void mm_tile_stage(threadgroup float * st, ushort sgitg, thread simdgroup_float8x8 * acc) {
    const short ra = 32*(sgitg & 1);
    const short rb = 16*(sgitg >> 1);
    for (short j = 0; j < 2; ++j) {
        for (short i = 0; i < 4; ++i) simdgroup_store(acc[4*j + i], st, 64, ulong2(ra + 8*i, rb + 8*j));
    }
}

#if defined(VORN_METAL_HAS_TENSOR)
// The tensor-unit form: a tile of 128 src1 rows by 64 src0 rows. Only the
// weights are staged (64 x 32 half values, bfloat for BF16 weights; rows
// past the matrix and K past ne00 zero); the activations are read from
// device memory as they are, zero past their extents; the store skips what
// lies past the result.
template <typename B, short NL, typename T0, bool PLAIN, typename TA, typename T1>
kernel void kernel_mul_mm_impl(
        constant vorn_metal_kargs_mul_mat & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device const char * src1 [[buffer(2)]],
        device       char * dst  [[buffer(3)]],
        threadgroup  char * shmem [[threadgroup(0)]],
        uint3  tgpig [[threadgroup_position_in_grid]],
        ushort tiitg [[thread_index_in_threadgroup]],
        ushort sgitg [[simdgroup_index_in_threadgroup]],
        ushort tiisg [[thread_index_in_simdgroup]]) {
    constexpr int NR0 = N_MM_BLOCK_Y*N_MM_SIMD_GROUP_Y*SZ_SIMDGROUP;
    constexpr int NR1 = N_MM_BLOCK_X*N_MM_SIMD_GROUP_X*SZ_SIMDGROUP;
    constexpr int NK  = N_MM_NK_TOTAL;
    (void) sgitg;
    (void) tiisg;
    threadgroup TA * sa = (threadgroup TA *) shmem;
    const bool bc = FC_mul_mm_bc_inp;
    const int ne01 = args.dst.ne[0];
    const int ne11 = args.dst.ne[1];
    const int r1 = tgpig.x*NR1;
    const int r0 = tgpig.y*NR0;
    const int z  = tgpig.z;
    const int i12 = z%FC_mul_mm_ne12;
    const int i13 = z/FC_mul_mm_ne12;

    const int ar = r0 + tiitg/2;
    device const char * xrow = src0 + (uint64_t) (i12/FC_mul_mm_r2)*args.src0.nb[2] + (uint64_t) (i13/FC_mul_mm_r3)*args.src0.nb[3] +
                               (uint64_t) min(ar, ne01 - 1)*args.src0.nb[1];
    device const T1 * y = (device const T1 *) (src1 + (uint64_t) i12*args.src1.nb[2] + (uint64_t) i13*args.src1.nb[3]);
    mm_tensor2d<device const T1> ty(y, dextents<int32_t, 2>(args.src0.ne[0], ne11), dextents<int32_t, 2>(1, (int32_t) (args.src1.nb[1]/sizeof(T1))));
    mm_tensor2d<threadgroup TA> ta(sa, dextents<int32_t, 2>(NK, NR0));

    mm_tensor_op<NR1, NR0> mm;
    auto acc = mm.get_destination_cooperative_tensor<decltype(mm), decltype(ty), decltype(ta), float>();

    for (int k0 = 0; k0 < args.src0.ne[0]; k0 += NK) {
        threadgroup_barrier(mem_flags::mem_threadgroup);
        threadgroup TA * to = sa + NK*(tiitg/2) + 16*(tiitg%2);
        if (ar < ne01) {
            mm_load_a<B, NL, T0, PLAIN, TA>(xrow, k0/16 + tiitg%2, k0 + 16*(tiitg%2), args.src0.ne[0], bc, to);
        } else {
            for (short i = 0; i < 16; ++i) to[i] = (TA) 0.0f;
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
        mm.run(ty.slice(k0, r1), ta, acc);
    }

    // batch z's result: src0 rows along a row
    mm_tensor2d<device float> td((device float *) dst + (uint64_t) z*ne11*ne01, dextents<int32_t, 2>(ne01, ne11));
    acc.store(td.slice(r0, r1));
}
#else
template <typename B, short NL, typename T0, bool PLAIN, typename TA, typename T1>
kernel void kernel_mul_mm_impl(
        constant vorn_metal_kargs_mul_mat & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device const char * src1 [[buffer(2)]],
        device       char * dst  [[buffer(3)]],
        threadgroup  char * shmem [[threadgroup(0)]],
        uint3  tgpig [[threadgroup_position_in_grid]],
        ushort tiitg [[thread_index_in_threadgroup]],
        ushort sgitg [[simdgroup_index_in_threadgroup]],
        ushort tiisg [[thread_index_in_simdgroup]]) {
    threadgroup TA * sa = (threadgroup TA *) shmem;
    threadgroup TA * sb = (threadgroup TA *) (shmem + 4096);
    const bool bc = FC_mul_mm_bc_inp;
    const int ne01 = args.dst.ne[0];
    const int ne11 = args.dst.ne[1];
    const int r1 = tgpig.x*32;
    const int r0 = tgpig.y*64;
    const int z  = tgpig.z;
    const int i12 = z%FC_mul_mm_ne12;
    const int i13 = z/FC_mul_mm_ne12;

    // rows past the edge repeat the last one; their results are never stored
    const int ar = min(r0 + tiitg/2, ne01 - 1);
    const int br = min(r1 + tiitg/4, ne11 - 1);
    device const char * xrow = src0 + (uint64_t) (i12/FC_mul_mm_r2)*args.src0.nb[2] + (uint64_t) (i13/FC_mul_mm_r3)*args.src0.nb[3] +
                               (uint64_t) ar*args.src0.nb[1];
    device const char * yrow = src1 + (uint64_t) br*args.src1.nb[1] + (uint64_t) i12*args.src1.nb[2] + (uint64_t) i13*args.src1.nb[3];

    simdgroup_float8x8 acc[8];
    for (short i = 0; i < 8; ++i) acc[i] = make_filled_simdgroup_matrix<float, 8>(0.0f);

    for (int k0 = 0; k0 < args.src0.ne[0]; k0 += 32) {
        threadgroup_barrier(mem_flags::mem_threadgroup);
        mm_load_a<B, NL, T0, PLAIN, TA>(xrow, k0/16 + tiitg%2, k0 + 16*(tiitg%2), args.src0.ne[0], bc, sa + 32*(tiitg/2) + 16*(tiitg%2));
        mm_load_b<T1, TA>(yrow, k0 + 8*(tiitg%4), args.src0.ne[0], bc, sb + 32*(tiitg/4) + 8*(tiitg%4));
        threadgroup_barrier(mem_flags::mem_threadgroup);
        mm_tile_step<TA>(sa, sb, sgitg, acc);
    }

    device float * d = (device float *) dst + (uint64_t) z*ne11*ne01;
    if (!FC_mul_mm_bc_out || (r0 + 64 <= ne01 && r1 + 32 <= ne11)) {
        const short ra = 32*(sgitg & 1);
        const short rb = 16*(sgitg >> 1);
        for (short j = 0; j < 2; ++j) {
            for (short i = 0; i < 4; ++i) {
                simdgroup_store(acc[4*j + i], d, ne01, ulong2(r0 + ra + 8*i, r1 + rb + 8*j));
            }
        }
        return;
    }
    // a partial tile: staged, then simdgroup 0 writes the part that exists
    threadgroup float * st = (threadgroup float *) shmem;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    mm_tile_stage(st, sgitg, acc);
    threadgroup_barrier(mem_flags::mem_threadgroup);
    if (sgitg == 0) {
        const int n1 = min(32, ne11 - r1);
        const int n0 = min(64, ne01 - r0);
        for (int j = 0; j < n1; ++j) {
            for (int i = tiisg; i < n0; i += 32) d[(uint64_t) (r1 + j)*ne01 + r0 + i] = st[64*j + i];
        }
    }
}

#endif

typedef decltype(kernel_mul_mm_impl<mm_block_f32, 1, float, true, half, float>) kernel_mul_mm_t;

template [[host_name("kernel_mul_mm_f32_f32")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<mm_block_f32, 1, float, true, half, float>;
template [[host_name("kernel_mul_mm_f32_f16")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<mm_block_f32, 1, float, true, half, half>;
template [[host_name("kernel_mul_mm_f16_f32")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<mm_block_f16, 1, half, true, half, float>;
template [[host_name("kernel_mul_mm_f16_f16")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<mm_block_f16, 1, half, true, half, half>;
template [[host_name("kernel_mul_mm_bf16_f32")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<mm_block_bf16, 1, bfloat, true, bfloat, float>;
template [[host_name("kernel_mul_mm_bf16_f16")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<mm_block_bf16, 1, bfloat, true, bfloat, half>;
template [[host_name("kernel_mul_mm_q4_0_f32")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_q4_0, 2, float, false, half, float>;
template [[host_name("kernel_mul_mm_q4_0_f16")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_q4_0, 2, float, false, half, half>;
template [[host_name("kernel_mul_mm_q4_1_f32")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_q4_1, 2, float, false, half, float>;
template [[host_name("kernel_mul_mm_q4_1_f16")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_q4_1, 2, float, false, half, half>;
template [[host_name("kernel_mul_mm_q5_0_f32")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_q5_0, 2, float, false, half, float>;
template [[host_name("kernel_mul_mm_q5_0_f16")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_q5_0, 2, float, false, half, half>;
template [[host_name("kernel_mul_mm_q5_1_f32")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_q5_1, 2, float, false, half, float>;
template [[host_name("kernel_mul_mm_q5_1_f16")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_q5_1, 2, float, false, half, half>;
template [[host_name("kernel_mul_mm_q8_0_f32")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_q8_0, 2, float, false, half, float>;
template [[host_name("kernel_mul_mm_q8_0_f16")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_q8_0, 2, float, false, half, half>;
template [[host_name("kernel_mul_mm_q2_K_f32")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_q2_K, 16, float, false, half, float>;
template [[host_name("kernel_mul_mm_q2_K_f16")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_q2_K, 16, float, false, half, half>;
template [[host_name("kernel_mul_mm_q3_K_f32")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_q3_K, 16, float, false, half, float>;
template [[host_name("kernel_mul_mm_q3_K_f16")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_q3_K, 16, float, false, half, half>;
template [[host_name("kernel_mul_mm_q4_K_f32")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_q4_K, 16, float, false, half, float>;
template [[host_name("kernel_mul_mm_q4_K_f16")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_q4_K, 16, float, false, half, half>;
template [[host_name("kernel_mul_mm_q5_K_f32")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_q5_K, 16, float, false, half, float>;
template [[host_name("kernel_mul_mm_q5_K_f16")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_q5_K, 16, float, false, half, half>;
template [[host_name("kernel_mul_mm_q6_K_f32")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_q6_K, 16, float, false, half, float>;
template [[host_name("kernel_mul_mm_q6_K_f16")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_q6_K, 16, float, false, half, half>;
template [[host_name("kernel_mul_mm_q1_0_f32")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_q1_0, 8, float, false, half, float>;
template [[host_name("kernel_mul_mm_q1_0_f16")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_q1_0, 8, float, false, half, half>;
template [[host_name("kernel_mul_mm_q2_0_f32")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_q2_0, 4, float, false, half, float>;
template [[host_name("kernel_mul_mm_q2_0_f16")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_q2_0, 4, float, false, half, half>;
template [[host_name("kernel_mul_mm_mxfp4_f32")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_mxfp4, 2, float, false, half, float>;
template [[host_name("kernel_mul_mm_mxfp4_f16")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_mxfp4, 2, float, false, half, half>;
template [[host_name("kernel_mul_mm_iq4_nl_f32")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_iq4_nl, 2, float, false, half, float>;
template [[host_name("kernel_mul_mm_iq4_nl_f16")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_iq4_nl, 2, float, false, half, half>;
template [[host_name("kernel_mul_mm_iq2_xxs_f32")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_iq2_xxs, 16, float, false, half, float>;
template [[host_name("kernel_mul_mm_iq2_xxs_f16")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_iq2_xxs, 16, float, false, half, half>;
template [[host_name("kernel_mul_mm_iq2_xs_f32")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_iq2_xs, 16, float, false, half, float>;
template [[host_name("kernel_mul_mm_iq2_xs_f16")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_iq2_xs, 16, float, false, half, half>;
template [[host_name("kernel_mul_mm_iq2_s_f32")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_iq2_s, 16, float, false, half, float>;
template [[host_name("kernel_mul_mm_iq2_s_f16")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_iq2_s, 16, float, false, half, half>;
template [[host_name("kernel_mul_mm_iq3_xxs_f32")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_iq3_xxs, 16, float, false, half, float>;
template [[host_name("kernel_mul_mm_iq3_xxs_f16")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_iq3_xxs, 16, float, false, half, half>;
template [[host_name("kernel_mul_mm_iq3_s_f32")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_iq3_s, 16, float, false, half, float>;
template [[host_name("kernel_mul_mm_iq3_s_f16")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_iq3_s, 16, float, false, half, half>;
template [[host_name("kernel_mul_mm_iq1_s_f32")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_iq1_s, 16, float, false, half, float>;
template [[host_name("kernel_mul_mm_iq1_s_f16")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_iq1_s, 16, float, false, half, half>;
template [[host_name("kernel_mul_mm_iq1_m_f32")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_iq1_m, 16, float, false, half, float>;
template [[host_name("kernel_mul_mm_iq1_m_f16")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_iq1_m, 16, float, false, half, half>;
template [[host_name("kernel_mul_mm_iq4_xs_f32")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_iq4_xs, 16, float, false, half, float>;
template [[host_name("kernel_mul_mm_iq4_xs_f16")]] kernel kernel_mul_mm_t kernel_mul_mm_impl<block_iq4_xs, 16, float, false, half, half>;

// ---------------------------------------------------------------- indexed products

// One threadgroup, thread e for expert e: lists, in token order, the
// entries token*NE20 + slot that name expert e, at most ne21 of them. Rows
// whose id names no expert, and rows a full list cannot take, are zeroed
// here, so no row of the result is left unwritten.
template <short NE20>
kernel void kernel_mul_mm_id_map0_impl(
        constant vorn_metal_kargs_mul_mat_id & args [[buffer(0)]],
        device const char * src2 [[buffer(1)]],
        device      int   * htpe [[buffer(2)]],
        device      int   * hids [[buffer(3)]],
        device      char  * dst  [[buffer(4)]],
        threadgroup char  * shmem [[threadgroup(0)]],
        ushort tiitg [[thread_index_in_threadgroup]]) {
    const int ne0 = args.dst.ne[0];
    threadgroup short * ids = (threadgroup short *) shmem;
    const int e = tiitg;
    int n = 0;
    for (int t0 = 0; t0 < args.src2.ne[1]; t0 += args.src0.ne[2]) {
        const int t = t0 + e;
        if (t < args.src2.ne[1]) {
            device const int * row = (device const int *) (src2 + (uint64_t) t*args.src2.nb[1]);
            for (short s = 0; s < NE20; ++s) {
                const int id = row[s];
                const bool ok = id >= 0 && id < args.src0.ne[2];
                ids[e*NE20 + s] = ok ? (short) id : (short) -1;
                if (!ok) {
                    device float * dr = (device float *) dst + ((uint64_t) t*NE20 + s)*ne0;
                    for (int i = 0; i < ne0; ++i) dr[i] = 0.0f;
                }
            }
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
        const int nt = min(args.src0.ne[2], args.src2.ne[1] - t0);
        for (int tt = 0; tt < nt; ++tt) {
            for (short s = 0; s < NE20; ++s) {
                if (ids[tt*NE20 + s] != e) {
                    continue;
                }
                if (n < args.src2.ne[1]) {
                    hids[e*args.src2.ne[1] + n] = (t0 + tt)*NE20 + s;
                    ++n;
                } else {
                    device float * dr = (device float *) dst + ((uint64_t) (t0 + tt)*NE20 + s)*ne0;
                    for (int i = 0; i < ne0; ++i) dr[i] = 0.0f;
                }
            }
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
    }
    htpe[e] = n;
}

typedef decltype(kernel_mul_mm_id_map0_impl<1>) kernel_mul_mm_id_map0_t;

template [[host_name("kernel_mul_mm_id_map0_ne20_1")]]  kernel kernel_mul_mm_id_map0_t kernel_mul_mm_id_map0_impl<1>;
template [[host_name("kernel_mul_mm_id_map0_ne20_2")]]  kernel kernel_mul_mm_id_map0_t kernel_mul_mm_id_map0_impl<2>;
template [[host_name("kernel_mul_mm_id_map0_ne20_4")]]  kernel kernel_mul_mm_id_map0_t kernel_mul_mm_id_map0_impl<4>;
template [[host_name("kernel_mul_mm_id_map0_ne20_5")]]  kernel kernel_mul_mm_id_map0_t kernel_mul_mm_id_map0_impl<5>;
template [[host_name("kernel_mul_mm_id_map0_ne20_6")]]  kernel kernel_mul_mm_id_map0_t kernel_mul_mm_id_map0_impl<6>;
template [[host_name("kernel_mul_mm_id_map0_ne20_8")]]  kernel kernel_mul_mm_id_map0_t kernel_mul_mm_id_map0_impl<8>;
template [[host_name("kernel_mul_mm_id_map0_ne20_10")]] kernel kernel_mul_mm_id_map0_t kernel_mul_mm_id_map0_impl<10>;
template [[host_name("kernel_mul_mm_id_map0_ne20_16")]] kernel kernel_mul_mm_id_map0_t kernel_mul_mm_id_map0_impl<16>;
template [[host_name("kernel_mul_mm_id_map0_ne20_22")]] kernel kernel_mul_mm_id_map0_t kernel_mul_mm_id_map0_impl<22>;

// Expert z's matrix times up to 32 of the rows listed for it.
template <typename B, short NL, typename T0, bool PLAIN, typename TA>
kernel void kernel_mul_mm_id_impl(
        constant vorn_metal_kargs_mul_mat_id & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device const char * src1 [[buffer(2)]],
        device const int  * htpe [[buffer(3)]],
        device const int  * hids [[buffer(4)]],
        device       char * dst  [[buffer(5)]],
        threadgroup  char * shmem [[threadgroup(0)]],
        uint3  tgpig [[threadgroup_position_in_grid]],
        ushort tiitg [[thread_index_in_threadgroup]],
        ushort sgitg [[simdgroup_index_in_threadgroup]],
        ushort tiisg [[thread_index_in_simdgroup]]) {
    const int e   = tgpig.z;
    const int cnt = htpe[e];
    const int r1  = tgpig.x*32;
    if (r1 >= cnt) {
        return;
    }
    threadgroup TA * sa = (threadgroup TA *) shmem;
    threadgroup TA * sb = (threadgroup TA *) (shmem + 4096);
    const bool bc = FC_mul_mm_bc_inp;
    const int ne01 = args.dst.ne[0];
    const int r0 = tgpig.y*64;
    device const int * ids = hids + (uint64_t) e*args.src2.ne[1];

    const int ar = min(r0 + tiitg/2, ne01 - 1);
    const int id = ids[min(r1 + tiitg/4, cnt - 1)];
    const int slot = id%args.src2.ne[0];
    const int tok  = id/args.src2.ne[0];
    device const char * xrow = src0 + (uint64_t) e*args.src0.nb[2] + (uint64_t) ar*args.src0.nb[1];
    device const char * yrow = src1 + (uint64_t) (slot%args.src1.ne[1])*args.src1.nb[1] + (uint64_t) tok*args.src1.nb[2];

#if defined(VORN_METAL_HAS_TENSOR)
    // the same staged tiles (64 weight rows and 32 listed rows, each of 32
    // K values) through the tensor unit
    mm_tensor2d<threadgroup TA> ta(sa, dextents<int32_t, 2>(32, 64));
    mm_tensor2d<threadgroup TA> tb(sb, dextents<int32_t, 2>(32, 32));
    mm_tensor_op<32, 64> mm;
    auto acc = mm.get_destination_cooperative_tensor<decltype(mm), decltype(tb), decltype(ta), float>();
#else
    simdgroup_float8x8 acc[8];
    for (short i = 0; i < 8; ++i) acc[i] = make_filled_simdgroup_matrix<float, 8>(0.0f);
#endif

    for (int k0 = 0; k0 < args.src0.ne[0]; k0 += 32) {
        threadgroup_barrier(mem_flags::mem_threadgroup);
        mm_load_a<B, NL, T0, PLAIN, TA>(xrow, k0/16 + tiitg%2, k0 + 16*(tiitg%2), args.src0.ne[0], bc, sa + 32*(tiitg/2) + 16*(tiitg%2));
        mm_load_b<float, TA>(yrow, k0 + 8*(tiitg%4), args.src0.ne[0], bc, sb + 32*(tiitg/4) + 8*(tiitg%4));
        threadgroup_barrier(mem_flags::mem_threadgroup);
#if defined(VORN_METAL_HAS_TENSOR)
        mm.run(tb, ta, acc);
#else
        mm_tile_step<TA>(sa, sb, sgitg, acc);
#endif
    }

    threadgroup float * st = (threadgroup float *) shmem;
    threadgroup_barrier(mem_flags::mem_threadgroup);
#if defined(VORN_METAL_HAS_TENSOR)
    acc.store(mm_tensor2d<threadgroup float>(st, dextents<int32_t, 2>(64, 32)));
#else
    mm_tile_stage(st, sgitg, acc);
#endif
    threadgroup_barrier(mem_flags::mem_threadgroup);
    const int n1 = min(32, cnt - r1);
    const int n0 = min(64, ne01 - r0);
    for (int j = sgitg; j < n1; j += 4) {
        const int jd = ids[r1 + j];
        device float * d = (device float *) dst + ((uint64_t) (jd/args.src2.ne[0])*args.dst.ne[1] + jd%args.src2.ne[0])*ne01 + r0;
        for (int i = tiisg; i < n0; i += 32) d[i] = st[64*j + i];
    }
}

typedef decltype(kernel_mul_mm_id_impl<mm_block_f32, 1, float, true, half>) kernel_mul_mm_id_t;

template [[host_name("kernel_mul_mm_id_f32_f32")]] kernel kernel_mul_mm_id_t kernel_mul_mm_id_impl<mm_block_f32, 1, float, true, half>;
template [[host_name("kernel_mul_mm_id_f16_f32")]] kernel kernel_mul_mm_id_t kernel_mul_mm_id_impl<mm_block_f16, 1, half, true, half>;
template [[host_name("kernel_mul_mm_id_bf16_f32")]] kernel kernel_mul_mm_id_t kernel_mul_mm_id_impl<mm_block_bf16, 1, bfloat, true, bfloat>;
template [[host_name("kernel_mul_mm_id_q4_0_f32")]] kernel kernel_mul_mm_id_t kernel_mul_mm_id_impl<block_q4_0, 2, float, false, half>;
template [[host_name("kernel_mul_mm_id_q4_1_f32")]] kernel kernel_mul_mm_id_t kernel_mul_mm_id_impl<block_q4_1, 2, float, false, half>;
template [[host_name("kernel_mul_mm_id_q5_0_f32")]] kernel kernel_mul_mm_id_t kernel_mul_mm_id_impl<block_q5_0, 2, float, false, half>;
template [[host_name("kernel_mul_mm_id_q5_1_f32")]] kernel kernel_mul_mm_id_t kernel_mul_mm_id_impl<block_q5_1, 2, float, false, half>;
template [[host_name("kernel_mul_mm_id_q8_0_f32")]] kernel kernel_mul_mm_id_t kernel_mul_mm_id_impl<block_q8_0, 2, float, false, half>;
template [[host_name("kernel_mul_mm_id_q2_K_f32")]] kernel kernel_mul_mm_id_t kernel_mul_mm_id_impl<block_q2_K, 16, float, false, half>;
template [[host_name("kernel_mul_mm_id_q3_K_f32")]] kernel kernel_mul_mm_id_t kernel_mul_mm_id_impl<block_q3_K, 16, float, false, half>;
template [[host_name("kernel_mul_mm_id_q4_K_f32")]] kernel kernel_mul_mm_id_t kernel_mul_mm_id_impl<block_q4_K, 16, float, false, half>;
template [[host_name("kernel_mul_mm_id_q5_K_f32")]] kernel kernel_mul_mm_id_t kernel_mul_mm_id_impl<block_q5_K, 16, float, false, half>;
template [[host_name("kernel_mul_mm_id_q6_K_f32")]] kernel kernel_mul_mm_id_t kernel_mul_mm_id_impl<block_q6_K, 16, float, false, half>;
template [[host_name("kernel_mul_mm_id_q1_0_f32")]] kernel kernel_mul_mm_id_t kernel_mul_mm_id_impl<block_q1_0, 8, float, false, half>;
template [[host_name("kernel_mul_mm_id_q2_0_f32")]] kernel kernel_mul_mm_id_t kernel_mul_mm_id_impl<block_q2_0, 4, float, false, half>;
template [[host_name("kernel_mul_mm_id_mxfp4_f32")]] kernel kernel_mul_mm_id_t kernel_mul_mm_id_impl<block_mxfp4, 2, float, false, half>;
template [[host_name("kernel_mul_mm_id_iq4_nl_f32")]] kernel kernel_mul_mm_id_t kernel_mul_mm_id_impl<block_iq4_nl, 2, float, false, half>;
template [[host_name("kernel_mul_mm_id_iq2_xxs_f32")]] kernel kernel_mul_mm_id_t kernel_mul_mm_id_impl<block_iq2_xxs, 16, float, false, half>;
template [[host_name("kernel_mul_mm_id_iq2_xs_f32")]] kernel kernel_mul_mm_id_t kernel_mul_mm_id_impl<block_iq2_xs, 16, float, false, half>;
template [[host_name("kernel_mul_mm_id_iq2_s_f32")]] kernel kernel_mul_mm_id_t kernel_mul_mm_id_impl<block_iq2_s, 16, float, false, half>;
template [[host_name("kernel_mul_mm_id_iq3_xxs_f32")]] kernel kernel_mul_mm_id_t kernel_mul_mm_id_impl<block_iq3_xxs, 16, float, false, half>;
template [[host_name("kernel_mul_mm_id_iq3_s_f32")]] kernel kernel_mul_mm_id_t kernel_mul_mm_id_impl<block_iq3_s, 16, float, false, half>;
template [[host_name("kernel_mul_mm_id_iq1_s_f32")]] kernel kernel_mul_mm_id_t kernel_mul_mm_id_impl<block_iq1_s, 16, float, false, half>;
template [[host_name("kernel_mul_mm_id_iq1_m_f32")]] kernel kernel_mul_mm_id_t kernel_mul_mm_id_impl<block_iq1_m, 16, float, false, half>;
template [[host_name("kernel_mul_mm_id_iq4_xs_f32")]] kernel kernel_mul_mm_id_t kernel_mul_mm_id_impl<block_iq4_xs, 16, float, false, half>;

// Indexed matrix-vector: threadgroup z serves token z/nei0, slot z%nei0
// with the matrix its id names; an id naming no expert zeroes the rows.
inline bool mv_id_route(constant vorn_metal_kargs_mul_mat_id & args, device const char * src0, device const char * src1,
                        device char * dst, device const char * ids, int z, int r0, int nrows, ushort tiitg, ushort ntg,
                        device const char * thread & x, device const char * thread & y, device float * thread & d) {
    const int tok  = z/args.src2.ne[0];
    const int slot = z%args.src2.ne[0];
    const int id = ((device const int *) (ids + (uint64_t) tok*args.src2.nb[1]))[slot];
    d = (device float *) (dst + ((uint64_t) tok*args.dst.ne[1] + slot)*args.dst.nb[1]);
    if (id < 0 || id >= args.src0.ne[2]) {
        for (int i = tiitg; i < nrows && r0 + i < args.src0.ne[1]; i += ntg) d[r0 + i] = 0.0f;
        return false;
    }
    x = src0 + (uint64_t) id*args.src0.nb[2];
    y = src1 + (uint64_t) (slot%args.src1.ne[1])*args.src1.nb[1] + (uint64_t) tok*args.src1.nb[2];
    return true;
}

template <typename T0, bool V4>
kernel void kernel_mul_mv_id_plain_impl(
        constant vorn_metal_kargs_mul_mat_id & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device const char * src1 [[buffer(2)]],
        device       char * dst  [[buffer(3)]],
        device const char * ids  [[buffer(4)]],
        threadgroup  char * shmem [[threadgroup(0)]],
        uint3  tgpig [[threadgroup_position_in_grid]],
        ushort tiitg [[thread_index_in_threadgroup]],
        ushort sgitg [[simdgroup_index_in_threadgroup]],
        ushort tiisg [[thread_index_in_simdgroup]]) {
    const short nsg = FC_mul_mv_nsg;
    const int r0 = tgpig.x*2;
    device const char * x = src0;
    device const char * y = src1;
    device float * d = (device float *) dst;
    if (!mv_id_route(args, src0, src1, dst, ids, tgpig.z, r0, 2, tiitg, (ushort) (32*nsg), x, y, d)) {
        return;
    }
    mul_mv_plain_rows<T0, float, V4>(x, args.src0.nb[1], args.src0.ne[0], args.src0.ne[1], r0, (device const float *) y, d,
                                     (threadgroup float *) shmem, nsg, sgitg, tiisg);
}

template <typename B, short NL, short NR0, bool SPLIT>
kernel void kernel_mul_mv_id_q_impl(
        constant vorn_metal_kargs_mul_mat_id & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device const char * src1 [[buffer(2)]],
        device       char * dst  [[buffer(3)]],
        device const char * ids  [[buffer(4)]],
        threadgroup  char * shmem [[threadgroup(0)]],
        uint3  tgpig [[threadgroup_position_in_grid]],
        ushort tiitg [[thread_index_in_threadgroup]],
        ushort sgitg [[simdgroup_index_in_threadgroup]],
        ushort tiisg [[thread_index_in_simdgroup]]) {
    const short nsg = FC_mul_mv_nsg;
    const int nrows = SPLIT ? NR0 : NR0*nsg;
    const int r0 = tgpig.x*nrows;
    device const char * x = src0;
    device const char * y = src1;
    device float * d = (device float *) dst;
    if (!mv_id_route(args, src0, src1, dst, ids, tgpig.z, r0, nrows, tiitg, (ushort) (32*nsg), x, y, d)) {
        return;
    }
    mul_mv_q_rows<B, NL, NR0, SPLIT>(x, args.src0.nb[1], args.src0.ne[0], args.src0.ne[1], r0, (device const float *) y, d,
                                     (threadgroup float *) shmem, nsg, sgitg, tiisg);
}

typedef decltype(kernel_mul_mv_id_plain_impl<float, false>) kernel_mul_mv_id_plain_t;
typedef decltype(kernel_mul_mv_id_q_impl<block_q4_0, 2, 4, false>) kernel_mul_mv_id_q_t;

template [[host_name("kernel_mul_mv_id_f32_f32")]]    kernel kernel_mul_mv_id_plain_t kernel_mul_mv_id_plain_impl<float,  false>;
template [[host_name("kernel_mul_mv_id_f32_f32_4")]]  kernel kernel_mul_mv_id_plain_t kernel_mul_mv_id_plain_impl<float,  true>;
template [[host_name("kernel_mul_mv_id_f16_f32")]]    kernel kernel_mul_mv_id_plain_t kernel_mul_mv_id_plain_impl<half,   false>;
template [[host_name("kernel_mul_mv_id_f16_f32_4")]]  kernel kernel_mul_mv_id_plain_t kernel_mul_mv_id_plain_impl<half,   true>;
template [[host_name("kernel_mul_mv_id_bf16_f32")]]   kernel kernel_mul_mv_id_plain_t kernel_mul_mv_id_plain_impl<bfloat, false>;
template [[host_name("kernel_mul_mv_id_bf16_f32_4")]] kernel kernel_mul_mv_id_plain_t kernel_mul_mv_id_plain_impl<bfloat, true>;

template [[host_name("kernel_mul_mv_id_q4_0_f32")]] kernel kernel_mul_mv_id_q_t kernel_mul_mv_id_q_impl<block_q4_0, 2,  N_R0_Q4_0, false>;
template [[host_name("kernel_mul_mv_id_q4_1_f32")]] kernel kernel_mul_mv_id_q_t kernel_mul_mv_id_q_impl<block_q4_1, 2,  N_R0_Q4_1, false>;
template [[host_name("kernel_mul_mv_id_q5_0_f32")]] kernel kernel_mul_mv_id_q_t kernel_mul_mv_id_q_impl<block_q5_0, 2,  N_R0_Q5_0, false>;
template [[host_name("kernel_mul_mv_id_q5_1_f32")]] kernel kernel_mul_mv_id_q_t kernel_mul_mv_id_q_impl<block_q5_1, 2,  N_R0_Q5_1, false>;
template [[host_name("kernel_mul_mv_id_q8_0_f32")]] kernel kernel_mul_mv_id_q_t kernel_mul_mv_id_q_impl<block_q8_0, 2,  N_R0_Q8_0, true>;
template [[host_name("kernel_mul_mv_id_q2_K_f32")]] kernel kernel_mul_mv_id_q_t kernel_mul_mv_id_q_impl<block_q2_K, 16, N_R0_Q2_K, false>;
template [[host_name("kernel_mul_mv_id_q3_K_f32")]] kernel kernel_mul_mv_id_q_t kernel_mul_mv_id_q_impl<block_q3_K, 16, N_R0_Q3_K, false>;
template [[host_name("kernel_mul_mv_id_q4_K_f32")]] kernel kernel_mul_mv_id_q_t kernel_mul_mv_id_q_impl<block_q4_K, 16, N_R0_Q4_K, false>;
template [[host_name("kernel_mul_mv_id_q5_K_f32")]] kernel kernel_mul_mv_id_q_t kernel_mul_mv_id_q_impl<block_q5_K, 16, N_R0_Q5_K, false>;
template [[host_name("kernel_mul_mv_id_q6_K_f32")]] kernel kernel_mul_mv_id_q_t kernel_mul_mv_id_q_impl<block_q6_K, 16, N_R0_Q6_K, false>;
template [[host_name("kernel_mul_mv_id_q1_0_f32")]] kernel kernel_mul_mv_id_q_t kernel_mul_mv_id_q_impl<block_q1_0, 8, N_R0_Q1_0, false>;
template [[host_name("kernel_mul_mv_id_q2_0_f32")]] kernel kernel_mul_mv_id_q_t kernel_mul_mv_id_q_impl<block_q2_0, 4, N_R0_Q2_0, false>;
template [[host_name("kernel_mul_mv_id_mxfp4_f32")]] kernel kernel_mul_mv_id_q_t kernel_mul_mv_id_q_impl<block_mxfp4, 2, N_R0_MXFP4, false>;
template [[host_name("kernel_mul_mv_id_iq4_nl_f32")]] kernel kernel_mul_mv_id_q_t kernel_mul_mv_id_q_impl<block_iq4_nl, 2, N_R0_IQ4_NL, false>;
template [[host_name("kernel_mul_mv_id_iq2_xxs_f32")]] kernel kernel_mul_mv_id_q_t kernel_mul_mv_id_q_impl<block_iq2_xxs, 16, N_R0_IQ2_XXS, false>;
template [[host_name("kernel_mul_mv_id_iq2_xs_f32")]] kernel kernel_mul_mv_id_q_t kernel_mul_mv_id_q_impl<block_iq2_xs, 16, N_R0_IQ2_XS, false>;
template [[host_name("kernel_mul_mv_id_iq2_s_f32")]] kernel kernel_mul_mv_id_q_t kernel_mul_mv_id_q_impl<block_iq2_s, 16, N_R0_IQ2_S, false>;
template [[host_name("kernel_mul_mv_id_iq3_xxs_f32")]] kernel kernel_mul_mv_id_q_t kernel_mul_mv_id_q_impl<block_iq3_xxs, 16, N_R0_IQ3_XXS, false>;
template [[host_name("kernel_mul_mv_id_iq3_s_f32")]] kernel kernel_mul_mv_id_q_t kernel_mul_mv_id_q_impl<block_iq3_s, 16, N_R0_IQ3_S, false>;
template [[host_name("kernel_mul_mv_id_iq1_s_f32")]] kernel kernel_mul_mv_id_q_t kernel_mul_mv_id_q_impl<block_iq1_s, 16, N_R0_IQ1_S, false>;
template [[host_name("kernel_mul_mv_id_iq1_m_f32")]] kernel kernel_mul_mv_id_q_t kernel_mul_mv_id_q_impl<block_iq1_m, 16, N_R0_IQ1_M, false>;
template [[host_name("kernel_mul_mv_id_iq4_xs_f32")]] kernel kernel_mul_mv_id_q_t kernel_mul_mv_id_q_impl<block_iq4_xs, 16, N_R0_IQ4_XS, false>;
