// The library's own benchmarks: memory-copy bandwidth with one and with
// several threads, and the CPU backend's matrix-multiply throughput for each
// weight type of the speech models. Both report as text.

#include "bench.h"
#include "olvex-impl.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Declared apart from its definition because GCC does not take the attribute on a definition. It
// lets the compiler check the arguments from the third on against the format.
void appendf(std::string & out, const char * fmt, ...) __attribute__((format(printf, 2, 3)));

void appendf(std::string & out, const char * fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (n > 0) {
        // vsnprintf returns the length the full text would have had, not what it stored. A
        // 300-character line is therefore cut to the 255 characters in buf, and a negative result,
        // an error, appends nothing.
        out.append(buf, std::min((size_t) n, sizeof(buf) - 1));
    }
}

// The buffers come from malloc and calloc, so they must go back through free; the default deleter
// would use delete.
struct free_deleter {
    void operator()(void * p) const { std::free(p); }
};
using heap_bytes = std::unique_ptr<uint8_t, free_deleter>;

// ---------------------------------------------------------------- memory copy

// One measurement's buffers: the source holds byte i = i mod 256.
struct copy_buffers {
    // dst is uninitialised after allocate, so a copy has to fill it before sum reads it.
    heap_bytes src, dst;

    bool allocate(size_t size) {
        src.reset((uint8_t *) std::malloc(size));
        dst.reset((uint8_t *) std::malloc(size));
        if (!src || !dst) {
            return false;
        }
        // One period of the pattern, then copies of what is already there.
        uint8_t * s = src.get();
        const size_t head = std::min<size_t>(size, 256);
        for (size_t i = 0; i < head; i++) {
            s[i] = (uint8_t) i;
        }
        // The filled part doubles each round. For 1000 bytes, done goes 256, 512, then 1000, the
        // last step copying min(512, 488) = 488. Because n never exceeds done, the two ranges
        // given to memcpy do not overlap.
        for (size_t done = head; done < size;) {
            const size_t n = std::min(done, size - done);
            std::memcpy(s + done, s, n);
            done += n;
        }
        return true;
    }

    // Every destination byte as a signed 8-bit value, so no copy can be
    // skipped by the compiler.
    int64_t sum(size_t size) const {
        // 32-bit partial sums over blocks that cannot overflow them, which
        // the compiler turns into wide vector additions.
        const int8_t * d = (const int8_t *) dst.get();
        int64_t s = 0;
        // A block has 2^20 bytes of at least -128 each, so a partial sum stays within 2^27 in
        // magnitude, well inside 32 bits.
        for (size_t begin = 0; begin < size; begin += 1u << 20) {
            const size_t end = std::min(size, begin + (1u << 20));
            int32_t part = 0;
            for (size_t i = begin; i < end; i++) {
                part += d[i];
            }
            s += part;
        }
        return s;
    }
};

// Counts all the copies, in units of 10^9 bytes: 20 copies of 10^9 bytes in 2 seconds give 10.
double gbps(size_t size, double seconds) {
    return (double) OLVEX_BENCH_MEMCPY_COPIES * (double) size / (seconds * 1e9);
}

// Bytes [th * size / k, (th + 1) * size / k): 128-bit products, so no size
// and thread count can overflow.
size_t slice_start(size_t size, int th, int k) {
    // Neighbouring slices share a boundary, so they cover the buffer without gap or overlap, and
    // th equal to k gives size itself. For size 10 and k 3 the starts are 0, 3 and 6, making
    // slices of 3, 3 and 4 bytes.
    return (size_t) ((unsigned __int128) size * (unsigned) th / (unsigned) k);
}

// Copies the slice 20 times; after each copy one random byte of the source
// slice changes, from the worker's own generator.
void copy_slice(uint8_t * dst, uint8_t * src, size_t size, int th, int k) {
    const size_t begin = slice_start(size, th, k);
    const size_t len = slice_start(size, th + 1, k) - begin;
    olvex_bench_rng rng(olvex_bench_seed_worker(th));
    for (int i = 0; i < OLVEX_BENCH_MEMCPY_COPIES; i++) {
        // Each worker reads and writes only its own slice of both buffers, so the threads need no
        // locking.
        std::memcpy(dst + begin, src + begin, len);
        // A slice is empty when there are more threads than bytes, as the first one is for size 2
        // and k 3; the remainder by zero must then be avoided.
        if (len > 0) {
            const size_t at = begin + rng.next() % len;
            src[at] = (uint8_t) rng.next();
        }
    }
}

// 20 copies of the whole buffer, each timed alone; seconds in all.
double timed_whole_copies(copy_buffers & b, size_t size, uint64_t seed) {
    olvex_bench_rng rng(seed);
    double seconds = 0.0;
    for (int i = 0; i < OLVEX_BENCH_MEMCPY_COPIES; i++) {
        const int64_t t0 = vorn_time_us();
        std::memcpy(b.dst.get(), b.src.get(), size);
        // The clock stops before the source byte changes, so the generator's cost is left out
        // here. In copy_slice it falls inside the measured time.
        seconds += (double) (vorn_time_us() - t0) * 1e-6;
        const size_t at = size > 0 ? rng.next() % size : 0;
        if (size > 0) {
            b.src.get()[at] = (uint8_t) rng.next();
        }
    }
    return seconds;
}

} // namespace

// Runs three phases and adds a line for each result. ok becomes true only at the very end; an
// early return hands back the lines gathered so far plus the reason for stopping.
std::string olvex_bench_memcpy_report(int n_threads, const olvex_bench_memcpy_config & config, bool & ok) {
    vorn_time_init();
    ok = false;
    // Zero or negative counts become 1, so the threaded phase runs at least once.
    n_threads = std::max(n_threads, 1);
    const size_t size = config.size;
    std::string report;
    double sum = 0.0;

    auto fail_alloc = [&]() {
        appendf(report, "memcpy: failed to allocate two buffers of %zu bytes\n", size);
        return report;
    };

    // 1. Heat-up: no untimed copy first.
    {
        // The block ends the buffers' life before the next phase allocates its own, so no more
        // than one pair exists at a time.
        copy_buffers b;
        if (!b.allocate(size)) {
            return fail_alloc();
        }
        // This is the first write to dst, so the time includes whatever the system does to supply
        // its memory.
        const double seconds = timed_whole_copies(b, size, OLVEX_BENCH_SEED_HEAT_UP);
        appendf(report, "memcpy: %7.2f GB/s (heat-up)\n", gbps(size, seconds));
        sum += (double) b.sum(size);
    }

    // 2. One thread, after one untimed copy.
    {
        copy_buffers b;
        if (!b.allocate(size)) {
            return fail_alloc();
        }
        // Touches every page of dst beforehand, which keeps that cost out of the timing below.
        std::memcpy(b.dst.get(), b.src.get(), size);
        const double seconds = timed_whole_copies(b, size, OLVEX_BENCH_SEED_ONE_THREAD);
        appendf(report, "memcpy: %7.2f GB/s ( 1 thread)\n", gbps(size, seconds));
        sum += (double) b.sum(size);
    }

    // 3. k threads, each on its own slice; starting and joining them is timed.
    for (int k = 1; k <= n_threads; k++) {
        copy_buffers b;
        if (!b.allocate(size)) {
            return fail_alloc();
        }
        uint8_t * dst = b.dst.get();
        uint8_t * src = b.src.get();
        std::memcpy(dst, src, size);

        const int64_t t0 = vorn_time_us();
        std::vector<std::thread> workers;
        bool started = true;
        // Starting a thread can throw when the system has none to give. The exception must not
        // leave this scope while earlier workers still run, because destroying a joinable
        // std::thread ends the process.
        try {
            workers.reserve((size_t) k - 1);
            for (int th = 0; th < k - 1; th++) {
                workers.emplace_back(copy_slice, dst, src, size, th, k);
            }
        } catch (const std::exception &) {
            started = false;
        }
        if (started) {
            // The calling thread takes the last slice, so k slices need only k - 1 workers.
            copy_slice(dst, src, size, k - 1, k);
        }
        // Also done after a failed start: the workers use src and dst, which are freed when b goes
        // out of scope, and sum may read dst only once they have finished.
        for (std::thread & t : workers) {
            t.join();
        }
        const double seconds = (double) (vorn_time_us() - t0) * 1e-6;
        if (!started) {
            appendf(report, "memcpy: failed to start %d threads\n", k - 1);
            return report;
        }
        appendf(report, "memcpy: %7.2f GB/s (%2d thread)\n", gbps(size, seconds), k);
        sum += (double) b.sum(size);
    }

    // Printing the total makes the copied bytes part of the visible result.
    appendf(report, "sum:    %f\n", sum);
    ok = true;
    return report;
}

// ---------------------------------------------------------------- matrix multiply

namespace {

// The report picks results by position, with t[0] printed as Q4_0 and t[6] as F32, so a change of
// order or length here needs the same change in olvex_bench_mul_mat_report.
const vorn_type mul_mat_types[7] = {
    VORN_TYPE_Q4_0, VORN_TYPE_Q4_1, VORN_TYPE_Q5_0, VORN_TYPE_Q5_1, VORN_TYPE_Q8_0, VORN_TYPE_F16, VORN_TYPE_F32,
};

struct backend_deleter {
    void operator()(vorn_backend_t b) const { vorn_backend_free(b); }
};
using backend_ptr = std::unique_ptr<vorn_backend, backend_deleter>;

struct context_deleter {
    void operator()(vorn_context * c) const { vorn_free(c); }
};
using context_ptr = std::unique_ptr<vorn_context, context_deleter>;

backend_ptr make_cpu_backend(int n_threads) {
    backend_ptr backend(vorn_backend_init_by_type(VORN_BACKEND_DEVICE_TYPE_CPU, nullptr));
    if (!backend) {
        return backend;
    }
    vorn_backend_reg_t reg = vorn_backend_dev_backend_reg(vorn_backend_get_device(backend.get()));
    // Both setters are looked up by name in the backend's registry, and one that is not found is
    // skipped.
    if (auto set_abort = (vorn_backend_set_abort_callback_t) vorn_backend_reg_get_proc_address(
            reg, "vorn_backend_set_abort_callback")) {
        set_abort(backend.get(), nullptr, nullptr);
    }
    if (auto set_threads =
            (vorn_backend_set_n_threads_t) vorn_backend_reg_get_proc_address(reg, "vorn_backend_set_n_threads")) {
        set_threads(backend.get(), n_threads);
    }
    return backend;
}

// One whole computation: a backend made for it, the graph, the release.
bool compute_once(vorn_cgraph * graph, int n_threads) {
    // A new backend is made and released on each call, so a timed call includes that work. The
    // smart pointer also releases it when the computation fails.
    backend_ptr backend = make_cpu_backend(n_threads);
    if (!backend) {
        OLVEX_LOG_ERROR("%s: failed to initialize CPU backend\n", __func__);
        return false;
    }
    const vorn_status status = vorn_backend_graph_compute(backend.get(), graph);
    if (status != VORN_STATUS_SUCCESS) {
        OLVEX_LOG_ERROR("%s: graph computation failed: %s\n", __func__, vorn_status_to_string(status));
        return false;
    }
    return true;
}

// Only asks whether the operation is supported and computes nothing, so one thread is enough. No
// backend counts as no support.
bool cpu_supports(const vorn_tensor * node) {
    backend_ptr backend = make_cpu_backend(1);
    return backend && vorn_backend_supports_op(backend.get(), node);
}

// The zero defaults are what the report prints for a type that is unsupported or whose computation
// failed.
struct throughput {
    double gflops = 0.0;
    int runs = 0;
};

// Builds one n x n product inside the caller's work area, runs it once untimed, then times
// repeated runs. The tensors and graph live in that area, so each call overwrites what the
// previous one left there.
throughput measure_type(void * work, size_t work_size, vorn_type type, size_t n, int n_threads,
                        const olvex_bench_mul_mat_config & config) {
    throughput result;
    vorn_init_params params = {work_size, work, false};
    context_ptr ctx(vorn_init(params));

    vorn_tensor * a = vorn_new_tensor_2d(ctx.get(), type, (int64_t) n, (int64_t) n);
    vorn_tensor * b = vorn_new_tensor_2d(ctx.get(), VORN_TYPE_F32, (int64_t) n, (int64_t) n);
    for (vorn_tensor * t : {a, b}) {
        uint8_t * data = (uint8_t *) t->data;
        const size_t bytes = vorn_nbytes(t);
        for (size_t i = 0; i < bytes; i++) {
            // Every byte is at most 63, so no F32 or F16 element can have its sign bit set or an
            // exponent of all ones: the inputs are finite and not negative.
            data[i] = (uint8_t) (i & 0x3F);
        }
    }
    vorn_tensor * c = vorn_mul_mat(ctx.get(), a, b);
    vorn_cgraph * graph = vorn_new_graph(ctx.get());
    vorn_build_forward_expand(graph, c);

    // A weight type without a CPU product yet reports no runs.
    if (!cpu_supports(c) || !compute_once(graph, n_threads)) {
        return result;
    }

    double seconds = 0.0;
    int runs = 0;
    // Stops at max_runs, or earlier once both minimums are met. With min_seconds 1, min_runs 3 and
    // 0.4 seconds a run, it ends after the third run at 1.2 seconds.
    while (runs < config.max_runs) {
        const int64_t t0 = vorn_time_us();
        if (!compute_once(graph, n_threads)) {
            // A failure part-way discards the earlier runs: result is filled only after the loop.
            return result;
        }
        seconds += (double) (vorn_time_us() - t0) * 1e-6;
        runs++;
        if (seconds > config.min_seconds && runs >= config.min_runs) {
            break;
        }
    }
    result.runs = runs;
    result.gflops = olvex_bench_gflops(n, runs, seconds);
    return result;
}

} // namespace

double olvex_bench_gflops(size_t n, int runs, double seconds) {
    const double nd = (double) n;
    // Each of the n * n results takes about n multiplications and n additions, hence 2 * n^3. For
    // n 1000, 5 runs in 2 seconds give 2e9 * 5 / 2 * 1e-9 = 5. Working in double avoids integer
    // overflow, and no elapsed time gives 0.
    return seconds > 0.0 ? 2.0 * nd * nd * nd * runs / seconds * 1e-9 : 0.0;
}

// ok tells whether the work area could be had and all sizes were gone through. A type that fails
// shows 0 runs and leaves ok true.
std::string olvex_bench_mul_mat_report(int n_threads, const olvex_bench_mul_mat_config & config, bool & ok) {
    vorn_time_init();
    ok = false;
    // A backend asked for no threads would compute nothing.
    n_threads = std::max(n_threads, 1);
    std::string report;

    // One zero-filled area for three of the largest F32 matrices, their
    // records and the graph, reused by every context.
    size_t n_max = 0;
    for (size_t n : config.sizes) {
        n_max = std::max(n_max, n);
    }
    size_t matrix_bytes = 0, work_size = 0;
    // Each step is checked because a wrapped size would allocate too little. For n_max 4096 it is
    // 16777216 elements * 12 bytes = 201326592, plus the records. F32 is the widest type measured,
    // so the area suits the others too.
    const bool fits = !__builtin_mul_overflow(n_max, n_max, &matrix_bytes) &&
                      !__builtin_mul_overflow(matrix_bytes, 3 * sizeof(float), &work_size) &&
                      !__builtin_add_overflow(work_size, 3 * vorn_tensor_overhead() + vorn_graph_overhead(), &work_size);
    heap_bytes work(fits ? (uint8_t *) std::calloc(work_size, 1) : nullptr);
    if (!work) {
        // work is null in two cases, and fits tells a refused allocation from a size that cannot
        // be represented.
        if (fits) {
            appendf(report, "mul_mat: failed to allocate a work area of %zu bytes\n", work_size);
        } else {
            appendf(report, "mul_mat: the work area for %zu x %zu matrices does not fit in memory\n", n_max, n_max);
        }
        return report;
    }

    for (size_t n : config.sizes) {
        throughput t[7];
        for (int i = 0; i < 7; i++) {
            t[i] = measure_type(work.get(), work_size, mul_mat_types[i], n, n_threads, config);
        }
        appendf(report, "%4zu x %4zu: Q4_0 %7.1f GFLOPS (%3d runs) | Q4_1 %7.1f GFLOPS (%3d runs)\n", n, n,
                t[0].gflops, t[0].runs, t[1].gflops, t[1].runs);
        appendf(report,
                "%4zu x %4zu: Q5_0 %7.1f GFLOPS (%3d runs) | Q5_1 %7.1f GFLOPS (%3d runs) | Q8_0 %7.1f GFLOPS (%3d runs)\n",
                n, n, t[2].gflops, t[2].runs, t[3].gflops, t[3].runs, t[4].gflops, t[4].runs);
        appendf(report, "%4zu x %4zu: F16  %7.1f GFLOPS (%3d runs) | F32  %7.1f GFLOPS (%3d runs)\n", n, n,
                t[5].gflops, t[5].runs, t[6].gflops, t[6].runs);
    }
    ok = true;
    return report;
}

// ---------------------------------------------------------------- public interface

namespace {

// The process-wide reports, one per benchmark; each call starts its own afresh.
std::string & memcpy_text() {
    // Shared by olvex_bench_memcpy_str and olvex_bench_memcpy without a lock, so calls to the two
    // must not overlap.
    static std::string text;
    return text;
}

std::string & mul_mat_text() {
    static std::string text;
    return text;
}

// Runs a report into its process-wide text; nothing thrown leaves.
template <typename F>
bool run_report(std::string & text, F && make) {
    // Cleared first, so a benchmark that throws leaves an empty text and not the previous report.
    text.clear();
    bool ok = false;
    try {
        text = make(ok);
    } catch (const std::exception & e) {
        OLVEX_LOG_ERROR("%s: benchmark failed: %s\n", __func__, e.what());
        ok = false;
    }
    return ok;
}

} // namespace

// The pointer leads into the shared text and is good until the next memcpy benchmark call of
// either form. Success is not returned; a failure shows only in the text, which is empty after an
// exception.
const char * olvex_bench_memcpy_str(int n_threads) {
    std::string & text = memcpy_text();
    run_report(text, [&](bool & ok) { return olvex_bench_memcpy_report(n_threads, olvex_bench_memcpy_config{}, ok); });
    return text.c_str();
}

int olvex_bench_memcpy(int n_threads) {
    std::string & text = memcpy_text();
    const bool ok = run_report(
        text, [&](bool & ok) { return olvex_bench_memcpy_report(n_threads, olvex_bench_memcpy_config{}, ok); });
    // Printed on failure too, since the text then holds the partial results and the reason.
    std::fputs(text.c_str(), stderr);
    return ok ? 0 : -1;
}

// The pointer stays good until the next matrix benchmark call of either form; the memcpy
// benchmarks use a separate text and do not disturb it.
const char * olvex_bench_vorn_mul_mat_str(int n_threads) {
    std::string & text = mul_mat_text();
    run_report(text,
               [&](bool & ok) { return olvex_bench_mul_mat_report(n_threads, olvex_bench_mul_mat_config{}, ok); });
    return text.c_str();
}

int olvex_bench_vorn_mul_mat(int n_threads) {
    std::string & text = mul_mat_text();
    const bool ok = run_report(
        text, [&](bool & ok) { return olvex_bench_mul_mat_report(n_threads, olvex_bench_mul_mat_config{}, ok); });
    std::fputs(text.c_str(), stderr);
    // 0 means the report was completed, even if some types show 0 runs; -1 means no work area or
    // an exception.
    return ok ? 0 : -1;
}
