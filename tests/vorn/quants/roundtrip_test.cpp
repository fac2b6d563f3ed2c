// Round-trip error of every format on Gaussian rows and on the speech
// model's own weight rows: a table of relative RMS error against bits per
// weight, the order the bit widths promise, and the gain of the
// importance-weighted quantisers on the error they are asked to weigh.

#include "model-rows.h"
#include "quant-cases.h"

#include "vorn-quants/quants.h"
#include "vorn.h"

#include <cstdio>

namespace {

struct measured { vorn_type type; double bpw; double rel_rms; };

// Relative RMS error of quantising and dequantising the rows, in double precision.
double rel_rms(vorn_type type, const std::vector<float> & x, int64_t n_per_row, const float * qw = nullptr,
               const float * err_weights = nullptr) {
    const int64_t nrows = (int64_t) x.size() / n_per_row;
    std::vector<uint8_t> q(vorn_row_size(type, n_per_row) * nrows);
    vorn_quantize_chunk(type, x.data(), q.data(), 0, nrows, n_per_row, qw);
    std::vector<float> y(x.size());
    vorn_get_type_traits(type)->to_float(q.data(), y.data(), (int64_t) x.size());
    double num = 0, den = 0;
    for (size_t i = 0; i < x.size(); i++) {
        const double w = err_weights ? err_weights[i % n_per_row] : 1.0;
        const double d = (double) x[i] - (double) y[i];
        num += w * d * d;
        den += w * (double) x[i] * (double) x[i];
    }
    return std::sqrt(num / den);
}

const vorn_type table_types[] = {
    VORN_TYPE_Q8_0, VORN_TYPE_Q6_K, VORN_TYPE_Q5_1, VORN_TYPE_Q5_0, VORN_TYPE_Q5_K, VORN_TYPE_Q4_1,
    VORN_TYPE_Q4_0, VORN_TYPE_NVFP4, VORN_TYPE_Q4_K, VORN_TYPE_MXFP4, VORN_TYPE_Q3_K, VORN_TYPE_Q2_K,
    VORN_TYPE_Q2_0, VORN_TYPE_TQ2_0, VORN_TYPE_TQ1_0, VORN_TYPE_Q1_0,
};

std::vector<measured> table(const char * title, const std::vector<float> & x, int64_t n_per_row) {
    std::vector<measured> rows;
    printf("\n%s (%zu values)\n  %-6s %6s %10s\n", title, x.size(), "type", "bpw", "rel. RMS");
    for (vorn_type t : table_types) {
        const double bpw = 8.0 * (double) vorn_type_size(t) / (double) vorn_blck_size(t);
        rows.push_back({t, bpw, rel_rms(t, x, n_per_row)});
        printf("  %-6s %6.3f %10.5f\n", vorn_type_name(t), bpw, rows.back().rel_rms);
    }
    return rows;
}

double err_of(const std::vector<measured> & rows, vorn_type t) {
    for (const auto & r : rows) if (r.type == t) return r.rel_rms;
    return NAN;
}

// Fewer bits, more error, along each family and across the families' anchors.
void expect_order(const std::vector<measured> & rows) {
    const std::vector<std::vector<vorn_type>> chains = {
        {VORN_TYPE_Q8_0, VORN_TYPE_Q6_K, VORN_TYPE_Q5_K, VORN_TYPE_Q4_K, VORN_TYPE_Q3_K, VORN_TYPE_Q2_K},
        {VORN_TYPE_Q8_0, VORN_TYPE_Q5_0, VORN_TYPE_Q4_0, VORN_TYPE_Q2_K},
        {VORN_TYPE_Q8_0, VORN_TYPE_Q5_1, VORN_TYPE_Q4_1, VORN_TYPE_Q3_K},
        // the sign and ternary formats are made for weights trained to those
        // values; on dense weights they only have to stay behind every format
        // of more bits (q1_0's mean magnitude even beats q2_0's maximum there)
        {VORN_TYPE_Q2_K, VORN_TYPE_Q2_0},
        {VORN_TYPE_Q2_K, VORN_TYPE_Q1_0},
        {VORN_TYPE_Q2_K, VORN_TYPE_TQ2_0},
        {VORN_TYPE_Q5_K, VORN_TYPE_NVFP4},
        {VORN_TYPE_Q5_K, VORN_TYPE_MXFP4},
    };
    for (const auto & chain : chains) {
        for (size_t i = 1; i < chain.size(); i++) {
            EXPECT_LT(err_of(rows, chain[i - 1]), err_of(rows, chain[i]))
                << vorn_type_name(chain[i - 1]) << " against " << vorn_type_name(chain[i]);
        }
    }
    // ternary: the base-3 packing stores the same values as the 2-bit codes
    EXPECT_EQ(err_of(rows, VORN_TYPE_TQ1_0), err_of(rows, VORN_TYPE_TQ2_0));
    EXPECT_LT(err_of(rows, VORN_TYPE_Q8_0), 0.01);
}

TEST(QuantRoundTrip, GaussianRows) {
    const std::vector<float> x = qcases::gaussian(64 * 1024, 1.0f, 99);
    expect_order(table("Gaussian rows", x, 1024));
}

TEST(QuantRoundTrip, SignAndTernaryFormatsAreExactOnTheirOwnWeights) {
    std::mt19937 rng(3);
    std::vector<float> ternary(64 * 256), signs(64 * 256);
    for (size_t i = 0; i < ternary.size(); i++) {
        const float a = 0.25f * (float) (1 + i / 256 % 3);  // one magnitude per row
        ternary[i] = a * (float) ((int) (rng() % 3) - 1);
        signs[i] = rng() % 2 ? a : -a;
        if (i % 256 == 0) ternary[i] = a;  // every block reaches its magnitude
    }
    EXPECT_EQ(rel_rms(VORN_TYPE_TQ1_0, ternary, 256), 0.0);
    EXPECT_EQ(rel_rms(VORN_TYPE_TQ2_0, ternary, 256), 0.0);
    EXPECT_EQ(rel_rms(VORN_TYPE_Q2_0, ternary, 256), 0.0);
    EXPECT_EQ(rel_rms(VORN_TYPE_Q1_0, signs, 256), 0.0);
}

std::vector<float> model_values(int64_t * n_per_row) {
    const auto m = model_rows::read({"encoder.blocks.0.mlp.0.weight", "encoder.blocks.1.attn.query.weight",
                                     "decoder.blocks.2.attn.value.weight", "decoder.blocks.0.cross_attn.out.weight"},
                                    64);
    std::vector<float> x;
    for (const auto & mat : m) {
        if (mat.ne0 != 256) continue;
        x.insert(x.end(), mat.values.begin(), mat.values.end());
    }
    *n_per_row = 256;
    return x;
}

TEST(QuantRoundTrip, ModelWeightRows) {
    int64_t n = 0;
    const std::vector<float> x = model_values(&n);
    if (x.empty()) GTEST_SKIP() << "no model file";
    expect_order(table("speech model weight rows", x, n));
}

TEST(QuantRoundTrip, ImportanceLowersTheWeightedError) {
    int64_t n = 0;
    std::vector<float> x = model_values(&n);
    if (x.empty()) {
        x = qcases::gaussian(256 * 256, 1.0f, 5);
        n = 256;
    }
    // importance as a calibration run would give it: mean squared activation per
    // column, spread over two orders of magnitude
    std::vector<float> qw(n);
    std::mt19937 rng(17);
    std::lognormal_distribution<float> spread(0.0f, 1.2f);
    for (auto & w : qw) w = spread(rng);
    printf("\nweighted relative RMS error, speech model rows\n  %-6s %10s %10s\n", "type", "reference", "weighted");
    for (vorn_type t : {VORN_TYPE_Q4_0, VORN_TYPE_Q4_1, VORN_TYPE_Q5_0, VORN_TYPE_Q5_1, VORN_TYPE_Q2_K,
                        VORN_TYPE_Q3_K, VORN_TYPE_Q4_K, VORN_TYPE_Q5_K, VORN_TYPE_Q6_K}) {
        const double plain = rel_rms(t, x, n, nullptr, qw.data());
        const double weighted = rel_rms(t, x, n, qw.data(), qw.data());
        printf("  %-6s %10.5f %10.5f\n", vorn_type_name(t), plain, weighted);
        EXPECT_LT(weighted, plain) << vorn_type_name(t);
    }
}

}  // namespace
