// Process services: fatal errors and backtraces, status texts and version,
// clocks, the process-wide lock and aligned memory.

#include "vorn-impl.h"
#include "platform/platform.h"

#include <atomic>
#include <mutex>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <execinfo.h>

#ifndef VORN_COMMIT
#define VORN_COMMIT "00000000"
#endif

static std::atomic<vorn_abort_callback> g_abort_callback{nullptr};

// ---------------------------------------------------------------- fatal errors

vorn_abort_callback vorn_set_abort_callback(vorn_abort_callback callback) {
    return g_abort_callback.exchange(callback);
}

void vorn_print_backtrace_symbols(void) {
    void * frames[100];
    const int n = backtrace(frames, 100);
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

void vorn_print_backtrace(void) {
    if (getenv("VORN_NO_BACKTRACE")) {
        return;
    }
    if (!getenv("VORN_BACKTRACE_LLDB")) {
        fprintf(stderr, "WARNING: Using native backtrace. Set VORN_BACKTRACE_LLDB for more info.\n");
        fprintf(stderr, "WARNING: VORN_BACKTRACE_LLDB may cause native MacOS Terminal.app to crash.\n");
        fprintf(stderr, "See: https://developer.apple.com/forums/thread/742816\n");
        vorn_print_backtrace_symbols();
        return;
    }
    const int pid = (int) getpid();
    const pid_t child = fork();
    if (child < 0) {
        return;
    }
    if (child > 0) {
        vorn_platform_allow_tracer((int) child);
        waitpid(child, nullptr, 0);
        return;
    }
    char attach[32];
    snprintf(attach, sizeof(attach), "attach %d", pid);
    execlp("gdb", "gdb", "--batch",
           "-ex", "set style enabled on",
           "-ex", attach,
           "-ex", "bt -frame-info source-and-location",
           "-ex", "detach",
           "-ex", "quit",
           (char *) nullptr);
    // "attach " is 7 characters: what follows is the process id
    execlp("lldb", "lldb", "--batch", "-o", "bt", "-o", "quit", "-p", &attach[7], (char *) nullptr);
    vorn_print_backtrace_symbols();
    _Exit(0);
}

void vorn_abort(const char * file, int line, const char * fmt, ...) {
    // The threads of one kernel may all fail the same check: the first one
    // reports and stops the process, the others wait for the end. A second
    // stop on the reporting thread itself (from the callback) ends at once.
    static std::atomic<bool> stopping{false};
    static thread_local bool reporting = false;
    if (reporting) {
        abort();
    }
    if (stopping.exchange(true)) {
        for (;;) {
            pause();
        }
    }
    reporting = true;

    fflush(stdout);

    char message[2048];
    int offset = snprintf(message, sizeof(message), "%s:%d: ", file, line);
    if (offset < 0) {
        offset = 0;
    }
    if (offset > (int) sizeof(message) - 1) {
        offset = (int) sizeof(message) - 1;  // a huge file name leaves no room, never a negative one
    }
    va_list args;
    va_start(args, fmt);
    vsnprintf(message + offset, sizeof(message) - (size_t) offset, fmt, args);
    va_end(args);

    vorn_abort_callback callback = g_abort_callback.load();
    if (callback) {
        callback(message);
    } else {
        fprintf(stderr, "%s\n", message);
        vorn_print_backtrace();
    }
    abort();
}

// ---------------------------------------------------------------- status, version, clocks

const char * vorn_status_to_string(enum vorn_status status) {
    switch (status) {
        case VORN_STATUS_ALLOC_FAILED: return "VORN status: error (failed to allocate memory)";
        case VORN_STATUS_FAILED:       return "VORN status: error (operation failed)";
        case VORN_STATUS_SUCCESS:      return "VORN status: success";
        case VORN_STATUS_ABORTED:      return "VORN status: warning (operation aborted)";
    }
    return "VORN status: unknown";
}

const char * vorn_version(void) { return VORN_VERSION_TEXT; }
const char * vorn_commit(void)  { return VORN_COMMIT; }

void vorn_time_init(void) {}

int64_t vorn_time_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t) ts.tv_sec * 1000 + (int64_t) ts.tv_nsec / 1000000;
}

int64_t vorn_time_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t) ts.tv_sec * 1000000 + (int64_t) ts.tv_nsec / 1000;
}

int64_t vorn_cycles(void) { return (int64_t) clock(); }
int64_t vorn_cycles_per_ms(void) { return CLOCKS_PER_SEC / 1000; }

FILE * vorn_fopen(const char * path, const char * mode) { return fopen(path, mode); }

bool vorn_guid_matches(vorn_guid_t guid_a, vorn_guid_t guid_b) {
    return memcmp(guid_a, guid_b, sizeof(vorn_guid)) == 0;
}

// ---------------------------------------------------------------- critical section

static std::mutex & critical_section_mutex() {
    static std::mutex mutex;
    return mutex;
}

void vorn_critical_section_start(void) { critical_section_mutex().lock(); }
void vorn_critical_section_end(void)   { critical_section_mutex().unlock(); }

// ---------------------------------------------------------------- memory

// AddressSanitizer sees into heap blocks, not into mapped pages. In its
// builds a block (weights, caches, compute buffers, contexts) is mapped with
// a guard page before it and the rest of its last page and one more page
// after it, all marked unaddressable, so a read or write past either end of
// the block stops the program. The pages stay mapped, zeroed and touched
// only when used: taking every block from the instrumented heap instead
// meant filling it with zeros, and made tests that map large, mostly unused
// buffers a hundred times slower.
#if defined(__SANITIZE_ADDRESS__)
#define VORN_BLOCKS_GUARDED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_BLOCKS_GUARDED 1
#endif
#endif
#ifndef VORN_BLOCKS_GUARDED
#define VORN_BLOCKS_GUARDED 0
#endif

#if VORN_BLOCKS_GUARDED
#include <sanitizer/asan_interface.h>

static constexpr size_t k_block_guard = 4096;

// Bytes mapped for a block of `size` with its guards; 0 when that overflows.
static size_t guarded_block_bytes(size_t size) {
    if (size > SIZE_MAX - 3 * k_block_guard) {
        return 0;
    }
    return (size + k_block_guard - 1) / k_block_guard * k_block_guard + 2 * k_block_guard;
}
#endif

static int aligned_block_alloc(void ** out, size_t size) {
#if VORN_BLOCKS_GUARDED
    const size_t total = guarded_block_bytes(size);
    if (total == 0) {
        *out = nullptr;
        return VORN_PAGES_NO_SPACE;
    }
    void * base = nullptr;
    const int result = vorn_platform_pages_alloc(&base, total);
    if (result != VORN_PAGES_SUCCESS) {
        *out = nullptr;
        return result;
    }
    char * block = (char *) base + k_block_guard;
    __asan_poison_memory_region(base, k_block_guard);
    __asan_poison_memory_region(block + size, total - k_block_guard - size);
    *out = block;
    return VORN_PAGES_SUCCESS;
#else
    return vorn_platform_pages_alloc(out, size);
#endif
}

static void aligned_block_free(void * block, size_t size) {
#if VORN_BLOCKS_GUARDED
    // The guards are unmarked before unmapping, so that pages mapped later at
    // these addresses start addressable. Only they were marked: unmarking
    // the whole block wrote its every shadow page, an eighth of its size.
    const size_t total = guarded_block_bytes(size);
    char * base = (char *) block - k_block_guard;
    __asan_unpoison_memory_region(base, k_block_guard);
    __asan_unpoison_memory_region((char *) block + size, total - k_block_guard - size);
    vorn_platform_pages_free(base, total);
#else
    vorn_platform_pages_free(block, size);
#endif
}

void * vorn_aligned_malloc(size_t size) {
    if (size == 0) {
        VORN_LOG_WARN("Behavior may be unexpected when allocating 0 bytes for vorn_aligned_malloc!\n");
        return nullptr;
    }
    void * block = nullptr;
    const int result = aligned_block_alloc(&block, size);
    if (result == VORN_PAGES_SUCCESS) {
        return block;
    }
    const char * reason = "unknown allocation error";
    switch (result) {
        case VORN_PAGES_INVALID_ADDRESS: reason = "invalid alignment value"; break;
        case VORN_PAGES_NO_SPACE:        reason = "insufficient memory"; break;
        default: break;
    }
    VORN_LOG_ERROR("%s: %s (attempted to allocate %6.2f MB)\n", "vorn_aligned_malloc", reason, size / (1024.0 * 1024.0));
    return nullptr;
}

void vorn_aligned_free(void * ptr, size_t size) {
    if (ptr == nullptr) {
        return;
    }
    aligned_block_free(ptr, size);
}

void * vorn_malloc(size_t size) {
    if (size == 0) {
        VORN_LOG_WARN("Behavior may be unexpected when allocating 0 bytes for vorn_malloc!\n");
        return nullptr;
    }
    void * result = malloc(size);
    if (result == nullptr) {
        VORN_LOG_ERROR("%s: failed to allocate %6.2f MB\n", "vorn_malloc", size / (1024.0 * 1024.0));
        VORN_ABORT("fatal error");
    }
    return result;
}

void * vorn_calloc(size_t count, size_t size) {
    if (count == 0 || size == 0) {
        VORN_LOG_WARN("Behavior may be unexpected when allocating 0 bytes for vorn_calloc!\n");
        return nullptr;
    }
    void * result = calloc(count, size);
    if (result == nullptr) {
        VORN_LOG_ERROR("%s: failed to allocate %6.2f MB\n", "vorn_calloc", ((double) count * (double) size) / (1024.0 * 1024.0));
        VORN_ABORT("fatal error");
    }
    return result;
}
