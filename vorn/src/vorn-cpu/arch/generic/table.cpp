// The portable form of a row of F32 values through a function's table of
// halves (GELU, quick GELU).

#include "../forms.h"

#include <algorithm>
#include <string.h>

// Whole runs at a time, so the conversions vectorise.
void vorn_table_rows_generic(const vorn_fp16_t * table, int64_t n, float * y, const float * x, bool cut_off) {
    constexpr int64_t chunk = 256;
    vorn_fp16_t h[chunk];
    for (int64_t i0 = 0; i0 < n; i0 += chunk) {
        const int64_t m = std::min(chunk, n - i0);
        vorn_cpu_fp32_to_fp16(x + i0, h, m);
        for (int64_t i = 0; i < m; i++) {
            h[i] = table[h[i]];
        }
        // x may be y: keep the inputs needed for the cut-off before writing
        // (the table's values widened as a run first, and the selection over
        // a whole chunk of arrays of its own: with a pointer that may alias
        // or a count not known to be whole vectors the compiler keeps it
        // scalar, a compare and branch per value, and GELU took 4-5 cycles
        // a value).
        if (cut_off) {
            float w[chunk], v[chunk];
            memcpy(v, x + i0, (size_t) m * sizeof(float));
            vorn_cpu_fp16_to_fp32(h, w, m);
            if (m < chunk) {
                memset(v + m, 0, (size_t) (chunk - m) * sizeof(float));
                memset(w + m, 0, (size_t) (chunk - m) * sizeof(float));
            }
            for (int64_t i = 0; i < chunk; i++) {
                w[i] = v[i] <= -10.0f ? 0.0f : (v[i] >= 10.0f ? v[i] : w[i]);
            }
            memcpy(y + i0, w, (size_t) m * sizeof(float));
        } else {
            vorn_cpu_fp16_to_fp32(h, y + i0, m);
        }
    }
}
