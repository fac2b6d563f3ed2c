#!/usr/bin/env bash
# Builds and runs every test configuration, each in its own directory:
#   build/       host build (RelWithDebInfo): programs and tests (not the
#                benchmarks: target `benchmarks`); every test
#   build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer (clang, with
#                the libFuzzer programs): all but the whole-model variants
#                (label variant); then every fuzz target for
#                OLVEX_FUZZ_SECONDS (default 30) from its seeds
#   build-arm/   aarch64 cross build, tests under qemu-aarch64 -cpu max: all but heavy
#   build-tsan/  ThreadSanitizer: the tests labelled threaded, all but heavy
# A configuration compiles only the test programs it runs. The host build
# runs each test in a process of its own; the other three run each test
# program as a few processes of many tests (OLVEX_TEST_BATCHED), where a
# process costs much more to start, and count the tests from the reports
# those write (tools/test-counts.py). Every step runs
# even when an earlier one fails. Each step prints its counts, skipped and
# failed tests and times; the closing lines list the steps that failed, add
# up the counts over all steps and name each step's ten slowest compile
# steps and tests. The exit status is non-zero if any step failed.
#
# VORN_ASAN_TESTS and VORN_ARM_TESTS narrow those runs to the tests whose
# names match a regular expression (default: all; when set, those builds run
# each test in a process of its own); OLVEX_FUZZ_SECONDS sets
# each fuzz target's time. OLVEX_JOBS sets the number
# of parallel jobs (default: the CPUs this process may use).
set -uo pipefail
cd "$(dirname "$0")/.."
source tools/cpu-count.sh
source tools/host-config.sh

jobs=$(usable_cpus)
asan_tests=${VORN_ASAN_TESTS:-.}
fuzz_seconds=${OLVEX_FUZZ_SECONDS:-30}
arm_tests=${VORN_ARM_TESTS:-.}

# Death tests abort on purpose; no core files for them.
ulimit -c 0

# The tests run side by side, one per CPU. OpenBLAS would start a worker per
# CPU in every test process and keep them spinning between products, so that
# most of the machine went to waiting threads: the BLAS products run on the
# calling thread instead (our own thread pools are tested at the thread
# counts each test asks for). Set OPENBLAS_NUM_THREADS to test with its threads.
export OPENBLAS_NUM_THREADS=${OPENBLAS_NUM_THREADS:-1}

step_names=()
step_lines=()
step_notes=()
step_dirs=()
failed_steps=()
total_passed=0
total_failed=0
total_skipped=0

minutes() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

# Up to five names from a list, then how many more.
some() {
    local -a names=("$@")
    local n=${#names[@]} out
    out=$(printf '%s, ' "${names[@]:0:5}")
    out=${out%, }
    ((n > 5)) && out+=" and $((n - 5)) more"
    echo "$out"
}

# The ten compile steps of this build that took longest (wall seconds, from
# the lines Ninja added to its log after line SKIP).
slowest_units() {
    local dir=$1 skip=$2
    [[ -f $dir/.ninja_log ]] || return 0
    tail -n +"$((skip + 1))" "$dir/.ninja_log" | grep -v '^#' |
        awk -F'\t' '{ printf "%7.1f s  %s\n", ($2 - $1) / 1000, $4 }' | sort -rn | head -n 10
}

# run_step NAME DIR TARGETS [cmake options...] -- [ctest options...]
# Configures DIR, builds TARGET (all when empty), runs the selected tests and
# records the counts.
run_step() {
    local name=$1 dir=$2 target=$3
    shift 3
    local -a cfg=() sel=()
    while (($#)) && [[ $1 != -- ]]; do cfg+=("$1"); shift; done
    (($#)) && shift
    sel=("$@")

    echo
    echo "======== $name ($dir/, $jobs jobs)"
    local t0=$SECONDS t_cfg=0 t_build=0 t_test=0 line note=""
    rm -f "$dir"/slowest-*.txt
    local -a build_target=()
    [[ -n $target ]] && build_target=(--target $target)

    if ! cmake -S . -B "$dir" -G Ninja "${cfg[@]}"; then
        t_cfg=$((SECONDS - t0))
        line="configure failed, tests not run"
        failed_steps+=("$name: configure failed")
    else
        t_cfg=$((SECONDS - t0))
        local t1=$SECONDS log_start=0
        [[ -f $dir/.ninja_log ]] && log_start=$(wc -l < "$dir/.ninja_log")
        if ! cmake --build "$dir" -j "$jobs" "${build_target[@]}"; then
            t_build=$((SECONDS - t1))
            line="build failed, tests not run"
            failed_steps+=("$name: build failed")
        else
            t_build=$((SECONDS - t1))
            slowest_units "$dir" "$log_start" > "$dir/slowest-compile-steps.txt"
            local t2=$SECONDS log=$dir/ctest-output.log status
            # A batch's report from an earlier run must not count for this one.
            rm -rf "$dir/test-results"
            # Tests without a timeout of their own (all ours have one) get 5 minutes.
            ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 \
                "${sel[@]}" 2>&1 | tee "$log"
            status=${PIPESTATUS[0]}
            t_test=$((SECONDS - t2))

            # Counted test by test, through the batches' reports where the
            # build runs its tests in batches.
            local total passed skipped failed
            local -a lines skipped_names failed_names
            total=$(sed -n 's/^[0-9]*% tests passed, [0-9]* tests\? failed out of \([0-9]*\)$/\1/p' "$log" | tail -n 1)
            mapfile -t lines < <(python3 tools/test-counts.py "$dir" "$log")
            read -r passed skipped failed <<< "${lines[0]:-0 0 0}"
            mapfile -t skipped_names < <(printf '%s\n' "${lines[@]}" | sed -n 's/^skipped //p')
            mapfile -t failed_names < <(printf '%s\n' "${lines[@]}" | sed -n 's/^failed //p')
            printf '%s\n' "${lines[@]}" | sed -n 's/^slow \([^ ]*\) \(.*\)/\1 \2/p' |
                awk '{ printf "%7.1f s  %s\n", $1, $2 }' > "$dir/slowest-tests.txt"
            if [[ -z $total ]]; then
                # No summary line: nothing was selected, or CTest itself failed.
                total=0
                ((status == 0)) && status=1
                note="no tests ran (ctest exit $status)"
            fi
            ((status != 0 && failed == 0)) && [[ -z $note ]] && note="ctest exit $status"
            total_passed=$((total_passed + passed))
            total_failed=$((total_failed + failed))
            total_skipped=$((total_skipped + skipped))
            line="$passed passed, $failed failed, $skipped skipped"
            ((skipped)) && note+="${note:+; }skipped: $(some "${skipped_names[@]}")"
            if ((failed)); then
                note+="${note:+; }failed: $(some "${failed_names[@]}")"
            fi
            if ((status != 0)); then
                if ((failed)); then
                    failed_steps+=("$name: $failed tests failed")
                else
                    failed_steps+=("$name: ${note%%;*}")
                fi
            fi
        fi
    fi
    local t=$((SECONDS - t0))
    step_names+=("$name")
    step_lines+=("$line in $(minutes "$t") (configure $(minutes "$t_cfg"), build $(minutes "$t_build"), tests $(minutes "$t_test"))")
    step_notes+=("$note")
    step_dirs+=("$dir")
}

# fuzz_step NAME DIR SECONDS: every fuzz target of DIR for SECONDS from its
# seeds, as many at a time as there are jobs; any crash, leak, timeout or
# out-of-memory input fails the step (tools/run-fuzz.sh names it).
fuzz_step() {
    local name=$1 dir=$2 seconds=$3 t0=$SECONDS line note="" log=$2/fuzz-output.log
    echo
    echo "======== $name ($dir/, $jobs at a time, $seconds s per target)"
    # An input gets 30 s before it counts as a hang: a busy CI machine can
    # stall one for several seconds.
    FUZZ_JOBS=$jobs FUZZ_TIMEOUT=${FUZZ_TIMEOUT:-30} tools/run-fuzz.sh "$seconds" "$dir" 2>&1 | tee "$log"
    local status=${PIPESTATUS[0]}
    if ((status == 0)); then
        line="every target ran clean"
    else
        line="failed (run-fuzz exit $status)"
        note=$(grep -E 'FAILED|NOT BUILT|no fuzz targets' "$log" | tail -n 1)
        failed_steps+=("$name: ${note:-run-fuzz exit $status}")
    fi
    step_names+=("$name")
    step_lines+=("$line in $(minutes $((SECONDS - t0)))")
    step_notes+=("$note")
    step_dirs+=("")  # its build's slowest steps are the sanitizer step's
}

common=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
# Every build compiles faster with line tables only, which is all a sanitizer
# report or a backtrace needs; the sanitizers run at -O1 as usual. The Arm
# build has none: under the emulator no debugger starts on a fatal error, and
# the tests run with VORN_NO_BACKTRACE anyway (its library units compile in
# about 6 % less time without them).
lean_o1=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
lean_o2_plain=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG")
# The packages the tests need beyond the build's (none missing: nothing done).
if ! tools/install-deps.sh tests; then
    echo "run-tests: the packages the tests need are missing and could not be installed" >&2
    exit 1
fi
# Each configuration states every choice, so a directory left over from
# another configuration cannot carry a stale one.
plain=(-DVORN_SANITIZE=OFF -DVORN_TSAN=OFF -DOLVEX_TEST_LABELS= -DOLVEX_TEST_SKIP_LABELS= -DOLVEX_TEST_BATCHED=OFF)
# Batches, unless a run is narrowed to some tests by name.
batched() { [[ $1 == . ]] && echo -DOLVEX_TEST_BATCHED=ON || echo -DOLVEX_TEST_BATCHED=OFF; }

# The benchmarks are configured but not built: they test nothing, and
# `cmake --build build --target benchmarks` makes them.
run_step "host" build "programs test-programs" "${host_config[@]}" -- --no-tests=error

# clang: its sanitizers compile the library in about half GCC's time, and
# the same build makes the libFuzzer programs, their parsers instrumented.
ASAN_OPTIONS=allocator_may_return_null=1${ASAN_OPTIONS:+:$ASAN_OPTIONS} \
UBSAN_OPTIONS=print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS} \
    run_step "asan+ubsan" build-asan "test-programs fuzz-programs" "${common[@]}" "${lean_o1[@]}" "${plain[@]}" \
        -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
        -DVORN_SANITIZE=ON -DOLVEX_FUZZ=ON -DVORN_BUILD_BENCH=OFF -DOLVEX_TEST_SKIP_LABELS=variant "$(batched "$asan_tests")" \
        -- --no-tests=error -R "$asan_tests"
fuzz_step "fuzz" build-asan "$fuzz_seconds"

# Without the GPU backend: on Linux it runs only on its stand-in device, whose
# results do not depend on the processor that runs it, and which the host
# and the checking builds test; its shader units were two fifths of this
# build's compile time.
run_step "arm64 (qemu)" build-arm test-programs "${common[@]}" "${lean_o2_plain[@]}" "${plain[@]}" \
    -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DOLVEX_TEST_SKIP_LABELS=heavy "$(batched "$arm_tests")" \
    -DVORN_WITH_METAL=OFF \
    -- --no-tests=error -LE heavy -R "$arm_tests"

# OpenBLAS's own worker threads are not instrumented, so ThreadSanitizer
# cannot see how they hand results back: the BLAS products must run on the
# calling thread here, whatever was asked above (our threads, which it does
# see, stay as they are). clang, as for the address checks: its thread
# checks compile the library in less time than GCC's, and the test code,
# unoptimised, in a fraction of it.
OPENBLAS_NUM_THREADS=1 \
TSAN_OPTIONS=allocator_may_return_null=1${TSAN_OPTIONS:+:$TSAN_OPTIONS} \
    run_step "tsan" build-tsan test-programs "${common[@]}" "${lean_o1[@]}" "${plain[@]}" \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DVORN_TSAN=ON -DVORN_BUILD_BENCH=OFF \
    -DOLVEX_TEST_LABELS=threaded -DOLVEX_TEST_SKIP_LABELS=heavy -DOLVEX_TEST_BATCHED=ON \
    -- --no-tests=error -L threaded -LE heavy

echo
echo "======== summary ($jobs jobs, $(minutes $SECONDS) in all)"
for i in "${!step_names[@]}"; do
    printf '%-14s %s\n' "${step_names[$i]}:" "${step_lines[$i]}"
    [[ -n ${step_notes[$i]} ]] && printf '%-14s %s\n' "" "${step_notes[$i]}"
done
for i in "${!step_names[@]}"; do
    d=${step_dirs[$i]}
    for what in compile-steps tests; do
        if [[ -s $d/slowest-$what.txt ]]; then
            echo
            echo "${step_names[$i]}: ten slowest ${what/-/ } (wall seconds)"
            cat "$d/slowest-$what.txt"
        fi
    done
done
echo
if ((${#failed_steps[@]})); then
    echo "Failed steps:"
    printf '  %s\n' "${failed_steps[@]}"
else
    echo "Failed steps: none"
fi
echo "$total_passed passed, $total_failed failed, $total_skipped skipped"
((${#failed_steps[@]} == 0))
