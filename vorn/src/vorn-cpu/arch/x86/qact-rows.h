#pragma once

// The rows of the activation quantisers q8_0 and q8_1 over a form's block
// step, block(x, &d, qs) (the block's scale into d, its quants into qs, the
// sum of the quants returned), shared by the AVX2 and AVX-512 forms. In an
// unnamed namespace: each file compiles its own copy for its own
// instruction set.

#include "../../quants-dot.h"
#include "../../cpu-impl.h"

#include <type_traits>

namespace {

// The half of a scale: NaN is stored as the one pattern 0x7E00 whatever its sign.
inline vorn_half scale_half(float d) {
    return d != d ? (vorn_half) 0x7E00 : vorn_cpu_f32_to_f16(d);
}

// Q: block_q8_0, or block_q8_1 (which keeps the scale times the quants' sum too).
template <typename Q, typename Block>
inline void q8_rows(const float * x, void * vy, int64_t k, Block block) {
    constexpr int64_t qk = (int64_t) sizeof(Q::qs);
    Q * y = (Q *) vy;
    for (int64_t i = 0; i < k / qk; i++, x += qk) {
        float d;
        const int sum = block(x, &d, y[i].qs);
        y[i].d = scale_half(d);
        if constexpr (std::is_same_v<Q, block_q8_1>) {
            y[i].s = scale_half(d * (float) sum);
        }
    }
}

} // namespace
