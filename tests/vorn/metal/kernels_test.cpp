// The first GPU kernels end to end on the stand-in: pipeline, argument
// record, buffers, dispatch through a command buffer, compared with the CPU
// backend (and a double reference for the norm) on tables of shapes, in the
// plain and the reversed orders.

#include "metal-test.h"
#include "../cpu/cpu-test.h"

#include <math.h>
#include <string.h>

using namespace metal_test;

// Its own namespace: the suite compiles in unity files, and its helpers' names recur in other files.
namespace metal_kernels_tests {

namespace {

// Shared buffers holding tensors' bytes, and one dispatch per call.
struct gpu {
    standin on;
    device_ptr dev = make_device();
    std::vector<mtl::buffer *> buffers;

    ~gpu() {
        for (auto * b : buffers) mtl::release(b);
    }

    mtl::buffer * upload(const vorn_tensor * t, size_t extra = 0) {
        mtl::buffer * b = dev->mtl_device->new_buffer(vorn_nbytes(t) + extra, mtl::STORAGE_SHARED);
        EXPECT_NE(b, nullptr);
        memcpy(static_cast<char *>(b->contents()) + extra, t->data, vorn_nbytes(t));
        buffers.push_back(b);
        return b;
    }
    // Each byte starts as 0xee, which reads as about -3.7e28 in a float, so an element the kernel
    // does not write stands out. Input buffers are taken from here too and then overwritten.
    mtl::buffer * output(size_t bytes) {
        mtl::buffer * b = dev->mtl_device->new_buffer(bytes, mtl::STORAGE_SHARED);
        memset(b->contents(), 0xee, bytes);
        buffers.push_back(b);
        return b;
    }

    // The cache is asked by name alone, and cv counts only on a miss. The name must therefore tell
    // apart the constant values used with a base, or a pipeline specialised for other values comes
    // back. A failed compile returns null.
    vorn_metal_pipeline_t pipeline(const char * base, const char * name, vorn_metal_cv_t cv) {
        vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline(dev->library, name);
        if (!p.pipeline) p = vorn_metal_library_compile_pipeline(dev->library, base, name, cv);
        return p.pipeline;
    }

    // Submits one dispatch and blocks until it ends, so the caller may read the output buffers on
    // return. A failed command buffer is reported with its error text, but the caller carries on.
    void run(vorn_metal_pipeline_t p, const void * args, size_t args_len, std::vector<std::pair<mtl::buffer *, size_t>> bufs,
             size_t smem, vorn_gpu::dim3 groups, vorn_gpu::dim3 threads) {
        mtl::command_buffer * cb = dev->mtl_queue->new_command_buffer();
        mtl::compute_command_encoder * enc = cb->new_compute_encoder(mtl::DISPATCH_CONCURRENT);
        enc->set_compute_pipeline_state(p->obj);
        enc->set_bytes(args, args_len, 0);
        for (size_t i = 0; i < bufs.size(); ++i) enc->set_buffer(bufs[i].first, bufs[i].second, static_cast<int>(i + 1));
        if (smem) enc->set_threadgroup_memory_length(smem, 0);
        enc->dispatch_threadgroups(groups, threads);
        enc->end_encoding();
        cb->commit();
        cb->wait_until_completed();
        EXPECT_EQ(cb->status(), mtl::STATUS_COMPLETED) << cb->error_description();
        mtl::release(cb);
    }
};

std::vector<vorn_gpu::exec_options> orders() {
    return {{1, false, false, false}, {8, false, false, false}, {1, true, true, true}, {8, true, true, false}};
}

bool contiguous(const vorn_tensor * t) { return vorn_is_contiguous(t); }

// Encodes dst = src0 op src1 (op applied f times with addends at the offsets
// o1, all in src1's buffer) as the GPU backend's binary encoder does.
std::vector<float> gpu_bin(gpu & g, int op, const vorn_tensor * a, const vorn_tensor * b, int f, const vorn_tensor * d,
                           bool allow_4 = true) {
    vorn_metal_kargs_bin args = {};
    args.src0 = vorn_metal_shape32_of(a);
    args.src1 = vorn_metal_shape32_of(b);
    args.dst = vorn_metal_shape32_of(d);
    // the addends lie one after another in one buffer, the first after a gap
    const size_t gap = 64;
    // Byte offsets into the shared addend buffer: for three addends of 24x3 floats, 288 bytes
    // each, they are 64, 352 and 640. Because of the gap, a kernel that ignored o1 would read fill
    // bytes.
    for (int j = 0; j < f; ++j) args.o1[j] = gap + j * vorn_nbytes(b);
    // The 4-vector kernel needs both row lengths to be multiples of 4: 8 against 4 qualifies, 17
    // or 33 does not.
    const bool v4 = allow_4 && a->ne[0] % 4 == 0 && b->ne[0] % 4 == 0;
    // The row-broadcast form takes a second operand of a single row and runs one thread per
    // element or 4-vector, so it is kept for small results: 64x5 (320 elements) passes, 300x70x4
    // (84000) goes to the general form.
    const bool rb = contiguous(a) && contiguous(b) && vorn_nrows(b) == 1 && vorn_nelements(d) < 65536;
    const bool cb = a->ne[0] != b->ne[0];
    const bool f16 = a->type == VORN_TYPE_F16;
    char base[64], name[128];
    snprintf(base, sizeof base, "kernel_bin_fuse_%s%s", f16 ? "f16_f16_f16" : "f32_f32_f32", v4 ? "_4" : "");
    // All four constants go into the name because it is the cache key; adding a 64-wide row to
    // 64x5 gives kernel_bin_fuse_f32_f32_f32_4_op=0_nf=1_rb=1_cb=0.
    snprintf(name, sizeof name, "%s_op=%d_nf=%d_rb=%d_cb=%d", base, op, f, rb, cb);
    vorn_metal_cv_t cv = vorn_metal_cv_init();
    vorn_metal_cv_set_int16(cv, (int16_t) op, FC_BIN + 0);
    vorn_metal_cv_set_int16(cv, (int16_t) f, FC_BIN + 1);
    vorn_metal_cv_set_bool(cv, rb, FC_BIN + 2);
    vorn_metal_cv_set_bool(cv, cb, FC_BIN + 3);
    vorn_metal_pipeline_t p = g.pipeline(base, name, cv);
    vorn_metal_cv_free(cv);
    EXPECT_NE(p, nullptr) << name;
    if (!p) return {};
    // Row lengths now count 4-vectors, so 64 becomes 16, while the byte strides stay. The dispatch
    // sizes below read the divided args.dst, so this has to come before them.
    if (v4) {
        args.src0.ne[0] /= 4;
        args.src1.ne[0] /= 4;
        args.dst.ne[0] /= 4;
    }
    // the addends: b's values for the first, b's values times (j+2) after it
    mtl::buffer * sb = g.output(gap + f * vorn_nbytes(b));
    // Addend j is b times j + 1, the same factors the test gives its CPU chain; the two must stay
    // equal. Half values are scaled as floats and rounded back to half, the type the kernel reads.
    for (int j = 0; j < f; ++j) {
        const size_t n = vorn_nelements(b);
        for (size_t i = 0; i < n; ++i) {
            char * at = static_cast<char *>(sb->contents()) + args.o1[j];
            if (f16) {
                const float v = vorn_fp16_to_fp32(((const vorn_fp16_t *) b->data)[i]) * (float) (j + 1);
                ((vorn_fp16_t *) at)[i] = vorn_fp32_to_fp16(v);
            } else {
                ((float *) at)[i] = ((const float *) b->data)[i] * (float) (j + 1);
            }
        }
    }
    mtl::buffer * sa = g.upload(a);
    mtl::buffer * sd = g.output(vorn_nbytes(d));
    vorn_gpu::dim3 groups, threads;
    if (rb) {
        groups = {(uint32_t) args.dst.ne[0], (uint32_t) vorn_nrows(d), 1};
        threads = {1, 1, 1};
    } else {
        // Doubles while twice m is still below the row length, so 17 gives 16, 16 gives 8 and 250
        // gives 128. The strict comparison keeps m below the length of a row longer than one
        // element.
        uint32_t m = 1;
        while (2 * m < (uint32_t) args.dst.ne[0]) m *= 2;
        m = std::min<uint32_t>(m, std::min(256, vorn_metal_pipeline_max_theads_per_threadgroup(p)));
        groups = {(uint32_t) a->ne[1], (uint32_t) a->ne[2], (uint32_t) a->ne[3]};
        threads = {m, 1, 1};
    }
    g.run(p, &args, sizeof args, {{sa, 0}, {sb, 0}, {sd, 0}}, 0, groups, threads);
    std::vector<float> out(vorn_nelements(d));
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = f16 ? vorn_fp16_to_fp32(((const vorn_fp16_t *) sd->contents())[i]) : ((const float *) sd->contents())[i];
    }
    return out;
}

TEST(MetalKernels, BinaryMatchesTheCpuBackend) {
    static_assert(sizeof(vorn_metal_kargs_bin) == 216, "the record's size is fixed");
    const struct { int64_t a[4], b[4]; vorn_type type; int f; } cases[] = {
        {{17, 3, 2, 1}, {17, 3, 2, 1}, VORN_TYPE_F32, 1},   // general form, odd row
        {{64, 5, 1, 1}, {64, 1, 1, 1}, VORN_TYPE_F32, 1},   // bias row: row broadcast, 4-vectors
        {{8, 6, 1, 1}, {4, 1, 1, 1}, VORN_TYPE_F32, 1},     // shorter second row repeats
        {{33, 4, 3, 2}, {33, 1, 3, 1}, VORN_TYPE_F32, 1},   // broadcast by modulo
        {{1000, 2, 1, 1}, {1000, 2, 1, 1}, VORN_TYPE_F32, 1},
        {{300, 70, 4, 1}, {300, 1, 1, 1}, VORN_TYPE_F32, 1}, // too many elements for the broadcast form
        {{24, 3, 1, 1}, {24, 3, 1, 1}, VORN_TYPE_F32, 3},   // fused chain of three
        {{20, 2, 1, 1}, {20, 1, 1, 1}, VORN_TYPE_F32, 8},   // eight addends, row broadcast
        {{40, 3, 2, 1}, {40, 3, 1, 1}, VORN_TYPE_F16, 1},
        {{13, 3, 1, 1}, {13, 1, 1, 1}, VORN_TYPE_F16, 2},
    };
    // gpu_bin receives the index into this table, not the vorn_op value, as the kernel's op
    // constant; reordering the entries would pair the CPU operations with the wrong kernels.
    const vorn_op ops[] = {VORN_OP_ADD, VORN_OP_SUB, VORN_OP_MUL, VORN_OP_DIV};
    gpu g;
    for (const auto & c : cases) {
        for (int op = 0; op < 4; ++op) {
            if (c.f > 1 && op != 0) continue;  // chains are additions
            auto ctx = make_context(64 * 1024 * 1024);
            vorn_tensor * a = cpu_test::tensor(ctx.get(), c.type, c.a[0], c.a[1], c.a[2], c.a[3]);
            vorn_tensor * b = cpu_test::tensor(ctx.get(), c.type, c.b[0], c.b[1], c.b[2], c.b[3]);
            cpu_test::fill(a, 1, 4.0f);
            cpu_test::fill(b, 2, 2.0f);
            // CPU: the same chain, one node per addend
            vorn_tensor * r = a;
            // Builds the chain as f separate nodes, where the kernel applies all addends in one
            // dispatch. With f = 3 the result is a + b + 2b + 3b, added in that order, which
            // matters for rounding.
            for (int j = 0; j < c.f; ++j) {
                vorn_tensor * bj = b;
                if (j > 0) {
                    bj = cpu_test::tensor(ctx.get(), c.type, c.b[0], c.b[1], c.b[2], c.b[3]);
                    for (int64_t i = 0; i < vorn_nelements(b); ++i) vorn_set_f32_1d(bj, (int) i, vorn_get_f32_1d(b, (int) i) * (float) (j + 1));
                }
                switch (ops[op]) {
                    case VORN_OP_ADD: r = vorn_add(ctx.get(), r, bj); break;
                    case VORN_OP_SUB: r = vorn_sub(ctx.get(), r, bj); break;
                    case VORN_OP_MUL: r = vorn_mul(ctx.get(), r, bj); break;
                    default: r = vorn_div(ctx.get(), r, bj); break;
                }
            }
            ASSERT_EQ(cpu_test::compute(ctx.get(), r, 1), VORN_STATUS_SUCCESS);
            const std::vector<float> want = cpu_test::values(r);
            for (const auto & o : orders()) {
                exec_mode m(o);
                const std::vector<float> got = gpu_bin(g, op, a, b, c.f, r);
                ASSERT_EQ(got.size(), want.size());
                for (size_t i = 0; i < want.size(); ++i) {
                    // The comparison is by bits, so a last-place difference or a zero of the wrong
                    // sign fails. The norm test below allows a tolerance against the CPU instead.
                    ASSERT_EQ(cpu_test::bits(got[i]), cpu_test::bits(want[i]))
                        << "op " << op << ", shape " << c.a[0] << "x" << c.a[1] << "x" << c.a[2] << "x" << c.a[3]
                        << ", f " << c.f << ", element " << i << ": " << got[i] << " vs " << want[i];
                }
            }
        }
    }
}

// dst = rms_norm(src) (* mul (+ add)) as the GPU backend's norm encoder does.
std::vector<float> gpu_rms_norm(gpu & g, const vorn_tensor * a, float eps, const vorn_tensor * mul, const vorn_tensor * add) {
    vorn_metal_kargs_norm args = {};
    const int64_t ne00 = a->ne[0];
    args.src0 = vorn_metal_shape32_of(a);
    // Without a gain or bias the source's own shape, and below its buffer, fills the place, so
    // these fields and slots are set whichever kernel variant is chosen.
    args.src1 = vorn_metal_shape32_of(mul ? mul : a);
    args.src2 = vorn_metal_shape32_of(add ? add : a);
    args.dst = args.src0;  // the destination is laid out as the source
    // nk0 counts a row in the unit the chosen kernel works in: 384 floats are 96 vectors of 4,
    // while 50 stays 50 and takes the scalar kernel.
    args.nk0 = ne00 % 4 == 0 ? (int32_t) (ne00 / 4) : (int32_t) ne00;
    args.eps = eps;
    // A bias is taken to come with a gain: add alone selects the _mul_add kernel, so passing it
    // without mul would bind the source as the gain.
    const int n_fuse = add ? 3 : mul ? 2 : 1;
    char base[256];
    snprintf(base, sizeof base, "kernel_rms_norm%s_f32%s", n_fuse == 3 ? "_mul_add" : n_fuse == 2 ? "_mul" : "",
             ne00 % 4 == 0 ? "_4" : "");
    vorn_metal_pipeline_t p = g.pipeline(base, base, nullptr);
    EXPECT_NE(p, nullptr) << base;
    if (!p) return {};
    const int max = vorn_metal_pipeline_max_theads_per_threadgroup(p);
    // Grows from 32 by doubling until it covers the row or reaches the limit; the clamp then
    // removes the overshoot. For 96 vectors it goes 32, 64, 128 and is cut to 96; a row of one
    // element ends at 1.
    int nth = 32;
    while (nth < args.nk0 && nth < max) nth *= 2;
    nth = std::min(nth, std::min(max, (int) args.nk0));
    mtl::buffer * sa = g.upload(a);
    mtl::buffer * sm = mul ? g.upload(mul) : sa;
    mtl::buffer * sadd = add ? g.upload(add) : sa;
    mtl::buffer * sd = g.output(vorn_nbytes(a));
    g.run(p, &args, sizeof args, {{sa, 0}, {sm, 0}, {sadd, 0}, {sd, 0}}, 128,
          {(uint32_t) a->ne[1], (uint32_t) a->ne[2], (uint32_t) a->ne[3]}, {(uint32_t) nth, 1, 1});
    const float * d = (const float *) sd->contents();
    return std::vector<float>(d, d + vorn_nelements(a));
}

TEST(MetalKernels, RmsNormMatchesTheCpuBackendAndAPlainReference) {
    static_assert(sizeof(vorn_metal_kargs_norm) == 200, "the record's size is fixed");
    const struct { int64_t ne[4]; int fuse; float eps; } cases[] = {
        {{32, 4, 1, 1}, 1, 1e-6f},
        {{100, 3, 2, 1}, 1, 1e-5f},     // not a multiple of 4: scalar kernel
        {{4096, 2, 1, 1}, 1, 1e-6f},    // 1024 threads: 32 simdgroups
        {{1, 3, 1, 1}, 1, 1e-6f},       // one element per row
        {{6, 2, 2, 2}, 2, 1e-6f},
        {{384, 5, 1, 1}, 3, 1e-5f},     // the model's width: norm, gain, bias
        {{50, 7, 1, 1}, 3, 0.0f},
    };
    gpu g;
    for (const auto & c : cases) {
        auto ctx = make_context(64 * 1024 * 1024);
        vorn_tensor * a = cpu_test::tensor(ctx.get(), VORN_TYPE_F32, c.ne[0], c.ne[1], c.ne[2], c.ne[3]);
        vorn_tensor * mul = c.fuse >= 2 ? cpu_test::tensor(ctx.get(), VORN_TYPE_F32, c.ne[0]) : nullptr;
        vorn_tensor * add = c.fuse >= 3 ? cpu_test::tensor(ctx.get(), VORN_TYPE_F32, c.ne[0]) : nullptr;
        cpu_test::fill(a, 3, 3.0f);
        if (mul) cpu_test::fill(mul, 4, 1.5f);
        if (add) cpu_test::fill(add, 5, 0.5f);
        vorn_tensor * r = vorn_rms_norm(ctx.get(), a, c.eps);
        if (mul) r = vorn_mul(ctx.get(), r, mul);
        if (add) r = vorn_add(ctx.get(), r, add);
        ASSERT_EQ(cpu_test::compute(ctx.get(), r, 1), VORN_STATUS_SUCCESS);
        const std::vector<float> cpu = cpu_test::values(r);
        // Holds the result of the first order. Later orders must equal it bit for bit, though the
        // comparison with the CPU allows a tolerance: the order of execution must not change even
        // the rounding.
        std::vector<float> first;
        for (const auto & o : orders()) {
            exec_mode m(o);
            const std::vector<float> got = gpu_rms_norm(g, a, c.eps, mul, add);
            ASSERT_EQ(got.size(), cpu.size());
            if (first.empty()) {
                first = got;
            } else {
                for (size_t i = 0; i < got.size(); ++i) {
                    ASSERT_EQ(cpu_test::bits(got[i]), cpu_test::bits(first[i])) << "orders disagree at " << i;
                }
            }
            const int64_t n0 = c.ne[0];
            for (int64_t row = 0; row < (int64_t) got.size() / n0; ++row) {
                double ss = 0;
                for (int64_t i = 0; i < n0; ++i) ss += (double) cpu_test::get(a, i, row) * cpu_test::get(a, i, row);
                // The plain definition, one over the root of the mean square plus eps. A row
                // holding only the value 2 has ss = 4 and a scale near 0.5, giving about 1. Where
                // eps is 0 the row must not be all zeros, or the scale is infinite.
                const double scale = 1.0 / sqrt(ss / (double) n0 + (double) c.eps);
                for (int64_t i = 0; i < n0; ++i) {
                    double want = cpu_test::get(a, i, row) * scale;
                    if (mul) want *= cpu_test::get(mul, i);
                    if (add) want += cpu_test::get(add, i);
                    const size_t at = (size_t) (row * n0 + i);
                    // The bound is absolute near zero and grows with the value: 4e-6 at 0 and
                    // 1.6e-5 at 3.
                    EXPECT_NEAR(got[at], want, 4e-6 * (fabs(want) + 1.0)) << "reference, row " << row << " element " << i;
                    EXPECT_NEAR(got[at], cpu[at], 4e-6 * (fabs(cpu[at]) + 1.0)) << "CPU, row " << row << " element " << i;
                }
            }
        }
    }
}

} // namespace

namespace {

// Two dependent dispatches in one concurrent encoder: y = a + b, then
// z = y * b. With a memory barrier between them every order agrees; without
// it the reversed order runs the second first, which is how the tests of a
// hazard tracker see a missing barrier.
std::vector<float> dependent_pair(gpu & g, bool barrier) {
    const int n = 256;
    std::vector<float> a(n), b(n);
    for (int i = 0; i < n; ++i) {
        a[i] = (float) i;
        b[i] = 0.5f + (float) (i % 5);
    }
    // y starts as 0xee fill, and this is what makes the wrong order visible: a multiplication that
    // runs before the addition reads about -3.7e28 in place of the sums.
    mtl::buffer * ba = g.output(n * 4), * bb = g.output(n * 4), * by = g.output(n * 4), * bz = g.output(n * 4);
    memcpy(ba->contents(), a.data(), n * 4);
    memcpy(bb->contents(), b.data(), n * 4);
    vorn_metal_kargs_bin args = {};
    // one row of n floats
    const vorn_metal_shape32 row = {{(int32_t) n, 1, 1, 1}, {4, n * 4, n * 4, n * 4}};
    args.src0 = args.src1 = args.dst = row;
    vorn_metal_pipeline_t p[2];
    for (int op = 0; op < 2; ++op) {
        vorn_metal_cv_t cv = vorn_metal_cv_init();
        vorn_metal_cv_set_int16(cv, (int16_t) (op ? OP_BIN_MUL : OP_BIN_ADD), FC_BIN + 0);
        vorn_metal_cv_set_int16(cv, 1, FC_BIN + 1);
        vorn_metal_cv_set_bool(cv, false, FC_BIN + 2);
        vorn_metal_cv_set_bool(cv, false, FC_BIN + 3);
        p[op] = g.pipeline("kernel_bin_fuse_f32_f32_f32", op ? "pair_mul" : "pair_add", cv);
        vorn_metal_cv_free(cv);
    }
    mtl::command_buffer * cb = g.dev->mtl_queue->new_command_buffer();
    mtl::compute_command_encoder * enc = cb->new_compute_encoder(mtl::DISPATCH_CONCURRENT);
    // Slot 0 is set once for both dispatches: encoder bindings stay until replaced, and the two
    // share one shape.
    enc->set_bytes(&args, sizeof args, 0);
    enc->set_compute_pipeline_state(p[0]->obj);
    enc->set_buffer(ba, 0, 1);
    enc->set_buffer(bb, 0, 2);
    enc->set_buffer(by, 0, 3);
    enc->dispatch_threadgroups({1, 1, 1}, {64, 1, 1});
    if (barrier) enc->memory_barrier_with_scope_buffers();
    enc->set_compute_pipeline_state(p[1]->obj);
    // The first output becomes the first input, which creates the dependency. Slot 2 still holds b
    // from the first dispatch.
    enc->set_buffer(by, 0, 1);
    enc->set_buffer(bz, 0, 3);
    enc->dispatch_threadgroups({1, 1, 1}, {64, 1, 1});
    enc->end_encoding();
    cb->commit();
    cb->wait_until_completed();
    mtl::release(cb);
    const float * z = (const float *) bz->contents();
    return std::vector<float>(z, z + n);
}

TEST(MetalKernels, ReversedDispatchesExposeAMissingMemoryBarrier) {
    gpu g;
    // At i = 7, b is 2.5 and the result (7 + 2.5) * 2.5 = 23.75. These values are exact in a
    // float, so the vectors can be compared for equality.
    std::vector<float> want(256);
    for (int i = 0; i < 256; ++i) {
        const float b = 0.5f + (float) (i % 5);
        want[i] = ((float) i + b) * b;
    }
    bool wrong_without = false;
    for (bool reverse : {false, true}) {
        exec_mode m({1, false, reverse, false});
        EXPECT_EQ(dependent_pair(g, true), want) << "with the barrier, reversed " << reverse;
        // Without the barrier one wrong run out of the two is enough, since the forward order may
        // still give the right values.
        if (dependent_pair(g, false) != want) wrong_without = true;
    }
    EXPECT_TRUE(wrong_without) << "the reversed dispatch order must expose the missing barrier";
}

} // namespace

} // namespace metal_kernels_tests
