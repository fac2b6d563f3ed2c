// Layout operators: concatenation, repetition, padding, reflection padding,
// rotation, diagonals, triangles, ranges, timestep embeddings and im2col.
// Every kernel strides over its row by the threadgroup's thread count, so
// any count the pipeline admits covers the row.

template <typename T>
kernel void kernel_concat_impl(
        constant vorn_metal_kargs_concat & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device const char * src1 [[buffer(2)]],
        device       char * dst  [[buffer(3)]],
        uint3   tgpig [[threadgroup_position_in_grid]],
        ushort3 tpitg [[thread_position_in_threadgroup]],
        ushort3 ntg   [[threads_per_threadgroup]]) {
    const int i3 = tgpig.z;
    const int i2 = tgpig.y;
    const int i1 = tgpig.x*ntg.y + tpitg.y;
    if (i1 >= args.dst.ne[1]) {
        return;
    }
    int o[4] = {0, 0, 0, 0};
    o[args.dim] = args.dim == 0 ? args.src0.ne[0] : (args.dim == 1 ? args.src0.ne[1] : (args.dim == 2 ? args.src0.ne[2] : args.src0.ne[3]));
    for (int i0 = tpitg.x; i0 < args.dst.ne[0]; i0 += ntg.x) {
        device const T * x;
        if (i0 < args.src0.ne[0] && i1 < args.src0.ne[1] && i2 < args.src0.ne[2] && i3 < args.src0.ne[3]) {
            x = (device const T *) (src0 + i3*args.src0.nb[3] + i2*args.src0.nb[2] + i1*args.src0.nb[1] + i0*args.src0.nb[0]);
        } else {
            x = (device const T *) (src1 + (i3 - o[3])*args.src1.nb[3] + (i2 - o[2])*args.src1.nb[2] + (i1 - o[1])*args.src1.nb[1] + (i0 - o[0])*args.src1.nb[0]);
        }
        *((device T *) (dst + i3*args.dst.nb[3] + i2*args.dst.nb[2] + i1*args.dst.nb[1] + i0*args.dst.nb[0])) = *x;
    }
}

typedef decltype(kernel_concat_impl<float>) kernel_concat_t;

template [[host_name("kernel_concat_f32")]]  kernel kernel_concat_t kernel_concat_impl<float>;
template [[host_name("kernel_concat_f16")]]  kernel kernel_concat_t kernel_concat_impl<half>;
template [[host_name("kernel_concat_i8")]]   kernel kernel_concat_t kernel_concat_impl<int8_t>;
template [[host_name("kernel_concat_i16")]]  kernel kernel_concat_t kernel_concat_impl<int16_t>;
template [[host_name("kernel_concat_i32")]]  kernel kernel_concat_t kernel_concat_impl<int32_t>;
template [[host_name("kernel_concat_i64")]]  kernel kernel_concat_t kernel_concat_impl<int64_t>;
#if defined(VORN_METAL_HAS_BF16)
template [[host_name("kernel_concat_bf16")]] kernel kernel_concat_t kernel_concat_impl<bfloat>;
#endif

template <typename T>
kernel void kernel_repeat_impl(
        constant vorn_metal_kargs_repeat & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device       char * dst  [[buffer(2)]],
        uint3   tgpig [[threadgroup_position_in_grid]],
        ushort3 tpitg [[thread_position_in_threadgroup]],
        ushort3 ntg   [[threads_per_threadgroup]]) {
    const int i3 = tgpig.z;
    const int i2 = tgpig.y;
    const int i1 = tgpig.x;
    const int i03 = i3 % args.src0.ne[3];
    const int i02 = i2 % args.src0.ne[2];
    const int i01 = i1 % args.src0.ne[1];
    device const char * x = src0 + i03*args.src0.nb[3] + i02*args.src0.nb[2] + i01*args.src0.nb[1];
    device       char * y = dst  + i3*args.dst.nb[3]   + i2*args.dst.nb[2]   + i1*args.dst.nb[1];
    for (int i0 = tpitg.x; i0 < args.dst.ne[0]; i0 += ntg.x) {
        *((device T *) (y + i0*args.dst.nb[0])) = *((device const T *) (x + (i0 % args.src0.ne[0])*args.src0.nb[0]));
    }
}

typedef decltype(kernel_repeat_impl<float>) kernel_repeat_t;

template [[host_name("kernel_repeat_f32")]]  kernel kernel_repeat_t kernel_repeat_impl<float>;
template [[host_name("kernel_repeat_f16")]]  kernel kernel_repeat_t kernel_repeat_impl<half>;
template [[host_name("kernel_repeat_i32")]]  kernel kernel_repeat_t kernel_repeat_impl<int32_t>;
template [[host_name("kernel_repeat_i16")]]  kernel kernel_repeat_t kernel_repeat_impl<int16_t>;
#if defined(VORN_METAL_HAS_BF16)
template [[host_name("kernel_repeat_bf16")]] kernel kernel_repeat_t kernel_repeat_impl<bfloat>;
#endif

// Right padding with zeros; threadgroup x covers a 1024-element chunk of
// row x % ne1.
kernel void kernel_pad_f32(
        constant vorn_metal_kargs_pad & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device       char * dst  [[buffer(2)]],
        uint3   tgpig [[threadgroup_position_in_grid]],
        ushort3 tpitg [[thread_position_in_threadgroup]],
        ushort3 ntg   [[threads_per_threadgroup]]) {
    const int64_t i3 = tgpig.z;
    const int64_t i2 = tgpig.y;
    const int64_t i1 = tgpig.x % args.dst.ne[1];
    const int64_t c0 = (int64_t) (tgpig.x / args.dst.ne[1])*1024;
    const int64_t c1 = min(c0 + 1024, args.dst.ne[0]);
    const bool inside = i1 < args.src0.ne[1] && i2 < args.src0.ne[2] && i3 < args.src0.ne[3];
    device const char * x = src0 + i3*args.src0.nb[3] + i2*args.src0.nb[2] + i1*args.src0.nb[1];
    device       char * y = dst  + i3*args.dst.nb[3]  + i2*args.dst.nb[2]  + i1*args.dst.nb[1];
    for (int64_t i0 = c0 + tpitg.x; i0 < c1; i0 += ntg.x) {
        *((device float *) (y + i0*args.dst.nb[0])) = inside && i0 < args.src0.ne[0] ? *((device const float *) (x + i0*args.src0.nb[0])) : 0.0f;
    }
}

// Mirror padding without repeating the edge value.
kernel void kernel_pad_reflect_1d_f32(
        constant vorn_metal_kargs_pad_reflect_1d & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device       char * dst  [[buffer(2)]],
        uint3   tgpig [[threadgroup_position_in_grid]],
        ushort3 tpitg [[thread_position_in_threadgroup]],
        ushort3 ntg   [[threads_per_threadgroup]]) {
    const int64_t i3 = tgpig.z;
    const int64_t i2 = tgpig.y;
    const int64_t i1 = tgpig.x;
    const int64_t n = args.src0.ne[0];
    device const char * x = src0 + i3*args.src0.nb[3] + i2*args.src0.nb[2] + i1*args.src0.nb[1];
    device       char * y = dst  + i3*args.dst.nb[3]  + i2*args.dst.nb[2]  + i1*args.dst.nb[1];
    for (int64_t i0 = tpitg.x; i0 < args.dst.ne[0]; i0 += ntg.x) {
        int64_t j;
        if (i0 < args.p0) {
            j = args.p0 - i0;
        } else if (i0 < args.p0 + n) {
            j = i0 - args.p0;
        } else {
            j = n - 2 - (i0 - args.p0 - n);
        }
        *((device float *) (y + i0*args.dst.nb[0])) = *((device const float *) (x + j*args.src0.nb[0]));
    }
}

inline int64_t roll_wrap(int64_t a, int64_t n) {
    const int64_t r = a % n;
    return r < 0 ? r + n : r;
}

kernel void kernel_roll_f32(
        constant vorn_metal_kargs_roll & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device       char * dst  [[buffer(2)]],
        uint3   tgpig [[threadgroup_position_in_grid]],
        ushort3 tpitg [[thread_position_in_threadgroup]],
        ushort3 ntg   [[threads_per_threadgroup]]) {
    const int64_t i3 = tgpig.z;
    const int64_t i2 = tgpig.y;
    const int64_t i1 = tgpig.x;
    device const char * x = src0 + roll_wrap(i3 - args.s3, args.src0.ne[3])*args.src0.nb[3] + roll_wrap(i2 - args.s2, args.src0.ne[2])*args.src0.nb[2] +
                            roll_wrap(i1 - args.s1, args.src0.ne[1])*args.src0.nb[1];
    device char * y = dst + i3*args.dst.nb[3] + i2*args.dst.nb[2] + i1*args.dst.nb[1];
    for (int64_t i0 = tpitg.x; i0 < args.dst.ne[0]; i0 += ntg.x) {
        *((device float *) (y + i0*args.dst.nb[0])) = *((device const float *) (x + roll_wrap(i0 - args.s0, args.src0.ne[0])*args.src0.nb[0]));
    }
}

kernel void kernel_diag_f32(
        constant vorn_metal_kargs_diag & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device       char * dst  [[buffer(2)]],
        uint3   tgpig [[threadgroup_position_in_grid]],
        ushort3 tpitg [[thread_position_in_threadgroup]],
        ushort3 ntg   [[threads_per_threadgroup]]) {
    const int i3 = tgpig.z;
    const int i2 = tgpig.y;
    const int i1 = tgpig.x;
    device const char * x = src0 + i3*args.src0.nb[3] + i2*args.src0.nb[2];
    device       char * y = dst  + i3*args.dst.nb[3]  + i2*args.dst.nb[2] + i1*args.dst.nb[1];
    for (int i0 = tpitg.x; i0 < args.dst.ne[0]; i0 += ntg.x) {
        *((device float *) (y + i0*args.dst.nb[0])) = i0 == i1 ? *((device const float *) (x + i0*args.src0.nb[0])) : 0.0f;
    }
}

// Triangle masks: type 0 keeps i0 >= i1, 1 i0 > i1, 2 i0 <= i1, 3 i0 < i1.
template <typename T, short TYPE>
kernel void kernel_tri_impl(
        constant vorn_metal_kargs_tri & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device       char * dst  [[buffer(2)]],
        uint3   tgpig [[threadgroup_position_in_grid]],
        ushort3 tpitg [[thread_position_in_threadgroup]],
        ushort3 ntg   [[threads_per_threadgroup]]) {
    const int i3 = tgpig.z;
    const int i2 = tgpig.y;
    const int i1 = tgpig.x;
    device const char * x = src0 + i3*args.src0.nb[3] + i2*args.src0.nb[2] + i1*args.src0.nb[1];
    device       char * y = dst  + i3*args.dst.nb[3]  + i2*args.dst.nb[2]  + i1*args.dst.nb[1];
    for (int i0 = tpitg.x; i0 < args.dst.ne[0]; i0 += ntg.x) {
        const bool keep = TYPE == 0 ? i0 >= i1 : (TYPE == 1 ? i0 > i1 : (TYPE == 2 ? i0 <= i1 : i0 < i1));
        *((device T *) (y + i0*args.dst.nb[0])) = keep ? *((device const T *) (x + i0*args.src0.nb[0])) : (T) 0;
    }
}

typedef decltype(kernel_tri_impl<float, 0>) kernel_tri_t;

template [[host_name("kernel_tri_f32_0")]]  kernel kernel_tri_t kernel_tri_impl<float, 0>;
template [[host_name("kernel_tri_f32_1")]]  kernel kernel_tri_t kernel_tri_impl<float, 1>;
template [[host_name("kernel_tri_f32_2")]]  kernel kernel_tri_t kernel_tri_impl<float, 2>;
template [[host_name("kernel_tri_f32_3")]]  kernel kernel_tri_t kernel_tri_impl<float, 3>;
template [[host_name("kernel_tri_f16_0")]]  kernel kernel_tri_t kernel_tri_impl<half, 0>;
template [[host_name("kernel_tri_f16_1")]]  kernel kernel_tri_t kernel_tri_impl<half, 1>;
template [[host_name("kernel_tri_f16_2")]]  kernel kernel_tri_t kernel_tri_impl<half, 2>;
template [[host_name("kernel_tri_f16_3")]]  kernel kernel_tri_t kernel_tri_impl<half, 3>;
#if defined(VORN_METAL_HAS_BF16)
template [[host_name("kernel_tri_bf16_0")]] kernel kernel_tri_t kernel_tri_impl<bfloat, 0>;
template [[host_name("kernel_tri_bf16_1")]] kernel kernel_tri_t kernel_tri_impl<bfloat, 1>;
template [[host_name("kernel_tri_bf16_2")]] kernel kernel_tri_t kernel_tri_impl<bfloat, 2>;
template [[host_name("kernel_tri_bf16_3")]] kernel kernel_tri_t kernel_tri_impl<bfloat, 3>;
#endif

// start + step*i, fused as the CPU computes it.
kernel void kernel_arange_f32(
        constant vorn_metal_kargs_arange & args [[buffer(0)]],
        device       float * dst [[buffer(1)]],
        ushort tpitg [[thread_index_in_threadgroup]],
        ushort3 ntg  [[threads_per_threadgroup]]) {
    for (int64_t i = tpitg; i < args.dst.ne[0]; i += ntg.x) {
        dst[i] = fma(args.step, (float) i, args.start);
    }
}

kernel void kernel_timestep_embedding_f32(
        constant vorn_metal_kargs_timestep_embedding & args [[buffer(0)]],
        device const float * src0 [[buffer(1)]],
        device       char  * dst  [[buffer(2)]],
        uint3   tgpig [[threadgroup_position_in_grid]],
        ushort3 tpitg [[thread_position_in_threadgroup]],
        ushort3 ntg   [[threads_per_threadgroup]]) {
    const int i = tgpig.x;
    device float * y = (device float *) (dst + i*args.dst.nb[1]);
    const int half_dim = args.dim / 2;
    const float t = src0[i];
    for (int j = tpitg.x; j < half_dim; j += ntg.x) {
        const float freq = exp(-log((float) args.max_period) * (float) j / (float) half_dim);
        const float arg = t * freq;
        y[j] = cos(arg);
        y[j + half_dim] = sin(arg);
    }
    if (args.dim % 2 != 0 && tpitg.x == 0) {
        y[2*half_dim] = 0.0f;
    }
}

// im2col: thread (n, kh, kw) of threadgroup (c, oh, ow) writes batch n and
// every further batch in steps of the thread count.
template <typename T>
kernel void kernel_im2col_impl(
        constant vorn_metal_kargs_im2col & args [[buffer(0)]],
        device const float * x   [[buffer(1)]],
        device       char  * dst [[buffer(2)]],
        uint3   tgpig [[threadgroup_position_in_grid]],
        uint3   tgpg  [[threadgroups_per_grid]],
        ushort3 tpitg [[thread_position_in_threadgroup]],
        ushort3 ntg   [[threads_per_threadgroup]]) {
    const int64_t c  = tgpig.x;
    const int64_t oh = tgpig.y;
    const int64_t ow = tgpig.z;
    const int64_t OH = tgpg.y;
    const int64_t OW = tgpg.z;
    const int64_t kh = tpitg.y;
    const int64_t kw = tpitg.z;
    const int64_t iw = ow*args.g.s[0] + kw*args.g.d[0] - args.g.p[0];
    const int64_t ih = oh*args.g.s[1] + kh*args.g.d[1] - args.g.p[1];
    const bool inside = iw >= 0 && iw < args.IW && ih >= 0 && ih < args.IH;
    device T * y = (device T *) dst;
    for (int64_t n = tpitg.x; n < args.N; n += ntg.x) {
        const int64_t o = ((n*OH + oh)*OW + ow)*args.CHW + (c*args.KH + kh)*args.KW + kw;
        y[o] = inside ? (T) x[n*args.ofs0 + c*args.ofs1 + ih*args.IW + iw] : (T) 0;
    }
}

// The extended form for kernels of more taps than a threadgroup's threads:
// threadgroup x encodes the batch chunk, the channel and the tap.
template <typename T>
kernel void kernel_im2col_ext_impl(
        constant vorn_metal_kargs_im2col & args [[buffer(0)]],
        device const float * x   [[buffer(1)]],
        device       char  * dst [[buffer(2)]],
        uint3   tgpig [[threadgroup_position_in_grid]],
        uint3   tgpg  [[threadgroups_per_grid]],
        ushort3 tpitg [[thread_position_in_threadgroup]],
        ushort3 ntg   [[threads_per_threadgroup]]) {
    const int64_t chunk = tgpig.x / args.CHW;
    const int64_t rem = tgpig.x % args.CHW;
    const int64_t c  = rem / args.KHW;
    const int64_t kh = (rem % args.KHW) / args.KW;
    const int64_t kw = rem % args.KW;
    const int64_t oh = tgpig.y;
    const int64_t ow = tgpig.z;
    const int64_t OH = tgpg.y;
    const int64_t OW = tgpg.z;
    const int64_t n = chunk*ntg.x + tpitg.x;
    if (n >= args.N) {
        return;
    }
    const int64_t iw = ow*args.g.s[0] + kw*args.g.d[0] - args.g.p[0];
    const int64_t ih = oh*args.g.s[1] + kh*args.g.d[1] - args.g.p[1];
    const bool inside = iw >= 0 && iw < args.IW && ih >= 0 && ih < args.IH;
    device T * y = (device T *) dst;
    const int64_t o = ((n*OH + oh)*OW + ow)*args.CHW + (c*args.KH + kh)*args.KW + kw;
    y[o] = inside ? (T) x[n*args.ofs0 + c*args.ofs1 + ih*args.IW + iw] : (T) 0;
}

typedef decltype(kernel_im2col_impl<float>) kernel_im2col_t;

template [[host_name("kernel_im2col_f32")]]     kernel kernel_im2col_t kernel_im2col_impl<float>;
template [[host_name("kernel_im2col_f16")]]     kernel kernel_im2col_t kernel_im2col_impl<half>;
template [[host_name("kernel_im2col_ext_f32")]] kernel kernel_im2col_t kernel_im2col_ext_impl<float>;
template [[host_name("kernel_im2col_ext_f16")]] kernel kernel_im2col_t kernel_im2col_ext_impl<half>;
