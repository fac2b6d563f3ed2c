// The driver tests' fixture on the scripted model: a run's segments as
// values, and a record of the callbacks with the thread each came from.
#pragma once

#include "scripted-decoding.h"

#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace olvex_test {

// Copies a run's segments out of its state into plain values that compare with == and print on
// failure, and logs callbacks as they arrive. Segments are read after a run, while a callback_log
// goes into the parameters before it.
class ScriptedDecoding : public scripted_model_test {
public:
    struct segment {
        int64_t              t0, t1;
        std::string          text;
        std::vector<int32_t> ids;
        bool operator==(const segment & o) const {
            return t0 == o.t0 && t1 == o.t1 && text == o.text && ids == o.ids;
        }
    };
protected:
    // Text and ids are copied, so two runs on one state can be compared.
    static std::vector<segment> segments_of(olvex_state * s) {
        std::vector<segment> out;
        for (int i = 0; i < olvex_full_n_segments_from_state(s); ++i) {
            segment seg{olvex_full_get_segment_t0_from_state(s, i), olvex_full_get_segment_t1_from_state(s, i),
                        olvex_full_get_segment_text_from_state(s, i), {}};
            for (int j = 0; j < olvex_full_n_tokens_from_state(s, i); ++j) {
                seg.ids.push_back(olvex_full_get_token_id_from_state(s, i, j));
            }
            out.push_back(seg);
        }
        return out;
    }
};

// GoogleTest finds this by argument-dependent lookup, so it belongs in the fixture's namespace.
// Ids 300 and 301 print as [300 301 ].
inline void PrintTo(const ScriptedDecoding::segment & s, std::ostream * os) {
    *os << "{" << s.t0 << ", " << s.t1 << ", \"" << s.text << "\", [";
    for (int32_t id : s.ids) {
        *os << id << " ";
    }
    *os << "]}";
}

// Records the callbacks of a run, with the thread each came from.
struct callback_log {
    std::vector<int>             progress;
    std::vector<int>             new_segments;
    // Both callbacks append here in call order, so an index does not line up with progress or
    // new_segments.
    std::vector<std::thread::id> threads;

    // The parameters keep this object's address: the log must outlive the run and not move.
    // Appends take no lock, so the callbacks must not overlap.
    void install(olvex_full_params & p) {
        p.progress_callback           = [](olvex_context *, olvex_state *, int pr, void * ud) {
            auto * self = (callback_log *) ud;
            self->progress.push_back(pr);
            self->threads.push_back(std::this_thread::get_id());
        };
        p.progress_callback_user_data = this;
        p.new_segment_callback        = [](olvex_context *, olvex_state *, int n, void * ud) {
            auto * self = (callback_log *) ud;
            self->new_segments.push_back(n);
            self->threads.push_back(std::this_thread::get_id());
        };
        p.new_segment_callback_user_data = this;
    }
};

}  // namespace olvex_test
