// The stand-in GPU: dispatch overhead, cost per GPU thread as fiber and as
// plain loop, and the first kernels (RMS norm with gain and bias, bias
// addition) at the encoder's shapes beside the CPU backend's kernels and a
// memcpy of the same bytes, all from the same run.

#include "graph-run.h"
#include "vorn-metal/metal-impl.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr int64_t N_CTX = 1500, N_STATE = 384;

// The stand-in switched on with one device, its library and queue.
struct standin {
    vorn_metal_device_t dev;
    standin() {
        mtl::force_standin(1);
        vorn_log_set([](vorn_log_level, const char *, void *) {}, nullptr);
        dev = vorn_metal_device_init(0);
    }
    ~standin() { vorn_metal_device_free(dev); }
    static standin & get() {
        static standin s;
        return s;
    }
    vorn_metal_pipeline_t pipeline(const char * base, const char * name, vorn_metal_cv_t cv) {
        return vorn_metal_library_compile_pipeline(dev->library, base, name, cv).pipeline;
    }
    mtl::buffer * buffer(size_t bytes, float value) {
        mtl::buffer * b = dev->mtl_device->new_buffer(bytes, mtl::STORAGE_SHARED);
        float * p = static_cast<float *>(b->contents());
        for (size_t i = 0; i < bytes / 4; ++i) p[i] = value + (float) (i % 97) * 0.01f;
        return b;
    }
    void run(vorn_metal_pipeline_t p, const void * args, size_t len, std::vector<mtl::buffer *> bufs, size_t smem,
             vorn_gpu::dim3 groups, vorn_gpu::dim3 threads) {
        mtl::command_buffer * cb = dev->mtl_queue->new_command_buffer();
        mtl::compute_command_encoder * enc = cb->new_compute_encoder();
        enc->set_compute_pipeline_state(p->obj);
        enc->set_bytes(args, len, 0);
        for (size_t i = 0; i < bufs.size(); ++i) enc->set_buffer(bufs[i], 0, (int) i + 1);
        if (smem) enc->set_threadgroup_memory_length(smem, 0);
        enc->dispatch_threadgroups(groups, threads);
        enc->end_encoding();
        cb->commit();
        cb->wait_until_completed();
        mtl::release(cb);
    }
};

void set_workers(int n) { vorn_gpu::set_exec_options({n, false, false, false}); }

// One threadgroup of one thread through a command buffer: the fixed cost of
// a dispatch (command buffer, queue worker, executor).
void BM_gpu_dispatch_overhead(benchmark::State & state) {
    standin & s = standin::get();
    set_workers((int) state.range(0));
    vorn_metal_cv_t cv = vorn_metal_cv_init();
    vorn_metal_cv_set_int16(cv, 0, FC_BIN + 0);
    vorn_metal_cv_set_int16(cv, 1, FC_BIN + 1);
    vorn_metal_cv_set_bool(cv, true, FC_BIN + 2);
    vorn_metal_cv_set_bool(cv, false, FC_BIN + 3);
    vorn_metal_pipeline_t p = s.pipeline("kernel_bin_fuse_f32_f32_f32", "bench_add_rb", cv);
    vorn_metal_cv_free(cv);
    vorn_metal_kargs_bin args = {};
    args.src0.ne[0] = args.src1.ne[0] = args.dst.ne[0] = 1;
    mtl::buffer * a = s.buffer(64, 1.0f);
    for (auto _ : state) s.run(p, &args, sizeof args, {a, a, a}, 0, {1, 1, 1}, {1, 1, 1});
    mtl::release(a);
}

// What the kernels below write, so that they do something.
float sink[64 * 1024];

// Cost per GPU thread: 64 threadgroups of 1024 threads, as fibers meeting
// once (a simd_sum) or as a plain loop; the executor directly.
void BM_gpu_thread(benchmark::State & state, bool fibers) {
    set_workers((int) state.range(0));
    vorn_gpu::dispatch_desc d = {};
    d.entry = fibers ? +[](const void *) {
        const vorn_gpu::lane_ctx & l = vorn_gpu::current_lane();
        float x = (float) l.thread_index_in_simdgroup;
        vorn_gpu::simd_view v = vorn_gpu::simd_meet(vorn_gpu::SIMD_OP_SUM, &x, sizeof x);
        sink[l.threadgroup_position_in_grid.x * 1024 + l.thread_index_in_threadgroup] = (float) v.active;
    } : +[](const void *) {
        const vorn_gpu::lane_ctx & l = vorn_gpu::current_lane();
        sink[l.threadgroup_position_in_grid.x * 1024 + l.thread_index_in_threadgroup] = 1.0f;
    };
    d.groups = {64, 1, 1};
    d.threads = {1024, 1, 1};
    d.plain = !fibers;
    for (auto _ : state) vorn_gpu::dispatch(d);
    state.counters["s/thread"] = benchmark::Counter(64.0 * 1024, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
void BM_gpu_thread_fiber(benchmark::State & s) { BM_gpu_thread(s, true); }
void BM_gpu_thread_plain(benchmark::State & s) { BM_gpu_thread(s, false); }

constexpr size_t ROW_BYTES = N_STATE * sizeof(float);
constexpr size_t BYTES = N_CTX * ROW_BYTES;

void gb_per_s(benchmark::State & state, double bytes) {
    state.counters["GB/s"] = benchmark::Counter(bytes, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
}

// RMS norm with gain and bias of [384, 1500] on the stand-in.
void BM_gpu_rms_norm_mul_add(benchmark::State & state) {
    standin & s = standin::get();
    set_workers((int) state.range(0));
    vorn_metal_pipeline_t p = s.pipeline("kernel_rms_norm_mul_add_f32_4", "kernel_rms_norm_mul_add_f32_4", nullptr);
    // the rows, and the gain and bias rows every row reuses
    const vorn_metal_shape32 rows = {{N_STATE, N_CTX, 1, 1}, {sizeof(float), ROW_BYTES, BYTES, BYTES}};
    const vorn_metal_shape32 row = {{N_STATE, 1, 1, 1}, {sizeof(float), ROW_BYTES, ROW_BYTES, ROW_BYTES}};
    vorn_metal_kargs_norm args = {};
    args.src0 = args.dst = rows;
    args.src1 = args.src2 = row;
    args.nk0 = N_STATE / 4;
    args.eps = 1e-5f;
    mtl::buffer * x = s.buffer(BYTES, -1.0f), * g = s.buffer(ROW_BYTES, 1.0f), * b = s.buffer(ROW_BYTES, 0.0f),
                * y = s.buffer(BYTES, 0.0f);
    for (auto _ : state) s.run(p, &args, sizeof args, {x, g, b, y}, 128, {(uint32_t) N_CTX, 1, 1}, {96, 1, 1});
    gb_per_s(state, 2.0 * BYTES);
    for (auto * m : {x, g, b, y}) mtl::release(m);
}

// [384, 1500] plus a bias row on the stand-in (general form, 4-vectors).
void BM_gpu_add_bias(benchmark::State & state) {
    standin & s = standin::get();
    set_workers((int) state.range(0));
    vorn_metal_cv_t cv = vorn_metal_cv_init();
    vorn_metal_cv_set_int16(cv, 0, FC_BIN + 0);
    vorn_metal_cv_set_int16(cv, 1, FC_BIN + 1);
    vorn_metal_cv_set_bool(cv, false, FC_BIN + 2);
    vorn_metal_cv_set_bool(cv, false, FC_BIN + 3);
    vorn_metal_pipeline_t p = s.pipeline("kernel_bin_fuse_f32_f32_f32_4", "bench_add_bias", cv);
    vorn_metal_cv_free(cv);
    vorn_metal_kargs_bin args = {};
    // rows of N_STATE floats, read four at a time; one bias row
    args.src0 = {{N_STATE / 4, N_CTX, 1, 1}, {4, ROW_BYTES, BYTES, BYTES}};
    args.src1 = {{N_STATE / 4, 1, 1, 1}, {4, ROW_BYTES, ROW_BYTES, ROW_BYTES}};
    args.dst = args.src0;
    mtl::buffer * x = s.buffer(BYTES, 1.0f), * b = s.buffer(ROW_BYTES, 2.0f), * y = s.buffer(BYTES, 0.0f);
    for (auto _ : state) s.run(p, &args, sizeof args, {x, b, y}, 0, {(uint32_t) N_CTX, 1, 1}, {128, 1, 1});
    gb_per_s(state, 2.0 * BYTES);
    for (auto * m : {x, b, y}) mtl::release(m);
}

// The CPU backend's kernels on the same shapes.
void BM_cpu(benchmark::State & state, bool norm) {
    graph_run run(64u << 20);
    vorn_tensor * x = vorn_new_tensor_2d(run.ctx, VORN_TYPE_F32, N_STATE, N_CTX);
    vorn_tensor * g = vorn_new_tensor_1d(run.ctx, VORN_TYPE_F32, N_STATE);
    vorn_tensor * b = vorn_new_tensor_1d(run.ctx, VORN_TYPE_F32, N_STATE);
    for (vorn_tensor * t : {x, g, b}) {
        float * p = (float *) t->data;
        for (int64_t i = 0; i < vorn_nelements(t); ++i) p[i] = (float) (i % 97) * 0.01f;
    }
    vorn_tensor * out = norm ? vorn_add(run.ctx, vorn_mul(run.ctx, vorn_rms_norm(run.ctx, x, 1e-5f), g), b) : vorn_add(run.ctx, x, b);
    run.ready(out, (int) state.range(0));
    for (auto _ : state) run.compute();
    gb_per_s(state, 2.0 * BYTES);
}
void BM_cpu_rms_norm_mul_add(benchmark::State & s) { BM_cpu(s, true); }
void BM_cpu_add_bias(benchmark::State & s) { BM_cpu(s, false); }

void BM_memcpy(benchmark::State & state) {
    std::vector<uint8_t> a(BYTES, 1), b(BYTES, 0);
    for (auto _ : state) {
        memcpy(b.data(), a.data(), a.size());
        benchmark::ClobberMemory();
    }
    gb_per_s(state, 2.0 * BYTES);
}

} // namespace

BENCHMARK(BM_gpu_dispatch_overhead)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_gpu_thread_fiber)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_gpu_thread_plain)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_gpu_rms_norm_mul_add)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_cpu_rms_norm_mul_add)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_gpu_add_bias)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_cpu_add_bias)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
