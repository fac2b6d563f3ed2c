// Stand-ins for the multi-device backend until it is built: the identity tests
// compare record slots with these addresses, which no record holds yet, and
// reaching any of them is a fatal error.

#include "backend-impl.h"

const char * vorn_backend_meta_device_get_name(vorn_backend_dev_t) {
    VORN_ABORT("fatal error");
}

const char * vorn_backend_meta_buffer_type_get_name(vorn_backend_buffer_type_t) {
    VORN_ABORT("fatal error");
}

void vorn_backend_meta_buffer_free_buffer(vorn_backend_buffer_t) {
    VORN_ABORT("fatal error");
}

const char * vorn_backend_meta_get_name(vorn_backend_t) {
    VORN_ABORT("fatal error");
}

vorn_backend_buffer_t vorn_backend_meta_alloc_ctx_tensors_from_buft(vorn_context *, vorn_backend_buffer_type_t) {
    VORN_ABORT("fatal error");
}
