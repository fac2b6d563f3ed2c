// Reductions and sorting: the whole-tensor sum, row sums and means, running
// sums in blocks, the largest element of each row, sorting in bitonic blocks
// and merge passes, and counting equal elements.

constant short FC_sum_rows_op    [[function_constant(FC_SUM_ROWS + 0)]];
constant short FC_count_equal_nsg [[function_constant(FC_COUNT_EQUAL + 0)]];

kernel void kernel_op_sum_f32(
        constant vorn_metal_kargs_sum & args [[buffer(0)]],
        device const float * src0 [[buffer(1)]],
        device       float * dst  [[buffer(2)]],
        threadgroup  float * shmem_f32 [[threadgroup(0)]],
        ushort tpitg [[thread_position_in_threadgroup]],
        ushort sgitg [[simdgroup_index_in_threadgroup]],
        ushort tiisg [[thread_index_in_simdgroup]],
        ushort ntg   [[threads_per_threadgroup]]) {
    if (args.np == 0) {
        // the sum of no elements
        if (tpitg == 0) {
            dst[0] = 0.0f;
        }
        return;
    }
    const ushort nsg = (ntg + N_SIMDWIDTH - 1)/N_SIMDWIDTH;

    float sumf = 0.0f;
    for (uint64_t i0 = tpitg; i0 < args.np; i0 += ntg) {
        sumf += src0[i0];
    }
    sumf = simd_sum(sumf);
    if (tiisg == 0) {
        shmem_f32[sgitg] = sumf;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);

    if (sgitg == 0) {
        float total = tiisg < nsg ? shmem_f32[tiisg] : 0.0f;
        total = simd_sum(total);
        if (tpitg == 0) {
            dst[0] = total;
        }
    }
}

inline float sum_rows_total(float x)  { return x; }
inline float sum_rows_total(float4 x) { return x.x + x.y + x.z + x.w; }

template <typename T>
kernel void kernel_sum_rows_impl(
        constant vorn_metal_kargs_sum_rows & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device       char * dst  [[buffer(2)]],
        threadgroup  float * shmem_f32 [[threadgroup(0)]],
        uint3  tgpig [[threadgroup_position_in_grid]],
        ushort tpitg [[thread_position_in_threadgroup]],
        ushort sgitg [[simdgroup_index_in_threadgroup]],
        ushort tiisg [[thread_index_in_simdgroup]],
        ushort ntg   [[threads_per_threadgroup]]) {
    const int64_t i1 = tgpig.x;
    const int64_t i2 = tgpig.y;
    const int64_t i3 = tgpig.z;

    if (sgitg == 0) {
        shmem_f32[tiisg] = 0.0f;
    }

    device const T * x = (device const T *) (src0 + i1*args.src0.nb[1] + i2*args.src0.nb[2] + i3*args.src0.nb[3]);

    T sumv = T(0.0f);
    for (int64_t i0 = tpitg; i0 < args.src0.ne[0]; i0 += ntg) {
        sumv += x[i0];
    }
    float sumf = sum_rows_total(sumv);
    sumf = simd_sum(sumf);

    threadgroup_barrier(mem_flags::mem_threadgroup);
    if (tiisg == 0) {
        shmem_f32[sgitg] = sumf;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    sumf = shmem_f32[tiisg];
    sumf = simd_sum(sumf);

    if (tpitg == 0) {
        device float * y = (device float *) (dst + i1*args.dst.nb[1] + i2*args.dst.nb[2] + i3*args.dst.nb[3]);
        if (FC_sum_rows_op == OP_SUM_ROWS_NUM_MEAN) {
            // the row's element count: four per element of the vector form
            y[0] = sumf/(float) (args.src0.ne[0]*(int64_t) (sizeof(T)/sizeof(float)));
        } else {
            y[0] = sumf;
        }
    }
}

typedef decltype(kernel_sum_rows_impl<float>) kernel_sum_rows_t;

template [[host_name("kernel_sum_rows_f32_f32")]]   kernel kernel_sum_rows_t kernel_sum_rows_impl<float>;
template [[host_name("kernel_sum_rows_f32_f32_4")]] kernel kernel_sum_rows_t kernel_sum_rows_impl<float4>;

// One block of nth values of a row: its inclusive running sum into the
// destination (a packed array of the source's shape); with outb the block's
// total into the scratch row of block totals.
kernel void kernel_cumsum_blk_f32(
        constant vorn_metal_kargs_cumsum_blk & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device       char * tmp  [[buffer(2)]],
        device       char * dst  [[buffer(3)]],
        threadgroup  float * shmem_f32 [[threadgroup(0)]],
        uint3  tgpig [[threadgroup_position_in_grid]],
        ushort tpitg [[thread_position_in_threadgroup]],
        ushort sgitg [[simdgroup_index_in_threadgroup]],
        ushort tiisg [[thread_index_in_simdgroup]],
        ushort ntg   [[threads_per_threadgroup]]) {
    const int64_t ib = tgpig.x/args.src0.ne[1];
    const int64_t i1 = tgpig.x%args.src0.ne[1];
    const int64_t i2 = tgpig.y;
    const int64_t i3 = tgpig.z;
    const int64_t i0 = ib*ntg + tpitg;
    const ushort nsg = (ntg + N_SIMDWIDTH - 1)/N_SIMDWIDTH;

    device const char * x = src0 + i1*args.src0.nb[1] + i2*args.src0.nb[2] + i3*args.src0.nb[3];
    const float v = i0 < args.src0.ne[0] ? *(device const float *) (x + i0*args.src0.nb[0]) : 0.0f;

    float s = simd_prefix_inclusive_sum(v);
    if (tiisg == N_SIMDWIDTH - 1 || tpitg == ntg - 1) {
        shmem_f32[sgitg] = s;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    if (sgitg == 0) {
        const float t = tiisg < nsg ? shmem_f32[tiisg] : 0.0f;
        const float e = simd_prefix_exclusive_sum(t);
        if (tiisg < nsg) {
            shmem_f32[tiisg] = e;
        }
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    s += shmem_f32[sgitg];

    if (i0 < args.src0.ne[0]) {
        device float * y = (device float *) dst + ((i3*args.src0.ne[2] + i2)*args.src0.ne[1] + i1)*args.src0.ne[0];
        y[i0] = s;
    }
    if (args.outb && tpitg == ntg - 1) {
        device float * t = (device float *) (tmp + i1*args.tmp.nb[1] + i2*args.tmp.nb[2] + i3*args.tmp.nb[3]);
        t[ib] = s;
    }
}

// Every element of block ib > 0 adds the running total of the blocks before it.
kernel void kernel_cumsum_add_f32(
        constant vorn_metal_kargs_cumsum_add & args [[buffer(0)]],
        device const char * tmp [[buffer(1)]],
        device       char * dst [[buffer(2)]],
        uint3  tgpig [[threadgroup_position_in_grid]],
        ushort tpitg [[thread_position_in_threadgroup]],
        ushort ntg   [[threads_per_threadgroup]]) {
    const int64_t ib = tgpig.x/args.src0.ne[1];
    const int64_t i1 = tgpig.x%args.src0.ne[1];
    const int64_t i2 = tgpig.y;
    const int64_t i3 = tgpig.z;
    const int64_t i0 = ib*ntg + tpitg;
    if (ib == 0 || i0 >= args.src0.ne[0]) {
        return;
    }
    device const float * t = (device const float *) (tmp + i1*args.tmp.nb[1] + i2*args.tmp.nb[2] + i3*args.tmp.nb[3]);
    device float * y = (device float *) dst + ((i3*args.src0.ne[2] + i2)*args.src0.ne[1] + i1)*args.src0.ne[0];
    y[i0] += t[ib - 1];
}

// The last position of each row's maximum: every thread keeps the last
// position of its largest value, the row takes the largest position among
// the threads that hold the maximum. NaN never wins; a row without a number
// gives position 0.
kernel void kernel_argmax_f32(
        constant vorn_metal_kargs_argmax & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device    int32_t * dst  [[buffer(2)]],
        threadgroup float * shmem_f32 [[threadgroup(0)]],
        uint   tgpig [[threadgroup_position_in_grid]],
        ushort tpitg [[thread_position_in_threadgroup]],
        ushort sgitg [[simdgroup_index_in_threadgroup]],
        ushort tiisg [[thread_index_in_simdgroup]],
        ushort ntg   [[threads_per_threadgroup]]) {
    device const float * x = (device const float *) (src0 + tgpig*args.src0.nb[1]);
    threadgroup int32_t * shmem_i32 = (threadgroup int32_t *) (shmem_f32 + N_SIMDWIDTH);
    const ushort nsg = (ntg + N_SIMDWIDTH - 1)/N_SIMDWIDTH;

    float   lmax = -INFINITY;
    int32_t larg = -1;
    for (int64_t i0 = tpitg; i0 < args.src0.ne[0]; i0 += ntg) {
        if (x[i0] >= lmax) {
            lmax = x[i0];
            larg = (int32_t) i0;
        }
    }

    float   smax = simd_max(lmax);
    int32_t sarg = simd_max(lmax == smax ? larg : -1);
    if (tiisg == 0) {
        shmem_f32[sgitg] = smax;
        shmem_i32[sgitg] = sarg;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);

    if (sgitg == 0) {
        const float   m = tiisg < nsg ? shmem_f32[tiisg] : -INFINITY;
        const int32_t a = tiisg < nsg ? shmem_i32[tiisg] : -1;
        const float   gmax = simd_max(m);
        const int32_t garg = simd_max(m == gmax ? a : -1);
        if (tpitg == 0) {
            dst[tgpig] = garg < 0 ? 0 : garg;
        }
    }
}

// The sort order: a before b by value (ascending or descending), NaN after
// every number, equal values by position. A total order, so every kernel
// and every block size gives the same permutation.
template <short ORDER>
inline bool argsort_before(float a, float b, int32_t ia, int32_t ib) {
    if (ORDER == 0) {
        if (a < b) return true;
        if (b < a) return false;
    } else {
        if (a > b) return true;
        if (b > a) return false;
    }
    const bool na = isnan(a);
    const bool nb = isnan(b);
    if (na != nb) return nb;
    return ia < ib;
}

// Block pass: threadgroup ib of a row sorts positions ib*nth .. ib*nth + nth - 1
// (positions past the row sort last) and writes the first top_k of them to
// position ib*top_k of the output row (rows of ne0 entries).
template <short ORDER>
kernel void kernel_argsort_f32_i32(
        constant vorn_metal_kargs_argsort & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device    int32_t * dst  [[buffer(2)]],
        threadgroup int32_t * shmem_i32 [[threadgroup(0)]],
        uint3  tgpig [[threadgroup_position_in_grid]],
        ushort tpitg [[thread_position_in_threadgroup]],
        ushort ntg   [[threads_per_threadgroup]]) {
    const int32_t ib = tgpig.x/args.src0.ne[1];
    const int32_t i1 = tgpig.x%args.src0.ne[1];
    const int32_t i2 = tgpig.y;
    const int32_t i3 = tgpig.z;
    const int32_t i00 = ib*ntg;

    device const float * x = (device const float *) (src0 + i1*args.src0.nb[1] + i2*args.src0.nb[2] + i3*args.src0.nb[3]);

    const int32_t col = tpitg;
    shmem_i32[col] = i00 + col;
    threadgroup_barrier(mem_flags::mem_threadgroup);

    for (int32_t k = 2; k <= ntg; k *= 2) {
        for (int32_t j = k/2; j > 0; j /= 2) {
            const int32_t ixj = col ^ j;
            if (ixj > col) {
                const int32_t a = shmem_i32[col];
                const int32_t b = shmem_i32[ixj];
                // positions past the row: after every real one
                bool b_first;
                if (a >= args.src0.ne[0]) {
                    b_first = b < args.src0.ne[0] || b < a;
                } else if (b >= args.src0.ne[0]) {
                    b_first = false;
                } else {
                    b_first = argsort_before<ORDER>(x[b], x[a], b, a);
                }
                const bool up = (col & k) == 0;
                if (up ? b_first : !b_first) {
                    shmem_i32[col] = b;
                    shmem_i32[ixj] = a;
                }
            }
            threadgroup_barrier(mem_flags::mem_threadgroup);
        }
    }

    const int32_t n_valid = min(args.top_k, args.src0.ne[0] - i00);
    if (col < n_valid) {
        device int32_t * y = dst + ((int64_t) (i3*args.src0.ne[2] + i2)*args.src0.ne[1] + i1)*args.ncand;
        y[(int64_t) ib*args.top_k + col] = shmem_i32[col];
    }
}

typedef decltype(kernel_argsort_f32_i32<0>) kernel_argsort_t;

template [[host_name("kernel_argsort_f32_i32_asc")]]  kernel kernel_argsort_t kernel_argsort_f32_i32<0>;
template [[host_name("kernel_argsort_f32_i32_desc")]] kernel kernel_argsort_t kernel_argsort_f32_i32<1>;

// Merge pass: threadgroup m of a row merges the sorted runs [2m len, 2m len + len)
// and [2m len + len, 2m len + 2 len) of the input row (ne0 entries, clipped to
// it); each thread finds where its chunk of the output starts on the merge
// path and merges from there. Output rows hold top_k entries; later ones are
// not written. On equal keys the first run comes first.
template <short ORDER>
kernel void kernel_argsort_merge_f32_i32(
        constant vorn_metal_kargs_argsort_merge & args [[buffer(0)]],
        device const char    * src0 [[buffer(1)]],
        device const int32_t * tmp  [[buffer(2)]],
        device       int32_t * dst  [[buffer(3)]],
        uint3  tgpig [[threadgroup_position_in_grid]],
        ushort tpitg [[thread_position_in_threadgroup]],
        ushort ntg   [[threads_per_threadgroup]]) {
    const int64_t nm = (args.ncand + 2*args.len - 1)/(2*args.len);
    const int64_t im = tgpig.x%nm;
    const int64_t i1 = tgpig.x/nm;
    const int64_t i2 = tgpig.y;
    const int64_t i3 = tgpig.z;
    const int64_t row = (i3*args.src0.ne[2] + i2)*args.src0.ne[1] + i1;

    device const float * x = (device const float *) (src0 + i1*args.src0.nb[1] + i2*args.src0.nb[2] + i3*args.src0.nb[3]);
    device const int32_t * in = tmp + row*args.ncand;
    device       int32_t * out = dst + row*args.top_k;

    const int64_t start = 2*im*args.len;
    const int64_t la = min((int64_t) args.len, (int64_t) args.ncand - start);
    const int64_t lb = max((int64_t) 0, min((int64_t) args.len, (int64_t) args.ncand - start - la));
    device const int32_t * A = in + start;
    device const int32_t * B = in + start + la;
    const int64_t total = la + lb;

    const int64_t chunk = (total + ntg - 1)/ntg;
    const int64_t k0 = min((int64_t) tpitg*chunk, total);
    const int64_t k1 = min(k0 + chunk, min(total, (int64_t) args.top_k - start));
    if (k0 >= k1) {
        return;
    }

    // i: how many of the first k0 outputs come from the first run
    int64_t lo = max((int64_t) 0, k0 - lb);
    int64_t hi = min(k0, la);
    while (lo < hi) {
        const int64_t mid = (lo + hi)/2;
        const int32_t a = A[mid];
        const int32_t b = B[k0 - mid - 1];
        if (argsort_before<ORDER>(x[b], x[a], b, a)) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    int64_t i = lo;
    int64_t j = k0 - lo;
    for (int64_t k = k0; k < k1; ++k) {
        bool take_a;
        if (i >= la) {
            take_a = false;
        } else if (j >= lb) {
            take_a = true;
        } else {
            take_a = !argsort_before<ORDER>(x[B[j]], x[A[i]], B[j], A[i]);
        }
        if (take_a) {
            out[start + k] = A[i++];
        } else {
            out[start + k] = B[j++];
        }
    }
}

typedef decltype(kernel_argsort_merge_f32_i32<0>) kernel_argsort_merge_t;

template [[host_name("kernel_argsort_merge_f32_i32_asc")]]  kernel kernel_argsort_merge_t kernel_argsort_merge_f32_i32<0>;
template [[host_name("kernel_argsort_merge_f32_i32_desc")]] kernel kernel_argsort_merge_t kernel_argsort_merge_f32_i32<1>;

kernel void kernel_memset_i64(
        constant vorn_metal_kargs_memset & args [[buffer(0)]],
        device int64_t * dst [[buffer(1)]],
        uint tpig [[thread_position_in_grid]]) {
    dst[tpig] = args.val;
}

// Each row counts its equal pairs and adds them to the low word of the
// count (cleared before, and below 2^31 by the encoder's check).
kernel void kernel_count_equal_i32(
        constant vorn_metal_kargs_count_equal & args [[buffer(0)]],
        device const char * src0 [[buffer(1)]],
        device const char * src1 [[buffer(2)]],
        device atomic_int * dst  [[buffer(3)]],
        threadgroup int32_t * shmem_i32 [[threadgroup(0)]],
        uint3  tgpig [[threadgroup_position_in_grid]],
        ushort tpitg [[thread_position_in_threadgroup]],
        ushort sgitg [[simdgroup_index_in_threadgroup]],
        ushort tiisg [[thread_index_in_simdgroup]],
        ushort ntg   [[threads_per_threadgroup]]) {
    const short nsg = FC_count_equal_nsg;
    const int64_t i1 = tgpig.x;
    const int64_t i2 = tgpig.y;
    const int64_t i3 = tgpig.z;

    device const char * a = src0 + i1*args.src0.nb[1] + i2*args.src0.nb[2] + i3*args.src0.nb[3];
    device const char * b = src1 + i1*args.src1.nb[1] + i2*args.src1.nb[2] + i3*args.src1.nb[3];

    int32_t sum = 0;
    for (int64_t i0 = tpitg; i0 < args.src0.ne[0]; i0 += ntg) {
        sum += *(device const int32_t *) (a + i0*args.src0.nb[0]) == *(device const int32_t *) (b + i0*args.src1.nb[0]) ? 1 : 0;
    }
    sum = simd_sum(sum);
    if (tiisg == 0) {
        shmem_i32[sgitg] = sum;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    if (sgitg == 0) {
        int32_t total = tiisg < nsg ? shmem_i32[tiisg] : 0;
        total = simd_sum(total);
        if (tpitg == 0 && total != 0) {
            atomic_fetch_add_explicit(dst, total, memory_order_relaxed);
        }
    }
}

// The optimiser steps, element by element in the CPU kernels' recipe.
kernel void kernel_opt_step_adamw_f32(
        constant vorn_metal_kargs_opt_step_adamw & args [[buffer(0)]],
        device       float * x    [[buffer(1)]],
        device const float * g    [[buffer(2)]],
        device       float * g_m  [[buffer(3)]],
        device       float * g_v  [[buffer(4)]],
        device const float * pars [[buffer(5)]],
        uint tpig [[thread_position_in_grid]]) {
    if (tpig >= args.np) {
        return;
    }
    const float alpha  = pars[0];
    const float beta1  = pars[1];
    const float beta2  = pars[2];
    const float eps    = pars[3];
    const float wd     = pars[4];
    const float beta1h = pars[5];
    const float beta2h = pars[6];
    const float keep = fma(-alpha, wd, 1.0f);

    const float gi = g[tpig];
    const float m = fma(g_m[tpig], beta1, (1.0f - beta1)*gi);
    const float v = fma(g_v[tpig], beta2, (1.0f - beta2)*(gi*gi));
    g_m[tpig] = m;
    g_v[tpig] = v;
    const float mh = alpha*(m*-beta1h);
    const float vh = precise::sqrt(v*beta2h) + eps;
    x[tpig] = fma(x[tpig], keep, mh/vh);
}

kernel void kernel_opt_step_sgd_f32(
        constant vorn_metal_kargs_opt_step_sgd & args [[buffer(0)]],
        device       float * x    [[buffer(1)]],
        device const float * g    [[buffer(2)]],
        device const float * pars [[buffer(3)]],
        uint tpig [[thread_position_in_grid]]) {
    if (tpig >= args.np) {
        return;
    }
    const float alpha = pars[0];
    const float wd    = pars[1];
    const float keep = fma(-alpha, wd, 1.0f);
    x[tpig] = fma(x[tpig], keep, -(alpha*g[tpig]));
}
