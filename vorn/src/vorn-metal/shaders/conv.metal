// Direct convolutions (2-D, depthwise 2-D, 3-D), transposed convolutions,
// the column-to-signal fold, resampling and window pooling. One output value
// per thread, gathering over channels and taps and skipping taps that fall
// into the padding; only the 2-D transposed convolution meets its group.

// The taps [first, last) of one axis whose input position base + k*d lies
// inside [0, n).
inline int2 conv_valid_taps(int base, int d, int k, int n) {
    int first = 0;
    if (base < 0) {
        first = (-base + d - 1)/d;
    }
    int last = k;
    const int room = n - 1 - base;
    if (room < 0) {
        last = first;
    } else {
        last = min(k, room/d + 1);
    }
    return int2(first, max(first, last));
}

template <typename TK>
kernel void kernel_conv_2d_impl(
        constant vorn_metal_kargs_conv_2d & args [[buffer(0)]],
        device const char * weights [[buffer(1)]],
        device const char * src     [[buffer(2)]],
        device       char * dst     [[buffer(3)]],
        uint3 tgpig [[threadgroup_position_in_grid]],
        uint3 tpitg [[thread_position_in_threadgroup]],
        uint3 ntg   [[threads_per_threadgroup]],
        uint3 ngrid [[threadgroups_per_grid]]) {
    const uint64_t total = (uint64_t) args.OW*args.OH*args.OC*args.N;
    const uint64_t step  = (uint64_t) ngrid.x*ntg.x;
    for (uint64_t index = (uint64_t) tgpig.x*ntg.x + tpitg.x; index < total; index += step) {
        uint64_t t = index;
        const int ow = (int) (t % args.OW); t /= args.OW;
        const int oh = (int) (t % args.OH); t /= args.OH;
        const int oc = (int) (t % args.OC);
        const int n  = (int) (t / args.OC);

        const int2 ky = conv_valid_taps(oh*args.g.s[1] - args.g.p[1], args.g.d[1], args.KH, args.IH);
        const int2 kx = conv_valid_taps(ow*args.g.s[0] - args.g.p[0], args.g.d[0], args.KW, args.IW);

        float acc = 0.0f;
        for (int ic = 0; ic < args.IC; ++ic) {
            device const char * xc = src + (uint64_t) n*args.src1.nb[3] + (uint64_t) ic*args.src1.nb[2];
            device const char * wc = weights + (uint64_t) oc*args.src0.nb[3] + (uint64_t) ic*args.src0.nb[2];
            for (int y = ky.x; y < ky.y; ++y) {
                const int iy = oh*args.g.s[1] - args.g.p[1] + y*args.g.d[1];
                for (int x = kx.x; x < kx.y; ++x) {
                    const int ix = ow*args.g.s[0] - args.g.p[0] + x*args.g.d[0];
                    const float v = *(device const float *) (xc + (uint64_t) iy*args.src1.nb[1] + (uint64_t) ix*args.src1.nb[0]);
                    const float w = (float) *(device const TK *) (wc + (uint64_t) y*args.src0.nb[1] + (uint64_t) x*args.src0.nb[0]);
                    acc += v*w;
                }
            }
        }
        *(device float *) (dst + (uint64_t) n*args.dst.nb[3] + (uint64_t) oc*args.dst.nb[2] + (uint64_t) oh*args.dst.nb[1] + (uint64_t) ow*args.dst.nb[0]) = acc;
    }
}

typedef decltype(kernel_conv_2d_impl<float>) kernel_conv_2d_t;

template [[host_name("kernel_conv_2d_f32_f32")]] kernel kernel_conv_2d_t kernel_conv_2d_impl<float>;
template [[host_name("kernel_conv_2d_f16_f32")]] kernel kernel_conv_2d_t kernel_conv_2d_impl<half>;

// One depthwise output value: the valid taps in row-major order, each one
// fused multiply-add, as the CPU backend sums them.
template <typename TK>
inline float conv_2d_dw_point(constant vorn_metal_kargs_conv_2d & args, device const char * weights,
                              device const char * src, int n, int c, int oh, int ow) {
    const int2 ky = conv_valid_taps(oh*args.g.s[1] - args.g.p[1], args.g.d[1], args.KH, args.IH);
    const int2 kx = conv_valid_taps(ow*args.g.s[0] - args.g.p[0], args.g.d[0], args.KW, args.IW);
    device const char * xc = src + (uint64_t) n*args.src1.nb[3] + (uint64_t) c*args.src1.nb[2];
    device const char * wc = weights + (uint64_t) c*args.src0.nb[3];
    float acc = 0.0f;
    for (int y = ky.x; y < ky.y; ++y) {
        const int iy = oh*args.g.s[1] - args.g.p[1] + y*args.g.d[1];
        for (int x = kx.x; x < kx.y; ++x) {
            const int ix = ow*args.g.s[0] - args.g.p[0] + x*args.g.d[0];
            const float w = (float) *(device const TK *) (wc + (uint64_t) y*args.src0.nb[1] + (uint64_t) x*args.src0.nb[0]);
            acc = fma(w, *(device const float *) (xc + (uint64_t) iy*args.src1.nb[1] + (uint64_t) ix*args.src1.nb[0]), acc);
        }
    }
    return acc;
}

// Thread x is the output column; threadgroup z the image and channel.
template <typename TK>
kernel void kernel_conv_2d_dw_impl(
        constant vorn_metal_kargs_conv_2d & args [[buffer(0)]],
        device const char * weights [[buffer(1)]],
        device const char * src     [[buffer(2)]],
        device       char * dst     [[buffer(3)]],
        uint3 tgpig [[threadgroup_position_in_grid]],
        uint3 tpitg [[thread_position_in_threadgroup]],
        uint3 ntg   [[threads_per_threadgroup]]) {
    const int ow = (int) (tgpig.x*ntg.x + tpitg.x);
    if (ow >= args.OW) {
        return;
    }
    const int oh = (int) tgpig.y;
    const int c  = (int) (tgpig.z % (uint) args.IC);
    const int n  = (int) (tgpig.z / (uint) args.IC);
    *(device float *) (dst + (uint64_t) n*args.dst.nb[3] + (uint64_t) c*args.dst.nb[2] + (uint64_t) oh*args.dst.nb[1] + (uint64_t) ow*args.dst.nb[0]) =
        conv_2d_dw_point<TK>(args, weights, src, n, c, oh, ow);
}

// Channels innermost in memory: thread x is the channel, so neighbouring
// threads read neighbouring values; threadgroup z the image and column.
template <typename TK>
kernel void kernel_conv_2d_dw_tiled_impl(
        constant vorn_metal_kargs_conv_2d & args [[buffer(0)]],
        device const char * weights [[buffer(1)]],
        device const char * src     [[buffer(2)]],
        device       char * dst     [[buffer(3)]],
        uint3 tgpig [[threadgroup_position_in_grid]],
        uint3 tpitg [[thread_position_in_threadgroup]],
        uint3 ntg   [[threads_per_threadgroup]]) {
    const int c = (int) (tgpig.x*ntg.x + tpitg.x);
    if (c >= args.IC) {
        return;
    }
    const int oh = (int) tgpig.y;
    const int ow = (int) (tgpig.z % (uint) args.OW);
    const int n  = (int) (tgpig.z / (uint) args.OW);
    *(device float *) (dst + (uint64_t) n*args.dst.nb[3] + (uint64_t) c*args.dst.nb[2] + (uint64_t) oh*args.dst.nb[1] + (uint64_t) ow*args.dst.nb[0]) =
        conv_2d_dw_point<TK>(args, weights, src, n, c, oh, ow);
}

typedef decltype(kernel_conv_2d_dw_impl<float>) kernel_conv_2d_dw_t;

template [[host_name("kernel_conv_2d_dw_f32_f32")]]       kernel kernel_conv_2d_dw_t kernel_conv_2d_dw_impl<float>;
template [[host_name("kernel_conv_2d_dw_f16_f32")]]       kernel kernel_conv_2d_dw_t kernel_conv_2d_dw_impl<half>;
template [[host_name("kernel_conv_2d_dw_tiled_f32_f32")]] kernel kernel_conv_2d_dw_t kernel_conv_2d_dw_tiled_impl<float>;
template [[host_name("kernel_conv_2d_dw_tiled_f16_f32")]] kernel kernel_conv_2d_dw_t kernel_conv_2d_dw_tiled_impl<half>;

// 32 output positions of one output channel and image per threadgroup.
template <typename TK>
kernel void kernel_conv_3d_impl(
        constant vorn_metal_kargs_conv_3d & args [[buffer(0)]],
        device const char * weights [[buffer(1)]],
        device const char * src     [[buffer(2)]],
        device       char * dst     [[buffer(3)]],
        uint3 tgpig [[threadgroup_position_in_grid]],
        uint3 tpitg [[thread_position_in_threadgroup]]) {
    const int64_t idx = (int64_t) tgpig.x*32 + tpitg.x;
    if (idx >= (int64_t) args.OW*args.OH*args.OD) {
        return;
    }
    const int ow = (int) (idx % args.OW);
    const int oh = (int) ((idx/args.OW) % args.OH);
    const int od = (int) (idx/((int64_t) args.OW*args.OH));
    const int oc = (int) tgpig.y;
    const int n  = (int) tgpig.z;

    const int2 kz = conv_valid_taps(od*args.g.s[2] - args.g.p[2], args.g.d[2], args.KD, args.ID);
    const int2 ky = conv_valid_taps(oh*args.g.s[1] - args.g.p[1], args.g.d[1], args.KH, args.IH);
    const int2 kx = conv_valid_taps(ow*args.g.s[0] - args.g.p[0], args.g.d[0], args.KW, args.IW);

    float acc = 0.0f;
    for (int ic = 0; ic < args.IC; ++ic) {
        device const char * xc = src + (uint64_t) ((int64_t) n*args.IC + ic)*args.src1.nb[3];
        device const char * wc = weights + (uint64_t) ((int64_t) oc*args.IC + ic)*args.src0.nb[3];
        for (int z = kz.x; z < kz.y; ++z) {
            const int id = od*args.g.s[2] - args.g.p[2] + z*args.g.d[2];
            for (int y = ky.x; y < ky.y; ++y) {
                const int ih = oh*args.g.s[1] - args.g.p[1] + y*args.g.d[1];
                for (int x = kx.x; x < kx.y; ++x) {
                    const int iw = ow*args.g.s[0] - args.g.p[0] + x*args.g.d[0];
                    const float v = *(device const float *) (xc + (uint64_t) id*args.src1.nb[2] + (uint64_t) ih*args.src1.nb[1] + (uint64_t) iw*args.src1.nb[0]);
                    const float w = (float) *(device const TK *) (wc + (uint64_t) z*args.src0.nb[2] + (uint64_t) y*args.src0.nb[1] + (uint64_t) x*args.src0.nb[0]);
                    acc += v*w;
                }
            }
        }
    }
    *(device float *) (dst + (uint64_t) ((int64_t) n*args.OC + oc)*args.dst.nb[3] + (uint64_t) od*args.dst.nb[2] + (uint64_t) oh*args.dst.nb[1] +
                       (uint64_t) ow*args.dst.nb[0]) = acc;
}

typedef decltype(kernel_conv_3d_impl<float>) kernel_conv_3d_t;

template [[host_name("kernel_conv_3d_f32_f32")]] kernel kernel_conv_3d_t kernel_conv_3d_impl<float>;
template [[host_name("kernel_conv_3d_f16_f32")]] kernel kernel_conv_3d_t kernel_conv_3d_impl<half>;

// Kernel [K, OC, IC] and input [IL, IC], both packed; one thread per output
// value (j, oc), summing the input positions whose taps reach j.
template <typename TK>
kernel void kernel_conv_transpose_1d_impl(
        constant vorn_metal_kargs_conv_transpose_1d & args [[buffer(0)]],
        device const TK    * weights [[buffer(1)]],
        device const float * src     [[buffer(2)]],
        device       char  * dst     [[buffer(3)]],
        uint3 tgpig [[threadgroup_position_in_grid]],
        uint3 tgpg  [[threadgroups_per_grid]]) {
    const int j  = (int) tgpig.x;
    const int oc = (int) tgpig.y;
    const int OC = (int) tgpg.y;
    const int lo = j - args.K + 1;
    const int first = lo > 0 ? (lo + args.s0 - 1)/args.s0 : 0;
    const int last  = min(args.IL - 1, j/args.s0);
    float v = 0.0f;
    for (int ic = 0; ic < args.IC; ++ic) {
        for (int i = first; i <= last; ++i) {
            v += (float) weights[((int64_t) ic*OC + oc)*args.K + (j - i*args.s0)] * src[(int64_t) ic*args.IL + i];
        }
    }
    *(device float *) (dst + (uint64_t) oc*args.dst.nb[1] + (uint64_t) j*args.dst.nb[0]) = v;
}

typedef decltype(kernel_conv_transpose_1d_impl<float>) kernel_conv_transpose_1d_t;

template [[host_name("kernel_conv_transpose_1d_f32_f32")]] kernel kernel_conv_transpose_1d_t kernel_conv_transpose_1d_impl<float>;
template [[host_name("kernel_conv_transpose_1d_f16_f32")]] kernel kernel_conv_transpose_1d_t kernel_conv_transpose_1d_impl<half>;

// Kernel [KW, KH, OC, IC] and input [IW, IH, IC], both packed. Thread (kw, kh)
// of output (ow, oh, oc) sums over the input channels for its one tap; the
// threadgroup's partial sums are then added in thread order by thread 0.
template <typename TK>
kernel void kernel_conv_transpose_2d_impl(
        constant vorn_metal_kargs_conv_transpose_2d & args [[buffer(0)]],
        device const TK    * weights [[buffer(1)]],
        device const float * src     [[buffer(2)]],
        device       char  * dst     [[buffer(3)]],
        threadgroup float * partial [[threadgroup(0)]],
        uint3 tgpig [[threadgroup_position_in_grid]],
        uint3 tpitg [[thread_position_in_threadgroup]]) {
    const int ow = (int) tgpig.x;
    const int oh = (int) tgpig.y;
    const int oc = (int) tgpig.z;
    const int kw = (int) tpitg.x;
    const int kh = (int) tpitg.y;

    float v = 0.0f;
    const int dy = oh - kh;
    const int dx = ow - kw;
    if (dy >= 0 && dx >= 0 && dy % args.s0 == 0 && dx % args.s0 == 0) {
        const int iy = dy/args.s0;
        const int ix = dx/args.s0;
        if (iy < args.IH && ix < args.IW) {
            for (int ic = 0; ic < args.IC; ++ic) {
                const float w = (float) weights[(((int64_t) ic*args.OC + oc)*args.KH + kh)*args.KW + kw];
                v += w*src[((int64_t) ic*args.IH + iy)*args.IW + ix];
            }
        }
    }
    partial[kh*args.KW + kw] = v;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    if (kw == 0 && kh == 0) {
        float sum = 0.0f;
        for (int k = 0; k < args.KW*args.KH; ++k) {
            sum += partial[k];
        }
        *(device float *) (dst + (uint64_t) oc*args.dst.nb[2] + (uint64_t) oh*args.dst.nb[1] + (uint64_t) ow*args.dst.nb[0]) = sum;
    }
}

typedef decltype(kernel_conv_transpose_2d_impl<float>) kernel_conv_transpose_2d_t;

template [[host_name("kernel_conv_transpose_2d_f32_f32")]] kernel kernel_conv_transpose_2d_t kernel_conv_transpose_2d_impl<float>;
template [[host_name("kernel_conv_transpose_2d_f16_f32")]] kernel kernel_conv_transpose_2d_t kernel_conv_transpose_2d_impl<half>;

// Columns [K*OC, T_in] folded into a signal [T_out, OC]: overlap-add of the
// columns' taps, then a crop of p0 at the start.
template <typename T>
kernel void kernel_col2im_1d_impl(
        constant vorn_metal_kargs_col2im_1d & args [[buffer(0)]],
        device const T * col [[buffer(1)]],
        device       T * dst [[buffer(2)]],
        uint3 tgpig [[threadgroup_position_in_grid]],
        uint3 tpitg [[thread_position_in_threadgroup]],
        uint3 ntg   [[threads_per_threadgroup]]) {
    const int64_t gid = (int64_t) tgpig.x*ntg.x + tpitg.x;
    if (gid >= (int64_t) args.OC*args.T_out) {
        return;
    }
    const int t  = (int) (gid % args.T_out);
    const int oc = (int) (gid / args.T_out);
    const int t_abs = t + args.p0;
    const int first = max(0, (t_abs - args.K + args.s0)/args.s0);
    const int last  = min(args.T_in - 1, t_abs/args.s0);
    float sum = 0.0f;
    for (int t_in = first; t_in <= last; ++t_in) {
        const int k = t_abs - t_in*args.s0;
        if (k >= 0 && k < args.K) {
            sum += (float) col[(int64_t) oc*args.K + k + (int64_t) t_in*args.K_OC];
        }
    }
    dst[gid] = (T) sum;
}

typedef decltype(kernel_col2im_1d_impl<float>) kernel_col2im_1d_t;

template [[host_name("kernel_col2im_1d_f32")]] kernel kernel_col2im_1d_t kernel_col2im_1d_impl<float>;
template [[host_name("kernel_col2im_1d_f16")]] kernel kernel_col2im_1d_t kernel_col2im_1d_impl<half>;
#if defined(VORN_METAL_HAS_BF16)
template [[host_name("kernel_col2im_1d_bf16")]] kernel kernel_col2im_1d_t kernel_col2im_1d_impl<bfloat>;
#endif

// ---------------------------------------------------------------- resampling

constant bool FC_upscale_aa [[function_constant(FC_UPSCALE + 0)]];

// The source index of a nearest or plane lookup, trunc(i/sf), kept inside
// the source against rounding at the last place.
inline int64_t upscale_index(int64_t i, float sf, int64_t n) {
    const int64_t s = (int64_t) ((float) i/sf);
    return s < 0 ? 0 : (s >= n ? n - 1 : s);
}

inline int64_t upscale_clamp(int64_t i, int64_t n) {
    return i < 0 ? 0 : (i >= n ? n - 1 : i);
}

inline float upscale_src(constant vorn_metal_kargs_upscale & args, device const char * src0, int64_t x, int64_t y,
                         int64_t i02, int64_t i03) {
    return *(device const float *) (src0 + x*args.src0.nb[0] + y*args.src0.nb[1] + i02*args.src0.nb[2] + i03*args.src0.nb[3]);
}

kernel void kernel_upscale_nearest_f32(
        constant vorn_metal_kargs_upscale & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device       char * dst  [[buffer(2)]],
        uint3 tgpig [[threadgroup_position_in_grid]],
        uint3 tpitg [[thread_position_in_threadgroup]],
        uint3 ntg   [[threads_per_threadgroup]]) {
    const int64_t i1 = tgpig.x;
    const int64_t i2 = tgpig.y;
    const int64_t i3 = tgpig.z;
    const int64_t i01 = upscale_index(i1, args.sf1, args.src0.ne[1]);
    const int64_t i02 = upscale_index(i2, args.sf2, args.src0.ne[2]);
    const int64_t i03 = upscale_index(i3, args.sf3, args.src0.ne[3]);
    for (int64_t i0 = tpitg.x; i0 < args.dst.ne[0]; i0 += ntg.x) {
        const int64_t i00 = upscale_index(i0, args.sf0, args.src0.ne[0]);
        *(device float *) (dst + i0*args.dst.nb[0] + i1*args.dst.nb[1] + i2*args.dst.nb[2] + i3*args.dst.nb[3]) =
            upscale_src(args, src0, i00, i01, i02, i03);
    }
}

// Bilinear: the four neighbours blended; with antialiasing every sample
// under the triangle filter widened to the scale.
kernel void kernel_upscale_bilinear_f32(
        constant vorn_metal_kargs_upscale & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device       char * dst  [[buffer(2)]],
        uint3 tgpig [[threadgroup_position_in_grid]],
        uint3 tpitg [[thread_position_in_threadgroup]],
        uint3 ntg   [[threads_per_threadgroup]]) {
    const int64_t i1 = tgpig.x;
    const int64_t i2 = tgpig.y;
    const int64_t i3 = tgpig.z;
    const int64_t i02 = upscale_index(i2, args.sf2, args.src0.ne[2]);
    const int64_t i03 = upscale_index(i3, args.sf3, args.src0.ne[3]);
    const float off = args.poffs;
    for (int64_t i0 = tpitg.x; i0 < args.dst.ne[0]; i0 += ntg.x) {
        float r;
        if (FC_upscale_aa) {
            const float support1 = max(1.0f/args.sf1, 1.0f);
            const float inv1 = 1.0f/support1;
            const float support0 = max(1.0f/args.sf0, 1.0f);
            const float inv0 = 1.0f/support0;
            const float cy = ((float) i1 + off)/args.sf1;
            const float cx = ((float) i0 + off)/args.sf0;
            const int64_t ya = max((int64_t) 0, (int64_t) (cy - support1 + off));
            const int64_t yb = min(args.src0.ne[1], (int64_t) (cy + support1 + off));
            const int64_t xa = max((int64_t) 0, (int64_t) (cx - support0 + off));
            const int64_t xb = min(args.src0.ne[0], (int64_t) (cx + support0 + off));
            float sum = 0.0f;
            float wsum = 0.0f;
            for (int64_t y = ya; y < yb; ++y) {
                const float wy = max(0.0f, 1.0f - fabs(inv1*((float) y - cy + off)));
                for (int64_t x = xa; x < xb; ++x) {
                    const float wx = max(0.0f, 1.0f - fabs(inv0*((float) x - cx + off)));
                    const float w = wy*wx;
                    if (w > 0.0f) {
                        sum += w*upscale_src(args, src0, x, y, i02, i03);
                        wsum += w;
                    }
                }
            }
            r = wsum > 0.0f ? sum/wsum : sum;
        } else {
            const float y = ((float) i1 + off)/args.sf1 - off;
            const float x = ((float) i0 + off)/args.sf0 - off;
            const int64_t fy = (int64_t) floor(y);
            const int64_t fx = (int64_t) floor(x);
            const int64_t y0 = upscale_clamp(fy, args.src0.ne[1]);
            const int64_t y1 = upscale_clamp(fy + 1, args.src0.ne[1]);
            const int64_t x0 = upscale_clamp(fx, args.src0.ne[0]);
            const int64_t x1 = upscale_clamp(fx + 1, args.src0.ne[0]);
            const float dy = min(1.0f, max(0.0f, y - (float) y0));
            const float dx = min(1.0f, max(0.0f, x - (float) x0));
            const float a = upscale_src(args, src0, x0, y0, i02, i03);
            const float b = upscale_src(args, src0, x1, y0, i02, i03);
            const float c = upscale_src(args, src0, x0, y1, i02, i03);
            const float d = upscale_src(args, src0, x1, y1, i02, i03);
            r = (1.0f - dy)*((1.0f - dx)*a + dx*b) + dy*((1.0f - dx)*c + dx*d);
        }
        *(device float *) (dst + i0*args.dst.nb[0] + i1*args.dst.nb[1] + i2*args.dst.nb[2] + i3*args.dst.nb[3]) = r;
    }
}

// Cubic convolution weights with a = -0.75: the two inner taps and the two
// outer ones.
inline float upscale_cubic_near(float z) { return ((1.25f*z - 2.25f)*z)*z + 1.0f; }
inline float upscale_cubic_far(float z)  { return ((-0.75f*z + 3.75f)*z - 6.0f)*z + 3.0f; }

kernel void kernel_upscale_bicubic_f32(
        constant vorn_metal_kargs_upscale & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device       char * dst  [[buffer(2)]],
        uint3 tgpig [[threadgroup_position_in_grid]],
        uint3 tpitg [[thread_position_in_threadgroup]],
        uint3 ntg   [[threads_per_threadgroup]]) {
    const int64_t i1 = tgpig.x;
    const int64_t i2 = tgpig.y;
    const int64_t i3 = tgpig.z;
    const int64_t i02 = upscale_index(i2, args.sf2, args.src0.ne[2]);
    const int64_t i03 = upscale_index(i3, args.sf3, args.src0.ne[3]);
    const float off = args.poffs;
    const float y  = ((float) i1 + off)/args.sf1 - off;
    const float fy = floor(y);
    const float ty = y - fy;
    const float wy[4] = {upscale_cubic_far(ty + 1.0f), upscale_cubic_near(ty), upscale_cubic_near(1.0f - ty), upscale_cubic_far(2.0f - ty)};
    const int64_t by = (int64_t) fy;
    for (int64_t i0 = tpitg.x; i0 < args.dst.ne[0]; i0 += ntg.x) {
        const float x  = ((float) i0 + off)/args.sf0 - off;
        const float fx = floor(x);
        const float tx = x - fx;
        const float wx[4] = {upscale_cubic_far(tx + 1.0f), upscale_cubic_near(tx), upscale_cubic_near(1.0f - tx), upscale_cubic_far(2.0f - tx)};
        const int64_t bx = (int64_t) fx;
        float sum = 0.0f;
        for (int j = 0; j < 4; ++j) {
            const int64_t yy = upscale_clamp(by - 1 + j, args.src0.ne[1]);
            for (int i = 0; i < 4; ++i) {
                const int64_t xx = upscale_clamp(bx - 1 + i, args.src0.ne[0]);
                sum += (wy[j]*wx[i])*upscale_src(args, src0, xx, yy, i02, i03);
            }
        }
        *(device float *) (dst + i0*args.dst.nb[0] + i1*args.dst.nb[1] + i2*args.dst.nb[2] + i3*args.dst.nb[3]) = sum;
    }
}

// ---------------------------------------------------------------- pooling

// MAX starts from -infinity; AVG divides by the samples inside the input.
template <short MAX>
kernel void kernel_pool_1d_impl(
        constant vorn_metal_kargs_pool_1d & args [[buffer(0)]],
        device const float * src [[buffer(1)]],
        device       float * dst [[buffer(2)]],
        uint3 tgpig [[threadgroup_position_in_grid]],
        uint3 tpitg [[thread_position_in_threadgroup]],
        uint3 ntg   [[threads_per_threadgroup]]) {
    const int64_t gid = (int64_t) tgpig.x*ntg.x + tpitg.x;
    if (gid >= args.np) {
        return;
    }
    const int64_t ow  = gid % args.OW;
    const int64_t row = gid / args.OW;
    device const float * x = src + row*args.IW;
    const int64_t start = ow*args.s0 - args.p0;
    const int64_t first = max((int64_t) 0, start);
    const int64_t last  = min(args.IW, start + args.k0);
    float m = -INFINITY;
    float sum = 0.0f;
    for (int64_t i = first; i < last; ++i) {
        const float v = x[i];
        m = v > m ? v : m;
        sum += v;
    }
    const int64_t n = last > first ? last - first : 0;
    dst[gid] = MAX ? m : (n > 0 ? sum/(float) n : 0.0f);
}

typedef decltype(kernel_pool_1d_impl<1>) kernel_pool_1d_t;

template [[host_name("kernel_pool_1d_max_f32")]] kernel kernel_pool_1d_t kernel_pool_1d_impl<1>;
template [[host_name("kernel_pool_1d_avg_f32")]] kernel kernel_pool_1d_t kernel_pool_1d_impl<0>;

// MAX starts from -infinity; AVG weighs every sample inside the input by
// 1/(k0*k1), so the padding counts as zeros.
template <short MAX>
kernel void kernel_pool_2d_impl(
        constant vorn_metal_kargs_pool_2d & args [[buffer(0)]],
        device const float * src [[buffer(1)]],
        device       float * dst [[buffer(2)]],
        uint3 tgpig [[threadgroup_position_in_grid]],
        uint3 tpitg [[thread_position_in_threadgroup]],
        uint3 ntg   [[threads_per_threadgroup]]) {
    const int64_t gid = (int64_t) tgpig.x*ntg.x + tpitg.x;
    if (gid >= args.np) {
        return;
    }
    const int64_t ow = gid % args.OW;
    const int64_t oh = (gid / args.OW) % args.OH;
    const int64_t nc = gid / (args.OW*args.OH);
    device const float * plane = src + nc*args.IH*args.IW;
    const int64_t sy = oh*args.s1 - args.p1;
    const int64_t sx = ow*args.s0 - args.p0;
    const int64_t y0 = max((int64_t) 0, sy);
    const int64_t y1 = min(args.IH, sy + args.k1);
    const int64_t x0 = max((int64_t) 0, sx);
    const int64_t x1 = min(args.IW, sx + args.k0);
    const float scale = 1.0f/(float) (args.k0*args.k1);
    float r = MAX ? -INFINITY : 0.0f;
    for (int64_t y = y0; y < y1; ++y) {
        for (int64_t x = x0; x < x1; ++x) {
            const float v = plane[y*args.IW + x];
            if (MAX) {
                r = v > r ? v : r;
            } else {
                r += v*scale;
            }
        }
    }
    dst[gid] = r;
}

typedef decltype(kernel_pool_2d_impl<1>) kernel_pool_2d_t;

template [[host_name("kernel_pool_2d_max_f32")]] kernel kernel_pool_2d_t kernel_pool_2d_impl<1>;
template [[host_name("kernel_pool_2d_avg_f32")]] kernel kernel_pool_2d_t kernel_pool_2d_impl<0>;
