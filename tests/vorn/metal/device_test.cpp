// GPU device start: features from the GPU families, the environment's
// switches, the tensor probe, failures of queue and library, memory figures,
// and the registry with and without the stand-in.

#include "metal-test.h"
#include "test-context.h"

#include <string.h>

using namespace metal_test;

// Its own namespace: the suite compiles in unity files, and its helpers' names recur in other files.
namespace metal_device_tests {

namespace {

TEST(MetalDevice, StandInDeviceStartsWithItsProperties) {
    standin gpu;
    log_capture logs;
    // The log capture is opened before the device is made, since the lines checked further down
    // are written while the device starts.
    device_ptr dev = make_device(0);
    ASSERT_NE(dev->mtl_device, nullptr);
    const vorn_metal_device_props & p = dev->props;
    EXPECT_STREQ(p.name, "MTL0");
    EXPECT_STREQ(p.desc, "Apple M1 (stand-in)");
    EXPECT_TRUE(p.has_simdgroup_reduction);
    EXPECT_TRUE(p.has_simdgroup_mm);
    EXPECT_TRUE(p.has_unified_memory);
    EXPECT_TRUE(p.has_bfloat);
    EXPECT_FALSE(p.has_tensor);
    EXPECT_TRUE(p.use_shared_buffers);
    EXPECT_EQ(p.op_offload_min_batch_size, 32);
    EXPECT_EQ(p.max_theadgroup_memory_size, 32768u);
    EXPECT_GT(p.max_working_set_size, 0u);
    EXPECT_EQ(dev->next_private_addr.load(), 1024u);
    EXPECT_NE(dev->mtl_queue, nullptr);
    EXPECT_NE(dev->library, nullptr);
    EXPECT_TRUE(logs.contains("vorn_metal_device_init: GPU name:   MTL0 (Apple M1 (stand-in))"));
    EXPECT_TRUE(logs.contains("GPU family: MTLGPUFamilyApple7  (1007)"));
    EXPECT_TRUE(logs.contains("GPU family: MTLGPUFamilyCommon3 (3003)"));
    EXPECT_TRUE(logs.contains("GPU family: MTLGPUFamilyMetal3  (5001)"));
    EXPECT_TRUE(logs.contains("simdgroup matrix mul. = true"));
    EXPECT_TRUE(logs.contains("tensor API disabled for pre-M5 and pre-A19 devices"));

    // The first device is still alive here, so index 1 has to give a name of its own and a
    // separate library object, not a share of the first one's.
    device_ptr second = make_device(1);
    EXPECT_STREQ(second->props.name, "MTL1");
    EXPECT_NE(second->library, dev->library);
}

TEST(MetalDevice, FeaturesFollowTheFamilies) {
    // The rows show that a feature follows from membership of particular families, not from the
    // highest number. 1007 alone gives reduction and matrix product but no bfloat, 1006 alone
    // gives bfloat but no reduction, and 5001 gives reduction and bfloat without the matrix
    // product. The three 300x families give none of them.
    const struct { std::set<int> families; bool reduction, mm, bfloat; } cases[] = {
        {{}, false, false, false},
        {{1001, 1002, 1003, 1004, 1005, 1006, 1007}, true, true, true},
        {{1007}, true, true, false},
        {{5001}, true, false, true},
        {{1006}, false, false, true},
        {{3001, 3002, 3003}, false, false, false},
    };
    for (const auto & c : cases) {
        mtl::device_desc d = mtl::default_device_desc();
        // The assignment replaces the default set, so a row's families are the whole of what the
        // GPU reports.
        d.families = c.families;
        standin gpu(d);
        device_ptr dev = make_device();
        EXPECT_EQ(dev->props.has_simdgroup_reduction, c.reduction) << c.families.size();
        EXPECT_EQ(dev->props.has_simdgroup_mm, c.mm) << c.families.size();
        EXPECT_EQ(dev->props.has_bfloat, c.bfloat) << c.families.size();
    }
}

TEST(MetalDevice, EnvironmentSwitches) {
    struct expect { bool bfloat, shared, residency; int batch; };
    // A row holds the variables to set, the kind of memory, the place of the GPU and the
    // properties expected. Two rows need care when the defaults change: discrete memory turns
    // shared buffers off for a built-in GPU but not for an external one, and a batch size that is
    // no number yields 0, not the default of 32.
    const struct {
        std::vector<std::pair<const char *, const char *>> env;
        bool unified;
        int location;
        expect want;
        const char * what;
    } cases[] = {
        {{}, true, 0, {true, true, true, 32}, "defaults"},
        {{{"VORN_METAL_BF16_DISABLE", ""}}, true, 0, {false, true, true, 32}, "bfloat off, any value"},
        {{{"VORN_METAL_SHARED_BUFFERS_DISABLE", "1"}}, true, 0, {true, false, true, 32}, "shared off"},
        {{{"VORN_METAL_SHARED_BUFFERS_DISABLE", "1"}, {"VORN_METAL_SHARED_BUFFERS_ENABLE", "1"}}, true, 0,
         {true, true, true, 32}, "enable wins over disable"},
        {{}, false, 0, {true, false, true, 32}, "discrete memory, built in"},
        {{}, false, mtl::LOCATION_EXTERNAL, {true, true, true, 32}, "external GPU"},
        {{{"VORN_METAL_NO_RESIDENCY", "1"}}, true, 0, {true, true, false, 32}, "no residency"},
        {{{"VORN_OP_OFFLOAD_MIN_BATCH", "7"}}, true, 0, {true, true, true, 7}, "batch 7"},
        {{{"VORN_OP_OFFLOAD_MIN_BATCH", "many"}}, true, 0, {true, true, true, 0}, "batch not a number"},
    };
    for (const auto & c : cases) {
        mtl::device_desc d = mtl::default_device_desc();
        d.unified_memory = c.unified;
        d.location = c.location;
        standin gpu(d);
        // The five variables are overridden with null first, so that a value inherited from the
        // shell running the tests can't decide a row. The row's own settings have to come after
        // this.
        env_vars clean({{"VORN_METAL_BF16_DISABLE", nullptr}, {"VORN_METAL_SHARED_BUFFERS_DISABLE", nullptr},
                        {"VORN_METAL_SHARED_BUFFERS_ENABLE", nullptr}, {"VORN_METAL_NO_RESIDENCY", nullptr},
                        {"VORN_OP_OFFLOAD_MIN_BATCH", nullptr}});
        // The settings must last until the device has been made, so they are held by pointer past
        // the loop that creates them. The vector is destroyed before the null overrides, which
        // undoes the two layers in reverse order.
        std::vector<std::unique_ptr<env_vars>> set;
        for (const auto & e : c.env) set.push_back(std::make_unique<env_vars>(std::initializer_list<std::pair<const char *, const char *>>{e}));
        device_ptr dev = make_device();
        EXPECT_EQ(dev->props.has_bfloat, c.want.bfloat) << c.what;
        EXPECT_EQ(dev->props.use_shared_buffers, c.want.shared) << c.what;
        EXPECT_EQ(dev->props.use_residency_sets, c.want.residency) << c.what;
        EXPECT_EQ(dev->props.op_offload_min_batch_size, c.want.batch) << c.what;
    }
}

// The tensor feature: the family, the switches, the name rule, then the
// probe programs (f16, and bf16 while bfloat is on), which build only where
// the GPU has the unit; a library built with the tensor macro follows.
TEST(MetalDevice, TensorFeatureNeedsTheNameRuleAndTheProbe) {
    enum fail_kind { NO_FAILURE, PROBE_FAILS, NO_BFLOAT_OPERANDS };
    // The flags after the failure kind are the outcome: whether the f16 probe ran, whether the
    // tensor feature stayed on, whether the bf16 probe ran, and whether bfloat stayed on. With
    // PROBE_FAILS the first probe runs and fails, so the second is skipped and bfloat survives.
    // With NO_BFLOAT_OPERANDS both run, the tensor feature stays and bfloat is dropped.
    const struct {
        const char * name;
        bool metal4, enable_env, disable_env, bf16_disable;
        fail_kind fail;
        bool probed, tensor, bfloat_probed, bfloat;
        const char * line;
    } cases[] = {
        {"Apple M3 Max", true, false, false, false, NO_FAILURE, false, false, false, true,
         "tensor API disabled for pre-M5 and pre-A19 devices"},
        {"Apple M5", true, false, false, false, NO_FAILURE, true, true, true, true, "has tensor            = true"},
        {"Apple A19 Pro", true, false, false, false, NO_FAILURE, true, true, true, true, "has tensor            = true"},
        {"Apple M3 Max", true, true, false, false, NO_FAILURE, true, true, true, true, "has tensor            = true"},
        {"Apple M5", false, false, false, false, NO_FAILURE, false, false, false, true, "has tensor            = false"},
        {"Apple M5", true, false, true, false, NO_FAILURE, false, false, false, true, "has tensor            = false"},
        {"Apple M5", true, false, false, true, NO_FAILURE, true, true, false, false, "has tensor            = true"},
        {"Apple M5", true, false, false, false, PROBE_FAILS, true, false, false, true,
         "- the tensor API is not supported in this environment - disabling"},
        {"Apple M5", true, false, false, false, NO_BFLOAT_OPERANDS, true, true, true, false,
         "- the tensor API does not support bfloat - disabling bfloat support"},
    };
    for (const auto & c : cases) {
        mtl::device_desc d = mtl::default_device_desc();
        d.name = c.name;
        // Inserted, not assigned: the default families must stay, because bfloat is expected in
        // most rows and depends on them. Without this family even an M5 isn't probed.
        if (c.metal4) d.families.insert(mtl::FAMILY_METAL4);
        // This makes a function of the probe program fail, while the main library must still
        // build, as the check for a library below demands in this row too.
        if (c.fail == PROBE_FAILS) d.failing_functions.insert("dummy_kernel");
        if (c.fail == NO_BFLOAT_OPERANDS) d.tensor_bfloat = false;
        standin gpu(d);
        // Switches that are off are passed as null instead of being left out, so each row decides
        // all three whatever the outer environment holds.
        env_vars env({{"VORN_METAL_TENSOR_ENABLE", c.enable_env ? "1" : nullptr},
                      {"VORN_METAL_TENSOR_DISABLE", c.disable_env ? "1" : nullptr},
                      {"VORN_METAL_BF16_DISABLE", c.bf16_disable ? "1" : nullptr}});
        log_capture logs;
        device_ptr dev = make_device();
        const std::string what = std::string(c.name) + " / " + c.line;
        EXPECT_EQ(dev->props.has_tensor, c.tensor) << what;
        EXPECT_EQ(dev->props.has_bfloat, c.bfloat) << what;
        EXPECT_TRUE(logs.contains(c.line)) << what;
        // Compared for equality, so a probe that runs where the name rule or a switch should have
        // stopped it fails the test just as a skipped one does.
        EXPECT_EQ(logs.contains("testing tensor API for f16 support"), c.probed) << what;
        EXPECT_EQ(logs.contains("testing tensor API for bfloat support"), c.bfloat_probed) << what;
        // An ASSERT, because the next line reads through the pointer.
        ASSERT_NE(dev->library, nullptr) << what;
        EXPECT_EQ(dev->library->tensor_form, c.tensor) << what;
    }
}

// Without the unit, the stand-in's compiler refuses the tensor macro and the
// probe programs; the library built for a device that has it hands out the
// tensor-unit form of the tiled product.
TEST(MetalDevice, TensorSourcesNeedTheUnit) {
    standin gpu;
    device_ptr dev = make_device();
    mtl::compile_options with_macro;
    with_macro.macros["VORN_METAL_HAS_TENSOR"] = "1";
    vorn_msl_register_main();
    // The source's length is the distance between its two end symbols, so nothing here relies on a
    // terminating zero.
    const size_t length = static_cast<size_t>(vorn_metallib_end - vorn_metallib_start);
    mtl::error err;
    EXPECT_EQ(dev->mtl_device->new_library_with_source(vorn_metallib_start, length, with_macro, &err), nullptr);
    // The reason is checked as well as the null result; otherwise a refusal over some unrelated
    // compile error would pass.
    EXPECT_NE(err.description.find("no tensor API"), std::string::npos) << err.description;
    vorn_msl_register_probe_f16();
    // Opened after the device has started, so the line looked for can only come from building the
    // probe.
    log_capture logs;
    EXPECT_EQ(vorn_metal_library_init_from_source(dev.get(), vorn_metal_probe_f16_start, true), nullptr);
    EXPECT_TRUE(logs.contains("no tensor API on this device"));
}

TEST(MetalDevice, WithoutAGpuTheRecordStaysEmpty) {
    mtl::force_standin(0);
    device_ptr dev = make_device(3);
    mtl::force_standin(-1);
    EXPECT_EQ(dev->mtl_device, nullptr);
    EXPECT_EQ(dev->mtl_queue, nullptr);
    EXPECT_EQ(dev->library, nullptr);
    // Index 3 was asked for, but with no GPU the record keeps its zero values and doesn't even
    // note the index.
    EXPECT_EQ(dev->props.device, 0);
    EXPECT_STREQ(dev->props.name, "");
    EXPECT_FALSE(dev->props.has_simdgroup_reduction);
    // Starting from 1 shows that the call really writes both zeros and doesn't just leave the
    // arguments alone.
    size_t free = 1, total = 1;
    vorn_metal_device_get_memory(dev.get(), &free, &total);
    EXPECT_EQ(free, 0u);
    EXPECT_EQ(total, 0u);
}

TEST(MetalDevice, QueueAndLibraryFailuresKeepTheDevice) {
    {
        mtl::device_desc d = mtl::default_device_desc();
        d.fail_queue = true;
        standin gpu(d);
        log_capture logs;
        device_ptr dev = make_device();
        EXPECT_EQ(dev->mtl_queue, nullptr);
        EXPECT_NE(dev->library, nullptr);
        EXPECT_TRUE(logs.contains("vorn_metal_device_init: error: failed to create command queue"));
    }
    {
        mtl::device_desc d = mtl::default_device_desc();
        // The compiler's text must reach the log unchanged behind the function's prefix, so the
        // misspelt type name appears again in the check below.
        d.library_error = "program_source:1:2: error: unknown type name 'flaot'";
        standin gpu(d);
        log_capture logs;
        device_ptr dev = make_device();
        EXPECT_NE(dev->mtl_queue, nullptr);
        EXPECT_EQ(dev->library, nullptr);
        EXPECT_TRUE(logs.contains("vorn_metal_library_init: error: program_source:1:2: error: unknown type name 'flaot'"));
        EXPECT_TRUE(logs.contains("vorn_metal_device_init: error: failed to create library"));
    }
}

TEST(MetalDevice, FreeMemoryNeverWrapsPastTheWorkingSet) {
    mtl::device_desc d = mtl::default_device_desc();
    // The working set is 1 MiB while a single buffer may be up to 8 MiB. That gap lets the 2 MiB
    // buffer below be allocated although it exceeds the working set.
    d.recommended_max_working_set_size = 1 << 20;
    d.max_buffer_length = 8 << 20;
    standin gpu(d);
    device_ptr dev = make_device();
    size_t free = 0, total = 0;
    vorn_metal_device_get_memory(dev.get(), &free, &total);
    EXPECT_EQ(total, 1u << 20);
    EXPECT_EQ(free, 1u << 20);
    mtl::buffer * small = dev->mtl_device->new_buffer(256 << 10, mtl::STORAGE_SHARED);
    vorn_metal_device_get_memory(dev.get(), &free, &total);
    // 1024 KiB of working set less the 256 KiB buffer leaves 768 KiB.
    EXPECT_EQ(free, 768u << 10);
    mtl::buffer * big = dev->mtl_device->new_buffer(2 << 20, mtl::STORAGE_SHARED);
    ASSERT_NE(big, nullptr);
    vorn_metal_device_get_memory(dev.get(), &free, &total);
    // Now 256 + 2048 = 2304 KiB are allocated against 1024. A plain unsigned subtraction would
    // wrap to a huge number, so the result has to be held at 0.
    EXPECT_EQ(free, 0u) << "allocations past the working set leave nothing free";
    mtl::release(big);
    mtl::release(small);
    vorn_metal_device_get_memory(dev.get(), &free, &total);
    EXPECT_EQ(free, 1u << 20);
}

// The registry is built once per process: each case runs in a process of its own.
using MetalRegistryDeathTest = ::testing::Test;

// Returns the number of devices, or a code from 90 to 99 that tells which check failed. The caller
// turns the result into an exit status, so the counts used must stay below 90.
int registry_case(const char * devices, bool gpu) {
    if (devices) {
        setenv("VORN_METAL_DEVICES", devices, 1);
    } else {
        unsetenv("VORN_METAL_DEVICES");
    }
    mtl::force_standin(gpu ? 1 : 0);
    vorn_backend_reg_t reg = vorn_backend_metal_reg();
    const size_t n = vorn_backend_reg_dev_count(reg);
    // a change of the variable after the registry exists changes nothing
    setenv("VORN_METAL_DEVICES", "5", 1);
    if (vorn_backend_metal_reg() != reg || vorn_backend_reg_dev_count(reg) != n) return 90;
    if (strcmp(vorn_backend_reg_name(reg), "MTL") != 0 || reg->api_version != 2) return 91;
    for (size_t i = 0; i < n; ++i) {
        vorn_backend_dev_t dev = vorn_backend_reg_dev_get(reg, i);
        // Three letters, up to 20 digits for a 64-bit size_t and the terminating zero make 24.
        char want[24];  // "MTL" and any size_t
        snprintf(want, sizeof want, "MTL%zu", i);
        if (strcmp(vorn_backend_dev_name(dev), want) != 0) return 92;
        if (vorn_backend_dev_type(dev) != VORN_BACKEND_DEVICE_TYPE_GPU) return 93;
        if (i > 0 && dev->context == vorn_backend_reg_dev_get(reg, 0)->context) return 94;
        // each device's buffer types are its own
        vorn_backend_buffer_type_t own = vorn_backend_metal_buffer_type_shared(static_cast<int>(i));
        if (!own || vorn_backend_dev_buffer_type(dev) != own || strncmp(vorn_backend_buft_name(own), want, sizeof want) != 0) return 96;
        if (!vorn_backend_dev_supports_buft(dev, own)) return 97;
        // Device 0's private type has to be refused by the later devices, which shows that support
        // depends on the owning device and not just on the kind of buffer.
        if (i > 0 && vorn_backend_dev_supports_buft(dev, vorn_backend_metal_buffer_type_private(0))) return 98;
        vorn_backend_t backend = vorn_backend_dev_init(dev, nullptr);
        if (!vorn_backend_is_metal(backend) || vorn_backend_get_device(backend) != dev) return 95;
        vorn_backend_free(backend);
    }
    // no buffer types past the devices
    if (vorn_backend_metal_buffer_type_shared(static_cast<int>(n)) || vorn_backend_metal_buffer_type_private(static_cast<int>(n)) ||
        vorn_backend_metal_buffer_type_mapped(static_cast<int>(n)) || vorn_backend_metal_buffer_type_shared(-1)) {
        return 99;
    }
    return static_cast<int>(n);
}

TEST_F(MetalRegistryDeathTest, DevicesOnlyWithTheStandIn) {
    metal_death_style();
    // A count that is no number gives no devices, the same as "0", and a count of 3 is of no use
    // without a GPU. Unset means one device if there is a GPU.
    const struct { const char * devices; bool gpu; int count; } cases[] = {
        {nullptr, true, 1}, {"2", true, 2}, {"0", true, 0}, {"several", true, 0}, {"3", false, 0}, {nullptr, false, 0},
    };
    for (const auto & c : cases) {
        EXPECT_EXIT(exit(registry_case(c.devices, c.gpu)), ::testing::ExitedWithCode(c.count), "")
            << (c.devices ? c.devices : "unset") << (c.gpu ? " with" : " without") << " the stand-in";
    }
}

} // namespace

} // namespace metal_device_tests
