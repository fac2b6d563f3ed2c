// Log-mel spectrogram core. Kept free of the model records so that the
// transform can be checked against a plain DFT and timed on its own.
//
// Numerics are fixed: the odd-length transforms and the power step are single
// fused multiply-adds (fmaf), everything else is separate float operations
// (the build forbids contraction); band energies, log10 and the final map are
// taken in double.
#include "mel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <thread>

namespace olvex::mel {

namespace {

tables build_tables() {
    tables t;
    for (int i = 0; i < frame_size; i++) {
        const float theta = (float) (2.0 * M_PI * i / frame_size);
        t.sin[i] = sinf(theta);
        t.cos[i] = cosf(theta);
        t.hann[i] = (float) (0.5 * (1.0 - (double) cosf(theta)));
    }
    return t;
}

const tables g_tables = build_tables();

// Twiddles of the odd-length direct transforms, gathered in the order the
// inner loop reads them: entry i*stride + k holds the factor of input i in
// bin k. Rows are padded with zeros to a multiple of 8 bins so the bins run
// in whole vector registers. Only 5 and 25 (and the trivial 1) are odd
// divisors of 400.
struct dft_table {
    int n = 0;
    int stride = 0;
    std::vector<float> cos, sin;
};

dft_table build_dft(int n) {
    dft_table d;
    d.n = n;
    d.stride = (n + 7) / 8 * 8;
    d.cos.assign((size_t) n * d.stride, 0.0f);
    d.sin.assign((size_t) n * d.stride, 0.0f);
    const int step = frame_size / n;
    for (int i = 0; i < n; i++) {
        for (int k = 0; k < n; k++) {
            const int idx = (k * i * step) % frame_size;
            d.cos[(size_t) i * d.stride + k] = g_tables.cos[idx];
            d.sin[(size_t) i * d.stride + k] = g_tables.sin[idx];
        }
    }
    return d;
}

const dft_table g_dft25 = build_dft(25);
const dft_table g_dft5 = build_dft(5);

// Direct transform of odd length. Each bin accumulates over the inputs in
// input order, as one fused multiply-add per term; looping over inputs on
// the outside lets the bins run side by side without changing any bin's
// order of operations.
template <int N>
void dft_fixed(const float * in, const dft_table & table, float * out) {
    constexpr int NP = (N + 7) / 8 * 8;
    float re[NP] = {};
    float im[NP] = {};
    for (int i = 0; i < N; i++) {
        const float x = in[i];
        const float * c = &table.cos[(size_t) i * NP];
        const float * s = &table.sin[(size_t) i * NP];
        for (int k = 0; k < NP; k++) {
            re[k] = fmaf(x, c[k], re[k]);
            im[k] = fmaf(-x, s[k], im[k]);
        }
    }
    for (int k = 0; k < N; k++) {
        out[2 * k + 0] = re[k];
        out[2 * k + 1] = im[k];
    }
}

// Any other odd length (none divides 400, kept for completeness).
void dft_any(const float * in, int n, float * out) {
    const int step = frame_size / n;
    for (int k = 0; k < n; k++) {
        float re = 0.0f, im = 0.0f;
        for (int i = 0; i < n; i++) {
            const int idx = (int) (((int64_t) k * i * step) % frame_size);
            re = fmaf(in[i], g_tables.cos[idx], re);
            im = fmaf(-in[i], g_tables.sin[idx], im);
        }
        out[2 * k + 0] = re;
        out[2 * k + 1] = im;
    }
}

void dft_odd(const float * in, int n, float * out) {
    switch (n) {
        case 25: dft_fixed<25>(in, g_dft25, out); break;
        case 5: dft_fixed<5>(in, g_dft5, out); break;
        default: dft_any(in, n, out); break;
    }
}

}  // namespace

const tables & get_tables() { return g_tables; }

void fft(float * in, int n, float * out) {
    if (n == 1) {
        out[0] = in[0];
        out[1] = 0.0f;
        return;
    }
    if (n % 2 == 1) {
        dft_odd(in, n, out);
        return;
    }
    const int h = n / 2;
    float * scratch = in + n;
    for (int i = 0; i < h; i++) {
        scratch[i] = in[2 * i];
    }
    fft(scratch, h, out + 2 * n);
    for (int i = 0; i < h; i++) {
        scratch[i] = in[2 * i + 1];
    }
    fft(scratch, h, out + 3 * n);

    const float * even = out + 2 * n;
    const float * odd = out + 3 * n;
    const int step = frame_size / n;
    for (int k = 0; k < h; k++) {
        const float c = g_tables.cos[k * step];
        const float s = g_tables.sin[k * step];
        const float ere = even[2 * k], eim = even[2 * k + 1];
        const float ore = odd[2 * k], oim = odd[2 * k + 1];
        out[2 * k + 0] = ere + c * ore + s * oim;
        out[2 * k + 1] = eim + c * oim - s * ore;
        out[2 * (k + h) + 0] = ere - c * ore - s * oim;
        out[2 * (k + h) + 1] = eim - c * oim + s * ore;
    }
}

int64_t n_len_for(int64_t n_samples) { return (n_samples + 480000) / hop_size; }

int64_t n_len_org_for(int64_t n_samples) { return 1 + (n_samples - 200) / hop_size; }

namespace {

// The padded signal is the reflection of samples 1..200, the samples, then
// zeros. It is never stored: a frame past the reflection reads the caller's
// samples in place, and the first two frames gather theirs one by one, so
// the transform needs no buffer the size of the input.
struct job {
    const float * samples;
    int64_t n_samples;
    int64_t n_padded_used;  // samples plus the leading reflection
    int64_t n_len;
    int n_threads;
    const filter_bank * filters;
    const int * span;  // per band: first and one-past-last non-zero weight
    float * data;
    double * maxes;    // per worker: the largest value it wrote (NaNs passed over)
};

// Element p of the padded signal, p below the used length.
float padded_at(const job & jb, int64_t p) {
    if (p >= 200) {
        return jb.samples[p - 200];
    }
    const int64_t src = 200 - p;
    return src < jb.n_samples ? jb.samples[src] : 0.0f;
}

// Worker ith's frames, and the largest of their values into jb.maxes[ith]
// (the silent tail's -10 is never above a frame's: a band's energy is taken
// as at least 1e-10).
void run_worker(const job & jb, int ith) {
    double mmax = -1e20;
    std::vector<float> in(2 * frame_size, 0.0f);
    std::vector<float> out(8 * frame_size, 0.0f);
    const int n_fft = jb.filters->n_fft;
    const int n_mel = jb.filters->n_mel;
    const float * hann = g_tables.hann;

    // Each worker takes one run of neighbouring frames: frames dealt out in
    // turn put the workers' results side by side in the same cache lines of
    // every band's row, which then went from core to core.
    const int64_t end = std::min(jb.n_len, jb.n_padded_used / hop_size + 1);
    const int64_t per = (end + jb.n_threads - 1) / jb.n_threads;
    const int64_t first = std::min(end, ith * per);
    const int64_t last = std::min(end, first + per);
    for (int64_t i = first; i < last; i++) {
        const int64_t offset = i * hop_size;
        const int64_t avail = std::min<int64_t>(frame_size, jb.n_padded_used - offset);
        if (offset >= 200) {
            const float * x = jb.samples + (offset - 200);
            for (int64_t j = 0; j < avail; j++) {
                in[j] = hann[j] * x[j];
            }
        } else {
            for (int64_t j = 0; j < avail; j++) {
                in[j] = hann[j] * padded_at(jb, offset + j);
            }
        }
        for (int64_t j = std::max<int64_t>(avail, 0); j < frame_size; j++) {
            in[j] = 0.0f;
        }
        fft(in.data(), frame_size, out.data());
        float * power = out.data();
        for (int k = 0; k < n_fft; k++) {
            const float re = power[2 * k + 0];
            const float im = power[2 * k + 1];
            power[k] = fmaf(re, re, im * im);
        }
        // Weights outside a band's span are zero and add nothing to its sum.
        for (int j = 0; j < n_mel; j++) {
            const float * w = jb.filters->data + (size_t) j * n_fft;
            double sum = 0.0;
            for (int k = jb.span[2 * j]; k < jb.span[2 * j + 1]; k++) {
                sum += (double) power[k] * (double) w[k];
            }
            const float v = (float) log10(std::max(sum, 1e-10));
            jb.data[(size_t) j * jb.n_len + i] = v;
            mmax = std::max(mmax, (double) v);
        }
    }
    const int64_t rest = jb.n_len - end;
    const int64_t rest_per = (rest + jb.n_threads - 1) / jb.n_threads;
    const int64_t rest_first = end + std::min(rest, ith * rest_per);
    const int64_t rest_last = std::min(jb.n_len, rest_first + rest_per);
    for (int j = 0; j < n_mel; j++) {
        float * row = jb.data + (size_t) j * jb.n_len;
        for (int64_t i = rest_first; i < rest_last; i++) {
            row[i] = -10.0f;
        }
    }
    jb.maxes[ith] = mmax;
}

// Worker ith's even share of the clamp and affine map, whole cache lines
// each (floats from mmax up are mapped, those below it first raised to it).
void map_share(float * data, size_t n, double mmax, int ith, int nth) {
    const size_t per = ((n + (size_t) nth - 1) / (size_t) nth + 15) / 16 * 16;
    const size_t first = std::min(n, (size_t) ith * per);
    const size_t last = std::min(n, first + per);
    for (size_t i = first; i < last; i++) {
        data[i] = (float) ((std::max((double) data[i], mmax) + 4.0) / 4.0);
    }
}

// fn(ith) for every ith < n_threads on threads started for the call. A
// worker that cannot be started is run here after the others; every share
// is still done exactly once.
template <typename Fn>
void run_threads(int n_threads, const Fn & fn) {
    std::vector<std::thread> workers;
    std::vector<int> missed;
    for (int ith = 1; ith < n_threads; ith++) {
        try {
            workers.emplace_back([&fn, ith] { fn(ith); });
        } catch (const std::exception &) {
            missed.push_back(ith);
        }
    }
    fn(0);
    for (int ith : missed) {
        fn(ith);
    }
    for (auto & w : workers) {
        w.join();
    }
}

}  // namespace

bool compute(const float * samples, int64_t n_samples, int n_threads,
             const filter_bank & filters, spectrogram & out, olvex_parallel * par) {
    if (filters.n_mel < 1 || filters.n_fft < 1 || filters.n_fft > frame_size || !filters.data) {
        return false;
    }
    if (n_samples < 0 || (n_samples > 0 && !samples)) {
        return false;
    }
    n_threads = std::max(n_threads, 1);

    const int64_t n = n_samples;

    out.n_mel = filters.n_mel;
    out.n_len = n_len_for(n);
    out.n_len_org = n_len_org_for(n);
    // Every value is written by the workers below: a kept allocation is
    // reused as it is, and one too small is replaced rather than copied.
    const size_t n_values = (size_t) out.n_mel * (size_t) out.n_len;
    if (out.data.capacity() < n_values) {
        out.data.clear();
    }
    out.data.resize(n_values);

    std::vector<int> span((size_t) 2 * filters.n_mel, 0);
    for (int j = 0; j < filters.n_mel; j++) {
        const float * w = filters.data + (size_t) j * filters.n_fft;
        int lo = 0, hi = filters.n_fft;
        while (lo < hi && w[lo] == 0.0f) lo++;
        while (hi > lo && w[hi - 1] == 0.0f) hi--;
        span[2 * j] = lo;
        span[2 * j + 1] = hi;
    }

    // The signal is notionally followed by pad_tail zeros; frames read no
    // further than the leading reflection plus the samples, and the rest of
    // each frame is filled with zeros.
    std::vector<double> maxes((size_t) n_threads, -1e20);
    const job jb = {samples, n, n + 200, out.n_len, n_threads, &filters, span.data(), out.data.data(), maxes.data()};

    // The frames, then (once their largest value is known) the clamp and
    // map, both shared out: the map alone, on one thread, took a tenth of
    // the spectrogram's time at four threads.
    if (par != nullptr) {
        par->run(n_threads, [&jb](int ith, int nth) {
            job share = jb;
            share.n_threads = nth;
            run_worker(share, ith);
        });
    } else {
        run_threads(n_threads, [&jb](int ith) { run_worker(jb, ith); });
    }

    // (the largest of the workers' largest: a NaN is passed over whichever
    // worker met it, as one pass over every value passes over it)
    double mmax = -1e20;
    for (double m : maxes) {
        mmax = std::max(mmax, m);
    }
    mmax -= 8.0;
    float * data = out.data.data();
    const size_t total = out.data.size();
    if (par != nullptr) {
        par->run(n_threads, [=](int ith, int nth) { map_share(data, total, mmax, ith, nth); });
    } else {
        run_threads(n_threads, [=](int ith) { map_share(data, total, mmax, ith, n_threads); });
    }
    return true;
}

}  // namespace olvex::mel
