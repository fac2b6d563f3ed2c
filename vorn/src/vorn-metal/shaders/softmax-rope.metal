// Softmax of rows with an optional mask, ALiBi slopes and sinks, and the
// rotary position embeddings in every pairing.

constant bool FC_rope_is_imrope [[function_constant(FC_ROPE + 0)]];
constant bool FC_rope_is_back   [[function_constant(FC_ROPE + 1)]];

// The maximum (MAX true) or sum over the threadgroup; the threadgroup stage
// only when there is more than one simdgroup.
template <bool MAX>
inline float sm_tg_reduce(float x, threadgroup float * buf, ushort sgitg, ushort tiisg, ushort ntg) {
    x = MAX ? simd_max(x) : simd_sum(x);
    if (ntg > N_SIMDWIDTH) {
        threadgroup_barrier(mem_flags::mem_threadgroup);
        if (sgitg == 0) {
            buf[tiisg] = MAX ? -INFINITY : 0.0f;
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
        if (tiisg == 0) {
            buf[sgitg] = x;
        }
        threadgroup_barrier(mem_flags::mem_threadgroup);
        x = buf[tiisg];
        x = MAX ? simd_max(x) : simd_sum(x);
    }
    return x;
}

inline float sm_max4(float4 v) { return max(max(v.x, v.y), max(v.z, v.w)); }
inline float sm_max4(float v) { return v; }
inline float sm_sum4(float4 v) { return v.x + v.y + v.z + v.w; }
inline float sm_sum4(float v) { return v; }

// T: float or float4 (the row in 4-vectors); MT: the mask's element (half
// or float, in the same width).
template <typename T, typename MT>
kernel void kernel_soft_max_impl(
        constant vorn_metal_kargs_soft_max & args [[buffer(0)]],
        device const char * src0  [[buffer(1)]],
        device const char * src1  [[buffer(2)]],
        device const char * src2  [[buffer(3)]],
        device       char * dst   [[buffer(4)]],
        threadgroup float * buf   [[threadgroup(0)]],
        uint3  tgpig [[threadgroup_position_in_grid]],
        ushort tpitg [[thread_index_in_threadgroup]],
        ushort sgitg [[simdgroup_index_in_threadgroup]],
        ushort tiisg [[thread_index_in_simdgroup]],
        ushort ntg   [[threads_per_threadgroup]]) {
    const int i01 = tgpig.x;
    const int i02 = tgpig.y;
    const int i03 = tgpig.z;

    // a mask or sinks bound to the scores' own buffer means none
    const bool has_mask  = src1 != src0;
    const bool has_sinks = src2 != src0;

    device const T  * x  = (device const T *) (src0 + i01*args.src0.nb[1] + i02*args.src0.nb[2] + i03*args.src0.nb[3]);
    device const MT * pm = has_mask ? (device const MT *) (src1 + i01*args.src1.nb[1] + (i02%args.src1.ne[2])*args.src1.nb[2] + (i03%args.src1.ne[3])*args.src1.nb[3]) : nullptr;
    device       T  * y  = (device T *) (dst + i01*args.dst.nb[1] + i02*args.dst.nb[2] + i03*args.dst.nb[3]);

    float slope = 1.0f;
    if (args.max_bias > 0.0f) {
        const int h = i02;
        const float base = h < args.n_head_log2 ? args.m0 : args.m1;
        const int   e    = h < args.n_head_log2 ? h + 1 : 2*(h - args.n_head_log2) + 1;
        slope = pow(base, (float) e);
    }

    float lmax = has_sinks ? ((device const float *) src2)[i02] : -INFINITY;
    for (int i = tpitg; i < args.src0.ne[0]; i += ntg) {
        const T v = x[i]*args.scale + (has_mask ? slope*(T) pm[i] : T(0.0f));
        lmax = max(lmax, sm_max4(v));
    }
    const float mx = sm_tg_reduce<true>(lmax, buf, sgitg, tiisg, ntg);

    float lsum = 0.0f;
    for (int i = tpitg; i < args.src0.ne[0]; i += ntg) {
        const T v = x[i]*args.scale + (has_mask ? slope*(T) pm[i] : T(0.0f));
        const T e = exp(v - mx);
        y[i] = e;
        lsum += sm_sum4(e);
    }
    float sum = sm_tg_reduce<false>(lsum, buf, sgitg, tiisg, ntg);
    if (has_sinks) {
        sum += exp(((device const float *) src2)[i02] - mx);
    }
    const float inv = 1.0f/sum;
    for (int i = tpitg; i < args.src0.ne[0]; i += ntg) {
        y[i] = y[i]*inv;
    }
}

typedef decltype(kernel_soft_max_impl<float, float>) kernel_soft_max_t;

template [[host_name("kernel_soft_max_f16")]]   kernel kernel_soft_max_t kernel_soft_max_impl<float,  half>;
template [[host_name("kernel_soft_max_f32")]]   kernel kernel_soft_max_t kernel_soft_max_impl<float,  float>;
template [[host_name("kernel_soft_max_f16_4")]] kernel kernel_soft_max_t kernel_soft_max_impl<float4, half4>;
template [[host_name("kernel_soft_max_f32_4")]] kernel kernel_soft_max_t kernel_soft_max_impl<float4, float4>;

// YaRN: the pairs whose wavelengths lie between the two correction
// dimensions mix interpolated and extrapolated angles.
inline float rope_yarn_ramp(float low, float high, int i0) {
    const float y = (i0/2 - low)/max(0.001f, high - low);
    return 1.0f - min(1.0f, max(0.0f, y));
}

inline void rope_yarn(float theta_extrap, float freq_scale, float corr_dims[2], int i0, float ext_factor, float mscale,
                      thread float * cos_theta, thread float * sin_theta) {
    const float theta_interp = freq_scale*theta_extrap;
    float theta = theta_interp;
    if (ext_factor != 0.0f) {
        const float ramp_mix = rope_yarn_ramp(corr_dims[0], corr_dims[1], i0)*ext_factor;
        theta = theta_interp*(1.0f - ramp_mix) + theta_extrap*ramp_mix;
        mscale *= 1.0f + 0.1f*log(1.0f/freq_scale);
    }
    *cos_theta = cos(theta)*mscale;
    *sin_theta = sin(theta)*mscale;
}

inline float rope_yarn_corr_factor(int n_dims, int n_ctx_orig, float n_rot, float base) {
    return n_dims*log(n_ctx_orig/(n_rot*2.0f*3.14159265358979f))/(2.0f*log(base));
}

inline void rope_yarn_corr_dims(int n_dims, int n_ctx_orig, float freq_base, float beta_fast, float beta_slow, float dims[2]) {
    dims[0] = max(0.0f, floor(rope_yarn_corr_factor(n_dims, n_ctx_orig, beta_fast, freq_base)));
    dims[1] = min(n_dims - 1.0f, ceil(rope_yarn_corr_factor(n_dims, n_ctx_orig, beta_slow, freq_base)));
}

// K: 0 norm (adjacent pairs), 1 neox (halves), 2 multi (halves, sectioned
// positions), 3 vision (halves of 2*n_dims, sectioned positions).
template <typename T, short K>
kernel void kernel_rope_impl(
        constant vorn_metal_kargs_rope & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device const char * src1 [[buffer(2)]],
        device const char * src2 [[buffer(3)]],
        device       char * dst  [[buffer(4)]],
        uint3  tgpig [[threadgroup_position_in_grid]],
        ushort tptg  [[thread_index_in_threadgroup]],
        ushort ntg   [[threads_per_threadgroup]]) {
    const int i1 = tgpig.x;
    const int i2 = tgpig.y;
    const int i3 = tgpig.z;

    float corr_dims[2];
    rope_yarn_corr_dims(args.n_dims, args.n_ctx_orig, args.freq_base, args.beta_fast, args.beta_slow, corr_dims);

    device const int32_t * pos = (device const int32_t *) src1;
    const int n_rot = K == 3 ? 2*args.n_dims : args.n_dims;
    const float sin_sign = FC_rope_is_back ? -1.0f : 1.0f;

    for (int i0 = 2*tptg; i0 < args.dst.ne[0]; i0 += 2*ntg) {
        if (i0 < n_rot) {
            float p;
            float theta_base;
            if (K == 0 || K == 1) {
                p = (float) pos[i2];
                theta_base = p*pow(args.freq_base, -(float) i0/args.n_dims);
            } else {
                const int sect_dims = args.sect_0 + args.sect_1 + args.sect_2 + args.sect_3;
                const int sector = (i0/2)%sect_dims;
                if (K == 3) {
                    // sections as the CPU reads them: the second starts at sect_0
                    const bool first = sector < args.sect_0;
                    const int pp = first ? sector : sector - args.sect_0;
                    p = (float) (first ? pos[i2] : pos[i2 + args.src0.ne[2]]);
                    theta_base = p*pow(args.freq_base, -2.0f*pp/args.n_dims);
                } else {
                    if (FC_rope_is_imrope) {
                        if (sector%3 == 1 && sector < 3*args.sect_1) {
                            p = (float) pos[i2 + args.src0.ne[2]];
                        } else if (sector%3 == 2 && sector < 3*args.sect_2) {
                            p = (float) pos[i2 + 2*args.src0.ne[2]];
                        } else if (sector%3 == 0 && sector < 3*args.sect_0) {
                            p = (float) pos[i2];
                        } else {
                            p = (float) pos[i2 + 3*args.src0.ne[2]];
                        }
                    } else {
                        if (sector < args.sect_0) {
                            p = (float) pos[i2];
                        } else if (sector < args.sect_0 + args.sect_1) {
                            p = (float) pos[i2 + args.src0.ne[2]];
                        } else if (sector < args.sect_0 + args.sect_1 + args.sect_2) {
                            p = (float) pos[i2 + 2*args.src0.ne[2]];
                        } else {
                            p = (float) pos[i2 + 3*args.src0.ne[2]];
                        }
                    }
                    theta_base = p*pow(args.freq_base, -(float) i0/args.n_dims);
                }
            }
            const float freq_factor = args.src2 ? ((device const float *) src2)[i0/2] : 1.0f;
            float cos_theta;
            float sin_theta;
            rope_yarn(theta_base/freq_factor, args.freq_scale, corr_dims, i0, args.ext_factor, args.attn_factor, &cos_theta, &sin_theta);
            sin_theta *= sin_sign;

            const int ia = K == 0 ? i0 : i0/2;
            const int ib = K == 0 ? i0 + 1 : K == 3 ? i0/2 + args.n_dims : i0/2 + args.n_dims/2;
            device const T * x = (device const T *) (src0 + i3*args.src0.nb[3] + i2*args.src0.nb[2] + i1*args.src0.nb[1]);
            device       T * y = (device       T *) (dst  + i3*args.dst.nb[3]  + i2*args.dst.nb[2]  + i1*args.dst.nb[1]);
            const float x0 = (float) x[ia];
            const float x1 = (float) x[ib];
            y[ia] = (T) (x0*cos_theta - x1*sin_theta);
            y[ib] = (T) (x0*sin_theta + x1*cos_theta);
        } else {
            device const T * x = (device const T *) (src0 + i3*args.src0.nb[3] + i2*args.src0.nb[2] + i1*args.src0.nb[1] + i0*args.src0.nb[0]);
            device       T * y = (device       T *) (dst  + i3*args.dst.nb[3]  + i2*args.dst.nb[2]  + i1*args.dst.nb[1]  + i0*args.dst.nb[0]);
            y[0] = x[0];
            y[1] = x[1];
        }
    }
}

typedef decltype(kernel_rope_impl<float, 0>) kernel_rope_t;

template [[host_name("kernel_rope_norm_f32")]]   kernel kernel_rope_t kernel_rope_impl<float, 0>;
template [[host_name("kernel_rope_norm_f16")]]   kernel kernel_rope_t kernel_rope_impl<half,  0>;
template [[host_name("kernel_rope_neox_f32")]]   kernel kernel_rope_t kernel_rope_impl<float, 1>;
template [[host_name("kernel_rope_neox_f16")]]   kernel kernel_rope_t kernel_rope_impl<half,  1>;
template [[host_name("kernel_rope_multi_f32")]]  kernel kernel_rope_t kernel_rope_impl<float, 2>;
template [[host_name("kernel_rope_multi_f16")]]  kernel kernel_rope_t kernel_rope_impl<half,  2>;
template [[host_name("kernel_rope_vision_f32")]] kernel kernel_rope_t kernel_rope_impl<float, 3>;
template [[host_name("kernel_rope_vision_f16")]] kernel kernel_rope_t kernel_rope_impl<half,  3>;
