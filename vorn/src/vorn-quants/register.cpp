// The quantisation library's part of the type table: each format's row
// conversions, handed to the core when the table is first read.

#include "quants.h"
#include "vorn-impl.h"

namespace {

// The table's slots take untyped rows; each format's routines take its records.
#define QROWS(t)                                                                   \
    void rows_to_float_##t(const void * x, float * y, int64_t k) {                 \
        dequantize_row_##t((const block_##t *) x, y, k);                           \
    }                                                                              \
    void rows_from_float_##t(const float * x, void * y, int64_t k) {               \
        quantize_row_##t##_ref(x, (block_##t *) y, k);                             \
    }
QROWS(q4_0) QROWS(q4_1) QROWS(q5_0) QROWS(q5_1) QROWS(q8_0)
QROWS(q2_K) QROWS(q3_K) QROWS(q4_K) QROWS(q5_K) QROWS(q6_K)
QROWS(tq1_0) QROWS(tq2_0) QROWS(mxfp4) QROWS(nvfp4) QROWS(q1_0) QROWS(q2_0)
QROWS(iq3_xxs) QROWS(iq3_s) QROWS(iq2_s) QROWS(iq4_nl) QROWS(iq4_xs)
#undef QROWS
// iq2_xxs, iq2_xs, iq1_s and iq1_m have no reference quantiser: they need
// importance weights or weigh by the values themselves.
#define DQROWS(t)                                                                  \
    void rows_to_float_##t(const void * x, float * y, int64_t k) {                 \
        dequantize_row_##t((const block_##t *) x, y, k);                           \
    }
DQROWS(iq2_xxs) DQROWS(iq2_xs) DQROWS(iq1_s) DQROWS(iq1_m)
#undef DQROWS
// q8_1 has no dequantiser.
void rows_from_float_q8_1(const float * x, void * y, int64_t k) {
    quantize_row_q8_1_ref(x, (block_q8_1 *) y, k);
}

} // namespace

void vorn_quants_register_rows(void) {
#define BOTH(T, t) vorn_type_register_rows(VORN_TYPE_##T, rows_to_float_##t, rows_from_float_##t);
#define TO(T, t)   vorn_type_register_rows(VORN_TYPE_##T, rows_to_float_##t, nullptr);
    BOTH(Q4_0, q4_0) BOTH(Q4_1, q4_1) BOTH(Q5_0, q5_0) BOTH(Q5_1, q5_1) BOTH(Q8_0, q8_0)
    BOTH(Q2_K, q2_K) BOTH(Q3_K, q3_K) BOTH(Q4_K, q4_K) BOTH(Q5_K, q5_K) BOTH(Q6_K, q6_K)
    BOTH(TQ1_0, tq1_0) BOTH(TQ2_0, tq2_0) BOTH(MXFP4, mxfp4) BOTH(NVFP4, nvfp4) BOTH(Q1_0, q1_0) BOTH(Q2_0, q2_0)
    BOTH(IQ3_XXS, iq3_xxs) BOTH(IQ3_S, iq3_s) BOTH(IQ2_S, iq2_s) BOTH(IQ4_NL, iq4_nl) BOTH(IQ4_XS, iq4_xs)
    TO(IQ2_XXS, iq2_xxs) TO(IQ2_XS, iq2_xs) TO(IQ1_S, iq1_s) TO(IQ1_M, iq1_m)
#undef BOTH
#undef TO
    vorn_type_register_rows(VORN_TYPE_Q8_1, nullptr, rows_from_float_q8_1);
}
