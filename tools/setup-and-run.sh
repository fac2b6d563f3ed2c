#!/usr/bin/env bash
# Installs the packages, builds the host build in build/ and runs the
# program. Arguments are passed to the program.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_SANITIZE=OFF -DVORN_TSAN=OFF
cmake --build build -j "$(nproc)"
exec build/tools/vorn-demo "$@"
