// States: backends, cache sizes, alignment-head masks for every preset,
// the four schedulers reserved once, and release.

#include "address-limit.h"
#include "log-capture.h"
#include "model-fixtures.h"

#include "vorn-cpu.h"
#ifdef VORN_USE_BLAS
#include "blas-products.h"
#include "vorn-blas.h"
#endif

#include <algorithm>
#include <map>

#include <unistd.h>

using namespace olvex_test;
using olvex_tools::model_spec;

namespace {

// A unit model with the real context lengths, so the caches get their real cell counts.
model_spec real_context_spec() {
    // Only the two context lengths are raised; the widths and layer counts stay those of the small
    // unit model, so the caches reach their real number of cells while taking well under a
    // megabyte.
    model_spec s = olvex_tools::spec_unit();
    s.n_audio_ctx = 1500;
    s.n_text_ctx = 448;
    return s;
}

// Leaves dtw_n_top and dtw_aheads as cpu_params() gives them, so a caller that picks
// OLVEX_AHEADS_N_TOP_MOST or OLVEX_AHEADS_CUSTOM has to fill in the matching field itself.
olvex_context_params dtw_params(olvex_alignment_heads_preset preset) {
    olvex_context_params p = cpu_params();
    p.flash_attn = false;
    p.dtw_token_timestamps = true;
    p.dtw_aheads_preset = preset;
    return p;
}

// Copies a mask out of its backend buffer into a flat vector. The tensor must hold 32-bit floats,
// because the vector is sized by element count while the copy is sized by vorn_nbytes. Entry (row
// r, head h) ends up at r * ne[0] + h.
std::vector<float> read_mask(const vorn_tensor * m) {
    std::vector<float> data(vorn_nelements(m));
    vorn_backend_tensor_get(m, data.data(), 0, vorn_nbytes(m));
    return data;
}

} // namespace

// Checks the padding through sizes, tensor shapes and log lines together: 448 text cells round up
// to 2 * 256 = 512, and 1500 audio cells to 6 * 256 = 1536. The capture is opened before the load
// because the state is made inside it, and its messages are checked at the end.
TEST(OlvexState, CachesArePaddedToWholeBlocksOf256Cells) {
    log_capture log;
    ctx_ptr ctx = load_spec(real_context_spec(), cpu_params(), /*with_state=*/true);
    ASSERT_NE(ctx, nullptr) << log.text();
    const olvex_state & s = *ctx->state;

    // The cell records and the tensors are sized separately, so both are compared. The element
    // counts are width * layers * cells: 32 * 2 * 512 for self-attention, while the pad cache has
    // a single layer.
    EXPECT_EQ(s.kv_self.size, 512u);
    EXPECT_EQ(s.kv_self.cells.size(), 512u);
    EXPECT_EQ(vorn_nelements(s.kv_self.k), 32 * 2 * 512);
    EXPECT_EQ(s.kv_cross.size, 1536u);
    EXPECT_EQ(vorn_nelements(s.kv_cross.v), 32 * 2 * 1536);
    EXPECT_EQ(s.kv_pad.size, 1536u);
    EXPECT_EQ(vorn_nelements(s.kv_pad.k), 32 * 1 * 1536);
    for (const olvex_kv_cache * c : {&s.kv_self, &s.kv_cross, &s.kv_pad}) {
        EXPECT_EQ(c->k->type, VORN_TYPE_F16);
        EXPECT_EQ(c->head, 0u);
        EXPECT_TRUE(std::all_of(c->cells.begin(), c->cells.end(), [](const olvex_kv_cell & cell) {
            return cell.pos == -1 && cell.seq_id.empty();
        }));
        // The caches start as zero bytes.
        std::vector<uint16_t> k(vorn_nelements(c->k));
        // F16 takes two bytes, so one uint16_t per element matches the byte count. Comparing raw
        // bits is stricter than comparing values: a negative zero, 0x8000, would fail.
        vorn_backend_tensor_get(c->k, k.data(), 0, vorn_nbytes(c->k));
        EXPECT_TRUE(std::all_of(k.begin(), k.end(), [](uint16_t x) { return x == 0; }));
    }
    EXPECT_EQ(s.kv_self_n_decoders, 1);

    // The sizes count keys and values in units of 1,000,000 bytes. Self: 32 * 2 * 512 elements * 2
    // bytes * 2 tensors = 131072, printed as 0.13. Cross: 393216, printed as 0.39. Pad: 196608,
    // printed as 0.20.
    EXPECT_TRUE(log.contains("olvex_init_state: kv self size  =    0.13 MB\n")) << log.text();
    EXPECT_TRUE(log.contains("olvex_init_state: kv cross size =    0.39 MB\n")) << log.text();
    EXPECT_TRUE(log.contains("olvex_init_state: kv pad  size  =    0.20 MB\n")) << log.text();
    for (const char * which : {"(conv)   = ", "(encode) = ", "(cross)  = ", "(decode) = "}) {
        EXPECT_TRUE(log.contains(std::string("olvex_init_state: compute buffer ") + which)) << which;
    }
    EXPECT_TRUE(log.errors().empty()) << log.text();
}

// The context is loaded before the capture starts, so the messages checked here come from
// olvex_init_state alone. The test then looks at what a new state holds before anything has run on
// it: backend order, random generators, buffer capacities and the batch.
TEST(OlvexState, BackendsEndWithTheCpuAndDecoderZeroIsSeededWithZero) {
    ctx_ptr ctx = load_spec(olvex_tools::spec_unit());
    ASSERT_NE(ctx, nullptr);
    log_capture log;
    state_ptr state(olvex_init_state(ctx.get()));
    ASSERT_NE(state, nullptr) << log.text();

    ASSERT_FALSE(state->backends.empty());
    EXPECT_EQ(vorn_backend_dev_type(vorn_backend_get_device(state->backends.back())), VORN_BACKEND_DEVICE_TYPE_CPU);
    // every accelerator device before the CPU, none of them a GPU here
    size_t n_accel = 0;
    for (size_t i = 0; i < vorn_backend_dev_count(); ++i) {
        // The comparison adds 1 or 0, so the count follows whatever devices the build registers,
        // and the expected total below adds one for the CPU backend.
        n_accel += vorn_backend_dev_type(vorn_backend_dev_get(i)) == VORN_BACKEND_DEVICE_TYPE_ACCEL;
    }
    EXPECT_EQ(state->backends.size(), n_accel + 1);
    EXPECT_TRUE(log.contains("olvex_backend_init_gpu: no GPU found\n"));
    EXPECT_FALSE(log.contains("olvex_backend_init_gpu: device 0:")) << "no device scan without use_gpu";

    // Decoder 0 is compared with a generator seeded with 0, decoder 1 with a default-constructed
    // one. The first draw tells the two seeds apart. Drawing also advances the state's own
    // generators, so each is asked just once.
    std::mt19937 zero(0), standard;
    EXPECT_EQ(state->decoders[0].rng(), zero());
    EXPECT_EQ(state->decoders[1].rng(), standard());
    // Capacity is checked, not size: room for 16 rows of 51864 logits is set aside up front,
    // although no decode has filled them.
    EXPECT_GE(state->logits.capacity(), (size_t) 51864 * 16);
    EXPECT_GE(state->decoders[0].probs.capacity(), 51864u);
    EXPECT_EQ(state->batch.n_tokens, 16) << "left at the decode reservation's worst case";
    // Index 16 is one past the last of the 16 tokens, so the pointer array has an extra slot, and
    // that slot holds null.
    EXPECT_EQ(state->batch.seq_id[16], nullptr);
}

// With use_gpu set the devices are scanned and logged, unlike in the test above. Finding no GPU at
// index 5 is not an error: both the load and the state creation still succeed.
TEST(OlvexState, GpuRequestBeyondTheGpusScansDevicesAndFindsNone) {
    olvex_context_params p = cpu_params();
    p.use_gpu = true;
    p.gpu_device = 5;
    ctx_ptr ctx = load_spec(olvex_tools::spec_unit(), p);
    ASSERT_NE(ctx, nullptr);
    log_capture log;
    state_ptr state(olvex_init_state(ctx.get()));
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(log.contains("olvex_backend_init_gpu: device 0: ")) << log.text();
    EXPECT_TRUE(log.contains("olvex_backend_init_gpu: no GPU found\n"));
}

TEST(OlvexState, EveryPresetBuildsOneHotMasksOnALargeEnoughModel) {
    // 32 text layers of 20 heads hold every preset's pairs.
    model_spec spec = olvex_tools::spec_unit();
    // The width has to divide evenly among the heads: 40 / 20 gives 2 values per head. The highest
    // pairs in the table are layer 27 and head 19, both within 32 layers of 20 heads.
    spec.n_audio_state = spec.n_text_state = 40;
    spec.n_audio_head = spec.n_text_head = 20;
    spec.n_text_layer = 32;
    // The test makes states and reads their masks but never encodes or decodes, so the model's
    // weights play no part.
    spec.write_tensors = false;

    // Each pair is {text layer, head}, both counted from zero. The order of heads within a layer
    // matters, because it fixes the order of the mask's rows.
    const std::map<olvex_alignment_heads_preset, std::vector<std::pair<int, int>>> presets = {
        { OLVEX_AHEADS_TINY_EN,  {{1,0},{2,0},{2,5},{3,0},{3,1},{3,2},{3,3},{3,4}} },
        { OLVEX_AHEADS_TINY,     {{2,2},{3,0},{3,2},{3,3},{3,4},{3,5}} },
        { OLVEX_AHEADS_BASE_EN,  {{3,3},{4,7},{5,1},{5,5},{5,7}} },
        { OLVEX_AHEADS_BASE,     {{3,1},{4,2},{4,3},{4,7},{5,1},{5,2},{5,4},{5,6}} },
        { OLVEX_AHEADS_SMALL_EN, {{6,6},{7,0},{7,3},{7,8},{8,2},{8,5},{8,7},{9,0},{9,4},{9,8},{9,10},{10,0},{10,1},{10,2},{10,3},{10,6},{10,11},{11,2},{11,4}} },
        { OLVEX_AHEADS_SMALL,    {{5,3},{5,9},{8,0},{8,4},{8,7},{8,8},{9,0},{9,7},{9,9},{10,5}} },
        { OLVEX_AHEADS_MEDIUM_EN, {{11,4},{14,1},{14,12},{14,14},{15,4},{16,0},{16,4},{16,9},{17,12},{17,14},{18,7},{18,10},{18,15},{20,0},{20,3},{20,9},{20,14},{21,12}} },
        { OLVEX_AHEADS_MEDIUM,   {{13,15},{15,4},{15,15},{16,1},{20,0},{23,4}} },
        { OLVEX_AHEADS_LARGE_V1, {{9,19},{11,2},{11,4},{11,17},{22,7},{22,11},{22,17},{23,2},{23,15}} },
        { OLVEX_AHEADS_LARGE_V2, {{10,12},{13,17},{16,11},{16,12},{16,13},{17,15},{17,16},{18,4},{18,11},{18,19},{19,11},{21,2},{21,3},{22,3},{22,9},{22,12},{23,5},{23,7},{23,13},{25,5},{26,1},{26,12},{27,15}} },
        { OLVEX_AHEADS_LARGE_V3, {{7,0},{10,17},{12,18},{13,12},{16,1},{17,14},{19,11},{21,4},{24,1},{25,6}} },
        { OLVEX_AHEADS_LARGE_V3_TURBO, {{2,4},{2,11},{3,3},{3,6},{3,11},{3,14}} },
    };
    // A std::map silently drops an entry whose key is repeated, so the count catches a preset
    // listed twice.
    ASSERT_EQ(presets.size(), 12u);

    // One load; each preset then gets a state of its own from the context's settings.
    ctx_ptr ctx = load_spec(spec, dtw_params(OLVEX_AHEADS_TINY_EN));
    ASSERT_NE(ctx, nullptr);
    for (const auto & [preset, pairs] : presets) {
        SCOPED_TRACE(preset);
        // The preset is read from the context's settings when a state is made, so changing it here
        // affects the next state without loading the model again.
        ctx->params.dtw_aheads_preset = preset;
        log_capture log;
        state_ptr state(olvex_init_state(ctx.get()));
        ASSERT_NE(state, nullptr) << log.text();
        const olvex_aheads_masks & masks = state->aheads_masks;
        ASSERT_EQ(masks.m.size(), 32u);

        size_t n_bytes = 0;
        for (int il = 0; il < 32; ++il) {
            // Gathers this layer's heads in table order; position r in the list is the mask row
            // expected to select that head.
            std::vector<int> heads;
            for (const auto & [layer, head] : pairs) {
                if (layer == il) heads.push_back(head);
            }
            if (heads.empty()) {
                // A layer without selected heads has a null entry rather than an empty tensor, so
                // code that walks the masks has to check for null.
                EXPECT_EQ(masks.m[il], nullptr) << il;
                continue;
            }
            ASSERT_NE(masks.m[il], nullptr) << il;
            EXPECT_EQ(masks.m[il]->ne[0], 20);
            EXPECT_EQ(masks.m[il]->ne[1], (int64_t) heads.size());
            std::vector<float> want(20 * heads.size(), 0.0f);
            for (size_t r = 0; r < heads.size(); ++r) {
                // Each row has a single 1 at its head's column. For OLVEX_AHEADS_TINY_EN, layer 2
                // has heads 0 and 5, so the 40 floats hold a 1 at 0 * 20 + 0 = 0 and at 1 * 20 + 5
                // = 25.
                want[r * 20 + heads[r]] = 1.0f;
            }
            EXPECT_EQ(read_mask(masks.m[il]), want) << il;
            n_bytes += want.size() * sizeof(float);
        }
        // Every selected head costs one row of 20 floats, 80 bytes. The 8 pairs of
        // OLVEX_AHEADS_TINY_EN therefore give 640 bytes, and the log line must state the same
        // total.
        EXPECT_EQ(aheads_masks_nbytes(masks), n_bytes);
        EXPECT_TRUE(log.contains("olvex_init_state: alignment heads masks size = " + std::to_string(n_bytes) + " B\n"));
    }
}

// Each case must make olvex_init_state return null with two errors: the specific reason, then the
// caller's general one. The messages count layers and heads from 1: head index 2 is reported as
// head 3, and layer 7, the first pair of the large v3 preset, as layer 8.
TEST(OlvexState, HeadSettingsThatDoNotFitTheModelFailStateCreation) {
    model_spec spec = olvex_tools::spec_unit(); // 2 text layers of 2 heads
    static const olvex_ahead bad_head[] = {{0, 2}};
    static const olvex_ahead negative_layer[] = {{-1, 0}};
    static const olvex_ahead negative_head[] = {{1, -1}};
    static const olvex_ahead bad_layer[] = {{2, 0}};

    // The entries start with just a preset; the assignments below fill in the rest by position, so
    // inserting or reordering a case means updating those indexes too. The "custom without heads"
    // case gets no assignment and relies on a head count of zero.
    struct { const char * what; olvex_context_params p; std::string error; } cases[] = {
        { "none", dtw_params(OLVEX_AHEADS_NONE),
          "aheads_masks_init: dtw_aheads_preset should be != DTW_AHEADS_NONE\n" },
        { "large v3 on two layers", dtw_params(OLVEX_AHEADS_LARGE_V3),
          "aheads_masks_init: tried to set alignment head on text layer 8, but model only has 2 text layers\n" },
        { "top 0", dtw_params(OLVEX_AHEADS_N_TOP_MOST),
          "aheads_masks_init: dtw_n_top must be between 1 and 2 for this model.\n" },
        { "top 3", dtw_params(OLVEX_AHEADS_N_TOP_MOST),
          "aheads_masks_init: dtw_n_top must be between 1 and 2 for this model.\n" },
        { "custom without heads", dtw_params(OLVEX_AHEADS_CUSTOM),
          "aheads_masks_init: dtw_aheads.n_heads should be > 0\n" },
        { "custom with a null list", dtw_params(OLVEX_AHEADS_CUSTOM),
          "aheads_masks_init: dtw_aheads.heads unset\n" },
        { "custom head beyond the model", dtw_params(OLVEX_AHEADS_CUSTOM),
          "aheads_masks_init: tried to set alignment head on head 3, but model only has 2 heads\n" },
        { "custom negative layer", dtw_params(OLVEX_AHEADS_CUSTOM),
          "aheads_masks_init: tried to set alignment head on text layer < 0\n" },
        { "custom negative head", dtw_params(OLVEX_AHEADS_CUSTOM),
          "aheads_masks_init: tried to set alignment head on head < 0\n" },
        { "custom layer just past the model", dtw_params(OLVEX_AHEADS_CUSTOM),
          "aheads_masks_init: tried to set alignment head on text layer 3, but model only has 2 text layers\n" },
    };
    cases[2].p.dtw_n_top = 0;
    cases[3].p.dtw_n_top = 3;
    // A count of 1 with a null list gets past the check on the count and reaches the check on the
    // pointer.
    cases[5].p.dtw_aheads = {1, nullptr};
    cases[6].p.dtw_aheads = {1, bad_head};
    cases[7].p.dtw_aheads = {1, negative_layer};
    cases[8].p.dtw_aheads = {1, negative_head};
    cases[9].p.dtw_aheads = {1, bad_layer};

    // The load succeeds with a preset that the first case shows to be unusable, so these settings
    // are checked when a state is made, not when the model is loaded.
    ctx_ptr ctx = load_spec(spec, dtw_params(OLVEX_AHEADS_NONE));
    ASSERT_NE(ctx, nullptr);
    for (auto & c : cases) {
        SCOPED_TRACE(c.what);
        // All cases run on one context, so a failed state creation must also leave that context
        // usable for the next attempt.
        ctx->params = c.p;
        log_capture log;
        EXPECT_EQ(olvex_init_state(ctx.get()), nullptr);
        const auto errors = log.errors();
        ASSERT_EQ(errors.size(), 2u) << log.text();
        EXPECT_EQ(errors[0], c.error);
        EXPECT_EQ(errors[1], "olvex_init_state: aheads_masks_init() failed for alignment heads masks\n");
    }
}

// Covers the two ways of choosing heads without a model preset. With dtw_n_top equal to the layer
// count, both layers take both heads, so each mask is the 2 by 2 identity, read back as 1, 0, 0,
// 1.
TEST(OlvexState, TopMostAndCustomSelections) {
    model_spec spec = olvex_tools::spec_unit();
    olvex_context_params p = dtw_params(OLVEX_AHEADS_N_TOP_MOST);
    p.dtw_n_top = 2; // every head of every layer
    ctx_ptr ctx = load_spec(spec, p, /*with_state=*/true);
    ASSERT_NE(ctx, nullptr);
    for (const vorn_tensor * m : ctx->state->aheads_masks.m) {
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(read_mask(m), (std::vector<float>{1, 0, 0, 1}));
    }

    // A custom list that selects nothing in layer 0 leaves its mask null.
    static const olvex_ahead heads[] = {{1, 1}};
    p = dtw_params(OLVEX_AHEADS_CUSTOM);
    p.dtw_aheads = {1, heads};
    // Assigning to the smart pointer releases the first context once the new one is loaded, so
    // masks from the first part must not be used from here on.
    ctx = load_spec(spec, p, /*with_state=*/true);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->state->aheads_masks.m[0], nullptr);
    ASSERT_NE(ctx->state->aheads_masks.m[1], nullptr);
    // One selected head gives one row; head 1 of 2 sets the second column.
    EXPECT_EQ(read_mask(ctx->state->aheads_masks.m[1]), (std::vector<float>{0, 1}));

    // the per-layer lists the decoder reads
    EXPECT_EQ(get_alignment_heads_by_layer(ctx->params, 1, 2, 2), std::vector<uint32_t>{1});
    // An empty list here corresponds to the null mask of layer 0 above.
    EXPECT_TRUE(get_alignment_heads_by_layer(ctx->params, 0, 2, 2).empty());
}

// The large v3 preset does not fit the two-layer unit model, so making the state fails inside the
// loader. The caller gets null and has no context to free, which leaves the release to the loader.
TEST(OlvexState, LoaderThatCreatesTheStateReleasesTheContextWhenItFails) {
    log_capture log;
    ctx_ptr ctx = load_spec(olvex_tools::spec_unit(), dtw_params(OLVEX_AHEADS_LARGE_V3), /*with_state=*/true);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(log.errors().back(), "olvex_init_state: aheads_masks_init() failed for alignment heads masks\n");
}

// A state whose self-attention cache cannot be allocated is not made: the
// call gives null with the cache's error and goes no further (a state
// without its cache would be handed out and fail on the first decode). The
// allocation is made impossible by a limit on the address space, in a child.
TEST(OlvexState, SelfAttentionCacheThatCannotBeAllocatedFailsTheState) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__aarch64__) || defined(__APPLE__)
    GTEST_SKIP() << "needs an enforced address-space limit on a native, unsanitized build";
#else
    model_spec spec = olvex_tools::spec_unit();
    spec.n_text_ctx = 4096;  // 2 layers of 256 values: a 16 MB cache, the rest of the state a few MB
    spec.n_text_state = 256;
    spec.n_audio_state = 256;
    // Runs in the child process and reports through its return value, so the exit code names the
    // step that failed: 10 for the load, 11 for the limit, 12 for a state made despite it, 13 for
    // a different last error, 14 for going on to the cross cache.
    auto child = [&]() -> int {
        ctx_ptr ctx = load_spec(spec, cpu_params());
        if (ctx == nullptr) {
            return 10;
        }
        // Every lazily made part of the process exists before the limit.
        state_ptr(olvex_init_state(ctx.get()));
        if (!cap_address_space(8u << 20)) {
            return 11;
        }
        // Opened only now, so that the messages of the earlier, successful state cannot satisfy or
        // spoil the checks below.
        log_capture log;
        if (olvex_init_state(ctx.get()) != nullptr) {
            return 12;
        }
        const auto errors = log.errors();
        if (errors.empty() || errors.back() != "olvex_init_state: olvex_kv_cache_init() failed for self-attention cache\n") {
            return 13;
        }
        // The cross cache's size line must be missing, which shows that creation stopped at the
        // self-attention cache.
        return log.contains("kv cross size") ? 14 : 0;
    };
    // The limit stays with the child and cannot starve later tests. _exit ends it with the given
    // code without running exit handlers or static destructors.
    EXPECT_EXIT(_exit(child()), ::testing::ExitedWithCode(0), "");
#endif
}

TEST(OlvexState, SchedulersStayAtTheirReservedSizeThroughWorstCaseRuns) {
    // Several states over one context; each runs its four worst-case graphs
    // after the reservation, and no compute buffer grows.
    ctx_ptr ctx = load_spec(olvex_tools::spec_unit(), cpu_params());
    ASSERT_NE(ctx, nullptr);
    state_ptr state(olvex_init_state(ctx.get()));
    ASSERT_NE(state, nullptr);
    olvex_state & s = *state;

    // Pairs a scheduler with a function that builds its graph. The function is kept instead of a
    // finished graph because every run needs a new one, and the reference makes the size be read
    // from the state's own scheduler.
    struct sched_case {
        const char * name;
        olvex_sched & sched;
        std::function<vorn_cgraph *()> build;
    };
    const int n_text_ctx = ctx->model.hparams.n_text_ctx;
    sched_case cases[] = {
        { "conv",   s.sched_conv,   [&] { return olvex_build_graph_conv(*ctx, s); } },
        { "encode", s.sched_encode, [&] { return olvex_build_graph_encoder(*ctx, s); } },
        { "cross",  s.sched_cross,  [&] { return olvex_build_graph_cross(*ctx, s); } },
        { "decode", s.sched_decode, [&] {
              // Prepares a batch that fills the whole text context. No token list is passed, so
              // the loop below writes the ids itself.
              olvex_batch_prep_legacy(s.batch, nullptr, n_text_ctx, 0, 0);
              for (int i = 0; i < n_text_ctx; ++i) s.batch.token[i] = i;
              return olvex_build_graph_decoder(*ctx, s, s.batch, false, true);
          } },
    };
    for (auto & c : cases) {
        SCOPED_TRACE(c.name);
        const size_t reserved = olvex_sched_size(c.sched);
        // The reported size includes the graph metadata, so it must exceed that part alone for the
        // comparison to say anything about compute buffers.
        EXPECT_GT(reserved, c.sched.meta.size());
        // The second run repeats the whole build, allocate and compute round on buffers already
        // used once, and the size must still not move.
        for (int run = 0; run < 2; ++run) {
            vorn_cgraph * gf = c.build();
            ASSERT_NE(gf, nullptr);
            ASSERT_TRUE(vorn_backend_sched_alloc_graph(c.sched.sched, gf));
            // Inputs get zeros: the sizes, not the values, are under test.
            for (int i = 0; i < vorn_graph_n_nodes(gf); ++i) {
                // Input tensors are reached as sources of the graph's nodes. Unused source slots
                // are null, and inputs without a buffer are skipped. This has to follow the
                // allocation, which gives the tensors their memory; an input shared by several
                // nodes is simply cleared more than once.
                for (vorn_tensor * src : vorn_graph_node(gf, i)->src) {
                    if (src != nullptr && (src->flags & VORN_TENSOR_FLAG_INPUT) && src->buffer != nullptr) {
                        vorn_backend_tensor_memset(src, 0, 0, vorn_nbytes(src));
                    }
                }
            }
            EXPECT_TRUE(vorn_graph_compute_helper(c.sched.sched, gf, 2));
            EXPECT_EQ(olvex_sched_size(c.sched), reserved) << "run " << run;
        }
    }
}

#ifdef VORN_USE_BLAS
// A batch of 32 tokens or more that all ask for logits sends the logits
// product to the BLAS backend, which needs the token embedding as F32: the
// states of one context share one copy, and none keeps a scratch of its size.
TEST(OlvexState, StatesShareOneWidenedTokenEmbedding) {
    // Stays in scope for the whole test, covering the load as well as every decode.
    blas_products_scope on;
    model_spec spec = olvex_tools::spec_unit();
    // The context must hold the 40-token prompt below, which in turn has to reach the 32-token
    // threshold.
    spec.n_text_ctx = 64;
    ctx_ptr ctx = load_spec(spec, cpu_params());
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(ctx->blas_shared, nullptr);
    auto shared = static_cast<vorn_blas_shared_t>(ctx->blas_shared);
    // The size of the embedding once widened to F32, whatever type the model stores it in: four
    // bytes per element.
    const size_t embedding = (size_t) vorn_nelements(ctx->model.d_te) * sizeof(float);

    std::vector<olvex_token> prompt(40);
    // Gives 40 distinct ids from 100 to 100 + 37 * 39 = 1543.
    for (size_t i = 0; i < prompt.size(); ++i) prompt[i] = (olvex_token) (100 + 37 * i);
    const size_t n_vocab = (size_t) olvex_n_vocab(ctx.get());
    // Earlier states stay alive while later ones are made, so by the last round three states use
    // the shared copy at the same time.
    std::vector<state_ptr> states;
    std::vector<float> first;
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        states.emplace_back(olvex_init_state(ctx.get()));
        ASSERT_NE(states.back(), nullptr);
        olvex_state * st = states.back().get();
        olvex_batch_prep_legacy(st->batch, prompt.data(), (int) prompt.size(), 0, 0);
        // Marks every token as wanting logits, so the product has 40 rows and qualifies for the
        // BLAS backend.
        std::fill(st->batch.logits, st->batch.logits + prompt.size(), (int8_t) 1);
        ASSERT_TRUE(olvex_decode_internal(*ctx, *st, st->batch, 1, false, nullptr, nullptr));
        // Logits lie one row of n_vocab per token, so the last token's row starts at 39 * n_vocab.
        const float * last = olvex_get_logits_from_state(st) + (prompt.size() - 1) * n_vocab;
        if (k == 0) {
            first.assign(last, last + n_vocab);
        } else {
            // The comparison is bit for bit: all states run the same prompt through the same
            // shared embedding, so not even rounding may differ.
            EXPECT_EQ(memcmp(last, first.data(), n_vocab * sizeof(float)), 0);
        }
        EXPECT_EQ(vorn_blas_shared_size(shared), embedding);  // one copy, whatever the number of states
        int n_blas = 0;
        for (vorn_backend_t b : st->backends) {
            if (vorn_backend_is_blas(b)) {
                ++n_blas;
                // A scratch as large as the embedding would mean that this state had widened a
                // copy of its own.
                EXPECT_LT(vorn_backend_blas_scratch_size(b), embedding);
            }
        }
        EXPECT_EQ(n_blas, 1);
    }
}
#endif

// Runs one allocated graph twice with different thread counts, then makes a computation fail. The
// first call passes reset as false so that the second can reuse the allocation; the second resets
// the scheduler, so a new graph is built and allocated before the failing run.
TEST(OlvexState, ComputeHelperSetsThreadsAndReportsFailureAsFalse) {
    ctx_ptr ctx = load_spec(olvex_tools::spec_unit(), cpu_params(), /*with_state=*/true);
    ASSERT_NE(ctx, nullptr);
    olvex_sched & sched = ctx->state->sched_conv;
    vorn_cgraph * gf = olvex_build_graph_conv(*ctx, *ctx->state);
    ASSERT_NE(gf, nullptr);
    ASSERT_TRUE(vorn_backend_sched_alloc_graph(sched.sched, gf));
    EXPECT_TRUE(vorn_graph_compute_helper(sched.sched, gf, 3, /*reset=*/false));
    // Without reset the graph stays allocated and runs again.
    EXPECT_TRUE(vorn_graph_compute_helper(sched.sched, gf, 1, /*reset=*/true));

    // An aborted computation is a failure.
    vorn_backend_t cpu = ctx->state->backends.back();
    ASSERT_TRUE(vorn_backend_is_cpu(cpu));
    // The callback answers true at once, which stops the computation. It is set on the CPU
    // backend, the last in the list, and removed at the end so that it does not stay on the
    // state's backend.
    vorn_backend_cpu_set_abort_callback(cpu, [](void *) { return true; }, nullptr);
    gf = olvex_build_graph_conv(*ctx, *ctx->state);
    ASSERT_TRUE(vorn_backend_sched_alloc_graph(sched.sched, gf));
    EXPECT_FALSE(vorn_graph_compute_helper(sched.sched, gf, 1, /*reset=*/false));
    vorn_backend_cpu_set_abort_callback(cpu, nullptr, nullptr);
}

// Releasing null must do nothing, as smart pointers and error paths may hand it over. The rest
// pins the default settings, which callers get without asking: GPU and flash attention on, token
// timestamps off, no heads chosen.
TEST(OlvexState, FreeingNullIsHarmless) {
    olvex_free(nullptr);
    olvex_free_state(nullptr);
    olvex_free_context_params(nullptr);
    olvex_context_params * p = olvex_context_default_params_by_ref();
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->use_gpu);
    EXPECT_TRUE(p->flash_attn);
    EXPECT_EQ(p->gpu_device, 0);
    EXPECT_FALSE(p->dtw_token_timestamps);
    EXPECT_EQ(p->dtw_aheads_preset, OLVEX_AHEADS_NONE);
    EXPECT_EQ(p->dtw_n_top, -1);
    EXPECT_EQ(p->dtw_aheads.n_heads, 0u);
    EXPECT_EQ(p->dtw_aheads.heads, nullptr);
    // 134217728 bytes is 128 * 1024 * 1024.
    EXPECT_EQ(p->dtw_mem_size, 134217728u);
    olvex_free_context_params(p);
}
