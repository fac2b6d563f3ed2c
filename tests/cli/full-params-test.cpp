// Each option the program only hands to the library reaches the run's
// parameters: most show in a transcript only after the first 30-s window
// (-mc, --carry-initial-prompt) or not at all on short clips (-wt), so the
// parameters are checked where they are made.
#include "cli-test-support.h"

#include "full-params.h"
#include "options.h"

#include <cstring>
#include <functional>

using namespace cli_test;

namespace {

// Returns true only for status -1, the parser's answer when the run should go on. The arguments
// are taken by value because the parser wants writable char pointers.
bool parse_into(std::vector<std::string> args, olvex_params & params) {
    args.insert(args.begin(), "olvex-cli");
    std::vector<char *> argv;
    // The pointers are taken after the program name is inserted, since inserting may move the
    // strings. The closing null is not counted in the size passed on.
    for (std::string & a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    const int status = olvex_params_try_parse(static_cast<int>(args.size()), argv.data(), params);
    testing::internal::GetCapturedStderr();
    return status == -1;
}

// A null on either side counts as different, so an option string that never arrived fails the
// check instead of reaching strcmp.
bool same(const char * a, const char * b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

} // namespace

TEST(FullParams, EveryOptionReachesTheLibrary) {
    using full = olvex_full_params;
    // The library's own defaults are the reference for a value the program must leave alone:
    // without -mc, n_max_text_ctx has to equal the one here.
    const full lib = olvex_full_default_params(OLVEX_SAMPLING_GREEDY);
    // Some cases pin how options combine: -owts alone sets max_len to 60 but an explicit -ml 9
    // wins, and -nf brings the temperature step to 0 even when -tpi gave 0.3. Wanted floats are
    // written with the f suffix so that they compare exactly with the stored ones.
    const struct {
        std::vector<std::string> args;
        std::function<bool(const full &)> holds;
    } cases[] = {
        {{}, [&](const full & w) {
             // With no options the program still differs from the greedy defaults above: it picks
             // beam search with width 5 and installs the segment, encoder and abort callbacks. The
             // progress callback stays null until -pp.
             return w.strategy == OLVEX_SAMPLING_BEAM_SEARCH && w.beam_size == 5 && w.best_of == 5 &&
                    w.n_max_text_ctx == lib.n_max_text_ctx &&
                    !w.carry_initial_prompt && !w.token_timestamps && w.max_len == 0 && w.print_timestamps &&
                    !w.print_realtime && w.suppress_regex == nullptr && w.new_segment_callback != nullptr &&
                    w.progress_callback == nullptr && w.encoder_begin_callback != nullptr &&
                    w.abort_callback != nullptr && w.temperature_inc > 0.0f;
         }},
        {{"-t", "3"}, [](const full & w) { return w.n_threads == 3; }},
        {{"-mc", "0"}, [](const full & w) { return w.n_max_text_ctx == 0; }},
        {{"-mc", "7"}, [](const full & w) { return w.n_max_text_ctx == 7; }},
        {{"--prompt", "hello", "--carry-initial-prompt"},
         [](const full & w) { return same(w.initial_prompt, "hello") && w.carry_initial_prompt; }},
        {{"-wt", "0.25"}, [](const full & w) { return w.word_thold == 0.25f; }},
        {{"-ot", "100", "-d", "200"}, [](const full & w) { return w.offset_ms == 100 && w.duration_ms == 200; }},
        {{"-tr", "-l", "de"}, [](const full & w) { return w.translate && same(w.language, "de"); }},
        {{"-dl"}, [](const full & w) { return w.detect_language; }},
        {{"-ps"}, [](const full & w) { return w.print_special; }},
        {{"-pp"}, [](const full & w) { return w.print_progress && w.progress_callback != nullptr; }},
        {{"-nt"}, [](const full & w) { return w.no_timestamps && !w.print_timestamps; }},
        {{"-ml", "5"}, [](const full & w) { return w.max_len == 5 && w.token_timestamps; }},
        {{"-owts"}, [](const full & w) { return w.max_len == 60 && w.token_timestamps; }},
        {{"-owts", "-ml", "9"}, [](const full & w) { return w.max_len == 9; }},
        {{"-ojf"}, [](const full & w) { return w.token_timestamps && w.max_len == 0; }},
        {{"-sow"}, [](const full & w) { return w.split_on_word; }},
        {{"-ac", "256"}, [](const full & w) { return w.audio_ctx == 256; }},
        {{"-debug"}, [](const full & w) { return w.debug_mode; }},
        {{"-tdrz"}, [](const full & w) { return w.tinydiarize; }},
        {{"--suppress-regex", "[0-9]+"}, [](const full & w) { return same(w.suppress_regex, "[0-9]+"); }},
        {{"-sns"}, [](const full & w) { return w.suppress_nst; }},
        {{"-tp", "0.4", "-tpi", "0.3"}, [](const full & w) { return w.temperature == 0.4f && w.temperature_inc == 0.3f; }},
        {{"-tpi", "0.3", "-nf"}, [](const full & w) { return w.temperature_inc == 0.0f; }},
        {{"-et", "2.5", "-lpt", "-0.5", "-nth", "0.3"},
         [](const full & w) { return w.entropy_thold == 2.5f && w.logprob_thold == -0.5f && w.no_speech_thold == 0.3f; }},
        {{"-bo", "3", "-bs", "1"}, [](const full & w) { return w.best_of == 3 && w.strategy == OLVEX_SAMPLING_GREEDY; }},
        {{"-bs", "2"}, [](const full & w) { return w.beam_size == 2 && w.strategy == OLVEX_SAMPLING_BEAM_SEARCH; }},
        {{"--vad", "-vm", "v.bin", "-vt", "0.25", "-vspd", "120", "-vsd", "80", "-vmsd", "9", "-vp", "20", "-vo", "0.5"},
         [](const full & w) {
             // Every VAD option is given in one command line with a value of its own, so two
             // swapped fields would show.
             return w.vad && same(w.vad_model_path, "v.bin") && w.vad_params.threshold == 0.25f &&
                    w.vad_params.min_speech_duration_ms == 120 && w.vad_params.min_silence_duration_ms == 80 &&
                    w.vad_params.max_speech_duration_s == 9.0f && w.vad_params.speech_pad_ms == 20 &&
                    w.vad_params.samples_overlap == 0.5f;
         }},
    };
    for (const auto & c : cases) {
        std::string line;
        for (const std::string & a : c.args) {
            line += a + " ";
        }
        SCOPED_TRACE(line);
        // Fresh parameters for each case, so that no option carries over into the next one.
        olvex_params params;
        // Stops the test at once, because checking parameters from a failed parse would say
        // nothing about the option.
        ASSERT_TRUE(parse_into(c.args, params));
        // user_data points at params, and the library parameters get the address of user_data for
        // the segment callback. Both have to stay alive as long as w is used.
        print_user_data user_data{&params, nullptr, 0};
        const full w = make_full_params(params, user_data, false);
        // w holds plain char pointers for strings such as the prompt and the language, so it is
        // checked while params still exists.
        EXPECT_TRUE(c.holds(w));
        EXPECT_EQ(w.new_segment_callback_user_data, &user_data);
    }

    // A result written to standard output leaves the console to it.
    olvex_params params;
    // Default parameters are enough here: only the last argument differs from the loop, and it
    // alone must remove the segment callback.
    print_user_data user_data{&params, nullptr, 0};
    EXPECT_EQ(make_full_params(params, user_data, true).new_segment_callback, nullptr);
}
