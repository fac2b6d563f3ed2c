// The program: parses the options, loads the model once, transcribes every
// input file with the live transcript on standard output, and writes the
// selected result files beside each input.
#include "common.h"
#include "common_olvex.h"
#include "console.h"
#include "grammar-parser.h"
#include "olvex.h"
#include "options.h"
#include "results.h"
#include "vorn-backend.h"
#include "writers/writers.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

struct context_deleter {
    void operator()(olvex_context * ctx) const { olvex_free(ctx); }
};
using context_ptr = std::unique_ptr<olvex_context, context_deleter>;

// Where an escaping exception came from decides the exit status.
enum class phase { start_up, loading, transcribing };
phase current_phase = phase::start_up;

struct dtw_preset {
    const char * name;
    olvex_alignment_heads_preset preset;
};

const dtw_preset dtw_presets[] = {
    {"tiny.en", OLVEX_AHEADS_TINY_EN},     {"tiny", OLVEX_AHEADS_TINY},
    {"base.en", OLVEX_AHEADS_BASE_EN},     {"base", OLVEX_AHEADS_BASE},
    {"small.en", OLVEX_AHEADS_SMALL_EN},   {"small", OLVEX_AHEADS_SMALL},
    {"medium.en", OLVEX_AHEADS_MEDIUM_EN}, {"medium", OLVEX_AHEADS_MEDIUM},
    {"large.v1", OLVEX_AHEADS_LARGE_V1},   {"large.v2", OLVEX_AHEADS_LARGE_V2},
    {"large.v3", OLVEX_AHEADS_LARGE_V3},   {"large.v3.turbo", OLVEX_AHEADS_LARGE_V3_TURBO},
};

olvex_full_params make_full_params(const olvex_params & params, print_user_data & user_data, bool is_stdout) {
    olvex_full_params wp = olvex_full_default_params(OLVEX_SAMPLING_GREEDY);
    wp.strategy = params.beam_size > 1 ? OLVEX_SAMPLING_BEAM_SEARCH : OLVEX_SAMPLING_GREEDY;
    wp.n_threads = params.n_threads;
    if (params.max_context >= 0) {
        wp.n_max_text_ctx = params.max_context;
    }
    wp.offset_ms = params.offset_t_ms;
    wp.duration_ms = params.duration_ms;
    wp.translate = params.translate;
    wp.detect_language = params.detect_language;
    wp.language = params.language.c_str();
    wp.print_special = params.print_special;
    wp.print_progress = params.print_progress;
    wp.print_realtime = false;
    wp.print_timestamps = !params.no_timestamps;
    wp.no_timestamps = params.no_timestamps;
    wp.token_timestamps = params.output_wts || params.output_json_full || params.max_len > 0;
    wp.word_thold = params.word_thold;
    wp.max_len = params.output_wts && params.max_len == 0 ? 60 : params.max_len;
    wp.split_on_word = params.split_on_word;
    wp.audio_ctx = params.audio_ctx;
    wp.debug_mode = params.debug_mode;
    wp.tinydiarize = params.tinydiarize;
    wp.suppress_regex = params.suppress_regex.empty() ? nullptr : params.suppress_regex.c_str();
    wp.initial_prompt = params.prompt.c_str();
    wp.carry_initial_prompt = params.carry_initial_prompt;
    wp.suppress_nst = params.suppress_nst;
    wp.temperature = params.temperature;
    wp.temperature_inc = params.no_fallback ? 0.0f : params.temperature_inc;
    wp.entropy_thold = params.entropy_thold;
    wp.logprob_thold = params.logprob_thold;
    wp.no_speech_thold = params.no_speech_thold;
    wp.best_of = params.best_of;
    wp.beam_size = params.beam_size;
    wp.vad = params.vad;
    wp.vad_model_path = params.vad_model.c_str();
    wp.vad_params.threshold = params.vad_threshold;
    wp.vad_params.min_speech_duration_ms = params.vad_min_speech_duration_ms;
    wp.vad_params.min_silence_duration_ms = params.vad_min_silence_duration_ms;
    wp.vad_params.max_speech_duration_s = params.vad_max_speech_duration_s;
    wp.vad_params.speech_pad_ms = params.vad_speech_pad_ms;
    wp.vad_params.samples_overlap = params.vad_samples_overlap;
    wp.new_segment_callback = is_stdout ? nullptr : olvex_print_segment_callback;
    wp.new_segment_callback_user_data = &user_data;
    if (params.print_progress) {
        wp.progress_callback = olvex_print_progress_callback;
        wp.progress_callback_user_data = &user_data;
    }
    wp.encoder_begin_callback = cli_encoder_begin_callback;
    wp.encoder_begin_callback_user_data = &encoder_abort_flag;
    wp.abort_callback = cli_abort_callback;
    wp.abort_callback_user_data = &compute_abort_flag;
    return wp;
}

// The parsed grammar and what the library gets of it; it lives for the
// whole run, since every transcription reads its rules.
struct grammar_setup {
    grammar_parser::parse_state parsed;
    std::vector<const olvex_grammar_element *> rules; // empty: decode without a grammar
    size_t start_rule = 0;
};

// The grammar text is the content of the file named by --grammar when one
// opens, else the option's text itself. Everything wrong with it ends the
// program before the model is loaded.
int prepare_grammar(const olvex_params & params, grammar_setup & g) {
    std::string text;
    if (FILE * f = std::fopen(params.grammar.c_str(), "rb")) {
        char buf[4096];
        size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            text.append(buf, n);
        }
        const bool failed = std::ferror(f) != 0;
        std::fclose(f);
        if (failed) {
            std::fprintf(stderr, "error: failed to read grammar file '%s'\n", params.grammar.c_str());
            return CLI_EXIT_GRAMMAR;
        }
    } else {
        text = params.grammar;
    }
    g.parsed = grammar_parser::parse(text.c_str());
    if (g.parsed.rules.empty()) {
        std::fprintf(stderr, "error: failed to parse grammar \"%s\"\n", params.grammar.c_str());
        return CLI_EXIT_GRAMMAR;
    }
    std::fprintf(stderr, "%s: grammar:\n", "main");
    grammar_parser::print_grammar(stderr, g.parsed);
    std::fprintf(stderr, "\n");
    if (params.grammar_rule.empty()) {
        std::fprintf(stderr, "%s: warning: no --grammar-rule given - the grammar is not used\n", "main");
        return CLI_EXIT_OK;
    }
    // Only a rule that has a definition can start decoding.
    const auto it = g.parsed.symbol_ids.find(params.grammar_rule);
    if (it == g.parsed.symbol_ids.end() || it->second >= g.parsed.rules.size() ||
        g.parsed.rules[it->second].empty()) {
        std::fprintf(stderr, "error: grammar rule '%s' not found\n", params.grammar_rule.c_str());
        return CLI_EXIT_GRAMMAR;
    }
    g.rules = g.parsed.c_rules();
    g.start_rule = it->second;
    return CLI_EXIT_OK;
}

// A usable grammar steers beam search.
void apply_grammar(const olvex_params & params, grammar_setup & g, olvex_full_params & wp) {
    if (g.rules.empty()) {
        return;
    }
    wp.strategy = OLVEX_SAMPLING_BEAM_SEARCH;
    wp.grammar_rules = g.rules.data();
    wp.n_grammar_rules = g.rules.size();
    wp.start_rule_index = g.start_rule;
    wp.grammar_penalty = params.grammar_penalty;
}

void print_processing(const olvex_params & params, const std::string & path, size_t n_samples) {
    std::fprintf(stderr, "\n");
    std::fprintf(stderr, "system_info: n_threads = %d / %d | %s\n", params.n_threads * params.n_processors,
                 static_cast<int>(std::thread::hardware_concurrency()), olvex_print_system_info());
    std::fprintf(stderr, "\n");
    std::fprintf(stderr,
                 "%s: processing '%s' (%d samples, %.1f sec), %d threads, %d processors, %d beams + best of %d, "
                 "lang = %s, task = %s, %stimestamps = %d ...\n",
                 "main", path.c_str(), static_cast<int>(n_samples), static_cast<float>(n_samples) / COMMON_SAMPLE_RATE,
                 params.n_threads, params.n_processors, params.beam_size, params.best_of, params.language.c_str(),
                 params.translate ? "translate" : "transcribe", params.tinydiarize ? "tdrz = 1, " : "",
                 params.no_timestamps ? 0 : 1);
    if (params.print_colors) {
        std::fprintf(stderr, "%s: color scheme: red (low confidence), yellow (medium), green (high confidence)\n",
                     "main");
    } else if (params.print_confidence) {
        std::fprintf(stderr,
                     "%s: confidence: highlighted (low confidence), underlined (medium), dim (high confidence)\n",
                     "main");
    }
    std::fprintf(stderr, "\n");
}

// Writes every selected format of one file's run. False when any selected
// result could not be written.
bool write_results(olvex_context * ctx, fout_factory & fout, const olvex_params & params, const std::string & input,
                   const std::vector<float> & pcmf32, const std::vector<std::vector<float>> & pcmf32s) {
    const bool any = params.output_txt || params.output_vtt || params.output_srt || params.output_wts ||
                     params.output_csv || params.output_json || params.output_lrc || params.log_score;
    if (!any) {
        return true;
    }
    const run_result run = collect_run(ctx);
    const writer_input in{run, params, pcmf32s};
    bool ok = true;

    // Opens, writes and moves one format into place.
    auto write = [&](bool selected, const char * ext, const char * name, auto && body) {
        if (!selected) {
            return;
        }
        if (!fout.open(ext, name)) {
            // Standard output taking a single format is a note, not a failure.
            ok = ok && fout.is_stdout;
            return;
        }
        if (!body(fout.stream())) {
            ok = false;
            return;
        }
        if (!fout.commit()) {
            ok = false;
            return;
        }
        if (std::strcmp(name, "output_wts") == 0) {
            std::fprintf(stderr, "# %s: run 'source %s' to generate karaoke video\n", name, fout.path().c_str());
        }
    };
    auto plain = [&](void (*writer)(std::ostream &, const writer_input &)) {
        return [&in, writer](std::ostream & out) {
            writer(out, in);
            return true;
        };
    };

    write(params.output_txt, ".txt", "output_txt", plain(output_txt));
    write(params.output_vtt, ".vtt", "output_vtt", plain(output_vtt));
    write(params.output_srt, ".srt", "output_srt", plain(output_srt));
    write(params.output_wts, ".wts", "output_wts",
          [&](std::ostream & out) { return output_wts(out, in, input, pcmf32.size()); });
    write(params.output_csv, ".csv", "output_csv", plain(output_csv));
    write(params.output_json, ".json", "output_json", [&](std::ostream & out) {
        output_json(out, in, collect_model_info(ctx));
        return true;
    });
    write(params.output_lrc, ".lrc", "output_lrc", plain(output_lrc));
    write(params.log_score, ".score.txt", "output_score", plain(output_score));
    return ok;
}

int run(int argc, char ** argv) {
    vorn_backend_load_all();

    std::vector<std::string> args(argv, argv + argc);
    if (!expand_response_file(args)) {
        return CLI_EXIT_RESPONSE_FILE;
    }
    std::vector<char *> arg_ptrs;
    for (std::string & a : args) {
        arg_ptrs.push_back(a.data());
    }
    arg_ptrs.push_back(nullptr);
    const int n_args = static_cast<int>(args.size());
    char ** arg_v = arg_ptrs.data();

    olvex_params params;
    const int parse_status = olvex_params_try_parse(n_args, arg_v, params);
    if (parse_status >= 0) {
        return parse_status;
    }

    // Inputs that cannot be opened are reported and dropped; each remaining
    // input keeps the output base given at its own position.
    struct input_file {
        std::string path;
        std::string base;
    };
    std::vector<input_file> inputs;
    for (size_t i = 0; i < params.fname_inp.size(); ++i) {
        const std::string & path = params.fname_inp[i];
        if (path != "-" && !is_file_exist(path)) {
            std::fprintf(stderr, "error: input file not found '%s'\n", path.c_str());
            continue;
        }
        const std::string base = i < params.fname_out.size() && !params.fname_out[i].empty() ? params.fname_out[i] : path;
        inputs.push_back({path, base});
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "error: no input files specified\n");
        olvex_print_usage(n_args, arg_v, params);
        return CLI_EXIT_USAGE;
    }
    if (params.language != "auto" && olvex_lang_id(params.language.c_str()) == -1) {
        std::fprintf(stderr, "error: unknown language '%s'\n", params.language.c_str());
        olvex_print_usage(n_args, arg_v, params);
        return CLI_EXIT_USAGE;
    }
    if (params.diarize && params.tinydiarize) {
        std::fprintf(stderr, "error: cannot use both --diarize and --tinydiarize\n");
        olvex_print_usage(n_args, arg_v, params);
        return CLI_EXIT_USAGE;
    }
    if (params.vad && params.vad_model.empty()) {
        // Without a model the pre-filter could only fail once the transcription has begun.
        std::fprintf(stderr, "error: --vad requires a VAD model file (-vm)\n");
        olvex_print_usage(n_args, arg_v, params);
        return CLI_EXIT_USAGE;
    }
    if (params.no_prints) {
        olvex_log_set(cb_log_disable, nullptr);
    }

    grammar_setup grammar;
    if (!params.grammar.empty()) {
        const int status = prepare_grammar(params, grammar);
        if (status != CLI_EXIT_OK) {
            return status;
        }
    }

    olvex_context_params cparams = olvex_context_default_params();
    cparams.use_gpu = params.use_gpu;
    cparams.flash_attn = params.flash_attn;
    cparams.gpu_device = params.gpu_device;
    if (!params.dtw.empty()) {
        const dtw_preset * found = nullptr;
        for (const dtw_preset & p : dtw_presets) {
            if (params.dtw == p.name) {
                found = &p;
            }
        }
        if (!found) {
            std::fprintf(stderr, "error: unknown DTW preset '%s'\n", params.dtw.c_str());
            return CLI_EXIT_MODEL;
        }
        cparams.dtw_token_timestamps = true;
        cparams.dtw_aheads_preset = found->preset;
    }

    current_phase = phase::loading;
    context_ptr ctx(olvex_init_from_file_with_params(params.model.c_str(), cparams));
    if (!ctx) {
        std::fprintf(stderr, "error: failed to initialize olvex context\n");
        return CLI_EXIT_MODEL;
    }
    olvex_ctx_init_openvino_encoder(ctx.get(), nullptr, params.openvino_encode_device.c_str(), nullptr);

    current_phase = phase::transcribing;
    bool any_decoded = false;
    bool outputs_ok = true;
    for (const input_file & input : inputs) {
        fout_factory fout(input.base);
        if (fout.is_stdout) {
            params.print_progress = false;
        }
        std::vector<float> pcmf32;
        std::vector<std::vector<float>> pcmf32s;
        if (!read_audio_data(input.path, pcmf32, pcmf32s, params.diarize)) {
            std::fprintf(stderr, "error: failed to read audio file '%s'\n", input.path.c_str());
            continue;
        }
        any_decoded = true;

        if (!olvex_is_multilingual(ctx.get()) && (params.language != "en" || params.translate)) {
            params.language = "en";
            params.translate = false;
            std::fprintf(stderr, "%s: WARNING: model is not multilingual, ignoring language and translation options\n",
                         "main");
        }
        if (params.detect_language) {
            params.language = "auto";
        }
        if (!params.no_prints) {
            print_processing(params, input.path, pcmf32.size());
        }

        print_user_data user_data{&params, &pcmf32s, 0};
        olvex_full_params wparams = make_full_params(params, user_data, fout.is_stdout);
        apply_grammar(params, grammar, wparams);
        if (olvex_full_parallel(ctx.get(), wparams, pcmf32.data(), static_cast<int>(pcmf32.size()),
                                params.n_processors) != 0) {
            std::fprintf(stderr, "%s: failed to process audio\n", arg_v[0]);
            return CLI_EXIT_TRANSCRIPTION;
        }

        outputs_ok = write_results(ctx.get(), fout, params, input.path, pcmf32, pcmf32s) && outputs_ok;
        if (fout.is_stdout && !fout.used_stdout) {
            std::fprintf(stderr, "warning: '--output-file -' used without any other '--output-*'");
        }
    }

    if (!params.no_prints) {
        olvex_print_timings(ctx.get());
    }
    if (!any_decoded) {
        return CLI_EXIT_NO_AUDIO;
    }
    return outputs_ok ? CLI_EXIT_OK : CLI_EXIT_OUTPUT;
}

int failed_with_exception(const char * what) {
    const bool loading = current_phase != phase::transcribing;
    std::fprintf(stderr, "error: %s failed: %s\n", loading ? "loading the model" : "transcription", what);
    return loading ? CLI_EXIT_MODEL : CLI_EXIT_TRANSCRIPTION;
}

} // namespace

int main(int argc, char ** argv) {
    // The library reports its failures by return values, but a few are
    // raised as C++ exceptions; they end the program with the status of the
    // step that failed, after the context has been released by unwinding.
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        return failed_with_exception("out of memory");
    } catch (const std::exception & e) {
        return failed_with_exception(e.what());
    } catch (...) {
        return failed_with_exception("unknown error");
    }
}
