// Model loading: the time to load a model file into a context (no state)
// and the resident memory the context holds, beside the time to read the
// same file's bytes as `cat FILE > /dev/null` does (64 KiB reads into one
// buffer) and the time to write that many bytes into fresh memory, in the
// same run and from a warm page cache. A load reads the file once into
// memory it has just allocated, so its bound is the sum of the two.
//
// Models: the demo model, and generated base (6 x 512) and small (12 x 768)
// shapes in F16 and F32, written once to $TMPDIR (default /tmp).

#include "olvex.h"
#include "olvex-model-writer.h"

#include "bench-figures.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct model_file {
    std::string name;
    std::string path;
};

std::string tmp_dir() {
    const char * t = getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

// The generated file of a shape, written when it does not exist yet.
std::string generated(const char * shape, olvex_tools::model_spec spec, int ftype) {
    spec.ftype = ftype;
    spec.fill = olvex_tools::fill_kind::constant;
    spec.value = 0.01f;
    const std::string path = tmp_dir() + "/olvex-bench-" + shape + (ftype ? "-f16" : "-f32") + ".bin";
    if (!std::ifstream(path).good()) {
        fprintf(stderr, "writing %s\n", path.c_str());
        if (!olvex_tools::write_model_file(spec, path + ".part") || rename((path + ".part").c_str(), path.c_str()) != 0) {
            fprintf(stderr, "cannot write %s\n", path.c_str());
            exit(1);
        }
    }
    return path;
}

const std::vector<model_file> & models() {
    static const std::vector<model_file> m = [] {
        std::vector<model_file> list;
        list.push_back({"demo-f16", OLVEX_DEMO_MODEL});
        list.push_back({"base-f16", generated("base", olvex_tools::spec_base(), 1)});
        list.push_back({"base-f32", generated("base", olvex_tools::spec_base(), 0)});
        list.push_back({"small-f16", generated("small", olvex_tools::spec_small(), 1)});
        list.push_back({"small-f32", generated("small", olvex_tools::spec_small(), 0)});
        return list;
    }();
    return m;
}

size_t file_size(const std::string & path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    return f ? (size_t) f.tellg() : 0;
}

// Resident set size in bytes.
size_t rss_bytes() {
    long pages_total = 0, pages_resident = 0;
    FILE * f = fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    if (fscanf(f, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
    fclose(f);
    return (size_t) pages_resident * (size_t) sysconf(_SC_PAGESIZE);
}

void quiet(vorn_log_level, const char *, void *) {}

// Wall time per iteration after one warm-up run: loading waits on memory
// and the page cache, so the thread's CPU time would not tell the story.
template <typename F>
double measure_wall(benchmark::State & state, F && fn) {
    fn();
    bench::stopwatch sw;
    for (auto _ : state) {
        sw.start();
        fn();
        sw.stop();
    }
    return sw.wall / state.iterations();
}

void BM_cat(benchmark::State & state, size_t i) {
    const model_file & m = models()[i];
    std::vector<char> buf(1 << 16);
    const double per = measure_wall(state, [&] {
        const int fd = open(m.path.c_str(), O_RDONLY);
        size_t total = 0;
        for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) total += (size_t) n;
        close(fd);
        benchmark::DoNotOptimize(total);
    });
    const double gb = file_size(m.path) / 1e9;
    state.counters["GB/s"] = gb / per;
    bench::figures()[m.name + " read ms"] = per * 1e3;
}

// Writing the file's size into freshly allocated memory: every loader that
// copies weights into memory of its own pays these first-touch page faults,
// which on some virtual machines cost far more than the read itself.
void BM_touch(benchmark::State & state, size_t i) {
    const model_file & m = models()[i];
    const size_t n = file_size(m.path);
    const double per = measure_wall(state, [&] {
        char * p = static_cast<char *>(aligned_alloc(64, (n + 63) / 64 * 64));
        memset(p, 1, n);
        benchmark::DoNotOptimize(p);
        free(p);
    });
    state.counters["GB/s"] = n / 1e9 / per;
    bench::figures()[m.name + " touch ms"] = per * 1e3;
}

void BM_load(benchmark::State & state, size_t i) {
    const model_file & m = models()[i];
    olvex_log_set(quiet, nullptr);
    olvex_context_params params = olvex_context_default_params();
    params.use_gpu = false;

    size_t resident = 0;
    const double per = measure_wall(state, [&] {
        const size_t before = rss_bytes();
        olvex_context * ctx = olvex_init_from_file_with_params_no_state(m.path.c_str(), params);
        if (ctx == nullptr) {
            state.SkipWithError("load failed");
            return;
        }
        resident = rss_bytes() - before;
        olvex_free(ctx);
    });
    olvex_log_set(nullptr, nullptr);
    const double gb = file_size(m.path) / 1e9;
    state.counters["GB/s"] = gb / per;
    state.counters["RSS_MB"] = resident / 1e6;
    bench::figures()[m.name + " load ms"] = per * 1e3;
    bench::figures()[m.name + " resident MB"] = resident / 1e6;
    bench::figures()[m.name + " file MB"] = file_size(m.path) / 1e6;
}

void register_all() {
    for (size_t i = 0; i < models().size(); ++i) {
        const std::string & name = models()[i].name;
        benchmark::RegisterBenchmark(("cat/" + name).c_str(), BM_cat, i)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark(("touch/" + name).c_str(), BM_touch, i)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark(("load/" + name).c_str(), BM_load, i)->Unit(benchmark::kMillisecond)->UseRealTime();
    }
}

} // namespace

int main(int argc, char ** argv) {
    benchmark::Initialize(&argc, argv);
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\n%-12s %10s %10s %10s %10s %12s\n", "model", "file MB", "read ms", "touch ms", "load ms", "resident MB");
    for (const auto & m : models()) {
        auto & f = bench::figures();
        if (!f.count(m.name + " load ms")) continue;
        std::printf("%-12s %10.1f %10.2f %10.2f %10.2f %12.1f\n", m.name.c_str(), f[m.name + " file MB"],
                    f[m.name + " read ms"], f[m.name + " touch ms"], f[m.name + " load ms"], f[m.name + " resident MB"]);
    }
    benchmark::Shutdown();
    return 0;
}
