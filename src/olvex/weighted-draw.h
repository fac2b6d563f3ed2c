#pragma once

// The weighted draw of a token from a decoder's probabilities, kept with
// each decoder so that its table's memory lasts from step to step and from
// run to run.

#include <cstdint>
#include <random>
#include <vector>

// The weighted draw over a fixed set of weights: build the cumulative
// table once, then each draw takes exactly two outputs of the generator.
class olvex_weighted_draw {
public:
    void    reset(const float * weights, int32_t n);
    int32_t draw(std::mt19937 & rng) const;
    // Builds n_rows tables at once, tables[r] over weights[r][0..n): each
    // table has the bits reset would give it. Each row's sums are chains of
    // dependent additions in double; the rows' chains run side by side, so
    // that a few rows take about the time of one.
    static void reset_rows(olvex_weighted_draw * const * tables, const float * const * weights, int32_t n_rows,
                           int32_t n);
    // The table, c_0 … c_{n−2} (empty for n ≤ 1).
    const std::vector<double> & cumulative() const { return cum_; }

private:
    std::vector<double> cum_;
};
