// Weight placement: which buffer type of the list each kind of weight
// takes. The CPU device here offers no extra buffer type, so a stand-in
// buffer type plays one: matrix and embedding weights go to it when the
// CPU device takes the probe there, every other weight to plain CPU memory.

#include "fake-backend.h"
#include "log-capture.h"
#include "model-fixtures.h"
#include "placement.h"

using namespace olvex_test;

namespace {

struct probe_case {
    asr_tensor kind;
    vorn_type  type;
    bool       to_extra;
};

} // namespace

TEST(OlvexPlacement, MatricesTakeAnExtraBufferTypeThatPassesTheProbeOthersPlainCpu) {
    fake_buffer_type extra("EXTRA", fake_options{});
    vorn_backend_dev_t cpu = vorn_backend_dev_by_type(VORN_BACKEND_DEVICE_TYPE_CPU);
    ASSERT_NE(cpu, nullptr);
    const buft_list_t list = {{cpu, extra.get()}, {cpu, vorn_backend_cpu_buffer_type()}};

    olvex_hparams hp;
    vorn_init_params params = {64 * vorn_tensor_overhead(), nullptr, true};
    vorn_context * ctx = vorn_init(params);

    const probe_case cases[] = {
        {ASR_TENSOR_ATTN_QUERY_WEIGHT,     VORN_TYPE_F16, true},
        {ASR_TENSOR_MLP_0_WEIGHT,          VORN_TYPE_F32, true},
        {ASR_TENSOR_DEC_TOKEN_EMBD_WEIGHT, VORN_TYPE_F16, true},  // GET_ROWS
        {ASR_TENSOR_DEC_POS_EMBD,          VORN_TYPE_F32, true},  // GET_ROWS
        {ASR_TENSOR_ATTN_QUERY_BIAS,       VORN_TYPE_F32, false}, // ADD
        {ASR_TENSOR_LN_WEIGHT,             VORN_TYPE_F32, false}, // MUL
        {ASR_TENSOR_CONV1_WEIGHT,          VORN_TYPE_F16, false}, // IM2COL
        {ASR_TENSOR_ENC_POS_EMBD,          VORN_TYPE_F32, false}, // ADD
        // a product the CPU cannot compute fails the probe
        {ASR_TENSOR_ATTN_OUT_WEIGHT,       VORN_TYPE_I32, false},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.kind);
        vorn_tensor * w = vorn_new_tensor_2d(ctx, c.type, 64, 64);
        vorn_backend_buffer_type_t chosen = select_weight_buft(hp, w, asr_tensor_op(c.kind), list);
        EXPECT_EQ(chosen, c.to_extra ? extra.get() : vorn_backend_cpu_buffer_type());
        EXPECT_EQ(w->buffer, nullptr) << "the probe leaves no buffer behind";
    }
    EXPECT_EQ(extra.counts.alloc, 0) << "the probe allocates nothing";
    vorn_free(ctx);
}

TEST(OlvexPlacement, ListEndsWithPlainCpuAndHasNoGpuWithoutOne) {
    olvex_context_params p = olvex_context_default_params();
    for (bool use_gpu : {false, true}) {
        p.use_gpu = use_gpu;
        const buft_list_t list = make_buft_list(p);
        ASSERT_FALSE(list.empty());
        EXPECT_EQ(list.back().second, vorn_backend_cpu_buffer_type());
        for (const auto & [dev, buft] : list) {
            EXPECT_EQ(vorn_backend_dev_type(dev), VORN_BACKEND_DEVICE_TYPE_CPU) << "no GPU device on this machine";
        }
    }
}

TEST(OlvexPlacement, KindTableNamesAndOperators) {
    EXPECT_STREQ(asr_tensor_name_pattern(ASR_TENSOR_LN_WEIGHT, ASR_SYSTEM_ENCODER), "encoder.ln_post.weight");
    EXPECT_STREQ(asr_tensor_name_pattern(ASR_TENSOR_LN_POST_BIAS, ASR_SYSTEM_ENCODER), "encoder.ln_post.bias");
    EXPECT_STREQ(asr_tensor_name_pattern(ASR_TENSOR_ATTN_KEY_WEIGHT, ASR_SYSTEM_CROSS), "decoder.blocks.%d.cross_attn.key.weight");
    EXPECT_EQ(asr_tensor_name_pattern(ASR_TENSOR_LN_POST_WEIGHT, ASR_SYSTEM_ENCODER), nullptr);
    EXPECT_EQ(asr_tensor_op(ASR_TENSOR_DEC_TOKEN_EMBD_WEIGHT), VORN_OP_GET_ROWS);
    EXPECT_EQ(asr_tensor_op(ASR_TENSOR_MLP_2_WEIGHT), VORN_OP_MUL_MAT);
    EXPECT_EQ(asr_tensor_op(ASR_TENSOR_CONV2_WEIGHT), VORN_OP_IM2COL);
    EXPECT_EQ(asr_tensor_op(ASR_TENSOR_LN_POST_WEIGHT), VORN_OP_MUL);
}
