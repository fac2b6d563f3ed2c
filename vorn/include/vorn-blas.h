#pragma once

// The BLAS backend: large matrix and outer products of host-memory tensors
// through the system's BLAS library; weights of other types are converted to
// F32 first. Registered between the GPU and the CPU backends.

#include "vorn-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

// The BLAS backend's registry (static) with its one device.
vorn_backend_reg_t vorn_backend_blas_reg(void);
// A new BLAS backend; NULL when it cannot be made. Free it with vorn_backend_free.
vorn_backend_t     vorn_backend_blas_init(void);
// True when backend is a BLAS backend (NULL gives false).
bool               vorn_backend_is_blas(vorn_backend_t backend);

// Threads that convert a non-F32 weight before a product (default 4).
void vorn_backend_blas_set_n_threads(vorn_backend_t backend_blas, int n_threads);

#ifdef __cplusplus
}
#endif
