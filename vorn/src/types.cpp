// Element types: the type table and the exact half-precision and bfloat16 conversions.

#include "vorn-impl.h"

#include <atomic>

static void fp16_to_fp32_row_wrap(const void * x, float * y, int64_t n) {
    vorn_fp16_to_fp32_row((const vorn_fp16_t *) x, y, n);
}
static void fp32_to_fp16_row_wrap(const float * x, void * y, int64_t n) {
    vorn_fp32_to_fp16_row(x, (vorn_fp16_t *) y, n);
}
static void bf16_to_fp32_row_wrap(const void * x, float * y, int64_t n) {
    vorn_bf16_to_fp32_row((const vorn_bf16_t *) x, y, n);
}
static void fp32_to_bf16_row_ref_wrap(const float * x, void * y, int64_t n) {
    vorn_fp32_to_bf16_row_ref(x, (vorn_bf16_t *) y, n);
}

namespace {

// Which row conversions a type's format library must register.
enum rows_expected : uint8_t {
    ROWS_NONE = 0,
    ROWS_TO   = 1,  // a dequantiser (to_float)
    ROWS_FROM = 2,  // a reference quantiser (from_float_ref)
    ROWS_BOTH = ROWS_TO | ROWS_FROM,
};

struct type_row {
    vorn_type_traits traits;
    uint8_t expected;  // rows_expected bits; the conversions themselves arrive by registration
};

} // namespace

// The quantised formats' conversions are not the core's: the quantisation
// library registers them (vorn_type_register_rows) at the first question
// to the table. q8_1 has no dequantiser and q8_K's conversions are reached
// only through the CPU activation path. iq2_xxs, iq2_xs, iq1_s and iq1_m
// have no reference quantiser: they need importance weights or weigh by the
// values themselves. The reference quantisers of iq2_s, iq3_xxs and iq3_s
// need their search set built first (vorn_quantize_init); those of iq4_nl
// and iq4_xs abort on a length that is not a multiple of their block.
#define QUANT(name, blck, bytes) { { #name, blck, bytes, true, nullptr, nullptr }, ROWS_BOTH }
#define QBARE(name, blck, bytes) { { name, blck, bytes, true, nullptr, nullptr }, ROWS_NONE }
#define QDEQ(name, blck, bytes)  { { #name, blck, bytes, true, nullptr, nullptr }, ROWS_TO }
#define PLAIN(name, bytes)       { { name, 1, bytes, false, nullptr, nullptr }, ROWS_NONE }
#define RETIRED(name)            { { name, 0, 0, false, nullptr, nullptr }, ROWS_NONE }

static type_row type_traits[VORN_TYPE_COUNT] = {
    /*  0 */ PLAIN("f32", 4),
    /*  1 */ { { "f16", 1, 2, false, fp16_to_fp32_row_wrap, fp32_to_fp16_row_wrap }, ROWS_NONE },
    /*  2 */ QUANT(q4_0, 32, 18),
    /*  3 */ QUANT(q4_1, 32, 20),
    /*  4 */ RETIRED("DEPRECATED"),
    /*  5 */ RETIRED("DEPRECATED"),
    /*  6 */ QUANT(q5_0, 32, 22),
    /*  7 */ QUANT(q5_1, 32, 24),
    /*  8 */ QUANT(q8_0, 32, 34),
    /*  9 */ { { "q8_1", 32, 36, true, nullptr, nullptr }, ROWS_FROM },
    /* 10 */ QUANT(q2_K, 256, 84),
    /* 11 */ QUANT(q3_K, 256, 110),
    /* 12 */ QUANT(q4_K, 256, 144),
    /* 13 */ QUANT(q5_K, 256, 176),
    /* 14 */ QUANT(q6_K, 256, 210),
    /* 15 */ QBARE("q8_K", 256, 292),
    /* 16 */ QDEQ(iq2_xxs, 256, 66),
    /* 17 */ QDEQ(iq2_xs, 256, 74),
    /* 18 */ QUANT(iq3_xxs, 256, 98),
    /* 19 */ QDEQ(iq1_s, 256, 50),
    /* 20 */ QUANT(iq4_nl, 32, 18),
    /* 21 */ QUANT(iq3_s, 256, 110),
    /* 22 */ QUANT(iq2_s, 256, 82),
    /* 23 */ QUANT(iq4_xs, 256, 136),
    /* 24 */ PLAIN("i8", 1),
    /* 25 */ PLAIN("i16", 2),
    /* 26 */ PLAIN("i32", 4),
    /* 27 */ PLAIN("i64", 8),
    /* 28 */ PLAIN("f64", 8),
    /* 29 */ QDEQ(iq1_m, 256, 56),
    /* 30 */ { { "bf16", 1, 2, false, bf16_to_fp32_row_wrap, fp32_to_bf16_row_ref_wrap }, ROWS_NONE },
    /* 31 */ RETIRED("TYPE_Q4_0_4_4 REMOVED, use Q4_0 with runtime repacking"),
    /* 32 */ RETIRED("TYPE_Q4_0_4_8 REMOVED, use Q4_0 with runtime repacking"),
    /* 33 */ RETIRED("TYPE_Q4_0_8_8 REMOVED, use Q4_0 with runtime repacking"),
    /* 34 */ QUANT(tq1_0, 256, 54),
    /* 35 */ QUANT(tq2_0, 256, 66),
    /* 36 */ RETIRED("TYPE_IQ4_NL_4_4 REMOVED, use IQ4_NL with runtime repacking"),
    /* 37 */ RETIRED("TYPE_IQ4_NL_4_8 REMOVED, use IQ4_NL with runtime repacking"),
    /* 38 */ RETIRED("TYPE_IQ4_NL_8_8 REMOVED, use IQ4_NL with runtime repacking"),
    /* 39 */ QUANT(mxfp4, 32, 17),
    /* 40 */ QUANT(nvfp4, 64, 36),
    /* 41 */ QUANT(q1_0, 128, 18),
    /* 42 */ QUANT(q2_0, 64, 18),
};

#undef QUANT
#undef QBARE
#undef QDEQ
#undef PLAIN
#undef RETIRED

// A type code can come from a file; an unknown one is a broken precondition,
// never an out-of-range read of the table.
#define CHECK_TYPE(type) VORN_ASSERT(type >= 0 && type < VORN_TYPE_COUNT)

// Set once every built-in registration has run: the conversions no longer change.
static std::atomic<bool> type_rows_closed{false};

void vorn_type_register_rows(enum vorn_type type, vorn_to_float_t to_float, vorn_from_float_t from_float_ref) {
    CHECK_TYPE(type);
    if (type_rows_closed.load(std::memory_order_relaxed)) {
        VORN_ABORT("type %s: row conversions registered after the type table was first read",
                   type_traits[type].traits.type_name);
    }
    const uint8_t given = (to_float ? ROWS_TO : 0) | (from_float_ref ? ROWS_FROM : 0);
    if (given != type_traits[type].expected) {
        VORN_ABORT("type %s: the row conversions registered are not the ones its format has", type_traits[type].traits.type_name);
    }
    type_traits[type].traits.to_float = to_float;
    type_traits[type].traits.from_float_ref = from_float_ref;
}

// Runs the registrations the build compiled in, once, before the first
// answer; a format whose conversions never arrived stops the program here,
// naming its type, instead of reading as a type without them.
static void type_rows_register_once() {
    static const bool done = [] {
        for (const vorn_type_rows_registrar * r = vorn_builtin_type_rows; *r != nullptr; r++) {
            (*r)();
        }
        for (int t = 0; t < VORN_TYPE_COUNT; t++) {
            const type_row & row = type_traits[t];
            const uint8_t have = (row.traits.to_float ? ROWS_TO : 0) | (row.traits.from_float_ref ? ROWS_FROM : 0);
            if (row.expected != ROWS_NONE && have != row.expected) {
                VORN_ABORT("type %s: no row conversions were registered for it", row.traits.type_name);
            }
        }
        type_rows_closed.store(true, std::memory_order_relaxed);
        return true;
    }();
    (void) done;
}

const vorn_type_traits * vorn_get_type_traits(enum vorn_type type) {
    CHECK_TYPE(type);
    type_rows_register_once();
    return &type_traits[type].traits;
}

const char * vorn_type_name(enum vorn_type type) {
    CHECK_TYPE(type);
    return type_traits[type].traits.type_name;
}

int64_t vorn_blck_size(enum vorn_type type) {
    CHECK_TYPE(type);
    return type_traits[type].traits.blck_size;
}

size_t vorn_type_size(enum vorn_type type) {
    CHECK_TYPE(type);
    return type_traits[type].traits.type_size;
}

size_t vorn_row_size(enum vorn_type type, int64_t ne) {
    CHECK_TYPE(type);
    const int64_t blck = type_traits[type].traits.blck_size;
    if (blck == 0) {
        return 0;
    }
    return type_traits[type].traits.type_size * (size_t) ne / (size_t) blck;
}

double vorn_type_sizef(enum vorn_type type) {
    CHECK_TYPE(type);
    return (double) type_traits[type].traits.type_size / (double) type_traits[type].traits.blck_size;
}

bool vorn_is_quantized(enum vorn_type type) {
    CHECK_TYPE(type);
    return type_traits[type].traits.is_quantized;
}

enum vorn_type vorn_ftype_to_vorn_type(int ftype) {
    enum vorn_type wtype = VORN_TYPE_COUNT;
    switch (ftype) {
        case 0:  wtype = VORN_TYPE_F32;     break;
        case 1:  wtype = VORN_TYPE_F16;     break;
        case 2:  wtype = VORN_TYPE_Q4_0;    break;
        case 3:  wtype = VORN_TYPE_Q4_1;    break;
        case 7:  wtype = VORN_TYPE_Q8_0;    break;
        case 8:  wtype = VORN_TYPE_Q5_0;    break;
        case 9:  wtype = VORN_TYPE_Q5_1;    break;
        case 10: wtype = VORN_TYPE_Q2_K;    break;
        case 11: wtype = VORN_TYPE_Q3_K;    break;
        case 12: wtype = VORN_TYPE_Q4_K;    break;
        case 13: wtype = VORN_TYPE_Q5_K;    break;
        case 14: wtype = VORN_TYPE_Q6_K;    break;
        case 15: wtype = VORN_TYPE_IQ2_XXS; break;
        case 16: wtype = VORN_TYPE_IQ2_XS;  break;
        case 17: wtype = VORN_TYPE_IQ3_XXS; break;
        case 18: wtype = VORN_TYPE_IQ1_S;   break;
        case 19: wtype = VORN_TYPE_IQ4_NL;  break;
        case 20: wtype = VORN_TYPE_IQ3_S;   break;
        case 21: wtype = VORN_TYPE_IQ2_S;   break;
        case 22: wtype = VORN_TYPE_IQ4_XS;  break;
        case 23: wtype = VORN_TYPE_IQ1_M;   break;
        case 24: wtype = VORN_TYPE_BF16;    break;
        case 25: wtype = VORN_TYPE_MXFP4;   break;
        case 26: wtype = VORN_TYPE_NVFP4;   break;
        case 27: wtype = VORN_TYPE_Q1_0;    break;
        case 28: wtype = VORN_TYPE_Q2_0;    break;
        default: break;
    }
    VORN_ASSERT(wtype != VORN_TYPE_COUNT);
    return wtype;
}

// ---------------------------------------------------------------- scalar conversions

float vorn_fp16_to_fp32(vorn_fp16_t h) {
    const uint32_t w = (uint32_t) h << 16;
    const uint32_t sign = w & UINT32_C(0x80000000);
    const uint32_t m = h & 0x7FFFu;
    float magnitude;
    if ((h & 0x7C00u) == 0) {
        // zero or subnormal: m * 2^-24, exactly
        magnitude = vorn_fp32_from_bits(m | UINT32_C(0x3F000000)) - 0.5f;
    } else {
        magnitude = vorn_fp32_from_bits((m << 13) + UINT32_C(0x70000000)) * 0x1.0p-112f;
    }
    return vorn_fp32_from_bits(sign | vorn_fp32_to_bits(magnitude));
}

vorn_fp16_t vorn_fp32_to_fp16(float f) {
    const float scale_to_inf  = 0x1.0p+112f;
    const float scale_to_zero = 0x1.0p-110f;
    // overflow of the first product carries values >= 2^16 to infinity
    float base = (fabsf(f) * scale_to_inf) * scale_to_zero;

    const uint32_t w = vorn_fp32_to_bits(f);
    const uint32_t shl1_w = w + w;
    const uint32_t sign = w & UINT32_C(0x80000000);
    uint32_t bias = shl1_w & UINT32_C(0xFF000000);
    if (bias < UINT32_C(0x71000000)) {
        bias = UINT32_C(0x71000000);
    }
    base = vorn_fp32_from_bits((bias >> 1) + UINT32_C(0x07800000)) + base;
    const uint32_t bits = vorn_fp32_to_bits(base);
    const uint32_t exp_bits = (bits >> 13) & UINT32_C(0x00007C00);
    const uint32_t mantissa_bits = bits & UINT32_C(0x00000FFF);
    const uint32_t nonsign = exp_bits + mantissa_bits;
    return (vorn_fp16_t) ((sign >> 16) | (shl1_w > UINT32_C(0xFF000000) ? UINT16_C(0x7E00) : nonsign));
}

float vorn_bf16_to_fp32(vorn_bf16_t b) {
    return vorn_fp32_from_bits((uint32_t) b.bits << 16);
}

vorn_bf16_t vorn_fp32_to_bf16(float f) {
    const uint32_t w = vorn_fp32_to_bits(f);
    vorn_bf16_t h;
    if ((w & UINT32_C(0x7FFFFFFF)) > UINT32_C(0x7F800000)) {
        h.bits = (uint16_t) ((w >> 16) | 64);  // quiet the NaN, keep sign and upper payload
        return h;
    }
    h.bits = (uint16_t) ((w + (0x7FFF + ((w >> 16) & 1))) >> 16);
    return h;
}

// ---------------------------------------------------------------- row conversions

void vorn_fp16_to_fp32_row(const vorn_fp16_t * x, float * y, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        y[i] = vorn_fp16_to_fp32(x[i]);
    }
}

void vorn_fp32_to_fp16_row(const float * x, vorn_fp16_t * y, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        y[i] = vorn_fp32_to_fp16(x[i]);
    }
}

void vorn_bf16_to_fp32_row(const vorn_bf16_t * x, float * y, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        y[i] = vorn_bf16_to_fp32(x[i]);
    }
}

void vorn_fp32_to_bf16_row_ref(const float * x, vorn_bf16_t * y, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        y[i] = vorn_fp32_to_bf16(x[i]);
    }
}

void vorn_fp32_to_bf16_row(const float * x, vorn_bf16_t * y, int64_t n) {
    vorn_fp32_to_bf16_row_ref(x, y, n);
}
