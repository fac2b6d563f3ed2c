// Exhaustive comparison of the exponential forms with this system's expf:
// every one of the 2^32 inputs through every form this processor can run,
// bit for bit (NaNs included). Prints the mismatches per form; exit status 1
// if there are any. A minute or so on a few cores.
//
//   expf-exhaustive [threads]          compare the forms
//   expf-exhaustive --scan [threads]   print the probe candidates: the
//       inputs where the double-precision method with an unfused remainder
//       gives other bits than with a fused one, the thresholds where the
//       result changes class (zero, subnormal, normal, one, infinite), and a
//       spread sample of inputs where expf is not the correctly rounded
//       result (as the double exp rounded to float gives it)

#include "vorn-cpu/arch/forms.h"
#if VORN_ISA_X86_AVX2
#include "vorn-cpu/arch/x86/expf-data.h"
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

uint32_t ubits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

float fbits(uint32_t u) {
    float f;
    memcpy(&f, &u, 4);
    return f;
}

constexpr uint64_t ALL = 1ull << 32;
constexpr uint64_t CHUNK = 1 << 16;

// Runs body(first, count) over all inputs in chunks on the given threads.
template <typename F>
void each_chunk(int threads, F body) {
    std::atomic<uint64_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&] {
            for (uint64_t c; (c = next.fetch_add(CHUNK)) < ALL;) body((uint32_t) c, CHUNK);
        });
    }
    for (auto & th : pool) th.join();
}

int compare(int threads) {
    std::vector<std::pair<std::string, vorn_form_expf_rows_t>> forms = {{"generic", vorn_expf_rows_generic}};
#if VORN_ISA_X86_AVX2
    forms.push_back({"avx2", vorn_expf_rows_avx2});
    if (vorn_x86_avx512_usable()) forms.push_back({"avx512", vorn_expf_rows_avx512});
#endif
    forms.push_back({"chosen", vorn_forms().expf_rows});
    int status = 0;
    // named members, not a structured binding: the lambda below uses them
    for (const auto & entry : forms) {
        const std::string & name = entry.first;
        const vorn_form_expf_rows_t form = entry.second;
        std::atomic<uint64_t> bad{0};
        std::mutex print;
        int printed = 0;
        each_chunk(threads, [&](uint32_t first, uint64_t count) {
            std::vector<float> x(count), y(count);
            for (uint64_t i = 0; i < count; i++) x[i] = fbits(first + (uint32_t) i);
            form((int64_t) count, y.data(), x.data());
            for (uint64_t i = 0; i < count; i++) {
                const uint32_t want = ubits(expf(x[i])), got = ubits(y[i]);
                if (want != got) {
                    bad++;
                    std::lock_guard<std::mutex> lock(print);
                    if (printed++ < 10) printf("  %s: x = %a (0x%08x): expf 0x%08x, form 0x%08x\n", name.c_str(), x[i], first + (uint32_t) i, want, got);
                }
            }
        });
        printf("%-8s %llu of 2^32 inputs differ from expf\n", name.c_str(), (unsigned long long) bad.load());
        if (bad.load() != 0) status = 1;
    }
    return status;
}

int scan(int threads) {
#if VORN_ISA_X86_AVX2
    namespace d = vorn_expf_data;
    // the method as one scalar function, the remainder's product fused or not
    auto method = [](float x, bool fused) {
        if (std::isnan(x)) return x + x;
        if (x > d::overflow_above) return INFINITY;
        if (x < d::underflow_below) return 0.0f;
        const double xd = x;
        double kd = fma(d::inv_ln2_n, xd, d::shift);
        uint64_t ki;
        memcpy(&ki, &kd, 8);
        kd -= d::shift;
        const double r = fused ? fma(d::inv_ln2_n, xd, -kd) : d::inv_ln2_n * xd - kd;
        uint64_t t = d::table[ki % 32] + (ki << 47);
        double s;
        memcpy(&s, &t, 8);
        const double z = fma(d::c0, r, d::c1), r2 = r * r;
        const double y = fma(z, r2, fma(d::c2, r, 1.0));
        return (float) (y * s);
    };
    std::mutex print;
    std::vector<uint32_t> unfused, not_rounded;
    each_chunk(threads, [&](uint32_t first, uint64_t count) {
        for (uint64_t i = 0; i < count; i++) {
            const uint32_t u = first + (uint32_t) i;
            const float x = fbits(u);
            if (std::isnan(x)) continue;
            const uint32_t e = ubits(expf(x));
            const bool a = ubits(method(x, false)) != e, b = e != ubits((float) exp((double) x));
            if (a || b) {
                std::lock_guard<std::mutex> lock(print);
                if (a) unfused.push_back(u);
                if (b) not_rounded.push_back(u);
            }
        }
    });
    std::sort(unfused.begin(), unfused.end());
    std::sort(not_rounded.begin(), not_rounded.end());
    printf("unfused remainder differs at %zu inputs:", unfused.size());
    for (uint32_t u : unfused) printf(" 0x%08xu,", u);
    // classes of the result along each half of the line: the inputs either
    // side of each change
    auto cls = [](float y) { return y == 0.0f ? 0 : y < 0x1p-126f ? 1 : y == 1.0f ? 3 : std::isinf(y) ? 4 : 2; };
    printf("\nclass thresholds:");
    for (uint32_t sign : {0u, 0x80000000u}) {
        int prev = cls(expf(fbits(sign)));
        for (uint32_t m = 1; m < 0x7f800001u; m++) {
            const int c = cls(expf(fbits(sign | m)));
            if (c != prev) printf(" 0x%08xu, 0x%08xu,", sign | (m - 1), sign | m);
            prev = c;
        }
    }
    printf("\nnot correctly rounded at %zu inputs; a spread sample:", not_rounded.size());
    const size_t step = not_rounded.size() / 96 + 1;
    for (size_t i = 0; i < not_rounded.size(); i += step) printf("%s 0x%08xu,", i % (8 * step) == 0 ? "\n" : "", not_rounded[i]);
    printf("\n");
    return 0;
#else
    (void) threads;
    fprintf(stderr, "the scan models the x86 method; this build has no x86 forms\n");
    return 1;
#endif
}

} // namespace

int main(int argc, char ** argv) {
    bool do_scan = false;
    int threads = 4;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--scan") == 0) {
            do_scan = true;
        } else {
            char * end = nullptr;
            const long t = strtol(argv[i], &end, 10);
            if (end == argv[i] || *end != '\0' || t < 1 || t > 256) {
                fprintf(stderr, "usage: %s [--scan] [threads 1-256]\n", argv[0]);
                return 2;
            }
            threads = (int) t;
        }
    }
    return do_scan ? scan(threads) : compare(threads);
}
