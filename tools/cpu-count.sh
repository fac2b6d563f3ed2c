# Sourced by the build scripts. usable_cpus prints how many CPUs this
# process may really use: the CPUs of its affinity mask (nproc, without the
# OpenMP variables that nproc would otherwise obey), capped by the CPU quota
# of its cgroup and of every cgroup above it (v2 cpu.max, v1 cfs quota).
# OLVEX_JOBS, when set, overrides the answer.

usable_cpus() {
    if [[ ${OLVEX_JOBS:-} =~ ^[1-9][0-9]*$ ]]; then
        echo "$OLVEX_JOBS"
        return
    fi
    local n
    n=$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc 2>/dev/null || echo 1)

    local quota period files=() rel dir
    # cgroup v2: the process's own group and its ancestors.
    if rel=$(sed -n 's/^0:://p' /proc/self/cgroup 2>/dev/null) && [[ -n $rel ]]; then
        dir=/sys/fs/cgroup$rel
        while [[ $dir == /sys/fs/cgroup* ]]; do
            files+=("$dir/cpu.max")
            [[ $dir == /sys/fs/cgroup ]] && break
            dir=${dir%/*}
        done
    fi
    files+=(/sys/fs/cgroup/cpu.max)
    for f in "${files[@]}"; do
        [[ -r $f ]] || continue
        read -r quota period < "$f" || continue
        n=$(cap_by_quota "$n" "$quota" "$period")
    done
    # cgroup v1.
    local v1=/sys/fs/cgroup/cpu,cpuacct
    [[ -d $v1 ]] || v1=/sys/fs/cgroup/cpu
    if [[ -r $v1/cpu.cfs_quota_us && -r $v1/cpu.cfs_period_us ]]; then
        n=$(cap_by_quota "$n" "$(<"$v1/cpu.cfs_quota_us")" "$(<"$v1/cpu.cfs_period_us")")
    fi
    ((n >= 1)) || n=1
    echo "$n"
}

# cap_by_quota N QUOTA PERIOD: N, or fewer if QUOTA per PERIOD allows fewer
# CPUs (rounded up). "max" or -1 means no quota.
cap_by_quota() {
    local n=$1 quota=$2 period=$3 limit
    if [[ $quota =~ ^[0-9]+$ && $period =~ ^[0-9]+$ ]] && ((quota > 0 && period > 0)); then
        limit=$(((quota + period - 1) / period))
        ((limit < n)) && n=$limit
    fi
    echo "$n"
}
