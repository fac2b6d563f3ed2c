// Logging: the callback pair and the formatting of messages.

#include "vorn-impl.h"

#include <atomic>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// ---------------------------------------------------------------- logging

// Atomic so that a state created on one thread may re-install the pair while
// other threads log; a reader sees each field whole.
static std::atomic<vorn_log_callback> g_log_callback{vorn_log_callback_default};
static std::atomic<void *>            g_log_user_data{nullptr};

void vorn_log_callback_default(enum vorn_log_level level, const char * text, void * user_data) {
    (void) level;
    (void) user_data;
    fputs(text, stderr);
    fflush(stderr);
}

void vorn_log_set(vorn_log_callback callback, void * user_data) {
    g_log_callback.store(callback ? callback : vorn_log_callback_default, std::memory_order_relaxed);
    g_log_user_data.store(user_data, std::memory_order_relaxed);
}

void vorn_log_get(vorn_log_callback * callback, void ** user_data) {
    if (callback) {
        *callback = g_log_callback.load(std::memory_order_relaxed);
    }
    if (user_data) {
        *user_data = g_log_user_data.load(std::memory_order_relaxed);
    }
}

static void vorn_log_internal_v(enum vorn_log_level level, const char * format, va_list args) {
    if (format == nullptr) {
        return;
    }
    vorn_log_callback callback = g_log_callback.load(std::memory_order_relaxed);
    void * user_data = g_log_user_data.load(std::memory_order_relaxed);

    va_list args_copy;
    va_copy(args_copy, args);
    char buffer[128];
    const int len = vsnprintf(buffer, 128, format, args);
    if (len < 0) {
        // an encoding error leaves no trustworthy text: pass nothing on
        va_end(args_copy);
        return;
    }
    if (len < 128) {
        callback(level, buffer, user_data);
    } else {
        char * heap = (char *) calloc((size_t) len + 1, 1);
        if (heap != nullptr) {
            vsnprintf(heap, (size_t) len + 1, format, args_copy);
            heap[len] = 0;
            callback(level, heap, user_data);
            free(heap);
        }
        // without memory the message is dropped rather than passed on cut
    }
    va_end(args_copy);
}

void vorn_log_internal(enum vorn_log_level level, const char * format, ...) {
    va_list args;
    va_start(args, format);
    vorn_log_internal_v(level, format, args);
    va_end(args);
}
