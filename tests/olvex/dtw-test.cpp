// Token timing by dynamic time warping: the median filter against a direct
// reference on tables of widths and edges, the warping path on hand-made
// cost matrices whose best path is known and against an exhaustive search,
// the token times taken from a path, and the whole step in the driver on a
// generated model whose tokens a script chooses: times inside the window,
// never decreasing, the same as a reference computed here from the kept
// attention weights, and windows that cannot be timed.

#include "dtw.h"

#include "log-capture.h"
#include "scripted-decoding.h"
#include "transcribe-fixtures.h"

#include "vorn-cpu.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

using namespace olvex_test;

namespace {

// ------------------------------------------------------------ references

// Median of `width` along one series, edges reflected without repeating the edge value.
std::vector<float> reference_median(const std::vector<float> & v, int width) {
    const int64_t n = (int64_t) v.size(), e = n - 1, half = width / 2;
    std::vector<float> out(v.size());
    for (int64_t k = 0; k < n; ++k) {
        std::vector<double> win;
        for (int64_t o = -half; o <= half; ++o) {
            int64_t idx = k + o;
            if (idx < 0) {
                idx = -idx;
            } else if (idx > e) {
                idx = 2 * e - idx;
            }
            win.push_back(v[(size_t) idx]);
        }
        std::sort(win.begin(), win.end());
        out[(size_t) k] = (float) win[(size_t) half];
    }
    return out;
}

// Cheapest total cost over every monotonic path from (0, 0) to (n−1, m−1),
// by exhaustive recursion in double precision.
double cheapest_path_cost(const std::vector<float> & x, int n, int m, int i = 0, int j = 0) {
    const double here = x[(size_t) (i * m + j)];
    if (i == n - 1 && j == m - 1) {
        return here;
    }
    double best = std::numeric_limits<double>::infinity();
    if (i + 1 < n && j + 1 < m) {
        best = std::min(best, cheapest_path_cost(x, n, m, i + 1, j + 1));
    }
    if (i + 1 < n) {
        best = std::min(best, cheapest_path_cost(x, n, m, i + 1, j));
    }
    if (j + 1 < m) {
        best = std::min(best, cheapest_path_cost(x, n, m, i, j + 1));
    }
    return here + best;
}

// ------------------------------------------------------------ the filter as a graph node

struct vorn_ctx_deleter {
    void operator()(vorn_context * c) const { vorn_free(c); }
};
struct backend_deleter {
    void operator()(vorn_backend * b) const { vorn_backend_free(b); }
};

// Filters a [T, A, H] array the way the timing graph does: through two
// permutations (a strided view of shape [H, T, A]) and a node that makes the
// computation use n_threads threads. Returns the result in [H, T, A] order.
std::vector<float> filter_through_graph(const std::vector<float> & src, int64_t T, int64_t A, int64_t H, int width,
                                        int n_threads) {
    vorn_init_params ip = {16u << 20, nullptr, false};
    std::unique_ptr<vorn_context, vorn_ctx_deleter> c(vorn_init(ip));
    vorn_tensor * w = vorn_new_tensor_3d(c.get(), VORN_TYPE_F32, T, A, H);
    std::memcpy(w->data, src.data(), src.size() * sizeof(float));
    vorn_tensor * x = vorn_permute(c.get(), vorn_permute(c.get(), w, 2, 1, 0, 3), 0, 2, 1, 3);
    int32_t       wd = width;
    vorn_tensor * f = vorn_map_custom1(c.get(), x, median_filter, 1, &wd);
    // A node on every thread, so the filter is called from all of them.
    vorn_tensor * out = vorn_scale(c.get(), f, 1.0f);
    vorn_cgraph * gf  = vorn_new_graph(c.get());
    vorn_build_forward_expand(gf, out);
    std::unique_ptr<vorn_backend, backend_deleter> cpu(vorn_backend_init_by_type(VORN_BACKEND_DEVICE_TYPE_CPU, nullptr));
    EXPECT_NE(cpu, nullptr);
    vorn_backend_cpu_set_n_threads(cpu.get(), n_threads);
    EXPECT_EQ(vorn_backend_graph_compute(cpu.get(), gf), VORN_STATUS_SUCCESS);
    const float * r = (const float *) out->data;
    return std::vector<float>(r, r + vorn_nelements(out));
}

}  // namespace

// ============================================================ median filter

TEST(MedianFilter, MatchesTheDirectReferenceOnWidthsAndEdges) {
    std::mt19937                          g(3);
    std::uniform_real_distribution<float> d(-2.0f, 2.0f);
    struct Case {
        int     width;
        int64_t frames;
    };
    // Widths 1 to 9; lengths from one more than the width (every position
    // reflects) to long series.
    const Case cases[] = {{1, 2}, {3, 4}, {3, 9}, {5, 6}, {5, 31}, {7, 8}, {7, 9}, {7, 10}, {7, 150}, {9, 10}, {9, 64}};
    for (const Case & c : cases) {
        SCOPED_TRACE("width " + std::to_string(c.width) + ", frames " + std::to_string(c.frames));
        const int64_t T = 3, H = 2, A = c.frames;
        std::vector<float> src((size_t) (T * A * H));
        for (float & v : src) {
            // Repeated values too, so ties inside a window occur.
            v = std::round(d(g) * 4.0f) / 4.0f;
        }
        for (int threads : {1, 4}) {
            const std::vector<float> got = filter_through_graph(src, T, A, H, c.width, threads);
            for (int64_t h = 0; h < H; ++h) {
                for (int64_t t = 0; t < T; ++t) {
                    std::vector<float> series((size_t) A);
                    for (int64_t j = 0; j < A; ++j) {
                        series[(size_t) j] = src[(size_t) (t + j * T + h * T * A)];
                    }
                    const std::vector<float> want = reference_median(series, c.width);
                    for (int64_t j = 0; j < A; ++j) {
                        ASSERT_EQ(got[(size_t) (h + t * H + j * H * T)], want[(size_t) j])
                            << "head " << h << " token " << t << " frame " << j << " threads " << threads;
                    }
                }
            }
        }
    }
}

TEST(MedianFilter, ReflectsAtTheEdgesWithoutRepeatingTheEdgeValue) {
    // 1 … 10: at frame 0 the window is 4 3 2 1 2 3 4 (median 3), at frame 9
    // it is 7 8 9 10 9 8 7 (median 8).
    std::vector<float> src(10);
    for (int i = 0; i < 10; ++i) {
        src[(size_t) i] = (float) (i + 1);
    }
    const std::vector<float> got = filter_through_graph(src, 1, 10, 1, 7, 1);
    const std::vector<float> want = {3, 3, 3, 4, 5, 6, 7, 8, 8, 8};
    EXPECT_EQ(got, want);
}

// ============================================================ warping path

TEST(DtwPath, HandMadeMatricesGiveTheirKnownPaths) {
    // Cost 0 on the cells of the intended path, 1 elsewhere: that path is the
    // only one of cost 0.
    struct Case {
        const char *                name;
        int                         n, m;
        std::vector<olvex_dtw_step> path;
    };
    const Case cases[] = {
        {"diagonal", 4, 4, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
        // Token 1 held over three frames, token 2 over three more.
        {"step", 3, 8, {{0, 0}, {0, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 5}, {2, 6}, {2, 7}}},
        // A pause before the first word: the no-timestamps row takes it.
        {"pause", 3, 9, {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {1, 6}, {2, 7}, {2, 8}}},
        // Two tokens said at once: the path goes down within one frame.
        {"two tokens in one frame", 4, 4, {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {3, 3}}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> x((size_t) (c.n * c.m), 1.0f);
        for (const auto & [i, j] : c.path) {
            x[(size_t) (i * c.m + j)] = 0.0f;
        }
        EXPECT_EQ(olvex_dtw_path(x.data(), c.n, c.m), c.path);
    }
}

TEST(DtwPath, FindsTheCheapestPathOfRandomMatrices) {
    std::mt19937                          g(11);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (int n = 1; n <= 5; ++n) {
        for (int m = 1; m <= 6; ++m) {
            std::vector<float> x((size_t) (n * m));
            for (float & v : x) {
                v = d(g);
            }
            const auto path = olvex_dtw_path(x.data(), n, m);
            ASSERT_FALSE(path.empty());
            EXPECT_EQ(path.front(), olvex_dtw_step(0, 0));
            EXPECT_EQ(path.back(), olvex_dtw_step(n - 1, m - 1));
            double cost = 0.0;
            for (size_t k = 0; k < path.size(); ++k) {
                cost += x[(size_t) (path[k].first * m + path[k].second)];
                if (k > 0) {
                    const int di = path[k].first - path[k - 1].first, dj = path[k].second - path[k - 1].second;
                    EXPECT_TRUE((di == 1 && dj == 1) || (di == 1 && dj == 0) || (di == 0 && dj == 1))
                        << n << "x" << m << " step " << k;
                }
            }
            EXPECT_NEAR(cost, cheapest_path_cost(x, n, m), 1e-5) << n << "x" << m;
        }
    }
    EXPECT_TRUE(olvex_dtw_path(nullptr, 0, 5).empty());
}

// A NaN cost at the start sends the trace down the first column: the path
// then has n + m entries, one more than a monotonic path can have, and its
// first steps lie before frame 0. Times never fall before the window.
TEST(DtwPath, NaNCostsRunDownTheFirstColumnWithoutLeavingTheWindow) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> x = {nan, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};  // 3 × 2
    const auto path = olvex_dtw_path(x.data(), 3, 2);
    const std::vector<olvex_dtw_step> want = {{0, -1}, {1, -1}, {2, -1}, {2, 0}, {2, 1}};
    EXPECT_EQ(path, want);

    olvex_segment seg;
    for (int id : {300, 301}) {
        olvex_token_data t{};
        t.id    = id;
        t.t_dtw = -1;
        seg.tokens.push_back(t);
    }
    std::vector<olvex_segment> segs = {seg};
    EXPECT_EQ(olvex_dtw_assign_times(segs, 0, path, 500, 50256), 2);
    EXPECT_EQ(segs[0].tokens[0].t_dtw, 500);
    EXPECT_EQ(segs[0].tokens[1].t_dtw, 500);
}

// Rows entered only inside their bands: a row the free path enters too
// early waits on the row before; a path that already keeps to its bands is
// unchanged; bands that leave no way through give the free path.
TEST(DtwPath, BandsKeepEachRowEntryInsideItsFrames) {
    // The step matrix: row 1 cheap at frames 2-4, row 2 at 5-7. Costs differ
    // a little from cell to cell, so that no two sums tie (ties fall to the
    // step right whatever its cost).
    std::vector<float> x(3 * 8);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 8; ++j) {
            x[(size_t) (i * 8 + j)] = 1.0f + 0.01f * (float) j + 0.001f * (float) i;
        }
    }
    for (auto [i, j] : std::vector<olvex_dtw_step>{{0, 0}, {0, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 5}, {2, 6}, {2, 7}}) {
        x[(size_t) (i * 8 + j)] = 0.0001f * (float) (1 + i + j);
    }
    const auto free_path = olvex_dtw_path(x.data(), 3, 8);
    struct Case {
        const char *                name;
        std::vector<olvex_dtw_band> bands;
        std::vector<olvex_dtw_step> path;
    };
    const Case cases[] = {
        {"bands the free path keeps", {{0, 7}, {1, 4}, {5, 7}}, free_path},
        {"row 1 no earlier than frame 4", {{0, 7}, {4, 7}, {4, 7}},
         {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 4}, {2, 5}, {2, 6}, {2, 7}}},
        {"row 2 no later than frame 3", {{0, 7}, {0, 7}, {0, 3}},
         {{0, 0}, {0, 1}, {1, 2}, {2, 3}, {2, 4}, {2, 5}, {2, 6}, {2, 7}}},
        {"no way through", {{0, 7}, {5, 7}, {0, 3}}, free_path},
        {"a list of another length is not read", {{0, 7}, {4, 7}, {4, 7}, {0, 7}}, free_path},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(olvex_dtw_path(x.data(), 3, 8, &c.bands), c.path);
    }
}

namespace {

// Cheapest cost over the monotonic paths whose row entries keep to the
// bands; +inf when there is none.
double cheapest_banded_cost(const std::vector<float> & x, int n, int m, const std::vector<olvex_dtw_band> & bands,
                            int i = 0, int j = 0) {
    const double here = x[(size_t) (i * m + j)];
    if (i == n - 1 && j == m - 1) {
        return here;
    }
    const double inf  = std::numeric_limits<double>::infinity();
    double       best = inf;
    auto         may_enter = [&](int row, int frame) { return frame >= bands[(size_t) row].first && frame <= bands[(size_t) row].second; };
    if (i + 1 < n && j + 1 < m && may_enter(i + 1, j + 1)) {
        best = std::min(best, cheapest_banded_cost(x, n, m, bands, i + 1, j + 1));
    }
    if (i + 1 < n && may_enter(i + 1, j)) {
        best = std::min(best, cheapest_banded_cost(x, n, m, bands, i + 1, j));
    }
    if (j + 1 < m) {
        best = std::min(best, cheapest_banded_cost(x, n, m, bands, i, j + 1));
    }
    return here + best;
}

}  // namespace

TEST(DtwPath, BandedPathIsTheCheapestThatKeepsToTheBands) {
    std::mt19937                          g(5);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::uniform_int_distribution<int>    pick(0, 5);
    int banded = 0;
    for (int round = 0; round < 200; ++round) {
        const int n = 2 + round % 4, m = 3 + round % 5;
        std::vector<float> x((size_t) (n * m));
        for (float & v : x) {
            v = d(g);
        }
        std::vector<olvex_dtw_band> bands = {{0, m - 1}};
        for (int i = 1; i < n; ++i) {
            const int a = pick(g) % m, b = pick(g) % m;
            bands.emplace_back(std::min(a, b), std::max(a, b));
        }
        const double want = cheapest_banded_cost(x, n, m, bands);
        const auto   path = olvex_dtw_path(x.data(), n, m, &bands);
        double       cost = 0.0;
        for (const auto & [i, j] : path) {
            cost += x[(size_t) (i * m + j)];
        }
        if (std::isinf(want)) {
            EXPECT_EQ(path, olvex_dtw_path(x.data(), n, m)) << "round " << round;
            continue;
        }
        ++banded;
        EXPECT_NEAR(cost, want, 1e-5) << "round " << round;
        for (size_t k = 1; k < path.size(); ++k) {
            if (path[k].first != path[k - 1].first) {
                EXPECT_GE(path[k].second, bands[(size_t) path[k].first].first) << "round " << round;
                EXPECT_LE(path[k].second, bands[(size_t) path[k].first].second) << "round " << round;
            }
        }
    }
    EXPECT_GT(banded, 50);
}

TEST(DtwPath, SegmentBandsCoverTheFramesOfEachTokensSegment) {
    const olvex_token eot = 50256, beg = 50363;
    auto tok = [](olvex_token id) {
        olvex_token_data t{};
        t.id = id;
        return t;
    };
    olvex_segment older, a, b, c;
    older.tokens = {tok(299)};
    a.t0 = 1003, a.t1 = 1041, a.tokens = {tok(300), tok(301), tok(beg + 20)};  // odd ends: frames 2 to 20
    b.t0 = 1060, b.t1 = 1200, b.tokens = {tok(eot), tok(302), tok(beg + 100)};
    c.t0 = 990, c.t1 = 1100, c.tokens = {tok(303)};  // starts before the window, ends past its 40 frames
    const std::vector<olvex_segment> segs = {older, a, b, c};
    const std::vector<olvex_dtw_band> want = {{0, 39}, {2, 20}, {2, 20}, {30, 39}, {0, 39}};
    EXPECT_EQ(olvex_dtw_segment_bands(segs, 1, 1000, 40, eot), want);
}

TEST(DtwTimes, EachTextTokenTakesTheFrameWhereThePathFirstReachesIt) {
    const olvex_token eot = 50256, beg = 50363;
    auto tok = [](olvex_token id) {
        olvex_token_data t{};
        t.id    = id;
        t.t_dtw = -1;
        return t;
    };
    olvex_segment older, a, b;
    older.tokens = {tok(299), tok(beg + 3)};
    a.tokens     = {tok(300), tok(301), tok(beg + 40)};
    b.tokens     = {tok(eot), tok(302), tok(303), tok(beg + 90)};
    std::vector<olvex_segment> segs = {older, a, b};
    // Rows: 0 the no-timestamps token, 1–4 the text tokens 300 … 303.
    const std::vector<olvex_dtw_step> path = {{0, 0}, {0, 1}, {1, 2}, {1, 3}, {2, 3}, {3, 7}, {3, 8}, {4, 9}};
    EXPECT_EQ(olvex_dtw_assign_times(segs, 1, path, 1000, eot), 4);
    EXPECT_EQ(segs[0].tokens[0].t_dtw, -1);  // an earlier window's segment
    EXPECT_EQ(segs[1].tokens[0].t_dtw, 1004);
    EXPECT_EQ(segs[1].tokens[1].t_dtw, 1006);
    EXPECT_EQ(segs[1].tokens[2].t_dtw, -1);  // timestamp
    EXPECT_EQ(segs[2].tokens[0].t_dtw, -1);  // special
    EXPECT_EQ(segs[2].tokens[1].t_dtw, 1014);
    EXPECT_EQ(segs[2].tokens[2].t_dtw, 1018);
    EXPECT_EQ(segs[2].tokens[3].t_dtw, -1);

    // A path that reaches fewer rows than there are tokens leaves the rest untimed.
    std::vector<olvex_segment> again = {older, a, b};
    EXPECT_EQ(olvex_dtw_assign_times(again, 1, {{0, 0}, {1, 5}}, 0, eot), 1);
    EXPECT_EQ(again[1].tokens[0].t_dtw, 10);
    EXPECT_EQ(again[1].tokens[1].t_dtw, -1);
}

// ============================================================ in the driver

namespace {

olvex_context_params dtw_params(int n_top = 2) {
    olvex_context_params p = cpu_params();
    p.flash_attn           = false;
    p.dtw_token_timestamps = true;
    p.dtw_aheads_preset    = OLVEX_AHEADS_N_TOP_MOST;
    p.dtw_n_top            = n_top;
    return p;
}

struct new_segment_counts {
    std::vector<int> counts;
    void install(olvex_full_params & p) {
        p.new_segment_callback = [](olvex_context *, olvex_state *, int n, void * ud) {
            ((new_segment_counts *) ud)->counts.push_back(n);
        };
        p.new_segment_callback_user_data = this;
    }
};

// The times a plain computation gives from the attention weights the state
// kept of its last window: per frame and head normalise over the tokens,
// filter along time, average the heads, negate, warp, time the tokens.
// Text rows may be entered only at frames inside [band_lo, band_hi].
std::vector<int64_t> reference_times(const olvex_state & s, int64_t n_tokens, int64_t n_heads, int64_t sot_len,
                                     int64_t n_audio_tokens, int64_t seek, int64_t band_lo, int64_t band_hi) {
    const std::vector<float> & q     = s.aheads_cross_QKs_data;
    const int64_t              n_ctx = (int64_t) q.size() / (n_tokens * n_heads);
    const int64_t T = n_tokens, A = n_audio_tokens, H = n_heads;
    std::vector<double> norm((size_t) (T * A * H));  // [h][t][j]
    for (int64_t h = 0; h < H; ++h) {
        for (int64_t j = 0; j < A; ++j) {
            double mean = 0.0, var = 0.0;
            for (int64_t t = 0; t < T; ++t) {
                mean += q[(size_t) (t + j * T + h * T * n_ctx)];
            }
            mean /= (double) T;
            for (int64_t t = 0; t < T; ++t) {
                const double dv = q[(size_t) (t + j * T + h * T * n_ctx)] - mean;
                var += dv * dv;
            }
            var /= (double) T;
            for (int64_t t = 0; t < T; ++t) {
                norm[(size_t) ((h * T + t) * A + j)] =
                    (q[(size_t) (t + j * T + h * T * n_ctx)] - mean) / std::sqrt(var + 1e-9);
            }
        }
    }
    const int64_t      N = T - 1 - sot_len;
    std::vector<float> cost((size_t) (N * A), 0.0f);
    std::vector<double> acc((size_t) (N * A), 0.0);
    for (int64_t h = 0; h < H; ++h) {
        for (int64_t t = sot_len; t < sot_len + N; ++t) {
            std::vector<float> series((size_t) A);
            for (int64_t j = 0; j < A; ++j) {
                series[(size_t) j] = (float) norm[(size_t) ((h * T + t) * A + j)];
            }
            const std::vector<float> med = reference_median(series, 7);
            for (int64_t j = 0; j < A; ++j) {
                acc[(size_t) ((t - sot_len) * A + j)] += med[(size_t) j];
            }
        }
    }
    for (size_t k = 0; k < acc.size(); ++k) {
        cost[k] = (float) (-acc[k] / (double) H);
    }
    // Plain warping, sums in single precision as the library keeps them, the same tie rule.
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<std::vector<float>> D((size_t) N + 1, std::vector<float>((size_t) A + 1, inf));
    std::vector<std::vector<int>>    P((size_t) N + 1, std::vector<int>((size_t) A + 1, 2));
    D[0][0] = 0.0;
    for (int64_t j = 1; j <= A; ++j) {
        for (int64_t i = 1; i <= N; ++i) {
            const bool  enter = i == 1 || (j - 1 >= band_lo && j - 1 <= band_hi);
            const float c0 = enter ? D[i - 1][j - 1] : inf, c1 = enter ? D[i - 1][j] : inf, c2 = D[i][j - 1];
            float c;
            int    t;
            if (c0 < c1 && c0 < c2) {
                c = c0, t = 0;
            } else if (c1 < c0 && c1 < c2) {
                c = c1, t = 1;
            } else {
                c = c2, t = 2;
            }
            D[i][j] = cost[(size_t) ((i - 1) * A + j - 1)] + c;
            P[i][j] = t;
        }
    }
    std::vector<std::pair<int64_t, int64_t>> path;
    for (int64_t i = N, j = A; i > 0 || j > 0;) {
        path.push_back({i - 1, j - 1});
        const int t = i == 0 ? 2 : j == 0 ? 1 : P[i][j];
        i -= t == 0 || t == 1;
        j -= t == 0 || t == 2;
    }
    std::reverse(path.begin(), path.end());
    std::vector<int64_t> times;
    int64_t              prev = 0;
    for (const auto & [i, j] : path) {
        if (i != prev && (int64_t) times.size() < N - 1) {
            times.push_back(seek + 2 * std::max<int64_t>(0, j));
        }
        prev = i;
    }
    return times;
}

std::vector<int64_t> text_times(olvex_context * ctx, int first_segment = 0) {
    std::vector<int64_t> out;
    for (int i = first_segment; i < olvex_full_n_segments(ctx); ++i) {
        for (int j = 0; j < olvex_full_n_tokens(ctx, i); ++j) {
            const olvex_token_data t = olvex_full_get_token_data(ctx, i, j);
            if (t.id < olvex_token_eot(ctx)) {
                out.push_back(t.t_dtw);
            }
        }
    }
    return out;
}

}  // namespace

class DtwDriver : public ::testing::Test {
protected:
    // Encoder positions of the runs whose windows close at 150 positions
    // (300 frames): enough to time them, fewer than the kept weights' row
    // so the library must step over the rest, and a tenth of the model's
    // 1500 to encode.
    static constexpr int k_timed_audio_ctx = 160;

    static olvex_tools::model_spec spec(bool multilingual) {
        olvex_tools::model_spec s = scripted_model_spec();
        // Weights large enough that the cross-attention is peaked: with the
        // writer's small default the weights are nearly uniform and the
        // cost matrix is rounding noise.
        s.scale = 0.5f;
        if (multilingual) {
            s.n_vocab = 51865;
        }
        return s;
    }
};

// Every text token of every window is timed inside its window, times never
// go back, special and timestamp tokens stay untimed, and the window's
// segments are announced together once timed.
TEST_F(DtwDriver, TimesEveryTextTokenInsideItsWindow) {
    // The model's whole window of 1500 positions, whose self-attention in
    // the encoder (half-precision keys and values without the fused
    // operator, as the kept weights need) costs as the width times the
    // square of the positions: half the usual width halves most of this
    // test's time (ten of seventeen seconds under the Arm emulator).
    olvex_tools::model_spec narrow = spec(false);
    narrow.n_audio_state = narrow.n_text_state = 16;
    std::vector<uint8_t> bytes = olvex_tools::model_bytes(narrow);
    ctx_ptr              ctx   = load_bytes(bytes, dtw_params(), true);
    ASSERT_NE(ctx, nullptr);
    const int32_t b = olvex_token_beg(ctx.get()), eot = olvex_token_eot(ctx.get());
    const std::vector<int32_t> w0 = {b + 5, 300, 301, b + 100, b + 105, 302, 303, 304, b + 1450, b + 1450};
    const std::vector<int32_t> w1 = {b + 10, 305, 306, b + 20};
    decoding_script script([&](const decoding_script::step & st) { return next_of(st.window == 0 ? w0 : w1, st.n_tokens, eot); });
    olvex_full_params p = greedy_no_fallback();
    script.install(p);
    new_segment_counts cb;
    cb.install(p);
    log_capture log;
    const auto pcm = noise_seconds(40.0);
    ASSERT_EQ(olvex_full(ctx.get(), p, pcm.data(), (int) pcm.size()), 0);
    EXPECT_FALSE(log.contains("no DTW token times")) << log.text();

    ASSERT_EQ(olvex_full_n_segments(ctx.get()), 3);
    EXPECT_EQ(cb.counts, (std::vector<int>{2, 1}));
    // Window 0 advanced 2900 frames (1450 audio positions), window 1 ends
    // 40 frames after its start at 2900; each token lies inside its segment
    // (10-200, 210-2900, 2920-2940), and times never go back within a window.
    struct Window {
        int     first, last;  // segments
        int64_t lo, hi;
    };
    for (const Window & w : {Window{0, 1, 0, 2 * 1449}, Window{2, 2, 2900, 2900 + 2 * 19}}) {
        int64_t prev = w.lo;
        for (int i = w.first; i <= w.last; ++i) {
            const int64_t t0 = olvex_full_get_segment_t0(ctx.get(), i), t1 = olvex_full_get_segment_t1(ctx.get(), i);
            for (int j = 0; j < olvex_full_n_tokens(ctx.get(), i); ++j) {
                const olvex_token_data t = olvex_full_get_token_data(ctx.get(), i, j);
                if (t.id >= eot) {
                    EXPECT_EQ(t.t_dtw, -1) << "segment " << i << " token " << j;
                    continue;
                }
                EXPECT_GE(t.t_dtw, std::max(prev, t0)) << "segment " << i << " token " << j;
                EXPECT_LE(t.t_dtw, std::min(w.hi, t1)) << "segment " << i << " token " << j;
                prev = std::max(prev, t.t_dtw);
            }
        }
    }
    EXPECT_EQ(ctx->state->n_dtw, 2);
}

// The library's times equal a plain computation from the attention weights
// the alignment decode kept, with one start token (English-only model) and
// two (multilingual: the language token follows).
TEST_F(DtwDriver, TimesMatchAPlainComputationFromTheKeptWeights) {
    for (bool multilingual : {false, true}) {
        SCOPED_TRACE(multilingual ? "multilingual" : "English-only");
        std::vector<uint8_t> bytes = olvex_tools::model_bytes(spec(multilingual));
        ctx_ptr              ctx   = load_bytes(bytes, dtw_params(3), true);
        ASSERT_NE(ctx, nullptr);
        const int32_t b = olvex_token_beg(ctx.get()), eot = olvex_token_eot(ctx.get());
        const std::vector<int32_t> seq = {b + 5, 300, 301, 302, 303, 304, 305, b + 150};
        decoding_script script([&](const decoding_script::step & st) { return next_of(seq, st.n_tokens, eot); });
        olvex_full_params p = greedy_no_fallback();
        p.language          = "de";
        p.audio_ctx         = k_timed_audio_ctx;
        script.install(p);
        const auto pcm = noise_seconds(5.0);
        ASSERT_EQ(olvex_full(ctx.get(), p, pcm.data(), (int) pcm.size()), 0);
        ASSERT_EQ(olvex_full_n_segments(ctx.get()), 1);

        const int64_t sot_len = multilingual ? 2 : 1;
        // sot (+ language), no-timestamps, six text tokens, end-of-text; 3 layers × 2 heads.
        const int64_t n_tokens = sot_len + 1 + 6 + 1;
        ASSERT_EQ(ctx->state->aheads_cross_QKs_data.size(), (size_t) (n_tokens * k_timed_audio_ctx * 6));
        // The alignment decode's prompt, left in the state's batch: the
        // language's own token after the start token.
        const olvex_batch & prompt = ctx->state->batch;
        ASSERT_EQ(prompt.n_tokens, n_tokens);
        EXPECT_EQ(prompt.token[0], olvex_token_sot(ctx.get()));
        if (multilingual) {
            EXPECT_EQ(prompt.token[1], olvex_token_lang(ctx.get(), olvex_lang_id("de")));
        }
        EXPECT_EQ(prompt.token[sot_len], olvex_token_not(ctx.get()));
        EXPECT_EQ(prompt.token[n_tokens - 1], eot);
        // The window advanced 300 frames: 150 audio positions.
        // The segment runs from 10 to 300: its tokens enter at frames 5 … 149.
        const std::vector<int64_t> want = reference_times(*ctx->state, n_tokens, 6, sot_len, 150, 0, 5, 149);
        EXPECT_EQ(text_times(ctx.get()), want);
        for (int64_t t : want) {
            EXPECT_GE(t, 10);
        }
    }
}

// Windows that cannot be timed keep every t_dtw at −1 with one warning,
// and their segments are still announced; the run succeeds.
TEST_F(DtwDriver, WindowsThatCannotBeTimedKeepTheirSegmentsUntimed) {
    std::vector<uint8_t> bytes = olvex_tools::model_bytes(spec(false));
    struct Case {
        const char * name;
        size_t       mem_size;   // 0: the default
        int          audio_ctx;
        double       seconds;
        int          last_ts;  // the window's closing timestamp: it sets the frames timed
        const char * why;
    };
    const Case cases[] = {
        // 9 tokens × 150 positions × 4 heads need well over 4 KiB.
        {"pool too small", 4096, k_timed_audio_ctx, 5.0, 150, "more than dtw_mem_size"},
        // 300 frames against an encoder window of 64 positions (128 frames).
        {"frames beyond the audio context", 0, 64, 5.0, 150, "exceed twice the audio context"},
        // 14 frames of input, the window closed at 10: 5 audio positions,
        // fewer than the filter needs.
        {"window too short for the filter", 0, k_driver_audio_ctx, 0.14, 5, "too few for the median filter"},
        // 15 frames of input, the window closed at 14: 7 positions, exactly
        // the filter's width, which leaves its reflection no room.
        {"window of exactly the filter's width", 0, k_driver_audio_ctx, 0.16, 7, "too few for the median filter"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        olvex_context_params cp = dtw_params();
        if (c.mem_size > 0) {
            cp.dtw_mem_size = c.mem_size;
        }
        ctx_ptr ctx = load_bytes(bytes, cp, true);
        ASSERT_NE(ctx, nullptr);
        const int32_t b = olvex_token_beg(ctx.get()), eot = olvex_token_eot(ctx.get());
        const std::vector<int32_t> seq = c.seconds < 1.0 ? std::vector<int32_t>{b + 1, 300, 301, b + c.last_ts}
                                                         : std::vector<int32_t>{b + 5, 300, 301, 302, b + c.last_ts};
        decoding_script script([&](const decoding_script::step & st) { return next_of(seq, st.n_tokens, eot); });
        olvex_full_params p = greedy_no_fallback();
        p.audio_ctx         = c.audio_ctx;
        script.install(p);
        new_segment_counts cb;
        cb.install(p);
        log_capture log;
        const auto pcm = noise_seconds(c.seconds);
        ASSERT_EQ(olvex_full(ctx.get(), p, pcm.data(), (int) pcm.size()), 0);
        ASSERT_EQ(olvex_full_n_segments(ctx.get()), 1);
        EXPECT_EQ(cb.counts, std::vector<int>{1});
        for (int64_t t : text_times(ctx.get())) {
            EXPECT_EQ(t, -1);
        }
        int warnings = 0;
        for (const auto & l : log.lines()) {
            if (l.text.find("no DTW token times") != std::string::npos) {
                ++warnings;
                EXPECT_EQ(l.level, VORN_LOG_LEVEL_WARN);
                EXPECT_NE(l.text.find(c.why), std::string::npos) << l.text;
            }
        }
        EXPECT_EQ(warnings, 1) << log.text();
    }
}

// The pool check counts what the graph really takes: a pool of exactly the
// bytes it reports is enough.
TEST_F(DtwDriver, APoolOfTheReportedSizeIsEnough) {
    std::vector<uint8_t> bytes = olvex_tools::model_bytes(spec(false));
    olvex_context_params cp    = dtw_params();
    // sot, no-timestamps, three text tokens, end-of-text; 150 positions; 2 layers × 2 heads.
    cp.dtw_mem_size = olvex_dtw_mem_needed(6, 150, 4);
    ctx_ptr ctx     = load_bytes(bytes, cp, true);
    ASSERT_NE(ctx, nullptr);
    const int32_t b = olvex_token_beg(ctx.get()), eot = olvex_token_eot(ctx.get());
    decoding_script script([&](const decoding_script::step & st) {
        return next_of({b + 5, 300, 301, 302, b + 150}, st.n_tokens, eot);
    });
    olvex_full_params p = greedy_no_fallback();
    p.audio_ctx         = k_timed_audio_ctx;
    script.install(p);
    log_capture log;
    const auto pcm = noise_seconds(5.0);
    ASSERT_EQ(olvex_full(ctx.get(), p, pcm.data(), (int) pcm.size()), 0);
    EXPECT_FALSE(log.contains("no DTW token times")) << log.text();
    for (int64_t t : text_times(ctx.get())) {
        EXPECT_GE(t, 0);
    }
}
