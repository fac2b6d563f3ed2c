#!/usr/bin/env python3
"""Mutation check: does each test see the fault it was written for?

Every entry of tools/mutations.txt names a source file, a piece of text that
occurs in it exactly once, its replacement (a removed bounds check, a flipped
comparison, a mended fault put back, a dropped barrier) and the tests that
must fail with it. For each entry the script applies the change, builds the
test programs those tests live in, runs them, puts the file back byte for
byte, and reports the mutation as

    caught     a selected test failed (or crashed, or timed out)
    SURVIVED   every selected test passed: the tests cannot see the fault
    STALE      the text is not in the file exactly once (the code moved on:
               mend the entry)
    NO-BUILD   the mutated source does not compile (mend the entry)
    NO-TESTS   the test pattern selects no test

The exit status is 0 only when every mutation was caught. It rebuilds once
per mutation, so it runs on demand, not in CI:

    tools/mutate.py                      every entry, in build/
    tools/mutate.py -k scratch -k clamp  entries whose name contains a word
    tools/mutate.py --list               names and files only
    tools/mutate.py -B build-x           another (configured) host build

The build folder must be a configured host build (tools/run-tests.sh makes
build/); the script configures it with the usual options when it is missing.
While it runs, the speech library's sources compile one by one
(OLVEX_UNITY=OFF), so a mutated source recompiles alone rather than with the
other files of its unity batch; at the end the folder gets its own setting
back. An interrupted run still puts every file and that setting back.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIELDS = ("name", "file", "find", "replace", "tests")


def parse_list(path):
    """Entries are blocks of `key: value` lines separated by blank lines; `#`
    starts a comment line. `find` and `replace` may span several lines: a
    line that starts with `|` continues the previous value. An empty
    `replace:` deletes the text."""
    entries, cur, last = [], {}, None
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for no, line in enumerate(lines + [""], 1):
        if line.startswith("#"):
            continue
        if not line.strip():
            if cur:
                entries.append(cur)
            cur, last = {}, None
            continue
        if line.startswith("|"):
            if last is None:
                sys.exit(f"{path}:{no}: continuation line without a field")
            cur[last] += "\n" + line[2:] if line.startswith("| ") else "\n" + line[1:]
            continue
        key, sep, value = line.partition(":")
        key = key.strip()
        if not sep or key not in FIELDS:
            sys.exit(f"{path}:{no}: expected one of {', '.join(FIELDS)} followed by ':'")
        if key in cur:
            sys.exit(f"{path}:{no}: {key} given twice in one entry")
        cur[key] = value[1:] if value.startswith(" ") else value
        last = key
    names = set()
    for e in entries:
        missing = [k for k in FIELDS if k not in e]
        if missing:
            sys.exit(f"{path}: entry {e.get('name', '?')}: missing {', '.join(missing)}")
        if e["name"] in names:
            sys.exit(f"{path}: entry name {e['name']} used twice")
        names.add(e["name"])
    return entries


def run(cmd, **kw):
    return subprocess.run(cmd, cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


def ensure_configured(build):
    if not os.path.exists(os.path.join(ROOT, build, "CMakeCache.txt")):
        cfg = ["cmake", "-S", ".", "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"]
        if shutil.which("ccache"):
            cfg += ["-DCMAKE_C_COMPILER_LAUNCHER=ccache", "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"]
        r = run(cfg)
        if r.returncode:
            sys.exit(r.stdout + "\nconfiguring " + build + " failed")


def ensure_build(build, jobs):
    r = run(["cmake", "--build", build, "-j", str(jobs), "--target", "test-programs"])
    if r.returncode:
        sys.exit(r.stdout[-4000:] + "\nthe unmutated tree does not build: nothing to check")


def cache_value(build, name):
    """A variable of the build folder's CMake cache, or None."""
    try:
        with open(os.path.join(ROOT, build, "CMakeCache.txt"), encoding="utf-8") as f:
            for line in f:
                key, sep, value = line.rstrip("\n").partition("=")
                if sep and key.split(":")[0] == name:
                    return value
    except OSError:
        pass
    return None


def set_unity(build, value):
    r = run(["cmake", build, f"-DOLVEX_UNITY={value}"])
    if r.returncode:
        sys.exit(r.stdout[-4000:] + f"\nsetting OLVEX_UNITY={value} in {build} failed")


def test_programs(build, pattern):
    """The programs (as build-folder paths) of the tests the pattern selects."""
    r = run(["ctest", "--test-dir", build, "-N", "-R", pattern, "--show-only=json-v1"])
    if r.returncode:
        return None
    out = r.stdout[r.stdout.find("{"):]
    tests = json.loads(out).get("tests", [])
    progs = set()
    for t in tests:
        cmd = t.get("command") or []
        # Emulated builds put the emulator first; the program is the first
        # argument inside the build folder.
        for c in cmd:
            p = os.path.realpath(c)
            b = os.path.realpath(os.path.join(ROOT, build))
            if p.startswith(b + os.sep):
                progs.add(os.path.relpath(p, b))
                break
    return sorted(progs) if tests else []


class Restorer:
    """Puts a mutated file back on exit, error or signal."""

    def __init__(self):
        self.saved = None
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, self._signal)

    def save(self, path, data):
        self.saved = (path, data)

    def restore(self):
        if self.saved:
            path, data = self.saved
            with open(path, "wb") as f:
                f.write(data)
            self.saved = None

    def _signal(self, signum, frame):
        self.restore()
        sys.exit(128 + signum)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("-B", "--build", default="build", help="configured host build folder (default: build)")
    ap.add_argument("-k", action="append", default=[], help="only entries whose name contains this (repeatable)")
    ap.add_argument("-j", "--jobs", type=int, default=int(os.environ.get("OLVEX_JOBS", "3")))
    ap.add_argument("--timeout", type=int, default=300, help="seconds each test may run (a hang counts as caught)")
    ap.add_argument("--list", action="store_true", help="print the entries and stop")
    ap.add_argument("--mutations", default=os.path.join(ROOT, "tools", "mutations.txt"))
    args = ap.parse_args()

    entries = parse_list(args.mutations)
    if args.k:
        entries = [e for e in entries if any(k in e["name"] for k in args.k)]
    if args.list:
        for e in entries:
            print(f"{e['name']:40s} {e['file']}  [{e['tests']}]")
        print(f"{len(entries)} mutations")
        return 0
    if not entries:
        sys.exit("no entry selected")

    print(f"building the unmutated tree in {args.build}/ ...", flush=True)
    restorer = Restorer()
    # A unity batch of the speech library holds sixteen sources: compiled one
    # by one, a mutation recompiles its own file only.
    unity = cache_value(args.build, "OLVEX_UNITY") or cache_value(args.build, "VORN_UNITY") or "ON"
    results = []
    built = set()
    try:
        ensure_configured(args.build)
        if unity.upper() not in ("OFF", "0", "FALSE", "NO"):
            set_unity(args.build, "OFF")
        else:
            unity = None
        ensure_build(args.build, args.jobs)
        t_start = time.time()
        try:
            for n, e in enumerate(entries, 1):
                path = os.path.join(ROOT, e["file"])
                head = f"[{n}/{len(entries)}] {e['name']}"
                verdict, detail = check(e, path, args, restorer, built)
                results.append((e["name"], verdict, detail))
                print(f"{head}: {verdict}{' (' + detail + ')' if detail else ''}", flush=True)
        finally:
            restorer.restore()
        t_end = time.time()
    finally:
        if unity:
            set_unity(args.build, unity)
    # leave the programs that were built mutated matching the sources again
    if built:
        run(["cmake", "--build", args.build, "-j", str(args.jobs), "--target"] + sorted(built))

    counts = {}
    for _, v, _ in results:
        counts[v] = counts.get(v, 0) + 1
    print()
    print(f"{len(results)} mutations checked in {int(t_end - t_start)} s: "
          + ", ".join(f"{c} {v}" for v, c in sorted(counts.items())))
    bad = [(name, v) for name, v, _ in results if v != "caught"]
    for name, v in bad:
        print(f"  {v}: {name}")
    return 1 if bad else 0


def check(e, path, args, restorer, built):
    try:
        with open(path, "rb") as f:
            original = f.read()
    except OSError as err:
        return "STALE", str(err)
    text = original.decode("utf-8")
    count = text.count(e["find"])
    if count != 1:
        return "STALE", f"text found {count} times in {e['file']}"
    progs = test_programs(args.build, e["tests"])
    if not progs:
        return "NO-TESTS", f"no test matches {e['tests']!r}"

    restorer.save(path, original)
    try:
        with open(path, "wb") as f:
            f.write(text.replace(e["find"], e["replace"]).encode("utf-8"))
        targets = [os.path.basename(p) for p in progs]
        built.update(targets)
        b = run(["cmake", "--build", args.build, "-j", str(args.jobs), "--target"] + targets)
        if b.returncode:
            # the target name is the program name; fall back to building by path
            b = run(["ninja", "-C", args.build] + progs)
        if b.returncode:
            return "NO-BUILD", first_error(b.stdout)
        t = run(["ctest", "--test-dir", args.build, "-R", e["tests"], "-j", str(args.jobs),
                 "--timeout", str(args.timeout), "--no-tests=error"])
        if t.returncode == 0:
            return "SURVIVED", count_line(t.stdout)
        failed = re.findall(r"^\s*\d+ - (\S+) \(", t.stdout, re.M)
        return "caught", "by " + ", ".join(failed[:3]) + (f" and {len(failed) - 3} more" if len(failed) > 3 else "")
    finally:
        restorer.restore()


def first_error(out):
    for line in out.splitlines():
        if "error:" in line:
            return line.strip()[:200]
    return out.strip().splitlines()[-1][:200] if out.strip() else "build failed"


def count_line(out):
    m = re.search(r"tests passed, \d+ tests failed out of (\d+)", out)
    return f"{m.group(1)} tests passed" if m else ""


if __name__ == "__main__":
    sys.exit(main())
