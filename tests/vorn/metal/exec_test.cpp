// The stand-in GPU's executor: thread positions, simdgroup functions and 8x8
// matrices against plain references, barriers, the test orders that expose a
// missing barrier, plain-loop kernels and the faults that would hang a GPU.

#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>

#include <atomic>
#include <numeric>
#include <random>
#include <vector>

#include "metal-test.h"
#include "platform/metal/msl.h"

using namespace metal;

namespace {

using vorn_gpu::dim3;

// Sets the executor's orders and workers for one test, restoring them after.
struct exec_mode {
    // A copy, taken in the initializer list before the constructor's body installs the new
    // options. Declared at the top of a loop body, the object puts the old options back before the
    // next order is set.
    vorn_gpu::exec_options saved;
    explicit exec_mode(const vorn_gpu::exec_options & o) : saved(vorn_gpu::get_exec_options()) {
        vorn_gpu::set_exec_options(o);
    }
    ~exec_mode() { vorn_gpu::set_exec_options(saved); }
};

// Every order a correct kernel must not notice: lanes and groups forward or
// reversed, one worker or eight.
std::vector<vorn_gpu::exec_options> all_orders() {
    // Two worker counts, two lane orders and two group orders give eight sets of options; the last
    // field stays false in all of them.
    std::vector<vorn_gpu::exec_options> r;
    for (int w : {1, 8})
        for (bool rl : {false, true})
            for (bool rg : {false, true}) r.push_back({w, rl, rg, false});
    return r;
}

// Hands a callable to the executor, which takes a plain function pointer and an argument. The
// kernel is taken by reference and only its address is passed on, so it must outlive the dispatch,
// and callers read their results as soon as this returns. It is called as const, which rules out
// mutable lambdas. With plain set, the kernel must not call anything that makes lanes meet.
template <typename F> void run(F & f, dim3 groups, dim3 threads, bool plain = false, size_t tg_mem0 = 0) {
    // Zeroes the fields not set below, such as the lengths of the other threadgroup memory slots.
    vorn_gpu::dispatch_desc d = {};
    d.entry = [](const void * arg) { (*static_cast<const F *>(arg))(); };
    d.arg = &f;
    d.groups = groups;
    d.threads = threads;
    // A length in bytes, not in elements; kernels reach this memory as threadgroup_memory(0).
    d.threadgroup_memory_len[0] = tg_mem0;
    d.plain = plain;
    vorn_gpu::dispatch(d);
}

TEST(GpuExec, ThreadPositionsCoverTheGridOnce) {
    const dim3 groups = {3, 2, 2}, threads = {5, 3, 2};
    // 5 * 3 * 2 = 30 threads in each of 3 * 2 * 2 = 12 threadgroups, 360 in all.
    const uint32_t per = 30, total = 12 * per;
    for (const auto & o : all_orders()) {
        exec_mode m(o);
        // A value no index can have, so a thread that never ran leaves a slot that fails the
        // comparison.
        std::vector<uint32_t> seen(total * 4, 0xffffffffu);
        auto k = [&] {
            const vorn_gpu::lane_ctx & l = vorn_gpu::current_lane();
            const dim3 t = l.thread_position_in_threadgroup, g = l.threadgroup_position_in_grid;
            // Both positions are flattened with x running fastest. The last group (2, 1, 1) gives
            // 2 + 3 * (1 + 2 * 1) = 11 and the last thread (4, 2, 1) gives 4 + 5 * (2 + 3 * 1) =
            // 29, so together they land in slot 11 * 30 + 29 = 359.
            const uint32_t gi = g.x + 3 * (g.y + 2 * g.z);
            const uint32_t ti = t.x + 5 * (t.y + 3 * t.z);
            uint32_t * s = &seen[(gi * per + ti) * 4];
            s[0] = l.thread_index_in_threadgroup;
            s[1] = l.simdgroup_index_in_threadgroup;
            s[2] = l.thread_index_in_simdgroup;
            s[3] = l.simdgroups_per_threadgroup;
        };
        run(k, groups, threads, true);
        for (uint32_t i = 0; i < total; ++i) {
            const uint32_t ti = i % per;
            // The stored index came from the executor, while the slot was worked out from the
            // position, so equality shows that the two describe the same thread. With 30 threads
            // there is just one simdgroup, which is why its count is 1.
            ASSERT_EQ(seen[i * 4 + 0], ti);
            ASSERT_EQ(seen[i * 4 + 1], ti / 32);
            ASSERT_EQ(seen[i * 4 + 2], ti % 32);
            ASSERT_EQ(seen[i * 4 + 3], 1u);
        }
        // Then the same threadgroup on another grid, and another threadgroup
        // shape on that grid, with fibers: each thread sees the dispatch it
        // runs in, not the one its worker ran before.
        for (const dim3 t2 : {threads, dim3{40, 1, 1}}) {
            const dim3 g2 = {2, 1, 1};
            // Up to eight workers may run the kernel at once, so mismatches are counted atomically
            // and judged after the dispatch.
            std::atomic<int> wrong{0};
            // The sum at the end is thrown away: it is there to make the lanes meet, which a plain
            // loop couldn't do.
            auto k2 = [&] {
                const vorn_gpu::lane_ctx & l = vorn_gpu::current_lane();
                const uint32_t ti = l.thread_index_in_threadgroup;
                const dim3 t = l.thread_position_in_threadgroup, n = l.threads_per_threadgroup, g = l.threadgroups_per_grid;
                // Works back from the flat index to the position: in the 5 x 3 x 2 shape, thread
                // 29 is x = 29 % 5 = 4, y = 29 / 5 % 3 = 2 and z = 29 / 15 = 1. The simdgroup
                // count is rounded up, so 40 threads make (40 + 31) / 32 = 2.
                if (g.x != g2.x || g.y != 1 || g.z != 1 || n.x != t2.x || n.y != t2.y || n.z != t2.z ||
                    t.x != ti % t2.x || t.y != ti / t2.x % t2.y || t.z != ti / (t2.x * t2.y) ||
                    l.simdgroups_per_threadgroup != (t2.x * t2.y * t2.z + 31) / 32) {
                    wrong++;
                }
                (void) simd_sum(1.0f);
            };
            run(k2, g2, t2);
            EXPECT_EQ(wrong.load(), 0) << t2.x << " threads per threadgroup";
        }
    }
}

// Each lane's inputs, then the functions' results per lane, against sums and
// picks written out plainly over the lanes that take part.
TEST(GpuExec, SimdFunctionsMatchThePlainDefinitions) {
    // 72 threads: two full simdgroups and one of 8; in the second, lanes
    // from 20 on return before meeting.
    const int n = 72;
    std::vector<float> in(n);
    // Quarter steps between -11 and 11.5, with signs and order mixed so that sums, extremes and
    // prefixes differ from lane to lane.
    for (int i = 0; i < n; ++i) in[i] = static_cast<float>((i * 37) % 23) - 11.0f + 0.25f * static_cast<float>(i % 3);
    // The last name counts the results and serves as the width of a thread's row in the output.
    enum { SUM, MAX, MIN, PINCL, PEXCL, SHUF, DOWN, UP, XOR, BCAST, FIRST, ANY, ALL, N_RES };
    for (const auto & o : all_orders()) {
        exec_mode m(o);
        // -1 marks a row that was never written; the lanes that return early must still show it.
        std::vector<float> out(n * N_RES, -1.0f);
        auto k = [&] {
            const vorn_gpu::lane_ctx & l = vorn_gpu::current_lane();
            const uint32_t t = l.thread_index_in_threadgroup, lane = l.thread_index_in_simdgroup;
            // These lanes leave before the first meeting, and the remaining 20 must complete every
            // function below without waiting for them.
            if (l.simdgroup_index_in_threadgroup == 1 && lane >= 20) return;
            const float x = in[t];
            float * r = &out[t * N_RES];
            r[SUM] = simd_sum(x);
            r[MAX] = simd_max(x);
            r[MIN] = simd_min(x);
            r[PINCL] = simd_prefix_inclusive_sum(x);
            r[PEXCL] = simd_prefix_exclusive_sum(x);
            // 7 is odd, so in a full simdgroup the 32 lanes ask for 32 different sources. In the
            // shorter ones some sources don't take part.
            r[SHUF] = simd_shuffle(x, (lane * 7) % 32);
            r[DOWN] = simd_shuffle_down(x, 3);
            r[UP] = simd_shuffle_up(x, 5);
            r[XOR] = simd_shuffle_xor(x, 6);
            r[BCAST] = simd_broadcast(x, 4);
            // Adding the lane number exposes a wrong pick: lane 0 adds nothing, so the expected
            // result is exactly its input, while any other lane's value would carry that lane's
            // number.
            r[FIRST] = simd_broadcast_first(x + static_cast<float>(lane));
            r[ANY] = simd_any(x > 10.0f) ? 1.0f : 0.0f;
            r[ALL] = simd_all(x > -20.0f) ? 1.0f : 0.0f;
        };
        run(k, {1, 1, 1}, {n, 1, 1});
        for (int t = 0; t < n; ++t) {
            const int sg = t / 32, lane = t % 32, first = sg * 32;
            // The lanes that take part: a full simdgroup, the 20 left in the second, and 72 - 64 =
            // 8 in the last.
            const int count = sg == 0 ? 32 : sg == 1 ? 20 : 8;
            if (sg == 1 && lane >= 20) {
                ASSERT_EQ(out[t * N_RES], -1.0f);
                continue;
            }
            auto at = [&](int src) { return src >= 0 && src < count ? in[first + src] : in[t]; };
            double sum = 0, pincl = 0, pexcl = 0;
            float mx = -INFINITY, mn = INFINITY;
            bool any = false, all = true;
            for (int i = 0; i < count; ++i) {
                const float v = in[first + i];
                sum += v;
                if (i <= lane) pincl += v;
                if (i < lane) pexcl += v;
                mx = std::max(mx, v);
                mn = std::min(mn, v);
                any = any || v > 10.0f;
                all = all && v > -20.0f;
            }
            const float * r = &out[t * N_RES];
            // The inputs are multiples of 1/4 below 2^10: every sum is exact.
            EXPECT_EQ(r[SUM], sum) << "simd_sum, thread " << t;
            EXPECT_EQ(r[MAX], mx) << t;
            EXPECT_EQ(r[MIN], mn) << t;
            EXPECT_EQ(r[PINCL], pincl) << "inclusive prefix, thread " << t;
            EXPECT_EQ(r[PEXCL], pexcl) << "exclusive prefix, thread " << t;
            EXPECT_EQ(r[SHUF], at((lane * 7) % 32)) << t;
            EXPECT_EQ(r[DOWN], at(lane + 3)) << t;
            EXPECT_EQ(r[UP], at(lane - 5)) << t;
            EXPECT_EQ(r[XOR], at(lane ^ 6)) << t;
            EXPECT_EQ(r[BCAST], at(4)) << t;
            EXPECT_EQ(r[FIRST], in[first]) << t;
            EXPECT_EQ(r[ANY], any ? 1.0f : 0.0f) << t;
            EXPECT_EQ(r[ALL], all ? 1.0f : 0.0f) << t;
        }
    }
}

TEST(GpuExec, SimdSumOfVectorsAndIntegers) {
    std::vector<float4> out4(64);
    std::vector<int> outi(64);
    auto k = [&] {
        const uint32_t t = vorn_gpu::current_lane().thread_index_in_threadgroup;
        const float f = static_cast<float>(t);
        // Each component has a sum of its own, so mixed-up components show: the index, a count of
        // lanes, the negated index and halves, the last giving 32 * 0.5 = 16.
        out4[t] = simd_sum(float4(f, 1.0f, -f, 0.5f));
        outi[t] = simd_sum(static_cast<int>(t) * 3);
    };
    run(k, {1, 1, 1}, {64, 1, 1});
    for (int t = 0; t < 64; ++t) {
        const float base = t < 32 ? 496.0f : 1520.0f;  // 0+..+31, 32+..+63
        EXPECT_EQ(out4[t].x, base);
        EXPECT_EQ(out4[t].y, 32.0f);
        EXPECT_EQ(out4[t].z, -base);
        EXPECT_EQ(out4[t].w, 16.0f);
        EXPECT_EQ(outi[t], static_cast<int>(base) * 3);
    }
}

// A threadgroup sum through threadgroup memory: with the barrier it is right
// in every order; without it the orders disagree, which is how the tests
// find a missing barrier.
template <bool Barrier> std::vector<float> tg_sum(const std::vector<float> & in, int per_group) {
    // Assumes the input divides evenly into groups; a remainder would be dropped.
    const int groups = static_cast<int>(in.size()) / per_group;
    std::vector<float> out(groups, 0.0f);
    auto k = [&] {
        const vorn_gpu::lane_ctx & l = vorn_gpu::current_lane();
        float * shared = static_cast<float *>(vorn_gpu::threadgroup_memory(0));
        const uint32_t t = l.thread_index_in_threadgroup, g = l.threadgroup_position_in_grid.x;
        // Each thread fills one slot of its group's memory, and the sum below reads all of them,
        // so it depends on writes made by the other threads.
        shared[t] = in[g * per_group + t];
        // Without this, a thread can run to its end before the others have started. In reversed
        // order the last thread comes first and sums slots that haven't been filled yet.
        if (Barrier) threadgroup_barrier(mem_flags::mem_threadgroup);
        // the last thread sums: in the plain order it happens to run last
        if (t == static_cast<uint32_t>(per_group - 1)) {
            float s = 0;
            for (int i = 0; i < per_group; ++i) s += shared[i];
            out[g] = s;
        }
    };
    run(k, {static_cast<uint32_t>(groups), 1, 1}, {static_cast<uint32_t>(per_group), 1, 1}, false,
        per_group * sizeof(float));
    return out;
}

TEST(GpuExec, ReversedOrdersExposeAMissingBarrier) {
    std::vector<float> in(6 * 96);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 17);
    std::vector<float> want(6, 0.0f);
    for (size_t i = 0; i < in.size(); ++i) want[i / 96] += in[i];
    for (const auto & o : all_orders()) {
        exec_mode m(o);
        EXPECT_EQ(tg_sum<true>(in, 96), want);
    }
    // One wrong order is enough. The forward order may well give the right sum without a barrier,
    // since the summing thread then runs last.
    bool wrong_somewhere = false;
    for (const auto & o : all_orders()) {
        exec_mode m(o);
        if (tg_sum<false>(in, 96) != want) wrong_somewhere = true;
    }
    EXPECT_TRUE(wrong_somewhere) << "some order must give a wrong sum without the barrier";
}

// A two-level reduction: simd_sum per simdgroup, partial sums through
// threadgroup memory, a barrier, then simd_sum of the partials.
TEST(GpuExec, SimdgroupsAndBarriersTogether) {
    // 1024 threads form 32 simdgroups of 32 lanes, so the partial sums fit one simdgroup exactly,
    // one per lane. It is also the largest threadgroup the executor takes: the last test shows
    // 1025 refused.
    const int per_group = 1024, groups = 2;
    std::vector<float> in(per_group * groups);
    // Multiples of one half up to 50, so a group's total is at most 51200 and is exact in float.
    // This is what allows an exact comparison with the double reference.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>((i * 7919) % 101) * 0.5f;
    std::vector<double> want(groups, 0.0);
    for (size_t i = 0; i < in.size(); ++i) want[i / per_group] += in[i];
    for (const auto & o : all_orders()) {
        exec_mode m(o);
        std::vector<float> out(groups, -1.0f);
        auto k = [&] {
            const vorn_gpu::lane_ctx & l = vorn_gpu::current_lane();
            float * partial = static_cast<float *>(vorn_gpu::threadgroup_memory(0));
            const uint32_t t = l.thread_index_in_threadgroup, g = l.threadgroup_position_in_grid.x;
            const float s = simd_sum(in[g * per_group + t]);
            // Every lane holds the same sum, so one of them writes it for the simdgroup.
            if (l.thread_index_in_simdgroup == 0) partial[l.simdgroup_index_in_threadgroup] = s;
            // Simdgroup 0 is about to read what the other 31 wrote; without the barrier it could
            // read slots that aren't filled yet.
            threadgroup_barrier(mem_flags::mem_threadgroup);
            // All 32 lanes of simdgroup 0 enter the branch together, so the second simd_sum is
            // joined by the whole simdgroup. The store is left to one thread.
            if (l.simdgroup_index_in_threadgroup == 0) {
                const float total = simd_sum(partial[l.thread_index_in_simdgroup]);
                if (t == 0) out[g] = total;
            }
        };
        run(k, {groups, 1, 1}, {per_group, 1, 1}, false, 32 * sizeof(float));
        for (int g = 0; g < groups; ++g) EXPECT_EQ(out[g], want[g]) << "group " << g;
    }
}

// C = A B (+ C0) for 8x8 tiles: each simdgroup computes one 8x8 tile of a
// 16x16 product over k in steps of 8; checked against a double product.
template <typename T> void check_matrix_product(bool accumulate, bool transpose_b) {
    const int M = 16, N = 16, K = 24;
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> d(-8, 8);
    std::vector<T> a(M * K), b(K * N), bt(N * K);
    std::vector<float> c0(M * N);
    // Quarters up to 2 here and halves up to 4 below are exact even in half precision. The
    // products are multiples of 1/8, and 24 of them plus an addend of at most 8 stay within 200,
    // so float sums are exact in any order.
    for (auto & x : a) x = T(static_cast<float>(d(rng)) * 0.25f);
    // Fills b and its transpose with the same values, so both ways of loading must lead to the
    // same product.
    for (int i = 0; i < K; ++i)
        for (int j = 0; j < N; ++j) b[i * N + j] = bt[j * K + i] = T(static_cast<float>(d(rng)) * 0.5f);
    for (auto & x : c0) x = static_cast<float>(d(rng));
    for (const auto & o : all_orders()) {
        exec_mode m(o);
        // NaN equals nothing, itself included, so an element that no simdgroup stored fails the
        // comparison.
        std::vector<float> c(M * N, NAN);
        auto k = [&] {
            const vorn_gpu::lane_ctx & l = vorn_gpu::current_lane();
            const int sg = static_cast<int>(l.simdgroup_index_in_threadgroup);
            // Four simdgroups cover the 2 x 2 tiles of the result, row by row: simdgroup 1 starts
            // at row 0, column 8, and simdgroup 2 at row 8, column 0.
            const int r0 = (sg / 2) * 8, col0 = (sg % 2) * 8;
            simdgroup_float8x8 acc = make_filled_simdgroup_matrix<float>(0.0f);
            if (accumulate) simdgroup_load(acc, c0.data() + r0 * N + col0, N);
            // K = 24 takes three steps. Each adds the product of an 8x8 tile of a, at column k0,
            // and one of b, at row k0, to the accumulator.
            for (int k0 = 0; k0 < K; k0 += 8) {
                simdgroup_matrix<T, 8, 8> ma, mb;
                simdgroup_load(ma, a.data() + r0 * K + k0, K);
                if (transpose_b) {
                    // In bt a column of b is a row, so the tile starts at row col0 and column k0
                    // with a stride of K. The final argument turns it round on loading, which
                    // gives the same tile as the other branch.
                    simdgroup_load(mb, bt.data() + col0 * K + k0, K, ulong2(0ul, 0ul), true);
                } else {
                    simdgroup_load(mb, b.data() + k0 * N + col0, N);
                }
                simdgroup_multiply_accumulate(acc, ma, mb, acc);  // result aliases the addend
            }
            simdgroup_store(acc, c.data() + r0 * N + col0, N);
        };
        run(k, {1, 1, 1}, {128, 1, 1});
        for (int i = 0; i < M; ++i)
            for (int j = 0; j < N; ++j) {
                double s = accumulate ? c0[i * N + j] : 0.0;
                for (int kk = 0; kk < K; ++kk) s += static_cast<double>(float(a[i * K + kk])) * float(b[kk * N + j]);
                ASSERT_EQ(c[i * N + j], s) << "element (" << i << ", " << j << ")";
            }
    }
}

TEST(GpuExec, SimdgroupMatrixProductsMatchAPlainProduct) {
    check_matrix_product<float>(false, false);
    check_matrix_product<float>(true, false);
    // The half case loads half tiles but still accumulates in float, and covers both the addend
    // and the transposed load.
    check_matrix_product<half>(true, true);
}

// An 8x8 product fused step by step in k order from c (NULL: zero), as the
// simdgroup computes it.
std::vector<float> fused_product(const float * a, const float * b, const float * c) {
    std::vector<float> d(64);
    for (int r = 0; r < 8; ++r)
        for (int col = 0; col < 8; ++col) {
            float s = c ? c[r * 8 + col] : 0.0f;
            // fmaf rounds once per step, so where rounding occurs the result depends on the order
            // of the steps. Unfusing or reordering this loop could break the exact comparisons
            // that use it.
            for (int i = 0; i < 8; ++i) s = fmaf(a[r * 8 + i], b[i * 8 + col], s);
            d[r * 8 + col] = s;
        }
    return d;
}

// The products wait until the simdgroup meets anyway; a result must be
// complete wherever a lane reads it: as the operand of the next product, in
// a copy, after more products than wait at once, after a barrier, through
// thread_elements and after a simdgroup function. Each simdgroup works on
// its own matrices.
TEST(GpuExec, DeferredMatrixProductsAreCompleteWhereverALaneReadsThem) {
    // One and a half times the number of products that can wait, so the chain has to pass the
    // limit and then end with some still waiting.
    const int n_sg = 2, repeats = 3 * vorn_gpu::MAX_DEFERRED_PRODUCTS / 2;
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> dist(-4, 4);
    std::vector<float> a(64 * n_sg), b(64 * n_sg), c(64 * n_sg);
    for (auto * v : {&a, &b, &c})
        for (float & x : *v) x = static_cast<float>(dist(rng)) * 0.125f;
    // the references, per simdgroup
    std::vector<std::vector<float>> want_u(n_sg), want_t(n_sg), want_c(n_sg);
    for (int sg = 0; sg < n_sg; ++sg) {
        const float * as = &a[64 * sg], * bs = &b[64 * sg], * cs = &c[64 * sg];
        // Mirrors the kernel's first two products, A B and then that result times B plus C. The
        // inner temporary lives to the end of the full expression, so the pointer into it stays
        // valid during the outer call.
        const std::vector<float> t = fused_product(fused_product(as, bs, nullptr).data(), bs, cs);
        std::vector<float> u = t;
        // The function returns a new vector, so u is read in full before it is replaced.
        for (int i = 0; i < repeats; ++i) u = fused_product(as, bs, u.data());
        want_u[sg] = u;
        want_t[sg] = fused_product(bs, as, nullptr);
        want_c[sg] = fused_product(as, as, cs);
    }
    for (const auto & o : all_orders()) {
        exec_mode m(o);
        std::vector<float> got_u(64 * n_sg, NAN), got_t(64 * n_sg, NAN), got_c(64 * n_sg, NAN);
        auto k = [&] {
            const vorn_gpu::lane_ctx & l = vorn_gpu::current_lane();
            // Selects the simdgroup's own 64 elements in every array; if waiting products of the
            // two simdgroups were mixed up, the results would differ from the references.
            const int sg = static_cast<int>(l.simdgroup_index_in_threadgroup), lane = static_cast<int>(l.thread_index_in_simdgroup);
            simdgroup_float8x8 ma, mb, mc, t;
            simdgroup_load(ma, &a[64 * sg]);
            simdgroup_load(mb, &b[64 * sg]);
            simdgroup_load(mc, &c[64 * sg]);
            simdgroup_multiply(t, ma, mb);
            simdgroup_multiply_accumulate(t, t, mb, mc);  // an operand still waiting
            simdgroup_float8x8 u = t;                     // a copy of a result still waiting
            // The result is also the addend, so each product depends on the one before it and they
            // must be carried out in order.
            for (int i = 0; i < repeats; ++i) simdgroup_multiply_accumulate(u, ma, mb, u);
            simdgroup_store(u, &got_u[64 * sg]);
            // Reuses t for B A, whose value must come through the barrier complete although
            // nothing has read it yet.
            simdgroup_multiply(t, mb, ma);
            threadgroup_barrier(mem_flags::mem_threadgroup);
            const float2 e = t.thread_elements();
            // A lane holds two neighbouring elements of the matrix, so 32 lanes cover all 64; lane
            // 5 writes elements 10 and 11.
            got_t[64 * sg + 2 * lane] = e.x;
            got_t[64 * sg + 2 * lane + 1] = e.y;
            // mc has so far served only as an addend and still holds C. It becomes A A + C here,
            // and the simd_sum that follows is the next meeting point.
            simdgroup_multiply_accumulate(mc, ma, ma, mc);
            (void) simd_sum(1.0f);
            simdgroup_store(mc, &got_c[64 * sg]);
        };
        run(k, {1, 1, 1}, {32 * n_sg, 1, 1});
        for (int sg = 0; sg < n_sg; ++sg) {
            for (int i = 0; i < 64; ++i) {
                ASSERT_EQ(got_u[64 * sg + i], want_u[sg][i]) << "copy and long chain, simdgroup " << sg << " element " << i;
                ASSERT_EQ(got_t[64 * sg + i], want_t[sg][i]) << "after a barrier, simdgroup " << sg << " element " << i;
                ASSERT_EQ(got_c[64 * sg + i], want_c[sg][i]) << "after simd_sum, simdgroup " << sg << " element " << i;
            }
        }
    }
}

TEST(GpuExec, PlainLoopKernelsRunEveryThreadInEveryOrder) {
    for (const auto & o : all_orders()) {
        exec_mode m(o);
        std::vector<int> hits(7 * 100, 0);
        auto k = [&] {
            const vorn_gpu::lane_ctx & l = vorn_gpu::current_lane();
            // A plain increment is enough, because no two threads share a slot.
            hits[l.threadgroup_position_in_grid.x * 100 + l.thread_index_in_threadgroup] += 1;
        };
        run(k, {7, 1, 1}, {100, 1, 1}, true);
        EXPECT_EQ(std::accumulate(hits.begin(), hits.end(), 0), 700);
        // The two checks work together: 700 slots that each hold at least 1 and add up to 700 must
        // all hold exactly 1.
        EXPECT_EQ(*std::min_element(hits.begin(), hits.end()), 1);
    }
}

// Zero groups and zero threads per group are both valid requests that return without calling the
// kernel.
TEST(GpuExec, EmptyGridDoesNothing) {
    int calls = 0;
    auto k = [&] { ++calls; };
    run(k, {0, 1, 1}, {32, 1, 1});
    run(k, {4, 1, 1}, {0, 1, 1});
    EXPECT_EQ(calls, 0);
}

using GpuExecDeathTest = ::testing::Test;

TEST_F(GpuExecDeathTest, KernelFaultsThatWouldHangAGpuEndWithAMessage) {
    metal_death_style();
    // Half the lanes wait for a sum and the other half at a barrier, so neither meeting can ever
    // be complete. The executor must notice this and stop instead of waiting.
    auto diverged = [] {
        if (vorn_gpu::current_lane().thread_index_in_simdgroup < 16) {
            (void) simd_sum(1.0f);
        } else {
            threadgroup_barrier(mem_flags::mem_threadgroup);
        }
    };
    EXPECT_DEATH(run(diverged, {1, 1, 1}, {32, 1, 1}), "threads wait at different meeting points.*simd_sum");
    auto two_calls = [] {
        if (vorn_gpu::current_lane().thread_index_in_simdgroup < 16) {
            (void) simd_sum(1.0f);
        } else {
            (void) simd_max(1.0f);
        }
    };
    // Either function may be the one named, since that depends on which lanes get there first.
    EXPECT_DEATH(run(two_calls, {1, 1, 1}, {32, 1, 1}), "meet in different calls: simd_(sum|max)");
    // A plain loop runs one thread after another and has no way to suspend one, so a call that
    // waits for other lanes must end the program.
    auto meets = [] { (void) simd_sum(1.0f); };
    EXPECT_DEATH(run(meets, {1, 1, 1}, {32, 1, 1}, true), "plain loop calls simd_sum");
    auto noop = [] {};
    EXPECT_DEATH(run(noop, {1, 1, 1}, {1025, 1, 1}), "1025 threads per threadgroup");
    // half the simdgroup owes a matrix product the others never join
    auto product_then_barrier = [] {
        // The product is put off, so nothing goes wrong at the call itself. The mismatch appears
        // when all the lanes reach a barrier and half of them still have a product to complete,
        // and the message must name the product.
        if (vorn_gpu::current_lane().thread_index_in_simdgroup < 16) {
            simdgroup_float8x8 x = make_filled_simdgroup_matrix<float>(1.0f);
            simdgroup_multiply(x, x, x);
            threadgroup_barrier(mem_flags::mem_threadgroup);
            (void) x.thread_elements();
        } else {
            threadgroup_barrier(mem_flags::mem_threadgroup);
        }
    };
    EXPECT_DEATH(run(product_then_barrier, {1, 1, 1}, {32, 1, 1}),
                 "threads wait at different meeting points.*simdgroup matrix product");
    auto product_in_a_loop = [] {
        simdgroup_float8x8 x = make_filled_simdgroup_matrix<float>(1.0f);
        // The result is never read, yet the product must still be reported: putting it off must
        // not hide it from the plain-loop check.
        simdgroup_multiply(x, x, x);
    };
    EXPECT_DEATH(run(product_in_a_loop, {1, 1, 1}, {32, 1, 1}, true), "plain loop calls simdgroup matrix product");
}

} // namespace
