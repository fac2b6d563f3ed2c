// One whole transcription that is quick enough for every build, the Arm
// build under its emulator included: the shortest clip with the demo model
// must give the reference implementation's tokens and segments exactly, so
// the encoder, decoder and driver are checked end to end on each instruction
// set, not only their kernels one by one. The clip lasts 1.2 s, so an
// audio context of 96 positions (1.92 s) holds all of it and gives the same
// tokens at a sixteenth of the encoder's cost (64 positions, 1.28 s, close
// the text a timestamp early).

#include "transcribe-reference.h"

using namespace olvex_test;

TEST(TranscribeShort, ShortestClipMatchesTheReference) {
    check_against_reference(demo_model_path(), "model-f16.bin", {"clip04.wav"}, 96);
}
