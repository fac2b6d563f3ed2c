// Row normalisations: one row per threadgroup, the sums reduced per
// simdgroup and then across the simdgroups through threadgroup memory.

inline float norm_sqr(float x) { return x*x; }
inline float norm_sqr(float4 x) { return dot(x, x); }
inline float norm_elsum(float x) { return x; }
inline float norm_elsum(float4 x) { return x.x + x.y + x.z + x.w; }

// Two-stage sum over the threadgroup: per simdgroup, then the simdgroups'
// sums through threadgroup memory. Every thread gets the total.
inline float norm_tg_sum(float x, threadgroup float * shmem, ushort sgitg, ushort tiisg) {
    x = simd_sum(x);
    threadgroup_barrier(mem_flags::mem_threadgroup);
    if (sgitg == 0) {
        shmem[tiisg] = 0.0f;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    if (tiisg == 0) {
        shmem[sgitg] = x;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    return simd_sum(shmem[tiisg]);
}

// NORM (RMS false) and RMS_NORM (RMS true). F: 1 plain, 2 times a
// multiplier, 3 times a multiplier plus an addend.
template <typename T, short F, bool RMS>
kernel void kernel_norm_fuse_impl(
        constant vorn_metal_kargs_norm & args [[buffer(0)]],
        device const char * src0   [[buffer(1)]],
        device const char * src1_0 [[buffer(2)]],
        device const char * src1_1 [[buffer(3)]],
        device       char * dst    [[buffer(4)]],
        threadgroup float * shmem_f32 [[threadgroup(0)]],
        uint3   tgpig [[threadgroup_position_in_grid]],
        ushort3 tpitg [[thread_position_in_threadgroup]],
        ushort  sgitg [[simdgroup_index_in_threadgroup]],
        ushort  tiisg [[thread_index_in_simdgroup]],
        ushort3 ntg   [[threads_per_threadgroup]]) {
    const int i01 = tgpig.x;
    const int i02 = tgpig.y;
    const int i03 = tgpig.z;

    device const T * x = (device const T *) (src0 + i03*args.src0.nb[3] + i02*args.src0.nb[2] + i01*args.src0.nb[1]);
    device const T * f0 = (device const T *) (src1_0 + (i03%args.src1.ne[3])*args.src1.nb[3] + (i02%args.src1.ne[2])*args.src1.nb[2] + (i01%args.src1.ne[1])*args.src1.nb[1]);
    device const T * f1 = (device const T *) (src1_1 + (i03%args.src2.ne[3])*args.src2.nb[3] + (i02%args.src2.ne[2])*args.src2.nb[2] + (i01%args.src2.ne[1])*args.src2.nb[1]);
    device       T * y = (device T *) (dst + i03*args.dst.nb[3] + i02*args.dst.nb[2] + i01*args.dst.nb[1]);

    float scale;
    if (RMS) {
        float sumf = 0.0f;
        for (int i00 = tpitg.x; i00 < args.nk0; i00 += ntg.x) {
            sumf += norm_sqr(x[i00]);
        }
        sumf = norm_tg_sum(sumf, shmem_f32, sgitg, tiisg);
        scale = 1.0f/sqrt(sumf/args.src0.ne[0] + args.eps);
        for (int i00 = tpitg.x; i00 < args.nk0; i00 += ntg.x) {
            if (F == 1) {
                y[i00] = x[i00]*scale;
            }
            if (F == 2) {
                y[i00] = x[i00]*scale*f0[i00];
            }
            if (F == 3) {
                y[i00] = x[i00]*scale*f0[i00] + f1[i00];
            }
        }
        return;
    }

    float sumf = 0.0f;
    for (int i00 = tpitg.x; i00 < args.nk0; i00 += ntg.x) {
        sumf += norm_elsum(x[i00]);
    }
    const float mean = norm_tg_sum(sumf, shmem_f32, sgitg, tiisg)/args.src0.ne[0];

    // the centred row goes to the destination first; each thread reads
    // back only what it wrote
    float sum2 = 0.0f;
    for (int i00 = tpitg.x; i00 < args.nk0; i00 += ntg.x) {
        const T d = x[i00] - mean;
        y[i00] = d;
        sum2 += norm_sqr(d);
    }
    const float variance = norm_tg_sum(sum2, shmem_f32, sgitg, tiisg)/args.src0.ne[0];
    scale = 1.0f/sqrt(variance + args.eps);
    for (int i00 = tpitg.x; i00 < args.nk0; i00 += ntg.x) {
        if (F == 1) {
            y[i00] = y[i00]*scale;
        }
        if (F == 2) {
            y[i00] = y[i00]*scale*f0[i00];
        }
        if (F == 3) {
            y[i00] = y[i00]*scale*f0[i00] + f1[i00];
        }
    }
}

typedef decltype(kernel_norm_fuse_impl<float, 1, true>) kernel_norm_fuse_t;

template [[host_name("kernel_rms_norm_f32")]]           kernel kernel_norm_fuse_t kernel_norm_fuse_impl<float,  1, true>;
template [[host_name("kernel_rms_norm_mul_f32")]]       kernel kernel_norm_fuse_t kernel_norm_fuse_impl<float,  2, true>;
template [[host_name("kernel_rms_norm_mul_add_f32")]]   kernel kernel_norm_fuse_t kernel_norm_fuse_impl<float,  3, true>;
template [[host_name("kernel_rms_norm_f32_4")]]         kernel kernel_norm_fuse_t kernel_norm_fuse_impl<float4, 1, true>;
template [[host_name("kernel_rms_norm_mul_f32_4")]]     kernel kernel_norm_fuse_t kernel_norm_fuse_impl<float4, 2, true>;
template [[host_name("kernel_rms_norm_mul_add_f32_4")]] kernel kernel_norm_fuse_t kernel_norm_fuse_impl<float4, 3, true>;
template [[host_name("kernel_norm_f32")]]               kernel kernel_norm_fuse_t kernel_norm_fuse_impl<float,  1, false>;
template [[host_name("kernel_norm_mul_f32")]]           kernel kernel_norm_fuse_t kernel_norm_fuse_impl<float,  2, false>;
template [[host_name("kernel_norm_mul_add_f32")]]       kernel kernel_norm_fuse_t kernel_norm_fuse_impl<float,  3, false>;
template [[host_name("kernel_norm_f32_4")]]             kernel kernel_norm_fuse_t kernel_norm_fuse_impl<float4, 1, false>;
template [[host_name("kernel_norm_mul_f32_4")]]         kernel kernel_norm_fuse_t kernel_norm_fuse_impl<float4, 2, false>;
template [[host_name("kernel_norm_mul_add_f32_4")]]     kernel kernel_norm_fuse_t kernel_norm_fuse_impl<float4, 3, false>;

// L2 normalisation: y = x / max(|x|, eps).
template <typename T>
kernel void kernel_l2_norm_impl(
        constant vorn_metal_kargs_l2_norm & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device       char * dst  [[buffer(2)]],
        threadgroup float * shmem_f32 [[threadgroup(0)]],
        uint3   tgpig [[threadgroup_position_in_grid]],
        ushort3 tpitg [[thread_position_in_threadgroup]],
        ushort  sgitg [[simdgroup_index_in_threadgroup]],
        ushort  tiisg [[thread_index_in_simdgroup]],
        ushort3 ntg   [[threads_per_threadgroup]]) {
    const int i01 = tgpig.x;
    const int i02 = tgpig.y;
    const int i03 = tgpig.z;
    device const T * x = (device const T *) (src0 + i03*args.src0.nb[3] + i02*args.src0.nb[2] + i01*args.src0.nb[1]);
    device       T * y = (device       T *) (dst  + i03*args.dst.nb[3]  + i02*args.dst.nb[2]  + i01*args.dst.nb[1]);

    float sumf = 0.0f;
    for (int i00 = tpitg.x; i00 < args.src0.ne[0]; i00 += ntg.x) {
        sumf += norm_sqr(x[i00]);
    }
    sumf = norm_tg_sum(sumf, shmem_f32, sgitg, tiisg);
    const float scale = 1.0f/max(sqrt(sumf), args.eps);
    for (int i00 = tpitg.x; i00 < args.src0.ne[0]; i00 += ntg.x) {
        y[i00] = x[i00]*scale;
    }
}

typedef decltype(kernel_l2_norm_impl<float>) kernel_l2_norm_t;

template [[host_name("kernel_l2_norm_f32_f32")]]   kernel kernel_l2_norm_t kernel_l2_norm_impl<float>;
template [[host_name("kernel_l2_norm_f32_f32_4")]] kernel kernel_l2_norm_t kernel_l2_norm_impl<float4>;

// Group normalisation of one image: group g covers whole channels, the last
// group possibly fewer, normalised over the elements it holds.
kernel void kernel_group_norm_f32(
        constant vorn_metal_kargs_group_norm & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device       char * dst  [[buffer(2)]],
        threadgroup float * shmem_f32 [[threadgroup(0)]],
        uint    tgpig [[threadgroup_position_in_grid]],
        ushort  tpitg [[thread_index_in_threadgroup]],
        ushort  sgitg [[simdgroup_index_in_threadgroup]],
        ushort  tiisg [[thread_index_in_simdgroup]],
        ushort  ntg   [[threads_per_threadgroup]]) {
    const long ne = args.src0.ne[0]*args.src0.ne[1]*args.src0.ne[2];
    const long gs = args.src0.ne[0]*args.src0.ne[1]*((args.src0.ne[2] + args.ngrp - 1)/args.ngrp);
    const long start = (long) tgpig*gs;
    const long end = min(start + gs, ne);
    if (start >= end) {
        return;
    }
    device const float * x = (device const float *) src0;
    device       float * y = (device       float *) dst;

    float sumf = 0.0f;
    for (long i = start + tpitg; i < end; i += ntg) {
        sumf += x[i];
    }
    const float n = (float) (end - start);
    const float mean = norm_tg_sum(sumf, shmem_f32, sgitg, tiisg)/n;

    float sum2 = 0.0f;
    for (long i = start + tpitg; i < end; i += ntg) {
        const float d = x[i] - mean;
        y[i] = d;
        sum2 += d*d;
    }
    const float variance = norm_tg_sum(sum2, shmem_f32, sgitg, tiisg)/n;
    const float scale = 1.0f/sqrt(variance + args.eps);
    for (long i = start + tpitg; i < end; i += ntg) {
        y[i] = y[i]*scale;
    }
}
