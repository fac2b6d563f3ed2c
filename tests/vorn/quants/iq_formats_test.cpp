// The codebook formats: dequantisers against the plain decoders bit for bit,
// the quantisers on the edge cases of their rules, and the entry points.

#include "plain-iq.h"
#include "quant-cases.h"

#include "vorn-quants/iq-search.h"
#include "vorn-quants/quants.h"
#include "vorn.h"

#include <atomic>
#include <functional>

// The qsort of this test program (see NanNeverReachesTheOneBitSort): a
// stable merge sort, correct for any caller, that counts what the one-bit
// quantisers hand it.
static std::atomic<int> iq1_sorts{0}, iq1_sorts_with_nan{0};

// A stable merge sort: cmp(x, y, arg) < 0 puts y before x.
static void merge_sort(void * base, size_t n, size_t size, int (*cmp)(const void *, const void *, void *),
                       void * arg) {
    if (n < 2) return;
    std::vector<char> tmp(n * size);
    char * a = (char *) base;
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            const size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) {
                const bool right = cmp(a + j * size, a + i * size, arg) < 0;
                memcpy(tmp.data() + k++ * size, a + (right ? j++ : i++) * size, size);
            }
            while (i < mid) memcpy(tmp.data() + k++ * size, a + i++ * size, size);
            while (j < hi) memcpy(tmp.data() + k++ * size, a + j++ * size, size);
        }
        memcpy(a, tmp.data(), n * size);
    }
}

namespace {
struct plain_compare {
    int (*cmp)(const void *, const void *);
};
int call_plain(const void * x, const void * y, void * arg) { return ((plain_compare *) arg)->cmp(x, y); }
}  // namespace

extern "C" void qsort(void * base, size_t n, size_t size, int (*cmp)(const void *, const void *)) {
    if (cmp == iq1_sort_helper && size == 8) {
        iq1_sorts++;
        for (size_t i = 0; i < n; ++i) {
            float v;
            memcpy(&v, (const char *) base + i * size, sizeof v);
            if (v != v) {
                iq1_sorts_with_nan++;
                break;
            }
        }
    }
    plain_compare c{cmp};
    merge_sort(base, n, size, call_plain, &c);
}

// The C library keeps qsort in one unit with its qsort_r; a static link (the
// Arm build) pulls that unit in for the library's own qsort_r callers and then
// meets two qsorts. Defining the qsort_r names here as well keeps it out.
extern "C" void qsort_r(void * base, size_t n, size_t size, int (*cmp)(const void *, const void *, void *),
                        void * arg) {
    merge_sort(base, n, size, cmp, arg);
}
extern "C" void __qsort_r(void * base, size_t n, size_t size, int (*cmp)(const void *, const void *, void *),
                          void * arg) {
    merge_sort(base, n, size, cmp, arg);
}

namespace {

struct iq_row {
    const char * name;
    vorn_type type;
    std::function<std::vector<float>(const uint8_t *, int64_t)> plain_dq;
    size_t (*quantize)(const float *, void *, int64_t, int64_t, const float *);
};

const std::vector<iq_row> & iq_formats() {
    static const std::vector<iq_row> rows = {
        {"iq2_xxs", VORN_TYPE_IQ2_XXS, plain_iq::dq_iq2_xxs, quantize_iq2_xxs},
        {"iq2_xs", VORN_TYPE_IQ2_XS, plain_iq::dq_iq2_xs, quantize_iq2_xs},
        {"iq2_s", VORN_TYPE_IQ2_S, plain_iq::dq_iq2_s, quantize_iq2_s},
        {"iq3_xxs", VORN_TYPE_IQ3_XXS, plain_iq::dq_iq3_xxs, quantize_iq3_xxs},
        {"iq3_s", VORN_TYPE_IQ3_S, plain_iq::dq_iq3_s, quantize_iq3_s},
        {"iq1_s", VORN_TYPE_IQ1_S, plain_iq::dq_iq1_s, quantize_iq1_s},
        {"iq1_m", VORN_TYPE_IQ1_M, plain_iq::dq_iq1_m, quantize_iq1_m},
        {"iq4_nl", VORN_TYPE_IQ4_NL, plain_iq::dq_iq4_nl, quantize_iq4_nl},
        {"iq4_xs", VORN_TYPE_IQ4_XS, plain_iq::dq_iq4_xs, quantize_iq4_xs},
    };
    return rows;
}

std::vector<float> dequant(vorn_type type, const uint8_t * p, int64_t k) {
    std::vector<float> y(k);
    vorn_get_type_traits(type)->to_float(p, y.data(), k);
    return y;
}

// Quantises rows with unit importance; the search sets are built first.
std::vector<uint8_t> quant(const iq_row & f, const std::vector<float> & x, int64_t n_per_row,
                           const std::vector<float> * qw = nullptr) {
    vorn_quantize_init(f.type);
    const int64_t nrows = (int64_t) x.size() / n_per_row;
    std::vector<float> ones(n_per_row, 1.0f);
    std::vector<uint8_t> out(vorn_row_size(f.type, n_per_row) * nrows + 1, 0xA5);
    const size_t n = f.quantize(x.data(), out.data(), nrows, n_per_row, qw ? qw->data() : ones.data());
    EXPECT_EQ(n, out.size() - 1);
    EXPECT_EQ(out.back(), 0xA5) << "written past the rows";
    out.pop_back();
    return out;
}

double rel_rms(const std::vector<float> & x, const std::vector<float> & y) {
    double e = 0, s = 0;
    for (size_t i = 0; i < x.size(); i++) {
        e += ((double) x[i] - y[i]) * ((double) x[i] - y[i]);
        s += (double) x[i] * x[i];
    }
    return std::sqrt(e / s);
}

TEST(IqFormats, DequantisersMatchThePlainDecodersOnArbitraryBytes) {
    std::mt19937 rng(7);
    for (const auto & f : iq_formats()) {
        SCOPED_TRACE(f.name);
        const int64_t k = 512;
        const size_t bytes = vorn_row_size(f.type, k);
        for (int trial = 0; trial < 40; trial++) {
            std::vector<uint8_t> blocks(bytes);
            for (auto & b : blocks) b = (uint8_t) rng();
            if (trial % 2) {
                // keep the half scales finite and moderate, so the values are too
                for (size_t at = 0; at + 2 <= bytes; at += vorn_type_size(f.type)) {
                    if (f.type != VORN_TYPE_IQ1_M) blocks[at + 1] &= 0x3b;
                }
            }
            std::vector<float> got(k + 1, 7.0f);
            vorn_get_type_traits(f.type)->to_float(blocks.data(), got.data(), k);
            EXPECT_EQ(got.back(), 7.0f);
            const std::vector<float> want = f.plain_dq(blocks.data(), k);
            ASSERT_EQ(want.size(), (size_t) k);
            ASSERT_TRUE(qcases::same_floats(got.data(), want.data(), k)) << "trial " << trial;
        }
    }
}

TEST(IqFormats, TypeTableHoldsTheConversionsTheFormatsHave) {
    for (const auto & f : iq_formats()) {
        SCOPED_TRACE(f.name);
        const vorn_type_traits * t = vorn_get_type_traits(f.type);
        EXPECT_NE(t->to_float, nullptr);
        const bool weights_only = f.type == VORN_TYPE_IQ2_XXS || f.type == VORN_TYPE_IQ2_XS ||
                                  f.type == VORN_TYPE_IQ1_S || f.type == VORN_TYPE_IQ1_M;
        EXPECT_EQ(t->from_float_ref == nullptr, weights_only);
    }
}

TEST(IqFormats, AllZeroSuperBlocksGiveZeroRecordsThatDecodeToZero) {
    for (const auto & f : iq_formats()) {
        SCOPED_TRACE(f.name);
        const std::vector<float> x(512, 0.0f);
        const std::vector<uint8_t> q = quant(f, x, 512);
        std::vector<uint8_t> want(q.size(), 0);
        if (f.type == VORN_TYPE_IQ4_NL) {
            for (size_t b = 0; b < q.size(); b += 18) memset(&want[b + 2], 0x88, 16);
        } else if (f.type == VORN_TYPE_IQ4_XS) {
            for (size_t b = 0; b < q.size(); b += 136) {
                want[b + 1] = 0x80;  // d = -0
                want[b + 2] = want[b + 3] = 0xAA;
                memset(&want[b + 8], 0x88, 128);
            }
        }
        EXPECT_TRUE(qcases::same_bytes(q.data(), want.data(), q.size()));
        for (float v : dequant(f.type, q.data(), 512)) ASSERT_EQ(v, 0.0f);
    }
}

// Every finite edge-case input (huge, subnormal, sparse, exact halves):
// quantised without an abort and without a write past the rows, and decoded
// to finite values where the half scale is finite.
TEST(IqFormats, QuantisersTakeEveryFiniteEdgeCase) {
    for (const auto & c : qcases::cases()) {
        if (c.name == "NaN" || c.name == "infinity") continue;
        for (const auto & f : iq_formats()) {
            SCOPED_TRACE(c.name + " " + f.name);
            const std::vector<uint8_t> q = quant(f, c.x, 256);
            if (c.name.rfind("huge", 0) == 0) continue;  // its half scale overflows
            for (float v : dequant(f.type, q.data(), (int64_t) c.x.size())) ASSERT_TRUE(std::isfinite(v));
        }
    }
}

// The searches' bytes, with no importance (where a type takes none), even and
// uneven importance, over rows with a few loud values among Gaussian ones,
// quiet units (each just below a search's threshold) inside loud super-blocks
// and a row of five levels, whose equal magnitudes tie; recorded once, every
// build must reproduce them (a search that tries one candidate scale fewer,
// or breaks a tie the other way, still passes every error bound of the next test).
TEST(IqFormats, BytesAreTheSameOnEveryBuild) {
    const struct { vorn_type type; uint64_t digest; } rows[] = {
        {VORN_TYPE_IQ2_XXS, 0xe0a498f4b0f28b2bull}, {VORN_TYPE_IQ2_XS, 0x12ab90aea16675aeull},
        {VORN_TYPE_IQ2_S, 0x20b4fbe437e6c1acull},   {VORN_TYPE_IQ3_XXS, 0x79ccd98461cd268full},
        {VORN_TYPE_IQ3_S, 0xd8972abdc89a4f87ull},   {VORN_TYPE_IQ1_S, 0xf6fd58c471acf5edull},
        {VORN_TYPE_IQ1_M, 0x60d3e71882767152ull},   {VORN_TYPE_IQ4_NL, 0x2d2df5fdcbcfc2f4ull},
        {VORN_TYPE_IQ4_XS, 0x60272263d0ead812ull},
    };
    std::vector<float> x = qcases::gaussian(4 * 256, 1.0f, 23);
    for (size_t i = 0; i < x.size(); i += 37) x[i] *= 6.0f;
    // quiet units between each search's threshold and the next lower one
    for (size_t i = 2 * 256 + 64; i < 2 * 256 + 80; i++) x[i] *= 1e-10f;
    for (size_t i = 1 * 256 + 32; i < 1 * 256 + 64; i++) x[i] *= 1e-9f;
    for (size_t i = 3 * 256 + 128; i < 3 * 256 + 144; i++) x[i] *= 2e-8f;
    for (size_t i = 0 * 256 + 192; i < 0 * 256 + 224; i++) x[i] *= 3e-14f;
    for (int i = 0; i < 256; i++) x.push_back(0.5f * (float) ((i * 7 + i / 8) % 5 - 2));
    std::vector<float> qw(256);
    for (int i = 0; i < 256; i++) qw[i] = 0.25f + (float) (i % 11);
    for (const auto & f : iq_formats()) {
        uint64_t h = 0xcbf29ce484222325ull;
        const auto add = [&h](const std::vector<uint8_t> & q) {
            for (uint8_t b : q) h = (h ^ b) * 0x100000001b3ull;
        };
        add(quant(f, x, 256));
        add(quant(f, x, 256, &qw));
        if (!vorn_quantize_requires_imatrix(f.type)) {
            std::vector<uint8_t> q(vorn_row_size(f.type, 256) * (x.size() / 256));
            f.quantize(x.data(), q.data(), (int64_t) x.size() / 256, 256, nullptr);
            add(q);
        }
        for (const auto & r : rows) {
            if (r.type == f.type) {
                EXPECT_EQ(h, r.digest) << f.name << std::hex << " 0x" << h;
            }
        }
    }
}

// Gaussian rows and rows with heavier tails: the quantisers land near the
// error their bit count allows (a broken search or packing lands far off).
TEST(IqFormats, RoundTripErrorOnGaussianRows) {
    const struct { vorn_type type; double bound; } bounds[] = {
        {VORN_TYPE_IQ1_S, 0.60}, {VORN_TYPE_IQ1_M, 0.55}, {VORN_TYPE_IQ2_XXS, 0.42}, {VORN_TYPE_IQ2_XS, 0.36},
        {VORN_TYPE_IQ2_S, 0.33}, {VORN_TYPE_IQ3_XXS, 0.24}, {VORN_TYPE_IQ3_S, 0.20}, {VORN_TYPE_IQ4_NL, 0.12},
        {VORN_TYPE_IQ4_XS, 0.12},
    };
    const std::vector<float> x = qcases::gaussian(8 * 1024, 1.0f, 21);
    for (const auto & f : iq_formats()) {
        SCOPED_TRACE(f.name);
        const std::vector<uint8_t> q = quant(f, x, 1024);
        const double err = rel_rms(x, dequant(f.type, q.data(), (int64_t) x.size()));
        for (const auto & b : bounds) {
            if (b.type == f.type) {
                EXPECT_LT(err, b.bound);
            }
        }
        printf("%-8s relative RMS error %.4f\n", f.name, err);
        EXPECT_GT(err, 0.0);
    }
}

TEST(IqFormats, QuietUnitsInsideLoudSuperBlocksStoreTheirZeroCodes) {
    // values 32..63 (a whole iq2_xxs / iq3 / iq1_s unit) far below the rest
    std::vector<float> x = qcases::gaussian(256, 1.0f, 22);
    for (int i = 32; i < 64; i++) x[i] = 0.0f;
    for (const auto & f : iq_formats()) {
        SCOPED_TRACE(f.name);
        const std::vector<uint8_t> q = quant(f, x, 256);
        const std::vector<float> y = dequant(f.type, q.data(), 256);
        uint16_t h;
        memcpy(&h, q.data(), 2);
        const float d = plain::half_val(h);
        switch (f.type) {
            case VORN_TYPE_IQ2_XXS: case VORN_TYPE_IQ2_XS: case VORN_TYPE_IQ2_S: case VORN_TYPE_IQ3_XXS:
            case VORN_TYPE_IQ3_S:
                // index 0 (the all-lowest point), no signs, code 0: each value decodes to d
                for (int i = 32; i < 64; i++) ASSERT_EQ(y[i], d) << i;
                break;
            case VORN_TYPE_IQ1_S:
                for (int i = 32; i < 64; i++) ASSERT_EQ(y[i], -0.875f * d) << i;
                EXPECT_EQ(q[2 + 4] | q[2 + 5] | q[2 + 6] | q[2 + 7], 0);
                EXPECT_EQ(plain::get16(q.data(), 34 + 2), 0);
                break;
            case VORN_TYPE_IQ1_M: {
                int bits = 0;
                for (int w = 0; w < 4; w++) bits |= (plain::get16(q.data(), 48 + 2 * w) >> 12) << (4 * w);
                for (int i = 32; i < 64; i++) ASSERT_EQ(y[i], -0.875f * plain::half_val((uint16_t) bits)) << i;
                break;
            }
            default:
                for (int i = 32; i < 64; i++) ASSERT_EQ(y[i], 0.0f) << i;
                break;
        }
    }
}

// One negative value in a group of eight: the formats that store seven sign
// bits flip the sign of the least important value too, so the count is even.
TEST(IqFormats, SignParityIsFixedOnTheLeastImportantValue) {
    std::vector<float> x(256);
    for (int i = 0; i < 256; i++) x[i] = 1.0f + 0.01f * (float) (i % 8);
    x[3] = -1.5f;   // the odd sign
    x[6] = 0.05f;   // the least important value of the first group of eight
    for (const auto & f : iq_formats()) {
        if (f.type != VORN_TYPE_IQ2_XXS && f.type != VORN_TYPE_IQ2_XS && f.type != VORN_TYPE_IQ3_XXS &&
            f.type != VORN_TYPE_IQ2_S && f.type != VORN_TYPE_IQ3_S) {
            continue;
        }
        SCOPED_TRACE(f.name);
        const std::vector<float> y = dequant(f.type, quant(f, x, 256).data(), 256);
        const bool seven = f.type != VORN_TYPE_IQ2_S && f.type != VORN_TYPE_IQ3_S;
        EXPECT_LT(y[3], 0.0f);
        EXPECT_EQ(std::signbit(y[6]), seven) << y[6];
        for (int i : {0, 1, 2, 4, 5, 7}) EXPECT_GT(y[i], 0.0f) << i;
    }
}

// A group of lattice points at scale 1, one of them off the codebook: the
// points on it are stored as they are, the other as one of the codebook
// points its neighbour list holds.
TEST(IqFormats, AnOffCodebookPointIsStoredAsAListedNeighbour) {
    vorn_quantize_init(VORN_TYPE_IQ3_XXS);
    const vorn_iq3_set & set = iq3_data[0];
    int off = 0;
    while (set.map[off] >= 0 || ((off >> 9) & 7) != 3) off++;  // an off-codebook code of moderate levels
    const int on[7] = {kgrid_256[255], kgrid_256[1], kgrid_256[2], kgrid_256[3], kgrid_256[40], kgrid_256[90],
                       kgrid_256[200]};
    std::vector<float> x(256);
    for (int g = 0; g < 8; g++) {
        for (int p = 0; p < 8; p++) {
            const int code = p < 7 ? on[p] : off;
            for (int i = 0; i < 4; i++) x[32 * g + 4 * p + i] = (float) (2 * ((code >> (3 * i)) & 7) + 1);
        }
    }
    const iq_row & f = *std::find_if(iq_formats().begin(), iq_formats().end(),
                                     [](const iq_row & r) { return r.type == VORN_TYPE_IQ3_XXS; });
    const std::vector<uint8_t> q = quant(f, x, 256);
    const uint16_t * list = set.neighbours - set.map[off] - 1;
    for (int g = 0; g < 8; g++) {
        for (int p = 0; p < 7; p++) EXPECT_EQ(q[2 + 8 * g + p], set.map[on[p]]) << g << " " << p;
        EXPECT_NE(std::find(list + 1, list + 1 + list[0], q[2 + 8 * g + 7]), list + 1 + list[0]) << g;
    }
}

// The unit with the largest scale takes the top scale code.
TEST(IqFormats, LargestUnitScaleTakesTheTopCode) {
    std::vector<float> x = qcases::gaussian(256, 1.0f, 23);
    for (int i = 64; i < 96; i++) x[i] *= 4.0f;  // group 2 dominates
    for (const auto & f : iq_formats()) {
        SCOPED_TRACE(f.name);
        const std::vector<uint8_t> q = quant(f, x, 256);
        switch (f.type) {
            case VORN_TYPE_IQ2_XXS: EXPECT_EQ(plain_iq::get32(q.data(), 2 + 16 + 4) >> 28, 15u); break;
            case VORN_TYPE_IQ3_XXS: EXPECT_EQ(plain_iq::get32(q.data(), 2 + 64 + 8) >> 28, 15u); break;
            case VORN_TYPE_IQ2_XS: EXPECT_EQ(std::max(q[66 + 2] & 15, q[66 + 2] >> 4), 15); break;
            case VORN_TYPE_IQ2_S: EXPECT_EQ(std::max(q[74 + 2] & 15, q[74 + 2] >> 4), 15); break;
            case VORN_TYPE_IQ3_S: EXPECT_EQ(q[106 + 1] & 15, 15); break;
            case VORN_TYPE_IQ1_S: EXPECT_EQ((plain::get16(q.data(), 34 + 4) >> 12) & 7, 7); break;
            case VORN_TYPE_IQ4_XS: {
                const int ls = (q[4 + 1] & 15) | ((plain::get16(q.data(), 2) >> 4) & 3) << 4;
                EXPECT_EQ(ls, 0);  // multiplier -32
                break;
            }
            default: break;
        }
    }
}

TEST(IqFormats, NanGroupsOfTheOneBitFormatsAreStoredAsZeroGroups) {
    for (vorn_type type : {VORN_TYPE_IQ1_S, VORN_TYPE_IQ1_M}) {
        const iq_row & f = *std::find_if(iq_formats().begin(), iq_formats().end(),
                                         [type](const iq_row & r) { return r.type == type; });
        SCOPED_TRACE(f.name);
        std::vector<float> x = qcases::gaussian(256, 1.0f, 24);
        x[5] = std::numeric_limits<float>::quiet_NaN();
        x[9] = -std::numeric_limits<float>::quiet_NaN();
        const std::vector<uint8_t> q = quant(f, x, 256);
        if (type == VORN_TYPE_IQ1_S) {
            EXPECT_EQ(q[2] | q[3] | q[4] | q[5], 0);
            EXPECT_EQ(plain::get16(q.data(), 34), 0);
        } else {
            EXPECT_EQ(q[0] | q[1] | q[32], 0);
        }
        for (float v : dequant(type, q.data(), 256)) EXPECT_TRUE(std::isfinite(v));
    }
    // without weights iq1_m weighs by x^2 alone: the other sub-groups are quantised as usual
    std::vector<float> x = qcases::gaussian(256, 1.0f, 24);
    x[5] = std::numeric_limits<float>::quiet_NaN();
    block_iq1_m b;
    vorn_quantize_init(VORN_TYPE_IQ1_M);
    quantize_iq1_m(x.data(), &b, 1, 256, nullptr);
    EXPECT_EQ(b.qs[0] | b.qs[1] | b.qh[0], 0);
    std::vector<float> y(256);
    dequantize_row_iq1_m(&b, y.data(), 256);
    EXPECT_LT(rel_rms(std::vector<float>(x.begin() + 16, x.end()), std::vector<float>(y.begin() + 16, y.end())), 0.6);
}

// The one-bit quantisers sort each group's values before their search. A
// NaN has no place in that order (every comparison with it is false), and a
// comparator that is not transitive lets some C libraries' sorts read
// outside the array: a group with a NaN must be settled before the sort.
// This program's qsort is the stable merge sort below, which counts the
// sorts of the one-bit comparator and those handed a NaN.
TEST(IqFormats, NanNeverReachesTheOneBitSort) {
    for (vorn_type type : {VORN_TYPE_IQ1_S, VORN_TYPE_IQ1_M}) {
        const iq_row & f = *std::find_if(iq_formats().begin(), iq_formats().end(),
                                         [type](const iq_row & r) { return r.type == type; });
        SCOPED_TRACE(f.name);
        std::vector<float> x = qcases::gaussian(512, 1.0f, 24);
        x[5] = std::numeric_limits<float>::quiet_NaN();
        x[300] = -std::numeric_limits<float>::quiet_NaN();
        const std::vector<float> qw = qcases::gaussian(256, 1.0f, 25);
        std::vector<float> weights(qw.size());
        for (size_t i = 0; i < qw.size(); ++i) weights[i] = std::fabs(qw[i]) + 0.1f;
        iq1_sorts = iq1_sorts_with_nan = 0;
        quant(f, x, 256, &weights);
        if (type == VORN_TYPE_IQ1_M) {
            block_iq1_m b[2];
            quantize_iq1_m(x.data(), b, 2, 256, nullptr);  // weighed by x^2: only the NaN's own group is NaN
        }
        EXPECT_GT(iq1_sorts.load(), 0);
        EXPECT_EQ(iq1_sorts_with_nan.load(), 0);
    }
}

TEST(IqFormats, ImportanceSteersTheError) {
    // weighted columns come out more accurate than with flat importance
    const std::vector<float> x = qcases::gaussian(16 * 256, 1.0f, 25);
    std::vector<float> qw(256, 1.0f);
    for (int i = 0; i < 256; i += 4) qw[i] = 50.0f;
    for (const auto & f : iq_formats()) {
        SCOPED_TRACE(f.name);
        const std::vector<float> flat = dequant(f.type, quant(f, x, 256).data(), (int64_t) x.size());
        const std::vector<float> weighted = dequant(f.type, quant(f, x, 256, &qw).data(), (int64_t) x.size());
        double e_flat = 0, e_w = 0;
        for (size_t i = 0; i < x.size(); i += 4) {
            e_flat += (x[i] - flat[i]) * (x[i] - flat[i]);
            e_w += (x[i] - weighted[i]) * (x[i] - weighted[i]);
        }
        EXPECT_LT(e_w, e_flat);
    }
}

// ---------------------------------------------------------------- iq4

TEST(IqFormats, NearestLevelLookup) {
    const struct { float x; int want; } cases[] = {
        {-1000.0f, 0}, {-127.0f, 0}, {7.0f, 9}, {6.9f, 8}, {1.0f, 8}, {113.0f, 15}, {1e9f, 15}, {-4.5f, 8}, {-4.6f, 7},
        {101.0f, 15}, {100.9f, 14},
    };
    for (const auto & c : cases) EXPECT_EQ(best_index_int8(16, kvalues_iq4nl, c.x), c.want) << c.x;
}

// quantize_row_iq4_nl_impl written from the rules, for one block of 32
plain::bytes plain_iq4_nl_block(const float * x, const float * qw, int steps) {
    const int8_t * v = kvalues_iq4nl;
    float sumx2 = 0;
    for (int j = 0; j < 32; j++) sumx2 += x[j] * x[j];
    const float s2 = (2.0f / 32) * sumx2;
    float w[32], mabs = 0, max = 0;
    for (int j = 0; j < 32; j++) {
        w[j] = qw ? qw[j] * std::sqrt(s2 + x[j] * x[j]) : x[j] * x[j];
        if (std::fabs(x[j]) > mabs) { mabs = std::fabs(x[j]); max = x[j]; }
    }
    plain::bytes blk(18, 0);
    int L[32];
    for (int& l : L) l = 8;
    float d = 0;
    if (mabs >= 1e-15f) {
        d = steps > 0 ? -max / v[0] : max / v[0];
        float id = 1 / d, sqx = 0, sq2 = 0;
        for (int j = 0; j < 32; j++) {
            L[j] = best_index_int8(16, v, id * x[j]);
            const float q = v[L[j]];
            sqx += w[j] * q * x[j];
            sq2 += w[j] * (q * q);
        }
        d = sq2 > 0 ? sqx / sq2 : 0;
        float best = d * sqx;
        for (int t = -steps; t <= steps; t++) {
            id = ((float) t + v[0]) / max;
            float a = 0, b = 0;
            for (int j = 0; j < 32; j++) {
                const float q = v[best_index_int8(16, v, id * x[j])];
                a += w[j] * q * x[j];
                b += w[j] * (q * q);
            }
            if (b > 0 && a * a > best * b) { d = a / b; best = d * a; }
        }
        if (steps > 0) {
            id = d != 0 ? 1 / d : 0;
            for (int j = 0; j < 32; j++) L[j] = best_index_int8(16, v, id * x[j]);
        }
    }
    plain::put16(blk, 0, plain::half_of(d));
    for (int j = 0; j < 32; j++) plain::set_nibble32(&blk[2], j, L[j]);
    return blk;
}

TEST(IqFormats, Iq4NlQuantisersMatchThePlainRule) {
    std::vector<float> qw(qcases::N);
    for (int i = 0; i < qcases::N; i++) qw[i] = 0.5f + (float) (i % 7);
    for (const auto & c : qcases::cases()) {
        if (c.name == "NaN" || c.name == "infinity") continue;
        SCOPED_TRACE(c.name);
        plain::bytes ref, searched, weighted;
        for (int b = 0; b < qcases::N / 32; b++) {
            const plain::bytes r = plain_iq4_nl_block(&c.x[32 * b], nullptr, -1);
            const plain::bytes s = plain_iq4_nl_block(&c.x[32 * b], nullptr, 7);
            const plain::bytes w = plain_iq4_nl_block(&c.x[32 * b], &qw[32 * b], 7);
            ref.insert(ref.end(), r.begin(), r.end());
            searched.insert(searched.end(), s.begin(), s.end());
            weighted.insert(weighted.end(), w.begin(), w.end());
        }
        std::vector<uint8_t> got(ref.size());
        quantize_row_iq4_nl_ref(c.x.data(), (block_iq4_nl *) got.data(), qcases::N);
        EXPECT_TRUE(qcases::same_bytes(got.data(), ref.data(), ref.size()));
        quantize_iq4_nl(c.x.data(), got.data(), 1, qcases::N, nullptr);
        EXPECT_TRUE(qcases::same_bytes(got.data(), searched.data(), ref.size()));
        quantize_iq4_nl(c.x.data(), got.data(), 1, qcases::N, qw.data());
        EXPECT_TRUE(qcases::same_bytes(got.data(), weighted.data(), ref.size()));
    }
}

// quantize_iq4_xs written from the rules, for one super-block: the
// sub-block scales as in iq4_nl, then a 6-bit code each under one half scale.
plain::bytes plain_iq4_xs_block(const float * x, const float * qw) {
    const int8_t * v = kvalues_iq4nl;
    float sumx2 = 0;
    for (int j = 0; j < 256; j++) sumx2 += x[j] * x[j];
    const float s2 = (2.0f / 256) * sumx2;
    float scales[8], smax = 0, amax = -1;
    for (int ib = 0; ib < 8; ib++) {
        const float * xb = x + 32 * ib;
        float w[32], mabs = 0, max = 0;
        for (int j = 0; j < 32; j++) {
            w[j] = qw ? qw[32 * ib + j] * std::sqrt(s2 + xb[j] * xb[j]) : xb[j] * xb[j];
            if (std::fabs(xb[j]) > mabs) { mabs = std::fabs(xb[j]); max = xb[j]; }
        }
        scales[ib] = 0;
        if (mabs < 1e-15f) continue;
        float d = -max / v[0], id = 1 / d, sqx = 0, sq2 = 0;
        for (int j = 0; j < 32; j++) {
            const float q = v[best_index_int8(16, v, id * xb[j])];
            sqx += w[j] * q * xb[j];
            sq2 += w[j] * (q * q);
        }
        d = sq2 > 0 ? sqx / sq2 : 0;
        float best = d * sqx;
        for (int t = -7; t <= 7; t++) {
            id = ((float) t + v[0]) / max;
            float a = 0, b = 0;
            for (int j = 0; j < 32; j++) {
                const float q = v[best_index_int8(16, v, id * xb[j])];
                a += w[j] * q * xb[j];
                b += w[j] * (q * q);
            }
            if (b > 0 && a * a > best * b) { d = a / b; best = d * a; }
        }
        scales[ib] = d;
        if (std::fabs(d) > amax) { amax = std::fabs(d); smax = d; }
    }
    plain::bytes blk(136, 0);
    const float d = -smax / 32;
    plain::put16(blk, 0, plain::half_of(d));
    const float id = d != 0 ? 1 / d : 0;
    int sh = 0;
    for (int ib = 0; ib < 8; ib++) {
        const int l = plain::clampi(plain::rhe(id * scales[ib]), -32, 31);
        const float dl = d * (float) l, idl = dl != 0 ? 1 / dl : 0;
        for (int j = 0; j < 32; j++) {
            plain::set_nibble32(&blk[8 + 16 * ib], j, best_index_int8(16, v, idl * x[32 * ib + j]));
        }
        blk[4 + ib / 2] |= (uint8_t) (((l + 32) & 15) << (4 * (ib % 2)));
        sh |= ((l + 32) >> 4) << (2 * ib);
    }
    plain::put16(blk, 2, (uint16_t) sh);
    return blk;
}

TEST(IqFormats, Iq4XsQuantiserMatchesThePlainRule) {
    std::vector<float> qw(qcases::N);
    for (int i = 0; i < qcases::N; i++) qw[i] = 0.5f + (float) (i % 7);
    for (const auto & c : qcases::cases()) {
        if (c.name == "NaN" || c.name == "infinity") continue;
        SCOPED_TRACE(c.name);
        for (const float * w : {(const float *) nullptr, (const float *) qw.data()}) {
            plain::bytes want;
            for (int b = 0; b < qcases::N / 256; b++) {
                // one row per super-block, so both rows use the first 256 weights
                const plain::bytes blk = plain_iq4_xs_block(&c.x[256 * b], w);
                want.insert(want.end(), blk.begin(), blk.end());
            }
            std::vector<uint8_t> got(want.size());
            quantize_iq4_xs(c.x.data(), got.data(), qcases::N / 256, 256, w);
            EXPECT_TRUE(qcases::same_bytes(got.data(), want.data(), want.size()));
        }
    }
}

TEST(IqFormats, Iq4NlReferenceTakesTheBottomLevelForEqualPositiveValues) {
    std::vector<float> x(32, 2.0f);
    block_iq4_nl b;
    quantize_row_iq4_nl_ref(x.data(), &b, 32);
    EXPECT_TRUE(plain::half_val(b.d) < 0.0f);
    for (uint8_t q : b.qs) EXPECT_EQ(q, 0x00);
    std::vector<float> y(32);
    dequantize_row_iq4_nl(&b, y.data(), 32);
    for (float v : y) EXPECT_NEAR(v, 2.0f, 0.01f);
}

// ---------------------------------------------------------------- entry points

TEST(IqFormats, ChunkEntryPointBuildsTheSetsAndWritesEveryRow) {
    const std::vector<float> x = qcases::gaussian(4 * 256, 1.0f, 26);
    const std::vector<float> im(256, 1.0f);
    vorn_quantize_free();  // the chunk quantiser builds each set it needs
    for (const auto & f : iq_formats()) {
        SCOPED_TRACE(f.name);
        const size_t row = vorn_row_size(f.type, 256);
        std::vector<uint8_t> a(4 * row), b(4 * row);
        EXPECT_EQ(vorn_quantize_chunk(f.type, x.data(), a.data(), 0, 2, 256, im.data()), 2 * row);
        EXPECT_EQ(vorn_quantize_chunk(f.type, x.data(), a.data(), 512, 2, 256, im.data()), 2 * row);
        EXPECT_EQ(f.quantize(x.data(), b.data(), 4, 256, im.data()), 4 * row);
        EXPECT_TRUE(qcases::same_bytes(a.data(), b.data(), a.size()));
    }
}

TEST(IqFormatsDeathTest, MissingWeightsSetsAndBadLengthsAreFatal) {
    std::vector<float> x(512, 1.0f);
    std::vector<uint8_t> y(4096);
    const std::string fail = "VORN_ASSERT\\(";
    EXPECT_DEATH(vorn_quantize_chunk(VORN_TYPE_IQ2_XS, x.data(), y.data(), 0, 1, 256, nullptr), fail + "imatrix != NULL");
    EXPECT_DEATH(vorn_quantize_chunk(VORN_TYPE_IQ1_S, x.data(), y.data(), 0, 1, 256, nullptr), fail + "imatrix != NULL");
    EXPECT_DEATH(quantize_iq2_xxs(x.data(), y.data(), 1, 256, nullptr), "missing quantization weights");
    EXPECT_DEATH(quantize_iq1_s(x.data(), y.data(), 1, 256, nullptr), "missing quantization weights");
    EXPECT_EQ(quantize_iq2_xxs(x.data(), y.data(), 0, 256, nullptr), 0u);  // nothing to do, nothing checked
    EXPECT_DEATH(quantize_iq2_s(x.data(), y.data(), 1, 200, nullptr), "n_per_row%QK_K == 0");
    EXPECT_DEATH(quantize_row_iq4_nl_ref(x.data(), (block_iq4_nl *) y.data(), 40), "k%QK4_NL == 0");
    EXPECT_DEATH(quantize_iq4_xs(x.data(), y.data(), 1, 128, nullptr), "n_per_row%QK_K == 0");
    vorn_quantize_free();
    EXPECT_DEATH(quantize_iq2_s(x.data(), y.data(), 1, 256, nullptr), "forgot to call vorn_quantize_init");
    EXPECT_DEATH(quantize_iq3_xxs(x.data(), y.data(), 1, 256, nullptr), "forgot to call vorn_quantize_init");
    EXPECT_DEATH(quantize_iq1_m(x.data(), y.data(), 1, 256, nullptr), "forgot to call vorn_quantize_init");
    EXPECT_DEATH(quantize_row_iq3_s_ref(x.data(), (block_iq3_s *) y.data(), 256), "forgot to call vorn_quantize_init");
}

}  // namespace
