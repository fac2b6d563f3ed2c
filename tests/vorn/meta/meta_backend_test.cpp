// The meta backend's graph computation: sub-graphs cut at partial sums, the
// all-reduce by the registry's collective or by pairwise copies and
// additions, and the refusals of its entry points.

#include "meta-fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace {

// Fills a vector from a 32-bit linear generator. The arithmetic is unsigned, so overflow wraps in
// a defined way and the same seed gives the same data on each run; the tests pass a different seed
// for each operand.
std::vector<float> values(size_t n, unsigned seed) {
    std::vector<float> v(n);
    uint32_t s = seed * 2654435761u + 1;
    for (float & e : v) {
        s = s * 1664525u + 1013904223u;
        // Drops the low 8 bits, the least random ones of such a generator, and maps the remainder
        // 0..2000 to steps of 0.001 in [-1, 1]: 0 gives -1, 1500 gives 0.5 and 2000 gives 1.
        e = (float) ((s >> 8) % 2001) / 1000.0f - 1.0f;
    }
    return v;
}

// The byte count comes from the tensor and not from v, so v must hold at least vorn_nbytes(t)
// bytes; a shorter vector would be read past its end.
void set_all(vorn_tensor * t, const std::vector<float> & v) {
    vorn_backend_tensor_set(t, v.data(), 0, vorn_nbytes(t));
}

// Sizes the result by elements but reads by bytes, so t has to be a contiguous F32 tensor for the
// two to agree.
std::vector<float> get_all(const vorn_tensor * t) {
    std::vector<float> v(vorn_nelements(t));
    vorn_backend_tensor_get(t, v.data(), 0, vorn_nbytes(t));
    return v;
}

// out[i, c] = sum_k W[k, i] x[k, c], in double.
std::vector<double> ref_mul_mat(const std::vector<float> & w, const std::vector<float> & x, int64_t K, int64_t M, int64_t N) {
    // Dimension 0 varies fastest in each array. With K = 24, element k = 2 of row i = 1 of W is
    // w[26], and out[c * M + i] follows the same order as the tensor read back by get_all.
    std::vector<double> out(M * N, 0.0);
    for (int64_t c = 0; c < N; c++) {
        for (int64_t i = 0; i < M; i++) {
            for (int64_t k = 0; k < K; k++) {
                out[c * M + i] += (double) w[i * K + k] * x[c * K + k];
            }
        }
    }
    return out;
}

// The ASSERT macros return from this helper alone, so a failure marks the test as failed while the
// calling test goes on.
void expect_near_ref(const std::vector<float> & got, const std::vector<double> & want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        // Checked before the comparison so that a NaN or infinity from unset device memory is
        // reported as such, with its index.
        ASSERT_TRUE(std::isfinite(got[i])) << i;
        // The tolerance is absolute near zero and relative for large values: want = 0 allows 1e-5,
        // want = 3 allows 4e-5. Devices add the partial sums in another order than the reference,
        // so exact equality can't be asked for.
        ASSERT_NEAR(got[i], want[i], 1e-5 * (1.0 + std::fabs(want[i]))) << i;
    }
}

// The devices that ran one-node graphs of op, in order.
std::vector<int> step_devices(vorn_op op) {
    // Relies on a reduction step being launched as a graph of its own with a single node. A piece
    // of the user's graph that consists of one node of the same op would be counted too, so
    // callers need graphs where that does not happen. Launches pile up until reset_counts.
    std::vector<int> d;
    for (const auto & l : meta_test_devices::get().launches) {
        if (l.n_nodes == 1 && l.first_op == op) {
            d.push_back(l.device);
        }
    }
    return d;
}

int piece_launches() {
    int n = 0;
    for (const auto & l : meta_test_devices::get().launches) {
        // Counts a launch as a piece of the user's graph if it has several nodes or if its one
        // node is neither an addition nor a fill, the ops that reduction steps consist of. A piece
        // made of a single ADD would therefore be missed.
        n += l.n_nodes > 1 || (l.first_op != VORN_OP_ADD && l.first_op != VORN_OP_FILL);
    }
    return n;
}

// The first total % n devices get one more than the rest, so the shares add up to total: 24 over 5
// devices gives {5, 5, 5, 5, 4}. n must not be zero.
std::vector<int64_t> split_evenly(int64_t total, size_t n) {
    std::vector<int64_t> s(n, total / (int64_t) n);
    for (int64_t k = 0; k < total % (int64_t) n; k++) {
        s[k]++;
    }
    return s;
}

} // namespace

// A product over a split inner dimension is reduced once before its user runs; the pairwise
// reduction folds the devices past the largest power of two, adds in a butterfly and copies back.
TEST(MetaBackend, PairwiseReductionFoldsButterfliesAndCopiesBack) {
    auto & m = meta_test_devices::get();
    // The counts cover a single device (nothing to add), the powers of two (butterfly alone) and
    // 3, 5 and 6, where one or two devices must be folded in first.
    for (size_t n : {1u, 2u, 3u, 4u, 5u, 6u, 8u}) {
        SCOPED_TRACE(std::to_string(n) + " devices");
        // The launch log is shared by the tests and by the rounds of this loop, so it is emptied
        // before each round; the exact comparisons at the end would otherwise see older launches.
        m.reset_counts();
        const int64_t K = 24, M = 5, N = 3;
        meta_env e(n);
        // w and x must be split alike along the inner dimension: each device then multiplies
        // matching slices and holds a partial sum of the full M by N result.
        vorn_tensor * w = e.leaf("w", VORN_TYPE_F32, {K, M}, meta_state(A0, split_evenly(K, n)));
        vorn_tensor * x = e.leaf("x", VORN_TYPE_F32, {K, N}, meta_state(A0, split_evenly(K, n)));
        e.place_leaves();
        vorn_tensor * y = vorn_mul_mat(e.gctx.get(), w, x);
        // The scaling gives the product a user. Without one the graph would end in the partial sum
        // and no reduction would run.
        vorn_tensor * z = vorn_scale(e.gctx.get(), y, 0.5f);
        vorn_cgraph * g = e.graph_of({z});
        ASSERT_NE(g, nullptr);
        // Data is written after graph_of, but w and x live in the weight buffer from place_leaves,
        // so placing the graph does not disturb them.
        const std::vector<float> wv = values(K * M, 1), xv = values(K * N, 2);
        set_all(w, wv);
        set_all(x, xv);
        backend_ptr backend(vorn_backend_dev_init(e.dev, nullptr));
        ASSERT_EQ(vorn_backend_meta_n_backends(backend.get()), n);
        ASSERT_EQ(vorn_backend_graph_compute(backend.get(), g), VORN_STATUS_SUCCESS);

        std::vector<double> want = ref_mul_mat(wv, xv, K, M, N);
        for (double & v : want) {
            v *= 0.5;
        }
        expect_near_ref(get_all(z), want);
        // every device holds the reduced sum
        for (size_t j = 0; j < n; j++) {
            std::vector<float> s(M * N);
            // z is mirrored after the reduction, so each simple tensor has the full size and
            // vorn_nbytes(z) fits it. Reading through z alone would not show whether the folded
            // devices got the sum back.
            vorn_backend_tensor_get(vorn_backend_meta_buffer_simple_tensor(z, j), s.data(), 0, vorn_nbytes(z));
            expect_near_ref(s, want);
        }

        // P becomes the largest power of two not above n: 1 for 1, 4 for 4, 5 and 6, 8 for 8.
        size_t P = 1;
        while (2 * P <= n) {
            P *= 2;
        }
        std::vector<int> expected;
        // Device k past P is added into device k - P. With n = 6 that is 4 into 0 and 5 into 1, so
        // the log starts with 0, 1.
        for (size_t k = P; k < n; k++) {
            expected.push_back((int) (k - P));
        }
        // One butterfly round per halving of o, with an addition on each of the first P devices.
        // For n = 6 the rounds o = 2 and o = 1 append 0, 1, 2, 3 twice, giving ten additions in
        // total. For n = 1, o starts at 0 and the loop is skipped.
        for (size_t o = P / 2; o >= 1; o /= 2) {
            for (size_t j = 0; j < P; j++) {
                expected.push_back((int) j);
            }
        }
        EXPECT_EQ(step_devices(VORN_OP_ADD), expected);
        EXPECT_EQ(piece_launches(), (int) (n * 2));   // two pieces on every device
    }
}

TEST(MetaBackend, ADeviceWithoutShareAddsZerosWhateverItsMemoryHolds) {
    auto & m = meta_test_devices::get();
    m.reset_counts();
    const int64_t K = 16, M = 4, N = 2;
    meta_env e(3);
    // The shares add up to K = 16 and leave device 0 with none, so it has no slice to multiply but
    // still takes part in the reduction.
    vorn_tensor * w = e.leaf("w", VORN_TYPE_F32, {K, M}, meta_state(A0, {0, 6, 10}));
    vorn_tensor * x = e.leaf("x", VORN_TYPE_F32, {K, N}, meta_state(A0, {0, 6, 10}));
    e.place_leaves();
    vorn_tensor * y = vorn_mul_mat(e.gctx.get(), w, x);
    // Scaling by 1 leaves the values alone and is there so that the product has a user and gets
    // reduced.
    vorn_tensor * z = vorn_scale(e.gctx.get(), y, 1.0f);
    vorn_cgraph * g = e.graph_of({z});
    ASSERT_NE(g, nullptr);
    const std::vector<float> wv = values(K * M, 3), xv = values(K * N, 4);
    set_all(w, wv);
    set_all(x, xv);
    // Device 0 never computes the product: its memory holds NaN.
    vorn_backend_buffer_clear(vorn_backend_meta_buffer_simple_tensor(y, 0)->buffer, 0xff);
    backend_ptr backend(vorn_backend_dev_init(e.dev, nullptr));
    ASSERT_EQ(vorn_backend_graph_compute(backend.get(), g), VORN_STATUS_SUCCESS);
    expect_near_ref(get_all(z), ref_mul_mat(wv, xv, K, M, N));
}

TEST(MetaBackend, GraphsWithoutPartialSumsOrEndingInOneAreNotReduced) {
    auto & m = meta_test_devices::get();
    for (bool partial_last : {false, true}) {
        m.reset_counts();
        meta_env e(2);
        // Splitting both operands along dimension 0 makes the product a partial sum. Splitting w
        // along dimension 1 with x mirrored gives each device complete rows of the result instead,
        // so there is nothing to add up.
        vorn_tensor * w = e.leaf("w", VORN_TYPE_F32, {8, 4}, partial_last ? meta_state(A0, {4, 4}) : meta_state(A1, {2, 2}));
        vorn_tensor * x = e.leaf("x", VORN_TYPE_F32, {8, 2}, partial_last ? meta_state(A0, {4, 4}) : meta_state(MIR));
        e.place_leaves();
        vorn_tensor * y = vorn_mul_mat(e.gctx.get(), w, x);
        vorn_tensor * out = partial_last ? y : vorn_scale(e.gctx.get(), y, 2.0f);
        vorn_cgraph * g = e.graph_of({out});
        set_all(w, values(32, 5));
        set_all(x, values(16, 6));
        backend_ptr backend(vorn_backend_dev_init(e.dev, nullptr));
        ASSERT_EQ(vorn_backend_graph_compute(backend.get(), g), VORN_STATUS_SUCCESS);
        // One launch per device means that the graph was not cut. A partial last node is left
        // unreduced, and its values are not read here because reading a partial meta tensor
        // aborts.
        EXPECT_EQ(m.launches.size(), 2u) << partial_last;
        EXPECT_TRUE(step_devices(VORN_OP_ADD).empty());
    }
}

TEST(MetaBackend, CollectiveThatDeclinesFallsBackToPairwiseAdditions) {
    auto & m = meta_test_devices::get();
    for (bool accepts : {true, false}) {
        m.reset_counts();
        // Set before the backend is made, because the collective is initialised inside
        // vorn_backend_dev_init: comm_inits is already 1 before anything is computed.
        m.comm_offered = true;
        m.comm_result = accepts;
        const int64_t K = 12, M = 3, N = 2;
        {
            // The inner scope ends the backend's life before comm_frees is checked. Within it the
            // backend is declared after e and so is destroyed first, while the device and its
            // state table still exist.
            meta_env e(4);
            vorn_tensor * w = e.leaf("w", VORN_TYPE_F32, {K, M}, meta_state(A0, {3, 3, 3, 3}));
            vorn_tensor * x = e.leaf("x", VORN_TYPE_F32, {K, N}, meta_state(A0, {3, 3, 3, 3}));
            e.place_leaves();
            vorn_tensor * z = vorn_scale(e.gctx.get(), vorn_mul_mat(e.gctx.get(), w, x), 1.0f);
            vorn_cgraph * g = e.graph_of({z});
            const std::vector<float> wv = values(K * M, 7), xv = values(K * N, 8);
            set_all(w, wv);
            set_all(x, xv);
            backend_ptr backend(vorn_backend_dev_init(e.dev, nullptr));
            EXPECT_EQ(m.comm_inits, 1);
            ASSERT_EQ(vorn_backend_graph_compute(backend.get(), g), VORN_STATUS_SUCCESS);
            expect_near_ref(get_all(z), ref_mul_mat(wv, xv, K, M, N));
            // The collective is asked once in both cases; when it declines, the result must still
            // be right through the additions counted next.
            EXPECT_EQ(m.allreduce_calls, 1);
            // Four devices need no folding and two butterfly rounds of four additions, hence 8. An
            // accepted collective leaves none.
            EXPECT_EQ(step_devices(VORN_OP_ADD).size(), accepts ? 0u : 8u);
        }
        EXPECT_EQ(m.comm_frees, 1);
    }
    m.reset_counts();
}

namespace {

// W split by columns times x split alike (partial), times a mirrored scale, then summed over
// dimension 1 by u views and a chain of u-1 additions; extra_user keeps the first sum alive.
struct view_sum_graph {
    // Owns the contexts and buffers behind the pointers below, so those pointers are valid as long
    // as this object is.
    meta_env e{2};
    vorn_tensor * w, * x, * s, * out, * first_add = nullptr;
    vorn_cgraph * g = nullptr;
    static constexpr int64_t K = 8, M = 3, U = 4, E = 2;

    explicit view_sum_graph(bool extra_user) {
        w = e.leaf("w", VORN_TYPE_F32, {K, M}, meta_state(A0, {4, 4}));
        x = e.leaf("x", VORN_TYPE_F32, {K, U, E}, meta_state(A0, {4, 4}));
        s = e.leaf("s", VORN_TYPE_F32, {M, U, E}, meta_state(MIR));
        e.place_leaves();
        vorn_context * c = e.gctx.get();
        vorn_tensor * p = vorn_mul_mat(c, w, x);        // [M, U, E]
        vorn_tensor * t = vorn_mul(c, p, s);
        std::vector<vorn_tensor *> views;
        for (int64_t k = 0; k < U; k++) {
            // View k picks column k of dimension 1 for each index of dimension 2, by starting k *
            // nb[1] bytes in and stepping by nb[2]. With M = 3 floats nb[1] is 12 and nb[2] is 48,
            // so view 2 reads from bytes 24 and 72.
            views.push_back(vorn_view_2d(c, t, M, E, t->nb[2], k * t->nb[1]));
        }
        vorn_tensor * acc = vorn_add(c, views[0], views[1]);
        first_add = acc;
        for (int64_t k = 2; k < U; k++) {
            acc = vorn_add(c, acc, views[k]);
        }
        out = vorn_scale(c, acc, 1.0f);
        // The order of outs fixes the node order: product, scaling, the four views, then the
        // additions. The node counts expected by the test depend on it.
        std::vector<vorn_tensor *> outs = {p, t};
        outs.insert(outs.end(), views.begin(), views.end());
        outs.push_back(acc);
        if (extra_user) {
            // A second reader of the first addition means that its value is needed outside the
            // chain, so the chain can't be treated as one sum.
            outs.push_back(vorn_scale(c, first_add, 1.0f));
            out = vorn_add(c, out, outs.back());
        }
        outs.push_back(out);
        g = e.graph_of(outs);
    }

    std::vector<double> reference(const std::vector<float> & wv, const std::vector<float> & xv, const std::vector<float> & sv,
                                  bool extra_user) const {
        std::vector<double> prod = ref_mul_mat(wv, xv, K, M, U * E);   // [M, U*E]
        std::vector<double> out(M * E, 0.0), first(M * E, 0.0);
        for (int64_t e2 = 0; e2 < E; e2++) {
            for (int64_t u = 0; u < U; u++) {
                for (int64_t i = 0; i < M; i++) {
                    // The product is flattened to M by U * E, so index u of slice e2 is column e2
                    // * U + u. For e2 = 1, u = 2, i = 1 this is (4 + 2) * 3 + 1 = 19, valid for
                    // prod and sv alike.
                    const size_t idx = (size_t) ((e2 * U + u) * M + i);
                    const double v = prod[idx] * sv[idx];
                    out[e2 * M + i] += v;
                    // Mirrors first_add, the sum of views 0 and 1, which the extra user adds to
                    // the result once more.
                    if (u < 2) {
                        first[e2 * M + i] += v;
                    }
                }
            }
        }
        if (extra_user) {
            for (size_t i = 0; i < out.size(); i++) {
                out[i] += first[i];
            }
        }
        return out;
    }
};

} // namespace

TEST(MetaBackend, ReductionWaitsPastScalingAndASumOfViews) {
    auto & m = meta_test_devices::get();
    for (bool extra_user : {false, true}) {
        SCOPED_TRACE(extra_user ? "chain broken by a second user" : "whole chain");
        m.reset_counts();
        view_sum_graph vs(extra_user);
        ASSERT_NE(vs.g, nullptr);
        const std::vector<float> wv = values(vs.K * vs.M, 9), xv = values(vs.K * vs.U * vs.E, 10),
                                 sv = values(vs.M * vs.U * vs.E, 11);
        set_all(vs.w, wv);
        set_all(vs.x, xv);
        set_all(vs.s, sv);
        backend_ptr backend(vorn_backend_dev_init(vs.e.dev, nullptr));
        ASSERT_EQ(vorn_backend_graph_compute(backend.get(), vs.g), VORN_STATUS_SUCCESS);
        expect_near_ref(get_all(vs.out), vs.reference(wv, xv, sv, extra_user));

        // The first piece ends at the last addition of the chain, or at the scaling when broken.
        const int first_piece = extra_user ? 2 : 2 + (int) vs.U + (int) vs.U - 1;
        ASSERT_FALSE(m.launches.empty());
        EXPECT_EQ(m.launches[0].n_nodes, first_piece);
        // Neither graph leaves a piece that is a lone addition, so the two counted here are the
        // butterfly's single round, one per device.
        EXPECT_EQ(step_devices(VORN_OP_ADD).size(), 2u);   // one reduction over two devices
    }
}

// Nodes passed over while the reduction waits are computed on every device, also on a device
// that holds no share of the product.
TEST(MetaBackend, NodesPassedOverStayComputedOnEveryDevice) {
    auto & m = meta_test_devices::get();
    m.reset_counts();
    const int64_t K = 8, M = 3, N = 2;
    meta_env e(2);
    vorn_tensor * w = e.leaf("w", VORN_TYPE_F32, {K, M}, meta_state(A0, {0, 8}));
    vorn_tensor * x = e.leaf("x", VORN_TYPE_F32, {K, N}, meta_state(A0, {0, 8}));
    vorn_tensor * c = e.leaf("c", VORN_TYPE_F32, {M, N}, meta_state(MIR));
    vorn_tensor * s = e.leaf("s", VORN_TYPE_F32, {M, N}, meta_state(MIR));
    e.place_leaves();
    vorn_context * ctx = e.gctx.get();
    vorn_tensor * p = vorn_mul_mat(ctx, w, x);
    vorn_tensor * other = vorn_scale(ctx, c, 3.0f);      // mirrored, does not read the product
    vorn_tensor * t = vorn_mul(ctx, p, s);
    vorn_tensor * out = vorn_add(ctx, t, other);
    // Listing other between p and out puts it between the product and its scaling in node order,
    // which is what makes the waiting reduction pass over it.
    vorn_cgraph * g = e.graph_of({p, other, out});
    ASSERT_NE(g, nullptr);
    const std::vector<float> wv = values(K * M, 12), xv = values(K * N, 13), cv = values(M * N, 14), sv = values(M * N, 15);
    set_all(w, wv);
    set_all(x, xv);
    set_all(c, cv);
    set_all(s, sv);
    backend_ptr backend(vorn_backend_dev_init(e.dev, nullptr));
    ASSERT_EQ(vorn_backend_graph_compute(backend.get(), g), VORN_STATUS_SUCCESS);
    std::vector<double> want = ref_mul_mat(wv, xv, K, M, N);
    for (size_t i = 0; i < want.size(); i++) {
        // If device 0 skipped the passed-over node along with the product, the 3 * c term would be
        // missing or stale here.
        want[i] = want[i] * sv[i] + 3.0 * cv[i];
    }
    expect_near_ref(get_all(out), want);   // read from device 0, the one without a share
    // The addition after the reduction runs as a one-node ADD, which the launch counters can't
    // tell from a reduction step, so the size of the first launch is checked instead.
    EXPECT_EQ(m.launches[0].n_nodes, 3);   // product, passed-over node and scaling in one piece
}

TEST(MetaBackend, GraphComputedAgainGivesTheSameResult) {
    auto & m = meta_test_devices::get();
    m.reset_counts();
    meta_env e(3);
    vorn_tensor * w = e.leaf("w", VORN_TYPE_F32, {9, 4}, meta_state(A0, {3, 3, 3}));
    vorn_tensor * x = e.leaf("x", VORN_TYPE_F32, {9, 2}, meta_state(A0, {3, 3, 3}));
    e.place_leaves();
    vorn_tensor * z = vorn_scale(e.gctx.get(), vorn_mul_mat(e.gctx.get(), w, x), 1.0f);
    vorn_cgraph * g = e.graph_of({z});
    set_all(w, values(36, 16));
    set_all(x, values(18, 17));
    backend_ptr backend(vorn_backend_dev_init(e.dev, nullptr));
    ASSERT_EQ(vorn_backend_graph_compute(backend.get(), g), VORN_STATUS_SUCCESS);
    const std::vector<float> first = get_all(z);
    for (int k = 0; k < 3; k++) {
        ASSERT_EQ(vorn_backend_graph_compute(backend.get(), g), VORN_STATUS_SUCCESS);
        // Exact equality holds because each run adds the same values in the same order. A run that
        // added onto sums left by the previous one would drift.
        EXPECT_EQ(get_all(z), first);
    }
}

TEST(MetaBackend, ABackendThatCannotStartLeavesNoneBehind) {
    auto & m = meta_test_devices::get();
    m.reset_counts();
    m.fail_init_at = 2;
    meta_env e(3);
    // With three devices, one failing start must fail the whole: the caller gets null, not a
    // backend over fewer devices.
    EXPECT_EQ(vorn_backend_dev_init(e.dev, nullptr), nullptr);
    m.reset_counts();
}

TEST(MetaBackendDeathTest, RefusedUses) {
    auto & m = meta_test_devices::get();
    m.reset_counts();
    meta_env e(2);
    e.place_leaves();
    backend_ptr backend(vorn_backend_dev_init(e.dev, nullptr));
    // Valid indices are 0 and 1 here, so 2 is the first one refused.
    EXPECT_DEATH(vorn_backend_meta_simple_backend(backend.get(), 2), "i < n");
    EXPECT_EQ(vorn_backend_meta_simple_backend(backend.get(), 1)->device, meta_test_devices::get().dev(1));
    // Borrowed from the meta backend, which owns it; it must not be freed here.
    vorn_backend_t cpu = vorn_backend_meta_simple_backend(backend.get(), 0);
    // The expected message is a regular expression, so the parentheses are escaped to match
    // literally.
    EXPECT_DEATH(vorn_backend_meta_n_backends(cpu), "vorn_backend_is_meta\\(meta_backend\\)");
    // The block runs in a child process, so the switches it changes on the shared test devices do
    // not reach this process and need no undoing.
    EXPECT_DEATH({
        meta_test_devices::get().comm_offered = true;
        meta_test_devices::get().comm_free_offered = false;
        vorn_backend_free(vorn_backend_dev_init(e.dev, nullptr));
    }, "comm_free != nullptr");
    EXPECT_DEATH({
        meta_test_devices::get().comm_offered = true;
        meta_test_devices::get().comm_allreduce_offered = false;
        vorn_backend_dev_init(e.dev, nullptr);
    }, "comm_allreduce != nullptr");
}
