// Load checks of the speech library on the demo model, the way a service
// uses it: one loaded model, several recordings at once, long recordings,
// thousands of runs. Each mode prints its figures and ends with status 1
// when a check fails.
//
//   olvex-soak concurrency [max states]   states on threads against sequential runs
//   olvex-soak long [minutes...]          peak memory of long recordings (default 5 20 60)
//   olvex-soak repeat [runs]              memory over repeated runs and create/free cycles
//   olvex-soak abort [runs]               aborts at random points
//   olvex-soak throughput [seconds]       audio seconds per wall second, 1/2/4/8 states
//
// Options before the mode: -m MODEL (default: the demo model), -s SAMPLES
// (default: the source tree's samples/), -t THREADS (cores to use, default 8).

#include "olvex.h"
#include "olvex-impl.h"

#include "../tests/olvex/long-recording.h"
#include "../tests/olvex/transcribe-fixtures.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string g_model   = OLVEX_DEMO_MODEL;
std::string g_samples = std::string(OLVEX_SOURCE_DIR) + "/samples";
int         g_cores   = 8;
int         g_failures = 0;

void fail(const char * fmt, ...) VORN_PRINTF(1, 2);
void fail(const char * fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fprintf(stdout, "FAIL: ");
    vfprintf(stdout, fmt, ap);
    fprintf(stdout, "\n");
    fflush(stdout);
    va_end(ap);
    g_failures++;
}

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------- memory

// Resident and peak resident memory of this process, in MB.
double field_mb(const char * key) {
    std::ifstream f("/proc/self/status");
    std::string   line;
    while (std::getline(f, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::atof(line.c_str() + strlen(key)) / 1024.0;
        }
    }
    return -1.0;
}
double rss_mb() { return field_mb("VmRSS:"); }
double peak_mb() { return field_mb("VmHWM:"); }
// Starts a new peak from the current resident size.
void reset_peak() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
}

// ---------------------------------------------------------------- audio

std::vector<float> clip(int i) {
    static const char * names[] = {"clip01.wav", "clip02.wav", "clip03.wav", "clip04.wav", "clip05.wav"};
    return olvex_test::read_wav_pcm16(g_samples + "/" + names[i]);
}

using olvex_test::append_noise;
using olvex_test::append_silence;

struct recording {
    std::string        name;
    std::vector<float> pcm;
};

// The five clips and three joins of them: two clips, three clips with a
// second of noise between, and all five twice with silence and noise (past
// one window).
std::vector<recording> recordings() {
    std::vector<std::vector<float>> c;
    for (int i = 0; i < 5; ++i) {
        c.push_back(clip(i));
        if (c.back().empty()) {
            fprintf(stderr, "cannot read the clips in %s\n", g_samples.c_str());
            exit(2);
        }
    }
    std::vector<recording> r;
    for (int i = 0; i < 5; ++i) {
        r.push_back({"clip0" + std::to_string(i + 1), c[i]});
    }
    recording a{"clip01+02", c[0]};
    append_silence(a.pcm, 8000);
    a.pcm.insert(a.pcm.end(), c[1].begin(), c[1].end());
    r.push_back(a);
    recording b{"clip03+04+05", c[2]};
    append_noise(b.pcm, 16000, 1);
    b.pcm.insert(b.pcm.end(), c[3].begin(), c[3].end());
    append_noise(b.pcm, 16000, 2);
    b.pcm.insert(b.pcm.end(), c[4].begin(), c[4].end());
    r.push_back(b);
    recording all{"all-twice", {}};
    for (int k = 0; k < 10; ++k) {
        all.pcm.insert(all.pcm.end(), c[k % 5].begin(), c[k % 5].end());
        if (k % 2) {
            append_noise(all.pcm, 16000, 10 + k);
        } else {
            append_silence(all.pcm, 16000);
        }
    }
    r.push_back(all);
    return r;
}

// The clips joined with silence and noise until `seconds` of audio.
std::vector<float> long_recording(int64_t seconds) {
    std::vector<std::vector<float>> c;
    for (int i = 0; i < 5; ++i) {
        c.push_back(clip(i));
    }
    std::vector<float> v = olvex_test::long_recording(c, seconds);
    if (v.empty() && seconds > 0) {
        fprintf(stderr, "cannot read the clips in %s\n", g_samples.c_str());
        exit(2);
    }
    return v;
}

// ---------------------------------------------------------------- transcripts

olvex_context * load_model() {
    olvex_context_params cp = olvex_context_default_params();
    cp.use_gpu              = false;
    olvex_context * ctx     = olvex_init_from_file_with_params(g_model.c_str(), cp);
    if (ctx == nullptr) {
        fprintf(stderr, "cannot load %s\n", g_model.c_str());
        exit(2);
    }
    return ctx;
}

olvex_full_params run_params(int n_threads, bool beam = false) {
    olvex_full_params p = olvex_full_default_params(beam ? OLVEX_SAMPLING_BEAM_SEARCH : OLVEX_SAMPLING_GREEDY);
    p.n_threads         = n_threads;
    p.print_progress    = false;
    p.temperature_inc   = 0.0f;  // no random fallback: one transcript per input
    if (beam) {
        p.beam_size = 3;
    }
    return p;
}

using olvex_test::transcript;

// ---------------------------------------------------------------- concurrency

int mode_concurrency(int max_states) {
    olvex_context * ctx  = load_model();
    const auto      recs = recordings();
    printf("concurrency: %zu recordings, greedy (one state per thread for all of them) and beam search (a fresh "
           "state per recording), each state single-threaded\n",
           recs.size());

    for (const bool beam : {false, true}) {
        const olvex_full_params p = run_params(1, beam);
        // Beam search draws its candidates from decoder 0's random stream,
        // which goes on from one run of a state to the next: its transcripts
        // depend on what the state transcribed before. Its runs therefore take
        // a fresh state each, here and on the threads; greedy runs reuse theirs.
        const bool fresh = beam;
        // Sequential transcripts on one state.
        std::vector<std::string> want;
        olvex_state *            st = olvex_init_state(ctx);
        for (const auto & r : recs) {
            if (fresh) {
                olvex_free_state(st);
                st = olvex_init_state(ctx);
            }
            if (olvex_full_with_state(ctx, st, p, r.pcm.data(), (int) r.pcm.size()) != 0) {
                fail("sequential run of %s failed", r.name.c_str());
            }
            want.push_back(transcript(st));
        }
        olvex_free_state(st);

        for (int n = 1; n <= max_states; n *= 2) {
            // Thread k transcribes every recording, starting at k, on its own state;
            // meanwhile one more thread creates and frees states on the same context.
            std::vector<std::vector<std::string>> got((size_t) n);
            std::atomic<bool>                     done{false};
            std::atomic<int>                      churned{0};
            std::thread churn([&] {
                while (!done.load()) {
                    olvex_state * s = olvex_init_state(ctx);
                    if (s == nullptr) {
                        fail("state creation beside running states failed");
                        break;
                    }
                    olvex_free_state(s);
                    churned++;
                }
            });
            const double             t0 = now_s();
            std::vector<std::thread> threads;
            for (int k = 0; k < n; ++k) {
                threads.emplace_back([&, k] {
                    olvex_state * s = olvex_init_state(ctx);
                    got[(size_t) k].resize(recs.size());
                    for (size_t i = 0; i < recs.size(); ++i) {
                        const size_t r = (i + (size_t) k) % recs.size();
                        if (fresh && i > 0) {
                            olvex_free_state(s);
                            s = olvex_init_state(ctx);
                        }
                        if (olvex_full_with_state(ctx, s, p, recs[r].pcm.data(), (int) recs[r].pcm.size()) != 0) {
                            fail("run of %s on state %d failed", recs[r].name.c_str(), k);
                        }
                        got[(size_t) k][r] = transcript(s);
                    }
                    olvex_free_state(s);
                });
            }
            for (auto & t : threads) {
                t.join();
            }
            done = true;
            churn.join();
            int mismatches = 0;
            for (int k = 0; k < n; ++k) {
                for (size_t r = 0; r < recs.size(); ++r) {
                    if (got[(size_t) k][r] != want[r]) {
                        mismatches++;
                        fail("%s, %d states: state %d differs on %s:\n%s--- sequential:\n%s", beam ? "beam" : "greedy",
                             n, k, recs[r].name.c_str(), got[(size_t) k][r].c_str(), want[r].c_str());
                    }
                }
            }
            printf("  %-6s %d state%s: %zu transcripts each, %s; %d states created and freed beside them (%.1f s)\n",
                   beam ? "beam" : "greedy", n, n > 1 ? "s" : " ", recs.size(),
                   mismatches ? "DIFFERENT" : "identical to the sequential ones", churned.load(), now_s() - t0);
            fflush(stdout);
        }
    }
    olvex_free(ctx);
    return g_failures ? 1 : 0;
}

// ---------------------------------------------------------------- long recordings

struct progress_log {
    std::vector<int> values;
    static void on_progress(olvex_context *, olvex_state *, int p, void * ud) {
        ((progress_log *) ud)->values.push_back(p);
    }
};

// One length in a child process of its own, so each peak is its own.
void long_child(int minutes, int n_threads, int pipe_fd) {
    olvex_context *          ctx = load_model();
    const std::vector<float> pcm = long_recording((int64_t) minutes * 60);
    const double             audio_mb = pcm.size() * sizeof(float) / 1048576.0;
    olvex_state *            st  = olvex_init_state(ctx);
    const double             before = rss_mb();
    reset_peak();

    progress_log      prog;
    olvex_full_params p           = run_params(n_threads);
    p.progress_callback           = &progress_log::on_progress;
    p.progress_callback_user_data = &prog;
    const double t0               = now_s();
    const int    rc               = olvex_full_with_state(ctx, st, p, pcm.data(), (int) pcm.size());
    const double wall             = now_s() - t0;
    const double peak             = peak_mb();

    // Segment checks: inside the file, in order, non-empty.
    const int     n       = olvex_full_n_segments_from_state(st);
    const int64_t end_cs  = (int64_t) pcm.size() / 160;
    int64_t       last_t1 = 0;
    int           bad     = 0;
    double        result_mb = 0;
    for (int i = 0; i < n; ++i) {
        const int64_t t0s = olvex_full_get_segment_t0_from_state(st, i);
        const int64_t t1s = olvex_full_get_segment_t1_from_state(st, i);
        if (t0s < last_t1 || t1s < t0s || t1s > end_cs) {
            bad++;
            fprintf(stderr, "%d min: segment %d [%" PRId64 ", %" PRId64 "] after one ending at %" PRId64
                    " (file ends at %" PRId64 "): %s\n",
                    minutes, i, t0s, t1s, last_t1, end_cs, olvex_full_get_segment_text_from_state(st, i));
        }
        last_t1 = t1s;
        result_mb += (strlen(olvex_full_get_segment_text_from_state(st, i)) + sizeof(olvex_segment) +
                      olvex_full_n_tokens_from_state(st, i) * sizeof(olvex_token_data)) / 1048576.0;
    }
    // The spectrogram the state keeps for a later run (32 KB per second).
    const double mel_mb = st->mel.data.capacity() * sizeof(float) / 1048576.0;
    const int n100 = (int) std::count(prog.values.begin(), prog.values.end(), 100);
    bool      monotone = std::is_sorted(prog.values.begin(), prog.values.end());
    char      line[512];
    snprintf(line, sizeof line,
             "%d %d %.1f %.1f %.1f %.2f %.1f %d %d %d %d %d %d %.1f\n", minutes, rc, audio_mb, before, peak, result_mb,
             wall, n, bad, n100, monotone ? 1 : 0, prog.values.empty() ? -1 : prog.values.back(),
             (int) prog.values.size(), mel_mb);
    if (write(pipe_fd, line, strlen(line)) < 0) {
        _exit(3);
    }
    olvex_free_state(st);
    olvex_free(ctx);
    _exit(0);
}

int mode_long(const std::vector<int> & minutes) {
    printf("long recordings: the clips joined with silence and noise, greedy, %d threads; one process per length\n",
           g_cores);
    printf("  %7s %9s %9s %9s %8s %8s %9s %7s %7s %s\n", "minutes", "audio MB", "before MB", "peak MB",
           "mel MB", "results", "the rest", "wall s", "x real", "segments / checks");
    std::vector<double> beyond;
    for (const int m : minutes) {
        int fds[2];
        if (pipe(fds) != 0) {
            return 2;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            long_child(m, g_cores, fds[1]);
        }
        close(fds[1]);
        std::string out;
        char        buf[512];
        ssize_t     k;
        while ((k = read(fds[0], buf, sizeof buf)) > 0) {
            out.append(buf, (size_t) k);
        }
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        int    mm, rc, n, bad, n100, monotone, lastp, nprog;
        double audio, before, peak, results, wall, mel;
        if (sscanf(out.c_str(), "%d %d %lf %lf %lf %lf %lf %d %d %d %d %d %d %lf", &mm, &rc, &audio, &before, &peak,
                   &results, &wall, &n, &bad, &n100, &monotone, &lastp, &nprog, &mel) != 14) {
            fail("%d minutes: the child process ended without figures (status %d)", m, status);
            continue;
        }
        const double rest = peak - audio - mel - results;
        printf("  %7d %9.1f %9.1f %9.1f %8.1f %8.2f %9.1f %7.1f %7.1f %d segments, %d misplaced, progress %d "
               "calls, 100 reached %d time%s%s\n",
               m, audio, before, peak, mel, results, rest, wall, m * 60 / wall, n, bad, nprog, n100,
               n100 == 1 ? "" : "s", monotone ? "" : ", NOT in order");
        fflush(stdout);
        if (rc != 0) {
            fail("%d minutes: result %d", m, rc);
        }
        if (bad != 0 || n100 != 1 || !monotone || n == 0) {
            fail("%d minutes: segment or progress checks failed", m);
        }
        beyond.push_back(rest);
    }
    if (beyond.size() > 1) {
        const auto [lo, hi] = std::minmax_element(beyond.begin(), beyond.end());
        printf("  peak beyond audio, spectrogram and results: %.1f to %.1f MB (spread %.1f MB)\n", *lo, *hi,
               *hi - *lo);
        if (*hi - *lo > 16.0) {
            fail("peak memory beyond the audio grows with the length by %.1f MB", *hi - *lo);
        }
    }
    return g_failures ? 1 : 0;
}

// ---------------------------------------------------------------- repeated runs

int mode_repeat(int runs) {
    const std::vector<float> pcm = clip(0);
    const olvex_full_params  p   = run_params(1);
    const int                step = std::max(1, runs / 10);
    auto curve = [&](const char * what, const std::vector<double> & mb) {
        printf("  %-34s", what);
        for (double v : mb) {
            printf(" %6.1f", v);
        }
        // Flat after warm-up: the second half may not grow past the first half's top.
        const size_t half   = mb.size() / 2;
        const double first  = *std::max_element(mb.begin(), mb.begin() + (ptrdiff_t) half);
        const double second = *std::max_element(mb.begin() + (ptrdiff_t) half, mb.end());
        printf("  (growth after warm-up %+.1f MB)\n", second - first);
        fflush(stdout);
        if (second - first > 4.0) {
            fail("%s: resident memory grows with the run count", what);
        }
    };
    printf("repeated runs: resident MB every %d of %d cycles\n", step, runs);

    olvex_context * ctx = load_model();
    {
        olvex_state *       st = olvex_init_state(ctx);
        std::string         first;
        std::vector<double> mb;
        for (int i = 0; i < runs; ++i) {
            if (olvex_full_with_state(ctx, st, p, pcm.data(), (int) pcm.size()) != 0) {
                fail("run %d failed", i);
            }
            const std::string t = transcript(st);
            if (i == 0) {
                first = t;
            } else if (t != first) {
                fail("run %d gives another transcript", i);
            }
            if ((i + 1) % step == 0) {
                mb.push_back(rss_mb());
            }
        }
        olvex_free_state(st);
        curve("transcriptions on one state", mb);
    }
    {
        std::vector<double> mb;
        for (int i = 0; i < runs; ++i) {
            olvex_state * st = olvex_init_state(ctx);
            if (st == nullptr) {
                fail("state %d not created", i);
                break;
            }
            olvex_free_state(st);
            if ((i + 1) % step == 0) {
                mb.push_back(rss_mb());
            }
        }
        curve("state create/free", mb);
    }
    olvex_free(ctx);
    {
        std::vector<double> mb;
        for (int i = 0; i < runs; ++i) {
            olvex_context * c = load_model();
            olvex_free(c);
            if ((i + 1) % step == 0) {
                mb.push_back(rss_mb());
            }
        }
        curve("context (model) load/free", mb);
    }
    return g_failures ? 1 : 0;
}

// ---------------------------------------------------------------- aborts

struct abort_plan {
    int  calls   = 0;
    int  fire_at = 0;  // the call that answers true
    bool fired   = false;
    static bool on_abort(void * ud) {
        auto * a = (abort_plan *) ud;
        if (++a->calls == a->fire_at) {
            a->fired = true;
            return true;
        }
        return false;
    }
};

struct reported {
    std::vector<std::string> segments;
    static void on_segment(olvex_context *, olvex_state * st, int n_new, void * ud) {
        auto *    r = (reported *) ud;
        const int n = olvex_full_n_segments_from_state(st);
        for (int i = n - n_new; i < n; ++i) {
            r->segments.push_back(olvex_full_get_segment_text_from_state(st, i));
        }
    }
};

int mode_abort(int runs) {
    olvex_context *         ctx = load_model();
    const auto              recs = recordings();
    const recording &       rec  = recs.back();  // past one window
    const olvex_full_params base = run_params(g_cores);
    olvex_state *           st   = olvex_init_state(ctx);

    // The full run: its transcript and how many times it asks.
    abort_plan count;
    count.fire_at          = -1;
    olvex_full_params p    = base;
    p.abort_callback       = &abort_plan::on_abort;
    p.abort_callback_user_data = &count;
    if (olvex_full_with_state(ctx, st, p, rec.pcm.data(), (int) rec.pcm.size()) != 0) {
        fail("the run without abort failed");
    }
    const std::string want  = transcript(st);
    const int         calls = count.calls;
    printf("aborts: %d runs of %s (%d questions to the callback per full run)\n", runs, rec.name.c_str(), calls);

    std::mt19937 rng(7);
    int          codes[16] = {};
    int          reusable  = 0;
    for (int i = 0; i < runs; ++i) {
        abort_plan plan;
        plan.fire_at                = std::uniform_int_distribution<int>(1, calls)(rng);
        reported rep;
        olvex_full_params q              = base;
        q.abort_callback                 = &abort_plan::on_abort;
        q.abort_callback_user_data       = &plan;
        q.new_segment_callback           = &reported::on_segment;
        q.new_segment_callback_user_data = &rep;
        const int rc = olvex_full_with_state(ctx, st, q, rec.pcm.data(), (int) rec.pcm.size());
        if (rc != -6 && rc != -8 && rc != -9) {
            fail("abort at question %d returned %d", plan.fire_at, rc);
        } else {
            codes[-rc]++;
        }
        // Every segment reported before the stop is still on the state.
        const int n = olvex_full_n_segments_from_state(st);
        if ((size_t) n != rep.segments.size()) {
            fail("abort at question %d: %zu segments reported, %d kept", plan.fire_at, rep.segments.size(), n);
        }
        for (int k = 0; k < n && k < (int) rep.segments.size(); ++k) {
            if (rep.segments[(size_t) k] != olvex_full_get_segment_text_from_state(st, k)) {
                fail("abort at question %d: segment %d changed after it was reported", plan.fire_at, k);
            }
        }
        // The state is reusable: the next run gives the full transcript.
        if (i % 10 == 9 || i == runs - 1) {
            if (olvex_full_with_state(ctx, st, base, rec.pcm.data(), (int) rec.pcm.size()) != 0 ||
                transcript(st) != want) {
                fail("the state after abort %d does not give the full transcript", i);
            } else {
                reusable++;
            }
        }
    }
    printf("  results: -6 (encode) %d, -8 (prompt) %d, -9 (step) %d; full transcript after %d checks: %d\n", codes[6],
           codes[8], codes[9], (runs + 9) / 10, reusable);
    olvex_free_state(st);
    olvex_free(ctx);
    return g_failures ? 1 : 0;
}

// ---------------------------------------------------------------- throughput

int mode_throughput(int seconds) {
    olvex_context *          ctx = load_model();
    const std::vector<float> pcm = long_recording(seconds);
    printf("throughput: every state transcribes its own %d s recording (greedy); audio seconds per wall second on "
           "%d cores\n",
           seconds, g_cores);
    struct config {
        int states, threads;
    };
    std::vector<config> configs = {{1, g_cores}};
    for (int n = 1; n <= g_cores; n *= 2) {
        configs.push_back({n, 1});
        if (g_cores / n > 1) {
            configs.push_back({n, g_cores / n});
        }
    }
    std::sort(configs.begin(), configs.end(), [](const config & a, const config & b) {
        return a.states != b.states ? a.states < b.states : a.threads < b.threads;
    });
    configs.erase(std::unique(configs.begin(), configs.end(),
                              [](const config & a, const config & b) {
                                  return a.states == b.states && a.threads == b.threads;
                              }),
                  configs.end());
    printf("  %6s %8s %10s %14s %16s\n", "states", "threads", "wall s", "audio s / s", "per state x real");
    for (const config & c : configs) {
        std::vector<olvex_state *> states;
        for (int k = 0; k < c.states; ++k) {
            states.push_back(olvex_init_state(ctx));
        }
        const olvex_full_params p  = run_params(c.threads);
        const double            t0 = now_s();
        std::vector<std::thread> th;
        for (int k = 0; k < c.states; ++k) {
            th.emplace_back([&, k] {
                if (olvex_full_with_state(ctx, states[(size_t) k], p, pcm.data(), (int) pcm.size()) != 0) {
                    fail("throughput run failed");
                }
            });
        }
        for (auto & t : th) {
            t.join();
        }
        const double wall = now_s() - t0;
        printf("  %6d %8d %10.1f %14.1f %16.1f\n", c.states, c.threads, wall, c.states * seconds / wall,
               seconds / wall);
        fflush(stdout);
        for (olvex_state * s : states) {
            olvex_free_state(s);
        }
    }
    olvex_free(ctx);
    return g_failures ? 1 : 0;
}

int usage() {
    fprintf(stderr,
            "usage: olvex-soak [-m model] [-s samples] [-t cores] concurrency [max states] | long [minutes...] | "
            "repeat [runs] | abort [runs] | throughput [seconds]\n");
    return 2;
}

}  // namespace

int main(int argc, char ** argv) {
    int a = 1;
    for (; a + 1 < argc && argv[a][0] == '-'; a += 2) {
        if (!strcmp(argv[a], "-m")) {
            g_model = argv[a + 1];
        } else if (!strcmp(argv[a], "-s")) {
            g_samples = argv[a + 1];
        } else if (!strcmp(argv[a], "-t")) {
            g_cores = std::max(1, atoi(argv[a + 1]));
        } else {
            return usage();
        }
    }
    if (a >= argc) {
        return usage();
    }
    // Warnings and errors only: state creation logs its sizes every time.
    olvex_log_set(
        [](vorn_log_level level, const char * text, void *) {
            if (level >= VORN_LOG_LEVEL_WARN) {
                fputs(text, stderr);
            }
        },
        nullptr);
    const std::string mode = argv[a++];
    std::vector<int>  nums;
    for (; a < argc; ++a) {
        nums.push_back(atoi(argv[a]));
    }
    const int n0 = nums.empty() ? 0 : nums[0];
    int       rc;
    if (mode == "concurrency") {
        rc = mode_concurrency(n0 > 0 ? n0 : 8);
    } else if (mode == "long") {
        rc = mode_long(nums.empty() ? std::vector<int>{5, 20, 60} : nums);
    } else if (mode == "repeat") {
        rc = mode_repeat(n0 > 0 ? n0 : 200);
    } else if (mode == "abort") {
        rc = mode_abort(n0 > 0 ? n0 : 100);
    } else if (mode == "throughput") {
        rc = mode_throughput(n0 > 0 ? n0 : 120);
    } else {
        return usage();
    }
    printf("%s\n", rc == 0 ? "all checks passed" : "SOME CHECKS FAILED");
    return rc;
}
