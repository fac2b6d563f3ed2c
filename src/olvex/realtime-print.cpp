// The speech library's one write to standard output: a caller that asks for
// print_realtime gets each segment printed as it is made, on the calling
// thread. Every other report goes through the callbacks and the log; the
// command-line program leaves this off and prints from its own callback.

#include "driver-stages.h"

#include <cstdio>

namespace olvex_driver {

void print_segment_realtime(const olvex_segment & seg, bool with_times) {
    if (with_times) {
        std::printf("[%s --> %s]  %s\n", to_timestamp(seg.t0).c_str(), to_timestamp(seg.t1).c_str(), seg.text.c_str());
    } else {
        // no line end between segments: a reader watching the output needs it now
        std::printf("%s", seg.text.c_str());
        std::fflush(stdout);
    }
}

}  // namespace olvex_driver
