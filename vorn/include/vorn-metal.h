#pragma once

// The GPU backend's registry. Until the GPU backend exists it is registered
// with no devices, so the order of registries stays fixed and every model
// runs on the CPU and BLAS backends.

#include "vorn-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

// The GPU backend's registry (static); it offers no devices for now.
vorn_backend_reg_t vorn_backend_metal_reg(void);

#ifdef __cplusplus
}
#endif
