// Codebook search sets built once under the critical section whatever the
// number of threads asking: every thread's quantiser output is the same.
// Apart from the other search-set tests so that only this one runs in the
// thread-checking build.

#include "vorn-quants/quants.h"
#include "vorn.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

namespace {

TEST(IqSearchSets, ConcurrentBuildsAndQuantisersShareOneSet) {
    vorn_quantize_free();
    std::vector<float> x(1024);
    std::mt19937 rng(1);
    std::normal_distribution<float> g;
    for (float & v : x) v = g(rng);
    const std::vector<float> im(256, 1.0f);
    const vorn_type types[] = {VORN_TYPE_IQ2_XXS, VORN_TYPE_IQ2_XS, VORN_TYPE_IQ2_S, VORN_TYPE_IQ3_XXS,
                               VORN_TYPE_IQ3_S, VORN_TYPE_IQ1_S, VORN_TYPE_IQ1_M};
    constexpr int T = 8;
    std::vector<std::vector<uint8_t>> out(T * 7);
    std::vector<std::thread> th;
    for (int t = 0; t < T; t++) {
        th.emplace_back([&, t] {
            for (int j = 0; j < 7; j++) {
                const vorn_type type = types[(t + j) % 7];
                std::vector<uint8_t> & o = out[t * 7 + (t + j) % 7];
                o.resize(vorn_row_size(type, 256) * 4);
                vorn_quantize_chunk(type, x.data(), o.data(), 0, 4, 256, im.data());
            }
        });
    }
    for (auto & t : th) t.join();
    for (int j = 0; j < 7; j++) {
        for (int t = 1; t < T; t++) EXPECT_EQ(out[t * 7 + j], out[j]) << vorn_type_name(types[j]);
    }
}

}  // namespace
