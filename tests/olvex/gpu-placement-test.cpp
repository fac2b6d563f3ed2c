// A GPU device that this machine lacks, played by a stand-in registered in
// a child process (the device list is process-wide): with use_gpu every
// weight goes to the GPU's buffer type without a probe, and a state whose
// GPU backend cannot be made fails instead of running without it; another
// device index leaves that GPU alone.

#include "fake-backend.h"
#include "log-capture.h"
#include "model-fixtures.h"

#include <cstdlib>

using namespace olvex_test;

namespace {

fake_buffer_type & gpu_buft() {
    static fake_buffer_type buft("FAKEGPU", fake_options{});
    return buft;
}

const char * gpu_name(vorn_backend_dev_t) { return "FAKEGPU"; }
const char * gpu_description(vorn_backend_dev_t) { return "stand-in GPU"; }
void gpu_memory(vorn_backend_dev_t, size_t * free, size_t * total) { *free = *total = 1u << 30; }
enum vorn_backend_dev_type gpu_type(vorn_backend_dev_t) { return VORN_BACKEND_DEVICE_TYPE_GPU; }
void gpu_props(vorn_backend_dev_t dev, vorn_backend_dev_props * props) {
    *props = {};
    props->name = gpu_name(dev);
    props->description = gpu_description(dev);
    props->type = VORN_BACKEND_DEVICE_TYPE_GPU;
}
vorn_backend_t gpu_init(vorn_backend_dev_t, const char *) { return nullptr; } // the failure under test
vorn_backend_buffer_type_t gpu_get_buft(vorn_backend_dev_t) { return gpu_buft().get(); }
bool gpu_supports_op(vorn_backend_dev_t, const vorn_tensor *) { return true; }
bool gpu_supports_buft(vorn_backend_dev_t, vorn_backend_buffer_type_t b) { return b == gpu_buft().get(); }

const char * reg_name(vorn_backend_reg_t) { return "FAKEGPU"; }
size_t reg_count(vorn_backend_reg_t) { return 1; }
vorn_backend_dev_t reg_device(vorn_backend_reg_t, size_t);

vorn_backend_reg fake_reg = { 2, { reg_name, reg_count, reg_device, nullptr }, nullptr };
vorn_backend_device fake_dev = {
    { gpu_name, gpu_description, gpu_memory, gpu_type, gpu_props, gpu_init, gpu_get_buft, nullptr, nullptr,
      gpu_supports_op, gpu_supports_buft, nullptr, nullptr, nullptr, nullptr },
    &fake_reg, nullptr,
};
vorn_backend_dev_t reg_device(vorn_backend_reg_t, size_t) { return &fake_dev; }

// Runs in the child: the exit code names the first expectation that failed.
[[noreturn]] void load_on_the_stand_in_gpu() {
    gpu_buft().buft.device = &fake_dev;
    vorn_backend_device_register(&fake_dev);

    log_capture log;
    olvex_context_params p = olvex_context_default_params();
    p.use_gpu = true;
    p.gpu_device = 0;
    ctx_ptr ctx = load_spec(olvex_tools::spec_unit(), p);
    if (!ctx) std::exit(2);
    for (const auto & [name, t] : ctx->model.tensors) {
        if (t->buffer == nullptr || vorn_backend_buffer_get_type(t->buffer) != gpu_buft().get()) std::exit(3);
    }
    if (olvex_init_state(ctx.get()) != nullptr) std::exit(4);
    if (!log.contains("olvex_backend_init_gpu: found GPU device ")) std::exit(5);
    if (!log.contains("olvex_backend_init_gpu: failed to initialize FAKEGPU backend\n")) std::exit(6);
    if (log.errors().back() != "olvex_init_state: olvex_backend_init() failed\n") std::exit(7);

    // With another device index the list has no GPU entry: plain CPU memory.
    p.gpu_device = 1;
    ctx = load_spec(olvex_tools::spec_unit(), p);
    if (!ctx) std::exit(8);
    for (const auto & [name, t] : ctx->model.tensors) {
        if (vorn_backend_buffer_get_type(t->buffer) != vorn_backend_cpu_buffer_type()) std::exit(9);
    }
    // ... and its state asks no backend of the GPU that is not the one named.
    state_ptr state(olvex_init_state(ctx.get()));
    if (!state) std::exit(10);
    std::exit(0);
}

} // namespace

TEST(OlvexGpuPlacementDeathTest, WeightsGoToTheGpuAndAStateWithoutItsBackendFails) {
    // Forked in place, so it also runs under the Arm emulator.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(load_on_the_stand_in_gpu(), ::testing::ExitedWithCode(0), "");
}
