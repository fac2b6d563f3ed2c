// The library's logging: one process-wide callback pair, shared with the
// tensor library, and the assertion that stops the process.

#include "olvex-impl.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Formats messages and passes them to one replaceable callback held in g_logger.
// olvex_log_internal builds the text and calls it; olvex_log_set replaces it and gives the tensor
// library the same pair, so both report to one place. The default callback writes to stderr and
// drops debug messages.
void log_callback_default(vorn_log_level level, const char * text, void * user_data) {
    (void) user_data;
    if (level == VORN_LOG_LEVEL_DEBUG) {
        return;
    }
    fputs(text, stderr);
    fflush(stderr);
}

struct logger_state {
    vorn_log_callback callback = log_callback_default;
    void * user_data = nullptr;
};

logger_state g_logger;

} // namespace

void olvex_log_get(vorn_log_callback * callback, void ** user_data) {
    *callback  = g_logger.callback;
    *user_data = g_logger.user_data;
}

void olvex_log_set(vorn_log_callback log_callback, void * user_data) {
    // Null restores the default, so the stored callback can be called without a check.
    g_logger.callback  = log_callback ? log_callback : log_callback_default;
    g_logger.user_data = user_data;
    vorn_log_set(g_logger.callback, g_logger.user_data);
}

void olvex_log_internal(vorn_log_level level, const char * format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    va_list args_copy;
    // The first vsnprintf uses up args, so a second pass needs its own copy.
    va_copy(args_copy, args);
    const int len = vsnprintf(buffer, sizeof(buffer), format, args);
    // len excludes the terminator: 1023 characters still fit, 1024 go to the heap. A negative len,
    // a formatting error, drops the message.
    if (len >= 0 && len < (int) sizeof(buffer)) {
        g_logger.callback(level, buffer, g_logger.user_data);
    } else if (len >= 0) {
        std::vector<char> heap((size_t) len + 1);
        vsnprintf(heap.data(), heap.size(), format, args_copy);
        g_logger.callback(level, heap.data(), g_logger.user_data);
    }
    va_end(args_copy);
    va_end(args);
}

void olvex_assert_fail(const char * file, int line, const char * condition) {
    olvex_log_internal(VORN_LOG_LEVEL_ERROR, "OLVEX_ASSERT: %s:%d: %s\n", file, line, condition);
    abort();
}

std::string olvex_format(const char * fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    // A measuring pass: "%d ms" with 120 gives 6, so the buffer gets 7 bytes and the returned
    // string 6.
    const int size = vsnprintf(nullptr, 0, fmt, ap);
    VORN_ASSERT(size >= 0 && size < INT32_MAX);
    std::vector<char> buf((size_t) size + 1);
    const int size2 = vsnprintf(buf.data(), buf.size(), fmt, ap2);
    VORN_ASSERT(size2 == size);
    va_end(ap2);
    va_end(ap);
    return std::string(buf.data(), (size_t) size);
}

const char * olvex_version(void) {
    return "1.9.2";
}
