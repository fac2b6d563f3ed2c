// Activation interleavers: four activation rows quantised together, their
// quants interleaved as the weight groups interleave theirs. Each row is
// quantised by the CPU's own row quantiser, so a row's bytes never depend on
// whether it fell into a group of four or was quantised alone.

#include "repack.h"
#include "../arch/forms.h"

#include <string.h>

namespace {

// The q8_0 row quantiser the CPU's type table uses: the record's.
inline void q8_0_row(const float * x, block_q8_0 * y, int64_t k) {
    vorn_forms().quantize_q8_0(x, y, k);
}

template <int I>
void quantize_mat_q8_0(const float * x, void * vy, int64_t k) {
    block_q8_0_group4 * y = (block_q8_0_group4 *) vy;
    const int64_t nb = k / QK8_0;
    for (int64_t b = 0; b < nb; b++) {
        block_q8_0 rows[4];
        for (int r = 0; r < 4; r++) {
            q8_0_row(x + r * k + b * QK8_0, &rows[r], QK8_0);
            y[b].d[r] = rows[r].d;
        }
        // chunk c: row c % 4, values I (c / 4) ..
        for (int c = 0; c < 128 / I; c++) {
            memcpy(y[b].qs + c * I, rows[c % 4].qs + (c / 4) * I, I);
        }
    }
}

template <int I>
void quantize_mat_q8_K(const float * x, void * vy, int64_t k) {
    block_q8_K_group4 * y = (block_q8_K_group4 *) vy;
    const int64_t nb = k / QK_K;
    for (int64_t b = 0; b < nb; b++) {
        block_q8_K rows[4];
        for (int r = 0; r < 4; r++) {
            quantize_row_q8_K(x + r * k + b * QK_K, &rows[r], QK_K);
            y[b].d[r] = rows[r].d;
            for (int s = 0; s < 16; s++) {
                y[b].bsums[16 * (s / 4) + 4 * r + s % 4] = rows[r].bsums[s];
            }
        }
        for (int c = 0; c < 1024 / I; c++) {
            memcpy(y[b].qs + c * I, rows[c % 4].qs + (c / 4) * I, I);
        }
    }
}

} // namespace

void vorn_quantize_mat_q8_0_4x4(const float * x, void * vy, int64_t k) { quantize_mat_q8_0<4>(x, vy, k); }
void vorn_quantize_mat_q8_0_4x8(const float * x, void * vy, int64_t k) { quantize_mat_q8_0<8>(x, vy, k); }
void vorn_quantize_mat_q8_K_4x4(const float * x, void * vy, int64_t k) { quantize_mat_q8_K<4>(x, vy, k); }
void vorn_quantize_mat_q8_K_4x8(const float * x, void * vy, int64_t k) { quantize_mat_q8_K<8>(x, vy, k); }
