// Placeholders for the backend framework's tensor transfers, which the core's
// zeroing and training-graph reset call for tensors held in backend buffers.
// No backend buffer can exist before the framework does, so reaching these is
// a broken precondition.

#include "vorn-impl.h"

void vorn_backend_tensor_set(vorn_tensor * tensor, const void * data, size_t offset, size_t size) {
    (void) tensor; (void) data; (void) offset; (void) size;
    VORN_ABORT("fatal error");
}

void vorn_backend_tensor_memset(vorn_tensor * tensor, uint8_t value, size_t offset, size_t size) {
    (void) tensor; (void) value; (void) offset; (void) size;
    VORN_ABORT("fatal error");
}
