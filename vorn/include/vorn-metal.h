#pragma once

// The GPU backend's registry. On these machines the GPU is a stand-in that
// runs the shader source on the CPU, far slower than the CPU backends: the
// registry offers its devices only when VORN_METAL_STANDIN=1 is set, and
// otherwise none, as on a machine without a GPU. The compute side (buffers,
// graph compute) is not offered yet.

#include "vorn-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

// The GPU backend's registry (static, never NULL). Its first call builds the
// device records: VORN_METAL_DEVICES (read once, default 1) devices over the
// system's GPU.
vorn_backend_reg_t vorn_backend_metal_reg(void);

#ifdef __cplusplus
}
#endif
