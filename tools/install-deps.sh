#!/usr/bin/env bash
# Installs the Debian 12 packages a task needs:
#
#   tools/install-deps.sh build   the libraries and the programs (what
#                                 tools/setup-and-run.sh needs)
#   tools/install-deps.sh tests   the build's, and the tools the tests, the
#                                 benchmarks and the other configurations use
#                                 (what tools/run-tests.sh needs; the default)
#
# Packages already present are left alone, so a machine that has them all
# needs no network. Another apt or dpkg run holding the package lock is
# waited for (up to APT_LOCK_TIMEOUT seconds, default 600).
set -euo pipefail

what=${1:-tests}
case $what in
    build|tests) ;;
    *) echo "usage: $0 [build|tests]" >&2; exit 2 ;;
esac

packages=(
    # the build (python3 also writes the shader registry)
    cmake ninja-build g++ pkg-config git python3
    # NEON intrinsics on x86; the BLAS backend
    libsimde-dev libopenblas-dev
    # audio input of the command-line front end
    libsndfile1-dev libsoxr-dev libstb-dev
)
if [[ $what == tests ]]; then
    packages+=(
        # tests: GoogleTest prebuilt (host) and its sources (Arm, TSan builds)
        libgtest-dev googletest
        # benchmarks
        libbenchmark-dev
        # tests: graph export checked with dot; fatal-error backtraces through gdb
        graphviz gdb
        # tests of the front end: real encoders make the audio files it reads,
        # ffmpeg reads its subtitles and renders its karaoke script
        sox libsox-fmt-mp3 lame flac vorbis-tools ffmpeg espeak-ng fonts-dejavu-core
        # the aarch64 cross build and its tests under the emulator
        g++-aarch64-linux-gnu qemu-user
        # the sanitizer build and its fuzz targets (libFuzzer)
        clang-14 libclang-rt-14-dev
    )
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$p")
    fi
done

if ((${#missing[@]} == 0)); then
    echo "install-deps: all ${#packages[@]} packages for the $what are installed"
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

apt_options=(-q -o "DPkg::Lock::Timeout=${APT_LOCK_TIMEOUT:-600}")
echo "install-deps: installing ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${apt_options[@]}" update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get "${apt_options[@]}" install -y --no-install-recommends "${missing[@]}"
