#!/usr/bin/env bash
# Installs the Debian 12 packages that the build, the tests and the
# benchmarks need. Packages already present are left alone, so a machine
# that has them all needs no network.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config git
    googletest libgtest-dev libbenchmark-dev
    libsimde-dev libopenblas-dev
    libsndfile1-dev libsoxr-dev libstb-dev
    graphviz gdb
    sox libsox-fmt-mp3 lame flac vorbis-tools ffmpeg espeak-ng fonts-dejavu-core
    g++-aarch64-linux-gnu qemu-user
    clang-14 libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$p")
    fi
done

if ((${#missing[@]} == 0)); then
    echo "install-deps: all ${#packages[@]} packages are installed"
    exit 0
fi

as_root=()
if [[ $(id -u) -ne 0 ]]; then
    if ! command -v sudo >/dev/null; then
        echo "install-deps: not root and no sudo; install these first: ${missing[*]}" >&2
        exit 1
    fi
    as_root=(sudo)
fi

echo "install-deps: installing ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends "${missing[@]}"
