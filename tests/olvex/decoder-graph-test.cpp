// The decoder graph kept from step to step: set to a step's cells, it is the
// graph built for that step, node for node, and steps through it give the
// logits of steps through graphs built for them, bit for bit, whatever the
// cache went through in between.

#include "model-fixtures.h"

#include <cstring>

// Named: the test sources are compiled together in batches.
namespace kept_graph_test {

using olvex_test::ctx_ptr;

constexpr int n_threads = 2;

// What a node computes and where: enough to tell two graphs apart.
struct node_shape {
    vorn_op op;
    vorn_type type;
    int64_t ne[VORN_MAX_DIMS];
    size_t nb[VORN_MAX_DIMS];
    const vorn_tensor * view_src;
    size_t view_offs;

    bool operator==(const node_shape & o) const {
        return op == o.op && type == o.type && std::memcmp(ne, o.ne, sizeof ne) == 0 &&
               std::memcmp(nb, o.nb, sizeof nb) == 0 && view_src == o.view_src && view_offs == o.view_offs;
    }
};

node_shape shape_of(const vorn_tensor * t) {
    node_shape s{t->op, t->type, {}, {}, t->view_src, t->view_offs};
    std::memcpy(s.ne, t->ne, sizeof s.ne);
    std::memcpy(s.nb, t->nb, sizeof s.nb);
    return s;
}

// Every node, and every source a node reads: the views of the cache (the
// keys and values a step attends to) are not nodes of their own.
std::vector<node_shape> shapes_of(vorn_cgraph * gf) {
    std::vector<node_shape> out;
    for (int i = 0; i < vorn_graph_n_nodes(gf); i++) {
        const vorn_tensor * t = vorn_graph_node(gf, i);
        out.push_back(shape_of(t));
        for (const vorn_tensor * s : t->src) {
            if (s != nullptr) out.push_back(shape_of(s));
        }
    }
    return out;
}

ctx_ptr load(bool flash) {
    olvex_context_params p = olvex_test::cpu_params();
    p.flash_attn = flash;
    return olvex_test::load_spec(olvex_tools::spec_unit(), p, true);
}

// One token for each sequence in seqs, at position pos.
void fill(olvex_batch & b, const std::vector<olvex_seq_id> & seqs, olvex_pos pos, olvex_token token) {
    b.n_tokens = (int32_t) seqs.size();
    for (size_t i = 0; i < seqs.size(); i++) {
        b.token[i] = token + (olvex_token) i;
        b.pos[i] = pos;
        b.n_seq_id[i] = 1;
        b.seq_id[i][0] = seqs[i];
        b.logits[i] = 1;
    }
}

// Two states of the same model: one keeps its decoder graph from step to
// step, the other builds a graph for every step.
struct kept_and_built {
    ctx_ptr kept_ctx, built_ctx;
    explicit kept_and_built(bool flash) : kept_ctx(load(flash)), built_ctx(load(flash)) {
        if (built_ctx) built_ctx->state->keep_decoder_graph = false;
    }
    bool loaded() const { return kept_ctx && built_ctx; }
};

} // namespace kept_graph_test

using namespace kept_graph_test;

// Cells the step attends to (n_kv), where its batch is written (head), its
// batch size: the graph kept and set to them equals the one built for them.
TEST(DecoderGraph, KeptGraphSetToAStepIsTheGraphBuiltForIt) {
    struct step_case {
        const char * name;
        int n_tokens;
        uint32_t n_kv, head;
    };
    const step_case cases[] = {
        {"first token", 1, 1, 0},
        {"mid window", 1, 7, 6},
        {"a beam of five", 5, 12, 3},
        {"cache full", 1, 16, 15},
        {"shorter than the last", 1, 2, 1},
    };
    for (bool flash : {true, false}) {
        ctx_ptr ctx = load(flash);
        ASSERT_TRUE(ctx);
        olvex_state & st = *ctx->state;
        for (const step_case & c : cases) {
            SCOPED_TRACE(std::string(c.name) + (flash ? " flash" : " plain"));
            fill(st.batch, std::vector<olvex_seq_id>(c.n_tokens, 0), 0, 10);
            st.kv_self.n = c.n_kv;
            st.kv_self.head = c.head;
            vorn_cgraph * built = olvex_build_graph_decoder(*ctx, st, st.batch, false, false);
            ASSERT_NE(built, nullptr);
            const std::vector<node_shape> want = shapes_of(built);

            olvex_decoder_graph kept;
            ASSERT_NE(olvex_build_graph_decoder(*ctx, st, st.batch, false, false, &kept), nullptr);
            olvex_decoder_graph_fit(kept, c.n_kv, c.head);
            EXPECT_TRUE(shapes_of(kept.gf) == want);
        }
    }
}

// Two states run the same steps: one keeps its graph, the other builds one
// for every step.
TEST(DecoderGraph, StepsThroughTheKeptGraphGiveTheLogitsOfNewGraphs) {
    for (bool flash : {true, false}) {
        SCOPED_TRACE(flash ? "flash" : "plain");
        kept_and_built two(flash);
        ASSERT_TRUE(two.loaded());
        ctx_ptr & kept_ctx = two.kept_ctx;
        ctx_ptr & built_ctx = two.built_ctx;
        olvex_state & kept = *kept_ctx->state;
        olvex_state & built = *built_ctx->state;
        const size_t n_vocab = (size_t) olvex_n_vocab(kept_ctx.get());

        auto both = [&](auto && f) {
            f(kept);
            f(built);
        };
        // cross-attention keys and values of some window, the same in both
        both([](olvex_state & st) {
            for (vorn_tensor * t : {st.kv_cross.k, st.kv_cross.v}) {
                std::vector<vorn_fp16_t> h((size_t) vorn_nelements(t));
                for (size_t i = 0; i < h.size(); i++) h[i] = vorn_fp32_to_fp16((float) ((i * 7919) % 201) / 100.0f - 1.0f);
                vorn_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(vorn_fp16_t));
            }
        });

        int n_steps = 0;
        // one token a sequence at pos, or a prompt of n tokens on sequence 0
        auto step = [&](const std::vector<olvex_seq_id> & seqs, olvex_pos pos, olvex_token token) {
            SCOPED_TRACE(n_steps++);
            fill(kept.batch, seqs, pos, token);
            fill(built.batch, seqs, pos, token);
            for (olvex_batch * b : {&kept.batch, &built.batch}) {
                for (size_t i = 1; seqs.size() > 8 && i < seqs.size(); i++) b->pos[i] = pos + (olvex_pos) i;
            }
            ASSERT_TRUE(olvex_decode_internal(*kept_ctx, kept, kept.batch, n_threads, false, nullptr, nullptr));
            ASSERT_TRUE(olvex_decode_internal(*built_ctx, built, built.batch, n_threads, false, nullptr, nullptr));
            // a prompt's graph runs once and is not kept
            EXPECT_EQ(kept.decoder_graph.gf != nullptr, seqs.size() <= 8);
            EXPECT_EQ(built.decoder_graph.gf, nullptr);
            const size_t n = seqs.size() * n_vocab;
            EXPECT_EQ(std::memcmp(kept.logits.data(), built.logits.data(), n * sizeof(float)), 0);
        };
        const std::vector<olvex_seq_id> prompt(10, 0);

        step(prompt, 0, 100);
        for (olvex_pos p = 10; p < 13; p++) step({0}, p, 200 + p);
        // a token taken back: the next step writes the same cell again
        both([](olvex_state & s) { olvex_kv_cache_seq_rm(s.kv_self, 0, 11, -1); });
        step({0}, 11, 300);
        step({0}, 12, 301);
        // five sequences from the common start, then a beam's steps
        for (olvex_seq_id s = 1; s < 5; s++) {
            both([s](olvex_state & st) { olvex_kv_cache_seq_cp(st.kv_self, 0, s, -1, -1); });
        }
        step({0, 1, 2, 3, 4}, 13, 400);
        step({0, 1, 2, 3, 4}, 14, 410);
        // three beams end: their cells free up in the middle of the cache
        both([](olvex_state & st) {
            for (olvex_seq_id s = 1; s < 4; s++) olvex_kv_cache_seq_rm(st.kv_self, s, -1, -1);
        });
        step({0, 4}, 15, 420);
        // the next window: a new prompt after kept steps, then fewer encoder positions
        both([](olvex_state & st) { olvex_kv_cache_seq_rm(st.kv_self, -1, -1, -1); });
        step(prompt, 0, 500);
        step({0}, 10, 510);
        both([](olvex_state & st) { st.exp_n_audio_ctx = 16; });
        step({0}, 11, 520);
        // a new cache, larger, its records where the old ones were
        const olvex_hparams & hp = kept_ctx->model.hparams;
        both([&](olvex_state & st) {
            ASSERT_TRUE(olvex_kv_cache_init(st.kv_self, st.backends.front(), kept_ctx->itype, hp.n_text_state,
                                            hp.n_text_layer, 40));
        });
        for (olvex_pos p = 0; p < 3; p++) step({0}, p, 600 + p);
    }
}

// The vocabulary product is made for the tokens that ask for logits, from
// the first of them to the end, and for every token in the worst case the
// buffers are measured with; a kept graph made for fewer rows is not reused
// for a batch of as many tokens that wants more.
TEST(DecoderGraph, LogitsOnlyForTheTokensThatAskForThem) {
    struct rows_case {
        const char * name;
        std::vector<int8_t> asks;
        int64_t rows;
    };
    const rows_case cases[] = {
        {"a prompt: the last token", {0, 0, 0, 0, 0, 1}, 1},
        {"every token", {1, 1, 1, 1, 1, 1}, 6},
        {"from the third token", {0, 0, 1, 0, 1, 1}, 4},
        {"none: the last token", {0, 0, 0, 0, 0, 0}, 1},
    };
    ctx_ptr ctx = load(true);
    ASSERT_TRUE(ctx);
    olvex_state & st = *ctx->state;
    for (const rows_case & c : cases) {
        SCOPED_TRACE(c.name);
        fill(st.batch, std::vector<olvex_seq_id>(c.asks.size(), 0), 0, 10);
        std::copy(c.asks.begin(), c.asks.end(), st.batch.logits);
        vorn_cgraph * gf = olvex_build_graph_decoder(*ctx, st, st.batch, false, false);
        ASSERT_NE(gf, nullptr);
        EXPECT_EQ(vorn_graph_node(gf, -1)->ne[1], c.rows);
        gf = olvex_build_graph_decoder(*ctx, st, st.batch, false, true);
        ASSERT_NE(gf, nullptr);
        EXPECT_EQ(vorn_graph_node(gf, -1)->ne[1], (int64_t) c.asks.size()) << "worst case";
    }

    // Batches of one sequence asking for their last token's logits (two
    // tokens, then three: as many rows, another size), then one token of each
    // of three sequences asking for all (three tokens again, more rows): each
    // batch's logits from a state that keeps its graph and from one that
    // builds every graph.
    kept_and_built two(true);
    ASSERT_TRUE(two.loaded());
    olvex_state & kept = *two.kept_ctx->state;
    olvex_state & built = *two.built_ctx->state;
    const size_t n_vocab = (size_t) olvex_n_vocab(two.kept_ctx.get());
    auto both = [&](auto && f) {
        f(*two.kept_ctx, kept);
        f(*two.built_ctx, built);
    };
    auto tail = [](olvex_state & s, int n, olvex_pos pos0) {
        fill(s.batch, std::vector<olvex_seq_id>(n, 0), pos0, 100 + pos0);
        for (int i = 0; i < n; i++) {
            s.batch.pos[i] = pos0 + i;
            s.batch.logits[i] = i == n - 1;
        }
    };
    auto same_rows = [&](int first, int n) {
        const size_t off = (size_t) first * n_vocab;
        EXPECT_EQ(std::memcmp(kept.logits.data() + off, built.logits.data() + off, n * n_vocab * sizeof(float)), 0);
    };
    both([&](olvex_context & c, olvex_state & s) {
        tail(s, 2, 0);
        ASSERT_TRUE(olvex_decode_internal(c, s, s.batch, n_threads, false, nullptr, nullptr));
    });
    same_rows(1, 1);
    both([&](olvex_context & c, olvex_state & s) {
        tail(s, 3, 2);
        ASSERT_TRUE(olvex_decode_internal(c, s, s.batch, n_threads, false, nullptr, nullptr));
    });
    same_rows(2, 1);
    both([&](olvex_context & c, olvex_state & s) {
        for (olvex_seq_id q = 1; q < 3; q++) olvex_kv_cache_seq_cp(s.kv_self, 0, q, -1, -1);
        fill(s.batch, {0, 1, 2}, 5, 200);
        ASSERT_TRUE(olvex_decode_internal(c, s, s.batch, n_threads, false, nullptr, nullptr));
    });
    same_rows(0, 3);
}
