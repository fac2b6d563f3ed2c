// Copies and conversions: every type pair against an element-wise reference
// in flat order, contiguous and strided destinations, and the stops.

#include "kernel-test.h"
#include "vorn-backend.h"

#include <memory>
#include <sys/mman.h>
#include <unistd.h>

using namespace kernel_test;

namespace {

// The value a conversion must produce, computed without the CPU kernels.
double expect_converted(double v, vorn_type to) {
    switch (to) {
        case VORN_TYPE_F32: return (float) v;
        case VORN_TYPE_F16: return vorn_fp16_to_fp32(vorn_fp32_to_fp16((float) v));
        case VORN_TYPE_BF16: return vorn_bf16_to_fp32(vorn_fp32_to_bf16((float) v));
        case VORN_TYPE_I32: {
            const float f = (float) v;
            if (std::isnan(f)) return 0;
            if (f >= 2147483648.0f) return 2147483647.0;
            if (f < -2147483648.0f) return -2147483648.0;
            return std::trunc(f);
        }
        default: return NAN;
    }
}

struct layout {
    const char * name;
    std::vector<int64_t> src_ne;   // source extents
    bool src_transposed;           // source is a transposed view of a packed tensor
    std::vector<int64_t> dst_ne;   // destination extents (same element count)
    bool dst_permuted;             // destination is a permuted view (not contiguous)
};

const layout layouts[] = {
    {"packed",           {7, 5, 3, 2}, false, {7, 5, 3, 2}, false},
    {"one element",      {1, 1, 1, 1}, false, {1, 1, 1, 1}, false},
    {"odd row",          {33, 3, 1, 1}, false, {33, 3, 1, 1}, false},
    {"reshaped",         {6, 4, 1, 1}, false, {3, 8, 1, 1}, false},
    {"transposed src",   {9, 5, 2, 1}, true,  {9, 5, 2, 1}, false},
    {"permuted dst",     {5, 4, 3, 1}, false, {5, 4, 3, 1}, true},
    {"both strided",     {6, 7, 2, 1}, true,  {6, 7, 2, 1}, true},
};

// Builds src (values from a seed, some large) and a CPY of it into dst.
vorn_tensor * build_copy(vorn_context * ctx, vorn_type st, vorn_type dt, const layout & l, double range) {
    vorn_tensor * src;
    if (l.src_transposed) {
        vorn_tensor * base = tensor(ctx, st, l.src_ne[1], l.src_ne[0], l.src_ne[2], l.src_ne[3]);
        fill(base, 11, range);
        src = vorn_transpose(ctx, base);
    } else {
        src = fill(tensor(ctx, st, l.src_ne[0], l.src_ne[1], l.src_ne[2], l.src_ne[3]), 11, range);
    }
    vorn_tensor * dst;
    if (l.dst_permuted) {
        vorn_tensor * base = tensor(ctx, dt, l.dst_ne[2], l.dst_ne[0], l.dst_ne[1], l.dst_ne[3]);
        dst = vorn_permute(ctx, base, 2, 0, 1, 3);
    } else {
        dst = tensor(ctx, dt, l.dst_ne[0], l.dst_ne[1], l.dst_ne[2], l.dst_ne[3]);
    }
    return vorn_cpy(ctx, src, dst);
}

struct type_pair { vorn_type from, to; double range; };

const type_pair pairs[] = {
    {VORN_TYPE_F32, VORN_TYPE_F32, 100},
    {VORN_TYPE_F16, VORN_TYPE_F16, 100},
    {VORN_TYPE_I32, VORN_TYPE_I32, 1e6},
    {VORN_TYPE_F32, VORN_TYPE_F16, 70000},   // overflows to infinity and rounds to even
    {VORN_TYPE_F32, VORN_TYPE_BF16, 100},
    {VORN_TYPE_F32, VORN_TYPE_I32, 100},
    {VORN_TYPE_F16, VORN_TYPE_F32, 100},
    {VORN_TYPE_F16, VORN_TYPE_BF16, 100},
    {VORN_TYPE_BF16, VORN_TYPE_F32, 100},
    {VORN_TYPE_BF16, VORN_TYPE_F16, 100},
    {VORN_TYPE_I32, VORN_TYPE_F32, 3e7},     // beyond 2^24: rounding to nearest
};

} // namespace

TEST(CopyKernel, EveryTypePairAndLayoutKeepsFlatOrder) {
    for (const type_pair & tp : pairs) {
        for (const layout & l : layouts) {
            SCOPED_TRACE(std::string(vorn_type_name(tp.from)) + " -> " + vorn_type_name(tp.to) + ", " + l.name);
            std::vector<double> want;
            const std::vector<double> got = run([&](vorn_context * ctx) {
                want.clear();
                vorn_tensor * out = build_copy(ctx, tp.from, tp.to, l, tp.range);
                for (double v : elements(out->src[0])) {
                    want.push_back(expect_converted(v, tp.to));
                }
                return out;
            });
            // elements() of the result walks dst's index order, the reference src's:
            // both are flat order, which is what a copy must keep.
            expect_near(got, want, 0.0);
        }
    }
}

TEST(CopyKernel, ContOfTransposedMatrixIsThePackedTranspose) {
    for (vorn_type type : {VORN_TYPE_F32, VORN_TYPE_F16}) {
        run([&](vorn_context * ctx) {
            vorn_tensor * a = fill(tensor(ctx, type, 5, 3), 3, 10);
            return vorn_cont(ctx, vorn_transpose(ctx, a));
        }, [&](const vorn_tensor * out) {
            ASSERT_TRUE(vorn_is_contiguous(out));
            const vorn_tensor * a = out->src[0]->view_src;
            for (int64_t i = 0; i < 5; i++)
                for (int64_t j = 0; j < 3; j++)
                    EXPECT_EQ(get(out, j, i), get(a, i, j));
        });
    }
}

TEST(CopyKernel, F32RowsIntoStridedF16CacheViewTouchOnlyTheView) {
    run([&](vorn_context * ctx) {
        vorn_tensor * cache = tensor(ctx, VORN_TYPE_F16, 8, 6);
        for_each(cache, [&](int64_t a, int64_t b, int64_t, int64_t) { set(cache, -7.0, a, b); });
        vorn_tensor * rows = fill(tensor(ctx, VORN_TYPE_F32, 3, 4), 5, 4);
        // columns 2..4 of rows 1..4
        vorn_tensor * view = vorn_view_2d(ctx, cache, 3, 4, cache->nb[1], 1 * cache->nb[1] + 2 * sizeof(vorn_fp16_t));
        return vorn_cpy(ctx, rows, view);
    }, [&](const vorn_tensor * out) {
        const vorn_tensor * rows = out->src[0];
        const vorn_tensor * cache = out->view_src;
        for (int64_t r = 0; r < 6; r++) {
            for (int64_t c = 0; c < 8; c++) {
                const bool inside = r >= 1 && r < 5 && c >= 2 && c < 5;
                const double want = inside ? expect_converted(get(rows, c - 2, r - 1), VORN_TYPE_F16) : -7.0;
                EXPECT_EQ(get(cache, c, r), want) << r << "," << c;
            }
        }
    });
}

TEST(CopyKernel, ConversionEdgeValues) {
    const float max_half = 65504.0f;
    const float halfway = 65520.0f;            // between the largest half and 2^16
    const float below_halfway = nextafterf(halfway, 0.0f);
    const float tie_zero = std::ldexp(1.0f, -25);
    const struct { float in; vorn_type to; uint32_t bits; } cases[] = {
        {halfway, VORN_TYPE_F16, 0x7C00},
        {below_halfway, VORN_TYPE_F16, 0x7BFF},
        {-halfway, VORN_TYPE_F16, 0xFC00},
        {-NAN, VORN_TYPE_F16, 0xFE00},
        {NAN, VORN_TYPE_F16, 0x7E00},
        {tie_zero, VORN_TYPE_F16, 0x0000},
        {nextafterf(tie_zero, 1.0f), VORN_TYPE_F16, 0x0001},
        {max_half, VORN_TYPE_F16, 0x7BFF},
        {vorn_fp32_from_bits(0x3F808000), VORN_TYPE_BF16, 0x3F80},  // tie, even upper half kept
        {vorn_fp32_from_bits(0x3F818000), VORN_TYPE_BF16, 0x3F82},  // tie, odd upper half rounds up
        {vorn_fp32_from_bits(0x7F800001), VORN_TYPE_BF16, 0x7FC0},  // signalling NaN becomes quiet
        {-2.7f, VORN_TYPE_I32, (uint32_t) -2},
        {3.0e9f, VORN_TYPE_I32, 2147483647u},
        {-3.0e9f, VORN_TYPE_I32, 0x80000000u},
        {NAN, VORN_TYPE_I32, 0},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(std::to_string(c.in) + " -> " + vorn_type_name(c.to));
        context_ptr ctx = make_context();
        vorn_tensor * src = tensor(ctx.get(), VORN_TYPE_F32, 9);
        for (int i = 0; i < 9; i++) {
            memcpy((float *) src->data + i, &c.in, 4);  // 9 lanes: the vector path and the tail
        }
        vorn_tensor * out = vorn_cast(ctx.get(), src, c.to);
        ASSERT_EQ(compute(ctx.get(), out, 2), VORN_STATUS_SUCCESS);
        for (int i = 0; i < 9; i++) {
            uint32_t got = 0;
            memcpy(&got, (const char *) out->data + i * out->nb[0], vorn_type_size(c.to));
            EXPECT_EQ(got, c.bits) << "element " << i;
        }
    }
}

TEST(CopyKernel, HalfToIntegerSaturatesThroughTheQuantisingPath) {
    for (vorn_type from : {VORN_TYPE_F16, VORN_TYPE_BF16}) {
        SCOPED_TRACE(vorn_type_name(from));
        const std::vector<double> in = {-2.75, 3.5, INFINITY, -INFINITY, NAN, 65504, -0.5, 1e30};
        const std::vector<double> got = run([&](vorn_context * ctx) {
            vorn_tensor * src = tensor(ctx, from, 2, 4 * 5);  // short rows into one long destination row
            for (int64_t r = 0; r < 20; r++)
                for (int64_t c = 0; c < 2; c++)
                    set(src, in[(r * 2 + c) % in.size()], c, r);
            return vorn_cpy(ctx, src, tensor(ctx, VORN_TYPE_I32, 40));
        });
        for (size_t i = 0; i < got.size(); i++) {
            const double v = (from == VORN_TYPE_F16) ? vorn_fp16_to_fp32(vorn_fp32_to_fp16((float) in[i % in.size()]))
                                                     : vorn_bf16_to_fp32(vorn_fp32_to_bf16((float) in[i % in.size()]));
            EXPECT_EQ(got[i], expect_converted(v, VORN_TYPE_I32)) << i;
        }
    }
}

namespace {

// A read-only page: any write into it, even of the bytes already there, stops the process.
struct read_only_page {
    size_t size = (size_t) sysconf(_SC_PAGESIZE);
    void * p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    read_only_page() { EXPECT_NE(p, MAP_FAILED); }
    ~read_only_page() { munmap(p, size); }
    void seal() { EXPECT_EQ(mprotect(p, size, PROT_READ), 0); }
};

} // namespace

// A float source goes into a quantised destination through a scratch row
// per thread that holds a whole source row, which may be far longer than a
// destination row: the plan must reserve it. The same values copied into a
// destination of the source's own shape give the same blocks (read back as
// floats, in flat order).
TEST(CopyKernel, QuantisedDestinationOfShorterRowsThanTheSource) {
    for (vorn_type from : {VORN_TYPE_F32, VORN_TYPE_F16}) {
        SCOPED_TRACE(vorn_type_name(from));
        auto through_q8 = [from](int64_t ne0, int64_t ne1) {
            return run([=](vorn_context * ctx) {
                vorn_tensor * src = fill(tensor(ctx, from, 1024, 6), 3);
                vorn_tensor * q = vorn_cpy(ctx, src, tensor(ctx, VORN_TYPE_Q8_0, ne0, ne1));
                return vorn_cpy(ctx, q, tensor(ctx, VORN_TYPE_F32, ne0, ne1));
            });
        };
        const std::vector<double> same_shape = through_q8(1024, 6);
        ASSERT_EQ(same_shape.size(), 6144u);
        EXPECT_EQ(through_q8(32, 192), same_shape);
    }
}

TEST(CopyKernel, InPlaceDuplicateLeavesDataUnchanged) {
    std::vector<std::unique_ptr<read_only_page>> pages;
    run([&](vorn_context * ctx) {
        vorn_tensor * a = fill(tensor(ctx, VORN_TYPE_F32, 17, 3), 9);
        // A copy onto itself must not write at all: the data lies in a read-only page.
        pages.push_back(std::make_unique<read_only_page>());
        memcpy(pages.back()->p, a->data, vorn_nbytes(a));
        a->data = pages.back()->p;
        pages.back()->seal();
        vorn_tensor * d = vorn_view_tensor(ctx, a);
        d->op = VORN_OP_DUP;
        d->src[0] = a;
        return d;
    }, [&](const vorn_tensor * out) {
        context_ptr ref = make_context();
        vorn_tensor * a = fill(tensor(ref.get(), VORN_TYPE_F32, 17, 3), 9);
        EXPECT_EQ(elements(out), elements(a));
    });
}

// The backend takes a copy only where the kernel converts it: a pair it
// takes must compute (the kernel stops the process on any other), and the
// pairs the kernel stops on must be refused, so that a scheduler places
// them elsewhere or says so instead of the process ending.
TEST(CopyKernel, TheBackendTakesExactlyThePairsTheKernelConverts) {
    std::unique_ptr<vorn_backend, decltype(&vorn_backend_free)> cpu(vorn_backend_cpu_init(), vorn_backend_free);
    ASSERT_TRUE(cpu);
    const vorn_type types[] = {VORN_TYPE_F32, VORN_TYPE_F16, VORN_TYPE_BF16, VORN_TYPE_I32, VORN_TYPE_I16,
                               VORN_TYPE_I8, VORN_TYPE_Q8_0, VORN_TYPE_Q4_K, VORN_TYPE_Q8_1, VORN_TYPE_IQ2_XXS};
    int taken = 0;
    for (vorn_type from : types) {
        for (vorn_type to : types) {
            SCOPED_TRACE(std::string(vorn_type_name(from)) + " -> " + vorn_type_name(to));
            context_ptr ctx = make_context();
            vorn_tensor * src = tensor(ctx.get(), from, 256, 2);
            memset(src->data, 0, vorn_nbytes(src));
            vorn_tensor * c = vorn_cpy(ctx.get(), src, tensor(ctx.get(), to, 256, 2));
            if (vorn_backend_supports_op(cpu.get(), c)) {
                taken++;
                EXPECT_EQ(compute(ctx.get(), c, 2), VORN_STATUS_SUCCESS);
            }
        }
    }
    EXPECT_GE(taken, 20);
    // the stops of the death test below, refused
    const struct { vorn_type from, to; } stops[] = {
        {VORN_TYPE_I32, VORN_TYPE_F16}, {VORN_TYPE_Q4_K, VORN_TYPE_F16}, {VORN_TYPE_Q8_1, VORN_TYPE_F32},
        {VORN_TYPE_F32, VORN_TYPE_IQ2_XXS}, {VORN_TYPE_F32, VORN_TYPE_I8}, {VORN_TYPE_Q8_0, VORN_TYPE_Q4_K},
    };
    for (const auto & p : stops) {
        SCOPED_TRACE(std::string(vorn_type_name(p.from)) + " -> " + vorn_type_name(p.to));
        context_ptr ctx = make_context();
        vorn_tensor * c = vorn_cpy(ctx.get(), tensor(ctx.get(), p.from, 256, 2), tensor(ctx.get(), p.to, 256, 2));
        EXPECT_FALSE(vorn_backend_supports_op(cpu.get(), c));
    }
}

TEST(CopyKernelDeathTest, UnsupportedCombinationsStop) {
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        return vorn_cast(ctx, tensor(ctx, VORN_TYPE_I32, 4), VORN_TYPE_F16);
    }), "not implemented");
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        return vorn_cast(ctx, tensor(ctx, VORN_TYPE_Q4_0, 32), VORN_TYPE_F16);
    }), "fatal error");
    // an activation block format has no row dequantiser
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        return vorn_cast(ctx, tensor(ctx, VORN_TYPE_Q8_1, 32), VORN_TYPE_F32);
    }), "fatal error");
    // a block type the CPU cannot write (a codebook type has no row quantiser)
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        return vorn_cpy(ctx, tensor(ctx, VORN_TYPE_F32, 256, 2), tensor(ctx, VORN_TYPE_IQ2_XXS, 256, 2));
    }), "not implemented");
    EXPECT_DEATH(compute_fresh([](vorn_context * ctx) {
        return node(ctx, VORN_OP_CPY, VORN_TYPE_F32, {5}, {tensor(ctx, VORN_TYPE_F32, 4)});
    }), assert_re("vorn_nelements(dst) == vorn_nelements(src0)"));
}
