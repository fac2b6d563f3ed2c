#!/usr/bin/env bash
# Installs the packages, builds the programs of the host build in build/
# (not the tests or benchmarks: tools/run-tests.sh builds those) and runs
# the program. Arguments are passed to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/cpu-count.sh

# The program a user runs first; it belongs to the CMake target `programs`.
program=(build/tools/vorn-demo)

tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_SANITIZE=OFF -DVORN_TSAN=OFF
cmake --build build -j "$(usable_cpus)" --target programs
exec "${program[@]}" "$@"
