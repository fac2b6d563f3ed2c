// Row gather and scatter, SET and DIAG.

#include "kernel-test.h"

using namespace kernel_test;

// The builder lambda makes the graph and works out the expected values beside it, handing them out
// through the captured want; run gives back the computed tensor as doubles. A table of 7 by 9 by 2
// by 2 with ids of 5 by 2 by 2 yields 7 * 5 * 2 * 2 = 140 values.
TEST(RowsKernel, GetRowsOfEveryTableType) {
    for (vorn_type type : {VORN_TYPE_F32, VORN_TYPE_F16, VORN_TYPE_BF16, VORN_TYPE_I32}) {
        SCOPED_TRACE(vorn_type_name(type));
        std::vector<double> want;
        const std::vector<double> got = run([&](vorn_context * ctx) {
            vorn_tensor * table = fill(tensor(ctx, type, 7, 9, 2, 2), 4, 1000);
            vorn_tensor * ids = tensor(ctx, VORN_TYPE_I32, 5, 2, 2);
            // Modulo 9 keeps the ids inside the table. Batch b=0, c=0 asks for rows 0, 7, 5, 3, 1
            // and batch b=1, c=1 for rows 4, 2, 0, 7, 5, so mixing up the batches selects other
            // rows.
            for_each(ids, [&](int64_t a, int64_t b, int64_t c, int64_t) { set(ids, (double) ((a * 7 + b * 3 + c) % 9), a, b, c); });
            // Starting empty keeps want at the length of one result even if the builder is called
            // more than once.
            want.clear();
            for_each(ids, [&](int64_t a, int64_t b, int64_t c, int64_t) {
                // Dimensions 1 and 2 of ids select dimensions 2 and 3 of the table: a row number
                // counts within its own plane.
                for (int64_t i = 0; i < 7; i++) want.push_back(get(table, i, (int64_t) get(ids, a, b, c), b, c));
            });
            return vorn_get_rows(ctx, table, ids);
        });
        // Zero tolerance works because want is read back from the stored table, so rounding on the
        // way into a 16-bit type is already in it.
        expect_near(got, want, 0.0);
    }
}

TEST(RowsKernel, SetRowsConvertsIntoTheTarget) {
    const struct { vorn_type src, dst, idx; } cases[] = {
        {VORN_TYPE_F32, VORN_TYPE_F32, VORN_TYPE_I64}, {VORN_TYPE_F32, VORN_TYPE_F16, VORN_TYPE_I32},
        {VORN_TYPE_F32, VORN_TYPE_BF16, VORN_TYPE_I64}, {VORN_TYPE_F16, VORN_TYPE_F16, VORN_TYPE_I32},
        {VORN_TYPE_F16, VORN_TYPE_F32, VORN_TYPE_I64},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(std::string(vorn_type_name(c.src)) + " -> " + vorn_type_name(c.dst));
        std::vector<double> want;
        const std::vector<double> got = run([&](vorn_context * ctx) {
            vorn_tensor * target = fill(tensor(ctx, c.dst, 40, 6, 2, 2), 1, 10);
            vorn_tensor * rows = fill(tensor(ctx, c.src, 40, 3, 2, 2), 2, 10);
            vorn_tensor * ids = tensor(ctx, c.idx, 3, 1, 2);  // broadcast over dimension 2 by modulo
            // Plane 0 gets rows 1, 3, 5 and plane 1 gets rows 2, 4, 0. No row repeats within a
            // plane, so the result doesn't depend on which write comes last.
            for_each(ids, [&](int64_t a, int64_t, int64_t c2, int64_t) { set(ids, (double) ((a * 2 + c2 + 1) % 6), a, 0, c2); });
            // Rows that no index names must survive, so the expectation starts from the target's
            // own contents; three of the six rows in each plane stay as they were.
            std::vector<double> expect = elements(target);
            for (int64_t i3 = 0; i3 < 2; i3++)
                for (int64_t i2 = 0; i2 < 2; i2++)
                    for (int64_t i = 0; i < 3; i++) {
                        // The last dimension of ids follows i3, so both i2 planes share one list.
                        const int64_t r = (int64_t) get(ids, i, 0, i3 % 2);
                        for (int64_t e = 0; e < 40; e++) {
                            const float v = (float) get(rows, e, i, i2, i3);
                            // The flat position counts planes, then rows, then elements: i3=1,
                            // i2=0, i=1 has r=4 and begins at ((1 * 2 + 0) * 6 + 4) * 40 = 640.
                            // The round trip through the target type gives the value the target
                            // can really hold.
                            expect[(size_t) (((i3 * 2 + i2) * 6 + r) * 40 + e)] =
                                c.dst == VORN_TYPE_F16 ? vorn_fp16_to_fp32(vorn_fp32_to_fp16(v))
                              : c.dst == VORN_TYPE_BF16 ? vorn_bf16_to_fp32(vorn_fp32_to_bf16(v)) : v;
                        }
                    }
            want = expect;
            return vorn_set_rows(ctx, target, rows, ids);
        });
        expect_near(got, want, 0.0);
    }
}

TEST(RowsKernel, GetRowsBackAccumulatesRepeatedIndices) {
    const std::vector<double> got = run([](vorn_context * ctx) {
        // Two rows, (1, 2) and (10, 20), both go to row 1 and must add up to (11, 22); plain
        // overwriting would leave (10, 20). Rows 0 and 2, which no index names, come out as zero.
        vorn_tensor * grad = values(ctx, VORN_TYPE_F32, {1, 2, 10, 20}, 2);
        vorn_tensor * ids = values(ctx, VORN_TYPE_I32, {1, 1});
        return vorn_get_rows_back(ctx, grad, ids, tensor(ctx, VORN_TYPE_F32, 2, 3));
    });
    expect_near(got, {0, 0, 11, 22, 0, 0}, 0.0);
}

TEST(RowsKernel, SetWritesAWindowAndDiagBuildsMatrices) {
    for (bool inplace : {false, true}) {
        std::vector<double> want;
        const std::vector<double> got = run([&](vorn_context * ctx) {
            vorn_tensor * a = fill(tensor(ctx, VORN_TYPE_F32, 8, 5), 1);
            vorn_tensor * b = fill(tensor(ctx, VORN_TYPE_F32, 3, 2), 2);
            // Copied before the graph runs, because the in-place form writes over a.
            want = elements(a);
            for (int64_t r = 0; r < 2; r++)
                for (int64_t i = 0; i < 3; i++) want[(size_t) ((r + 2) * 8 + 4 + i)] = get(b, i, r);
            // The offset is in bytes: two rows of 8 floats and 4 more floats make 2 * 32 + 16 =
            // 80, which is element 20, the same place as (0 + 2) * 8 + 4 in want.
            const size_t offset = 2 * a->nb[1] + 4 * sizeof(float);
            return inplace ? vorn_set_2d_inplace(ctx, a, b, a->nb[1], offset) : vorn_set_2d(ctx, a, b, a->nb[1], offset);
        });
        expect_near(got, want, 0.0);
    }
    const std::vector<double> got = run([](vorn_context * ctx) { return vorn_diag(ctx, values(ctx, VORN_TYPE_F32, {1, 2, 3})); });
    expect_near(got, {1, 0, 0, 0, 2, 0, 0, 0, 3}, 0.0);
}

TEST(RowsKernelDeathTest, IndicesOutOfRangeStop) {
    struct stop { const char * what; builder build; std::string pattern; };
    // Patterns are regular expressions matched against what the dying process prints. The range
    // cases use the nearest bad index, such as 3 for a table of 3 rows, so a check that is off by
    // one shows up.
    const stop stops[] = {
        {"get_rows past the last row", [](vorn_context * ctx) {
             return vorn_get_rows(ctx, tensor(ctx, VORN_TYPE_F32, 4, 3), values(ctx, VORN_TYPE_I32, {0, 3}));
         }, assert_re("i01 >= 0 && i01 < ne01")},
        {"get_rows before the first row", [](vorn_context * ctx) {
             return vorn_get_rows(ctx, tensor(ctx, VORN_TYPE_F32, 4, 3), values(ctx, VORN_TYPE_I32, {-1}));
         }, assert_re("i01 >= 0 && i01 < ne01")},
        {"set_rows past the last row", [](vorn_context * ctx) {
             return vorn_set_rows(ctx, tensor(ctx, VORN_TYPE_F32, 4, 5), tensor(ctx, VORN_TYPE_F32, 4, 1), values(ctx, VORN_TYPE_I64, {5}));
         }, assert_re("i1 >= 0 && i1 < ne1")},
        {"set_rows with 16-bit indices", [](vorn_context * ctx) {
             vorn_tensor * a = tensor(ctx, VORN_TYPE_F32, 4, 5);
             // A node put together by hand bypasses any check in vorn_set_rows. Its sources go
             // rows, ids, target, unlike the argument order of that function, which makes the ids
             // src1 in the message.
             return node(ctx, VORN_OP_SET_ROWS, VORN_TYPE_F32, {4, 5}, {tensor(ctx, VORN_TYPE_F32, 4, 1), values(ctx, VORN_TYPE_I16, {1}), a});
         }, "src1->type = 25 \\(i16\\) not supported"},
        {"set_rows into a type without a CPU row quantiser", [](vorn_context * ctx) {
             vorn_tensor * a = tensor(ctx, VORN_TYPE_F64, 4, 5);
             return node(ctx, VORN_OP_SET_ROWS, VORN_TYPE_F64, {4, 5}, {tensor(ctx, VORN_TYPE_F32, 4, 1), values(ctx, VORN_TYPE_I32, {1}), a});
         }, "not implemented"},
        {"get_rows_back past the last row", [](vorn_context * ctx) {
             return vorn_get_rows_back(ctx, tensor(ctx, VORN_TYPE_F32, 2, 1), values(ctx, VORN_TYPE_I32, {3}), tensor(ctx, VORN_TYPE_F32, 2, 3));
         }, assert_re("r >= 0 && r < ne1")},
        {"get_rows of an activation block format", [](vorn_context * ctx) {
             return vorn_get_rows(ctx, tensor(ctx, VORN_TYPE_Q8_1, 32, 2), values(ctx, VORN_TYPE_I32, {0}));
         }, "fatal error"},
        {"set whose last element would begin at the end of dst", [](vorn_context * ctx) {
             // The target holds 8 floats, bytes 0 to 31. With offset 28 the first of the two
             // floats takes the last slot and the second would begin at 28 + 4 = 32.
             vorn_tensor * a = tensor(ctx, VORN_TYPE_F32, 8);
             return node(ctx, VORN_OP_SET, VORN_TYPE_F32, {8}, {a, tensor(ctx, VORN_TYPE_F32, 2)}, {32, 32, 32, 28, 0});
         }, assert_re("offset + im0*nb0 + im1*nb1 + im2*nb2 + im3*nb3 <= vorn_nbytes(dst)")},
    };
    for (const stop & s : stops) {
        SCOPED_TRACE(s.what);
        // EXPECT_DEATH runs the statement in a child process, so one abort doesn't end the loop.
        EXPECT_DEATH(compute_fresh(s.build), s.pattern);
    }
}
