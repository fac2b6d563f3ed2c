// The snapshot the console and the writers read (results.h), taken from a
// state whose results are set by hand: every field of each segment and
// token arrives, and a growing transcript is read from a given segment on.
#include "cli-test-support.h"

#include "olvex-impl.h"
#include "results.h"

#include <memory>
#include <tuple>

using namespace cli_test;

// Loads a real model but decodes no audio: the segments are put straight into the context's state,
// so each expected value is known exactly. The model is still needed, for its end-of-text token
// and the text of each token id.
TEST(Results, EverySegmentAndTokenFieldArrives) {
    CLI_REQUIRE_FILE(demo_model());
    olvex_context_params cparams = olvex_context_default_params();
    cparams.use_gpu = false;
    // Keeps what the load prints to stderr out of the test's output; the capture ends before the
    // assertion, so a failed load leaves none open.
    testing::internal::CaptureStderr();
    std::unique_ptr<olvex_context, void (*)(olvex_context *)> ctx(
        olvex_init_from_file_with_params(demo_model().c_str(), cparams), olvex_free);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(ctx, nullptr);

    olvex_segment turn;
    turn.t0 = 100;
    turn.t1 = 250;
    turn.text = " one two";
    turn.speaker_turn_next = true;
    // The second token's t_dtw of -1 must come through as it is, not clamped to 0 or dropped.
    for (const auto & [id, p, t0, t1, t_dtw] : {std::make_tuple(11, 0.75f, 100, 180, 150),
                                                std::make_tuple(12, 0.5f, 180, 250, -1)}) {
        olvex_token_data tok{};
        tok.id = id;
        tok.p = p;
        tok.t0 = t0;
        tok.t1 = t1;
        tok.t_dtw = t_dtw;
        turn.tokens.push_back(tok);
    }
    olvex_segment plain;
    plain.t0 = 250;
    plain.t1 = 400;
    plain.text = " three";
    ctx->state->result_all = {turn, plain};
    // Language is stored as an id but read back as a code: 2 must come out as "de".
    ctx->state->lang_id = 2;

    const run_result run = collect_run(ctx.get());
    EXPECT_EQ(run.token_eot, olvex_token_eot(ctx.get()));
    EXPECT_EQ(run.language, "de");
    ASSERT_EQ(run.segments.size(), 2u);
    const segment_result & a = run.segments[0];
    EXPECT_EQ(a.t0, 100);
    EXPECT_EQ(a.t1, 250);
    EXPECT_EQ(a.text, " one two");
    EXPECT_TRUE(a.speaker_turn_next);
    ASSERT_EQ(a.tokens.size(), 2u);
    for (size_t j = 0; j < 2; ++j) {
        SCOPED_TRACE(j);
        const olvex_token_data & want = turn.tokens[j];
        EXPECT_EQ(a.tokens[j].id, want.id);
        // The hand-set tokens carry no text, so it has to be looked up by id.
        EXPECT_EQ(a.tokens[j].text, olvex_token_to_str(ctx.get(), want.id));
        EXPECT_EQ(a.tokens[j].p, want.p);
        EXPECT_EQ(a.tokens[j].t0, want.t0);
        EXPECT_EQ(a.tokens[j].t1, want.t1);
        EXPECT_EQ(a.tokens[j].t_dtw, want.t_dtw);
    }
    const segment_result & b = run.segments[1];
    EXPECT_EQ(b.t0, 250);
    EXPECT_EQ(b.t1, 400);
    EXPECT_EQ(b.text, " three");
    EXPECT_FALSE(b.speaker_turn_next);
    EXPECT_TRUE(b.tokens.empty());

    // The live printer reads only the segments a step added.
    const struct {
        int first;
        // A negative start counts as 0, so -3 gives both segments; a start at the count (2) or
        // past it (5) gives an empty list.
        size_t n;
    } from[] = {{-3, 2}, {0, 2}, {1, 1}, {2, 0}, {5, 0}};
    for (const auto & f : from) {
        const std::vector<segment_result> segs = collect_segments(ctx.get(), f.first);
        ASSERT_EQ(segs.size(), f.n) << f.first;
        // Only start 1 gives one segment, and its text shows that the first was skipped, not the
        // last.
        if (f.n == 1) {
            EXPECT_EQ(segs[0].text, " three");
        }
    }
}
