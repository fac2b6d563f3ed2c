// Element-wise functions of one operand, one code per function, computed in
// float for half data.

constant short FC_unary_op  [[function_constant(FC_UNARY + 0)]];
constant bool  FC_unary_cnt [[function_constant(FC_UNARY + 1)]];

inline float unary_erf(float x) {
    // Abramowitz and Stegun 7.1.26
    const float t = 1.0f/(1.0f + 0.3275911f*fabs(x));
    const float y = 1.0f - (((((1.061405429f*t - 1.453152027f)*t) + 1.421413741f)*t - 0.284496736f)*t + 0.254829592f)*t*exp(-x*x);
    return x >= 0.0f ? y : -y;
}

inline float unary_apply(short op, float x, constant vorn_metal_kargs_unary & args) {
    switch (op) {
        case OP_UNARY_NUM_SCALE:      return args.scale*x + args.bias;
        case OP_UNARY_NUM_FILL:       return args.val;
        case OP_UNARY_NUM_CLAMP:      return clamp(x, args.min, args.max);
        case OP_UNARY_NUM_SQR:        return x*x;
        case OP_UNARY_NUM_SQRT:       return sqrt(x);
        case OP_UNARY_NUM_SIN:        return sin(x);
        case OP_UNARY_NUM_COS:        return cos(x);
        case OP_UNARY_NUM_LOG:        return log(x);
        case OP_UNARY_NUM_LEAKY_RELU: return x > 0.0f ? x : args.slope*x;
        case OP_UNARY_NUM_TANH:       return precise::tanh(x);
        case OP_UNARY_NUM_RELU:       return max(0.0f, x);
        case OP_UNARY_NUM_SIGMOID:    return 1.0f/(1.0f + exp(-x));
        case OP_UNARY_NUM_GELU:       return 0.5f*x*(1.0f + precise::tanh(0.7978845608f*x*(1.0f + 0.044715f*x*x)));
        case OP_UNARY_NUM_GELU_ERF:   return 0.5f*x*(1.0f + unary_erf(x*0.70710678118654752f));
        case OP_UNARY_NUM_GELU_QUICK: return x/(1.0f + exp(-1.702f*x));
        case OP_UNARY_NUM_SILU:       return x/(1.0f + exp(-x));
        case OP_UNARY_NUM_ELU:        return x > 0.0f ? x : exp(x) - 1.0f;
        case OP_UNARY_NUM_NEG:        return -x;
        case OP_UNARY_NUM_ABS:        return fabs(x);
        case OP_UNARY_NUM_SGN:        return (float) (x > 0.0f) - (float) (x < 0.0f);
        case OP_UNARY_NUM_STEP:       return x > 0.0f ? 1.0f : 0.0f;
        case OP_UNARY_NUM_HARDSWISH:  return x*max(0.0f, min(1.0f, x/6.0f + 0.5f));
        case OP_UNARY_NUM_HARDSIGMOID: return max(0.0f, min(1.0f, x/6.0f + 0.5f));
        case OP_UNARY_NUM_EXP:        return exp(x);
        case OP_UNARY_NUM_SOFTPLUS:   return x > 20.0f ? x : log(1.0f + exp(x));
        case OP_UNARY_NUM_EXPM1:      return exp(x) - 1.0f;
        case OP_UNARY_NUM_FLOOR:      return floor(x);
        case OP_UNARY_NUM_CEIL:       return ceil(x);
        case OP_UNARY_NUM_ROUND:      return round(x);
        case OP_UNARY_NUM_TRUNC:      return trunc(x);
        default: {
            // XIELU
            const float g = x > 0.0f ? 1.0f : 0.0f;
            return g*(args.scale*x*x + args.bias*x) + (1.0f - g)*((exp(min(x, args.val)) - 1.0f - x)*args.slope + args.bias*x);
        }
    }
}

inline float unary_apply_v(short op, float x, constant vorn_metal_kargs_unary & args) {
    return unary_apply(op, x, args);
}
inline half unary_apply_v(short op, half x, constant vorn_metal_kargs_unary & args) {
    return (half) unary_apply(op, (float) x, args);
}
inline float4 unary_apply_v(short op, float4 x, constant vorn_metal_kargs_unary & args) {
    return float4(unary_apply(op, x.x, args), unary_apply(op, x.y, args), unary_apply(op, x.z, args), unary_apply(op, x.w, args));
}
inline half4 unary_apply_v(short op, half4 x, constant vorn_metal_kargs_unary & args) {
    return half4((half) unary_apply(op, (float) x.x, args), (half) unary_apply(op, (float) x.y, args),
                 (half) unary_apply(op, (float) x.z, args), (half) unary_apply(op, (float) x.w, args));
}

template <typename T0, typename T>
kernel void kernel_unary_impl(
        constant vorn_metal_kargs_unary & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device       char * dst  [[buffer(2)]],
        uint3   tgpig [[threadgroup_position_in_grid]],
        ushort3 tpitg [[thread_position_in_threadgroup]],
        ushort3 ntg   [[threads_per_threadgroup]]) {
    const short op = FC_unary_op;
    if (FC_unary_cnt) {
        // contiguous and small: one element per threadgroup
        const uint i = tgpig.x;
        device const T0 * x = (device const T0 *) src0;
        device       T  * y = (device       T  *) dst;
        y[i] = (T) unary_apply_v(op, x[i], args);
        return;
    }
    const int k0  = tgpig.x/args.src0.ne[1];
    const int i01 = tgpig.x - k0*args.src0.ne[1];
    const int i02 = tgpig.y;
    const int i03 = tgpig.z;
    const int i0  = k0*ntg.x + tpitg.x;
    if (i0 >= args.dst.ne[0]) {
        return;
    }
    device const T0 * x = (device const T0 *) (src0 + i03*args.src0.nb[3] + i02*args.src0.nb[2] + i01*args.src0.nb[1]);
    device       T  * y = (device       T  *) (dst  + i03*args.dst.nb[3]  + i02*args.dst.nb[2]  + i01*args.dst.nb[1]);
    y[i0] = (T) unary_apply_v(op, x[i0], args);
}

typedef decltype(kernel_unary_impl<float, float>) kernel_unary_t;

template [[host_name("kernel_unary_f32_f32")]]   kernel kernel_unary_t kernel_unary_impl<float,  float>;
template [[host_name("kernel_unary_f32_f32_4")]] kernel kernel_unary_t kernel_unary_impl<float4, float4>;
template [[host_name("kernel_unary_f16_f16")]]   kernel kernel_unary_t kernel_unary_impl<half,   half>;
template [[host_name("kernel_unary_f16_f16_4")]] kernel kernel_unary_t kernel_unary_impl<half4,  half4>;
