#pragma once

// Scripted decoding on generated models: random weights make gibberish, so
// the logits filter callback decides every token (all logits −inf but the
// wanted ones). A script sees the window and the temperature attempt of the
// state it runs on, so parallel chunks and fallbacks can be scripted too.

#include "model-fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

namespace olvex_test {

// A model small enough to decode quickly, with the real vocabulary layout,
// the full 1500 encoder positions (timestamps of 20 ms) and three decoder
// layers (two would force the no-timestamps mode).
inline olvex_tools::model_spec scripted_model_spec() {
    olvex_tools::model_spec s;
    s.n_audio_ctx   = 1500;
    s.n_audio_state = 32;
    s.n_audio_head  = 2;
    s.n_audio_layer = 1;
    s.n_text_ctx    = 128;
    s.n_text_state  = 32;
    s.n_text_head   = 2;
    s.n_text_layer  = 3;
    s.n_mels        = 80;
    s.ftype         = 0;
    return s;
}

// Encoder positions for a scripted run of the driver: the script chooses
// every token, so what the encoder makes of the audio reaches no result of
// such a run, and 64 positions (the first 1.28 s of each 30-s window)
// encode in a twentieth of the time of the model's 1500 (under the Arm
// emulator 0.2 s against 4.7 s a window). Tests of token times by
// alignment, of language detection or of no-speech probabilities, which
// read the encoder's output, keep the model's window.
constexpr int k_driver_audio_ctx = 64;

// Faint noise, reproducible.
inline std::vector<float> noise_seconds(double seconds, uint32_t seed = 7) {
    std::mt19937                          g(seed);
    std::uniform_real_distribution<float> d(-0.01f, 0.01f);
    std::vector<float>                    v((size_t) (seconds * 16000));
    for (float & x : v) {
        x = d(g);
    }
    return v;
}

class decoding_script {
public:
    struct step {
        olvex_state *                   state;     // the state running this step
        int                             window;    // 0, 1, … per state
        int                             attempt;   // temperature attempt within the window
        const olvex_token_data *        tokens;
        int                             n_tokens;
    };
    using rule = std::function<std::vector<std::pair<int32_t, float>>(const step &)>;

    explicit decoding_script(rule r) : rule_(std::move(r)) {}

    // Fill the callbacks of params; the encoder-begin callback counts windows.
    // The graphs run on one thread: the scripted models are tiny, and
    // spinning workers only slow a busy test machine down.
    void install(olvex_full_params & p) {
        p.n_threads                        = 1;
        p.logits_filter_callback           = &decoding_script::filter;
        p.logits_filter_callback_user_data = this;
        p.encoder_begin_callback           = &decoding_script::encoder_begin;
        p.encoder_begin_callback_user_data = this;
    }

    int windows(olvex_state * s) {
        std::lock_guard<std::mutex> lock(m_);
        return per_state_[s].window + 1;
    }
    int attempts(olvex_state * s) {
        std::lock_guard<std::mutex> lock(m_);
        return per_state_[s].attempts;
    }
    int filter_calls() {
        std::lock_guard<std::mutex> lock(m_);
        return calls_;
    }

private:
    struct counters {
        int window   = -1;
        int attempt  = -1;
        int attempts = 0;
    };
    rule                               rule_;
    std::mutex                         m_;
    std::map<olvex_state *, counters>  per_state_;
    int                                calls_ = 0;

    static bool encoder_begin(olvex_context *, olvex_state * state, void * ud) {
        auto *                      self = (decoding_script *) ud;
        std::lock_guard<std::mutex> lock(self->m_);
        auto &                      c = self->per_state_[state];
        c.window++;
        c.attempt = -1;
        return true;
    }

    static void filter(olvex_context * ctx, olvex_state * state, const olvex_token_data * tokens, int n_tokens,
                       float * logits, void * ud) {
        auto * self = (decoding_script *) ud;
        step   st{};
        {
            std::lock_guard<std::mutex> lock(self->m_);
            auto &                      c = self->per_state_[state];
            if (n_tokens == 0) {
                c.attempt++;  // decoder 0's first step: a new temperature attempt
                c.attempts++;
            }
            self->calls_++;
            st = {state, c.window, c.attempt, tokens, n_tokens};
        }
        const int n_vocab = olvex_n_vocab(ctx);
        for (int i = 0; i < n_vocab; ++i) {
            logits[i] = -std::numeric_limits<float>::infinity();
        }
        for (const auto & [id, logit] : self->rule_(st)) {
            logits[id] = logit;
        }
    }
};

// A sequence given in full: the token at each position, then end-of-text.
inline std::vector<std::pair<int32_t, float>> next_of(const std::vector<int32_t> & seq, int n_tokens, int32_t eot) {
    return {{n_tokens < (int) seq.size() ? seq[(size_t) n_tokens] : eot, 0.0f}};
}

// Tests on the scripted model: its bytes are written once per suite, and
// every test loads a fresh context with its state.
class scripted_model_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() { model_bytes() = olvex_tools::model_bytes(scripted_model_spec()); }
    static void TearDownTestSuite() { std::vector<uint8_t>().swap(model_bytes()); }

    void SetUp() override {
        ctx_ = load_bytes(model_bytes(), cpu_params(), true);
        ASSERT_NE(ctx_, nullptr);
        beg = olvex_token_beg(ctx_.get());
        eot = olvex_token_eot(ctx_.get());
    }

    static std::vector<uint8_t> & model_bytes() {
        static std::vector<uint8_t> bytes;
        return bytes;
    }
    olvex_context * ctx() { return ctx_.get(); }
    olvex_state *   state() { return ctx_->state; }

    ctx_ptr ctx_;
    int32_t beg = 0, eot = 0;
};

}  // namespace olvex_test
