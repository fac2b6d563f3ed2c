// The speech model on the GPU device (the stand-in, switched on for this
// program by VORN_METAL_STANDIN=1): the scheduler places the encoder and
// decoder graphs wholly on the GPU; the first-step logits stay within the
// reference's tolerance; greedy decoding gives the reference token ids of
// every clip, each clip once, with flash attention on or off; the demo model
// quantised to q8_0 and q4_0 transcribes as on the CPU. A graph node the GPU
// cannot yet compute skips the tests that need the whole graph there, naming
// the operators still left to the CPU; the run without flash attention takes
// whatever the GPU computes and leaves the rest to the CPU. Times per window
// and per token are printed beside the CPU's (not under the sanitizers).
//
// Every clip costs a whole 30-s window on the stand-in, which runs each GPU
// thread as a fiber: the clips are shared out between the variants rather
// than repeated, and the dispatches run on two workers, enough to exercise
// threadgroups side by side without crowding the other tests of a parallel
// run.

#include "olvex-impl.h"
#include "olvex-model-quantize.h"
#include "refdata.h"
#include "scratch-dir.h"
#include "transcribe-reference.h"
#include "whole-model-clips.h"

#include "vorn-backend.h"
#include "platform/metal/exec.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>

using namespace olvex_test;

namespace {

// The shortest clip: the quantised models transcribe it.
const char * const k_shortest_clip = "clip04.wav";

// The clips the run with flash attention transcribes in the plain build;
// the run without it takes the others, so that together they cover every
// clip once. The split evens out the two tests' times (the one with flash
// attention costs more per clip), so that neither holds up a parallel run.
bool flash_clip(const std::string & clip) {
    return clip == "clip01.wav" || clip == "clip03.wav";
}

// Two stand-in workers for every test of the program.
class two_workers : public ::testing::Environment {
  public:
    void SetUp() override {
        vorn_gpu::exec_options o = vorn_gpu::get_exec_options();
        o.workers = 2;
        vorn_gpu::set_exec_options(o);
    }
};
const ::testing::Environment * const k_two_workers = ::testing::AddGlobalTestEnvironment(new two_workers);

olvex_context_params gpu_params(bool flash = true) {
    olvex_context_params p = olvex_context_default_params();
    p.use_gpu = true;
    p.gpu_device = 0;
    p.flash_attn = flash;
    return p;
}

vorn_backend_dev_t gpu_device() {
    for (size_t i = 0; i < vorn_backend_dev_count(); ++i) {
        vorn_backend_dev_t d = vorn_backend_dev_get(i);
        if (vorn_backend_dev_type(d) == VORN_BACKEND_DEVICE_TYPE_GPU) return d;
    }
    return nullptr;
}

// The operators (with their types) of the speech graphs that the GPU device
// refuses, and how many nodes each covers.
std::map<std::string, int> cpu_fallback_ops(olvex_context * ctx, vorn_backend_dev_t dev) {
    std::map<std::string, int> left;
    olvex_state & st = *ctx->state;
    auto scan = [&](vorn_cgraph * g) {
        if (!g) return;
        for (int i = 0; i < vorn_graph_n_nodes(g); ++i) {
            vorn_tensor * n = vorn_graph_node(g, i);
            const vorn_op op = n->op;
            if (op == VORN_OP_NONE || op == VORN_OP_RESHAPE || op == VORN_OP_VIEW || op == VORN_OP_PERMUTE ||
                op == VORN_OP_TRANSPOSE || vorn_backend_dev_supports_op(dev, n)) {
                continue;
            }
            std::string key = vorn_op_desc(n);
            key += "(";
            for (int s = 0; s < 3 && n->src[s]; ++s) key += std::string(s ? "," : "") + vorn_type_name(n->src[s]->type);
            key += std::string(")->") + vorn_type_name(n->type);
            left[key]++;
        }
    };
    scan(olvex_build_graph_conv(*ctx, st));
    scan(olvex_build_graph_encoder(*ctx, st));
    scan(olvex_build_graph_cross(*ctx, st));
    // the state's batch still holds the worst case its scheduler was sized for
    scan(olvex_build_graph_decoder(*ctx, st, st.batch, false, true));
    return left;
}

std::string describe(const std::map<std::string, int> & left) {
    std::string s;
    for (const auto & [op, n] : left) s += (s.empty() ? "" : ", ") + op + " x" + std::to_string(n);
    return s;
}

// Skips the current test, naming what still runs on the CPU, unless the
// GPU takes every node of the speech graphs.
#define SKIP_UNLESS_WHOLLY_ON_THE_GPU(ctx)                                                                  \
    do {                                                                                                   \
        vorn_backend_dev_t dev_ = gpu_device();                                                            \
        if (!dev_) GTEST_SKIP() << "no GPU device: the stand-in is switched on by VORN_METAL_STANDIN=1";  \
        const auto left_ = cpu_fallback_ops((ctx), dev_);                                                  \
        if (!left_.empty()) GTEST_SKIP() << "operators without a GPU kernel yet: " << describe(left_);   \
    } while (0)

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<int> top5(const float * v, int n) {
    std::vector<int> idx(n);
    for (int i = 0; i < n; ++i) idx[i] = i;
    std::partial_sort(idx.begin(), idx.begin() + 5, idx.end(), [&](int a, int b) { return v[a] > v[b]; });
    idx.resize(5);
    return idx;
}

// Greedy token ids per window of one clip.
std::vector<std::vector<int32_t>> window_ids(olvex_context * ctx, const std::string & clip) {
    const std::vector<float> pcm = read_clip(clip);
    window_tokens wt;
    olvex_full_params p = greedy_no_fallback();
    p.encoder_begin_callback = &window_tokens::on_encoder_begin;
    p.encoder_begin_callback_user_data = &wt;
    EXPECT_EQ(olvex_full(ctx, p, pcm.data(), (int) pcm.size()), 0) << clip;
    wt.take(*ctx->state);
    return wt.windows;
}

} // namespace

TEST(TranscribeGpu, SpeechGraphsRunWhollyOnTheGpuWithinTheLogitTolerance) {
    vorn_backend_dev_t dev = gpu_device();
    ASSERT_NE(dev, nullptr) << "the stand-in GPU is not registered";
    ctx_ptr ctx(olvex_init_from_file_with_params(demo_model_path().c_str(), gpu_params()));
    ASSERT_NE(ctx, nullptr);
    const auto left = cpu_fallback_ops(ctx.get(), dev);
    std::printf("[ GPU      ] operators left to the CPU: %s\n", left.empty() ? "none" : describe(left).c_str());
    if (!left.empty()) GTEST_SKIP() << "operators without a GPU kernel yet: " << describe(left);

    const std::vector<float> pcm = refdata::wav_pcm16(refdata::clip01());
    ASSERT_FALSE(pcm.empty());
    ASSERT_EQ(olvex_pcm_to_mel(ctx.get(), pcm.data(), (int) pcm.size(), 4), 0);
    double t0 = now_ms();
    ASSERT_EQ(olvex_encode(ctx.get(), 0, 4), 0);
    const double t_window = now_ms() - t0;
    // one split each: no node of these graphs went to the CPU
    olvex_state & st = *ctx->state;
    EXPECT_EQ(vorn_backend_sched_get_n_splits(st.sched_conv.sched), 1);
    EXPECT_EQ(vorn_backend_sched_get_n_splits(st.sched_encode.sched), 1);
    EXPECT_EQ(vorn_backend_sched_get_n_splits(st.sched_cross.sched), 1);

    const olvex_token sot = olvex_token_sot(ctx.get());
    t0 = now_ms();
    ASSERT_EQ(olvex_decode(ctx.get(), &sot, 1, 0, 4), 0);
    const double t_token = now_ms() - t0;
    EXPECT_EQ(vorn_backend_sched_get_n_splits(st.sched_decode.sched), 1);

    const std::vector<float> expected = refdata::floats(refdata::oracle("clip01.logits-f16.f32"));
    const int n_vocab = olvex_n_vocab(ctx.get());
    ASSERT_EQ((size_t) n_vocab, expected.size());
    const float * logits = olvex_get_logits(ctx.get());
    double worst = 0;
    for (int i = 0; i < n_vocab; ++i) worst = std::max(worst, (double) std::fabs(logits[i] - expected[i]));
    std::printf("[ GPU      ] first-step logits: max abs difference %.5f (bound 0.02)\n", worst);
    EXPECT_LT(worst, 0.02);
    EXPECT_EQ(top5(logits, n_vocab), top5(expected.data(), n_vocab));
    if (!test_clips::k_all_clips) return;  // a sanitizer's times say nothing

    // the CPU's figures for the same steps, printed beside the GPU's
    ctx_ptr cpu(olvex_init_from_file_with_params(demo_model_path().c_str(), cpu_params()));
    ASSERT_NE(cpu, nullptr);
    ASSERT_EQ(olvex_pcm_to_mel(cpu.get(), pcm.data(), (int) pcm.size(), 4), 0);
    t0 = now_ms();
    ASSERT_EQ(olvex_encode(cpu.get(), 0, 4), 0);
    const double c_window = now_ms() - t0;
    t0 = now_ms();
    ASSERT_EQ(olvex_decode(cpu.get(), &sot, 1, 0, 4), 0);
    const double c_token = now_ms() - t0;
    std::printf("[ GPU      ] 30-s window %.0f ms (CPU %.0f ms), first token %.1f ms (CPU %.1f ms)\n", t_window, c_window,
                t_token, c_token);
}

TEST(TranscribeGpu, GreedyMatchesTheReferenceWithFlashAttention) {
    ctx_ptr probe(olvex_init_from_file_with_params(demo_model_path().c_str(), gpu_params()));
    ASSERT_NE(probe, nullptr);
    SKIP_UNLESS_WHOLLY_ON_THE_GPU(probe.get());
    probe.reset();
    // its share of the clips in the plain build; the shortest alone under
    // the sanitizers, where the stand-in runs the model ten times slower
    std::vector<std::string> clips;
    if (test_clips::k_all_clips) {
        for (const std::string & c : test_clips::whole_model_clips()) {
            if (flash_clip(c)) clips.push_back(c);
        }
    } else {
        clips = {test_clips::whole_model_clips().front()};
    }
    check_against_reference(demo_model_path(), "model-f16.bin", clips, 0, gpu_params(true));
}

// Runs whatever the GPU takes, the scheduler leaving the rest to the CPU:
// the GPU's copies, lookups, im2col and element-wise kernels inside the
// real model give the reference transcript either way.
TEST(TranscribeGpu, GreedyMatchesTheReferenceWithoutFlashAttention) {
    ctx_ptr probe(olvex_init_from_file_with_params(demo_model_path().c_str(), gpu_params(false)));
    ASSERT_NE(probe, nullptr);
    ASSERT_NE(gpu_device(), nullptr) << "the stand-in GPU is not registered";
    const auto left = cpu_fallback_ops(probe.get(), gpu_device());
    std::printf("[ GPU      ] operators left to the CPU: %s\n", left.empty() ? "none" : describe(left).c_str());
    probe.reset();
    // the clips the run with flash attention leaves out (the shortest alone
    // under the sanitizers): the variants share every kernel but the
    // attention's
    std::vector<std::string> clips;
    for (const std::string & c : test_clips::whole_model_clips()) {
        if (!flash_clip(c)) clips.push_back(c);
    }
    if (!test_clips::k_all_clips) clips = {k_shortest_clip};
    check_against_reference(demo_model_path(), "model-f16.bin", clips, 0, gpu_params(false));
}

TEST(TranscribeGpu, QuantisedModelsTranscribeAsOnTheCpu) {
    // both block types in the plain build; under the sanitizers, where
    // quantising and running the model take minutes, q4_0 alone: its
    // products reach the same block-decoding kernels as q8_0's
    std::vector<vorn_type> types = {VORN_TYPE_Q8_0, VORN_TYPE_Q4_0};
    if (!test_clips::k_all_clips) types = {VORN_TYPE_Q4_0};
    for (vorn_type type : types) {
        SCOPED_TRACE(vorn_type_name(type));
        const test_support::scratch_dir dir;
        const std::string path = (dir / (std::string("demo-gpu-") + vorn_type_name(type) + ".bin")).string();
        std::string err;
        ASSERT_TRUE(olvex_quantize_model_file(demo_model_path(), path, type, &err)) << err;
        ctx_ptr gpu(olvex_init_from_file_with_params(path.c_str(), gpu_params()));
        ASSERT_NE(gpu, nullptr);
        SKIP_UNLESS_WHOLLY_ON_THE_GPU(gpu.get());
        ctx_ptr cpu(olvex_init_from_file_with_params(path.c_str(), cpu_params()));
        ASSERT_NE(cpu, nullptr);
        // the shortest clip: the weights' kernels see the same shapes in every window
        const std::string clip = k_shortest_clip;
        EXPECT_EQ(window_ids(gpu.get(), clip), window_ids(cpu.get(), clip));
    }
}
