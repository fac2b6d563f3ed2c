// Row normalisations: one row per threadgroup, the sums reduced per
// simdgroup and then across the simdgroups through threadgroup memory.

inline float norm_sqr(float x) { return x*x; }
inline float norm_sqr(float4 x) { return dot(x, x); }

// F: 1 plain, 2 times a multiplier, 3 times a multiplier plus an addend.
template <typename T, short F>
kernel void kernel_rms_norm_fuse_impl(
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
    if (sgitg == 0) {
        shmem_f32[tiisg] = 0.0f;
    }

    const int i01 = tgpig.x;
    const int i02 = tgpig.y;
    const int i03 = tgpig.z;

    device const T * x = (device const T *) (src0 + i03*args.nbf3[0] + i02*args.nbf2[0] + i01*args.nbf1[0]);
    device const T * f0 = (device const T *) (src1_0 + (i03%args.nef3[1])*args.nbf3[1] + (i02%args.nef2[1])*args.nbf2[1] + (i01%args.nef1[1])*args.nbf1[1]);
    device const T * f1 = (device const T *) (src1_1 + (i03%args.nef3[2])*args.nbf3[2] + (i02%args.nef2[2])*args.nbf2[2] + (i01%args.nef1[2])*args.nbf1[2]);

    float sumf = 0.0f;
    for (int i00 = tpitg.x; i00 < args.ne00_t; i00 += ntg.x) {
        sumf += norm_sqr(x[i00]);
    }
    sumf = simd_sum(sumf);

    threadgroup_barrier(mem_flags::mem_threadgroup);
    if (tiisg == 0) {
        shmem_f32[sgitg] = sumf;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    sumf = shmem_f32[tiisg];
    sumf = simd_sum(sumf);

    const float mean  = sumf/args.ne00;
    const float scale = 1.0f/sqrt(mean + args.eps);

    device T * y = (device T *) (dst + i03*args.nb3 + i02*args.nb2 + i01*args.nb1);
    for (int i00 = tpitg.x; i00 < args.ne00_t; i00 += ntg.x) {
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
}

typedef decltype(kernel_rms_norm_fuse_impl<float, 1>) kernel_rms_norm_fuse_t;

template [[host_name("kernel_rms_norm_f32")]]           kernel kernel_rms_norm_fuse_t kernel_rms_norm_fuse_impl<float,  1>;
template [[host_name("kernel_rms_norm_mul_f32")]]       kernel kernel_rms_norm_fuse_t kernel_rms_norm_fuse_impl<float,  2>;
template [[host_name("kernel_rms_norm_mul_add_f32")]]   kernel kernel_rms_norm_fuse_t kernel_rms_norm_fuse_impl<float,  3>;
template [[host_name("kernel_rms_norm_f32_4")]]         kernel kernel_rms_norm_fuse_t kernel_rms_norm_fuse_impl<float4, 1>;
template [[host_name("kernel_rms_norm_mul_f32_4")]]     kernel kernel_rms_norm_fuse_t kernel_rms_norm_fuse_impl<float4, 2>;
template [[host_name("kernel_rms_norm_mul_add_f32_4")]] kernel kernel_rms_norm_fuse_t kernel_rms_norm_fuse_impl<float4, 3>;
