// The multi-device backend computes the encoder block over 2, 3 and 4 CPU
// devices with the weights split by rows and by columns, and gets the result
// of one device up to the rounding of the summation order.

#include "meta-block.h"
#include "meta-fixture.h"

#include <gtest/gtest.h>

namespace {

std::vector<float> single_device(const block_dims & b, unsigned seed, const std::vector<float> & input, vorn_type wtype) {
    backend_ptr cpu(vorn_backend_cpu_init());
    block_run run(b, vorn_backend_cpu_buffer_type(), seed, wtype);
    return run.compute(cpu.get(), input);
}

void expect_close(const std::vector<float> & got, const std::vector<float> & want, float tol) {
    ASSERT_EQ(got.size(), want.size());
    float worst = 0.0f;
    for (size_t i = 0; i < got.size(); i++) {
        worst = std::max(worst, std::fabs(got[i] - want[i]) / (1.0f + std::fabs(want[i])));
    }
    // Partial sums add in another order; keys and values rounded to half precision
    // can then land one step apart.
    EXPECT_LE(worst, tol);
    printf("worst relative difference %g\n", worst);
}

// On Arm the half-precision products accumulate in half precision (a
// rounding of 2^-11 at every step of 32), so the same sum cut into another
// number of pieces can move by a few steps of the largest partial sum.
float product_tolerance(vorn_type wtype) {
#if defined(__aarch64__)
    if (wtype == VORN_TYPE_F16) {
        return 2e-2f;
    }
#endif
    (void) wtype;
    return 1e-3f;
}

struct case_t {
    size_t n_devices;
    bool comm;
    vorn_type wtype;
};

class MetaBlock : public ::testing::TestWithParam<case_t> {};

} // namespace

TEST_P(MetaBlock, MatchesOneDeviceWithTwoReductionsPerLayer) {
    const case_t c = GetParam();
    block_dims b;
    b.n_layers = 2;
    const std::vector<float> input = block_input(b, 7);
    const std::vector<float> want = single_device(b, 11, input, c.wtype);
    ASSERT_FALSE(want.empty());

    auto & m = meta_test_devices::get();
    m.reset_counts();
    m.comm_offered = c.comm;
    block_plan plan = make_block_plan(b, c.n_devices);
    std::vector<vorn_backend_dev_t> devs = m.devs(c.n_devices);
    vorn_backend_dev_t meta = vorn_backend_meta_device(devs.data(), devs.size(), block_plan_callback, &plan);
    backend_ptr backend(vorn_backend_dev_init(meta, nullptr));
    ASSERT_TRUE(backend);
    block_run run(b, vorn_backend_dev_buffer_type(meta), 11, c.wtype);

    m.launches.clear();
    const std::vector<float> got = run.compute(backend.get(), input);
    expect_close(got, want, product_tolerance(c.wtype));

    // Two partial sums per layer: three pieces per layer but the last, each run on every device.
    const int n_sub = 2 * b.n_layers + 1;
    const int n_red = n_sub - 1;
    int sub_launches = 0, add_steps = 0;
    for (const auto & l : m.launches) {
        if (l.n_nodes > 1) {
            sub_launches++;
        } else if (l.first_op == VORN_OP_ADD) {
            add_steps++;
        }
    }
    EXPECT_EQ(sub_launches, n_sub * (int) c.n_devices);
    if (c.comm) {
        EXPECT_EQ(m.allreduce_calls, n_red);
        EXPECT_EQ(add_steps, 0);
    } else {
        // A power of two P of devices adds log2(P) times on each; the rest fold into the first ones.
        size_t P = 1, stages = 0;
        while (2 * P <= c.n_devices) {
            P *= 2;
            stages++;
        }
        EXPECT_EQ(add_steps, n_red * (int) (P * stages + (c.n_devices - P)));
    }

    // The same graph again: the same result, no new planning needed.
    const std::vector<float> again = run.compute(backend.get(), input);
    EXPECT_EQ(again, got);
}

INSTANTIATE_TEST_SUITE_P(Devices, MetaBlock, ::testing::Values(
    case_t{2, false, VORN_TYPE_F32}, case_t{3, false, VORN_TYPE_F32}, case_t{4, false, VORN_TYPE_F32},
    case_t{2, true, VORN_TYPE_F32}, case_t{3, true, VORN_TYPE_F32}, case_t{4, true, VORN_TYPE_F32},
    case_t{3, false, VORN_TYPE_F16}));
