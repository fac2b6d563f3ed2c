// The reference clips that the whole-model tests transcribe.
//
// The plain build checks every clip's result. The sanitizer builds run
// each such test on two clips: they are there to find memory and threading
// faults, which a short clip with one segment and one with two show on
// every code path as well as all five would, at a fifth of the time (the
// sanitized model runs ten times slower).
#pragma once

#include <string>
#include <vector>

namespace test_clips {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool k_all_clips = false;
#else
inline constexpr bool k_all_clips = true;
#endif

// File names under samples/, shortest first in the checking builds.
inline std::vector<std::string> whole_model_clips() {
    if (!k_all_clips) {
        return {"clip04.wav", "clip01.wav"};
    }
    return {"clip01.wav", "clip02.wav", "clip03.wav", "clip04.wav", "clip05.wav"};
}

}  // namespace test_clips
