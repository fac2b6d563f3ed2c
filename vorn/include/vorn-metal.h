#pragma once

// The GPU backend. On these machines the GPU is a stand-in that runs the
// shader source on the CPU, far slower than the CPU backends: the registry
// offers its devices only when VORN_METAL_STANDIN=1 is set, and otherwise
// none, as on a machine without a GPU. Everything else reaches the backend
// through the framework's records (vorn-backend.h).

#include "vorn-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

// The GPU backend's registry (static, never NULL). Its first call builds the
// device records: VORN_METAL_DEVICES (read once, default 1) devices over the
// system's GPU.
vorn_backend_reg_t vorn_backend_metal_reg(void);

// A backend on device 0; NULL (with an error line) when there is no device
// or no context can be made. Freed with vorn_backend_free.
vorn_backend_t vorn_backend_metal_init(void);

// True for a non-NULL backend made by this backend.
bool vorn_backend_is_metal(vorn_backend_t backend);

// The three below are fatal for a backend that is not a GPU backend.
// callback (NULL: none) is asked before each deferred command buffer is
// committed; true aborts the computation.
void vorn_backend_metal_set_abort_callback(vorn_backend_t backend, bool (*abort_callback)(void * data), void * user_data);
// Whether the GPU belongs to GPU family `family` (1 for the first).
bool vorn_backend_metal_supports_family(vorn_backend_t backend, int family);
// Asks for a capture of the next computation (logged and skipped where the
// platform cannot capture).
void vorn_backend_metal_capture_next_compute(vorn_backend_t backend);

#ifdef __cplusplus
}
#endif
