// State-space convolution and selective scan.

#include "kernel-test.h"

using namespace kernel_test;

TEST(SsmKernel, ConvolutionAgainstDouble) {
    // Covers a single token, a window of one value that needs no earlier tokens, and window sizes,
    // channel counts and sequence counts that differ from each other.
    const struct { int64_t d_conv, n_t, nr, n_s; bool padded_weights; } cases[] = {
        {4, 1, 5, 1, false}, {4, 7, 13, 3, true}, {1, 3, 2, 2, false}, {3, 5, 33, 1, true}, {2, 2, 8, 4, false},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE("d_conv=" + std::to_string(c.d_conv) + " n_t=" + std::to_string(c.n_t) + " nr=" + std::to_string(c.nr));
        std::vector<double> want;
        const std::vector<double> got = run([&](vorn_context * ctx) {
            // Each channel holds d_conv - 1 earlier values before its n_t tokens. With d_conv = 4
            // and n_t = 7 that is 10 values, and the last window reads positions 6 to 9.
            vorn_tensor * sx = fill(tensor(ctx, VORN_TYPE_F32, c.d_conv - 1 + c.n_t, c.nr, c.n_s), 1);
            vorn_tensor * w;
            if (c.padded_weights) {
                // weight rows further apart than d_conv
                vorn_tensor * big = fill(tensor(ctx, VORN_TYPE_F32, c.d_conv + 3, c.nr), 2);
                // The offset is in bytes, so the view starts one float into each row. With d_conv
                // = 4 it takes floats 1 to 4 of rows that are 7 floats long.
                w = vorn_view_2d(ctx, big, c.d_conv, c.nr, big->nb[1], 4);
            } else {
                w = fill(tensor(ctx, VORN_TYPE_F32, c.d_conv, c.nr), 2);
            }
            // The reference grows by push_back, so a second build of the same case would otherwise
            // append to the first.
            want.clear();
            for (int64_t i3 = 0; i3 < c.n_s; i3++)
                for (int64_t i2 = 0; i2 < c.n_t; i2++)
                    for (int64_t ch = 0; ch < c.nr; ch++) {
                        double s = 0;
                        // The weights are not flipped: weight 0 meets the oldest value of the
                        // window and the last weight the current token.
                        for (int64_t k = 0; k < c.d_conv; k++) s += get(sx, i2 + k, ch, i3) * get(w, k, ch);
                        // Channels run fastest, then tokens, then sequences, the order in which
                        // the result is compared.
                        want.push_back(s);
                    }
            return vorn_ssm_conv(ctx, sx, w);
        });
        expect_near(got, want, 1e-6);
    }
}

namespace {

struct scan_case {
    // ng must divide nh, ids needs ns entries, and each entry must lie in 0 to slots - 1.
    int64_t nc, nr, nh, ng, nt, ns, slots;
    // When set, A holds one value for each h, shared by all nc state elements; otherwise it holds
    // nc values.
    bool scalar;
    std::vector<int32_t> ids;
};

// Above 20 the formula exceeds dt by less than 3e-9, so the shortcut changes nothing that single
// precision can show, and exp cannot overflow.
double softplus_cut(double dt) { return dt > 20 ? dt : std::log(std::exp(dt) + 1); }

} // namespace

TEST(SsmKernel, SelectiveScanAgainstDouble) {
    const scan_case cases[] = {
        {16, 4, 4, 2, 3, 2, 2, true, {1, 0}},
        {20, 3, 6, 3, 2, 1, 3, true, {2}},
        {7, 2, 4, 4, 4, 2, 2, false, {0, 0}},   // both sequences start from slot 0
        {33, 5, 2, 1, 1, 3, 3, true, {2, 0, 1}},
        {48, 1, 3, 1, 5, 1, 1, false, {0}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE("nc=" + std::to_string(c.nc) + " nh=" + std::to_string(c.nh) + (c.scalar ? " scalar" : " element"));
        std::vector<double> want;
        const std::vector<double> got = run([&](vorn_context * ctx) {
            // The last dimension counts slots, not sequences; ids picks the slot each sequence
            // starts from.
            vorn_tensor * s = fill(tensor(ctx, VORN_TYPE_F32, c.nc, c.nr, c.nh, c.slots), 1);
            vorn_tensor * x = fill(tensor(ctx, VORN_TYPE_F32, c.nr, c.nh, c.nt, c.ns), 2);
            vorn_tensor * dt = fill(tensor(ctx, VORN_TYPE_F32, c.nh, c.nt, c.ns), 3, 3.0);
            set(dt, 25.0, 0, 0, 0);  // beyond the cut-off: used unchanged
            if (c.nh > 1) set(dt, 0.0, 1, 0, 0);  // softplus(0) = log 2
            vorn_tensor * A = fill(tensor(ctx, VORN_TYPE_F32, c.scalar ? 1 : c.nc, c.nh), 4, 0.5);
            // Every A becomes at most -0.05. The softplus step is positive, so exp(d * A) stays
            // below 1 and the state decays instead of growing from token to token.
            for_each(A, [&](int64_t a, int64_t b, int64_t, int64_t) { set(A, -0.05 - std::fabs(get(A, a, b)), a, b); });
            vorn_tensor * B = fill(tensor(ctx, VORN_TYPE_F32, c.nc, c.ng, c.nt, c.ns), 5);
            vorn_tensor * C = fill(tensor(ctx, VORN_TYPE_F32, c.nc, c.ng, c.nt, c.ns), 6);
            vorn_tensor * ids = tensor(ctx, VORN_TYPE_I32, c.ns);
            for (int64_t i = 0; i < c.ns; i++) set(ids, c.ids[(size_t) i], i);

            const int64_t ny = c.nr * c.nh * c.nt * c.ns;
            // The result is one flat vector, all outputs first and then the final state of each
            // sequence. The first case has 4*4*3*2 = 96 outputs and 16*4*4*2 = 512 state values.
            want.assign((size_t) (ny + c.nc * c.nr * c.nh * c.ns), 0.0);
            for (int64_t i3 = 0; i3 < c.ns; i3++) {
                // Each sequence works on its own copy, so two sequences that share a slot both
                // start from the stored state and not from where the other ended.
                std::vector<double> st((size_t) (c.nc * c.nr * c.nh));
                for (int64_t h = 0; h < c.nh; h++)
                    for (int64_t i1 = 0; i1 < c.nr; i1++)
                        for (int64_t i0 = 0; i0 < c.nc; i0++)
                            st[(size_t) ((h * c.nr + i1) * c.nc + i0)] = get(s, i0, i1, h, c.ids[(size_t) i3]);
                // Tokens must run in order, because st carries the state from one to the next.
                for (int64_t t = 0; t < c.nt; t++)
                    for (int64_t h = 0; h < c.nh; h++) {
                        const double d = softplus_cut(get(dt, h, t, i3));
                        // Neighbouring heads share a group of B and C: with nh = 6 and ng = 3
                        // there are two heads to a group, and head 5 uses group 2.
                        const int64_t g = h / (c.nh / c.ng);
                        for (int64_t i1 = 0; i1 < c.nr; i1++) {
                            double y = 0;
                            for (int64_t i0 = 0; i0 < c.nc; i0++) {
                                const double dA = std::exp(d * get(A, c.scalar ? 0 : i0, h));
                                double & v = st[(size_t) ((h * c.nr + i1) * c.nc + i0)];
                                // The state is updated through the reference before y reads it, so
                                // the output of a token already includes that token's input.
                                v = v * dA + get(B, i0, g, t, i3) * get(x, i1, h, t, i3) * d;
                                y += v * get(C, i0, g, t, i3);
                            }
                            want[(size_t) (((i3 * c.nt + t) * c.nh + h) * c.nr + i1)] = y;
                        }
                    }
                // Final states follow the order of the sequences, not the slots they came from.
                for (size_t i = 0; i < st.size(); i++) want[(size_t) ny + (size_t) i3 * st.size() + i] = st[i];
            }
            return vorn_ssm_scan(ctx, s, x, dt, A, B, C, ids);
        });
        // The bound is wider than for the convolution, since rounding in the state is carried into
        // later tokens.
        expect_near(got, want, 2e-5);
    }
}

TEST(SsmKernelDeathTest, BadNodesStopWithTheirCheck) {
    struct parts { vorn_tensor *s, *x, *dt, *A, *B, *C, *ids; };
    // Builds sources that fit together for one sequence of three tokens and two slots, so that
    // each refusal below comes from the one thing its caller changes.
    auto make = [](vorn_context * ctx, int64_t nh, int64_t ng, int32_t id) {
        parts p;
        p.s = tensor(ctx, VORN_TYPE_F32, 4, 2, nh, 2);
        p.x = tensor(ctx, VORN_TYPE_F32, 2, nh, 3, 1);
        p.dt = tensor(ctx, VORN_TYPE_F32, nh, 3, 1);
        p.A = tensor(ctx, VORN_TYPE_F32, 1, nh);
        p.B = tensor(ctx, VORN_TYPE_F32, 4, ng, 3, 1);
        p.C = tensor(ctx, VORN_TYPE_F32, 4, ng, 3, 1);
        p.ids = tensor(ctx, VORN_TYPE_I32, 1);
        set(p.ids, id, 0);
        return p;
    };
    EXPECT_DEATH(compute_fresh([&](vorn_context * ctx) {
        // Six heads do not divide into four groups.
        parts p = make(ctx, 6, 4, 0);
        return vorn_ssm_scan(ctx, p.s, p.x, p.dt, p.A, p.B, p.C, p.ids);
    }), literal_re("VORN_ASSERT(nh % ng == 0) failed"));
    // With two slots the valid ids are 0 and 1, so these are the nearest bad values on either
    // side.
    for (int32_t id : {2, -1}) {
        EXPECT_DEATH(compute_fresh([&](vorn_context * ctx) {
            parts p = make(ctx, 2, 1, id);
            return vorn_ssm_scan(ctx, p.s, p.x, p.dt, p.A, p.B, p.C, p.ids);
        }), assert_re("ids[i3] >= 0 && ids[i3] < src0->ne[3]"));
    }
    EXPECT_DEATH(compute_fresh([&](vorn_context * ctx) {
        parts p = make(ctx, 2, 1, 0);
        // The right size is 12 outputs plus 16 state values; this node asks for 29.
        return node(ctx, VORN_OP_SSM_SCAN, VORN_TYPE_F32, {2 * 2 * 3 + 4 * 2 * 2 + 1}, {p.s, p.x, p.dt, p.A, p.B, p.C, p.ids});
    }), assert_re("vorn_nelements(src1) + nc*nr*nh*ns == vorn_nelements(dst)"));
    EXPECT_DEATH(compute_fresh([&](vorn_context * ctx) {
        parts p = make(ctx, 2, 1, 0);
        p.s = tensor(ctx, VORN_TYPE_F16, 4, 2, 2, 2);
        // The size is right this time, which leaves the F16 state as the only thing wrong.
        return node(ctx, VORN_OP_SSM_SCAN, VORN_TYPE_F32, {2 * 2 * 3 + 4 * 2 * 2}, {p.s, p.x, p.dt, p.A, p.B, p.C, p.ids});
    }), "fatal error");
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * sx = tensor(ctx, VORN_TYPE_F32, 6, 3, 1);
        vorn_tensor * w = tensor(ctx, VORN_TYPE_F32, 4, 3);
        // Three channels need a first dimension of 3, not 2.
        return node(ctx, VORN_OP_SSM_CONV, VORN_TYPE_F32, {2, 3, 1}, {sx, w});
    }), assert_re("dst->ne[0] == nr"));
    // more tokens than the window holds
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * sx = tensor(ctx, VORN_TYPE_F32, 6, 3, 1);
        vorn_tensor * w = tensor(ctx, VORN_TYPE_F32, 4, 3);
        // Five tokens with d_conv = 4 need 8 values in each channel, and sx has 6.
        return node(ctx, VORN_OP_SSM_CONV, VORN_TYPE_F32, {3, 5, 1}, {sx, w});
    }), "src0 holds d_conv - 1 \\+ n_t values");
}
