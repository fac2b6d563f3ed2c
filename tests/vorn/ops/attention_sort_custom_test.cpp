/*
 * Builds single graph nodes and compares them with literal expectations: op, result type, four
 * extents, sources in order and the raw parameter words. No graph is computed here, so what is
 * pinned down is the encoding a node carries. In-place variants are also checked to be views of
 * their first operand, and rejected input is checked through the text of the assertion it trips.
 * Death tests run their statement in a child process, so a rejected call leaves the tensors of the
 * running test as they were.
 */
#include "ops-test.h"

using namespace ops_test;

namespace {

// Empty bodies are enough, since the tests compare only the addresses stored in the nodes. The
// signatures differ because each mapping builder takes a callback with its own number of source
// tensors.
void custom1(vorn_tensor *, const vorn_tensor *, int, int, void *) {}
void custom2(vorn_tensor *, const vorn_tensor *, const vorn_tensor *, int, int, void *) {}
void custom3(vorn_tensor *, const vorn_tensor *, const vorn_tensor *, const vorn_tensor *, int, int, void *) {}
void custom(vorn_tensor *, int, int, void *) {}

// Words 0-1 the callback, 2 the task count, 3 zero, 4-5 the user data.
std::vector<uint32_t> custom_words(void * fun, int n_tasks, void * userdata) {
    // Widening to 64 bits first keeps the shift by 32 defined where pointers are narrower. The low
    // half comes first, as a little-endian machine lays it out: 0x1122334455667788 becomes
    // 0x55667788, then 0x11223344. A task count of -1 becomes 0xFFFFFFFF.
    const uint64_t f = (uint64_t) (uintptr_t) fun;
    const uint64_t u = (uint64_t) (uintptr_t) userdata;
    return {(uint32_t) f, (uint32_t) (f >> 32), (uint32_t) n_tasks, 0, (uint32_t) u, (uint32_t) (u >> 32)};
}

} // namespace

TEST_F(Ops, FillSortAndRange) {
    vorn_tensor * a = f32({10, 4, 1, 1}, "a");
    expect_node(vorn_fill(ctx, a, 0.5f), {VORN_OP_FILL, VORN_TYPE_F32, {10, 4, 1, 1}, {a}, {fw(0.5f)}});
    // The words are the same as for the plain fill; only the view relation to `a` tells the two
    // nodes apart.
    vorn_tensor * fi = vorn_fill_inplace(ctx, a, 0.5f);
    expect_node(fi, {VORN_OP_FILL, VORN_TYPE_F32, {10, 4, 1, 1}, {a}, {fw(0.5f)}});
    expect_view_of(fi, a);
    EXPECT_DEATH(vorn_fill(ctx, i32({3, 1, 1, 1}), 1.0f), assert_re("a->type == VORN_TYPE_F32 || a->type == VORN_TYPE_F16"));
    EXPECT_DEATH(vorn_fill(ctx, vorn_transpose(ctx, a), 1.0f), assert_re("vorn_is_contiguous(a)"));

    expect_node(vorn_argsort(ctx, a, VORN_SORT_ORDER_ASC), {VORN_OP_ARGSORT, VORN_TYPE_I32, {10, 4, 1, 1}, {a}, {0}});
    // Two nodes come back: a descending argsort of whole rows (word 1, where ascending is 0) and a
    // view of the first 3 indices in each row. The view keeps the row stride of the ten-wide
    // parent, otherwise its second row would start inside the first.
    vorn_tensor * top = vorn_argsort_top_k(ctx, a, 3);
    const vorn_tensor * sorted = top->src[0];
    expect_node(top, {VORN_OP_VIEW, VORN_TYPE_I32, {3, 4, 1, 1}, {sorted}, {0, 0}});
    expect_node(sorted, {VORN_OP_ARGSORT, VORN_TYPE_I32, {10, 4, 1, 1}, {a}, {1}});
    EXPECT_EQ(top->nb[1], sorted->nb[1]);
    EXPECT_EQ(top->view_src, sorted);
    EXPECT_DEATH(vorn_argsort_top_k(ctx, a, 11), assert_re("a->ne[0] >= k"));

    // Unlike the argsort variant, this is one node with an op of its own and no view behind it.
    expect_node(vorn_top_k(ctx, a, 4), {VORN_OP_TOP_K, VORN_TYPE_I32, {4, 4, 1, 1}, {a}});
    EXPECT_DEATH(vorn_top_k(ctx, a, 11), assert_re("a->ne[0] >= k"));

    // The count is the span over the step, rounded up: 10 / 3 gives 4 values, 0, 3, 6 and 9. The
    // stop is exclusive, so -1 to 1 by 0.5 also gives 4 and not 5.
    vorn_tensor * r = vorn_arange(ctx, 0.0f, 10.0f, 3.0f);
    expect_node(r, {VORN_OP_ARANGE, VORN_TYPE_F32, {4, 1, 1, 1}, {}, {fw(0.0f), fw(10.0f), fw(3.0f)}});
    EXPECT_EQ(vorn_arange(ctx, -1.0f, 1.0f, 0.5f)->ne[0], 4);
    EXPECT_DEATH(vorn_arange(ctx, 5.0f, 5.0f, 1.0f), assert_re("stop > start"));
    // the count would be infinite, negative or undefined
    EXPECT_DEATH(vorn_arange(ctx, 0.0f, 10.0f, 0.0f), assert_re("step > 0"));
    EXPECT_DEATH(vorn_arange(ctx, 0.0f, 10.0f, -1.0f), assert_re("step > 0"));
    // Comparisons with NaN are false, so testing for `step > 0` refuses it, where testing for
    // `step <= 0` would let it through.
    EXPECT_DEATH(vorn_arange(ctx, 0.0f, 10.0f, NAN), assert_re("step > 0"));
    // The arguments are finite, but the span of 6e38 exceeds the largest float, about 3.4e38, so
    // the count overflows to infinity.
    EXPECT_DEATH(vorn_arange(ctx, -3e38f, 3e38f, 1e-30f), assert_re("std::isfinite(steps)"));
}

TEST_F(OpsNoAlloc, FusedAttention) {
    vorn_tensor * q = f32({64, 5, 8, 1});
    vorn_tensor * k = f16({64, 100, 2, 1});
    vorn_tensor * v = f16({64, 100, 2, 1});
    // The result takes its width from v and swaps rows and heads of q: 5 rows by 8 heads become
    // {64, 8, 5}. The 2 heads of k and v are shared among the 8 of q, which needs 8 % 2 == 0. The
    // fourth word is the precision, 0 by default.
    vorn_tensor * r = vorn_flash_attn_ext(ctx, q, k, v, nullptr, 0.125f, 0.0f, 0.0f);
    expect_node(r, {VORN_OP_FLASH_ATTN_EXT, VORN_TYPE_F32, {64, 8, 5, 1}, {q, k, v}, {fw(0.125f), 0, 0, 0}});
    expect_new(r);

    vorn_tensor * mask = f16({128, 8, 1, 1}); // padded keys, spare query rows
    vorn_tensor * rm = vorn_flash_attn_ext(ctx, q, k, v, mask, 0.125f, 8.0f, 30.0f);
    expect_node(rm, {VORN_OP_FLASH_ATTN_EXT, VORN_TYPE_F32, {64, 8, 5, 1}, {q, k, v, mask},
                     {fw(0.125f), fw(8.0f), fw(30.0f), 0}});
    // a value width of its own
    EXPECT_EQ(vorn_flash_attn_ext(ctx, q, k, f16({32, 100, 2, 1}), nullptr, 1, 0, 0)->ne[0], 32);

    EXPECT_DEATH(vorn_flash_attn_ext(ctx, q, f16({64, 100, 3, 1}), v, nullptr, 1, 0, 0), assert_re("vorn_can_mul_mat(k, q)"));
    EXPECT_DEATH(vorn_flash_attn_ext(ctx, q, k, v, f32({128, 8, 1, 1}), 1, 0, 0), assert_re("mask->type == VORN_TYPE_F16"));
    // The same 8.0f was accepted above together with a mask; without one, a nonzero value in this
    // place is refused.
    EXPECT_DEATH(vorn_flash_attn_ext(ctx, q, k, v, nullptr, 1, 8.0f, 0), assert_re("mask"));
    EXPECT_DEATH(vorn_flash_attn_ext(ctx, q, k, v, f16({128, 8, 3, 1}), 1, 0, 0), assert_re("q->ne[2] % mask->ne[2] == 0"));
    // Integer remainder by zero is undefined in C++, so an empty mask extent has to end in the
    // assertion as well.
    EXPECT_DEATH(vorn_flash_attn_ext(ctx, q, k, v, f16({128, 8, 0, 1}), 1, 0, 0), assert_re("q->ne[2] % mask->ne[2] == 0"));
    // shapes the kernels would otherwise read past
    EXPECT_DEATH(vorn_flash_attn_ext(ctx, q, k, f16({64, 90, 2, 1}), nullptr, 1, 0, 0), assert_re("v->ne[1] == k->ne[1]"));
    EXPECT_DEATH(vorn_flash_attn_ext(ctx, q, k, f16({64, 100, 3, 1}), nullptr, 1, 0, 0),
                 assert_re("q->ne[2] % v->ne[2] == 0"));
    // One key short of the 100 in k; the next case has 4 mask rows for 5 query rows. Larger masks
    // are fine, as the 128 by 8 one shows.
    EXPECT_DEATH(vorn_flash_attn_ext(ctx, q, k, v, f16({99, 8, 1, 1}), 1, 0, 0), assert_re("mask->ne[0] >= k->ne[1]"));
    EXPECT_DEATH(vorn_flash_attn_ext(ctx, q, k, v, f16({128, 4, 1, 1}), 1, 0, 0), assert_re("mask->ne[1] >= q->ne[1]"));
}

TEST_F(OpsNoAlloc, FusedAttentionSetters) {
    vorn_tensor * q = f32({64, 5, 8, 1});
    vorn_tensor * kv = f16({64, 100, 2, 1});
    vorn_tensor * r = vorn_flash_attn_ext(ctx, q, kv, kv, nullptr, 0.125f, 0.0f, 0.0f);
    EXPECT_EQ(vorn_flash_attn_ext_get_prec(r), VORN_PREC_DEFAULT);
    // The precision lives in word 3 and is stored as 10 for F32. Word 0 is read back afterwards to
    // show that the scale survives the setter.
    vorn_flash_attn_ext_set_prec(r, VORN_PREC_F32);
    EXPECT_EQ(r->op_params[3], 10);
    EXPECT_EQ(vorn_flash_attn_ext_get_prec(r), VORN_PREC_F32);
    EXPECT_EQ(r->op_params[0], (int32_t) fw(0.125f));

    vorn_tensor * sinks = f32({8, 1, 1, 1});
    vorn_flash_attn_ext_add_sinks(r, sinks);
    EXPECT_EQ(r->src[4], sinks);
    EXPECT_DEATH(vorn_flash_attn_ext_add_sinks(r, sinks), assert_re("a->src[4] == NULL"));
    // Null empties the slot even while it is occupied. That has to happen before the F16 case,
    // which would otherwise meet a filled slot as well as a wrong type.
    vorn_flash_attn_ext_add_sinks(r, nullptr);
    EXPECT_EQ(r->src[4], nullptr);
    EXPECT_DEATH(vorn_flash_attn_ext_add_sinks(r, f16({8, 1, 1, 1})), assert_re("sinks->type == VORN_TYPE_F32"));

    // This text is used directly as a regular expression, hence the escaped parentheses;
    // `assert_re` is handed plain text instead.
    EXPECT_DEATH(vorn_flash_attn_back(ctx, q, kv, kv, q, false), "TODO: adapt to vorn_flash_attn_ext\\(\\) changes");

    vorn_tensor * mm = vorn_mul_mat(ctx, kv, q);
    EXPECT_DEATH(vorn_flash_attn_ext_set_prec(mm, VORN_PREC_F32), assert_re("a->op == VORN_OP_FLASH_ATTN_EXT"));
    EXPECT_DEATH(vorn_flash_attn_ext_get_prec(mm), assert_re("a->op == VORN_OP_FLASH_ATTN_EXT"));
}

TEST_F(Ops, CustomOperatorsCarryTheirCallback) {
    int user = 0;
    vorn_tensor * a = f32({6, 2, 1, 1}, "a");
    vorn_tensor * b = f32({6, 2, 1, 1});
    vorn_tensor * c = f16({3, 1, 1, 1});

    vorn_tensor * m1 = vorn_map_custom1(ctx, a, custom1, 4, &user);
    expect_node(m1, {VORN_OP_MAP_CUSTOM1, VORN_TYPE_F32, {6, 2, 1, 1}, {a}, custom_words((void *) custom1, 4, &user)});
    expect_new(m1);
    expect_view_of(vorn_map_custom1_inplace(ctx, a, custom1, VORN_N_TASKS_MAX, &user), a);
    // The "as many as possible" constant is stored as -1, and a null user pointer as two zero
    // words.
    expect_node(vorn_map_custom2(ctx, a, b, custom2, VORN_N_TASKS_MAX, nullptr),
                {VORN_OP_MAP_CUSTOM2, VORN_TYPE_F32, {6, 2, 1, 1}, {a, b}, custom_words((void *) custom2, -1, nullptr)});
    expect_view_of(vorn_map_custom2_inplace(ctx, a, b, custom2, 1, nullptr), a);
    // `c` has another type and shape than `a` and is still accepted; the result follows `a` alone.
    expect_node(vorn_map_custom3(ctx, a, b, c, custom3, 2, &user),
                {VORN_OP_MAP_CUSTOM3, VORN_TYPE_F32, {6, 2, 1, 1}, {a, b, c}, custom_words((void *) custom3, 2, &user)});
    expect_view_of(vorn_map_custom3_inplace(ctx, a, b, c, custom3, 2, &user), a);

    // the record a backend reads back is the same bytes
    // (op_params is only 4-byte aligned: the record is copied out, never cast)
    vorn_custom_op_params p;
    memcpy(&p, m1->op_params, sizeof(p));
    EXPECT_EQ(p.fun, (void *) custom1);
    EXPECT_EQ(p.n_tasks, 4);
    EXPECT_EQ(p.userdata, &user);

    const std::string tasks_rule = assert_re("n_tasks == VORN_N_TASKS_MAX || n_tasks > 0");
    EXPECT_DEATH(vorn_map_custom1(ctx, a, custom1, 0, &user), tasks_rule);
    EXPECT_DEATH(vorn_map_custom2_inplace(ctx, a, b, custom2, -2, &user), tasks_rule);
    EXPECT_DEATH(vorn_map_custom3(ctx, a, b, c, custom3, 0, &user), tasks_rule);

    // Entry i is a, b or c by i % 3, so entry 8 is c and entry 7 is b, which the checks of the
    // last source slot rely on. Ten entries cover the longest list passed below.
    vorn_tensor * args[10] = {a, b, c, a, b, c, a, b, c, a};
    // Type and extents come from the caller here, not from a source, and a task count of 0 is
    // stored unchanged.
    vorn_tensor * c4 = vorn_custom_4d(ctx, VORN_TYPE_I32, 2, 3, 4, 5, args, 3, custom, 0, &user);
    expect_node(c4, {VORN_OP_CUSTOM, VORN_TYPE_I32, {2, 3, 4, 5}, {a, b, c}, custom_words((void *) custom, 0, &user)});
    expect_new(c4);
    EXPECT_EQ(vorn_custom_4d(ctx, VORN_TYPE_F32, 1, 1, 1, 1, args, 9, custom, 1, nullptr)->src[8], c);
    EXPECT_DEATH(vorn_custom_4d(ctx, VORN_TYPE_F32, 1, 1, 1, 1, args, 10, custom, 1, nullptr),
                 assert_re("n_args < VORN_MAX_SRC"));

    // `a` takes the first source slot and the arguments follow it, so the list starts at `args +
    // 1` to give a, b, c. With one slot gone, 8 arguments are the limit instead of 9.
    vorn_tensor * ci = vorn_custom_inplace(ctx, a, args + 1, 2, custom, -7, &user);
    expect_node(ci, {VORN_OP_CUSTOM, VORN_TYPE_F32, {6, 2, 1, 1}, {a, b, c}, custom_words((void *) custom, -7, &user)});
    expect_view_of(ci, a);
    EXPECT_EQ(vorn_custom_inplace(ctx, a, args, 8, custom, 1, nullptr)->src[8], b);
    EXPECT_DEATH(vorn_custom_inplace(ctx, a, args, 9, custom, 1, nullptr), assert_re("n_args < VORN_MAX_SRC - 1"));
}

TEST_F(Ops, LossAndOptimiserSteps) {
    vorn_tensor * logits = f32({10, 4, 1, 1});
    vorn_tensor * labels = f32({10, 4, 1, 1});
    expect_node(vorn_cross_entropy_loss(ctx, logits, labels),
                {VORN_OP_CROSS_ENTROPY_LOSS, VORN_TYPE_F32, {1, 1, 1, 1}, {logits, labels}});
    EXPECT_DEATH(vorn_cross_entropy_loss(ctx, logits, f32({10, 3, 1, 1})), assert_re("vorn_are_same_shape(a, b)"));
    vorn_tensor * g = f32({1, 1, 1, 1});
    // The result has the shape of the logits, the second source; the gradient in front must be a
    // scalar.
    expect_node(vorn_cross_entropy_loss_back(ctx, g, logits, labels),
                {VORN_OP_CROSS_ENTROPY_LOSS_BACK, VORN_TYPE_F32, {10, 4, 1, 1}, {g, logits, labels}});
    EXPECT_DEATH(vorn_cross_entropy_loss_back(ctx, labels, logits, labels), assert_re("vorn_is_scalar(a)"));

    vorn_tensor * w = f32({8, 3, 1, 1}, "w");
    vorn_tensor * grad = f32({8, 3, 1, 1});
    vorn_tensor * m = f32({8, 3, 1, 1});
    vorn_tensor * v = f32({8, 3, 1, 1});
    vorn_tensor * adamw = f32({7, 1, 1, 1});
    vorn_tensor * sgd = f32({2, 1, 1, 1});
    // only a trainable parameter is stepped; that is tested before any shape
    EXPECT_DEATH(vorn_opt_step_sgd(ctx, w, f32({1, 1, 1, 1}), sgd), assert_re("a->flags & VORN_TENSOR_FLAG_PARAM"));
    // The steps below need this flag, and the rejected step above needs it absent, so the order
    // matters.
    vorn_set_param(w);
    // The result is a view of `w`, so a step updates the parameter in place. AdamW takes 7 values
    // in its parameter tensor, SGD takes 2.
    vorn_tensor * sa = vorn_opt_step_adamw(ctx, w, grad, m, v, adamw);
    expect_node(sa, {VORN_OP_OPT_STEP_ADAMW, VORN_TYPE_F32, {8, 3, 1, 1}, {w, grad, m, v, adamw}});
    expect_view_of(sa, w);
    vorn_tensor * ss = vorn_opt_step_sgd(ctx, w, grad, sgd);
    expect_node(ss, {VORN_OP_OPT_STEP_SGD, VORN_TYPE_F32, {8, 3, 1, 1}, {w, grad, sgd}});
    expect_view_of(ss, w);
    EXPECT_DEATH(vorn_opt_step_sgd(ctx, w, grad, f32({3, 1, 1, 1})), assert_re("vorn_nelements(params) == 2"));
    EXPECT_DEATH(vorn_opt_step_adamw(ctx, w, grad, m, f32({8, 2, 1, 1}), adamw), assert_re("vorn_are_same_shape(a, v)"));
    EXPECT_DEATH(vorn_opt_step_adamw(ctx, w, grad, m, v, f16({7, 1, 1, 1})),
                 assert_re("adamw_params->type == VORN_TYPE_F32"));
}
