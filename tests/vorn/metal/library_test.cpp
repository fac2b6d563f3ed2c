// The shader library: the embedded source and its macros, source compiles
// and their failures, the pipeline cache by full name and function
// constants, and pipeline failures.

#include "metal-test.h"
#include "test-context.h"

#include <string.h>

#include <thread>

using namespace metal_test;

// Its own namespace: the suite compiles in unity files, and its helpers' names recur in other files.
namespace metal_library_tests {

namespace {

// The binary kernel specialised as the element-wise encoder asks for it.
vorn_metal_pipeline_with_params bin_pipeline(vorn_metal_library_t lib, const char * base, int op, int f, bool rb, bool cb) {
    // The labels and their order form the cache name: op 0, one addend and both flags off give
    // kernel_bin_fuse_f32_f32_f32_op=0_nf=1_rb=0_cb=0. Tests below look pipelines up by such
    // literals, so renaming a label here breaks them.
    return vorn_metal_library_kernel(lib, base, {
        vorn_metal_constant_int16("op", FC_BIN + 0, op),
        vorn_metal_constant_int16("nf", FC_BIN + 1, f),
        vorn_metal_constant_bool("rb", FC_BIN + 2, rb),
        vorn_metal_constant_bool("cb", FC_BIN + 3, cb),
    });
}

// The value and kind a pipeline's function carries for constant index, or -1 and 0.
std::pair<int32_t, int> constant_of(const vorn_metal_pipeline_with_params & p, int32_t index) {
    // Reads the constants from the function the pipeline was built from, so p.pipeline must not be
    // null.
    const vorn_gpu::constant_values & cv = p.pipeline->obj->func()->constants();
    for (int i = 0; i < cv.count; ++i) {
        if (cv.entries[i].index == index) return {cv.entries[i].value, cv.entries[i].type};
    }
    return {-1, 0};
}

TEST(MetalLibrary, EmbeddedSourceCarriesTheDeviceMacros) {
    ASSERT_GT(vorn_metallib_end - vorn_metallib_start, 0);
    EXPECT_NE(strstr(vorn_metallib_start, "kernel void kernel_bin_fuse_impl"), nullptr);
    // The cases change nothing but the device's family set; of the macros checked,
    // VORN_METAL_HAS_BF16 alone follows it.
    const struct { std::set<int> families; bool bf16; } cases[] = {
        {{1001, 1002, 1003, 1004, 1005, 1006, 1007, 5001}, true},
        {{1007}, false},
    };
    for (const auto & c : cases) {
        mtl::device_desc d = mtl::default_device_desc();
        d.families = c.families;
        standin gpu(d);
        // Capture starts before the device is made, because making it loads the library and that
        // writes the lines checked below.
        log_capture logs;
        device_ptr dev = make_device();
        ASSERT_NE(dev->library, nullptr);
        const auto & macros = dev->library->obj->options().macros;
        EXPECT_EQ(macros.count("VORN_METAL_HAS_BF16"), c.bf16 ? 1u : 0u);
        EXPECT_EQ(macros.count("VORN_METAL_HAS_TENSOR"), 0u);
        EXPECT_EQ(macros.at("VORN_METAL_EMBED_LIBRARY"), "1");
        EXPECT_TRUE(logs.contains("vorn_metal_library_init: using embedded metal library"));
        EXPECT_TRUE(logs.contains("vorn_metal_library_init: loaded in "));
        EXPECT_EQ(vorn_metal_library_get_device(dev->library), dev.get());
    }
}

TEST(MetalLibrary, SourceTextsAndTheirFailures) {
    standin gpu;
    device_ptr dev = make_device();
    {
        log_capture logs;
        EXPECT_EQ(vorn_metal_library_init_from_source(dev.get(), nullptr, true), nullptr);
        EXPECT_TRUE(logs.contains("vorn_metal_library_init_from_source: source is NULL"));
    }
    const char * text = "kernel void k(device float * x [[buffer(0)]]) { x[0] = 1; }\n";
    {
        log_capture logs;
        EXPECT_EQ(vorn_metal_library_init_from_source(dev.get(), text, true), nullptr);
        EXPECT_TRUE(logs.contains("vorn_metal_library_init_from_source: error compiling source: stand-in compiler: no kernels built"));
        EXPECT_TRUE(logs.contains("failed to create Metal library from source"));
    }
    {
        log_capture logs;
        // With false the same failure leaves one line without the compiler's reason; the text is
        // compared whole, newline included.
        EXPECT_EQ(vorn_metal_library_init_from_source(dev.get(), text, false), nullptr);
        ASSERT_EQ(logs.entries.size(), 1u) << "a quiet compile logs one line";
        EXPECT_EQ(logs.entries[0].text, "vorn_metal_library_init_from_source: error compiling source\n");
    }
    // The embedded text itself compiles from source too (it is built in).
    std::string embedded(vorn_metallib_start, vorn_metallib_end);
    {
        log_capture logs;
        // The range between the two markers was copied to a string because this call takes one
        // null-terminated pointer. The caller owns the library it gets and frees it.
        vorn_metal_library_t lib = vorn_metal_library_init_from_source(dev.get(), embedded.c_str(), true);
        ASSERT_NE(lib, nullptr);
        EXPECT_TRUE(logs.contains("vorn_metal_library_init_from_source: compiled in "));
        vorn_metal_library_free(lib);
    }
    // Freeing null has to return quietly, since a failed init leaves its caller holding null.
    vorn_metal_library_free(nullptr);
}

TEST(MetalLibrary, PipelinesAreCachedByFullName) {
    standin gpu;
    device_ptr dev = make_device();
    vorn_metal_library_t lib = dev->library;
    const char * base = "kernel_bin_fuse_f32_f32_f32";
    // A lookup does not compile: before the first request the name gives null.
    EXPECT_EQ(vorn_metal_library_get_pipeline(lib, "kernel_bin_fuse_f32_f32_f32_op=0_nf=1_rb=0_cb=0").pipeline, nullptr);

    const vorn_metal_pipeline_with_params a = bin_pipeline(lib, base, 0, 1, false, false);
    ASSERT_NE(a.pipeline, nullptr);
    EXPECT_EQ(a.nsg, 0);
    EXPECT_EQ(a.smem, 0u);
    EXPECT_EQ(vorn_metal_pipeline_max_theads_per_threadgroup(a.pipeline), 1024);
    EXPECT_EQ(bin_pipeline(lib, base, 0, 1, false, false).pipeline, a.pipeline) << "a hit compiles nothing";
    // asked to compile a name it holds, the library hands out the cached one
    EXPECT_EQ(vorn_metal_library_compile_pipeline(lib, base, "kernel_bin_fuse_f32_f32_f32_op=0_nf=1_rb=0_cb=0", nullptr).pipeline,
              a.pipeline);
    EXPECT_EQ(vorn_metal_library_get_pipeline(lib, "kernel_bin_fuse_f32_f32_f32_op=0_nf=1_rb=0_cb=0").pipeline, a.pipeline);

    // same base, other constant values: another pipeline carrying its own values
    const vorn_metal_pipeline_with_params m = bin_pipeline(lib, base, 2, 1, false, false);
    // Differs from the first in rb alone, which is enough for a new name and a new pipeline.
    const vorn_metal_pipeline_with_params r = bin_pipeline(lib, base, 0, 1, true, false);
    ASSERT_NE(m.pipeline, nullptr);
    EXPECT_NE(m.pipeline, a.pipeline);
    EXPECT_NE(r.pipeline, a.pipeline);
    // The kind is checked beside the value, as an int16 constant and a bool reach the function as
    // different types.
    EXPECT_EQ(constant_of(m, FC_BIN + 0), std::make_pair(2, (int) vorn_gpu::CONSTANT_SHORT));
    EXPECT_EQ(constant_of(r, FC_BIN + 2), std::make_pair(1, (int) vorn_gpu::CONSTANT_BOOL));
    EXPECT_EQ(vorn_metal_library_get_pipeline(lib, "kernel_bin_fuse_f32_f32_f32_op=0_nf=1_rb=1_cb=0").pipeline, r.pipeline);
    // Three distinct names were compiled; the repeated requests and lookups above added no entry.
    EXPECT_EQ(lib->pipelines->map.size(), 3u);

    // a 32-bit constant keeps its whole value; a kernel without constants is cached under its own name
    const vorn_metal_pipeline_with_params pad = vorn_metal_library_kernel(lib, "kernel_flash_attn_ext_pad", {
        vorn_metal_constant_bool("mask", FC_FLASH_ATTN_EXT_PAD + 0, true),
        vorn_metal_constant_int32("kb", FC_FLASH_ATTN_EXT_PAD + 1, 70000),
        vorn_metal_constant_int32("vb", FC_FLASH_ATTN_EXT_PAD + 2, 128),
        vorn_metal_constant_int32("ncpsg", FC_FLASH_ATTN_EXT_PAD + 25, 64),
    });
    ASSERT_NE(pad.pipeline, nullptr);
    // 70000 does not fit in 16 bits and would arrive as 4464 if cut, so this value shows that the
    // int32 path keeps it whole.
    EXPECT_EQ(constant_of(pad, FC_FLASH_ATTN_EXT_PAD + 1), std::make_pair(70000, (int) vorn_gpu::CONSTANT_INT));
    EXPECT_EQ(vorn_metal_library_get_pipeline(lib, "kernel_flash_attn_ext_pad_mask=1_kb=70000_vb=128_ncpsg=64").pipeline,
              pad.pipeline);
    const vorn_metal_pipeline_with_params plain = vorn_metal_library_kernel(lib, "kernel_rms_norm_f32");
    ASSERT_NE(plain.pipeline, nullptr);
    EXPECT_EQ(vorn_metal_library_get_pipeline(lib, "kernel_rms_norm_f32").pipeline, plain.pipeline);
    EXPECT_EQ(plain.pipeline->obj->func()->constants().count, 0);

    // a name past the library's buffer is refused with a line, never cut into another kernel's name
    const std::string long_base(600, 'k');
    log_capture logs;
    // The base alone is 600 characters, so the name is too long before any constant is appended.
    // The log names the base.
    EXPECT_EQ(vorn_metal_library_kernel(lib, long_base.c_str(), {vorn_metal_constant_bool("x", 0, true)}).pipeline, nullptr);
    EXPECT_TRUE(logs.contains("vorn_metal_library_kernel: the specialised name of " + long_base + " is too long\n"));
}

TEST(MetalLibrary, ConcurrentRequestsCompileOnce) {
    standin gpu;
    device_ptr dev = make_device();
    // Sized before the threads start, so each writes its own element and the test needs no lock.
    std::vector<vorn_metal_pipeline_t> got(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value, because the loop changes it while earlier threads may still be
        // running.
        threads.emplace_back([&, t] { got[t] = bin_pipeline(dev->library, "kernel_bin_fuse_f32_f32_f32", 1, 2, false, true).pipeline; });
    }
    for (auto & t : threads) t.join();
    // Eight equal pointers could also be eight nulls; the map's single entry rules that out.
    for (auto * p : got) EXPECT_EQ(p, got[0]);
    EXPECT_EQ(dev->library->pipelines->map.size(), 1u);
}

TEST(MetalLibrary, PipelineFailuresCacheNothing) {
    mtl::device_desc d = mtl::default_device_desc();
    // Each list fails a different stage: getting the function, building the pipeline, and the
    // check of its thread limit. Names match in full, so the _4 kernel gets past the first stage
    // and fails in the second.
    d.failing_functions = {"kernel_bin_fuse_f16_f16_f16"};
    d.failing_pipelines = {"kernel_bin_fuse_f16_f16_f16_4"};
    d.zero_thread_pipelines = {"kernel_rms_norm_f32"};
    standin gpu(d);
    device_ptr dev = make_device();
    vorn_metal_library_t lib = dev->library;
    {
        log_capture logs;
        EXPECT_EQ(bin_pipeline(lib, "kernel_bin_fuse_f16_f16_f16", 0, 1, false, false).pipeline, nullptr);
        EXPECT_TRUE(logs.contains("vorn_metal_library_compile_pipeline: failed to compile pipeline: base = 'kernel_bin_fuse_f16_f16_f16', "
                                  "name = 'kernel_bin_fuse_f16_f16_f16_op=0_nf=1_rb=0_cb=0'"));
        EXPECT_TRUE(logs.contains("vorn_metal_library_compile_pipeline: function kernel_bin_fuse_f16_f16_f16 failed to compile"));
    }
    {
        log_capture logs;
        // An unknown base gets its own message, apart from that of a function that is present but
        // fails to compile.
        EXPECT_EQ(vorn_metal_library_compile_pipeline(lib, "kernel_no_such", "kernel_no_such", nullptr).pipeline, nullptr);
        EXPECT_TRUE(logs.contains("function kernel_no_such is not in the library"));
    }
    {
        log_capture logs;
        EXPECT_EQ(bin_pipeline(lib, "kernel_bin_fuse_f16_f16_f16_4", 0, 1, false, false).pipeline, nullptr);
        EXPECT_TRUE(logs.contains("failed to create pipeline state: base = 'kernel_bin_fuse_f16_f16_f16_4'"));
    }
    // Asked twice because a failure must not be remembered: the second request goes through the
    // compile again and logs again. The capture sits inside the loop, so each round must write its
    // own line.
    for (int round = 0; round < 2; ++round) {
        log_capture logs;
        EXPECT_EQ(vorn_metal_library_compile_pipeline(lib, "kernel_rms_norm_f32", "kernel_rms_norm_f32", nullptr).pipeline, nullptr);
        EXPECT_TRUE(logs.contains("vorn_metal_library_compile_pipeline: incompatible pipeline kernel_rms_norm_f32"))
            << "every request, round " << round;
    }
    // After five failed requests the map is still empty, so no failed entry can come back later as
    // a hit.
    EXPECT_TRUE(lib->pipelines->map.empty());
}

} // namespace

} // namespace metal_library_tests
