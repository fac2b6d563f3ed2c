// A backend library for the loader tests, built in several variants by
// compile definitions: its registry's name and interface version, its score
// (or none), a missing entry point, an entry point that returns nothing.
// It uses only the interface records, so it needs nothing from the library.

#include "backend-impl.h"

#ifndef TEST_API_VERSION
#define TEST_API_VERSION 2
#endif

namespace {

const char * dev_get_name(vorn_backend_dev_t) { return TEST_REG_NAME "_DEV"; }
const char * dev_get_description(vorn_backend_dev_t) { return "loader test device"; }
enum vorn_backend_dev_type dev_get_type(vorn_backend_dev_t) { return VORN_BACKEND_DEVICE_TYPE_ACCEL; }

const char * reg_get_name(vorn_backend_reg_t) { return TEST_REG_NAME; }
size_t reg_get_device_count(vorn_backend_reg_t) { return 1; }
vorn_backend_dev_t reg_get_device(vorn_backend_reg_t reg, size_t);

vorn_backend_device device = {};

vorn_backend_dev_t reg_get_device(vorn_backend_reg_t reg, size_t) {
    device.iface.get_name = dev_get_name;
    device.iface.get_description = dev_get_description;
    device.iface.get_type = dev_get_type;
    device.reg = reg;
    return &device;
}

[[maybe_unused]] vorn_backend_reg registry = {
    /* .api_version = */ TEST_API_VERSION,
    /* .iface       = */ {reg_get_name, reg_get_device_count, reg_get_device, nullptr},
    /* .context     = */ nullptr,
};

} // namespace

extern "C" {

#ifndef TEST_NO_INIT
__attribute__((visibility("default"))) vorn_backend_reg_t vorn_backend_init(void) {
#ifdef TEST_NULL_REG
    return nullptr;
#else
    return &registry;
#endif
}
#endif

#ifdef TEST_SCORE
__attribute__((visibility("default"))) int vorn_backend_score(void) {
    return TEST_SCORE;
}
#endif

}
