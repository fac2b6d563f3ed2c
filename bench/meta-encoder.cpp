// The encoder blocks of a base-shaped model (512 wide, 8 heads, 6 layers,
// 1500 positions, half-precision weights from a generator) on one CPU device
// with every core, and on a meta device of 2 and 4 CPU devices that each own
// a share of the cores, with the projections into the heads and the first
// MLP layer split by rows and the projections out of them split by columns.
// Beside each time: the share spent outside the devices' own pieces (the
// all-reduces of the partial sums), and OpenBLAS sgemm's time for the same
// matrix products on all cores as the bound.

#include "backend-impl.h"
#include "bench-figures.h"
#include "vorn-alloc.h"
#include "vorn-cpu.h"
#include "vorn-ops.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Builds the same encoder graph from generated weights for each device set-up, runs it once
// untimed and then times repeated runs. For a meta device, make_plan decides which weights are cut
// and plan_callback hands those decisions over by tensor name. BM_encoder puts timed_compute in
// front of each simple backend, so g_piece_seconds collects the time of the pieces and the rest of
// the wall time becomes the reduction share. Both benchmarks leave their figures in results(),
// which print_summary reads at the end. The split plan and the backend must outlive the encoder
// built on them.
constexpr int64_t S = 512, H = 8, MLP = 2048, CTX = 1500;
constexpr int LAYERS = 6;

// The key of states is a weight's name without its layer suffix, so one entry serves all six
// layers.
struct split_plan {
    size_t n = 1;
    std::map<std::string, vorn_backend_meta_split_state> states;
};

// Describes a tensor cut once along axis, with shares[j] elements going to device j. The memset
// matters because entries beyond the given shares must read as zero; a mirrored tensor passes no
// shares at all.
vorn_backend_meta_split_state state(vorn_backend_split_axis axis, const std::vector<int64_t> & shares) {
    vorn_backend_meta_split_state s;
    memset(&s, 0, sizeof(s));
    s.axis = axis;
    s.n_segments = 1;
    s.nr[0] = 1;
    for (size_t j = 0; j < shares.size(); j++) {
        s.ne[j] = shares[j];
    }
    return s;
}

// Cuts the name at its first dot, so "q_w.3" looks up "q_w"; a name without a dot is looked up
// whole. Whatever the plan does not list is mirrored, which covers the layer norms, o_b and fc2_b.
vorn_backend_meta_split_state plan_callback(const vorn_tensor * t, void * ud) {
    const auto * p = (const split_plan *) ud;
    std::string name = t->name;
    auto it = p->states.find(name.substr(0, name.find('.')));
    return it != p->states.end() ? it->second : state(VORN_BACKEND_SPLIT_AXIS_MIRRORED, {});
}

// A weight has its inputs on axis 0 and its outputs on axis 1. Cutting axis 1 gives each device
// some of the outputs, so the matching bias is cut along its only axis. Cutting axis 0 of o_w and
// fc2_w gives each device some of the inputs, hence partial sums over full-width outputs. With 2
// devices the shares are 256 features and 1024 MLP units, with 4 they are 128 and 512. Feature
// shares must hold whole heads of 64: 128 is two heads.
split_plan make_plan(size_t n) {
    split_plan p;
    p.n = n;
    std::vector<int64_t> feat(n, S / (int64_t) n), mlp(n, MLP / (int64_t) n);
    for (const char * rows : {"q_w", "k_w", "v_w"}) {
        p.states[rows] = state(VORN_BACKEND_SPLIT_AXIS_1, feat);
    }
    p.states["q_b"] = state(VORN_BACKEND_SPLIT_AXIS_0, feat);
    p.states["v_b"] = state(VORN_BACKEND_SPLIT_AXIS_0, feat);
    p.states["o_w"] = state(VORN_BACKEND_SPLIT_AXIS_0, feat);
    p.states["fc1_w"] = state(VORN_BACKEND_SPLIT_AXIS_1, mlp);
    p.states["fc1_b"] = state(VORN_BACKEND_SPLIT_AXIS_0, mlp);
    p.states["fc2_w"] = state(VORN_BACKEND_SPLIT_AXIS_0, mlp);
    return p;
}

// Time spent inside the simple devices' multi-node graphs (the pieces themselves).
double g_piece_seconds = 0;
// The compute function each simple backend had before timed_compute took its place. An entry must
// exist before that backend runs its first graph.
std::map<vorn_backend_t, enum vorn_status (*)(vorn_backend_t, vorn_cgraph *)> g_compute;

// Forwards to the saved function and passes its status on. Durations are summed over the devices,
// so the share derived from them holds only while pieces do not overlap in time.
enum vorn_status timed_compute(vorn_backend_t b, vorn_cgraph * g) {
    const auto t0 = std::chrono::steady_clock::now();
    const enum vorn_status st = g_compute[b](b, g);
    if (vorn_graph_n_nodes(g) > 1) {
        g_piece_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    return st;
}

struct encoder {
    vorn_context * wctx = nullptr;
    vorn_context * gctx = nullptr;
    vorn_backend_buffer_t wbuf = nullptr;
    vorn_gallocr_t galloc = nullptr;
    vorn_cgraph * graph = nullptr;
    vorn_tensor * x = nullptr;
    std::map<std::string, vorn_tensor *> w;

    // An ne1 of 0 asks for a vector. The name has to be exact, since both W in the constructor and
    // plan_callback find the weight by it.
    vorn_tensor * weight(const std::string & name, vorn_type type, int64_t ne0, int64_t ne1) {
        vorn_tensor * t = ne1 ? vorn_new_tensor_2d(wctx, type, ne0, ne1) : vorn_new_tensor_1d(wctx, type, ne0);
        vorn_set_name(t, name.c_str());
        w[name] = t;
        return t;
    }

    explicit encoder(vorn_backend_buffer_type_t buft) {
        // Room for 256 tensor headers; six layers of 15 weights use 90.
        vorn_init_params wp = { 256 * vorn_tensor_overhead(), nullptr, true };
        wctx = vorn_init(wp);
        for (int il = 0; il < LAYERS; il++) {
            const std::string s = "." + std::to_string(il);
            for (const char * n : {"attn_ln_w", "attn_ln_b", "q_b", "v_b", "o_b", "mlp_ln_w", "mlp_ln_b", "fc2_b"}) {
                weight(n + s, VORN_TYPE_F32, S, 0);
            }
            weight("fc1_b" + s, VORN_TYPE_F32, MLP, 0);
            for (const char * n : {"q_w", "k_w", "v_w", "o_w"}) {
                weight(n + s, VORN_TYPE_F16, S, S);
            }
            weight("fc1_w" + s, VORN_TYPE_F16, S, MLP);
            weight("fc2_w" + s, VORN_TYPE_F16, MLP, S);
        }
        wbuf = vorn_backend_alloc_ctx_tensors_from_buft(wctx, buft);
        vorn_backend_buffer_set_usage(wbuf, VORN_BACKEND_BUFFER_USAGE_WEIGHTS);
        uint32_t seed = 1;
        // The map iterates in name order, so each weight gets the same seed, and thus the same
        // values, whatever the device count.
        for (auto & kv : w) {
            vorn_tensor * t = kv.second;
            std::vector<float> f(vorn_nelements(t));
            bench::fill(f.data(), f.size(), seed++);
            if (kv.first.find("_ln_w") != std::string::npos) {
                for (float & v : f) v += 1.0f;
            }
            if (t->type == VORN_TYPE_F16) {
                std::vector<vorn_fp16_t> h(f.size());
                for (size_t i = 0; i < f.size(); i++) h[i] = vorn_fp32_to_fp16(f[i] * 0.1f);
                // Written through the backend call and not through t->data, because on a meta
                // device the tensor may be spread over several buffers.
                vorn_backend_tensor_set(t, h.data(), 0, vorn_nbytes(t));
            } else {
                vorn_backend_tensor_set(t, f.data(), 0, vorn_nbytes(t));
            }
        }

        vorn_init_params gp = { 4096 * vorn_tensor_overhead() + vorn_graph_overhead(), nullptr, true };
        gctx = vorn_init(gp);
        x = vorn_new_tensor_2d(gctx, VORN_TYPE_F32, S, CTX);
        vorn_set_input(x);
        vorn_tensor * cur = x;
        const int64_t d = S / H;
        // at() throws on a misspelt name, where operator[] would insert a null tensor.
        auto W = [&](const char * n, int il) { return w.at(std::string(n) + "." + std::to_string(il)); };
        auto norm = [&](vorn_tensor * t, const char * gw, const char * gb, int il) {
            return vorn_add(gctx, vorn_mul(gctx, vorn_norm(gctx, t, 1e-5f), W(gw, il)), W(gb, il));
        };
        for (int il = 0; il < LAYERS; il++) {
            vorn_tensor * h = norm(cur, "attn_ln_w", "attn_ln_b", il);
            vorn_tensor * Q = vorn_add(gctx, vorn_mul_mat(gctx, W("q_w", il), h), W("q_b", il));
            vorn_tensor * K = vorn_mul_mat(gctx, W("k_w", il), h);
            vorn_tensor * V = vorn_add(gctx, vorn_mul_mat(gctx, W("v_w", il), h), W("v_b", il));
            // Turns 512 x 1500 into 64 x 8 x 1500 and then 64 x 1500 x 8, so that each head is a
            // matrix of its own.
            vorn_tensor * Qh = vorn_permute(gctx, vorn_reshape_3d(gctx, Q, d, H, CTX), 0, 2, 1, 3);
            vorn_tensor * Kh = vorn_permute(gctx, vorn_cast(gctx, vorn_reshape_3d(gctx, K, d, H, CTX), VORN_TYPE_F16), 0, 2, 1, 3);
            vorn_tensor * Vh = vorn_permute(gctx, vorn_cast(gctx, vorn_reshape_3d(gctx, V, d, H, CTX), VORN_TYPE_F16), 0, 2, 1, 3);
            // No mask, so every position attends to all 1500. The scale is 1 / sqrt(64) = 0.125.
            vorn_tensor * a = vorn_flash_attn_ext(gctx, Qh, Kh, Vh, nullptr, 1.0f / std::sqrt((float) d), 0.0f, 0.0f);
            vorn_flash_attn_ext_set_prec(a, VORN_PREC_F32);
            a = vorn_reshape_2d(gctx, a, S, CTX);
            // o_b is mirrored and not split: it belongs to the complete sum, and adding it to each
            // partial sum would count it once per device. The same goes for fc2_b below.
            cur = vorn_add(gctx, vorn_add(gctx, vorn_mul_mat(gctx, W("o_w", il), a), W("o_b", il)), cur);
            h = norm(cur, "mlp_ln_w", "mlp_ln_b", il);
            h = vorn_gelu(gctx, vorn_add(gctx, vorn_mul_mat(gctx, W("fc1_w", il), h), W("fc1_b", il)));
            cur = vorn_add(gctx, vorn_add(gctx, vorn_mul_mat(gctx, W("fc2_w", il), h), W("fc2_b", il)), cur);
        }
        vorn_set_output(cur);
        graph = vorn_new_graph(gctx);
        vorn_build_forward_expand(graph, cur);
        // Same buffer type as the weights, so activations and weights live on the same device.
        galloc = vorn_gallocr_new(buft);
    }
    ~encoder() {
        vorn_gallocr_free(galloc);
        vorn_backend_buffer_free(wbuf);
        vorn_free(gctx);
        vorn_free(wctx);
    }
    // Returns false if the graph cannot be allocated or computed. The input is written again on
    // each call, after allocation has given x its place, and seed 99 keeps it identical between
    // runs.
    bool run(vorn_backend_t backend) {
        if (!vorn_gallocr_alloc_graph(galloc, graph)) return false;
        std::vector<float> in(S * CTX);
        bench::fill(in.data(), in.size(), 99);
        vorn_backend_tensor_set(x, in.data(), 0, vorn_nbytes(x));
        return vorn_backend_graph_compute(backend, graph) == VORN_STATUS_SUCCESS;
    }
};

// Keyed by the printed label, so a repeated run replaces its entry. Sorting by key also puts the
// device rows, which begin with a digit, before the row that begins with "bound".
std::map<std::string, std::pair<double, double>> & results() {   // seconds, reduction share
    static std::map<std::string, std::pair<double, double>> r;
    return r;
}

void BM_encoder(benchmark::State & st, int n_devices) {
    const int threads_total = bench::n_all;
    vorn_backend_t backend = nullptr;
    split_plan plan = make_plan((size_t) n_devices);
    std::vector<vorn_backend_dev_t> devs;
    vorn_backend_dev_t cpu = vorn_backend_reg_dev_get(vorn_backend_cpu_reg(), 0);
    vorn_backend_buffer_type_t buft;
    if (n_devices == 0) {
        backend = vorn_backend_cpu_init();
        vorn_backend_cpu_set_n_threads(backend, threads_total);
        buft = vorn_backend_cpu_buffer_type();
    } else {
        devs.assign(n_devices, cpu);   // the CPU device used once per share
        vorn_backend_dev_t meta = vorn_backend_meta_device(devs.data(), devs.size(), plan_callback, &plan);
        backend = vorn_backend_dev_init(meta, nullptr);
        for (int j = 0; j < n_devices; j++) {
            vorn_backend_t b = vorn_backend_meta_simple_backend(backend, j);
            // Whole cores per device and at least one: 10 threads over 4 devices give 2 each.
            vorn_backend_cpu_set_n_threads(b, std::max(1, threads_total / n_devices));
            // Save first, then replace; the other way round timed_compute would call itself
            // without end.
            g_compute[b] = b->iface.graph_compute;
            b->iface.graph_compute = timed_compute;
        }
        buft = vorn_backend_dev_buffer_type(meta);
    }
    {
        // The inner block ends the encoder's life, and with it its buffers, before the backend is
        // freed.
        encoder enc(buft);
        if (!enc.run(backend)) {
            st.SkipWithError("encoder failed");
        } else {
            // Drops what the untimed first run added, so that pieces and wall time cover the same
            // iterations.
            g_piece_seconds = 0;
            bench::stopwatch sw;
            for (auto _ : st) {
                sw.start();
                enc.run(backend);
                sw.stop();
            }
            const double per = sw.wall / st.iterations();
            // All wall time not spent in pieces: 180 ms of pieces in 200 ms gives 0.1, shown as 10
            // %.
            const double reduce_share = n_devices == 0 ? 0.0 : 1.0 - g_piece_seconds / sw.wall;
            st.counters["ms"] = per * 1e3;
            st.counters["reduce_%"] = reduce_share * 100.0;
            const std::string key = n_devices == 0 ? "1 CPU device, " + std::to_string(threads_total) + " threads"
                : std::to_string(n_devices) + " CPU devices x " + std::to_string(std::max(1, threads_total / n_devices)) + " threads";
            results()[key] = {per, reduce_share};
        }
    }
    vorn_backend_free(backend);
}

#if defined(VORN_BENCH_OPENBLAS)
void BM_openblas(benchmark::State & st) {
    // Every product of the six blocks (projections, MLP, attention scores and sums) in single precision.
    const int64_t d = S / H;
    struct p { int64_t k, m, n, count; };
    // Four projections a layer make 24 products of the first shape. Attention runs per head, so
    // its scores (k = 64) and its sums (k = 1500) each occur 8 x 6 = 48 times.
    const std::vector<p> products = {{S, S, CTX, 4 * LAYERS}, {S, MLP, CTX, LAYERS}, {MLP, S, CTX, LAYERS},
                                     {d, CTX, CTX, H * LAYERS}, {CTX, d, CTX, H * LAYERS}};
    double total = 0;
    for (const p & q : products) {
        openblas_set_num_threads(bench::n_all);
        std::vector<float> w(q.k * q.m), x(q.k * q.n), y(q.m * q.n);
        bench::fill(w.data(), w.size(), 1);
        bench::fill(x.data(), x.size(), 2);
        auto gemm = [&] {
            // In row-major terms x is n x k and w is m x k, so x times w transposed gives y as n x
            // m, the layout the engine's product has.
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, q.n, q.m, q.k, 1.0f, x.data(), q.k, w.data(), q.k, 0.0f, y.data(), q.m);
        };
        gemm();   // threads started, memory touched
        const auto t0 = std::chrono::steady_clock::now();
        gemm();
        gemm();
        // Mean of the two timed calls times the count: 4 ms for a shape used 24 times adds 96 ms.
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 2 * q.count;
    }
    // The measuring is already done; the loop only gives the library its iteration, so the figure
    // to read is the "ms" counter.
    for (auto _ : st) {
        benchmark::DoNotOptimize(total);
    }
    st.counters["ms"] = total * 1e3;
    results()["bound: OpenBLAS sgemm of the same products, " + std::to_string(bench::n_all) + " threads"] = {total, 0.0};
}
#endif

void register_all() {
    // Real time, because much of the work runs on threads other than the calling one, whose CPU
    // time would miss it.
    benchmark::RegisterBenchmark("encoder/one_device", BM_encoder, 0)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("encoder/meta_2", BM_encoder, 2)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("encoder/meta_4", BM_encoder, 4)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
#if defined(VORN_BENCH_OPENBLAS)
    benchmark::RegisterBenchmark("encoder/openblas_bound", BM_openblas)->Iterations(1)->Unit(benchmark::kMillisecond);
#endif
}

void print_summary() {
    // The sizes in this heading are plain text and must be changed along with LAYERS, S and CTX.
    printf("\nbase-shaped encoder blocks (6 x 512, 1500 positions)\n");
    for (const auto & r : results()) {
        printf("  %-60s %9.1f ms   reductions %5.1f %%\n", r.first.c_str(), r.second.first * 1e3, r.second.second * 100.0);
    }
}

} // namespace

int main(int argc, char ** argv) {
    return bench::main(argc, argv, register_all, print_summary);
}
