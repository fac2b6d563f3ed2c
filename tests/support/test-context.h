/*
 * Ties a tensor context, and a temporary replacement of the library's log callback, to the length
 * of a scope.
 */
#pragma once

// A context owned for the length of a test.

#include "vorn.h"

#include <memory>

struct context_deleter {
    void operator()(vorn_context * ctx) const { vorn_free(ctx); }
};
using context_ptr = std::unique_ptr<vorn_context, context_deleter>;

// With no_alloc set, mem_size has to cover only the tensor records, not their data.
inline context_ptr make_context(size_t mem_size = 16 * 1024 * 1024, bool no_alloc = false) {
    vorn_init_params params = {mem_size, nullptr, no_alloc};
    return context_ptr(vorn_init(params));
}

// Captures everything the tensor library logs while it lives.
#include <string>
#include <vector>

struct log_capture {
    struct entry { vorn_log_level level; std::string text; };
    std::vector<entry> entries;
    vorn_log_callback saved_callback = nullptr;
    void * saved_user_data = nullptr;

    log_capture() {
        // Saved before the replacement, so the destructor can put it back. Nested captures must
        // therefore end in reverse order.
        vorn_log_get(&saved_callback, &saved_user_data);
        // The callback holds this object's address, so a capture must stay where it was built. The
        // text is copied into the entry.
        vorn_log_set([](vorn_log_level level, const char * text, void * user) {
            static_cast<log_capture *>(user)->entries.push_back({level, text});
        }, this);
    }
    ~log_capture() { vorn_log_set(saved_callback, saved_user_data); }

    bool contains(const std::string & needle) const {
        for (const auto & e : entries) {
            // Searches entry by entry, so text logged in two calls is not found as one.
            if (e.text.find(needle) != std::string::npos) return true;
        }
        return false;
    }
};
