// Public quantisation entry points: whole matrices of floats into any
// element type, and the shared search tables some quantisers need.

#include "vorn-impl.h"
#include "vorn-quants/quants.h"

#include "vorn-quants/iq-search.h"

namespace {

// Builds the search set a type needs, if any. Hold the critical section.
void init_locked(enum vorn_type type) {
    // The IQ2 and IQ1 builders are keyed by the type itself, the IQ3 ones by the number 256 or
    // 512. vorn_quantize_free passes the same keys, so a case added here needs its counterpart
    // there. A type without a case has no set to build.
    switch (type) {
        case VORN_TYPE_IQ2_XXS: case VORN_TYPE_IQ2_XS: case VORN_TYPE_IQ2_S:
        case VORN_TYPE_IQ1_S: case VORN_TYPE_IQ1_M:
            iq2xs_init_impl(type);
            break;
        case VORN_TYPE_IQ3_XXS: iq3xs_init_impl(256); break;
        case VORN_TYPE_IQ3_S:   iq3xs_init_impl(512); break;
        default: break;
    }
}

}  // namespace

// vorn_quantize_chunk refuses a null imatrix for these three types and hands it on unchanged for
// the others. This list is narrower than the one in init_locked: IQ2_S and IQ1_M need a search set
// but may come without an imatrix, so the two lists can't be merged.
bool vorn_quantize_requires_imatrix(enum vorn_type type) {
    const int code = vorn_type_code(&type);
    return code == VORN_TYPE_IQ2_XXS || code == VORN_TYPE_IQ2_XS || code == VORN_TYPE_IQ1_S;
}

// Takes the process-wide critical section around init_locked. That lock is a plain std::mutex, not
// a recursive one, so a caller must not already hold it.
void vorn_quantize_init(enum vorn_type type) {
    const int code = vorn_type_code(&type);
    VORN_ASSERT_AS(code >= 0 && code < VORN_TYPE_COUNT, "type >= 0 && type < VORN_TYPE_COUNT");
    vorn_critical_section_start();
    init_locked(type);
    vorn_critical_section_end();
}

// Releases every set init_locked can build, under the same lock. Quantisers run after
// vorn_quantize_init has given the lock back, so the lock does not hold this call off while they
// work: call it only when no vorn_quantize_chunk is in progress.
void vorn_quantize_free(void) {
    vorn_critical_section_start();
    iq2xs_free_impl(VORN_TYPE_IQ2_XXS);
    iq2xs_free_impl(VORN_TYPE_IQ2_XS);
    iq2xs_free_impl(VORN_TYPE_IQ2_S);
    iq2xs_free_impl(VORN_TYPE_IQ1_S);
    iq2xs_free_impl(VORN_TYPE_IQ1_M);  // shares the iq1_s set: already empty
    iq3xs_free_impl(256);
    iq3xs_free_impl(512);
    vorn_critical_section_end();
}

// src and dst are the bases of the whole matrix and start counts values, not rows or bytes, so
// separate calls can fill separate row ranges. With n_per_row = 256, start = 512 and nrows = 3, it
// reads src[512] to src[1279], writes from byte 2 * row_size of dst and returns 3 * row_size, the
// size of this chunk alone.
size_t vorn_quantize_chunk(enum vorn_type type, const float * src, void * dst, int64_t start, int64_t nrows,
                           int64_t n_per_row, const float * imatrix) {
    // Checked before anything divides by the block size or the row length,
    // and so that the one-run quantisers never write records across row ends.
    const int code = vorn_type_code(&type);
    VORN_ASSERT_AS(code >= 0 && code < VORN_TYPE_COUNT, "type >= 0 && type < VORN_TYPE_COUNT");
    const int64_t blck = vorn_blck_size(type);
    VORN_ASSERT(blck > 0);
    VORN_ASSERT(n_per_row > 0 && n_per_row % blck == 0);
    VORN_ASSERT(nrows >= 0);
    VORN_ASSERT(start >= 0);
    int64_t n_values;
    // n_values sizes the copy and conversions below, and a signed overflow would be undefined, so
    // the product is checked while it is computed.
    VORN_ASSERT_AS(!__builtin_mul_overflow(nrows, n_per_row, &n_values), "nrows * n_per_row fits in 64 bits");

    if (vorn_quantize_requires_imatrix(type)) {
        VORN_ASSERT(imatrix != NULL);
    }
    VORN_ASSERT_AS(start % blck == 0, "start % type_traits[type].blck_size == 0");
    VORN_ASSERT(start % n_per_row == 0);

    // The search set must exist before the switch reaches a quantiser that reads it. Calls running
    // in parallel wait for each other only here.
    vorn_quantize_init(type);

    // Exact, since start was checked to be a multiple of n_per_row.
    const int64_t start_row = start / n_per_row;
    const size_t row_size = vorn_row_size(type, n_per_row);
    const float * x = src + start;
    void * y = (char *) dst + (size_t) start_row * row_size;

    size_t result = 0;
    // The three plain float formats have one value per element and index dst by start directly;
    // the block formats write to y, which was advanced by whole rows.
    switch (type) {
        case VORN_TYPE_F32:
            // With nrows = 0 the pointers may be null, which memcpy does not allow even for zero
            // bytes.
            if (n_values > 0) {
                memcpy((float *) dst + start, x, (size_t) n_values * sizeof(float));
            }
            result = (size_t) n_values * sizeof(float);
            break;
        case VORN_TYPE_F16:
            vorn_fp32_to_fp16_row(x, (vorn_fp16_t *) dst + start, n_values);
            result = (size_t) n_values * sizeof(vorn_fp16_t);
            break;
        case VORN_TYPE_BF16:
            vorn_fp32_to_bf16_row_ref(x, (vorn_bf16_t *) dst + start, n_values);
            result = (size_t) n_values * sizeof(vorn_bf16_t);
            break;
        case VORN_TYPE_Q4_0:  result = quantize_q4_0 (x, y, nrows, n_per_row, imatrix); break;
        case VORN_TYPE_Q4_1:  result = quantize_q4_1 (x, y, nrows, n_per_row, imatrix); break;
        case VORN_TYPE_Q5_0:  result = quantize_q5_0 (x, y, nrows, n_per_row, imatrix); break;
        case VORN_TYPE_Q5_1:  result = quantize_q5_1 (x, y, nrows, n_per_row, imatrix); break;
        case VORN_TYPE_Q8_0:  result = quantize_q8_0 (x, y, nrows, n_per_row, imatrix); break;
        case VORN_TYPE_Q2_K:  result = quantize_q2_K (x, y, nrows, n_per_row, imatrix); break;
        case VORN_TYPE_Q3_K:  result = quantize_q3_K (x, y, nrows, n_per_row, imatrix); break;
        case VORN_TYPE_Q4_K:  result = quantize_q4_K (x, y, nrows, n_per_row, imatrix); break;
        case VORN_TYPE_Q5_K:  result = quantize_q5_K (x, y, nrows, n_per_row, imatrix); break;
        case VORN_TYPE_Q6_K:  result = quantize_q6_K (x, y, nrows, n_per_row, imatrix); break;
        case VORN_TYPE_TQ1_0: result = quantize_tq1_0(x, y, nrows, n_per_row, imatrix); break;
        case VORN_TYPE_TQ2_0: result = quantize_tq2_0(x, y, nrows, n_per_row, imatrix); break;
        case VORN_TYPE_MXFP4: result = quantize_mxfp4(x, y, nrows, n_per_row, imatrix); break;
        case VORN_TYPE_NVFP4: result = quantize_nvfp4(x, y, nrows, n_per_row, imatrix); break;
        case VORN_TYPE_Q1_0:  result = quantize_q1_0 (x, y, nrows, n_per_row, imatrix); break;
        case VORN_TYPE_Q2_0:  result = quantize_q2_0 (x, y, nrows, n_per_row, imatrix); break;
        case VORN_TYPE_IQ2_XXS: result = quantize_iq2_xxs(x, y, nrows, n_per_row, imatrix); break;
        case VORN_TYPE_IQ2_XS:  result = quantize_iq2_xs (x, y, nrows, n_per_row, imatrix); break;
        case VORN_TYPE_IQ2_S:   result = quantize_iq2_s  (x, y, nrows, n_per_row, imatrix); break;
        case VORN_TYPE_IQ3_XXS: result = quantize_iq3_xxs(x, y, nrows, n_per_row, imatrix); break;
        case VORN_TYPE_IQ3_S:   result = quantize_iq3_s  (x, y, nrows, n_per_row, imatrix); break;
        case VORN_TYPE_IQ1_S:   result = quantize_iq1_s  (x, y, nrows, n_per_row, imatrix); break;
        case VORN_TYPE_IQ1_M:   result = quantize_iq1_m  (x, y, nrows, n_per_row, imatrix); break;
        case VORN_TYPE_IQ4_NL:  result = quantize_iq4_nl (x, y, nrows, n_per_row, imatrix); break;
        case VORN_TYPE_IQ4_XS:  result = quantize_iq4_xs (x, y, nrows, n_per_row, imatrix); break;
        // A type with no quantiser reports 0 bytes, which the check below rejects as soon as there
        // are rows of non-zero size to write.
        default:
            result = 0;
            break;
    }
    VORN_ASSERT_AS(result == (size_t) nrows * row_size, "result == nrows * row_size");
    return result;
}
