// What a program can ask about a loaded model, the timings of the work
// done, and the build's system information.

#include "olvex-impl.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// A field of the model's header, or -1 after an error line for a null context.
int header_field(const olvex_context * ctx, const char * fn, int32_t olvex_hparams::*field) {
    // The pointer to member picks the field, so the null check is written once for the accessors
    // below. They pass their own __func__ as fn; using __func__ here would put this helper's name
    // in the error line.
    return ctx != nullptr ? ctx->model.hparams.*field : olvex_null_handle(fn, "context", -1);
}

}  // namespace

int olvex_model_n_vocab(olvex_context * ctx) { return header_field(ctx, __func__, &olvex_hparams::n_vocab); }
int olvex_model_n_audio_ctx(olvex_context * ctx) { return header_field(ctx, __func__, &olvex_hparams::n_audio_ctx); }
int olvex_model_n_audio_state(olvex_context * ctx) { return header_field(ctx, __func__, &olvex_hparams::n_audio_state); }
int olvex_model_n_audio_head(olvex_context * ctx) { return header_field(ctx, __func__, &olvex_hparams::n_audio_head); }
int olvex_model_n_audio_layer(olvex_context * ctx) { return header_field(ctx, __func__, &olvex_hparams::n_audio_layer); }
int olvex_model_n_text_ctx(olvex_context * ctx) { return header_field(ctx, __func__, &olvex_hparams::n_text_ctx); }
int olvex_model_n_text_state(olvex_context * ctx) { return header_field(ctx, __func__, &olvex_hparams::n_text_state); }
int olvex_model_n_text_head(olvex_context * ctx) { return header_field(ctx, __func__, &olvex_hparams::n_text_head); }
int olvex_model_n_text_layer(olvex_context * ctx) { return header_field(ctx, __func__, &olvex_hparams::n_text_layer); }
int olvex_model_n_mels(olvex_context * ctx) { return header_field(ctx, __func__, &olvex_hparams::n_mels); }
int olvex_model_ftype(olvex_context * ctx) { return header_field(ctx, __func__, &olvex_hparams::ftype); }
int olvex_model_type(olvex_context * ctx) {
    // The type is kept in the model itself, not in hparams, so this can't go through header_field
    // and repeats the null check.
    return ctx != nullptr ? (int) ctx->model.type : olvex_null_handle(__func__, "context", -1);
}

const char * olvex_model_type_readable(olvex_context * ctx) {
    // A null context gives an empty string instead of a null pointer, so the result can be printed
    // without a check.
    return ctx != nullptr ? olvex_model_type_name(ctx->model.type) : olvex_null_handle(__func__, "context", "");
}

// Reads the vocabulary's own count, whereas olvex_model_n_vocab reads the header's. They are
// separate fields, so don't replace one by the other without checking how both are set.
int olvex_n_vocab(olvex_context * ctx) {
    return ctx != nullptr ? ctx->vocab.n_vocab : olvex_null_handle(__func__, "context", -1);
}
int olvex_n_text_ctx(olvex_context * ctx) { return header_field(ctx, __func__, &olvex_hparams::n_text_ctx); }
int olvex_n_audio_ctx(olvex_context * ctx) { return header_field(ctx, __func__, &olvex_hparams::n_audio_ctx); }
int olvex_is_multilingual(olvex_context * ctx) {
    // Null also gives 0 here, so the result alone does not tell a missing context from a model
    // that is not multilingual; only the error line does.
    return ctx != nullptr ? (ctx->vocab.is_multilingual() ? 1 : 0) : olvex_null_handle(__func__, "context", 0);
}

int olvex_n_len_from_state(olvex_state * state) {
    return state != nullptr ? state->mel.n_len_org : olvex_null_handle(__func__, "state", 0);
}

int olvex_n_len(olvex_context * ctx) {
    if (ctx == nullptr) {
        return olvex_null_handle(__func__, "context", 0);
    }
    // A context can exist without a state of its own. That case gets its own error line but the
    // same 0 as a null context.
    if (ctx->state == nullptr) {
        OLVEX_LOG_ERROR("%s: ERROR state was not loaded.\n", __func__);
        return 0;
    }
    return ctx->state->mel.n_len_org;
}

float * olvex_get_logits(olvex_context * ctx) {
    if (ctx == nullptr) {
        return olvex_null_handle<float *>(__func__, "context", nullptr);
    }
    if (ctx->state == nullptr) {
        OLVEX_LOG_ERROR("%s: ERROR state was not loaded.\n", __func__);
        return nullptr;
    }
    // Points into the state's own buffer, not a copy: the caller must not free it, and it stops
    // being valid once that buffer is reallocated or the state goes away.
    return ctx->state->logits.data();
}

float * olvex_get_logits_from_state(olvex_state * state) {
    return state != nullptr ? state->logits.data() : olvex_null_handle<float *>(__func__, "state", nullptr);
}

struct olvex_timings * olvex_get_timings(olvex_context * ctx) {
    if (ctx == nullptr) {
        return olvex_null_handle<olvex_timings *>(__func__, "context", nullptr);
    }
    // Unlike the getters above, a missing state is not logged here. The caller must check for
    // null, which also stands for a failed allocation.
    if (ctx->state == nullptr) {
        return nullptr;
    }
    // No pointer to this block is kept here, so the caller owns it and releases it with free().
    auto * t = (olvex_timings *) malloc(sizeof(olvex_timings));
    if (t == nullptr) {
        return nullptr;
    }
    const olvex_state & s = *ctx->state;
    // Each value is an average per run, turned from microseconds into milliseconds: 6000 us over 3
    // runs gives 2 ms. The lower bound of 1 avoids a division by zero, so a stage with no time and
    // no runs gives 0.
    t->sample_ms = 1e-3f * s.t_sample_us / std::max(1, s.n_sample);
    t->encode_ms = 1e-3f * s.t_encode_us / std::max(1, s.n_encode);
    t->decode_ms = 1e-3f * s.t_decode_us / std::max(1, s.n_decode);
    t->batchd_ms = 1e-3f * s.t_batchd_us / std::max(1, s.n_batchd);
    t->prompt_ms = 1e-3f * s.t_prompt_us / std::max(1, s.n_prompt);
    return t;
}

void olvex_print_timings(olvex_context * ctx) {
    if (ctx == nullptr) {
        // Called just for its error line; the 0 is a filler, as there is nothing to return.
        olvex_null_handle(__func__, "context", 0);
        return;
    }
    // Taken before any output, so the time spent logging is not counted in the total.
    const int64_t t_end_us = vorn_time_us();

    OLVEX_LOG_INFO("\n");
    OLVEX_LOG_INFO("%s:     load time = %8.2f ms\n", __func__, ctx->t_load_us / 1000.0f);
    // Without a state, just the load and total times are printed.
    if (ctx->state != nullptr) {
        const olvex_state & s = *ctx->state;
        // The raised counts are also the ones printed, so a stage that never ran shows as 1 run.
        const int32_t n_sample = std::max(1, s.n_sample);
        const int32_t n_encode = std::max(1, s.n_encode);
        const int32_t n_decode = std::max(1, s.n_decode);
        const int32_t n_batchd = std::max(1, s.n_batchd);
        const int32_t n_prompt = std::max(1, s.n_prompt);

        OLVEX_LOG_INFO("%s:     fallbacks = %3d p / %3d h\n", __func__, s.n_fail_p, s.n_fail_h);
        OLVEX_LOG_INFO("%s:      mel time = %8.2f ms\n", __func__, s.t_mel_us / 1000.0f);
        OLVEX_LOG_INFO("%s:   sample time = %8.2f ms / %5d runs ( %8.2f ms per run)\n", __func__,
                       1e-3f * s.t_sample_us, n_sample, 1e-3f * s.t_sample_us / n_sample);
        OLVEX_LOG_INFO("%s:   encode time = %8.2f ms / %5d runs ( %8.2f ms per run)\n", __func__,
                       1e-3f * s.t_encode_us, n_encode, 1e-3f * s.t_encode_us / n_encode);
        OLVEX_LOG_INFO("%s:   decode time = %8.2f ms / %5d runs ( %8.2f ms per run)\n", __func__,
                       1e-3f * s.t_decode_us, n_decode, 1e-3f * s.t_decode_us / n_decode);
        OLVEX_LOG_INFO("%s:   batchd time = %8.2f ms / %5d runs ( %8.2f ms per run)\n", __func__,
                       1e-3f * s.t_batchd_us, n_batchd, 1e-3f * s.t_batchd_us / n_batchd);
        OLVEX_LOG_INFO("%s:   prompt time = %8.2f ms / %5d runs ( %8.2f ms per run)\n", __func__,
                       1e-3f * s.t_prompt_us, n_prompt, 1e-3f * s.t_prompt_us / n_prompt);
    }
    // This is elapsed time since t_start_us, including idle time between calls, so it need not
    // equal the sum of the lines above.
    OLVEX_LOG_INFO("%s:    total time = %8.2f ms\n", __func__, (t_end_us - ctx->t_start_us) / 1000.0f);
}

void olvex_reset_timings(olvex_context * ctx) {
    if (ctx == nullptr) {
        olvex_null_handle(__func__, "context", 0);
        return;
    }
    // Restarts the span that olvex_print_timings reports as total. t_load_us is left alone, so the
    // load time is still printed after a reset.
    ctx->t_start_us = vorn_time_us();
    if (ctx->state != nullptr) {
        olvex_state & s = *ctx->state;
        // Times and run counts are cleared together because the averages divide one by the other;
        // clearing just one side would skew them.
        s.t_sample_us = 0;
        s.t_encode_us = 0;
        s.t_decode_us = 0;
        s.t_batchd_us = 0;
        s.t_prompt_us = 0;
        s.t_mel_us    = 0;
        s.t_dtw_us    = 0;
        s.n_sample = 0;
        s.n_encode = 0;
        s.n_decode = 0;
        s.n_batchd = 0;
        s.n_prompt = 0;
        s.n_dtw    = 0;
    }
}

const char * olvex_print_system_info(void) {
    // Built in a local string, so the lock further down is held just for updating the shared copy.
    std::string text;
    text += "OLVEX : ";
    text += "COREML = 0 | ";
    text += "OPENVINO = 0 | ";

    for (size_t i = 0; i < vorn_backend_reg_count(); ++i) {
        vorn_backend_reg_t reg = vorn_backend_reg_get(i);
        // The lookup is by name and its result is cast, so the compiler can't check the signature.
        // A backend without this function is left out entirely, name included.
        auto get_features = (vorn_backend_get_features_t) vorn_backend_reg_get_proc_address(reg, "vorn_backend_get_features");
        if (get_features == nullptr) {
            continue;
        }
        text += vorn_backend_reg_name(reg);
        text += " : ";
        // The list has no length; an entry with a null name ends it. A backend X with feature F of
        // value 1 adds "X : F = 1 | ".
        for (vorn_backend_feature * f = get_features(reg); f != nullptr && f->name != nullptr; ++f) {
            text += f->name;
            text += " = ";
            // Appending a null char pointer to a std::string is undefined, so a missing value
            // becomes empty text.
            text += f->value ? f->value : "";
            text += " | ";
        }
    }

    // One text for the process: an earlier caller's pointer stays valid and
    // sees the latest text; the lock keeps two callers from racing on it.
    static std::mutex mutex;
    static char * shared = nullptr;
    // Size in bytes of the block behind shared; the two must change together and under the lock.
    static size_t capacity = 0;
    std::lock_guard<std::mutex> lock(mutex);
    // The extra 1 is for the terminating zero, which size() leaves out.
    if (shared == nullptr || text.size() + 1 > capacity) {
        // Grown rarely and generously, so the pointer almost never moves.
        const size_t want = std::max<size_t>(1 << 16, 2 * (text.size() + 1));
        // With a null pointer realloc acts as malloc, so this covers the first call too. The
        // result goes into a separate variable because a failed realloc leaves the old block
        // allocated, and shared must still point to it.
        char * grown = (char *) realloc(shared, want);
        if (grown == nullptr) {
            // After a failure the previous text is returned, or an empty literal if there is none,
            // so the result is never null.
            return shared ? shared : "";
        }
        if (shared == nullptr) {
            // A new block has indeterminate contents, and the strcmp below needs a terminated
            // string. A grown block already holds the old text.
            grown[0] = '\0';
        }
        shared = grown;
        capacity = want;
    }
    // An unchanged text is not written again, so callers reading through an earlier pointer,
    // without the lock, see no write in that case.
    if (strcmp(shared, text.c_str()) != 0) {
        memcpy(shared, text.c_str(), text.size() + 1);
    }
    return shared;
}

int olvex_ctx_init_openvino_encoder_with_state(olvex_context * ctx, olvex_state * state, const char * model_path,
                                               const char * device, const char * cache_dir) {
    (void) ctx; (void) state; (void) model_path; (void) device; (void) cache_dir;
    // No argument is read, so null pointers are accepted, and each call gives 1. This goes with
    // the fixed "OPENVINO = 0" in the system information.
    return 1;
}

int olvex_ctx_init_openvino_encoder(olvex_context * ctx, const char * model_path, const char * device, const char * cache_dir) {
    // The context is checked before its state is read, so a null context is passed on as a null
    // state.
    return olvex_ctx_init_openvino_encoder_with_state(ctx, ctx ? ctx->state : nullptr, model_path, device, cache_dir);
}
