#include "platform.h"

#include <errno.h>
#include <sys/mman.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

int vorn_platform_pages_alloc(void ** out, size_t size) {
    void * p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        *out = nullptr;
        switch (errno) {
            case ENOMEM: return VORN_PAGES_NO_SPACE;
            case EINVAL: return VORN_PAGES_INVALID_ADDRESS;
            default:     return VORN_PAGES_FAILURE;
        }
    }
    *out = p;
    return VORN_PAGES_SUCCESS;
}

void vorn_platform_pages_free(void * ptr, size_t size) {
    munmap(ptr, size);
}

void vorn_platform_allow_tracer(int pid) {
#if defined(__linux__) && defined(PR_SET_PTRACER)
    prctl(PR_SET_PTRACER, (unsigned long) pid, 0, 0, 0);
#else
    (void) pid;
#endif
}
