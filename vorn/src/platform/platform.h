#pragma once

// The few operating-system services the tensor library needs beyond POSIX,
// behind one small interface so that other files stay free of platform code.

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Result codes of the page allocator, as the virtual-memory service reports them.
enum {
    VORN_PAGES_SUCCESS         = 0,
    VORN_PAGES_INVALID_ADDRESS = 1,
    VORN_PAGES_NO_SPACE        = 3,
    VORN_PAGES_FAILURE         = 5,
};

// Page-aligned, zero-filled block of `size` bytes; returns a result code above.
// On Linux a block of 2 MiB or more is advised to use transparent huge pages.
int  vorn_platform_pages_alloc(void ** out, size_t size);
// The same for a block sized for a worst case of which little is ever
// touched: it keeps small pages, so only the touched part becomes resident,
// and no allocator's bookkeeping touches the rest (an address-checking
// allocator marks every byte of a heap block at allocation and at release).
int  vorn_platform_pages_reserve(void ** out, size_t size);
// Returns a block of either kind; `size` is the size it was asked with.
void vorn_platform_pages_free(void * ptr, size_t size);

// Lets a child process attach a debugger to this one.
void vorn_platform_allow_tracer(int pid);

// System control values by name ("machdep.cpu.brand_string"): 0 on success,
// -1 with errno ENOENT for a key this platform cannot answer. With oldp NULL
// only the needed length is stored.
int vorn_platform_sysctlbyname(const char * name, void * oldp, size_t * oldlenp, const void * newp, size_t newlen);

// Path of the running executable into buf: 0 when it fits, otherwise -1
// with *bufsize raised to a size worth trying next.
int vorn_platform_executable_path(char * buf, unsigned int * bufsize);

#ifdef __cplusplus
}
#endif
