// Block conversions: the quantised block records (field for field the
// CPU's), the per-type dequantisers that turn 16 (or 4) values of a block
// into a register matrix (vector), and the quantisers that copies and row
// stores write blocks with. Every value is computed with the CPU's own
// arithmetic (fused where the CPU fuses), so both backends decode a block to
// the same floats; the codebook tables come from quant-tables.metal.
//
// Dequantiser contract: dequantize_<t>(block, il, reg) fills reg with the
// values 16*il .. 16*il+15 of the block, value 16*il + i in reg[i/4][i%4]
// (so a 4x4 matrix stored to memory holds them in order); il runs over the
// block's values / 16 (1 for the plain types, whose "block" is a 4x4
// matrix). dequantize_<t>_t4(block, il, reg) fills a 4-vector with values
// 4*il .. 4*il+3. Values are computed in float and converted once.

#define QK4_0    32
#define QK4_1    32
#define QK5_0    32
#define QK5_1    32
#define QK8_0    32
#define QK4_NL   32
#define QK_MXFP4 32
#define QK2_0    64
#define QK1_0    128
#define QK_K     256
#define QK_NL    16
#define K_SCALE_SIZE 12

typedef struct { half d; uint8_t qs[QK4_0 / 2]; } block_q4_0;
typedef struct { half d; half m; uint8_t qs[QK4_1 / 2]; } block_q4_1;
typedef struct { half d; uint8_t qh[4]; uint8_t qs[QK5_0 / 2]; } block_q5_0;
typedef struct { half d; half m; uint8_t qh[4]; uint8_t qs[QK5_1 / 2]; } block_q5_1;
typedef struct { half d; int8_t qs[QK8_0]; } block_q8_0;
typedef struct { half d; uint8_t qs[QK1_0 / 8]; } block_q1_0;
typedef struct { half d; uint8_t qs[QK2_0 / 4]; } block_q2_0;
typedef struct { uint8_t e; uint8_t qs[QK_MXFP4 / 2]; } block_mxfp4;
typedef struct { uint8_t scales[QK_K / 16]; uint8_t qs[QK_K / 4]; half d; half dmin; } block_q2_K;
typedef struct { uint8_t hmask[QK_K / 8]; uint8_t qs[QK_K / 4]; uint8_t scales[12]; half d; } block_q3_K;
typedef struct { half d; half dmin; uint8_t scales[K_SCALE_SIZE]; uint8_t qs[QK_K / 2]; } block_q4_K;
typedef struct { half d; half dmin; uint8_t scales[K_SCALE_SIZE]; uint8_t qh[QK_K / 8]; uint8_t qs[QK_K / 2]; } block_q5_K;
typedef struct { uint8_t ql[QK_K / 2]; uint8_t qh[QK_K / 4]; int8_t scales[QK_K / 16]; half d; } block_q6_K;
typedef struct { half d; uint16_t qs[QK_K / 8]; } block_iq2_xxs;
typedef struct { half d; uint16_t qs[QK_K / 8]; uint8_t scales[QK_K / 32]; } block_iq2_xs;
typedef struct { half d; uint8_t qs[QK_K / 4]; uint8_t qh[QK_K / 32]; uint8_t scales[QK_K / 32]; } block_iq2_s;
typedef struct { half d; uint8_t qs[3 * QK_K / 8]; } block_iq3_xxs;
typedef struct { half d; uint8_t qs[QK_K / 4]; uint8_t qh[QK_K / 32]; uint8_t signs[QK_K / 8]; uint8_t scales[4]; } block_iq3_s;
typedef struct { half d; uint8_t qs[QK_K / 8]; uint16_t qh[QK_K / 32]; } block_iq1_s;
typedef struct { uint8_t qs[QK_K / 8]; uint8_t qh[QK_K / 16]; uint8_t scales[QK_K / 32]; } block_iq1_m;
typedef struct { half d; uint8_t qs[QK4_NL / 2]; } block_iq4_nl;
typedef struct { half d; uint16_t scales_h; uint8_t scales_l[QK_K / 64]; uint8_t qs[QK_K / 2]; } block_iq4_xs;

static_assert(sizeof(block_q4_0) == 18, "block_q4_0");
static_assert(sizeof(block_q4_1) == 20, "block_q4_1");
static_assert(sizeof(block_q5_0) == 22, "block_q5_0");
static_assert(sizeof(block_q5_1) == 24, "block_q5_1");
static_assert(sizeof(block_q8_0) == 34, "block_q8_0");
static_assert(sizeof(block_q1_0) == 18, "block_q1_0");
static_assert(sizeof(block_q2_0) == 18, "block_q2_0");
static_assert(sizeof(block_mxfp4) == 17, "block_mxfp4");
static_assert(sizeof(block_q2_K) == 84, "block_q2_K");
static_assert(sizeof(block_q3_K) == 110, "block_q3_K");
static_assert(sizeof(block_q4_K) == 144, "block_q4_K");
static_assert(sizeof(block_q5_K) == 176, "block_q5_K");
static_assert(sizeof(block_q6_K) == 210, "block_q6_K");
static_assert(sizeof(block_iq2_xxs) == 66, "block_iq2_xxs");
static_assert(sizeof(block_iq2_xs) == 74, "block_iq2_xs");
static_assert(sizeof(block_iq2_s) == 82, "block_iq2_s");
static_assert(sizeof(block_iq3_xxs) == 98, "block_iq3_xxs");
static_assert(sizeof(block_iq3_s) == 110, "block_iq3_s");
static_assert(sizeof(block_iq1_s) == 50, "block_iq1_s");
static_assert(sizeof(block_iq1_m) == 56, "block_iq1_m");
static_assert(sizeof(block_iq4_nl) == 18, "block_iq4_nl");
static_assert(sizeof(block_iq4_xs) == 136, "block_iq4_xs");

// The 4-bit floating-point code's values.
constant float kvalues_mxfp4_f[16] = {
    0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f, -0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f,
};

// Half the E8M0 scale, 2^(x - 128): byte 255 stays finite (2^127 with the
// doubled code values) and byte 0 gives 2^-128, as on the CPU.
inline float e8m0_to_fp32_half(uint8_t x) {
    uint bits;
    if (x < 2) {
        bits = 0x00200000u << x;
    } else {
        bits = ((uint) x - 1u) << 23;
    }
    return as_type<float>(bits);
}

inline uint qh_word(device const uint8_t * qh) {
    return (uint) qh[0] | ((uint) qh[1] << 8) | ((uint) qh[2] << 16) | ((uint) qh[3] << 24);
}

// ---------------------------------------------------------------- plain types

template <typename type4x4>
void dequantize_f32(device const float4x4 * src, short il, thread type4x4 & reg) {
    reg = (type4x4) (*src);
}

template <typename type4x4>
void dequantize_f16(device const half4x4 * src, short il, thread type4x4 & reg) {
    reg = (type4x4) float4x4(*src);
}

template <typename type4>
void dequantize_f32_t4(device const float4 * src, short il, thread type4 & reg) {
    reg = (type4) (*src);
}

template <typename type4>
void dequantize_f16_t4(device const half4 * src, short il, thread type4 & reg) {
    reg = (type4) float4(*src);
}

#if defined(VORN_METAL_HAS_BF16)
template <typename type4x4>
void dequantize_bf16(device const bfloat4x4 * src, short il, thread type4x4 & reg) {
    reg = (type4x4) float4x4(*src);
}

template <typename type4>
void dequantize_bf16_t4(device const bfloat4 * src, short il, thread type4 & reg) {
    reg = (type4) float4(*src);
}
#endif

// ---------------------------------------------------------------- one scale per block

// Value j (0..31) of the 32-value formats.
inline float q4_0_value(device const block_q4_0 * xb, int j) {
    const int q = j < 16 ? (xb->qs[j] & 15) : (xb->qs[j - 16] >> 4);
    return (float) (q - 8) * (float) xb->d;
}

inline float q4_1_value(device const block_q4_1 * xb, int j) {
    const int q = j < 16 ? (xb->qs[j] & 15) : (xb->qs[j - 16] >> 4);
    return fma((float) q, (float) xb->d, (float) xb->m);
}

inline float q5_0_value(device const block_q5_0 * xb, int j) {
    const uint qh = qh_word(xb->qh);
    const int lo = j < 16 ? (xb->qs[j] & 15) : (xb->qs[j - 16] >> 4);
    const int q = lo | (int) ((qh >> j) & 1u) << 4;
    return (float) (q - 16) * (float) xb->d;
}

inline float q5_1_value(device const block_q5_1 * xb, int j) {
    const uint qh = qh_word(xb->qh);
    const int lo = j < 16 ? (xb->qs[j] & 15) : (xb->qs[j - 16] >> 4);
    const int q = lo | (int) ((qh >> j) & 1u) << 4;
    return fma((float) q, (float) xb->d, (float) xb->m);
}

inline float q8_0_value(device const block_q8_0 * xb, int j) {
    return (float) xb->qs[j] * (float) xb->d;
}

inline float q1_0_value(device const block_q1_0 * xb, int j) {
    const float d = xb->d;
    return (xb->qs[j / 8] >> (j % 8)) & 1 ? d : -d;
}

inline float q2_0_value(device const block_q2_0 * xb, int j) {
    const int code = (xb->qs[j / 4] >> (2 * (j % 4))) & 3;
    return (float) (code - 1) * (float) xb->d;
}

inline float mxfp4_value(device const block_mxfp4 * xb, int j) {
    const int q = j < 16 ? (xb->qs[j] & 15) : (xb->qs[j - 16] >> 4);
    // + 0.0f: the code for -0 decodes to +0, as the CPU's integer table does
    return e8m0_to_fp32_half(xb->e) * (2.0f * kvalues_mxfp4_f[q]) + 0.0f;
}

inline float iq4_nl_value(device const block_iq4_nl * xb, int j) {
    const int q = j < 16 ? (xb->qs[j] & 15) : (xb->qs[j - 16] >> 4);
    return (float) xb->d * kvalues_iq4nl_f[q];
}

// The 16- and 4-value steps of the formats above, from their value rules.
#define VORN_DEQUANTIZE_BY_VALUE(T)                                                   \
    template <typename type4x4>                                                       \
    void dequantize_##T(device const block_##T * xb, short il, thread type4x4 & reg) { \
        float4x4 r;                                                                   \
        for (int i = 0; i < 16; ++i) {                                                \
            r[i / 4][i % 4] = T##_value(xb, 16 * il + i);                             \
        }                                                                             \
        reg = (type4x4) r;                                                            \
    }                                                                                 \
    template <typename type4>                                                         \
    void dequantize_##T##_t4(device const block_##T * xb, short il, thread type4 & reg) { \
        float4 r;                                                                     \
        for (int i = 0; i < 4; ++i) {                                                 \
            r[i] = T##_value(xb, 4 * il + i);                                         \
        }                                                                             \
        reg = (type4) r;                                                              \
    }

VORN_DEQUANTIZE_BY_VALUE(q4_0)
VORN_DEQUANTIZE_BY_VALUE(q4_1)
VORN_DEQUANTIZE_BY_VALUE(q5_0)
VORN_DEQUANTIZE_BY_VALUE(q5_1)
VORN_DEQUANTIZE_BY_VALUE(q8_0)
VORN_DEQUANTIZE_BY_VALUE(q1_0)
VORN_DEQUANTIZE_BY_VALUE(q2_0)
VORN_DEQUANTIZE_BY_VALUE(mxfp4)
VORN_DEQUANTIZE_BY_VALUE(iq4_nl)

// ---------------------------------------------------------------- 256-value types

// Value j (0..255) of a super-block.
inline float q2_K_value(device const block_q2_K * xb, int j) {
    const int h = j / 128, s = (j % 128) / 32, t = j % 32;
    const int sc = xb->scales[8 * h + 2 * s + t / 16];
    const float dl = (float) xb->d * (float) (sc & 15);
    const float ml = (float) xb->dmin * (float) (sc >> 4);
    const int q = (xb->qs[32 * h + t] >> (2 * s)) & 3;
    return fma(dl, (float) q, -ml);
}

inline int q3_K_scale(device const uint8_t * scales, int j) {
    const int low = j < 8 ? scales[j] & 15 : scales[j - 8] >> 4;
    const int high = (scales[8 + j % 4] >> (2 * (j / 4))) & 3;
    return low | high << 4;
}

inline float q3_K_value(device const block_q3_K * xb, int j) {
    const int h = j / 128, s = (j % 128) / 32, t = j % 32;
    const float dl = (float) xb->d * (float) (q3_K_scale(xb->scales, 8 * h + 2 * s + t / 16) - 32);
    const int low = (xb->qs[32 * h + t] >> (2 * s)) & 3;
    const int clear = (~xb->hmask[t] >> (4 * h + s)) & 1;
    return dl * (float) (low - 4 * clear);
}

inline void k4_scale_min(int j, device const uint8_t * q, thread int & ls, thread int & lm) {
    if (j < 4) {
        ls = q[j] & 63;
        lm = q[j + 4] & 63;
    } else {
        ls = (q[j + 4] & 15) | (q[j - 4] >> 6) << 4;
        lm = (q[j + 4] >> 4) | (q[j] >> 6) << 4;
    }
}

inline float q4_K_value(device const block_q4_K * xb, int j) {
    const int c = j / 64, hi = (j % 64) / 32, t = j % 32;
    int ls, lm;
    k4_scale_min(2 * c + hi, xb->scales, ls, lm);
    const float dl = (float) xb->d * (float) ls;
    const float ml = (float) xb->dmin * (float) lm;
    const int q = hi ? xb->qs[32 * c + t] >> 4 : xb->qs[32 * c + t] & 15;
    return fma(dl, (float) q, -ml);
}

inline float q5_K_value(device const block_q5_K * xb, int j) {
    const int c = j / 64, hi = (j % 64) / 32, t = j % 32;
    int ls, lm;
    k4_scale_min(2 * c + hi, xb->scales, ls, lm);
    const float dl = (float) xb->d * (float) ls;
    const float ml = (float) xb->dmin * (float) lm;
    const int lo = hi ? xb->qs[32 * c + t] >> 4 : xb->qs[32 * c + t] & 15;
    const int q = lo + (((xb->qh[t] >> (2 * c + hi)) & 1) << 4);
    return fma(dl, (float) q, -ml);
}

inline float q6_K_value(device const block_q6_K * xb, int j) {
    const int h = j / 128, g = (j % 128) / 32, t = j % 32;
    const int sc = xb->scales[8 * h + t / 16 + 2 * g];
    const int l = xb->ql[64 * h + 32 * (g & 1) + t];
    const int hb = xb->qh[32 * h + t];
    const int q = ((g < 2 ? l & 15 : l >> 4) | ((hb >> (2 * g)) & 3) << 4) - 32;
    return (float) xb->d * (float) sc * (float) q;
}

inline float iq2_xxs_value(device const block_iq2_xxs * xb, int j) {
    const int g = j / 32, l = (j % 32) / 8, i = j % 8;
    const uint aux0 = (uint) xb->qs[4 * g] | ((uint) xb->qs[4 * g + 1] << 16);
    const uint aux1 = (uint) xb->qs[4 * g + 2] | ((uint) xb->qs[4 * g + 3] << 16);
    const float db = (0.5f + (float) (aux1 >> 28)) * (float) xb->d * 0.25f;
    const ulong G = iq2xxs_grid[(aux0 >> (8 * l)) & 0xff];
    const uint8_t S = ksigns_iq2xs[(aux1 >> (7 * l)) & 127];
    const float v = db * (float) ((G >> (8 * i)) & 0xff);
    return (S >> i) & 1 ? -v : v;
}

inline float iq2_xs_value(device const block_iq2_xs * xb, int j) {
    const int g = j / 32, l = (j % 32) / 8, i = j % 8;
    const int sc = l < 2 ? xb->scales[g] & 0xf : xb->scales[g] >> 4;
    const float db = (0.5f + (float) sc) * (float) xb->d * 0.25f;
    const uint16_t q = xb->qs[4 * g + l];
    const ulong G = iq2xs_grid[q & 511];
    const uint8_t S = ksigns_iq2xs[q >> 9];
    const float v = db * (float) ((G >> (8 * i)) & 0xff);
    return (S >> i) & 1 ? -v : v;
}

inline float iq2_s_value(device const block_iq2_s * xb, int j) {
    const int g = j / 32, l = (j % 32) / 8, i = j % 8;
    const int sc = l < 2 ? xb->scales[g] & 0xf : xb->scales[g] >> 4;
    const float db = (0.5f + (float) sc) * (float) xb->d * 0.25f;
    const int idx = xb->qs[4 * g + l] | (((xb->qh[g] >> (2 * l)) & 3) << 8);
    const ulong G = iq2s_grid[idx];
    const uint8_t S = xb->qs[QK_K / 8 + 4 * g + l];
    const float v = db * (float) ((G >> (8 * i)) & 0xff);
    return (S >> i) & 1 ? -v : v;
}

inline float iq3_xxs_value(device const block_iq3_xxs * xb, int j) {
    const int g = j / 32, p = (j % 32) / 8, i = j % 8;
    device const uint8_t * w8 = xb->qs + QK_K / 4 + 4 * g;
    const uint w = (uint) w8[0] | ((uint) w8[1] << 8) | ((uint) w8[2] << 16) | ((uint) w8[3] << 24);
    const float db = (0.5f + (float) (w >> 28)) * (float) xb->d * 0.5f;
    const uint8_t S = ksigns_iq2xs[(w >> (7 * p)) & 127];
    const uint G = iq3xxs_grid[xb->qs[8 * g + 2 * p + i / 4]];
    const float v = db * (float) ((G >> (8 * (i % 4))) & 0xff);
    return (S >> i) & 1 ? -v : v;
}

inline float iq3_s_value(device const block_iq3_s * xb, int j) {
    const int g = j / 32, p = (j % 32) / 4, i = j % 4;
    const int code = (xb->scales[g / 2] >> (4 * (g % 2))) & 0xf;
    const float db = (float) (1 + 2 * code) * (float) xb->d;
    const uint G = iq3s_grid[xb->qs[8 * g + p] | (((xb->qh[g] >> p) & 1) << 8)];
    const uint8_t S = xb->signs[4 * g + p / 2];
    const float v = db * (float) ((G >> (8 * i)) & 0xff);
    return (S >> ((4 * p + i) % 8)) & 1 ? -v : v;
}

// Coordinate i (0..7) of a point of the 1-bit codebook, from its GPU word:
// the four low nibbles first, then the four high ones, each one more than
// the coordinate.
inline float iq1_coordinate(uint G, int i) {
    const int nib = (int) ((G >> (8 * (i % 4) + 4 * (i / 4))) & 0xf);
    return (float) (nib - 1);
}

inline float iq1_s_value(device const block_iq1_s * xb, int j) {
    const int g = j / 32, l = (j % 32) / 8, i = j % 8;
    const uint16_t qh = xb->qh[g];
    const float dl = (float) xb->d * (float) (2 * ((qh >> 12) & 7) + 1);
    const float delta = qh & 0x8000 ? -0.125f : 0.125f;
    const uint G = iq1s_grid_gpu[xb->qs[4 * g + l] | (((qh >> (3 * l)) & 7) << 8)];
    return dl * (iq1_coordinate(G, i) + delta);
}

inline float iq1_m_value(device const block_iq1_m * xb, int j) {
    const int h = j / 16, p = (j % 16) / 8, i = j % 8;
    uint16_t sc[4];
    for (int k = 0; k < 4; ++k) {
        sc[k] = (uint16_t) (xb->scales[2 * k] | (xb->scales[2 * k + 1] << 8));
    }
    const uint16_t bits = (uint16_t) ((sc[0] >> 12) | ((sc[1] >> 8) & 0x00f0) | ((sc[2] >> 4) & 0x0f00) | (sc[3] & 0xf000));
    const float d = as_type<half>(bits);
    const float dl = d * (float) (2 * ((sc[h / 4] >> (3 * (h % 4))) & 7) + 1);
    const uint8_t qh = xb->qh[h];
    const uint G = iq1s_grid_gpu[xb->qs[2 * h + p] | (((qh >> (4 * p)) & 7) << 8)];
    const float delta = (qh >> (3 + 4 * p)) & 1 ? -0.125f : 0.125f;
    return dl * (iq1_coordinate(G, i) + delta);
}

inline float iq4_xs_value(device const block_iq4_xs * xb, int j) {
    const int s = j / 32, t = j % 32;
    const int ls = ((xb->scales_l[s / 2] >> (4 * (s % 2))) & 0xf) | (((xb->scales_h >> (2 * s)) & 3) << 4);
    const float dl = (float) xb->d * (float) (ls - 32);
    device const uint8_t * qs = xb->qs + 16 * s;
    const int q = t < 16 ? qs[t] & 0xf : qs[t - 16] >> 4;
    return dl * kvalues_iq4nl_f[q];
}

#define VORN_DEQUANTIZE_BY_VALUE_16(T)                                                \
    template <typename type4x4>                                                       \
    void dequantize_##T(device const block_##T * xb, short il, thread type4x4 & reg) { \
        float4x4 r;                                                                   \
        for (int i = 0; i < 16; ++i) {                                                \
            r[i / 4][i % 4] = T##_value(xb, 16 * il + i);                             \
        }                                                                             \
        reg = (type4x4) r;                                                            \
    }

VORN_DEQUANTIZE_BY_VALUE_16(q2_K)
VORN_DEQUANTIZE_BY_VALUE_16(q3_K)
VORN_DEQUANTIZE_BY_VALUE_16(q4_K)
VORN_DEQUANTIZE_BY_VALUE_16(q5_K)
VORN_DEQUANTIZE_BY_VALUE_16(q6_K)
VORN_DEQUANTIZE_BY_VALUE_16(iq2_xxs)
VORN_DEQUANTIZE_BY_VALUE_16(iq2_xs)
VORN_DEQUANTIZE_BY_VALUE_16(iq2_s)
VORN_DEQUANTIZE_BY_VALUE_16(iq3_xxs)
VORN_DEQUANTIZE_BY_VALUE_16(iq3_s)
VORN_DEQUANTIZE_BY_VALUE_16(iq1_s)
VORN_DEQUANTIZE_BY_VALUE_16(iq1_m)
VORN_DEQUANTIZE_BY_VALUE_16(iq4_xs)

// ---------------------------------------------------------------- quantisers

// Float to integer as the CPU converts: NaN gives 0, out of range saturates.
inline int f32_to_i32_sat(float x) {
    if (x != x) return 0;
    if (x >= 2147483648.0f) return 2147483647;
    if (x < -2147483648.0f) return (-2147483647 - 1);
    return (int) x;
}

// Value of largest magnitude with its sign; the first wins ties.
inline float signed_absmax(thread const float * x, int n) {
    float amax = 0.0f;
    float max = 0.0f;
    for (int j = 0; j < n; ++j) {
        if (fabs(x[j]) > amax) {
            amax = fabs(x[j]);
            max = x[j];
        }
    }
    return max;
}

void quantize_q8_0(thread const float * x, device block_q8_0 & y) {
    // replaced by every value it does not beat, a NaN included, as the CPU does
    float amax = fabs(x[0]);
    for (int j = 1; j < QK8_0; ++j) {
        if (!(amax > fabs(x[j]))) amax = fabs(x[j]);
    }
    const float d = amax / 127.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    y.d = (half) d;
    for (int j = 0; j < QK8_0; ++j) {
        y.qs[j] = (int8_t) clamp(f32_to_i32_sat(round(x[j] * id)), -127, 127);
    }
}

void quantize_q4_0(thread const float * x, device block_q4_0 & y) {
    const float d = signed_absmax(x, QK4_0) / -8.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    y.d = (half) d;
    for (int j = 0; j < QK4_0 / 2; ++j) {
        const int q0 = min(15, f32_to_i32_sat(x[j] * id + 8.5f));
        const int q1 = min(15, f32_to_i32_sat(x[j + QK4_0 / 2] * id + 8.5f));
        y.qs[j] = (uint8_t) ((q0 & 15) | ((q1 & 15) << 4));
    }
}

void quantize_q4_1(thread const float * x, device block_q4_1 & y) {
    float vmin = 3.40282347e+38f;
    float vmax = -3.40282347e+38f;
    for (int j = 0; j < QK4_1; ++j) {
        if (x[j] < vmin) vmin = x[j];
        if (x[j] > vmax) vmax = x[j];
    }
    const float d = (vmax - vmin) / 15.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    y.d = (half) d;
    y.m = (half) vmin;
    for (int j = 0; j < QK4_1 / 2; ++j) {
        const int q0 = min(15, f32_to_i32_sat((x[j] - vmin) * id + 0.5f));
        const int q1 = min(15, f32_to_i32_sat((x[j + QK4_1 / 2] - vmin) * id + 0.5f));
        y.qs[j] = (uint8_t) ((q0 & 15) | ((q1 & 15) << 4));
    }
}

inline void put_qh(device uint8_t * qh, uint bits) {
    for (int k = 0; k < 4; ++k) qh[k] = (uint8_t) (bits >> (8 * k));
}

void quantize_q5_0(thread const float * x, device block_q5_0 & y) {
    const float d = signed_absmax(x, QK5_0) / -16.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    y.d = (half) d;
    uint qh = 0;
    for (int j = 0; j < QK5_0 / 2; ++j) {
        const int q0 = min(31, f32_to_i32_sat(x[j] * id + 16.5f));
        const int q1 = min(31, f32_to_i32_sat(x[j + QK5_0 / 2] * id + 16.5f));
        y.qs[j] = (uint8_t) ((q0 & 15) | ((q1 & 15) << 4));
        qh |= (uint) ((q0 >> 4) & 1) << j;
        qh |= (uint) ((q1 >> 4) & 1) << (j + QK5_0 / 2);
    }
    put_qh(y.qh, qh);
}

void quantize_q5_1(thread const float * x, device block_q5_1 & y) {
    float vmin = x[0];
    float vmax = x[0];
    for (int j = 1; j < QK5_1; ++j) {
        if (x[j] < vmin) vmin = x[j];
        if (x[j] > vmax) vmax = x[j];
    }
    const float d = (vmax - vmin) / 31.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    y.d = (half) d;
    y.m = (half) vmin;
    uint qh = 0;
    for (int j = 0; j < QK5_1 / 2; ++j) {
        const int q0 = f32_to_i32_sat((x[j] - vmin) * id + 0.5f);
        const int q1 = f32_to_i32_sat((x[j + QK5_1 / 2] - vmin) * id + 0.5f);
        y.qs[j] = (uint8_t) ((q0 & 15) | ((q1 & 15) << 4));
        qh |= (uint) ((q0 >> 4) & 1) << j;
        qh |= (uint) ((q1 >> 4) & 1) << (j + QK5_1 / 2);
    }
    put_qh(y.qh, qh);
}

void quantize_q1_0(thread const float * x, device block_q1_0 & y) {
    float sum = 0.0f;
    for (int j = 0; j < QK1_0; ++j) sum += fabs(x[j]);
    y.d = (half) (sum * (1.0f / QK1_0));
    for (int k = 0; k < QK1_0 / 8; ++k) {
        uint8_t b = 0;
        for (int i = 0; i < 8; ++i) {
            if (x[8 * k + i] >= 0.0f) b |= (uint8_t) (1u << i);
        }
        y.qs[k] = b;
    }
}

void quantize_q2_0(thread const float * x, device block_q2_0 & y) {
    float amax = 0.0f;
    for (int j = 0; j < QK2_0; ++j) {
        if (fabs(x[j]) > amax) amax = fabs(x[j]);
    }
    y.d = (half) amax;
    const float id = amax > 0.0f ? 1.0f / amax : 0.0f;
    for (int k = 0; k < QK2_0 / 4; ++k) {
        uint8_t b = 0;
        for (int i = 0; i < 4; ++i) {
            const int q = clamp(f32_to_i32_sat(round(x[4 * k + i] * id)), -1, 2) + 1;
            b |= (uint8_t) (q << (2 * i));
        }
        y.qs[k] = b;
    }
}

// Nearest codebook entry: at or below the first gives 0, at or above the
// last 15, otherwise the nearer neighbour, the upper one on a tie.
inline int best_index_int8(int n, constant float * values, float x) {
    if (x <= values[0]) return 0;
    if (x >= values[n - 1]) return n - 1;
    int lo = 0, hi = n - 1;
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        if (x < values[mid]) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    return x - values[lo] < values[hi] - x ? lo : hi;
}

void quantize_iq4_nl(thread const float * x, device block_iq4_nl & y) {
    const float max = signed_absmax(x, QK4_NL);
    float d = max / -127.0f;
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    float sumqx = 0.0f, sumq2 = 0.0f;
    uint8_t L[QK4_NL];
    for (int j = 0; j < QK4_NL; ++j) {
        L[j] = (uint8_t) best_index_int8(16, kvalues_iq4nl_f, x[j] * id);
        const float w = x[j] * x[j];
        const float v = kvalues_iq4nl_f[L[j]];
        sumqx += w * v * x[j];
        sumq2 += w * v * v;
    }
    if (sumq2 > 0.0f) d = sumqx / sumq2;
    y.d = (half) d;
    for (int j = 0; j < QK4_NL / 2; ++j) {
        y.qs[j] = (uint8_t) (L[j] | (L[j + QK4_NL / 2] << 4));
    }
}
