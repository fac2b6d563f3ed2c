// Element-wise binary operators, with up to eight fused second operands.

constant short FC_bin_op [[function_constant(FC_BIN + 0)]];
constant short FC_bin_f  [[function_constant(FC_BIN + 1)]];
constant bool  FC_bin_rb [[function_constant(FC_BIN + 2)]];
constant bool  FC_bin_cb [[function_constant(FC_BIN + 3)]];

template <typename T>
T bin_apply(short op, T a, T b) {
    switch (op) {
        case OP_BIN_ADD: return a + b;
        case OP_BIN_SUB: return a - b;
        case OP_BIN_MUL: return a * b;
        default:         return a / b;
    }
}

template <typename T0, typename T1, typename T>
kernel void kernel_bin_fuse_impl(
        constant vorn_metal_kargs_bin & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device const char * src1 [[buffer(2)]],
        device       char * dst  [[buffer(3)]],
        uint3   tgpig [[threadgroup_position_in_grid]],
        ushort3 tpitg [[thread_position_in_threadgroup]],
        ushort3 ntg   [[threads_per_threadgroup]]) {
    const short op = FC_bin_op;
    const short f  = FC_bin_f;
    if (FC_bin_rb) {
        // contiguous source and destination, one element per threadgroup
        const uint i0 = tgpig.y*args.src0.ne[0] + tgpig.x;
        const uint i1 = FC_bin_cb ? tgpig.x%args.src1.ne[0] : tgpig.x;
        device const T0 * s0 = (device const T0 *) (src0);
        device       T  * d  = (device       T  *) (dst);
        T res = (T) s0[i0];
        for (short j = 0; j < f; ++j) {
            device const T1 * s1 = (device const T1 *) (src1 + args.o1[j]);
            res = bin_apply(op, res, (T) s1[i1]);
        }
        d[i0] = res;
        return;
    }

    const int i03 = tgpig.z;
    const int i02 = tgpig.y;
    const int i01 = tgpig.x;
    if (i01 >= args.src0.ne[1]) {
        return;
    }
    const int i13 = i03%args.src1.ne[3];
    const int i12 = i02%args.src1.ne[2];
    const int i11 = i01%args.src1.ne[1];

    device const T0 * s0 = (device const T0 *) (src0 + i03*args.src0.nb[3] + i02*args.src0.nb[2] + i01*args.src0.nb[1] + args.offs);
    device       T  * d  = (device       T  *) (dst  + i03*args.dst.nb[3]  + i02*args.dst.nb[2]  + i01*args.dst.nb[1]  + args.offs);
    const ulong o1 = i13*args.src1.nb[3] + i12*args.src1.nb[2] + i11*args.src1.nb[1];

    for (int i0 = tpitg.x; i0 < args.dst.ne[0]; i0 += ntg.x) {
        const int i10 = FC_bin_cb ? i0%args.src1.ne[0] : i0;
        T res = (T) s0[i0];
        for (short j = 0; j < f; ++j) {
            device const T1 * s1 = (device const T1 *) (src1 + args.o1[j] + o1);
            res = bin_apply(op, res, (T) s1[i10]);
        }
        d[i0] = res;
    }
}

typedef decltype(kernel_bin_fuse_impl<float, float, float>) kernel_bin_fuse_t;

template [[host_name("kernel_bin_fuse_f32_f32_f32")]]   kernel kernel_bin_fuse_t kernel_bin_fuse_impl<float,  float,  float>;
template [[host_name("kernel_bin_fuse_f32_f32_f32_4")]] kernel kernel_bin_fuse_t kernel_bin_fuse_impl<float4, float4, float4>;
template [[host_name("kernel_bin_fuse_f16_f16_f16")]]   kernel kernel_bin_fuse_t kernel_bin_fuse_impl<half,   half,   half>;
template [[host_name("kernel_bin_fuse_f16_f16_f16_4")]] kernel kernel_bin_fuse_t kernel_bin_fuse_impl<half4,  half4,  half4>;
