// Copies with type conversion, row lookups and row stores. Indices that
// name no row are never followed: a lookup writes a zero row, a store skips
// its row, so a bad token id or cache slot touches no other memory.

// The conversion of one element: plain, except float to int32, which
// saturates and takes NaN to 0 as the CPU's conversion does.
template <typename T1, typename T0>
inline void cpy_store(device T1 * y, T0 x) {
    *y = (T1) x;
}

inline void cpy_store(device int32_t * y, float x) {
    *y = f32_to_i32_sat(x);
}

// Element n of a tensor of shape s in row-major order, addressed by its
// strides, the first taken as nb0.
inline ulong cpy_offset(int64_t n, constant vorn_metal_shape64 & s, uint64_t nb0) {
    const int64_t i0 = n % s.ne[0];
    n /= s.ne[0];
    const int64_t i1 = n % s.ne[1];
    n /= s.ne[1];
    const int64_t i2 = n % s.ne[2];
    const int64_t i3 = n / s.ne[2];
    return i0*nb0 + i1*s.nb[1] + i2*s.nb[2] + i3*s.nb[3];
}

// Work item i00 of source row i01 in either geometry: one row per
// threadgroup in chunks (ntg.y == 1), or ntg.y rows of one item per thread.
inline bool cpy_item(constant vorn_metal_kargs_cpy & args, uint3 tgpig, ushort3 tpitg, ushort3 ntg,
                     thread int64_t & i01, thread int64_t & i00) {
    if (ntg.y == 1) {
        i01 = tgpig.x % args.src0.ne[1];
        i00 = (int64_t) (tgpig.x / args.src0.ne[1])*ntg.x + tpitg.x;
    } else {
        i01 = (int64_t) tgpig.x*ntg.y + tpitg.y;
        i00 = tpitg.x;
    }
    return i01 < args.src0.ne[1] && i00 < args.nk0;
}

// Plain to plain: one element per item; the element's own linear index is
// split by the destination's extents, so any two shapes of one element count
// copy in row-major order.
template <typename T0, typename T1>
kernel void kernel_cpy_t_t(
        constant vorn_metal_kargs_cpy & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device       char * dst  [[buffer(2)]],
        uint3   tgpig [[threadgroup_position_in_grid]],
        ushort3 tpitg [[thread_position_in_threadgroup]],
        ushort3 ntg   [[threads_per_threadgroup]]) {
    int64_t i01, i00;
    if (!cpy_item(args, tgpig, tpitg, ntg, i01, i00)) {
        return;
    }
    const int64_t i02 = tgpig.y;
    const int64_t i03 = tgpig.z;
    const int64_t n = ((i03*args.src0.ne[2] + i02)*args.src0.ne[1] + i01)*args.src0.ne[0] + i00;
    device const T0 * x = (device const T0 *) (src0 + i03*args.src0.nb[3] + i02*args.src0.nb[2] + i01*args.src0.nb[1] + i00*args.src0.nb[0]);
    device T1 * y = (device T1 *) (dst + cpy_offset(n, args.dst, args.dst.nb[0]));
    cpy_store(y, *x);
}

typedef decltype(kernel_cpy_t_t<float, float>) kernel_cpy_t;

template [[host_name("kernel_cpy_f32_f32")]]   kernel kernel_cpy_t kernel_cpy_t_t<float,   float>;
template [[host_name("kernel_cpy_f32_f16")]]   kernel kernel_cpy_t kernel_cpy_t_t<float,   half>;
template [[host_name("kernel_cpy_f32_i32")]]   kernel kernel_cpy_t kernel_cpy_t_t<float,   int32_t>;
template [[host_name("kernel_cpy_i32_f32")]]   kernel kernel_cpy_t kernel_cpy_t_t<int32_t, float>;
template [[host_name("kernel_cpy_i32_i32")]]   kernel kernel_cpy_t kernel_cpy_t_t<int32_t, int32_t>;
template [[host_name("kernel_cpy_f16_f32")]]   kernel kernel_cpy_t kernel_cpy_t_t<half,    float>;
template [[host_name("kernel_cpy_f16_f16")]]   kernel kernel_cpy_t kernel_cpy_t_t<half,    half>;
#if defined(VORN_METAL_HAS_BF16)
template [[host_name("kernel_cpy_f32_bf16")]]  kernel kernel_cpy_t kernel_cpy_t_t<float,   bfloat>;
template [[host_name("kernel_cpy_bf16_f32")]]  kernel kernel_cpy_t kernel_cpy_t_t<bfloat,  float>;
template [[host_name("kernel_cpy_bf16_bf16")]] kernel kernel_cpy_t kernel_cpy_t_t<bfloat,  bfloat>;
#endif

// Floats to blocks: item i00 quantises QK consecutive values of the row
// (read through the source's strides) into block i00 of the destination
// row; the encoder has checked that both rows have the same length.
template <typename block_q, short QK, void (*quantize_func)(thread const float *, device block_q &)>
kernel void kernel_cpy_f32_q(
        constant vorn_metal_kargs_cpy & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device       char * dst  [[buffer(2)]],
        uint3   tgpig [[threadgroup_position_in_grid]],
        ushort3 tpitg [[thread_position_in_threadgroup]],
        ushort3 ntg   [[threads_per_threadgroup]]) {
    int64_t i01, i00;
    if (!cpy_item(args, tgpig, tpitg, ntg, i01, i00)) {
        return;
    }
    const int64_t i02 = tgpig.y;
    const int64_t i03 = tgpig.z;
    const int64_t n = ((i03*args.src0.ne[2] + i02)*args.src0.ne[1] + i01)*args.src0.ne[0];
    device const char * x = src0 + i03*args.src0.nb[3] + i02*args.src0.nb[2] + i01*args.src0.nb[1];
    float xs[QK];
    for (int k = 0; k < QK; ++k) {
        xs[k] = *((device const float *) (x + (QK*i00 + k)*args.src0.nb[0]));
    }
    device block_q * y = (device block_q *) (dst + cpy_offset(n, args.dst, 0));
    quantize_func(xs, y[i00]);
}

typedef decltype(kernel_cpy_f32_q<block_q8_0, QK8_0, quantize_q8_0>) kernel_cpy_f32_q_t;

template [[host_name("kernel_cpy_f32_q8_0")]]   kernel kernel_cpy_f32_q_t kernel_cpy_f32_q<block_q8_0,   QK8_0,  quantize_q8_0>;
template [[host_name("kernel_cpy_f32_q1_0")]]   kernel kernel_cpy_f32_q_t kernel_cpy_f32_q<block_q1_0,   QK1_0,  quantize_q1_0>;
template [[host_name("kernel_cpy_f32_q2_0")]]   kernel kernel_cpy_f32_q_t kernel_cpy_f32_q<block_q2_0,   QK2_0,  quantize_q2_0>;
template [[host_name("kernel_cpy_f32_q4_0")]]   kernel kernel_cpy_f32_q_t kernel_cpy_f32_q<block_q4_0,   QK4_0,  quantize_q4_0>;
template [[host_name("kernel_cpy_f32_q4_1")]]   kernel kernel_cpy_f32_q_t kernel_cpy_f32_q<block_q4_1,   QK4_1,  quantize_q4_1>;
template [[host_name("kernel_cpy_f32_q5_0")]]   kernel kernel_cpy_f32_q_t kernel_cpy_f32_q<block_q5_0,   QK5_0,  quantize_q5_0>;
template [[host_name("kernel_cpy_f32_q5_1")]]   kernel kernel_cpy_f32_q_t kernel_cpy_f32_q<block_q5_1,   QK5_1,  quantize_q5_1>;
template [[host_name("kernel_cpy_f32_iq4_nl")]] kernel kernel_cpy_f32_q_t kernel_cpy_f32_q<block_iq4_nl, QK4_NL, quantize_iq4_nl>;

// Blocks to floats: item i00 dequantises step i00 % nl of block i00 / nl,
// each of its 16 values placed by its own linear index.
template <typename block_q, short nl, void (*dequantize_func)(device const block_q *, short, thread float4x4 &), typename T>
kernel void kernel_cpy_q_t(
        constant vorn_metal_kargs_cpy & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device       char * dst  [[buffer(2)]],
        uint3   tgpig [[threadgroup_position_in_grid]],
        ushort3 tpitg [[thread_position_in_threadgroup]],
        ushort3 ntg   [[threads_per_threadgroup]]) {
    int64_t i01, i00;
    if (!cpy_item(args, tgpig, tpitg, ntg, i01, i00)) {
        return;
    }
    const int64_t i02 = tgpig.y;
    const int64_t i03 = tgpig.z;
    device const block_q * x = (device const block_q *) (src0 + i03*args.src0.nb[3] + i02*args.src0.nb[2] + i01*args.src0.nb[1]);
    float4x4 r;
    dequantize_func(x + i00/nl, (short) (i00%nl), r);
    const int64_t n = ((i03*args.src0.ne[2] + i02)*args.src0.ne[1] + i01)*args.src0.ne[0] + 16*i00;
    for (int k = 0; k < 16; ++k) {
        device T * y = (device T *) (dst + cpy_offset(n + k, args.dst, args.dst.nb[0]));
        *y = (T) r[k/4][k%4];
    }
}

typedef decltype(kernel_cpy_q_t<block_q8_0, 2, dequantize_q8_0, float>) kernel_cpy_q_t_t;

template [[host_name("kernel_cpy_q1_0_f32")]] kernel kernel_cpy_q_t_t kernel_cpy_q_t<block_q1_0, 8, dequantize_q1_0, float>;
template [[host_name("kernel_cpy_q1_0_f16")]] kernel kernel_cpy_q_t_t kernel_cpy_q_t<block_q1_0, 8, dequantize_q1_0, half>;
template [[host_name("kernel_cpy_q2_0_f32")]] kernel kernel_cpy_q_t_t kernel_cpy_q_t<block_q2_0, 4, dequantize_q2_0, float>;
template [[host_name("kernel_cpy_q2_0_f16")]] kernel kernel_cpy_q_t_t kernel_cpy_q_t<block_q2_0, 4, dequantize_q2_0, half>;
template [[host_name("kernel_cpy_q4_0_f32")]] kernel kernel_cpy_q_t_t kernel_cpy_q_t<block_q4_0, 2, dequantize_q4_0, float>;
template [[host_name("kernel_cpy_q4_0_f16")]] kernel kernel_cpy_q_t_t kernel_cpy_q_t<block_q4_0, 2, dequantize_q4_0, half>;
template [[host_name("kernel_cpy_q4_1_f32")]] kernel kernel_cpy_q_t_t kernel_cpy_q_t<block_q4_1, 2, dequantize_q4_1, float>;
template [[host_name("kernel_cpy_q4_1_f16")]] kernel kernel_cpy_q_t_t kernel_cpy_q_t<block_q4_1, 2, dequantize_q4_1, half>;
template [[host_name("kernel_cpy_q5_0_f32")]] kernel kernel_cpy_q_t_t kernel_cpy_q_t<block_q5_0, 2, dequantize_q5_0, float>;
template [[host_name("kernel_cpy_q5_0_f16")]] kernel kernel_cpy_q_t_t kernel_cpy_q_t<block_q5_0, 2, dequantize_q5_0, half>;
template [[host_name("kernel_cpy_q5_1_f32")]] kernel kernel_cpy_q_t_t kernel_cpy_q_t<block_q5_1, 2, dequantize_q5_1, float>;
template [[host_name("kernel_cpy_q5_1_f16")]] kernel kernel_cpy_q_t_t kernel_cpy_q_t<block_q5_1, 2, dequantize_q5_1, half>;
template [[host_name("kernel_cpy_q8_0_f32")]] kernel kernel_cpy_q_t_t kernel_cpy_q_t<block_q8_0, 2, dequantize_q8_0, float>;
template [[host_name("kernel_cpy_q8_0_f16")]] kernel kernel_cpy_q_t_t kernel_cpy_q_t<block_q8_0, 2, dequantize_q8_0, half>;

// ---------------------------------------------------------------- row lookups

// The index of destination row (i10, i11, i12), and whether it names a row.
inline bool get_rows_index(constant vorn_metal_kargs_rows & args, device const char * src1, int32_t i10, int32_t i11,
                           int32_t i12, thread int32_t & r) {
    r = *((device const int32_t *) (src1 + i12*args.src1.nb[2] + i11*args.src1.nb[1] + i10*args.src1.nb[0]));
    return r >= 0 && r < args.src0.ne[1];
}

template <typename T0, typename T>
kernel void kernel_get_rows_f(
        constant vorn_metal_kargs_rows & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device const char * src1 [[buffer(2)]],
        device       char * dst  [[buffer(3)]],
        uint3   tgpig [[threadgroup_position_in_grid]],
        ushort  tiitg [[thread_index_in_threadgroup]],
        ushort3 ntg   [[threads_per_threadgroup]]) {
    const int32_t i10 = tgpig.x % args.src1.ne[0];
    const int32_t ich = tgpig.x / args.src1.ne[0];
    const int32_t i11 = tgpig.y;
    const int32_t i12 = tgpig.z;
    const int32_t ind = ich*ntg.x + tiitg;
    if (ind >= args.nk0) {
        return;
    }
    device T * y = (device T *) (dst + i12*args.dst.nb[3] + i11*args.dst.nb[2] + i10*args.dst.nb[1]);
    int32_t r;
    if (!get_rows_index(args, src1, i10, i11, i12, r)) {
        y[ind] = (T) 0;
        return;
    }
    device const T0 * x = (device const T0 *) (src0 + i12*args.src0.nb[3] + i11*args.src0.nb[2] + (uint64_t) r*args.src0.nb[1]);
    y[ind] = (T) x[ind];
}

typedef decltype(kernel_get_rows_f<float, float>) kernel_get_rows_f_t;

template [[host_name("kernel_get_rows_f32")]]  kernel kernel_get_rows_f_t kernel_get_rows_f<float,   float>;
template [[host_name("kernel_get_rows_f16")]]  kernel kernel_get_rows_f_t kernel_get_rows_f<half,    float>;
template [[host_name("kernel_get_rows_i32")]]  kernel kernel_get_rows_f_t kernel_get_rows_f<int32_t, int32_t>;
#if defined(VORN_METAL_HAS_BF16)
template [[host_name("kernel_get_rows_bf16")]] kernel kernel_get_rows_f_t kernel_get_rows_f<bfloat,  float>;
#endif

// Quantised tables: one 16-value step per item, dequantised to F32.
template <typename block_q, short nl, void (*dequantize_func)(device const block_q *, short, thread float4x4 &)>
kernel void kernel_get_rows_q(
        constant vorn_metal_kargs_rows & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device const char * src1 [[buffer(2)]],
        device       char * dst  [[buffer(3)]],
        uint3   tgpig [[threadgroup_position_in_grid]],
        ushort  tiitg [[thread_index_in_threadgroup]],
        ushort3 ntg   [[threads_per_threadgroup]]) {
    const int32_t i10 = tgpig.x % args.src1.ne[0];
    const int32_t ich = tgpig.x / args.src1.ne[0];
    const int32_t i11 = tgpig.y;
    const int32_t i12 = tgpig.z;
    const int32_t ind = ich*ntg.x + tiitg;
    if (ind >= args.nk0) {
        return;
    }
    device float * y = (device float *) (dst + i12*args.dst.nb[3] + i11*args.dst.nb[2] + i10*args.dst.nb[1]) + 16*ind;
    int32_t r;
    if (!get_rows_index(args, src1, i10, i11, i12, r)) {
        for (int k = 0; k < 16; ++k) {
            y[k] = 0.0f;
        }
        return;
    }
    device const block_q * x = (device const block_q *) (src0 + i12*args.src0.nb[3] + i11*args.src0.nb[2] + (uint64_t) r*args.src0.nb[1]);
    float4x4 temp;
    dequantize_func(x + ind/nl, (short) (ind%nl), temp);
    for (int k = 0; k < 16; ++k) {
        y[k] = temp[k/4][k%4];
    }
}

typedef decltype(kernel_get_rows_q<block_q4_0, 2, dequantize_q4_0>) kernel_get_rows_q_t;

template [[host_name("kernel_get_rows_q1_0")]]    kernel kernel_get_rows_q_t kernel_get_rows_q<block_q1_0,    8,     dequantize_q1_0>;
template [[host_name("kernel_get_rows_q2_0")]]    kernel kernel_get_rows_q_t kernel_get_rows_q<block_q2_0,    4,     dequantize_q2_0>;
template [[host_name("kernel_get_rows_q4_0")]]    kernel kernel_get_rows_q_t kernel_get_rows_q<block_q4_0,    2,     dequantize_q4_0>;
template [[host_name("kernel_get_rows_q4_1")]]    kernel kernel_get_rows_q_t kernel_get_rows_q<block_q4_1,    2,     dequantize_q4_1>;
template [[host_name("kernel_get_rows_q5_0")]]    kernel kernel_get_rows_q_t kernel_get_rows_q<block_q5_0,    2,     dequantize_q5_0>;
template [[host_name("kernel_get_rows_q5_1")]]    kernel kernel_get_rows_q_t kernel_get_rows_q<block_q5_1,    2,     dequantize_q5_1>;
template [[host_name("kernel_get_rows_q8_0")]]    kernel kernel_get_rows_q_t kernel_get_rows_q<block_q8_0,    2,     dequantize_q8_0>;
template [[host_name("kernel_get_rows_mxfp4")]]   kernel kernel_get_rows_q_t kernel_get_rows_q<block_mxfp4,   2,     dequantize_mxfp4>;
template [[host_name("kernel_get_rows_q2_K")]]    kernel kernel_get_rows_q_t kernel_get_rows_q<block_q2_K,    QK_NL, dequantize_q2_K>;
template [[host_name("kernel_get_rows_q3_K")]]    kernel kernel_get_rows_q_t kernel_get_rows_q<block_q3_K,    QK_NL, dequantize_q3_K>;
template [[host_name("kernel_get_rows_q4_K")]]    kernel kernel_get_rows_q_t kernel_get_rows_q<block_q4_K,    QK_NL, dequantize_q4_K>;
template [[host_name("kernel_get_rows_q5_K")]]    kernel kernel_get_rows_q_t kernel_get_rows_q<block_q5_K,    QK_NL, dequantize_q5_K>;
template [[host_name("kernel_get_rows_q6_K")]]    kernel kernel_get_rows_q_t kernel_get_rows_q<block_q6_K,    QK_NL, dequantize_q6_K>;
template [[host_name("kernel_get_rows_iq2_xxs")]] kernel kernel_get_rows_q_t kernel_get_rows_q<block_iq2_xxs, QK_NL, dequantize_iq2_xxs>;
template [[host_name("kernel_get_rows_iq2_xs")]]  kernel kernel_get_rows_q_t kernel_get_rows_q<block_iq2_xs,  QK_NL, dequantize_iq2_xs>;
template [[host_name("kernel_get_rows_iq3_xxs")]] kernel kernel_get_rows_q_t kernel_get_rows_q<block_iq3_xxs, QK_NL, dequantize_iq3_xxs>;
template [[host_name("kernel_get_rows_iq3_s")]]   kernel kernel_get_rows_q_t kernel_get_rows_q<block_iq3_s,   QK_NL, dequantize_iq3_s>;
template [[host_name("kernel_get_rows_iq2_s")]]   kernel kernel_get_rows_q_t kernel_get_rows_q<block_iq2_s,   QK_NL, dequantize_iq2_s>;
template [[host_name("kernel_get_rows_iq1_s")]]   kernel kernel_get_rows_q_t kernel_get_rows_q<block_iq1_s,   QK_NL, dequantize_iq1_s>;
template [[host_name("kernel_get_rows_iq1_m")]]   kernel kernel_get_rows_q_t kernel_get_rows_q<block_iq1_m,   QK_NL, dequantize_iq1_m>;
template [[host_name("kernel_get_rows_iq4_nl")]]  kernel kernel_get_rows_q_t kernel_get_rows_q<block_iq4_nl,  2,     dequantize_iq4_nl>;
template [[host_name("kernel_get_rows_iq4_xs")]]  kernel kernel_get_rows_q_t kernel_get_rows_q<block_iq4_xs,  QK_NL, dequantize_iq4_xs>;

// ---------------------------------------------------------------- row stores

// Source row i01 of plane (i02, i03) goes to the destination row its index
// names, in the same plane; the threads stride over the row's items.
template <typename TI>
inline bool set_rows_index(constant vorn_metal_kargs_rows & args, device const char * src1, int64_t i01, int64_t i02,
                           int64_t i03, thread int64_t & i1) {
    const int64_t i11 = i02 % args.src1.ne[1];
    const int64_t i12 = i03 % args.src1.ne[2];
    i1 = (int64_t) *((device const TI *) (src1 + i01*args.src1.nb[0] + i11*args.src1.nb[1] + i12*args.src1.nb[2]));
    return i1 >= 0 && i1 < args.dst.ne[1];
}

template <typename T0, typename TI, typename T1>
kernel void kernel_set_rows_f(
        constant vorn_metal_kargs_rows & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device const char * src1 [[buffer(2)]],
        device       char * dst  [[buffer(3)]],
        uint3   tgpig [[threadgroup_position_in_grid]],
        ushort3 tpitg [[thread_position_in_threadgroup]],
        ushort3 ntg   [[threads_per_threadgroup]]) {
    const int64_t i03 = tgpig.z;
    const int64_t i02 = tgpig.y;
    const int64_t i01 = (int64_t) tgpig.x*ntg.y + tpitg.y;
    if (i01 >= args.src0.ne[1]) {
        return;
    }
    int64_t i1;
    if (!set_rows_index<TI>(args, src1, i01, i02, i03, i1)) {
        return;
    }
    device const T0 * x = (device const T0 *) (src0 + i01*args.src0.nb[1] + i02*args.src0.nb[2] + i03*args.src0.nb[3]);
    device T1 * y = (device T1 *) (dst + i1*args.dst.nb[1] + i02*args.dst.nb[2] + i03*args.dst.nb[3]);
    for (int ind = tpitg.x; ind < args.nk0; ind += ntg.x) {
        y[ind] = (T1) x[ind];
    }
}

template <typename TI, typename block_q, void (*quantize_func)(thread const float *, device block_q &)>
kernel void kernel_set_rows_q32(
        constant vorn_metal_kargs_rows & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device const char * src1 [[buffer(2)]],
        device       char * dst  [[buffer(3)]],
        uint3   tgpig [[threadgroup_position_in_grid]],
        ushort3 tpitg [[thread_position_in_threadgroup]],
        ushort3 ntg   [[threads_per_threadgroup]]) {
    const int64_t i03 = tgpig.z;
    const int64_t i02 = tgpig.y;
    const int64_t i01 = (int64_t) tgpig.x*ntg.y + tpitg.y;
    if (i01 >= args.src0.ne[1]) {
        return;
    }
    int64_t i1;
    if (!set_rows_index<TI>(args, src1, i01, i02, i03, i1)) {
        return;
    }
    device const float * x = (device const float *) (src0 + i01*args.src0.nb[1] + i02*args.src0.nb[2] + i03*args.src0.nb[3]);
    device block_q * y = (device block_q *) (dst + i1*args.dst.nb[1] + i02*args.dst.nb[2] + i03*args.dst.nb[3]);
    for (int ind = tpitg.x; ind < args.nk0; ind += ntg.x) {
        float xs[32];
        for (int k = 0; k < 32; ++k) {
            xs[k] = x[32*ind + k];
        }
        quantize_func(xs, y[ind]);
    }
}

typedef decltype(kernel_set_rows_f<float, int64_t, float>) kernel_set_rows_f_t;
typedef decltype(kernel_set_rows_q32<int64_t, block_q8_0, quantize_q8_0>) kernel_set_rows_q32_t;

template [[host_name("kernel_set_rows_f32_i64_f32")]]    kernel kernel_set_rows_f_t kernel_set_rows_f<float, int64_t, float>;
template [[host_name("kernel_set_rows_f32_i32_f32")]]    kernel kernel_set_rows_f_t kernel_set_rows_f<float, int32_t, float>;
template [[host_name("kernel_set_rows_f32_i64_f16")]]    kernel kernel_set_rows_f_t kernel_set_rows_f<float, int64_t, half>;
template [[host_name("kernel_set_rows_f32_i32_f16")]]    kernel kernel_set_rows_f_t kernel_set_rows_f<float, int32_t, half>;
template [[host_name("kernel_set_rows_f16_i64_f16")]]    kernel kernel_set_rows_f_t kernel_set_rows_f<half,  int64_t, half>;
template [[host_name("kernel_set_rows_f16_i32_f16")]]    kernel kernel_set_rows_f_t kernel_set_rows_f<half,  int32_t, half>;
#if defined(VORN_METAL_HAS_BF16)
template [[host_name("kernel_set_rows_f32_i64_bf16")]]   kernel kernel_set_rows_f_t kernel_set_rows_f<float,  int64_t, bfloat>;
template [[host_name("kernel_set_rows_f32_i32_bf16")]]   kernel kernel_set_rows_f_t kernel_set_rows_f<float,  int32_t, bfloat>;
template [[host_name("kernel_set_rows_bf16_i64_bf16")]]  kernel kernel_set_rows_f_t kernel_set_rows_f<bfloat, int64_t, bfloat>;
template [[host_name("kernel_set_rows_bf16_i32_bf16")]]  kernel kernel_set_rows_f_t kernel_set_rows_f<bfloat, int32_t, bfloat>;
#endif
template [[host_name("kernel_set_rows_f32_i64_q8_0")]]   kernel kernel_set_rows_q32_t kernel_set_rows_q32<int64_t, block_q8_0,   quantize_q8_0>;
template [[host_name("kernel_set_rows_f32_i32_q8_0")]]   kernel kernel_set_rows_q32_t kernel_set_rows_q32<int32_t, block_q8_0,   quantize_q8_0>;
template [[host_name("kernel_set_rows_f32_i64_q4_0")]]   kernel kernel_set_rows_q32_t kernel_set_rows_q32<int64_t, block_q4_0,   quantize_q4_0>;
template [[host_name("kernel_set_rows_f32_i32_q4_0")]]   kernel kernel_set_rows_q32_t kernel_set_rows_q32<int32_t, block_q4_0,   quantize_q4_0>;
template [[host_name("kernel_set_rows_f32_i64_q4_1")]]   kernel kernel_set_rows_q32_t kernel_set_rows_q32<int64_t, block_q4_1,   quantize_q4_1>;
template [[host_name("kernel_set_rows_f32_i32_q4_1")]]   kernel kernel_set_rows_q32_t kernel_set_rows_q32<int32_t, block_q4_1,   quantize_q4_1>;
template [[host_name("kernel_set_rows_f32_i64_q5_0")]]   kernel kernel_set_rows_q32_t kernel_set_rows_q32<int64_t, block_q5_0,   quantize_q5_0>;
template [[host_name("kernel_set_rows_f32_i32_q5_0")]]   kernel kernel_set_rows_q32_t kernel_set_rows_q32<int32_t, block_q5_0,   quantize_q5_0>;
template [[host_name("kernel_set_rows_f32_i64_q5_1")]]   kernel kernel_set_rows_q32_t kernel_set_rows_q32<int64_t, block_q5_1,   quantize_q5_1>;
template [[host_name("kernel_set_rows_f32_i32_q5_1")]]   kernel kernel_set_rows_q32_t kernel_set_rows_q32<int32_t, block_q5_1,   quantize_q5_1>;
template [[host_name("kernel_set_rows_f32_i64_iq4_nl")]] kernel kernel_set_rows_q32_t kernel_set_rows_q32<int64_t, block_iq4_nl, quantize_iq4_nl>;
template [[host_name("kernel_set_rows_f32_i32_iq4_nl")]] kernel kernel_set_rows_q32_t kernel_set_rows_q32<int32_t, block_iq4_nl, quantize_iq4_nl>;
