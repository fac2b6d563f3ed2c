#include "platform.h"

#include <errno.h>
#include <sys/mman.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

// Blocks this large hold weights, caches and compute buffers, which are
// written or read whole. Backed by 2 MiB pages where the kernel grants them
// on request, such a block costs one page fault per 2 MiB instead of one per
// 4 KiB when first touched (loading the model and transcribing one short clip
// spent a third of their time in page faults on a virtual machine), and
// weights streaming through the products miss the TLB far less.
static const size_t k_huge_page_bytes = (size_t) 2 << 20;

static void advise_huge_pages(void * p, size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (size >= k_huge_page_bytes) {
        // Only advice: a kernel without transparent huge pages keeps small ones.
        (void) madvise(p, size, MADV_HUGEPAGE);
    }
#else
    (void) p;
    (void) size;
#endif
}

int vorn_platform_pages_reserve(void ** out, size_t size) {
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

int vorn_platform_pages_alloc(void ** out, size_t size) {
    const int result = vorn_platform_pages_reserve(out, size);
    if (result == VORN_PAGES_SUCCESS) advise_huge_pages(*out, size);
    return result;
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
