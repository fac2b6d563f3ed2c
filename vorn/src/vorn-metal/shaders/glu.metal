// Gated linear units, the indexed addition and the SiLU gradient.

inline float glu_gelu(float x) {
    return 0.5f*x*(1.0f + precise::tanh(0.7978845608f*x*(1.0f + 0.044715f*x*x)));
}

inline float glu_erf(float x) {
    // Abramowitz and Stegun 7.1.26
    const float t = 1.0f/(1.0f + 0.3275911f*fabs(x));
    const float y = 1.0f - (((((1.061405429f*t - 1.453152027f)*t) + 1.421413741f)*t - 0.284496736f)*t + 0.254829592f)*t*exp(-x*x);
    return x >= 0.0f ? y : -y;
}

// G: 0 reglu, 1 geglu, 2 swiglu, 3 swiglu_oai, 4 geglu_erf, 5 geglu_quick.
template <typename T, short G>
kernel void kernel_glu_impl(
        constant vorn_metal_kargs_glu & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device const char * src1 [[buffer(2)]],
        device       char * dst  [[buffer(3)]],
        uint    tgpig [[threadgroup_position_in_grid]],
        ushort  tpitg [[thread_position_in_threadgroup]],
        ushort  ntg   [[threads_per_threadgroup]]) {
    device const T * s0 = (device const T *) (src0 + tgpig*args.src0.nb[1]) + args.i00;
    device const T * s1 = (device const T *) (src1 + tgpig*args.src1.nb[1]) + args.i10;
    device       T * d  = (device       T *) (dst  + tgpig*args.dst.nb[1]);
    for (int i = tpitg; i < args.dst.ne[0]; i += ntg) {
        float x0 = (float) s0[i];
        float x1 = (float) s1[i];
        float y;
        if (G == 0) {
            y = x0 > 0.0f ? x0*x1 : 0.0f;
        } else if (G == 1) {
            y = glu_gelu(x0)*x1;
        } else if (G == 2) {
            y = x0/(1.0f + exp(-x0))*x1;
        } else if (G == 3) {
            x0 = min(x0, args.limit);
            x1 = max(min(x1, args.limit), -args.limit);
            y = x0/(1.0f + exp(-args.alpha*x0))*(1.0f + x1);
        } else if (G == 4) {
            y = 0.5f*x0*(1.0f + glu_erf(x0*0.70710678118654752f))*x1;
        } else {
            y = x0/(1.0f + exp(-1.702f*x0))*x1;
        }
        d[i] = (T) y;
    }
}

typedef decltype(kernel_glu_impl<float, 0>) kernel_glu_t;

template [[host_name("kernel_reglu_f32")]]       kernel kernel_glu_t kernel_glu_impl<float, 0>;
template [[host_name("kernel_geglu_f32")]]       kernel kernel_glu_t kernel_glu_impl<float, 1>;
template [[host_name("kernel_swiglu_f32")]]      kernel kernel_glu_t kernel_glu_impl<float, 2>;
template [[host_name("kernel_swiglu_oai_f32")]]  kernel kernel_glu_t kernel_glu_impl<float, 3>;
template [[host_name("kernel_geglu_erf_f32")]]   kernel kernel_glu_t kernel_glu_impl<float, 4>;
template [[host_name("kernel_geglu_quick_f32")]] kernel kernel_glu_t kernel_glu_impl<float, 5>;
template [[host_name("kernel_reglu_f16")]]       kernel kernel_glu_t kernel_glu_impl<half,  0>;
template [[host_name("kernel_geglu_f16")]]       kernel kernel_glu_t kernel_glu_impl<half,  1>;
template [[host_name("kernel_swiglu_f16")]]      kernel kernel_glu_t kernel_glu_impl<half,  2>;
template [[host_name("kernel_swiglu_oai_f16")]]  kernel kernel_glu_t kernel_glu_impl<half,  3>;
template [[host_name("kernel_geglu_erf_f16")]]   kernel kernel_glu_t kernel_glu_impl<half,  4>;
template [[host_name("kernel_geglu_quick_f16")]] kernel kernel_glu_t kernel_glu_impl<half,  5>;

// A row whose id is outside the second source keeps the first source's
// values rather than reading past the table.
kernel void kernel_add_id(
        constant vorn_metal_kargs_add_id & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device const char * src1 [[buffer(2)]],
        device const char * src2 [[buffer(3)]],
        device       char * dst  [[buffer(4)]],
        uint3   tgpig [[threadgroup_position_in_grid]],
        ushort3 tpitg [[thread_position_in_threadgroup]],
        ushort3 ntg   [[threads_per_threadgroup]]) {
    const int i1 = tgpig.x;
    const int i2 = tgpig.y;
    const int32_t id = ((device const int32_t *) (src2 + i2*args.src2.nb[1]))[i1];
    const bool ok = id >= 0 && id < args.src1.ne[1];
    device const float * s0 = (device const float *) (src0 + i1*args.src0.nb[1] + i2*args.src0.nb[2]);
    device const float * s1 = (device const float *) (src1 + (ok ? id : 0)*args.src1.nb[1]);
    device       float * d  = (device       float *) (dst) + (i2*args.dst.ne[1] + i1)*args.dst.ne[0];
    for (int i0 = tpitg.x; i0 < args.dst.ne[0]; i0 += ntg.x) {
        d[i0] = ok ? s0[i0] + s1[i0] : s0[i0];
    }
}

kernel void kernel_silu_back_f32(
        constant vorn_metal_kargs_silu_back & args [[buffer(0)]],
        device const float * dy  [[buffer(1)]],
        device const float * x   [[buffer(2)]],
        device       float * dst [[buffer(3)]],
        uint tpig [[thread_position_in_grid]]) {
    if ((int) tpig >= args.ne) {
        return;
    }
    const float xi = x[tpig];
    const float s  = 1.0f/(1.0f + exp(-xi));
    dst[tpig] = dy[tpig]*s*(1.0f + xi*(1.0f - s));
}

// The snake activation y = x + sin(a*x)^2 * b over T samples of C channels.
template <typename T>
kernel void kernel_snake_impl(
        constant vorn_metal_kargs_snake & args [[buffer(0)]],
        device const T     * x   [[buffer(1)]],
        device const float * a   [[buffer(2)]],
        device const float * b   [[buffer(3)]],
        device       T     * dst [[buffer(4)]],
        uint tpig [[thread_position_in_grid]]) {
    const uint n = (uint) args.T*(uint) args.C;
    if (tpig >= n) {
        return;
    }
    const uint c = tpig/(uint) args.T;
    const float xi = (float) x[tpig];
    const float s  = sin(a[c]*xi);
    dst[tpig] = (T) (xi + s*s*b[c]);
}

typedef decltype(kernel_snake_impl<float>) kernel_snake_t;

template [[host_name("kernel_snake_f32")]]  kernel kernel_snake_t kernel_snake_impl<float>;
template [[host_name("kernel_snake_f16")]]  kernel kernel_snake_t kernel_snake_impl<half>;
template [[host_name("kernel_snake_bf16")]] kernel kernel_snake_t kernel_snake_impl<bfloat>;
