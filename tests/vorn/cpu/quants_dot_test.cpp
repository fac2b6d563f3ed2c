// Quantised dot products and activation quantisers of the CPU backend: the
// portable and Arm forms against a double-precision dot product of the
// dequantised rows, exact integer sums where every scale is 1, the 2x2 tile,
// the other records' forms against the portable bits, and the
// halves-to-even activation rule.

#include "vorn-cpu/quants-dot.h"
#include "vorn-cpu/cpu-impl.h"
#include "platform/isa.h"
#include "vorn-cpu/arch/forms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using dot_fn = void (*)(int, float *, size_t, const void *, size_t, const void *, size_t, int);

// How a test fixes the scales of a record.
enum scale_mode { SCALE_RANDOM, SCALE_MAX, SCALE_MIN, SCALE_ONE };

const uint16_t half_max = 0x7BFF, half_min = 0x0001, half_one = 0x3C00;

uint16_t half_for(scale_mode m, std::mt19937 & rng) {
    switch (m) {
        case SCALE_MAX: return half_max;
        case SCALE_MIN: return half_min;
        case SCALE_ONE: return half_one;
        default: return vorn_fp32_to_fp16(std::uniform_real_distribution<float>(0.001f, 0.1f)(rng));
    }
}

void put_half(uint8_t * rec, size_t off, uint16_t h) { memcpy(rec + off, &h, 2); }

struct format {
    const char * name;
    vorn_type    type;
    vorn_type    act;        // activation type
    dot_fn       generic;
    dot_fn       arm;
    bool         tile;       // the Arm form offers the 2x2 tile
    bool         tile_exact; // ... whose slots equal the single results bit for bit
    // Sets the scale fields of one record; 'mins' set to the same mode (0 for ONE).
    std::function<void(uint8_t *, scale_mode, std::mt19937 &)> scales;
};

#if VORN_QDOT_ARM_FORMS
#define ARM(f) vorn_vec_dot_##f
#else
#define ARM(f) nullptr
#endif
#define FORMS(f) vorn_vec_dot_##f##_generic, ARM(f)

// Half scales at fixed offsets; minimums (second list) are 0 in SCALE_ONE.
std::function<void(uint8_t *, scale_mode, std::mt19937 &)> halves(std::vector<size_t> d, std::vector<size_t> m = {}) {
    return [d, m](uint8_t * r, scale_mode mode, std::mt19937 & rng) {
        for (size_t o : d) put_half(r, o, half_for(mode, rng));
        for (size_t o : m) put_half(r, o, mode == SCALE_ONE ? 0 : half_for(mode, rng));
    };
}

const std::vector<format> & formats() {
    static const std::vector<format> f = {
        {"q4_0", VORN_TYPE_Q4_0, VORN_TYPE_Q8_0, FORMS(q4_0_q8_0), true, false, halves({0})},
        {"q4_1", VORN_TYPE_Q4_1, VORN_TYPE_Q8_1, FORMS(q4_1_q8_1), true, false, halves({0}, {2})},
        {"q5_0", VORN_TYPE_Q5_0, VORN_TYPE_Q8_0, FORMS(q5_0_q8_0), false, false, halves({0})},
        {"q5_1", VORN_TYPE_Q5_1, VORN_TYPE_Q8_1, FORMS(q5_1_q8_1), false, false, halves({0}, {2})},
        {"q8_0", VORN_TYPE_Q8_0, VORN_TYPE_Q8_0, FORMS(q8_0_q8_0), true, false, halves({0})},
        {"mxfp4", VORN_TYPE_MXFP4, VORN_TYPE_Q8_0, FORMS(mxfp4_q8_0), false, false,
         [](uint8_t * r, scale_mode m, std::mt19937 & rng) {
             // large exponents with the largest activation scale overflow the float
             // scale product itself; 2^72 keeps every product finite
             r[0] = m == SCALE_MAX ? 200 : m == SCALE_MIN ? 0 : m == SCALE_ONE ? 128 : (uint8_t) (118 + rng() % 8);
         }},
        {"nvfp4", VORN_TYPE_NVFP4, VORN_TYPE_Q8_0, FORMS(nvfp4_q8_0), false, false,
         [](uint8_t * r, scale_mode m, std::mt19937 & rng) {
             for (int g = 0; g < 4; g++) {
                 r[g] = m == SCALE_MAX ? 0xFF : m == SCALE_MIN ? 0x01 : m == SCALE_ONE ? 0x40 : (uint8_t) (rng() & 0xFF);
             }
         }},
        {"q1_0", VORN_TYPE_Q1_0, VORN_TYPE_Q8_0, FORMS(q1_0_q8_0), false, false, halves({0})},
        {"q2_0", VORN_TYPE_Q2_0, VORN_TYPE_Q8_0, FORMS(q2_0_q8_0), false, false, halves({0})},
        {"q2_K", VORN_TYPE_Q2_K, VORN_TYPE_Q8_K, FORMS(q2_K_q8_K), false, false, halves({80}, {82})},
        {"q3_K", VORN_TYPE_Q3_K, VORN_TYPE_Q8_K, FORMS(q3_K_q8_K), false, false, halves({108})},
        {"q4_K", VORN_TYPE_Q4_K, VORN_TYPE_Q8_K, FORMS(q4_K_q8_K), true, true, halves({0}, {2})},
        {"q5_K", VORN_TYPE_Q5_K, VORN_TYPE_Q8_K, FORMS(q5_K_q8_K), false, false, halves({0}, {2})},
        {"q6_K", VORN_TYPE_Q6_K, VORN_TYPE_Q8_K, FORMS(q6_K_q8_K), true, true, halves({208})},
        {"tq1_0", VORN_TYPE_TQ1_0, VORN_TYPE_Q8_K, FORMS(tq1_0_q8_K), false, false, halves({52})},
        {"tq2_0", VORN_TYPE_TQ2_0, VORN_TYPE_Q8_K, FORMS(tq2_0_q8_K), false, false, halves({64})},
        {"iq4_nl", VORN_TYPE_IQ4_NL, VORN_TYPE_Q8_0, FORMS(iq4_nl_q8_0), false, false, halves({0})},
        {"iq4_xs", VORN_TYPE_IQ4_XS, VORN_TYPE_Q8_K, FORMS(iq4_xs_q8_K), false, false, halves({0})},
        {"iq2_xxs", VORN_TYPE_IQ2_XXS, VORN_TYPE_Q8_K, FORMS(iq2_xxs_q8_K), false, false, halves({0})},
        {"iq2_xs", VORN_TYPE_IQ2_XS, VORN_TYPE_Q8_K, FORMS(iq2_xs_q8_K), false, false, halves({0})},
        {"iq2_s", VORN_TYPE_IQ2_S, VORN_TYPE_Q8_K, FORMS(iq2_s_q8_K), false, false, halves({0})},
        {"iq3_xxs", VORN_TYPE_IQ3_XXS, VORN_TYPE_Q8_K, FORMS(iq3_xxs_q8_K), false, false, halves({0})},
        {"iq3_s", VORN_TYPE_IQ3_S, VORN_TYPE_Q8_K, FORMS(iq3_s_q8_K), false, false, halves({0})},
        {"iq1_s", VORN_TYPE_IQ1_S, VORN_TYPE_Q8_K, FORMS(iq1_s_q8_K), false, false, halves({0})},
        {"iq1_m", VORN_TYPE_IQ1_M, VORN_TYPE_Q8_K, FORMS(iq1_m_q8_K), false, false,
         [](uint8_t * r, scale_mode m, std::mt19937 & rng) {
             // the half scale lives in the top nibbles of the four scale words
             const uint16_t h = half_for(m, rng);
             for (int i = 0; i < 4; i++) {
                 uint16_t w;
                 memcpy(&w, r + 48 + 2 * i, 2);
                 w = (uint16_t) ((w & 0x0FFF) | (((h >> (4 * i)) & 15) << 12));
                 memcpy(r + 48 + 2 * i, &w, 2);
             }
         }},
    };
    return f;
}

// ---------------------------------------------------------------- rows

// An activation row in the given type whose derived fields (q8_1's s, q8_K's
// bsums) agree with its quants.
struct act_row {
    std::vector<uint8_t> bytes;
    std::vector<double>  values;  // dequantised, in double
};

act_row make_act(vorn_type t, int n, int fill, scale_mode mode, std::mt19937 & rng) {
    const size_t bsz = vorn_type_size(t);
    const int    qk = (int) vorn_blck_size(t);
    act_row a;
    a.bytes.resize(bsz * (n / qk));
    a.values.resize(n);
    std::uniform_int_distribution<int> q(-127, 127);
    for (int b = 0; b < n / qk; b++) {
        uint8_t * r = a.bytes.data() + b * bsz;
        int8_t qs[256];
        for (int j = 0; j < qk; j++) {
            qs[j] = (int8_t) (fill == 0 ? q(rng) : fill == 1 ? 127 : fill == 2 ? -127 : fill == 3 ? -128 : q(rng) / 32);
        }
        float d;
        if (t == VORN_TYPE_Q8_K) {
            d = mode == SCALE_MAX ? 65504.0f : mode == SCALE_MIN ? 1e-30f : mode == SCALE_ONE ? 1.0f
                : std::uniform_real_distribution<float>(0.001f, 0.1f)(rng);
            block_q8_K * y = (block_q8_K *) r;
            y->d = d;
            memcpy(y->qs, qs, 256);
            for (int k = 0; k < 16; k++) {
                int s = 0;
                for (int e = 0; e < 16; e++) s += qs[16 * k + e];
                y->bsums[k] = (int16_t) s;
            }
        } else {
            const uint16_t h = half_for(mode, rng);
            d = vorn_fp16_to_fp32(h);
            put_half(r, 0, h);
            const size_t qoff = t == VORN_TYPE_Q8_1 ? 4 : 2;
            memcpy(r + qoff, qs, 32);
            if (t == VORN_TYPE_Q8_1) {
                int s = 0;
                for (int j = 0; j < 32; j++) s += qs[j];
                // at the largest scale the sum can pass the half range: the limit then
                const float v = d * (float) s;
                put_half(r, 2, vorn_fp32_to_fp16(std::fabs(v) > 65504.0f ? std::copysign(65504.0f, v) : v));
            }
        }
        for (int j = 0; j < qk; j++) {
            a.values[b * qk + j] = (double) d * qs[j];
        }
    }
    return a;
}

std::vector<uint8_t> make_weights(const format & f, int n, int fill, scale_mode mode, std::mt19937 & rng) {
    const size_t bsz = vorn_type_size(f.type);
    const int nb = n / (int) vorn_blck_size(f.type);
    std::vector<uint8_t> w(bsz * nb);
    for (int b = 0; b < nb; b++) {
        uint8_t * r = w.data() + b * bsz;
        for (size_t i = 0; i < bsz; i++) {
            r[i] = (uint8_t) (fill == 0 ? rng() & 0xFF : fill == 1 ? 0xFF : fill == 2 ? 0x00 : fill == 3 ? 0x80 : 0x7F);
        }
        f.scales(r, mode, rng);
    }
    return w;
}

// Weights quantised from Gaussian values by the reference quantiser.
std::vector<uint8_t> quantised_weights(const format & f, int n, std::mt19937 & rng) {
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> x(n);
    for (auto & v : x) v = g(rng);
    std::vector<uint8_t> w(vorn_row_size(f.type, n));
    vorn_quantize_init(f.type);  // the codebook quantisers' search tables
    if (vorn_get_type_traits(f.type)->from_float_ref) {
        vorn_get_type_traits(f.type)->from_float_ref(x.data(), w.data(), n);
    } else {
        // the codebook quantisers without a plain form search under importance weights
        const std::vector<float> ones(n, 1.0f);
        vorn_quantize_chunk(f.type, x.data(), w.data(), 0, 1, n, ones.data());
    }
    return w;
}

act_row quantised_act(vorn_type t, int n, std::mt19937 & rng) {
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> x(n);
    for (auto & v : x) v = g(rng);
    act_row a;
    a.bytes.resize(vorn_row_size(t, n));
    vorn_get_type_traits_cpu(t)->from_float(x.data(), a.bytes.data(), n);
    a.values.resize(n);
    const int qk = (int) vorn_blck_size(t);
    for (int b = 0; b < n / qk; b++) {
        const uint8_t * r = a.bytes.data() + b * vorn_type_size(t);
        float d;
        const int8_t * qs;
        if (t == VORN_TYPE_Q8_K) {
            d = ((const block_q8_K *) r)->d;
            qs = ((const block_q8_K *) r)->qs;
        } else {
            uint16_t h;
            memcpy(&h, r, 2);
            d = vorn_fp16_to_fp32(h);
            qs = (const int8_t *) (r + (t == VORN_TYPE_Q8_1 ? 4 : 2));
        }
        for (int j = 0; j < qk; j++) a.values[b * qk + j] = (double) d * qs[j];
    }
    return a;
}

// The exact value in double and the magnitude the float roundings scale with.
struct reference { double value, magnitude; };

bool has_min(vorn_type t) {
    return t == VORN_TYPE_Q4_1 || t == VORN_TYPE_Q5_1 || t == VORN_TYPE_Q2_K || t == VORN_TYPE_Q4_K || t == VORN_TYPE_Q5_K;
}

reference ref_dot(const format & f, const std::vector<uint8_t> & w, const act_row & a, int n) {
    std::vector<float> wf(n), off(n, 0.0f);
    vorn_get_type_traits(f.type)->to_float(w.data(), wf.data(), n);
    reference r{0.0, 0.0};
    if (has_min(f.type)) {
        // the offset part alone: the record with every quant bit cleared
        std::vector<uint8_t> z = w;
        const size_t bsz = vorn_type_size(f.type);
        for (size_t b = 0; b < z.size() / bsz; b++) {
            uint8_t * rec = z.data() + b * bsz;
            switch (f.type) {
                case VORN_TYPE_Q4_1: memset(rec + 4, 0, 16); break;
                case VORN_TYPE_Q5_1: memset(rec + 4, 0, 20); break;
                case VORN_TYPE_Q2_K: memset(rec + 16, 0, 64); break;
                case VORN_TYPE_Q4_K: memset(rec + 16, 0, 128); break;
                default:             memset(rec + 16, 0, 160); break;
            }
        }
        vorn_get_type_traits(f.type)->to_float(z.data(), off.data(), n);
    }
    for (int j = 0; j < n; j++) {
        r.value += (double) wf[j] * a.values[j];
        r.magnitude += std::fabs((double) wf[j] * a.values[j]) + 2.0 * std::fabs((double) off[j] * a.values[j]);
    }
    if (f.act == VORN_TYPE_Q8_1) {
        // the minimum meets the stored s = half(d * Σa), not d * Σa
        for (int b = 0; b < n / 32; b++) {
            const uint8_t * wr = w.data() + b * vorn_type_size(f.type);
            const uint8_t * ar = a.bytes.data() + b * 36;
            uint16_t mh, dh, sh;
            memcpy(&mh, wr + 2, 2);
            memcpy(&dh, ar, 2);
            memcpy(&sh, ar + 2, 2);
            double suma = 0;
            for (int j = 0; j < 32; j++) suma += (int8_t) ar[4 + j];
            const double m = vorn_fp16_to_fp32(mh), s = vorn_fp16_to_fp32(sh), d = vorn_fp16_to_fp32(dh);
            r.value += m * (s - d * suma);
            r.magnitude += std::fabs(m * s) + std::fabs(m * d * suma);
        }
    }
    return r;
}

// Float error of either grouping: each term rounds a few times and the row
// accumulates its blocks (or eight lanes) one after another. A scale
// product that falls below the float range (the smallest E8M0 exponent times
// the smallest half) is off by up to the smallest subnormal per integer unit
// of the sums: |level × quant| stays below 2048 × 127 per value.
double bound(const format & f, const reference & r, int n) {
    const int blocks = n / (int) vorn_blck_size(f.act) + 8;
    return (blocks + 12) * std::ldexp(1.0, -23) * r.magnitude + n * 2048.0 * 127.0 * std::ldexp(1.0, -149);
}

float call(dot_fn fn, int n, const std::vector<uint8_t> & w, const act_row & a) {
    float s = std::numeric_limits<float>::quiet_NaN();
    fn(n, &s, 0, w.data(), 0, a.bytes.data(), 0, 1);
    return s;
}

void PrintTo(const format & f, std::ostream * os) { *os << f.name; }

// The type's dot products in the records this processor runs other than
// the format's portable and Arm forms (the x86 records' forms over their
// own sum code): each must give the portable form's bits.
std::vector<dot_fn> record_forms(const format & f) {
    std::vector<dot_fn> r;
    for (const vorn_cpu_forms * rec : vorn_forms_all) {
        if (!vorn_forms_run_here(*rec)) continue;
        const dot_fn d = rec->qdot(f.type).dot;
        if (d != nullptr && d != f.generic && d != f.arm && std::find(r.begin(), r.end(), d) == r.end()) {
            r.push_back(d);
        }
    }
    return r;
}

class QuantDot : public ::testing::TestWithParam<format> {
protected:
    static void SetUpTestSuite() { vorn_cpu_init(); }
};

std::string name_of(const ::testing::TestParamInfo<format> & i) { return i.param.name; }

// Row lengths in weight blocks: one (the Arm pairing's leftover alone), two,
// three (a pair and a leftover) and many.
const int block_counts[] = {1, 2, 3, 8, 33};

TEST_P(QuantDot, QuantisedRowsWithinTheBoundOfTheDoubleProduct) {
    const format & f = GetParam();
    std::mt19937 rng(11);
    for (int nb : block_counts) {
        const int n = nb * (int) vorn_blck_size(f.type);
        for (int rep = 0; rep < 4; rep++) {
            const auto w = quantised_weights(f, n, rng);
            const act_row a = quantised_act(f.act, n, rng);
            const reference r = ref_dot(f, w, a, n);
            const double tol = bound(f, r, n);
            const float g = call(f.generic, n, w, a);
            EXPECT_NEAR(g, r.value, tol) << f.name << " blocks " << nb;
            if (f.arm) {
                const float m = call(f.arm, n, w, a);
                EXPECT_NEAR(m, r.value, tol) << f.name << " Arm, blocks " << nb;
                if (nb == 1 && (f.act != VORN_TYPE_Q8_K)) {
                    // one block: every Arm scheme reduces to the portable rule or one lane set
                    EXPECT_NEAR(m, g, 2 * tol);
                }
            }
        }
    }
}

// Every form hands the processor back as it found it: a form that used the
// MMX registers without giving them back to the x87 unit left its stack
// full, and every long double operation after it in the process (the
// random normal numbers of the next format's test among them) gave NaN.
TEST_P(QuantDot, FormsLeaveLongDoubleArithmeticWorking) {
    const format & f = GetParam();
    std::mt19937 rng(3);
    const int n = 2 * (int) std::max(vorn_blck_size(f.type), vorn_blck_size(f.act));
    const auto w = quantised_weights(f, n, rng);
    const act_row a = quantised_act(f.act, n, rng);
    std::vector<dot_fn> forms = record_forms(f);
    forms.push_back(f.generic);
    if (f.arm) forms.push_back(f.arm);
    for (dot_fn d : forms) {
        (void) call(d, n, w, a);
        volatile long double one = 1.0L;
        const long double three = one * 3.0L;
        EXPECT_EQ(three, 3.0L) << f.name;
    }
}

TEST_P(QuantDot, ExtremeBlocksWithinTheBound) {
    const format & f = GetParam();
    std::mt19937 rng(5);
    for (int fill = 0; fill < 5; fill++) {
        for (scale_mode mode : {SCALE_RANDOM, SCALE_MAX, SCALE_MIN}) {
            for (int afill = 0; afill < 4; afill++) {
                for (scale_mode amode : {SCALE_RANDOM, SCALE_MAX, SCALE_MIN}) {
                    const int n = 3 * (int) std::max(vorn_blck_size(f.type), vorn_blck_size(f.act));
                    const auto w = make_weights(f, n, fill, mode, rng);
                    const act_row a = make_act(f.act, n, afill, amode, rng);
                    const reference r = ref_dot(f, w, a, n);
                    if (!(r.magnitude <= 1e38)) {
                        continue;  // the largest E8M0 scale: weights or products past the float range
                    }
                    const double tol = bound(f, r, n);
                    const float g = call(f.generic, n, w, a);
                    ASSERT_TRUE(std::isfinite(g)) << f.name;
                    EXPECT_NEAR(g, r.value, tol) << f.name << " fill " << fill << " mode " << mode << " act " << afill << "/" << amode;
                    if (f.arm) {
                        const float m = call(f.arm, n, w, a);
                        EXPECT_NEAR(m, r.value, tol) << f.name << " Arm, fill " << fill << " mode " << mode << " act " << afill << "/" << amode;
                    }
                }
            }
        }
    }
}

// The codebook formats weigh their levels in eighths (iq2: (2s + 1) / 8, iq3_xxs:
// (2s + 1) / 4, iq1: level + 0.125 × shift): their unit-scale results are exact
// multiples of 1/8.
double unit_step(vorn_type t) {
    switch (t) {
        case VORN_TYPE_IQ2_XXS: case VORN_TYPE_IQ2_XS: case VORN_TYPE_IQ2_S: case VORN_TYPE_IQ3_XXS:
        case VORN_TYPE_IQ1_S: case VORN_TYPE_IQ1_M:
            return 0.125;
        default:
            return 1.0;
    }
}

// With every scale 1 (minimums 0) each form's result is its integer sum (in
// the codebook formats' eighths), exact while it stays below 2^24 steps: both
// forms must give the same value.
TEST_P(QuantDot, UnitScalesGiveTheExactIntegerSumInBothForms) {
    const format & f = GetParam();
    std::mt19937 rng(7);
    int checked = 0;
    for (int nb : {1, 2, 3, 5}) {
        const int n = nb * (int) std::max(vorn_blck_size(f.type), vorn_blck_size(f.act));
        for (int rep = 0; rep < 20; rep++) {
            const auto w = make_weights(f, n, 0, SCALE_ONE, rng);
            act_row a = make_act(f.act, n, 4, SCALE_ONE, rng);  // small quants: sums within 2^24
            const reference r = ref_dot(f, w, a, n);
            const double step = unit_step(f.type);
            if (std::fabs(r.magnitude) / step >= 16777216.0) {
                continue;
            }
            ASSERT_EQ(r.value / step, std::nearbyint(r.value / step)) << f.name;
            checked++;
            EXPECT_EQ(call(f.generic, n, w, a), (float) r.value) << f.name << " blocks " << nb;
            if (f.arm) {
                EXPECT_EQ(call(f.arm, n, w, a), (float) r.value) << f.name << " Arm, blocks " << nb;
            }
        }
    }
    EXPECT_GT(checked, 20) << "too few rows within the exact range";
}

TEST_P(QuantDot, ShortRowsGiveZero) {
    const format & f = GetParam();
    const int qk = (int) vorn_blck_size(f.type);
    std::vector<uint8_t> w(4 * vorn_type_size(f.type), 0x5A), y(8 * vorn_type_size(f.act), 0x11);
    for (dot_fn fn : {f.generic, f.arm}) {
        if (!fn) continue;
        float s = 1.0f;
        fn(qk - 1, &s, 0, w.data(), 0, y.data(), 0, 1);
        EXPECT_EQ(s, 0.0f) << f.name;
        float t[20];
        for (float & v : t) v = 7.0f;
        fn(0, t, 16, w.data(), 0, y.data(), 0, fn == f.arm && f.tile ? 2 : 1);
        EXPECT_EQ(t[0], 0.0f);
        if (fn == f.arm && f.tile) {
            EXPECT_EQ(t[1], 0.0f);
            EXPECT_EQ(t[16], 0.0f);
            EXPECT_EQ(t[17], 0.0f);
        } else {
            // a form without the tile writes s[0] only, whatever nrc says
            fn(qk, t, 16, w.data(), vorn_type_size(f.type), y.data(), vorn_type_size(f.act), 2);
            EXPECT_EQ(t[1], 7.0f);
            EXPECT_EQ(t[16], 7.0f);
        }
    }
}

TEST_P(QuantDot, TileSlotsAreTheFourRowProducts) {
    const format & f = GetParam();
    if (!f.arm || !f.tile) {
        GTEST_SKIP() << "no tile";
    }
    std::mt19937 rng(3);
    for (int nb : {1, 2, 3, 8}) {
        const int n = nb * (int) std::max(vorn_blck_size(f.type), vorn_blck_size(f.act));
        const auto w0 = quantised_weights(f, n, rng), w1 = quantised_weights(f, n, rng);
        const act_row a0 = quantised_act(f.act, n, rng), a1 = quantised_act(f.act, n, rng);
        std::vector<uint8_t> w = w0;
        w.insert(w.end(), w1.begin(), w1.end());
        std::vector<uint8_t> y = a0.bytes;
        y.insert(y.end(), a1.bytes.begin(), a1.bytes.end());
        float s[40];
        for (float & v : s) v = -1234.0f;
        const size_t bs = 20;
        f.arm(n, s, bs, w.data(), w0.size(), y.data(), a0.bytes.size(), 2);
        const std::vector<uint8_t> * ws[2] = {&w0, &w1};
        const act_row * as[2] = {&a0, &a1};
        for (int r = 0; r < 2; r++) {
            for (int c = 0; c < 2; c++) {
                const float got = s[c * bs + r];
                const reference ref = ref_dot(f, *ws[r], *as[c], n);
                EXPECT_NEAR(got, ref.value, bound(f, ref, n)) << f.name << " r" << r << " c" << c;
                if (f.tile_exact) {
                    { const float one = call(f.arm, n, *ws[r], *as[c]); EXPECT_EQ(memcmp(&got, &one, 4), 0) << got << " vs " << one; }
                }
            }
        }
        for (int i = 0; i < 40; i++) {
            if (i != 0 && i != 1 && i != 20 && i != 21) {
                EXPECT_EQ(s[i], -1234.0f) << "slot " << i << " written";
            }
        }
    }
}

// The records' own forms keep the portable float steps around exact integer
// sums: the portable bits on quantised rows, at the extremes of scales and
// quants, and 0 for a row shorter than a block.
TEST_P(QuantDot, RecordFormsGiveThePortableBits) {
    const format & f = GetParam();
    const std::vector<dot_fn> forms = record_forms(f);
    if (forms.empty()) {
        GTEST_SKIP() << "no record form of its own here";
    }
    auto same_bits = [](float a, float b) { return memcmp(&a, &b, sizeof a) == 0; };
    std::mt19937 rng(13);
    for (dot_fn fn : forms) {
        for (int nb : block_counts) {
            const int n = nb * (int) std::max(vorn_blck_size(f.type), vorn_blck_size(f.act));
            const auto w = quantised_weights(f, n, rng);
            const act_row a = quantised_act(f.act, n, rng);
            const float want = call(f.generic, n, w, a), got = call(fn, n, w, a);
            EXPECT_TRUE(same_bits(got, want)) << f.name << " blocks " << nb << ": " << got << " vs " << want;
        }
        for (int fill = 0; fill < 5; fill++) {
            for (scale_mode mode : {SCALE_RANDOM, SCALE_MAX, SCALE_MIN}) {
                const int n = 3 * (int) std::max(vorn_blck_size(f.type), vorn_blck_size(f.act));
                const auto w = make_weights(f, n, fill, mode, rng);
                const act_row a = make_act(f.act, n, fill % 4, mode, rng);
                const float want = call(f.generic, n, w, a), got = call(fn, n, w, a);
                EXPECT_TRUE(same_bits(got, want)) << f.name << " fill " << fill << " mode " << mode << ": " << got << " vs " << want;
            }
        }
        std::vector<uint8_t> junk(4 * vorn_type_size(f.type), 0x5A), y(8 * vorn_type_size(f.act), 0x11);
        float s = 1.0f;
        fn((int) vorn_blck_size(f.type) - 1, &s, 0, junk.data(), 0, y.data(), 0, 1);
        EXPECT_EQ(s, 0.0f) << f.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, QuantDot, ::testing::ValuesIn(formats()), name_of);

// Hand-built codebook blocks whose value follows from the grid bytes alone:
// scale fields at their limits, explicit signs, the iq1 shifts and the iq1_m
// half scale rebuilt from four nibbles. The activation has scale 1 and quants
// 1 on a chosen prefix, 0 elsewhere.
TEST(QuantDotCodebook, HandBuiltBlocksGiveTheirExactValue) {
    auto bytes8 = [](uint64_t g, bool sign_bytes) {
        std::vector<int> b(8);
        for (int i = 0; i < 8; i++) b[i] = sign_bytes ? (int) (int8_t) (g >> (8 * i)) : (int) ((g >> (8 * i)) & 0xff);
        return b;
    };
    auto sum = [](const std::vector<int> & v) { int t = 0; for (int x : v) t += x; return t; };
    const std::vector<int> g2 = bytes8(iq2xxs_grid[0], false), g2s = bytes8(iq2s_grid[0], false), g1 = bytes8(iq1s_grid[0], true);
    const std::vector<int> g3 = bytes8(iq3s_grid[0], false);  // four bytes, the rest 0
    struct hand_case {
        const char * name;
        vorn_type type;
        dot_fn generic, arm;
        int ones;  // activation quants 1 on elements 0..ones-1
        std::function<void(uint8_t *)> build;
        double want;
    };
    const std::vector<hand_case> cases = {
        {"iq2_xxs scale 15 weighs 31", VORN_TYPE_IQ2_XXS, FORMS(iq2_xxs_q8_K), 32,
         [](uint8_t * r) { put_half(r, 0, half_one); const uint32_t w = 15u << 28; memcpy(r + 2 + 4, &w, 4); },
         31.0 / 8 * 4 * sum(g2)},
        {"iq2_xxs lone group of scale 0", VORN_TYPE_IQ2_XXS, FORMS(iq2_xxs_q8_K), 32,
         [](uint8_t * r) { put_half(r, 0, half_one); }, 1.0 / 8 * 4 * sum(g2)},
        {"iq2_s sign byte negates values 0 and 7", VORN_TYPE_IQ2_S, FORMS(iq2_s_q8_K), 8,
         [](uint8_t * r) { put_half(r, 0, half_one); r[2 + 32] = 0x81; }, 1.0 / 8 * (sum(g2s) - 2 * (g2s[0] + g2s[7]))},
        {"iq3_s sign bit 4 negates the second run's first value", VORN_TYPE_IQ3_S, FORMS(iq3_s_q8_K), 8,
         [](uint8_t * r) { put_half(r, 0, half_one); r[2 + 64 + 8] = 0x10; r[2 + 64 + 8 + 32] = 0x01; },
         3.0 * (2 * sum(g3) - 2 * g3[0])},
        {"iq1_s shift bit subtracts an eighth per activation", VORN_TYPE_IQ1_S, FORMS(iq1_s_q8_K), 32,
         [](uint8_t * r) { put_half(r, 0, half_one); const uint16_t qh = (2u << 12) | 0x8000u; memcpy(r + 2 + 32, &qh, 2); },
         5.0 * (4 * sum(g1) - 0.125 * 32)},
        {"iq1_s without the shift bit adds it", VORN_TYPE_IQ1_S, FORMS(iq1_s_q8_K), 32,
         [](uint8_t * r) { put_half(r, 0, half_one); const uint16_t qh = 2u << 12; memcpy(r + 2 + 32, &qh, 2); },
         5.0 * (4 * sum(g1) + 0.125 * 32)},
        {"iq1_m half scale 0x00C3 from nibbles 3, C, 0, 0", VORN_TYPE_IQ1_M, FORMS(iq1_m_q8_K), 16,
         [](uint8_t * r) { const uint16_t sc[4] = {0x3000, 0xC000, 0, 0}; memcpy(r + 48, sc, 8); },
         (double) vorn_fp16_to_fp32(0x00C3) * (2 * sum(g1) + 0.125 * 16)},
        {"iq1_m shift of the second run only", VORN_TYPE_IQ1_M, FORMS(iq1_m_q8_K), 16,
         [](uint8_t * r) { const uint16_t sc[4] = {0, 0, 0xC000, 0x3000}; memcpy(r + 48, sc, 8); r[32] = 0x80; },
         (double) vorn_fp16_to_fp32(0x3C00) * (2 * sum(g1))},
    };
    for (const hand_case & c : cases) {
        std::vector<uint8_t> w(vorn_type_size(c.type), 0);
        c.build(w.data());
        block_q8_K y;
        memset(&y, 0, sizeof y);
        y.d = 1.0f;
        for (int e = 0; e < c.ones; e++) y.qs[e] = 1;
        for (int k = 0; k < 16; k++) {
            int t = 0;
            for (int e = 0; e < 16; e++) t += y.qs[16 * k + e];
            y.bsums[k] = (int16_t) t;
        }
        std::vector<dot_fn> fns = {c.generic, c.arm};
        for (const vorn_cpu_forms * rec : vorn_forms_all) {
            if (vorn_forms_run_here(*rec)) fns.push_back(rec->qdot(c.type).dot);
        }
        for (dot_fn fn : fns) {
            if (!fn) continue;
            float got = NAN;
            fn(QK_K, &got, 0, w.data(), 0, &y, 0, 1);
            EXPECT_EQ(got, (float) c.want) << c.name << (fn == c.arm ? " (Arm)" : "");
        }
    }
}

} // namespace

// ---------------------------------------------------------------- activation quantisers

namespace {

using quant_fn = void (*)(const float *, void *, int64_t);

struct q8_form { const char * name; quant_fn q8_0, q8_1; };

std::vector<q8_form> q8_forms() {
    std::vector<q8_form> f = {{"scalar", quantize_row_q8_0_even, quantize_row_q8_1_even}};
#if VORN_QDOT_ARM_FORMS
    f.push_back({"Arm", quantize_row_q8_0, quantize_row_q8_1});
#endif
#if VORN_ISA_X86_AVX2
    f.push_back({"AVX2", quantize_row_q8_0_avx2, quantize_row_q8_1_avx2});
    if (vorn_x86_avx512_usable()) f.push_back({"AVX-512", quantize_row_q8_0_avx512, quantize_row_q8_1_avx512});
#endif
    // What the products quantise their activation rows with on this build:
    // the same bytes on every build, so a quantised model's results do too.
    f.push_back({"CPU table", vorn_get_type_traits_cpu(VORN_TYPE_Q8_0)->from_float,
                 vorn_get_type_traits_cpu(VORN_TYPE_Q8_1)->from_float});
    return f;
}

uint16_t half_at(const uint8_t * p) { uint16_t h; memcpy(&h, p, 2); return h; }

// Halves to even, NaN and infinity rules, counts: each form of both quantisers.
TEST(QuantActivation, EdgeBlocksOfBothForms) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct row_case { const char * name; std::vector<float> x; uint16_t d; std::vector<int> q; uint16_t s; };
    std::vector<float> ties(32, 0.0f);
    ties[0] = 127.0f; ties[1] = 2.5f; ties[2] = 3.5f; ties[3] = -2.5f; ties[4] = 0.5f; ties[5] = -126.5f;
    std::vector<float> with_nan(32, 1.0f), with_inf(32, 1.0f);
    with_nan[7] = -nan;
    with_inf[3] = -inf;
    const std::vector<row_case> cases = {
        {"ties to even", ties, 0x3C00, {127, 2, 4, -2, 0, -126}, vorn_fp32_to_fp16(127 + 2 + 4 - 2 - 126)},
        {"zeros", std::vector<float>(32, 0.0f), 0, {0, 0, 0, 0, 0, 0}, 0},
        {"NaN", with_nan, 0x7E00, {0, 0, 0, 0, 0, 0}, 0x7E00},
        {"infinity", with_inf, 0x7C00, {0, 0, 0, 0, 0, 0}, 0x7E00},
    };
    for (const q8_form & f : q8_forms()) {
        for (const row_case & c : cases) {
            uint8_t b0[34], b1[36];
            f.q8_0(c.x.data(), b0, 32);
            f.q8_1(c.x.data(), b1, 32);
            EXPECT_EQ(half_at(b0), c.d) << f.name << " " << c.name;
            EXPECT_EQ(half_at(b1), c.d) << f.name << " " << c.name;
            EXPECT_EQ(half_at(b1 + 2), c.s) << f.name << " " << c.name;
            for (size_t j = 0; j < c.q.size(); j++) {
                EXPECT_EQ((int8_t) b0[2 + j], c.q[j]) << f.name << " " << c.name << " " << j;
                EXPECT_EQ((int8_t) b1[4 + j], c.q[j]) << f.name << " " << c.name << " " << j;
            }
            if (c.d == 0x7E00 || c.d == 0x7C00) {
                for (int j = 0; j < 32; j++) EXPECT_EQ(b0[2 + j], 0) << f.name << " " << c.name;
            }
        }
        // 31 values write nothing; 33 write one block and ignore the last value
        std::vector<float> x(64, 3.0f);
        std::vector<uint8_t> out(3 * 36, 0xAB);
        f.q8_0(x.data(), out.data(), 31);
        f.q8_1(x.data(), out.data() + 68, 31);
        for (uint8_t v : out) EXPECT_EQ(v, 0xAB) << f.name;
        x[32] = 1e30f;
        f.q8_0(x.data(), out.data(), 33);
        EXPECT_EQ(half_at(out.data()), vorn_fp32_to_fp16(3.0f / 127.0f));
        EXPECT_EQ(out[34], 0xAB) << f.name;
    }
}

// Blocks at the ends of the float range and specials in each quarter of a
// block (each form reads a block in parts): every form writes the scalar
// twin's bytes, quants, scales and sums.
TEST(QuantActivation, FormsAgreeOnAwkwardBlocks) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const float tiny = std::numeric_limits<float>::denorm_min();
    std::vector<std::vector<float>> blocks = {
        {1e-39f, -1e-39f, 0.0f, 5e-40f, -tiny, tiny},  // subnormal maximum: 1 / d overflows, quants saturate
        {3e38f, -3.4e38f, 1e38f, -1.0f, 2e37f},         // the scale beyond half range
        {-0.0f, 0.0f, -0.0f},                           // signed zeros only
        {126.5f, -126.5f, 127.0f, 0.5f, -0.5f, 1.5f},   // exact halves beside the maximum
        {1.0f, 2.0f, -3.0f, 1e-30f, -1e-30f, 6e-8f},    // quants of 0 from tiny values, a half scale of 0
    };
    for (int at : {0, 9, 18, 31}) {
        std::vector<float> b(32, 0.75f);
        b[at] = at % 2 ? -nan : nan;
        blocks.push_back(b);
        b[at] = at % 2 ? -inf : inf;
        blocks.push_back(b);
        b[at] = -200.0f;  // the maximum in each quarter
        blocks.push_back(b);
    }
    std::mt19937 rng(3);
    std::vector<float> x;
    for (auto b : blocks) {
        b.resize(32, 0.0f);
        std::shuffle(b.begin(), b.begin() + 6, rng);
        x.insert(x.end(), b.begin(), b.end());
    }
    const int64_t n = (int64_t) x.size();
    std::vector<uint8_t> first0, first1;
    for (const q8_form & f : q8_forms()) {
        std::vector<uint8_t> o0(n / 32 * 34), o1(n / 32 * 36);
        f.q8_0(x.data(), o0.data(), n);
        f.q8_1(x.data(), o1.data(), n);
        if (first0.empty()) {
            first0 = o0;
            first1 = o1;
            // the first block saturates: positive values to INT32_MAX (low
            // byte -1), negative ones to INT32_MIN (0), zeros through NaN to 0
            for (int j = 0; j < 32; j++) {
                EXPECT_EQ((int8_t) o0[2 + j], x[j] > 0 ? -1 : 0) << j;
            }
            continue;
        }
        for (size_t b = 0; b < blocks.size(); b++) {
            EXPECT_TRUE(std::equal(o0.begin() + 34 * b, o0.begin() + 34 * (b + 1), first0.begin() + 34 * b))
                << f.name << " q8_0 block " << b;
            EXPECT_TRUE(std::equal(o1.begin() + 36 * b, o1.begin() + 36 * (b + 1), first1.begin() + 36 * b))
                << f.name << " q8_1 block " << b;
        }
    }
}

// The K formats' activations: every form writes the reference's bytes
// (scale, quants, sums of sixteen) on blocks whose maximum is awkward: the
// first of equal magnitudes of either sign, in every register a form reads,
// NaN beside it (left out of the maximum, its quant 0), infinite (quants 0,
// the scale infinite), subnormal (the inverse scale infinite), exact halves
// under a maximum of 127 (to even), and nothing but zeros and NaN.
TEST(QuantActivation, ForK_FormsWriteTheReferenceBytes) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    std::mt19937 rng(5);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<std::vector<float>> blocks;
    auto block = [&](float scale) {
        std::vector<float> b(QK_K);
        for (auto & v : b) v = scale * g(rng);
        return b;
    };
    for (int at : {0, 7, 8, 100, 255}) {
        std::vector<float> b = block(1.0f);
        b[at] = 9.0f;
        b[(at + 131) % QK_K] = -9.0f; // the same magnitude: the first of the two is the maximum
        blocks.push_back(b);
        b[(at + 3) % QK_K] = at % 2 ? -nan : nan;
        blocks.push_back(b);
        b[(at + 5) % QK_K] = at % 2 ? -inf : inf;
        blocks.push_back(b);
    }
    // equal magnitudes within one register of eight; NaN in the last one read
    std::vector<float> near = block(1.0f);
    near[18] = -9.0f;
    near[21] = 9.0f;
    near[255] = nan;
    blocks.push_back(near);
    std::vector<float> halves = block(0.0f);
    halves[9] = -127.0f;
    for (int j = 10; j < QK_K; j++) halves[j] = (float) ((int) (rng() % 200) - 100) + 0.5f;
    blocks.push_back(halves);
    std::vector<float> tiny = block(1e-40f);
    tiny[77] = 1e-39f;
    blocks.push_back(tiny);
    blocks.push_back(block(1e37f));
    blocks.push_back(std::vector<float>(QK_K, -127.0f)); // sums of sixteen at their largest
    std::vector<float> zeros(QK_K, -0.0f);
    zeros[40] = nan;
    blocks.push_back(zeros);
    std::vector<float> x;
    for (const auto & b : blocks) x.insert(x.end(), b.begin(), b.end());
    x.resize(x.size() + 31, 1e30f); // a part block: nothing written for it
    const int64_t n = (int64_t) x.size();
    const size_t nb = blocks.size(), bs = sizeof(block_q8_K);
    std::vector<uint8_t> ref(nb * bs + 1, 0xAB);
    quantize_row_q8_K(x.data(), ref.data(), n);
    EXPECT_EQ(ref[nb * bs], 0xAB);
    std::vector<std::pair<const char *, quant_fn>> forms = {{"CPU table", vorn_get_type_traits_cpu(VORN_TYPE_Q8_K)->from_float}};
#if VORN_ISA_X86_AVX2
    forms.push_back({"AVX2", quantize_row_q8_K_avx2});
#endif
    for (const auto & [name, q8_K] : forms) {
        std::vector<uint8_t> out(nb * bs + 1, 0xAB);
        q8_K(x.data(), out.data(), n);
        for (size_t b = 0; b <= nb; b++) {
            const size_t len = b < nb ? bs : 1;
            EXPECT_EQ(memcmp(out.data() + b * bs, ref.data() + b * bs, len), 0) << name << " block " << b;
        }
    }
}

// On random rows the Arm form and the scalar twin write the same bytes, and
// both differ from the reference quantiser only on exact halves.
TEST(QuantActivation, FormsAgreeAndDifferFromTheReferenceOnlyOnHalves) {
    std::mt19937 rng(9);
    std::normal_distribution<float> g(0.0f, 1.0f);
    const int n = 32 * 64;
    std::vector<float> x(n);
    for (auto & v : x) v = g(rng);
    // blocks whose maximum is 127 make halves exact
    for (int b = 0; b < 8; b++) {
        x[32 * b] = 127.0f;
        for (int j = 1; j < 32; j++) x[32 * b + j] = (float) ((int) (rng() % 200) - 100) + 0.5f;
    }
    std::vector<uint8_t> ref0(n / 32 * 34), ref1(n / 32 * 36);
    quantize_row_q8_0_generic(x.data(), ref0.data(), n);
    quantize_row_q8_1_generic(x.data(), ref1.data(), n);
    std::vector<uint8_t> first0, first1;
    for (const q8_form & f : q8_forms()) {
        std::vector<uint8_t> o0(ref0.size()), o1(ref1.size());
        f.q8_0(x.data(), o0.data(), n);
        f.q8_1(x.data(), o1.data(), n);
        if (first0.empty()) {
            first0 = o0;
            first1 = o1;
        } else {
            EXPECT_EQ(o0, first0) << f.name;
            EXPECT_EQ(o1, first1) << f.name;
        }
        int halves = 0;
        for (int b = 0; b < n / 32; b++) {
            for (int j = 0; j < 32; j++) {
                const int a = (int8_t) o0[34 * b + 2 + j], r = (int8_t) ref0[34 * b + 2 + j];
                if (a != r) {
                    EXPECT_LT(b, 8) << "differs off an exact half";
                    EXPECT_EQ(std::abs(a - r), 1);
                    EXPECT_EQ(a % 2, 0) << "the half went to the odd side";
                    halves++;
                }
            }
        }
        EXPECT_GT(halves, 100) << f.name;
    }
}

} // namespace
