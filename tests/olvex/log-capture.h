/*
 * The constructor registers a static callback with the object's address, and each log line is
 * appended under a mutex. Readers work on a copy from lines(). Use one capture at a time, because
 * the destructor installs null rather than the callback that was set before.
 */
#pragma once

// Collects the speech library's log lines during a test (both libraries log
// through it) and restores the default callback afterwards.

#include "olvex.h"

#include <mutex>
#include <string>
#include <vector>

class log_capture {
public:
    struct line {
        vorn_log_level level;
        std::string    text;
    };

    log_capture() { olvex_log_set(&log_capture::callback, this); }
    ~log_capture() { olvex_log_set(nullptr, nullptr); }
    // The registered pointer is this object's address, and a copy's destructor would reset the
    // callback while the original still captures.
    log_capture(const log_capture &) = delete;
    log_capture & operator=(const log_capture &) = delete;

    std::vector<line> lines() const {
        // The copy is made under the lock, so callers iterate it without blocking the callback.
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    std::string text() const {
        std::string all;
        for (const auto & l : lines()) {
            all += l.text;
        }
        return all;
    }

    // Searches the joined text, so a needle may span several log calls.
    bool contains(const std::string & needle) const { return text().find(needle) != std::string::npos; }

    // Error-level lines only.
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (const auto & l : lines()) {
            if (l.level == VORN_LOG_LEVEL_ERROR) {
                out.push_back(l.text);
            }
        }
        return out;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    static void callback(vorn_log_level level, const char * text, void * user_data) {
        auto * self = static_cast<log_capture *>(user_data);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.push_back({level, text});
    }

    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<line>  lines_;
};
