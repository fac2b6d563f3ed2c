#!/usr/bin/env bash
# Builds and runs every test configuration, each in its own directory:
#   build/       host build (RelWithDebInfo), the whole suite
#   build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer
#   build-arm/   aarch64 cross build, tests under qemu-aarch64 -cpu max
#   build-tsan/  ThreadSanitizer, the threading tests only
# Every step runs even when an earlier one fails; the exit status is
# non-zero if any failed. The host suite's summary line is printed last.
#
# VORN_ASAN_TESTS and VORN_ARM_TESTS narrow those runs to the tests whose
# names match a regular expression (default: all).
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
asan_tests=${VORN_ASAN_TESTS:-.}
arm_tests=${VORN_ARM_TESTS:-.}
tsan_tests='Thread|Pool'

# Death tests abort on purpose; no core files for them.
ulimit -c 0

labels=()
summaries=()
failed=()

# run_step LABEL DIR [cmake options...] -- [ctest options...]
# Configures, builds and tests one directory and records its summary.
run_step() {
    local label=$1 dir=$2
    shift 2
    local -a cfg=() sel=()
    while (($#)) && [[ $1 != -- ]]; do cfg+=("$1"); shift; done
    (($#)) && shift
    sel=("$@")

    echo
    echo "======== $label ($dir/)"
    local summary status=0 start=$SECONDS
    if ! cmake -S . -B "$dir" -G Ninja "${cfg[@]}"; then
        summary="configure failed"
        status=1
    elif ! cmake --build "$dir" -j "$jobs"; then
        summary="build failed"
        status=1
    else
        ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 900 \
            "${sel[@]}" 2>&1 | tee "$dir/ctest-output.log"
        status=${PIPESTATUS[0]}
        summary=$(grep -E '^[0-9]+% tests passed' "$dir/ctest-output.log" | tail -n 1)
        # The threading selection may still be empty early on.
        [[ -n $summary ]] || summary="no tests selected"
        ((status == 0)) || summary="$summary (ctest exit $status)"
    fi
    labels+=("$label ($dir/, $((SECONDS - start))s)")
    summaries+=("$summary")
    ((status == 0)) || failed+=("$label")
}

common=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
# The checking builds compile faster with line tables only, which is all a
# sanitizer report or a backtrace needs; the sanitizers run at -O1 as usual.
lean_o1=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
lean_o2=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")

run_step "host" build "${common[@]}" -DVORN_SANITIZE=OFF -DVORN_TSAN=OFF -- --no-tests=error

ASAN_OPTIONS=allocator_may_return_null=1${ASAN_OPTIONS:+:$ASAN_OPTIONS} \
UBSAN_OPTIONS=print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS} \
    run_step "asan+ubsan" build-asan "${common[@]}" "${lean_o1[@]}" -DVORN_SANITIZE=ON -DVORN_TSAN=OFF \
        -DVORN_BUILD_BENCH=OFF -- --no-tests=error -R "$asan_tests"

run_step "arm64 (qemu)" build-arm "${common[@]}" "${lean_o2[@]}" \
    -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -- --no-tests=error -R "$arm_tests"

run_step "tsan" build-tsan "${common[@]}" "${lean_o1[@]}" -DVORN_TSAN=ON -DVORN_SANITIZE=OFF \
    -DVORN_BUILD_BENCH=OFF -DVORN_TEST_SOURCE_FILTER="$tsan_tests" -- --no-tests=ignore -R "$tsan_tests"

echo
echo "======== summary"
for i in "${!labels[@]}"; do
    ((i == 0)) && continue
    printf '%-36s %s\n' "${labels[$i]}:" "${summaries[$i]}"
done
if ((${#failed[@]})); then
    echo "FAILED: ${failed[*]}"
fi
echo "${labels[0]}, whole suite, all steps ${SECONDS}s:"
echo "${summaries[0]}"
((${#failed[@]} == 0))
