#pragma once

// Block records of the quantised element types and their row conversions.
//
// A record is an exchanged format: the same packed little-endian bytes live in
// model files, CPU buffers and GPU buffers, so every record is a plain struct
// of byte-sized or naturally aligned fields with no padding, and its size is
// checked below. Scales are IEEE half floats stored as raw 16-bit words; the
// pairs some readers take as one 32-bit word (d and m of q4_1, ...) are two
// consecutive fields, read together with memcpy, never through a union.
//
// Row conversions (all pure: no allocation, no shared state, no reports):
//   dequantize_row_<t>(records, floats, k)    k floats from k / block records
//   quantize_row_<t>_ref(floats, records, k)  k / block records from k floats
//   quantize_<t>(src, dst, nrows, n_per_row, importance or NULL)
//                                             whole rows; returns the bytes the
//                                             rows occupy
// k and n_per_row are meant to be multiples of the block size; a remainder is
// neither read nor written.

#include "vorn.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef vorn_fp16_t vorn_half;

// Registers every format's row conversions with the type table
// (vorn_type_register_rows); the build lists it among the registrations the
// table runs before its first answer. Not for other callers.
void vorn_quants_register_rows(void);

#define QK4_0    32
#define QK4_1    32
#define QK5_0    32
#define QK5_1    32
#define QK8_0    32
#define QK8_1    32
#define QK4_NL   32
#define QK_MXFP4 32
#define QK_NVFP4 64
#define QK_NVFP4_SUB 16
#define QK2_0    64
#define QK1_0    128
#define QK_K     256
#define K_SCALE_SIZE 12
#define IQ3S_N_SCALE 4

// ---------------------------------------------------------------- one scale per block

typedef struct {
    vorn_half d;               // delta
    uint8_t   qs[QK4_0 / 2];   // element j in the low nibble of qs[j], j + 16 in the high one
} block_q4_0;

typedef struct {
    vorn_half d;               // delta
    vorn_half m;               // min
    uint8_t   qs[QK4_1 / 2];
} block_q4_1;

typedef struct {
    vorn_half d;
    uint8_t   qh[4];           // little-endian word: bit j is the fifth bit of element j
    uint8_t   qs[QK5_0 / 2];
} block_q5_0;

typedef struct {
    vorn_half d;
    vorn_half m;
    uint8_t   qh[4];
    uint8_t   qs[QK5_1 / 2];
} block_q5_1;

typedef struct {
    vorn_half d;
    int8_t    qs[QK8_0];
} block_q8_0;

typedef struct {
    vorn_half d;
    vorn_half s;               // d times the sum of the quants
    int8_t    qs[QK8_1];
} block_q8_1;

// ---------------------------------------------------------------- low-bit

typedef struct {
    vorn_half d;               // mean absolute value
    uint8_t   qs[QK1_0 / 8];   // sign bit of element j: bit j % 8 of qs[j / 8]
} block_q1_0;

typedef struct {
    vorn_half d;               // largest absolute value
    uint8_t   qs[QK2_0 / 4];   // code of element j: bits 2 * (j % 4) of qs[j / 4]
} block_q2_0;

// ---------------------------------------------------------------- microscaling FP4

typedef struct {
    uint8_t e;                 // E8M0 shared exponent, 255 invalid
    uint8_t qs[QK_MXFP4 / 2];  // E2M1 codes packed as q4_0
} block_mxfp4;

typedef struct {
    uint8_t d[QK_NVFP4 / QK_NVFP4_SUB];  // UE4M3 scale per 16-value group
    uint8_t qs[QK_NVFP4 / 2];            // group g: bytes 8g..8g+7, i low, i + 8 high
} block_nvfp4;

// ---------------------------------------------------------------- ternary

typedef struct {
    uint8_t   qs[(QK_K - 4 * QK_K / 64) / 5];  // five base-3 digits per byte
    uint8_t   qh[QK_K / 64];                   // four base-3 digits per byte
    vorn_half d;
} block_tq1_0;

typedef struct {
    uint8_t   qs[QK_K / 4];    // four 2-bit codes per byte
    vorn_half d;
} block_tq2_0;

// ---------------------------------------------------------------- super-blocks

typedef struct {
    float   d;                 // delta
    int8_t  qs[QK_K];
    int16_t bsums[QK_K / 16];  // sum of the quants of each run of 16
} block_q8_K;

typedef struct {
    uint8_t   scales[QK_K / 16];  // low nibble scale, high nibble min
    uint8_t   qs[QK_K / 4];
    vorn_half d;
    vorn_half dmin;
} block_q2_K;

typedef struct {
    uint8_t   hmask[QK_K / 8];
    uint8_t   qs[QK_K / 4];
    uint8_t   scales[12];         // sixteen 6-bit scales biased by 32
    vorn_half d;
} block_q3_K;

typedef struct {
    vorn_half d;
    vorn_half dmin;
    uint8_t   scales[K_SCALE_SIZE];
    uint8_t   qs[QK_K / 2];
} block_q4_K;

typedef struct {
    vorn_half d;
    vorn_half dmin;
    uint8_t   scales[K_SCALE_SIZE];
    uint8_t   qh[QK_K / 8];
    uint8_t   qs[QK_K / 2];
} block_q5_K;

typedef struct {
    uint8_t   ql[QK_K / 2];
    uint8_t   qh[QK_K / 4];
    int8_t    scales[QK_K / 16];
    vorn_half d;
} block_q6_K;

// ---------------------------------------------------------------- codebook records

typedef struct {
    vorn_half d;
    uint16_t  qs[QK_K / 8];
} block_iq2_xxs;

typedef struct {
    vorn_half d;
    uint16_t  qs[QK_K / 8];
    uint8_t   scales[QK_K / 32];
} block_iq2_xs;

typedef struct {
    vorn_half d;
    uint8_t   qs[QK_K / 4];
    uint8_t   qh[QK_K / 32];
    uint8_t   scales[QK_K / 32];
} block_iq2_s;

typedef struct {
    vorn_half d;
    uint8_t   qs[3 * QK_K / 8];
} block_iq3_xxs;

typedef struct {
    vorn_half d;
    uint8_t   qs[QK_K / 4];
    uint8_t   qh[QK_K / 32];
    uint8_t   signs[QK_K / 8];
    uint8_t   scales[IQ3S_N_SCALE];
} block_iq3_s;

typedef struct {
    vorn_half d;
    uint8_t   qs[QK_K / 8];
    uint16_t  qh[QK_K / 32];
} block_iq1_s;

typedef struct {
    uint8_t qs[QK_K / 8];
    uint8_t qh[QK_K / 16];
    uint8_t scales[QK_K / 32];  // four uint16 words; their top nibbles form the half scale
} block_iq1_m;

typedef struct {
    vorn_half d;
    uint8_t   qs[QK4_NL / 2];
} block_iq4_nl;

typedef struct {
    vorn_half d;
    uint16_t  scales_h;
    uint8_t   scales_l[QK_K / 64];
    uint8_t   qs[QK_K / 2];
} block_iq4_xs;

// E2M1 values doubled, so that both FP4 formats scale by a power of two.
extern const int8_t kvalues_fp4[16];

// The half value of a UE4M3 byte: 0 for 0x00 and 0x7F, otherwise the bits
// 6..0 decoded (so 0x80 gives 0 and 0xFF gives 240). Needs no table, so the
// reference conversions work before any backend exists.
float vorn_ue4m3_to_fp32_half(uint8_t b);

// ---------------------------------------------------------------- row conversions

#define VORN_QUANT_ROWS(t)                                                                       \
    void dequantize_row_##t(const block_##t * x, float * y, int64_t k);                         \
    void quantize_row_##t##_ref(const float * x, block_##t * y, int64_t k);                     \
    size_t quantize_##t(const float * src, void * dst, int64_t nrows, int64_t n_per_row,        \
                        const float * quant_weights);

VORN_QUANT_ROWS(q4_0)
VORN_QUANT_ROWS(q4_1)
VORN_QUANT_ROWS(q5_0)
VORN_QUANT_ROWS(q5_1)
VORN_QUANT_ROWS(q8_0)
VORN_QUANT_ROWS(q1_0)
VORN_QUANT_ROWS(q2_0)
VORN_QUANT_ROWS(mxfp4)
VORN_QUANT_ROWS(nvfp4)
VORN_QUANT_ROWS(tq1_0)
VORN_QUANT_ROWS(tq2_0)
VORN_QUANT_ROWS(q2_K)
VORN_QUANT_ROWS(q3_K)
VORN_QUANT_ROWS(q4_K)
VORN_QUANT_ROWS(q5_K)
VORN_QUANT_ROWS(q6_K)

#undef VORN_QUANT_ROWS

// Codebook formats. Each has a dequantiser and a whole-matrix quantiser;
// iq2_xxs, iq2_xs and iq1_s require importance weights (an abort without
// them), iq1_m weighs by x^2 without them. The quantisers of iq2_*, iq3_* and
// iq1_* read the search sets of iq-search.h and abort when the set of their
// type was not built (vorn_quantize_init) -- the reference quantisers of
// iq2_s, iq3_xxs and iq3_s included.
#define VORN_IQ_ROWS(t)                                                                          \
    void dequantize_row_##t(const block_##t * x, float * y, int64_t k);                         \
    size_t quantize_##t(const float * src, void * dst, int64_t nrows, int64_t n_per_row,        \
                        const float * quant_weights);
VORN_IQ_ROWS(iq2_xxs)
VORN_IQ_ROWS(iq2_xs)
VORN_IQ_ROWS(iq2_s)
VORN_IQ_ROWS(iq3_xxs)
VORN_IQ_ROWS(iq3_s)
VORN_IQ_ROWS(iq1_s)
VORN_IQ_ROWS(iq1_m)
VORN_IQ_ROWS(iq4_nl)
VORN_IQ_ROWS(iq4_xs)
#undef VORN_IQ_ROWS

void quantize_row_iq2_s_ref(const float * x, block_iq2_s * y, int64_t k);
void quantize_row_iq3_xxs_ref(const float * x, block_iq3_xxs * y, int64_t k);
void quantize_row_iq3_s_ref(const float * x, block_iq3_s * y, int64_t k);
// Aborts unless k is a multiple of the block.
void quantize_row_iq4_nl_ref(const float * x, block_iq4_nl * y, int64_t k);
void quantize_row_iq4_xs_ref(const float * x, block_iq4_xs * y, int64_t k);
// One row of n values (a multiple of 256, else an abort).
void quantize_row_iq3_xxs_impl(const float * x, block_iq3_xxs * y, int64_t n, const float * quant_weights);

// Index of the level of values[0..n-1] (ascending) nearest to x; a value
// exactly halfway goes to the upper level.
int best_index_int8(int n, const int8_t * values, float x);

// Activation formats: no whole-matrix quantiser; q8_1 has no dequantiser.
void quantize_row_q8_1_ref(const float * x, block_q8_1 * y, int64_t k);
void quantize_row_q8_K_ref(const float * x, block_q8_K * y, int64_t k);
void dequantize_row_q8_K(const block_q8_K * x, float * y, int64_t k);

// ---------------------------------------------------------------- K-quant searches

enum vorn_fit_error { VORN_FIT_ABS = 0, VORN_FIT_SQUARED = 1 };

// v rounded to the nearest integer, ties to even, by the 1.5 * 2^23 trick;
// defined for |v| <= 4194303 and, as bit arithmetic, deterministic beyond.
static inline int round_half_even(float v) {
    float s = v + 12582912.0f;
    uint32_t bits;
    memcpy(&bits, &s, sizeof bits);
    return (int) (bits & 0x007FFFFFu) - 0x00400000;
}

// Levels 0..nmax with a non-positive offset, weighted: returns the scale and
// stores minus the fitted offset (0 or positive) in *the_min.
float fit_scale_min(int n, int nmax, const float * x, const float * w, uint8_t * L, float * the_min,
                    uint8_t * Laux, float rmin, float rdelta, int nstep, enum vorn_fit_error err);
// Signed levels -nmax..nmax-1 stored as l + nmax; weights w, or x^2 when w is NULL.
float fit_signed_scale(int n, int nmax, const float * x, uint8_t * L, const float * w);
// As fit_signed_scale with weights x^2 and a coordinate refinement of the levels.
float fit_signed_scale_refined(int n, int nmax, const float * x, uint8_t * L);
// Levels 0..nmax for non-negative values (sub-block scales and mins), weighted.
float make_qp_quants(int n, int nmax, const float * x, uint8_t * L, const float * quant_weights);

// A type code as the int a C caller stored, read without loading it as the
// enumeration (a value outside the enumeration's range would be undefined).
static inline int vorn_type_code(const enum vorn_type * type) {
    int code;
    memcpy(&code, type, sizeof code);
    return code;
}

// Records in a run of k values: k / block, in 64 bits so that a run of more
// than 2^31 blocks is neither cut short nor skipped.
static inline int64_t vorn_quant_blocks(int64_t k, int64_t block) {
    return k / block;
}

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(enum vorn_type) == sizeof(int), "type codes are ints");
static_assert(sizeof(block_q4_0)    == 18,  "block_q4_0 size");
static_assert(sizeof(block_q4_1)    == 20,  "block_q4_1 size");
static_assert(sizeof(block_q5_0)    == 22,  "block_q5_0 size");
static_assert(sizeof(block_q5_1)    == 24,  "block_q5_1 size");
static_assert(sizeof(block_q8_0)    == 34,  "block_q8_0 size");
static_assert(sizeof(block_q8_1)    == 36,  "block_q8_1 size");
static_assert(sizeof(block_q2_K)    == 84,  "block_q2_K size");
static_assert(sizeof(block_q3_K)    == 110, "block_q3_K size");
static_assert(sizeof(block_q4_K)    == 144, "block_q4_K size");
static_assert(sizeof(block_q5_K)    == 176, "block_q5_K size");
static_assert(sizeof(block_q6_K)    == 210, "block_q6_K size");
static_assert(sizeof(block_q8_K)    == 292, "block_q8_K size");
static_assert(sizeof(block_iq2_xxs) == 66,  "block_iq2_xxs size");
static_assert(sizeof(block_iq2_xs)  == 74,  "block_iq2_xs size");
static_assert(sizeof(block_iq3_xxs) == 98,  "block_iq3_xxs size");
static_assert(sizeof(block_iq1_s)   == 50,  "block_iq1_s size");
static_assert(sizeof(block_iq4_nl)  == 18,  "block_iq4_nl size");
static_assert(sizeof(block_iq3_s)   == 110, "block_iq3_s size");
static_assert(sizeof(block_iq2_s)   == 82,  "block_iq2_s size");
static_assert(sizeof(block_iq4_xs)  == 136, "block_iq4_xs size");
static_assert(sizeof(block_iq1_m)   == 56,  "block_iq1_m size");
static_assert(sizeof(block_tq1_0)   == 54,  "block_tq1_0 size");
static_assert(sizeof(block_tq2_0)   == 66,  "block_tq2_0 size");
static_assert(sizeof(block_mxfp4)   == 17,  "block_mxfp4 size");
static_assert(sizeof(block_nvfp4)   == 36,  "block_nvfp4 size");
static_assert(sizeof(block_q1_0)    == 18,  "block_q1_0 size");
static_assert(sizeof(block_q2_0)    == 18,  "block_q2_0 size");

static_assert(offsetof(block_q4_1, qs) == 4 && offsetof(block_q5_1, qh) == 4 && offsetof(block_q5_1, qs) == 8,
              "scalar record fields");
static_assert(offsetof(block_q2_K, d) == 80 && offsetof(block_q3_K, scales) == 96 && offsetof(block_q3_K, d) == 108,
              "K record fields");
static_assert(offsetof(block_q5_K, qh) == 16 && offsetof(block_q5_K, qs) == 48 && offsetof(block_q6_K, d) == 208,
              "K record fields");
static_assert(offsetof(block_q8_K, bsums) == 260 && offsetof(block_tq1_0, d) == 52 && offsetof(block_tq2_0, d) == 64,
              "activation and ternary record fields");
#endif
