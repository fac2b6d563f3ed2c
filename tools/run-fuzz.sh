#!/usr/bin/env bash
# Fuzzes every libFuzzer target of a fuzz build for a while, from its seeds.
#
#   tools/run-fuzz.sh [seconds-per-target] [build-dir]
#
# seconds-per-target  default 30
# build-dir           a build configured with clang, -DOLVEX_FUZZ=ON and
#                     -DVORN_SANITIZE=ON whose fuzz targets are built
#                     (default build-fuzz; see tests/support/fuzz/README.md)
#
# Each target runs from its seed corpus (and the inputs its prepare command
# writes) into a fresh corpus under <build-dir>/fuzz-run/<target>/, with
# each input limited to FUZZ_TIMEOUT seconds (default 10) and the process to
# FUZZ_RSS_MB megabytes (default 2048). FUZZ_JOBS targets run at a time
# (default 1). One line per target gives its runs, time and result; the
# status is 1 when any target crashed, timed out, leaked or ran out of
# memory (the lines name the target, the input that did it, and the log),
# 2 on a usage error or when the build holds no fuzz targets.
set -u

usage() {
    echo "usage: $0 [seconds-per-target] [build-dir]" >&2
    exit 2
}

seconds=30
build=build-fuzz
if [ $# -ge 1 ]; then
    case "$1" in
        -h|--help) usage ;;
        ''|*[!0-9]*) echo "run-fuzz: seconds-per-target must be a whole number, not '$1'" >&2; usage ;;
    esac
    seconds=$1
fi
[ $# -ge 2 ] && build=$2
[ $# -le 2 ] || usage
timeout_s=${FUZZ_TIMEOUT:-10}
rss_mb=${FUZZ_RSS_MB:-2048}
jobs=${FUZZ_JOBS:-1}

if [ ! -d "$build/fuzz-targets" ] || [ -z "$(ls "$build/fuzz-targets" 2>/dev/null)" ]; then
    echo "run-fuzz: $build has no fuzz targets; configure it with CC=clang CXX=clang++ -DOLVEX_FUZZ=ON -DVORN_SANITIZE=ON" >&2
    exit 2
fi
build=$(cd "$build" && pwd)
run_root=$build/fuzz-run

# Fuzzes one target; prints its line and returns non-zero on a finding.
fuzz_one() {
    local manifest=$1 name program prepare seeds=() line
    name=$(basename "$manifest" .txt)
    while IFS= read -r line; do
        case "$line" in
            "program "*) program=${line#program } ;;
            "seed "*) seeds+=("${line#seed }") ;;
            "prepare "*) prepare=${line#prepare } ;;
        esac
    done < "$manifest"
    local dir=$run_root/$name
    rm -rf "$dir"
    mkdir -p "$dir/corpus" "$dir/findings"
    local log=$dir/fuzz.log
    if [ ! -x "${program:-}" ]; then
        printf '%-22s NOT BUILT  (%s; build it with: cmake --build %s --target %s)\n' "$name" "${program:-?}" "$build" "$name"
        return 1
    fi
    if [ -n "${prepare:-}" ] && ! (cd "$dir" && sh -c "$prepare") > "$log" 2>&1; then
        printf '%-22s PREPARE FAILED  (log %s)\n' "$name" "$log"
        return 1
    fi
    local start end status
    start=$(date +%s)
    # Crash reports still reach the log with the target's own output closed.
    (cd "$dir" && ASAN_OPTIONS=${ASAN_OPTIONS:-allocator_may_return_null=1} VORN_NO_BACKTRACE=1 \
        "$program" -max_total_time="$seconds" -timeout="$timeout_s" -rss_limit_mb="$rss_mb" \
        -artifact_prefix="$dir/findings/" -close_fd_mask=3 -print_final_stats=1 \
        corpus "${seeds[@]}") >> "$log" 2>&1
    status=$?
    end=$(date +%s)
    local runs finding
    runs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log" | tail -1)
    finding=$(ls -t "$dir/findings" 2>/dev/null | head -1)
    if [ "$status" -eq 0 ] && [ -z "$finding" ]; then
        printf '%-22s ok     %10s runs  %4ss\n' "$name" "${runs:-?}" "$((end - start))"
        return 0
    fi
    local kind
    case "$finding" in
        crash-*) kind=crash ;;
        timeout-*) kind=timeout ;;
        leak-*) kind=leak ;;
        oom-*) kind=out-of-memory ;;
        slow-unit-*) kind=slow ;;
        '') kind="exit status $status" ;;
        *) kind=${finding%%-*} ;;
    esac
    printf '%-22s FAILED %10s runs  %4ss  %s: %s  (log %s)\n' "$name" "${runs:-?}" "$((end - start))" "$kind" \
        "${finding:+$dir/findings/$finding}" "$log"
    grep -m1 -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$log" | sed 's/^/    /'
    return 1
}

manifests=("$build"/fuzz-targets/*.txt)
echo "run-fuzz: ${#manifests[@]} targets, ${seconds}s each, per-input timeout ${timeout_s}s, rss limit ${rss_mb} MB, $jobs at a time"
mkdir -p "$run_root"
failed=()
for m in "${manifests[@]}"; do
    name=$(basename "$m" .txt)
    if [ "$jobs" -le 1 ]; then
        fuzz_one "$m" | tee "$run_root/$name.line"
    else
        while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
            wait -n
        done
        fuzz_one "$m" > "$run_root/$name.line" &
    fi
done
wait
for m in "${manifests[@]}"; do
    name=$(basename "$m" .txt)
    [ "$jobs" -le 1 ] || cat "$run_root/$name.line"
    # a target's line starts with its name and then "ok" when it ran clean
    read -r _ verdict _ < "$run_root/$name.line" || verdict=
    [ "$verdict" = ok ] || failed+=("$name")
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "run-fuzz: FAILED: ${failed[*]}"
    exit 1
fi
echo "run-fuzz: every target ran clean"
