// The program: parses the options, loads the model once, transcribes every
// input file with the live transcript on standard output, and writes the
// selected result files beside each input.
#include "common.h"
#include "common_olvex.h"
#include "console.h"
#include "full-params.h"
#include "grammar-parser.h"
#include "olvex.h"
#include "options.h"
#include "results.h"
#include "vorn-backend.h"
#include "writers/writers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <regex>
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

void print_processing(const olvex_params & params, const std::string & path, size_t n_samples, int n_processors) {
    std::fprintf(stderr, "\n");
    std::fprintf(stderr, "system_info: n_threads = %d / %d | %s\n", params.n_threads * n_processors,
                 static_cast<int>(std::thread::hardware_concurrency()), olvex_print_system_info());
    std::fprintf(stderr, "\n");
    std::fprintf(stderr,
                 "%s: processing '%s' (%d samples, %.1f sec), %d threads, %d processors, %d beams + best of %d, "
                 "lang = %s, task = %s, %stimestamps = %d ...\n",
                 "main", path.c_str(), static_cast<int>(n_samples), static_cast<float>(n_samples) / COMMON_SAMPLE_RATE,
                 params.n_threads, n_processors, params.beam_size, params.best_of, params.language.c_str(),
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

// Whether any result format (a file or standard output) is asked for.
bool any_result_format(const olvex_params & params) {
    return params.output_txt || params.output_vtt || params.output_srt || params.output_wts || params.output_csv ||
           params.output_json || params.output_lrc || params.log_score;
}

// Writes every selected format of one file's run. False when any selected
// result could not be written.
bool write_results(olvex_context * ctx, fout_factory & fout, const olvex_params & params, const std::string & input,
                   const std::vector<float> & pcmf32, const std::vector<std::vector<float>> & pcmf32s) {
    if (!any_result_format(params)) {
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

// The number of GPU devices a -dev index may name.
int count_gpu_devices() {
    int n = 0;
    for (size_t i = 0; i < vorn_backend_dev_count(); ++i) {
        const auto type = vorn_backend_dev_type(vorn_backend_dev_get(i));
        n += type == VORN_BACKEND_DEVICE_TYPE_GPU || type == VORN_BACKEND_DEVICE_TYPE_IGPU;
    }
    return n;
}

// Everything about the options that can be known without the model; each
// failure is a usage error with its message printed.
int check_before_loading(const olvex_params & params) {
    if (params.use_gpu && params.gpu_device > 0) {
        const int n_gpus = count_gpu_devices();
        if (params.gpu_device >= n_gpus) {
            std::fprintf(stderr, "error: invalid value '%d' for argument -dev (%s)\n", params.gpu_device,
                         n_gpus == 0 ? "there is no GPU device: leave out -dev or pass -ng"
                                     : ("a GPU device from 0 to " + std::to_string(n_gpus - 1)).c_str());
            return CLI_EXIT_USAGE;
        }
    }
    if (!params.dtw.empty() && params.flash_attn) {
        // The library would switch token timing off and every time would be -1.
        std::fprintf(stderr, "error: -dtw needs flash attention off: add -nfa\n");
        return CLI_EXIT_USAGE;
    }
    if (!params.suppress_regex.empty()) {
        // The library would refuse it only once the model had loaded and the
        // first input been read, as a failed transcription that ends the run
        // (with -np without a word on why). Both compile the same grammar.
        try {
            const std::regex re(params.suppress_regex);
        } catch (const std::regex_error & e) {
            std::fprintf(stderr, "error: invalid value '%s' for argument --suppress-regex (%s)\n",
                         params.suppress_regex.c_str(), e.what());
            return CLI_EXIT_USAGE;
        }
    }
    return CLI_EXIT_OK;
}

// The option values that only the loaded model can check.
int check_after_loading(olvex_context * ctx, const olvex_params & params) {
    const int n_audio_ctx = olvex_model_n_audio_ctx(ctx);
    if (params.audio_ctx > n_audio_ctx) {
        std::fprintf(stderr, "error: invalid value '%d' for argument -ac (a whole number from 0 to %d for this model)\n",
                     params.audio_ctx, n_audio_ctx);
        return CLI_EXIT_USAGE;
    }
    return CLI_EXIT_OK;
}

// After a failed load with token timing asked for: when the model loads
// without it, the preset names alignment heads the model does not have.
int explain_failed_load(const olvex_params & params, olvex_context_params cparams) {
    if (cparams.dtw_token_timestamps) {
        cparams.dtw_token_timestamps = false;
        olvex_log_set(cb_log_disable, nullptr);
        context_ptr bare(olvex_init_from_file_with_params_no_state(params.model.c_str(), cparams));
        if (bare) {
            std::fprintf(stderr,
                         "error: -dtw %s names alignment heads that this model (%d text layers of %d heads) does not "
                         "have: pass the -dtw preset of the model's own size, or leave out -dtw\n",
                         params.dtw.c_str(), olvex_model_n_text_layer(bare.get()), olvex_model_n_text_head(bare.get()));
            return CLI_EXIT_USAGE;
        }
    }
    std::fprintf(stderr, "error: failed to initialize olvex context\n");
    return CLI_EXIT_MODEL;
}

// Chunks transcribed side by side each cost a whole state, and a chunk
// shorter than the model's 30-second window is encoded as a whole window
// all the same: more processors than windows add memory and work, not speed.
int processors_for(const olvex_params & params, size_t n_samples, const std::string & path) {
    const int64_t window = 30 * COMMON_SAMPLE_RATE;
    const int64_t n = static_cast<int64_t>(n_samples);
    const int64_t start = std::min<int64_t>(n, static_cast<int64_t>(params.offset_t_ms) * COMMON_SAMPLE_RATE / 1000);
    int64_t end = n;
    if (params.duration_ms > 0) {
        end = std::min<int64_t>(n, start + static_cast<int64_t>(params.duration_ms) * COMMON_SAMPLE_RATE / 1000);
    }
    const int64_t windows = std::max<int64_t>(1, (end - start + window - 1) / window);
    if (params.n_processors <= windows) {
        return params.n_processors;
    }
    std::fprintf(stderr, "main: warning: -p %d is more than the %lld 30-second window%s of '%s': using %lld\n",
                 params.n_processors, static_cast<long long>(windows), windows == 1 ? "" : "s", path.c_str(),
                 static_cast<long long>(windows));
    return static_cast<int>(windows);
}

// The output base of the input at position i: its -of name when one was
// given at that position, else the input's own path. Standard input without
// a name sends its results to standard output; with no result format
// selected it prints its live transcript like any file.
std::string output_base(const olvex_params & params, size_t i) {
    if (i < params.fname_out.size() && !params.fname_out[i].empty()) {
        return params.fname_out[i];
    }
    const std::string & path = params.fname_inp[i];
    return path == "-" && !any_result_format(params) ? std::string("(standard input)") : path;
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
    // From here on the libraries log nothing with -np, the thread count's
    // clamp included.
    if (params.no_prints) {
        olvex_log_set(cb_log_disable, nullptr);
    }
    // The count really used, so that what the program prints is what runs.
    params.n_threads = olvex_usable_threads(params.n_threads);

    // Every input that fails records its status; the run goes on with the
    // others and ends with the status of the first input, in command-line
    // order, that failed.
    std::vector<int> input_status(params.fname_inp.size(), CLI_EXIT_OK);
    struct input_file {
        size_t index;
        std::string path;
        std::string base;
    };
    std::vector<input_file> inputs;
    for (size_t i = 0; i < params.fname_inp.size(); ++i) {
        const std::string & path = params.fname_inp[i];
        if (path != "-" && !is_file_exist(path)) {
            std::fprintf(stderr, "error: input file not found '%s'\n", path.c_str());
            input_status[i] = CLI_EXIT_USAGE;
            continue;
        }
        inputs.push_back({i, path, output_base(params, i)});
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "error: no input files specified\n");
        olvex_print_usage(n_args, arg_v, params);
        return CLI_EXIT_USAGE;
    }
    if (!params.fname_out.empty() && params.fname_out.size() != params.fname_inp.size()) {
        std::fprintf(stderr,
                     "main: warning: %zu output names (-of) for %zu inputs: the n-th name is the n-th input's, "
                     "wherever it stands; the inputs without one are named after themselves\n",
                     params.fname_out.size(), params.fname_inp.size());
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
    if (const int status = check_before_loading(params); status != CLI_EXIT_OK) {
        return status;
    }

    grammar_setup grammar;
    if (!params.grammar.empty()) {
        const int status = prepare_grammar(params, grammar);
        if (status != CLI_EXIT_OK) {
            return status;
        }
    }
    current_phase = phase::loading;
    // The voice-activity model is loaded once up front as well: a file that
    // fails is a model error like the main model's, before any input is read.
    if (params.vad) {
        olvex_vad_context_params vparams = olvex_vad_default_context_params();
        vparams.n_threads = 1;
        olvex_vad_context * vctx = olvex_vad_init_from_file_with_params(params.vad_model.c_str(), vparams);
        if (!vctx) {
            std::fprintf(stderr, "error: failed to load the VAD model '%s'\n", params.vad_model.c_str());
            return CLI_EXIT_MODEL;
        }
        olvex_vad_free(vctx);
    }
    context_ptr ctx(olvex_init_from_file_with_params(params.model.c_str(), cparams));
    if (!ctx) {
        return explain_failed_load(params, cparams);
    }
    if (const int status = check_after_loading(ctx.get(), params); status != CLI_EXIT_OK) {
        return status;
    }
    olvex_ctx_init_openvino_encoder(ctx.get(), nullptr, params.openvino_encode_device.c_str(), nullptr);

    current_phase = phase::transcribing;
    for (const input_file & input : inputs) {
        fout_factory fout(input.base);
        if (fout.is_stdout) {
            params.print_progress = false;
        }
        std::vector<float> pcmf32;
        std::vector<std::vector<float>> pcmf32s;
        if (!read_audio_data(input.path, pcmf32, pcmf32s, params.diarize)) {
            std::fprintf(stderr, "error: failed to read audio file '%s'\n", input.path.c_str());
            input_status[input.index] = CLI_EXIT_NO_AUDIO;
            continue;
        }

        if (!olvex_is_multilingual(ctx.get()) && (params.language != "en" || params.translate)) {
            params.language = "en";
            params.translate = false;
            std::fprintf(stderr, "%s: WARNING: model is not multilingual, ignoring language and translation options\n",
                         "main");
        }
        if (params.detect_language && !olvex_is_multilingual(ctx.get())) {
            // Such a model was never trained on its language tokens: their
            // scores would name a language at random.
            std::fprintf(stderr, "main: the model is English-only: the language is en\n");
            continue;
        }
        if (params.detect_language) {
            params.language = "auto";
        }
        const int n_processors = processors_for(params, pcmf32.size(), input.path);
        if (!params.no_prints) {
            print_processing(params, input.path, pcmf32.size(), n_processors);
        }

        print_user_data user_data{&params, &pcmf32s, 0};
        olvex_full_params wparams = make_full_params(params, user_data, fout.is_stdout);
        apply_grammar(params, grammar, wparams);
        if (olvex_full_parallel(ctx.get(), wparams, pcmf32.data(), static_cast<int>(pcmf32.size()), n_processors) !=
            0) {
            std::fprintf(stderr, "%s: failed to process audio\n", arg_v[0]);
            input_status[input.index] = CLI_EXIT_TRANSCRIPTION;
            break;
        }
        // Without times the live transcript runs on without line feeds: end
        // the file's line.
        if (!fout.is_stdout && params.no_timestamps && !params.diarize && olvex_full_n_segments(ctx.get()) > 0) {
            std::fputc('\n', stdout);
            std::fflush(stdout);
        }

        if (!write_results(ctx.get(), fout, params, input.path, pcmf32, pcmf32s)) {
            input_status[input.index] = CLI_EXIT_OUTPUT;
        }
        if (fout.is_stdout && !fout.used_stdout) {
            std::fprintf(stderr, "warning: '--output-file -' used without any other '--output-*'");
        }
    }

    if (!params.no_prints) {
        olvex_print_timings(ctx.get());
    }
    for (const int status : input_status) {
        if (status != CLI_EXIT_OK) {
            return status;
        }
    }
    return CLI_EXIT_OK;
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
