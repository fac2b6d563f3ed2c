// Window partitioning of a feature map and relative-position terms.

#include "kernel-test.h"

using namespace kernel_test;

// Checks the kernels that cut a feature map into square windows and join them again, and those
// that look up and add relative-position terms. Expected values come from plain loops over logical
// indices, so strided inputs are judged by the same reference as packed ones. Partitioning, its
// inverse and the lookup only move values and are compared exactly, while the addition gets a
// small tolerance. Known small cases pin down the element order independently of those loops. The
// last test builds nodes by hand whose types, shapes or parameters disagree and expects an abort.
TEST(WindowKernel, PartitionPadsWithZerosAndUnpartitionRestores) {
    const struct { int64_t C, W, H, w; bool strided; } cases[] = {
        {3, 5, 5, 4, false}, {1, 7, 3, 2, true}, {4, 8, 8, 4, false}, {2, 1, 1, 3, true}, {5, 9, 6, 3, true},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE("C=" + std::to_string(c.C) + " W=" + std::to_string(c.W) + " H=" + std::to_string(c.H) +
                     " w=" + std::to_string(c.w));
        // Rounded up, so a partly covered window still counts: W = 5 with w = 4 gives (5 + 3) / 4
        // = 2 windows across.
        const int64_t npx = (c.W + c.w - 1) / c.w, npy = (c.H + c.w - 1) / c.w;
        std::vector<double> want, map;
        const std::vector<double> got = run([&](vorn_context * ctx) {
            // a strided map: channels a whole row of positions apart
            vorn_tensor * a = c.strided ? vorn_permute(ctx, fill(tensor(ctx, VORN_TYPE_F32, c.W, c.C, c.H), 1), 1, 0, 2, 3)
                                        : fill(tensor(ctx, VORN_TYPE_F32, c.C, c.W, c.H), 1);
            want.clear();
            // The loops follow the result's memory order: channel fastest, then x and y inside the
            // window, then windows along a row of the map, then rows of windows.
            for (int64_t py = 0; py < npy; py++)
                for (int64_t px = 0; px < npx; px++)
                    for (int64_t i2 = 0; i2 < c.w; i2++)
                        for (int64_t i1 = 0; i1 < c.w; i1++)
                            for (int64_t i0 = 0; i0 < c.C; i0++) {
                                // Window and offset give the position in the map. With w = 4,
                                // window 1 at offset 2 is x = 6, outside a map 5 wide, and so
                                // expects padding.
                                const int64_t x = px * c.w + i1, y = py * c.w + i2;
                                want.push_back(x < c.W && y < c.H ? get(a, i0, x, y) : 0.0);
                            }
            // Kept in logical order, so the round trip below can be compared with it whether or
            // not the map was strided.
            map = elements(a);
            return vorn_win_part(ctx, a, (int) c.w);
        });
        EXPECT_EQ(got, want);
        const std::vector<double> back = run([&](vorn_context * ctx) {
            vorn_tensor * a = c.strided ? vorn_permute(ctx, fill(tensor(ctx, VORN_TYPE_F32, c.W, c.C, c.H), 1), 1, 0, 2, 3)
                                        : fill(tensor(ctx, VORN_TYPE_F32, c.C, c.W, c.H), 1);
            // The original W and H must be passed in, because the windows alone don't tell padding
            // from map: a 5 x 5 map in windows of 4 covers 8 x 8 positions.
            return vorn_win_unpart(ctx, vorn_win_part(ctx, a, (int) c.w), (int) c.W, (int) c.H, (int) c.w);
        });
        EXPECT_EQ(back, map);
    }
    // 5 x 5 in windows of 4: the last window holds position (4, 4) and zeros
    const std::vector<double> got = run([](vorn_context * ctx) {
        vorn_tensor * a = tensor(ctx, VORN_TYPE_F32, 1, 5, 5);
        // Every value is at least 1, so a zero in the result can only be padding.
        for_each(a, [&](int64_t, int64_t x, int64_t y, int64_t) { set(a, (double) (1 + x + 10 * y), 0, x, y); });
        return vorn_win_part(ctx, a, 4);
    });
    ASSERT_EQ(got.size(), 64u);
    // The fourth window starts at 3 * 16 = 48, and its first element is position (4, 4): 1 + 4 +
    // 10 * 4 = 45.
    EXPECT_EQ(got[48], 45.0);
    for (size_t i = 49; i < 64; i++) EXPECT_EQ(got[i], 0.0);
}

TEST(WindowKernel, RelativePositionRowsKeepTheirCodes) {
    for (vorn_type type : {VORN_TYPE_F16, VORN_TYPE_BF16}) {
        SCOPED_TRACE(vorn_type_name(type));
        // k positions have 2k - 1 distinct offsets, one table row each; k = 1 is the edge with a
        // single row.
        for (int64_t k : {1, 3, 6}) {
            std::vector<double> want;
            vorn_type out_type = VORN_TYPE_COUNT;
            const std::vector<double> got = run([&](vorn_context * ctx) {
                vorn_tensor * table = fill(tensor(ctx, type, 7, 2 * k - 1), 3, 100.0);
                want.clear();
                // The row is the offset i2 - i1 shifted by k - 1 to start at zero: for k = 3, i1 =
                // 1 and i2 = 2 read row 3.
                for (int64_t i2 = 0; i2 < k; i2++)
                    for (int64_t i1 = 0; i1 < k; i1++)
                        for (int64_t i0 = 0; i0 < 7; i0++) want.push_back(get(table, i0, k - 1 - i1 + i2));
                vorn_tensor * out = vorn_get_rel_pos(ctx, table, (int) k, (int) k);
                out_type = out->type;
                return out;
            });
            // the result is typed like the table, so the copied codes mean the same values
            EXPECT_EQ(out_type, type);
            // Rows are copied without arithmetic, so equality is exact for both half formats.
            EXPECT_EQ(got, want);
        }
    }
    // k = 3 over rows 0..4: [., 0, 0] is row 2, [., 2, 0] row 0, [., 0, 2] row 4
    const std::vector<double> got = run([](vorn_context * ctx) {
        return vorn_get_rel_pos(ctx, values(ctx, VORN_TYPE_F16, {0, 1, 2, 3, 4}, 5), 3, 3);
    });
    // With one value per row the flat index is i2 * 3 + i1, so 0, 2 and 6 are the zero offset and
    // the two extremes.
    EXPECT_EQ(got[0], 2.0);
    EXPECT_EQ(got[2], 0.0);
    EXPECT_EQ(got[6], 4.0);
}

TEST(WindowKernel, AddRelativePositionTermsAgainstDouble) {
    const struct { int64_t ne10, ne11, ne12, ne13; } cases[] = {{1, 1, 1, 1}, {3, 2, 2, 1}, {4, 3, 2, 5}, {5, 1, 3, 9}};
    for (const auto & c : cases) {
        for (bool inplace : {false, true}) {
            SCOPED_TRACE("ne10=" + std::to_string(c.ne10) + " ne13=" + std::to_string(c.ne13) + (inplace ? " in place" : ""));
            std::vector<double> want;
            const std::vector<double> got = run([&](vorn_context * ctx) {
                // The ne10 * ne10 keys lie flattened along a row with kx fastest, and the queries
                // of both axes share the second dimension.
                vorn_tensor * a = fill(tensor(ctx, VORN_TYPE_F32, c.ne10 * c.ne10, c.ne11 * c.ne12, c.ne13), 4);
                vorn_tensor * pw = fill(tensor(ctx, VORN_TYPE_F32, c.ne10, c.ne11, c.ne12, c.ne13), 5);
                vorn_tensor * ph = fill(tensor(ctx, VORN_TYPE_F32, c.ne10, c.ne11, c.ne12, c.ne13), 6);
                // The sums start from a as it is while the graph is being built, before the
                // in-place form can write over it.
                want = elements(a);
                // score (query (x, y), key (kx, ky)) gains ph[ky] + pw[kx]
                for (int64_t i13 = 0; i13 < c.ne13; i13++)
                    for (int64_t i12 = 0; i12 < c.ne12; i12++)
                        for (int64_t i11 = 0; i11 < c.ne11; i11++)
                            for (int64_t ky = 0; ky < c.ne10; ky++)
                                for (int64_t kx = 0; kx < c.ne10; kx++) {
                                    // Queries are numbered through all planes. For the 3, 2, 2, 1
                                    // case, i12 = 1 and i11 = 0 give q = 2, and ky = 1, kx = 2
                                    // then land at (2 * 3 + 1) * 3 + 2 = 23.
                                    const int64_t q = (i13 * c.ne12 + i12) * c.ne11 + i11;
                                    want[(size_t) ((q * c.ne10 + ky) * c.ne10 + kx)] +=
                                        get(ph, ky, i11, i12, i13) + get(pw, kx, i11, i12, i13);
                                }
                vorn_tensor * out = inplace ? vorn_add_rel_pos_inplace(ctx, a, pw, ph) : vorn_add_rel_pos(ctx, a, pw, ph);
                if (inplace) {
                    // The in-place form must reuse a's storage, not merely give equal values.
                    EXPECT_EQ(out->data, a->data);
                }
                return out;
            });
            expect_near(got, want, 1e-6);
        }
    }
}

TEST(WindowKernelDeathTest, BadNodesStopWithTheirCheck) {
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * a = tensor(ctx, VORN_TYPE_F16, 2, 5, 5);
        return node(ctx, VORN_OP_WIN_PART, VORN_TYPE_F32, {2, 4, 4, 4}, {a}, {2, 2, 4});
    }), "fatal error");
    // parameter words that promise more windows than dst holds
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        vorn_tensor * a = tensor(ctx, VORN_TYPE_F32, 2, 5, 5);
        // The parameters promise 2 x 2 windows while the destination has room for 2.
        return node(ctx, VORN_OP_WIN_PART, VORN_TYPE_F32, {2, 4, 4, 2}, {a}, {2, 2, 4});
    }), "npx\\*npy");
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        // One window of 4 x 4 can't fill a 5 x 5 map, which needs four.
        vorn_tensor * a = tensor(ctx, VORN_TYPE_F32, 2, 4, 4, 1);
        return node(ctx, VORN_OP_WIN_UNPART, VORN_TYPE_F32, {2, 5, 5}, {a}, {4});
    }), "cover dst");
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        // Five rows are enough for k = 3, so it is the F32 table, not its size, that stops this
        // node.
        vorn_tensor * t = tensor(ctx, VORN_TYPE_F32, 4, 5);
        return node(ctx, VORN_OP_GET_REL_POS, VORN_TYPE_F16, {4, 3, 3}, {t});
    }), "fatal error");
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        // Here the type is accepted but k = 3 needs 5 rows and the table has 3.
        vorn_tensor * t = tensor(ctx, VORN_TYPE_F16, 4, 3);
        return node(ctx, VORN_OP_GET_REL_POS, VORN_TYPE_F16, {4, 3, 3}, {t});
    }), "a->ne\\[1\\] >= 2\\*k - 1");
}
