// ARGSORT (the permutation that sorts each row) and TOP_K (the indices of a
// row's k largest values). Both compare values first and column indices
// second, and place NaN after every number: the order is total, so equal
// values keep their column order and no row can make the sort misbehave.

#include "common.h"

using namespace vorn::ops;

namespace {

// Ascending: a before b when a < b; NaN after every number; ties by column.
struct before_asc {
    const float * v;
    bool operator()(int32_t i, int32_t j) const {
        const float a = v[i], b = v[j];
        if (a < b) return true;
        if (b < a) return false;
        const bool na = a != a, nb = b != b;
        if (na != nb) return nb;
        return i < j;
    }
};

// Descending: a before b when a > b; NaN after every number; ties by column.
struct before_desc {
    const float * v;
    bool operator()(int32_t i, int32_t j) const {
        const float a = v[i], b = v[j];
        if (a > b) return true;
        if (b > a) return false;
        const bool na = a != a, nb = b != b;
        if (na != nb) return nb;
        return i < j;
    }
};

// Rows up to this length sort packed 64-bit keys on the thread's stack
// (32 KiB): the value's order in the upper half, the column in the lower,
// so one integer comparison gives the same total order as the comparators
// above, without reading the row again.
constexpr int64_t KEYED_MAX = 4096;

// The order of a value as an unsigned integer: numbers ascending (or
// descending), both zeros equal, NaN after every number either way.
inline uint32_t order_key(float v, bool desc) {
    if (v != v) {
        return 0xFFFFFFFFu;
    }
    uint32_t b;
    memcpy(&b, &v, 4);
    if (b == 0x80000000u) {
        b = 0;  // -0 sorts with +0, by column
    }
    const uint32_t k = (b & 0x80000000u) ? ~b : (b | 0x80000000u);
    return desc ? ~k : k;
}

// Sorts the first k of n columns (all of them when k == n) into y.
void keyed_sort(const float * x, int32_t * y, int64_t n, int64_t k, bool desc) {
    uint64_t keys[KEYED_MAX];
    for (int64_t i = 0; i < n; i++) {
        keys[i] = ((uint64_t) order_key(x[i], desc) << 32) | (uint64_t) i;
    }
    if (k == n) {
        std::sort(keys, keys + n);
    } else {
        std::partial_sort(keys, keys + k, keys + n);
    }
    for (int64_t i = 0; i < k; i++) {
        y[i] = (int32_t) (keys[i] & 0xFFFFFFFFu);
    }
}

void check_rows(const vorn_tensor * src0, const vorn_tensor * dst) {
    if (src0->type != VORN_TYPE_F32) {
        VORN_FATAL();
    }
    VORN_ASSERT_AS(dst->nb[0] == sizeof(float), "nb0 == sizeof(float)");
    // Rows are read as packed floats and found through every stride.
    VORN_ASSERT_AS(src0->nb[0] == sizeof(float), "nb00 == sizeof(float)");
    VORN_ASSERT(dst->type == VORN_TYPE_I32);
    VORN_ASSERT(dst->ne[1] == src0->ne[1] && dst->ne[2] == src0->ne[2] && dst->ne[3] == src0->ne[3]);
}

} // namespace

extern "C" {

VORN_CPU_KERNEL(argsort) {
    const vorn_tensor * src0 = dst->src[0];
    check_rows(src0, dst);
    VORN_ASSERT(dst->ne[0] == src0->ne[0]);
    const int64_t nr = vorn_nrows(src0);
    const int32_t n = (int32_t) dst->ne[0];
    const int32_t order = vorn_op_params_get<vorn_argsort_params>(dst).order;
    for (int64_t r = params->ith; r < nr; r += params->nth) {
        const row_index ri = unflatten_row(r, src0->ne[1], src0->ne[2]);
        const float * x = (const float *) row_ptr(src0, ri.i1, ri.i2, ri.i3);
        int32_t * y = (int32_t *) row_ptr(dst, ri.i1, ri.i2, ri.i3);
        if (order != VORN_SORT_ORDER_ASC && order != VORN_SORT_ORDER_DESC) {
            VORN_ABORT("invalid sort order");
        }
        if (n <= KEYED_MAX) {
            keyed_sort(x, y, n, n, order == VORN_SORT_ORDER_DESC);
            continue;
        }
        for (int32_t i = 0; i < n; i++) {
            y[i] = i;
        }
        switch (order) {
            case VORN_SORT_ORDER_ASC: std::sort(y, y + n, before_asc{x}); break;
            case VORN_SORT_ORDER_DESC: std::sort(y, y + n, before_desc{x}); break;
            default: VORN_ABORT("invalid sort order");
        }
    }
}

VORN_CPU_KERNEL(top_k) {
    const vorn_tensor * src0 = dst->src[0];
    check_rows(src0, dst);
    const int64_t ne00 = src0->ne[0];
    const int32_t k = (int32_t) dst->ne[0];
    VORN_ASSERT(k >= 0 && k <= ne00);
    const int64_t nr = vorn_nrows(src0);
    if (params->ith >= nr) {
        return;
    }
    int32_t * idx = (int32_t *) scratch_row(params, ne00);
    for (int64_t r = params->ith; r < nr; r += params->nth) {
        const row_index ri = unflatten_row(r, src0->ne[1], src0->ne[2]);
        const float * x = (const float *) row_ptr(src0, ri.i1, ri.i2, ri.i3);
        int32_t * y = (int32_t *) row_ptr(dst, ri.i1, ri.i2, ri.i3);
        if (ne00 <= KEYED_MAX) {
            keyed_sort(x, y, ne00, k, true);
        } else {
            for (int32_t i = 0; i < (int32_t) ne00; i++) {
                idx[i] = i;
            }
            std::partial_sort(idx, idx + k, idx + ne00, before_desc{x});
            if (k > 0) {
                memcpy(y, idx, (size_t) k * sizeof(int32_t));
            }
        }
        // The largest is written second: callers may not rely on value order.
        if (k >= 2) {
            std::swap(y[0], y[1]);
        }
    }
}

} // extern "C"
