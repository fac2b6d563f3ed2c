// The speech library behind a service, on the demo model: one loaded model,
// long recordings and several recordings at once.
//
// memory/minutes:M — one process per length transcribes M minutes of the
// clips joined with silence and noise (greedy, no fallback, cores / 4 compute
// threads) and reports its peak resident memory. From the peak it takes away what a recording of that
// length must hold: its samples (64 KB per second), its spectrogram (kept
// whole, 32 KB per second) and its segments. What remains is the model, the
// state and the working memory of one window, and must not depend on M. The
// remainder is split into the process before the run (model, state, code)
// and what the run added; the logits column is the resident part of the
// state's logits rows.
//
// throughput/states:N/threads:T — N states on one context, each on a thread
// of its own with T compute threads, each transcribing its own copy of a
// recording: audio seconds per wall second. The bound beside it is the lower
// of two from the same run: the one-state, one-thread figure times the cores
// the configuration keeps busy (perfect scaling), and the memcpy bandwidth on
// that many threads over the weight bytes the decode steps and window
// encodes of one audio second must read. The one-minute load average before
// and after each case is printed: on a shared machine the figures are only
// as good as the cores that were free.
//
// Options (before Google Benchmark's own): --minutes "5 20 60 120",
// --seconds S (throughput recording, default 120), --cores N (default 8).

#include "vorn-cpu.h"
#include "olvex.h"
#include "olvex-impl.h"

#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/olvex/long-recording.h"
#include "../tests/olvex/transcribe-fixtures.h"

namespace {

std::vector<int> g_minutes = {5, 20, 60, 120};
int              g_seconds = 120;
int              g_cores   = 8;

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double load_1min() {
    double l[3] = {0, 0, 0};
    return getloadavg(l, 3) > 0 ? l[0] : -1.0;
}

double status_mb(const char * key) {
    std::ifstream f("/proc/self/status");
    std::string   line;
    while (std::getline(f, line)) {
        if (line.rfind(key, 0) == 0) {
            return std::atof(line.c_str() + strlen(key)) / 1024.0;
        }
    }
    return -1.0;
}

// Resident bytes of [p, p + n), in MB: the pages of a buffer that were written.
double resident_mb(const void * p, size_t n) {
    if (p == nullptr || n == 0) {
        return 0.0;
    }
    const size_t page = (size_t) sysconf(_SC_PAGESIZE);
    const uintptr_t a = (uintptr_t) p / page * page;
    const size_t len = ((uintptr_t) p + n - a + page - 1) / page * page;
    std::vector<unsigned char> v(len / page);
    if (mincore((void *) a, len, v.data()) != 0) {
        return -1.0;
    }
    size_t k = 0;
    for (unsigned char c : v) {
        k += c & 1;
    }
    return k * (double) page / 1048576.0;
}

void quiet(vorn_log_level level, const char * text, void *) {
    if (level >= VORN_LOG_LEVEL_WARN) {
        fputs(text, stderr);
    }
}

// ---------------------------------------------------------------- audio

const std::vector<std::vector<float>> & clips() {
    static const std::vector<std::vector<float>> c = [] {
        std::vector<std::vector<float>> v;
        for (const char * n : {"clip01.wav", "clip02.wav", "clip03.wav", "clip04.wav", "clip05.wav"}) {
            v.push_back(olvex_test::read_clip(n));
        }
        return v;
    }();
    return c;
}

// The clips joined with silence and with low noise until `seconds` of audio,
// in a buffer of exactly that many samples.
std::vector<float> joined(int64_t seconds) {
    return olvex_test::long_recording(clips(), seconds);
}

olvex_context * load_model() {
    olvex_context_params cp = olvex_context_default_params();
    cp.use_gpu              = false;
    return olvex_init_from_file_with_params_no_state(OLVEX_DEMO_MODEL, cp);
}

olvex_full_params run_params(int n_threads) {
    olvex_full_params p = olvex_full_default_params(OLVEX_SAMPLING_GREEDY);
    p.n_threads         = n_threads;
    p.print_progress    = false;
    p.temperature_inc   = 0.0f;
    return p;
}

// ---------------------------------------------------------------- memory

struct memory_row {
    double audio = 0, mel = 0, results = 0, before = 0, peak = 0, logits = 0, heap = 0, wall = 0;
    int    segments = 0, misplaced = 0, rc = -1;
};
std::map<int, memory_row> g_memory;
std::map<int, std::pair<double, double>> g_memory_load;

// In the child: one run, the figures as one line on `fd`.
[[noreturn]] void memory_child(int minutes, int fd) {
    olvex_log_set(quiet, nullptr);
    memory_row r;
    olvex_context * ctx = load_model();
    const std::vector<float> pcm = joined((int64_t) minutes * 60);
    olvex_state * st = ctx ? olvex_init_state(ctx) : nullptr;
    if (st == nullptr || pcm.empty()) {
        _exit(2);
    }
    r.audio  = resident_mb(pcm.data(), pcm.capacity() * sizeof(float));
    r.before = status_mb("VmRSS:");
    {
        std::ofstream f("/proc/self/clear_refs");
        f << "5";  // the peak starts again from here
    }
    const double t0 = now_s();
    r.rc            = olvex_full_with_state(ctx, st, run_params(std::max(1, g_cores / 4)), pcm.data(), (int) pcm.size());
    r.wall          = now_s() - t0;
    r.peak          = status_mb("VmHWM:");
    r.mel           = st->mel.data.capacity() * sizeof(float) / 1048576.0;
    r.logits        = resident_mb(st->logits.data(), st->logits.capacity() * sizeof(float));
    r.heap          = mallinfo2().uordblks / 1048576.0;
    // Segments as held: the vector, each text and token list with the
    // allocator's 16 bytes per block.
    const int64_t end_cs = (int64_t) pcm.size() / 160;
    int64_t       last   = 0;
    double        bytes  = st->result_all.capacity() * sizeof(olvex_segment);
    r.segments           = (int) st->result_all.size();
    for (const auto & s : st->result_all) {
        bytes += s.text.capacity() + 16 + s.tokens.capacity() * sizeof(olvex_token_data) + 16;
        r.misplaced += s.t0 < last || s.t1 < s.t0 || s.t1 > end_cs;
        last = s.t1;
    }
    r.results = bytes / 1048576.0;
    char line[512];
    snprintf(line, sizeof line, "%d %.3f %.3f %.3f %.3f %.3f %.3f %.3f %.3f %d %d\n", r.rc, r.audio, r.mel, r.results,
             r.before, r.peak, r.logits, r.heap, r.wall, r.segments, r.misplaced);
    _exit(write(fd, line, strlen(line)) > 0 ? 0 : 3);
}

void BM_memory(benchmark::State & state) {
    const int minutes = (int) state.range(0);
    memory_row r;
    const double load0 = load_1min();
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            memory_child(minutes, fds[1]);
        }
        close(fds[1]);
        std::string out;
        char        buf[512];
        for (ssize_t k; (k = read(fds[0], buf, sizeof buf)) > 0;) {
            out.append(buf, (size_t) k);
        }
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        if (sscanf(out.c_str(), "%d %lf %lf %lf %lf %lf %lf %lf %lf %d %d", &r.rc, &r.audio, &r.mel, &r.results,
                   &r.before, &r.peak, &r.logits, &r.heap, &r.wall, &r.segments, &r.misplaced) != 11) {
            state.SkipWithError("the child ended without figures (model or clips missing?)");
            return;
        }
        state.SetIterationTime(r.wall);
    }
    if (r.rc != 0 || r.misplaced != 0) {
        state.SkipWithError("the run failed or placed segments outside the file or out of order");
    }
    g_memory[minutes]      = r;
    g_memory_load[minutes] = {load0, load_1min()};
    state.counters["peak_MB"]      = r.peak;
    state.counters["remainder_MB"] = r.peak - r.audio - r.mel - r.results;
}

// ---------------------------------------------------------------- throughput

struct throughput_row {
    double audio_per_s = 0, cpu_per_wall = 0, load0 = 0, load1 = 0;
    double bytes_per_audio_s = 0;  // weight bytes read per audio second (steps and encodes)
};
std::map<std::pair<int, int>, throughput_row> g_throughput;

size_t weight_bytes(const olvex_context * ctx, const char * prefix) {
    size_t bytes = 0;
    for (const auto & [name, t] : ctx->model.tensors) {
        if (name.rfind(prefix, 0) == 0) {
            bytes += vorn_nbytes(t);
        }
    }
    return bytes;
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

olvex_context * shared_context() {
    static olvex_context * ctx = [] {
        olvex_log_set(quiet, nullptr);
        return load_model();
    }();
    return ctx;
}

void BM_throughput(benchmark::State & state) {
    const int n_states  = (int) state.range(0);
    const int n_threads = (int) state.range(1);
    olvex_context * ctx = shared_context();
    static const std::vector<float> pcm = joined(g_seconds);
    if (ctx == nullptr || pcm.empty()) {
        state.SkipWithError("demo model or clips missing");
        return;
    }
    std::vector<olvex_state *> states;
    for (int k = 0; k < n_states; ++k) {
        states.push_back(olvex_init_state(ctx));
        if (states.back() == nullptr) {
            state.SkipWithError("state creation failed");
            return;
        }
    }
    const olvex_full_params p = run_params(n_threads);
    throughput_row          r;
    r.load0                   = load_1min();
    double wall = 0, cpu = 0;
    for (auto _ : state) {
        std::vector<int>         rc((size_t) n_states, 0);
        std::vector<std::thread> th;
        const double             c0 = cpu_seconds();
        const double             t0 = now_s();
        for (int k = 0; k < n_states; ++k) {
            th.emplace_back([&, k] { rc[(size_t) k] = olvex_full_with_state(ctx, states[(size_t) k], p, pcm.data(), (int) pcm.size()); });
        }
        for (auto & t : th) {
            t.join();
        }
        wall = now_s() - t0;
        cpu  = cpu_seconds() - c0;
        state.SetIterationTime(wall);
        if (std::count(rc.begin(), rc.end(), 0) != n_states) {
            state.SkipWithError("a transcription failed");
        }
    }
    r.load1        = load_1min();
    r.audio_per_s  = n_states * (double) g_seconds / wall;
    r.cpu_per_wall = cpu / wall;
    // Weight bytes one audio second costs: every decode step reads the
    // decoder (the token embedding included, for the logits), every window
    // the encoder.
    const olvex_state * s0 = states[0];
    const double steps     = s0->n_decode + (s0->n_batchd > 0 ? 1 : 0);
    r.bytes_per_audio_s    = (steps * weight_bytes(ctx, "decoder.") + s0->n_encode * weight_bytes(ctx, "encoder.")) / g_seconds;
    g_throughput[{n_states, n_threads}] = r;
    for (olvex_state * s : states) {
        olvex_free_state(s);
    }
    state.counters["audio_s_per_s"] = r.audio_per_s;
    state.counters["cpu_per_wall"]  = r.cpu_per_wall;
}

// memcpy bandwidth in bytes per second on `threads` threads, each copying
// its own 64 MB (far past the caches), best of three.
double memcpy_bandwidth(int threads) {
    const size_t n = 64u << 20;
    std::vector<std::vector<char>> src((size_t) threads, std::vector<char>(n, 1)), dst((size_t) threads, std::vector<char>(n, 0));
    double best = 0;
    for (int rep = 0; rep < 3; ++rep) {
        std::vector<std::thread> th;
        const double             t0 = now_s();
        for (int i = 0; i < threads; ++i) {
            th.emplace_back([&, i] {
                std::memcpy(dst[(size_t) i].data(), src[(size_t) i].data(), n);
                benchmark::DoNotOptimize(dst[(size_t) i].data());
            });
        }
        for (auto & t : th) {
            t.join();
        }
        best = std::max(best, threads * (double) n / (now_s() - t0));
    }
    return best;
}

void print_tables() {
    if (!g_memory.empty()) {
        printf("\nPeak resident memory of one transcription, MB (the remainder = peak - audio - spectrogram - segments)\n");
        printf("%8s %9s %9s %9s %9s %9s %11s %10s %10s %9s %9s %7s %12s\n", "minutes", "audio", "mel", "segments",
               "peak", "remainder", "before-run", "run added", "(logits)", "heap", "segments", "x real", "load avg");
        double lo = 1e30, hi = -1e30;
        for (const auto & [m, r] : g_memory) {
            const double rem = r.peak - r.audio - r.mel - r.results;
            lo = std::min(lo, rem);
            hi = std::max(hi, rem);
            const auto & l = g_memory_load[m];
            printf("%8d %9.1f %9.1f %9.2f %9.1f %9.1f %11.1f %10.1f %10.1f %9.1f %9d %7.1f %5.1f->%5.1f\n", m, r.audio,
                   r.mel, r.results, r.peak, rem, r.before - r.audio, r.peak - r.before - r.mel - r.results, r.logits,
                   r.heap, r.segments, m * 60 / r.wall, l.first, l.second);
        }
        printf("remainder from %.1f to %.1f MB (spread %.1f MB)\n", lo, hi, hi - lo);
    }
    if (!g_throughput.empty()) {
        const auto one = g_throughput.find({1, 1});
        std::map<int, double> bw;
        printf("\nThroughput, audio seconds per wall second (%d-second recordings, greedy; %d cores)\n", g_seconds, g_cores);
        printf("%7s %8s %6s %12s %10s %12s %12s %8s %8s %14s\n", "states", "threads", "cores", "audio s/s", "bound",
               "scaling", "bandwidth", "of bound", "cpu/wall", "load avg");
        for (const auto & [k, r] : g_throughput) {
            const int cores = std::min(g_cores, k.first * k.second);
            if (!bw.count(cores)) {
                bw[cores] = memcpy_bandwidth(cores);
            }
            const double scaling   = one != g_throughput.end() ? one->second.audio_per_s * cores : 0.0;
            const double bandwidth = r.bytes_per_audio_s > 0 ? bw[cores] / r.bytes_per_audio_s : 0.0;
            const double bound     = scaling > 0 ? std::min(scaling, bandwidth) : bandwidth;
            printf("%7d %8d %6d %12.1f %10.1f %12.1f %12.1f %7.0f%% %8.2f %6.1f->%5.1f\n", k.first, k.second, cores,
                   r.audio_per_s, bound, scaling, bandwidth, 100.0 * r.audio_per_s / bound, r.cpu_per_wall, r.load0,
                   r.load1);
        }
    }
}

void register_all() {
    for (int m : g_minutes) {
        benchmark::RegisterBenchmark("memory", BM_memory)
            ->ArgName("minutes")
            ->Arg(m)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
    }
    std::vector<std::pair<int, int>> configs = {{1, 1}, {1, g_cores}};
    for (int n = 2; n <= g_cores; n *= 2) {
        configs.push_back({n, 1});
        if (g_cores / n > 1) {
            configs.push_back({n, g_cores / n});
        }
    }
    for (const auto & [n, t] : configs) {
        benchmark::RegisterBenchmark("throughput", BM_throughput)
            ->ArgNames({"states", "threads"})
            ->Args({n, t})
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
    }
}

}  // namespace

int main(int argc, char ** argv) {
    g_cores = std::min(8, vorn_cpu_usable_count());
    std::vector<char *> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--minutes") && i + 1 < argc) {
            g_minutes.clear();
            std::istringstream in(argv[++i]);
            for (int m; in >> m;) {
                g_minutes.push_back(m);
            }
        } else if (!strcmp(argv[i], "--seconds") && i + 1 < argc) {
            g_seconds = std::max(1, atoi(argv[++i]));
        } else if (!strcmp(argv[i], "--cores") && i + 1 < argc) {
            g_cores = std::max(1, atoi(argv[++i]));
        } else {
            rest.push_back(argv[i]);
        }
    }
    int n = (int) rest.size();
    printf("load average at start: %.2f\n", load_1min());
    register_all();
    benchmark::Initialize(&n, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_tables();
    return 0;
}
