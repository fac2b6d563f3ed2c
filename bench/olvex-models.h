#pragma once

// Models for the speech benchmarks: the project's demo model, the F32
// reference beside the repository, and generated tiny (4 x 384) and base
// (6 x 512) models in F16 and F32, loaded on the CPU.

#include "olvex-impl.h"
#include "olvex-model-writer.h"
#include "olvex-model-quantize.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace olvex_bench {

struct model_source {
    std::string name;
    std::string path;                   // a file, or
    std::function<olvex_tools::model_spec()> spec;  // a generated model
    int ftype = 1;
    vorn_type quant = VORN_TYPE_COUNT;  // the file's matrices quantised to this type at load
};

inline bool file_exists(const std::string & p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

inline std::vector<model_source> sources() {
    std::vector<model_source> s;
    const std::string demo = std::string(OLVEX_SOURCE_DIR) + "/models/demo.en-f16.bin";
    const std::string f32 = std::string(OLVEX_SOURCE_DIR) + "/../shared/refmodel/model-f32.bin";
    if (file_exists(demo)) {
        s.push_back({"demo-f16", demo, nullptr, 1});
        s.push_back({"demo-q8_0", demo, nullptr, 7, VORN_TYPE_Q8_0});
        s.push_back({"demo-q4_0", demo, nullptr, 2, VORN_TYPE_Q4_0});
        s.push_back({"demo-q5_0", demo, nullptr, 8, VORN_TYPE_Q5_0});
        s.push_back({"demo-q4_K", demo, nullptr, 12, VORN_TYPE_Q4_K});
        s.push_back({"demo-iq4_nl", demo, nullptr, 19, VORN_TYPE_IQ4_NL});
    }
    if (file_exists(f32)) s.push_back({"demo-f32", f32, nullptr, 0});
    s.push_back({"tiny-f16", "", olvex_tools::spec_tiny, 1});
    s.push_back({"tiny-f32", "", olvex_tools::spec_tiny, 0});
    s.push_back({"base-f16", "", olvex_tools::spec_base, 1});
    s.push_back({"base-f32", "", olvex_tools::spec_base, 0});
    return s;
}

struct ctx_deleter {
    void operator()(olvex_context * c) const { olvex_free(c); }
};
using ctx_ptr = std::unique_ptr<olvex_context, ctx_deleter>;

inline ctx_ptr load(const model_source & src, bool flash) {
    olvex_context_params cp = olvex_context_default_params();
    cp.use_gpu = false;
    cp.flash_attn = flash;
    if (!src.path.empty() && src.quant != VORN_TYPE_COUNT) {
        std::FILE * f = std::fopen(src.path.c_str(), "rb");
        if (f == nullptr) return ctx_ptr(nullptr);
        std::vector<uint8_t> in;
        uint8_t buf[1 << 16];
        for (size_t got; (got = std::fread(buf, 1, sizeof buf, f)) > 0;) in.insert(in.end(), buf, buf + got);
        std::fclose(f);
        std::vector<uint8_t> out;
        std::string err;
        if (!olvex_quantize_model(in, src.quant, out, &err)) {
            std::fprintf(stderr, "%s: %s\n", src.name.c_str(), err.c_str());
            return ctx_ptr(nullptr);
        }
        return ctx_ptr(olvex_init_from_buffer_with_params(out.data(), out.size(), cp));
    }
    if (!src.path.empty()) {
        return ctx_ptr(olvex_init_from_file_with_params(src.path.c_str(), cp));
    }
    olvex_tools::model_spec spec = src.spec();
    spec.ftype = src.ftype;
    std::vector<uint8_t> bytes = olvex_tools::model_bytes(spec);
    return ctx_ptr(olvex_init_from_buffer_with_params(bytes.data(), bytes.size(), cp));
}

// One greedy step of sequence 0 after n_context tokens (whatever the step
// before wrote past them removed); the internal entry point takes the
// thread count as given (the public ones cap it by the usable CPUs).
inline bool decoder_step(olvex_context & ctx, int n_context, int threads) {
    olvex_state & st = *ctx.state;
    olvex_kv_cache_seq_rm(st.kv_self, 0, n_context, -1);
    olvex_batch & b = st.batch;
    b.n_tokens = 1;
    b.token[0] = 300;
    b.pos[0] = n_context;
    b.n_seq_id[0] = 1;
    b.seq_id[0][0] = 0;
    b.logits[0] = 1;
    return olvex_decode_internal(ctx, st, b, threads, false, nullptr, nullptr);
}

// 30 s of a tone over noise, as the encoder's input.
inline std::vector<float> test_audio() {
    std::vector<float> x(30 * 16000);
    uint32_t seed = 3;
    for (size_t i = 0; i < x.size(); i++) {
        seed = seed * 1664525u + 1013904223u;
        x[i] = 0.2f * (float) __builtin_sin(2 * 3.14159265 * 440.0 * i / 16000.0) +
               0.05f * ((float) ((seed >> 8) & 0xffff) / 65536.0f - 0.5f);
    }
    return x;
}

}  // namespace olvex_bench
