// Split states: the callback's states are checked, and every computed tensor
// or view derives its state from its sources by the rule of its operator.

#include "meta-fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace {

using ss_t = vorn_backend_meta_split_state;

// One derivation: sources with their states, the node built from them, the state expected.
struct derive_case {
    const char * what;
    std::function<vorn_tensor *(meta_env &)> build;   // makes leaves, places them, builds and places the node
    vorn_backend_split_axis axis;                     // expected (assume_sync false)
    std::vector<int64_t> shares;                      // expected shares per device, empty: not checked
    // Repeat count expected for the first segment. It is compared only when shares is not empty.
    uint32_t nr0 = 1;
    // NONE serves as the marker for no separate expectation, so a case cannot ask for NONE itself
    // as the result under true.
    vorn_backend_split_axis axis_sync = VORN_BACKEND_SPLIT_AXIS_NONE;  // expected under true, NONE: same
};

vorn_tensor * placed_node(meta_env & e, vorn_tensor * node) {
    return e.place(node);
}

// Nothing runs while the list is made; the test calls each build with a fresh environment. The
// builders keep one order: declare the leaves with their states, place them, then build and place
// the node, whose state is derived from sources that already have one.
std::vector<derive_case> derive_cases() {
    std::vector<derive_case> c;
    // The product sums over dim 0 of both operands, and the rows of the weight become dim 0 of the
    // result, so 3+5 rows give 3+5 entries there.
    c.push_back({"weight split by rows times mirrored activations: split along dim 0", [](meta_env & e) {
        vorn_tensor * w = e.leaf("w", VORN_TYPE_F32, {16, 8}, meta_state(A1, {3, 5}));
        vorn_tensor * x = e.leaf("x", VORN_TYPE_F32, {16, 4}, meta_state(MIR));
        e.place_leaves();
        return placed_node(e, vorn_mul_mat(e.gctx.get(), w, x));
    }, A0, {3, 5}});
    // Each device sums over its own 6 or 10 of the 16 inner terms and gets a full-sized but
    // incomplete result. Adding the pieces completes it, so under assume_sync the same node counts
    // as mirrored.
    c.push_back({"both operands split along the inner dim: partial, mirrored once reduced", [](meta_env & e) {
        vorn_tensor * w = e.leaf("w", VORN_TYPE_F32, {16, 8}, meta_state(A0, {6, 10}));
        vorn_tensor * x = e.leaf("x", VORN_TYPE_F32, {16, 4}, meta_state(A0, {6, 10}));
        e.place_leaves();
        return placed_node(e, vorn_mul_mat(e.gctx.get(), w, x));
    }, PART, std::vector<int64_t>{}, 1, MIR});
    // Dim 1 of the activations is dim 1 of the product, so the shares pass through unchanged.
    c.push_back({"mirrored weight times activations split along dim 1", [](meta_env & e) {
        vorn_tensor * w = e.leaf("w", VORN_TYPE_F32, {16, 8}, meta_state(MIR));
        vorn_tensor * x = e.leaf("x", VORN_TYPE_F32, {16, 6}, meta_state(A1, {2, 4}));
        e.place_leaves();
        return placed_node(e, vorn_mul_mat(e.gctx.get(), w, x));
    }, A1, {2, 4}});
    // The extent of 1 is broadcast along the split dim, so each device can use its whole copy of b
    // whatever its share of a is.
    c.push_back({"add of a split tensor and a mirrored one of extent 1 along the axis", [](meta_env & e) {
        vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {8, 4}, meta_state(A0, {3, 5}));
        vorn_tensor * b = e.leaf("b", VORN_TYPE_F32, {1, 4}, meta_state(MIR));
        e.place_leaves();
        return placed_node(e, vorn_add(e.gctx.get(), a, b));
    }, A0, {3, 5}});
    c.push_back({"add of two equally split tensors", [](meta_env & e) {
        vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {8, 4}, meta_state(A1, {1, 3}));
        vorn_tensor * b = e.leaf("b", VORN_TYPE_F32, {8, 4}, meta_state(A1, {1, 3}));
        e.place_leaves();
        return placed_node(e, vorn_add(e.gctx.get(), a, b));
    }, A1, {1, 3}});
    // Each row of 64 becomes two rows of 32, one per device, so the devices alternate: one row
    // each, repeated 32 times, makes 32 rows per device.
    c.push_back({"reshape [64,32] split 32+32 along dim 0 into [32,64]", [](meta_env & e) {
        vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {64, 32}, meta_state(A0, {32, 32}));
        e.place_leaves();
        return placed_node(e, vorn_reshape_2d(e.gctx.get(), a, 32, 64));
    }, A1, {32, 32}, 32});
    // Flattened, the tensor alternates runs of 32 elements between the devices. 32 repeats of 32
    // elements give 1024 for each.
    c.push_back({"reshape [64,32] split 32+32 along dim 0 into [2048]", [](meta_env & e) {
        vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {64, 32}, meta_state(A0, {32, 32}));
        e.place_leaves();
        return placed_node(e, vorn_reshape_1d(e.gctx.get(), a, 2048));
    }, A0, {1024, 1024}, 32});
    // A split along the last dim is one run per device in memory, so no repeats are needed: 12 *
    // 64 = 768 and 20 * 64 = 1280.
    c.push_back({"reshape [64,32] split 12+20 along dim 1 into [2048]", [](meta_env & e) {
        vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {64, 32}, meta_state(A1, {12, 20}));
        e.place_leaves();
        return placed_node(e, vorn_reshape_1d(e.gctx.get(), a, 2048));
    }, A0, {768, 1280}});
    // A head is 16 features wide, so 32 and 64 features are 2 and 4 whole heads.
    c.push_back({"reshape of features into heads: [96,10] split by heads into [16,6,10]", [](meta_env & e) {
        vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {96, 10}, meta_state(A0, {32, 64}));
        e.place_leaves();
        return placed_node(e, vorn_reshape_3d(e.gctx.get(), a, 16, 6, 10));
    }, A1, {2, 4}});
    // The permutation sends source dim 1 to dim 2, and the result has the shape [16,10,6].
    c.push_back({"permute sends the split dim where the permutation says", [](meta_env & e) {
        vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {16, 6, 10}, meta_state(A1, {2, 4}));
        e.place_leaves();
        return placed_node(e, vorn_permute(e.gctx.get(), a, 0, 2, 1, 3));
    }, A2, {2, 4}});
    c.push_back({"transpose of a tensor split along dim 0", [](meta_env & e) {
        vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {8, 4}, meta_state(A0, {3, 5}));
        e.place_leaves();
        return placed_node(e, vorn_transpose(e.gctx.get(), a));
    }, A1, {3, 5}});
    // Transposing swaps dims 0 and 1 only, so a split along dim 2 stays in place.
    c.push_back({"transpose keeps a split along dim 2", [](meta_env & e) {
        vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {8, 4, 6}, meta_state(A2, {2, 4}));
        e.place_leaves();
        return placed_node(e, vorn_transpose(e.gctx.get(), a));
    }, A2, {2, 4}});
    // The view covers all 48 elements, so it acts as a reshape to one dim: 2 and 4 rows of 8
    // become 16 and 32 elements.
    c.push_back({"contiguous view of a split tensor follows the reshape rule", [](meta_env & e) {
        vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {8, 6}, meta_state(A1, {2, 4}));
        e.place_leaves();
        return placed_node(e, vorn_view_1d(e.gctx.get(), a, 48, 0));
    }, A0, {16, 32}});
    // The view narrows dim 0 from 8 to 4 but keeps all 6 rows and their strides, so the 2+4 rows
    // still describe it.
    c.push_back({"view with the source's strides keeps its state", [](meta_env & e) {
        vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {8, 6, 2}, meta_state(A1, {2, 4}));
        e.place_leaves();
        return placed_node(e, vorn_view_3d(e.gctx.get(), a, 4, 6, 2, a->nb[1], a->nb[2], 0));
    }, A1, {2, 4}});
    // With full copies there is no split dim to follow through the permutation. The same view of a
    // split tensor is refused further down.
    c.push_back({"view of a mirrored permuted tensor stays mirrored", [](meta_env & e) {
        vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {8, 6}, meta_state(MIR));
        e.place_leaves();
        vorn_tensor * p = placed_node(e, vorn_transpose(e.gctx.get(), a));
        return placed_node(e, vorn_view_2d(e.gctx.get(), p, 3, 8, p->nb[1], 0));
    }, MIR, {}});
    c.push_back({"scale is element-wise and keeps the split", [](meta_env & e) {
        vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {8, 4}, meta_state(A0, {3, 5}));
        e.place_leaves();
        return placed_node(e, vorn_scale(e.gctx.get(), a, 2.0f));
    }, A0, {3, 5}});
    // The norm runs along dim 0, and each device holds its rows whole, so no values from another
    // device are needed.
    c.push_back({"row norm of a tensor split along dim 1 keeps it", [](meta_env & e) {
        vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {8, 4}, meta_state(A1, {1, 3}));
        e.place_leaves();
        return placed_node(e, vorn_rms_norm(e.gctx.get(), a, 1e-5f));
    }, A1, {1, 3}});
    // Summing shrinks dim 0 to 1 and leaves the rows, with their 1+3 split, untouched.
    c.push_back({"sum of rows of a tensor split along dim 1", [](meta_env & e) {
        vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {8, 4}, meta_state(A1, {1, 3}));
        e.place_leaves();
        return placed_node(e, vorn_sum_rows(e.gctx.get(), a));
    }, A1, {1, 3}});
    // The tensors are joined along dim 0, so each device needs the same rows of both. The mirrored
    // one can supply whichever rows the split one has.
    c.push_back({"concat of mirrored and split along another dim", [](meta_env & e) {
        vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {8, 4}, meta_state(MIR));
        vorn_tensor * b = e.leaf("b", VORN_TYPE_F32, {8, 4}, meta_state(A1, {1, 3}));
        e.place_leaves();
        return placed_node(e, vorn_concat(e.gctx.get(), a, b, 0));
    }, A1, {1, 3}});
    // The ids are mirrored, so both devices pick the same 4 rows, each taking its own 3 or 5
    // columns of them.
    c.push_back({"rows taken from a table split along dim 0", [](meta_env & e) {
        vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {8, 10}, meta_state(A0, {3, 5}));
        vorn_tensor * ids = e.leaf("ids", VORN_TYPE_I32, {4}, meta_state(MIR));
        e.place_leaves();
        return placed_node(e, vorn_get_rows(e.gctx.get(), a, ids));
    }, A0, {3, 5}});
    // A plain tensor with no operator counts as an input. A node that has an operator but no
    // sources, such as arange, is refused further down.
    c.push_back({"a node without sources in a compute buffer reads mirrored inputs", [](meta_env & e) {
        e.place_leaves();
        vorn_tensor * in = vorn_new_tensor_2d(e.gctx.get(), VORN_TYPE_F32, 8, 4);
        return placed_node(e, in);
    }, MIR, {}});
    return c;
}

} // namespace

TEST(MetaSplit, EveryOperatorRuleDerivesTheExpectedState) {
    for (const derive_case & c : derive_cases()) {
        SCOPED_TRACE(c.what);
        // Two devices, so the share lists above have two entries each.
        meta_env e(2);
        vorn_tensor * node = c.build(e);
        ASSERT_NE(node, nullptr);
        const ss_t got = vorn_backend_meta_get_split_state(node, false);
        EXPECT_EQ(got.axis, c.axis) << vorn_backend_meta_split_axis_name(got.axis);
        if (!c.shares.empty()) {
            EXPECT_EQ(e.shares(got), c.shares);
            EXPECT_EQ(got.nr[0], c.nr0);
            EXPECT_EQ(got.n_segments, 1u);
        }
        // Asks about the same node again with the other flag. The partial product expects a
        // different answer here, so a state remembered for one flag must not be returned for the
        // other.
        const ss_t sync = vorn_backend_meta_get_split_state(node, true);
        EXPECT_EQ(sync.axis, c.axis_sync == VORN_BACKEND_SPLIT_AXIS_NONE ? c.axis : c.axis_sync);
    }
}

TEST(MetaSplit, RowsRepeatInSegmentsAcrossDevices) {
    // 12 rows, pattern {2, 2} repeated 3 times: rows 0-1, 4-5, 8-9 on device 0, the rest on device 1.
    meta_env e(2);
    // One repeat of the pattern covers 2 + 2 = 4 rows, and 3 repeats cover the 12.
    vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {3, 12}, meta_state(A1, {2, 2}, 3));
    e.place_leaves();
    // Each element holds its own index, so a value read back from a device tells which row and
    // column it came from.
    std::vector<float> v(36);
    for (size_t i = 0; i < v.size(); i++) {
        v[i] = (float) i;
    }
    vorn_backend_tensor_set(a, v.data(), 0, vorn_nbytes(a));
    for (size_t j = 0; j < 2; j++) {
        vorn_tensor * s = vorn_backend_meta_buffer_simple_tensor(a, j);
        ASSERT_EQ(s->ne[1], 6);
        std::vector<float> got(18);
        vorn_backend_tensor_get(s, got.data(), 0, vorn_nbytes(s));
        for (int r = 0; r < 6; r++) {
            // Maps local row r to its row in the whole tensor: repeat number times 4, plus 2 for
            // device 1, plus the place within the pair. On device 1, r = 3 gives 1 * 4 + 2 + 1 =
            // 7.
            const int row = (r / 2) * 4 + (int) j * 2 + r % 2;
            for (int k = 0; k < 3; k++) {
                EXPECT_EQ(got[r * 3 + k], (float) (row * 3 + k)) << "device " << j << " row " << r;
            }
        }
    }
    // Reading through the meta tensor has to interleave the pieces again, the reverse of what the
    // write did.
    std::vector<float> back(36);
    vorn_backend_tensor_get(a, back.data(), 0, vorn_nbytes(a));
    EXPECT_EQ(back, v);
}

TEST(MetaSplit, EmptyTensorIsUnknownWithoutAskingTheCallback) {
    meta_env e(2);
    vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {0, 4}, meta_state(A0, {0, 0}));
    vorn_tensor * b = e.leaf("b", VORN_TYPE_F32, {8}, meta_state(A0, {4, 4}));
    e.place_leaves();
    // Counted after placing, so that calls made while the leaves were placed do not disturb the
    // comparison.
    const int before = e.table->calls;
    EXPECT_EQ(vorn_backend_meta_get_split_state(a, false).axis, VORN_BACKEND_SPLIT_AXIS_UNKNOWN);
    EXPECT_EQ(e.table->calls, before);
    (void) b;
}

TEST(MetaSplit, CacheKeepsStatesUntilATensorChanges) {
    meta_env e(2);
    vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {8}, meta_state(A0, {4, 4}));
    vorn_tensor * b = e.leaf("b", VORN_TYPE_F32, {8}, meta_state(A0, {2, 6}));
    e.place_leaves();
    // These two queries make sure both states are cached before the counter is read; the repeats
    // below must then leave it unchanged.
    vorn_backend_meta_get_split_state(a, false);
    vorn_backend_meta_get_split_state(b, false);
    const int before = e.table->calls;
    vorn_backend_meta_get_split_state(a, false);
    vorn_backend_meta_get_split_state(b, false);
    EXPECT_EQ(e.table->calls, before);

    // Another state is asked for a changed record, and every other cached state is forgotten.
    e.table->states["b"] = meta_state(A0, {6, 2});
    // Moving the data pointer makes the tensor differ from what was recorded for it. The new
    // answer of 6+2 shows that the callback was asked again and the old 2+6 was dropped.
    b->data = (char *) b->data + 64;
    EXPECT_EQ(e.shares(vorn_backend_meta_get_split_state(b, false)), (std::vector<int64_t>{6, 2}));
    EXPECT_EQ(e.table->calls, before + 1);
    // a itself has not changed, yet it costs one more call, because the change to b emptied the
    // cache.
    vorn_backend_meta_get_split_state(a, false);
    EXPECT_EQ(e.table->calls, before + 2);
    // Puts the pointer back before the environment is torn down, so b again points at its real
    // place in the buffer.
    b->data = (char *) b->data - 64;
}

TEST(MetaSplit, DebugLogNamesSourcesAndResultAlsoForSegmentedSources) {
    // Set before the environment is created, and removed after it is gone, since the variable
    // applies to the whole process and would otherwise carry over to later tests.
    setenv("VORN_META_DEBUG", "1", 1);
    log_capture logs;
    {
        meta_env e(2);
        vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {3, 12}, meta_state(A1, {2, 2}, 3));
        vorn_tensor * w = e.leaf("w", VORN_TYPE_F32, {3, 12}, meta_state(A1, {2, 2}, 3));
        e.place_leaves();
        vorn_tensor * s = vorn_add(e.gctx.get(), a, w);
        vorn_set_name(s, "sum");
        e.place(s);
        EXPECT_EQ(vorn_backend_meta_get_split_state(s, false).axis, A1);
    }
    unsetenv("VORN_META_DEBUG");
    // Each entry reads name[operator, axis, {pieces per device}]. 2x3 means 2 rows repeated 3
    // times, so the repeats show up in the log and not just the totals.
    EXPECT_TRUE(logs.contains("SPLIT_STATE: {a[NONE, 1, {2x3, 2x3}], w[NONE, 1, {2x3, 2x3}]} -> sum[ADD, 1, {2x3, 2x3}]"));
}

// ---------------------------------------------------------------- refused states and rules

struct refusal {
    const char * what;
    std::function<void()> run;
    // A regular expression matched against the error output, which is why brackets, stars and plus
    // signs from the assertion text are escaped.
    const char * message;
};

// An operator without a split rule: the device does not take its nodes, so a
// scheduler leaves them to another backend, and placing one in a meta
// buffer fails with one line naming it, before anything is computed.
TEST(MetaSplit, AnOperatorWithoutARuleIsRefusedWhenPlaced) {
    meta_env e(2);
    vorn_tensor * cols = e.leaf("cols", VORN_TYPE_F32, {6, 4}, meta_state(MIR));
    e.place_leaves();
    vorn_tensor * folded = vorn_col2im_1d(e.gctx.get(), cols, 1, 2, 0);
    vorn_set_name(folded, "folded");
    EXPECT_FALSE(vorn_backend_dev_supports_op(e.dev, folded));
    // The same source passes with an operator that has a rule, so the refusal above is due to the
    // operator and not to the tensor.
    EXPECT_TRUE(vorn_backend_dev_supports_op(e.dev, vorn_scale(e.gctx.get(), cols, 2.0f)));

    // Starts after the support queries, so the entries searched below come from the placing.
    log_capture log;
    // The refusal comes back as a null graph and the process goes on, unlike the states and rules
    // in the next test, which stop it.
    EXPECT_EQ(e.graph_of({folded}), nullptr);
    bool named = false;
    for (const auto & entry : log.entries) {
        // Operator and node name must appear in the same error entry; two separate messages would
        // not count.
        named = named || (entry.level == VORN_LOG_LEVEL_ERROR && entry.text.find("COL2IM_1D") != std::string::npos &&
                          entry.text.find("'folded'") != std::string::npos);
    }
    EXPECT_TRUE(named) << "the refusal names the operator and the node";
}

// GoogleTest runs suites whose names end in DeathTest before the others. Each case runs in a child
// process, so a stopped case leaves nothing behind for the next one.
TEST(MetaSplitDeathTest, RefusedStatesAndRulesStopWithTheirMessage) {
    const std::vector<refusal> cases = {
        {"pieces of a block-quantised row that are not whole blocks", [] {
            meta_env e(2);
            // 16 + 48 equals the extent of 64, so the sum is right and only the block granularity
            // is violated.
            vorn_tensor * a = e.leaf("a", VORN_TYPE_Q4_0, {64, 2}, meta_state(A0, {16, 48}));
            e.place_leaves();
            (void) a;
        }, "ret.ne\\[s\\*n_bufs \\+ j\\] % granularity == 0"},
        {"pieces that do not add up to the extent", [] {
            meta_env e(2);
            // 1 + 2 is 3, but dim 1 has an extent of 2.
            vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {8, 2}, meta_state(A1, {1, 2}));
            e.place_leaves();
            (void) a;
        }, "ne_sum == tensor->ne\\[ret.axis\\]"},
        {"more than 16 segments", [] {
            meta_env e(2);
            ss_t s = meta_state(A1, {1, 1});
            // The first count past the limit, written over a state whose pieces are otherwise
            // valid.
            s.n_segments = 17;
            e.leaf("a", VORN_TYPE_F32, {8, 2}, s);
            e.place_leaves();
        }, "n_segments <= 16"},
        {"a segment repeated zero times", [] {
            meta_env e(2);
            // Zero repeats would also make the pieces add up to 0 instead of 2; the expected
            // message shows that the repeat count is checked before the sum.
            e.leaf("a", VORN_TYPE_F32, {8, 2}, meta_state(A1, {1, 1}, 0));
            e.place_leaves();
        }, "nr\\[s\\] >= 1"},
        {"negative pieces", [] {
            meta_env e(2);
            // -1 + 3 is 2, the right extent, so a check of the sum alone would accept this state.
            e.leaf("a", VORN_TYPE_F32, {8, 2}, meta_state(A1, {-1, 3}));
            e.place_leaves();
        }, "ne\\[s\\*n_bufs \\+ j\\] >= 0"},
        {"rms norm across a split of its rows", [] {
            meta_env e(2);
            // Each device has half of every row, and the norm needs the whole row.
            vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {8, 4}, meta_state(A0, {4, 4}));
            e.place_leaves();
            e.place(vorn_rms_norm(e.gctx.get(), a, 1e-5f));
        }, "src_ss\\[0\\].axis != VORN_BACKEND_SPLIT_AXIS_0"},
        {"add of tensors split along different dims", [] {
            meta_env e(2);
            // Each operand is split validly by itself, but no single axis describes the result, so
            // the derived axis stays unknown.
            vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {8, 4}, meta_state(A0, {4, 4}));
            vorn_tensor * b = e.leaf("b", VORN_TYPE_F32, {8, 4}, meta_state(A1, {2, 2}));
            e.place_leaves();
            e.place(vorn_add(e.gctx.get(), a, b));
        }, "ret.axis != VORN_BACKEND_SPLIT_AXIS_UNKNOWN"},
        {"product of two operands split along dim 1", [] {
            meta_env e(2);
            // Each device would have 2 rows of both operands and could compute only its own 2 x 2
            // block of the 4 x 4 product, which no split state describes.
            vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {8, 4}, meta_state(A1, {2, 2}));
            vorn_tensor * b = e.leaf("b", VORN_TYPE_F32, {8, 4}, meta_state(A1, {2, 2}));
            e.place_leaves();
            e.place(vorn_mul_mat(e.gctx.get(), a, b));
        }, "fatal error"},
        {"product over the inner dim split unequally", [] {
            meta_env e(2);
            // Both splits add up to 8, but device 0 would have 2 inner entries of one operand and
            // 4 of the other, which cannot be multiplied.
            vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {8, 4}, meta_state(A0, {2, 6}));
            vorn_tensor * b = e.leaf("b", VORN_TYPE_F32, {8, 4}, meta_state(A0, {4, 4}));
            e.place_leaves();
            e.place(vorn_mul_mat(e.gctx.get(), a, b));
        }, "split_states_equal\\(src_ss\\[0\\], src_ss\\[1\\]\\)"},
        {"a compute node without sources", [] {
            meta_env e(2);
            e.place_leaves();
            e.place(vorn_arange(e.gctx.get(), 0.0f, 8.0f, 1.0f));
        }, "ret.axis != VORN_BACKEND_SPLIT_AXIS_UNKNOWN"},
        {"a split of heads that does not divide them", [] {
            meta_env e(2);
            // A head is 16 wide and 40 % 16 is 8, so the cut would fall in the middle of the third
            // head.
            vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {96, 10}, meta_state(A0, {40, 56}));
            e.place_leaves();
            e.place(vorn_reshape_3d(e.gctx.get(), a, 16, 6, 10));
        }, "split_state.ne\\[j\\] % div == 0"},
        {"a strided view of a permuted split tensor", [] {
            meta_env e(2);
            vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {8, 6}, meta_state(A0, {4, 4}));
            e.place_leaves();
            vorn_tensor * p = e.place(vorn_transpose(e.gctx.get(), a));
            // The same shape of view passes for a mirrored tensor; here the split would have to be
            // followed through both the permutation and the new strides.
            e.place(vorn_view_2d(e.gctx.get(), p, 3, 8, p->nb[1], 0));
        }, "view of permuted tensor not implemented"},
        {"an axis value outside the table", [] {
            vorn_backend_meta_split_axis_name((vorn_backend_split_axis) 5);
        }, "fatal error"},
    };
    for (const refusal & r : cases) {
        SCOPED_TRACE(r.what);
        EXPECT_DEATH(r.run(), r.message);
    }
}

TEST(MetaSplit, AxisNames) {
    // The expected names are std::string values, so the comparison is by text and not by pointer.
    const std::vector<std::pair<vorn_backend_split_axis, std::string>> names = {
        {A0, "0"}, {A1, "1"}, {A2, "2"}, {VORN_BACKEND_SPLIT_AXIS_3, "3"}, {MIR, "MIRRORED"}, {PART, "PARTIAL"},
        {VORN_BACKEND_SPLIT_AXIS_NONE, "NONE"}, {VORN_BACKEND_SPLIT_AXIS_UNKNOWN, "UNKNOWN"},
    };
    for (const auto & n : names) {
        EXPECT_EQ(vorn_backend_meta_split_axis_name(n.first), n.second);
    }
}

// A view of one plane of a tensor split along dim 1 starts, on each device,
// at that device's own plane: the offset scaled by the device's share.
TEST(MetaSplit, AViewAtAnOffsetStartsAtEachDevicesShareOfIt) {
    meta_env e(2);
    vorn_tensor * a = e.leaf("a", VORN_TYPE_F32, {8, 6, 2}, meta_state(A1, {2, 4}));
    e.place_leaves();
    // Views the second plane. In the whole tensor it starts 6 rows of 32 bytes in, at 192; with 2
    // and 4 of the 6 rows, the devices start at 64 and 128.
    vorn_tensor * plane = placed_node(e, vorn_view_2d(e.gctx.get(), a, 8, 6, a->nb[1], a->nb[2]));
    const int64_t shares[2] = {2, 4};
    for (size_t j = 0; j < 2; j++) {
        const vorn_tensor * whole = vorn_backend_meta_buffer_simple_tensor(a, j);
        const vorn_tensor * part = vorn_backend_meta_buffer_simple_tensor(plane, j);
        ASSERT_NE(part, nullptr);
        EXPECT_EQ(part->ne[1], shares[j]) << j;
        EXPECT_EQ((const char *) part->data - (const char *) whole->data, (ptrdiff_t) whole->nb[2]) << j;
        // Dim 0 is not split, so a row has the same stride on each device and a plane is as long
        // as the device's number of rows.
        EXPECT_EQ(whole->nb[2], (size_t) shares[j] * a->nb[1]) << j;
    }
}
