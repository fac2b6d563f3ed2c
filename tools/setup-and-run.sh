#!/usr/bin/env bash
# Installs the packages, builds the programs of the host build in build/
# (not the tests or benchmarks: tools/run-tests.sh builds those) and
# transcribes the shipped clips with the demo model, writing an .srt beside
# a copy of each clip in build/demo/. Arguments are passed to the program
# in place of the clips (e.g. -m your-model.bin -f recording.wav).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/cpu-count.sh
source tools/host-config.sh

# The program a user runs; it belongs to the CMake target `programs`.
program=(build/cli/olvex-cli)

tools/install-deps.sh build
cmake -S . -B build -G Ninja "${host_config[@]}"
cmake --build build -j "$(usable_cpus)" --target programs
if (($#)); then
    exec "${program[@]}" "$@"
fi
# Greedy decoding without fallback: what the demo model's reference
# transcripts were made with.
mkdir -p build/demo
cp samples/clip0*.wav build/demo/
exec "${program[@]}" -m models/demo.en-f16.bin -bs 1 -nf -osrt build/demo/clip0*.wav
