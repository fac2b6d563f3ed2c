// The GPU registry until the GPU backend exists: registered first, as always,
// but with no devices, so that the order and count of registries stay fixed
// and the best backend falls to the CPU.

#include "vorn-metal.h"
#include "backend-impl.h"

#include <stdlib.h>

#include <mutex>
#include <vector>

namespace {

struct metal_reg_context {
    std::vector<vorn_backend_dev_t> devices;
};

const char * metal_reg_get_name(vorn_backend_reg_t) {
    return "MTL";
}

size_t metal_reg_get_device_count(vorn_backend_reg_t reg) {
    return static_cast<metal_reg_context *>(reg->context)->devices.size();
}

vorn_backend_dev_t metal_reg_get_device(vorn_backend_reg_t reg, size_t index) {
    metal_reg_context * ctx = static_cast<metal_reg_context *>(reg->context);
    VORN_ASSERT(index < ctx->devices.size());
    return ctx->devices[index];
}

const vorn_backend_reg_i metal_reg_i = {
    /* .get_name         = */ metal_reg_get_name,
    /* .get_device_count = */ metal_reg_get_device_count,
    /* .get_device       = */ metal_reg_get_device,
    /* .get_proc_address = */ nullptr,
};

} // namespace

vorn_backend_reg_t vorn_backend_metal_reg(void) {
    static metal_reg_context ctx;
    static vorn_backend_reg reg = {
        /* .api_version = */ 2,
        /* .iface       = */ metal_reg_i,
        /* .context     = */ &ctx,
    };
    static std::once_flag once;
    std::call_once(once, [] {
        // the GPU driver's setting, made by the first call as the GPU backend does
        setenv("AGX_RELAX_CDM_CTXSTORE_TIMEOUT", "1", 1);
    });
    return &reg;
}
