// libFuzzer target: mutated bytes as an encoded audio file, through the same
// reader the program uses, in mono and stereo mode.
#include "common_olvex.h"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    std::vector<float> mono;
    std::vector<std::vector<float>> channels;
    for (bool stereo : {false, true}) {
        if (read_audio_data(data, size, mono, channels, stereo)) {
            // Every sample is readable and the channels agree in length.
            volatile float sink = 0.0f;
            for (float s : mono) {
                sink = sink + s;
            }
            if (stereo && (channels.size() != 2 || channels[0].size() != mono.size() ||
                           channels[1].size() != mono.size())) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
