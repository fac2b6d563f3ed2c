#!/usr/bin/env python3
"""Mutation check: does each test see the fault it was written for?

Every entry of tools/mutations.txt names a source file, a piece of text that
occurs in it exactly once, its replacement (a removed bounds check, a flipped
comparison, a mended fault put back, a dropped barrier) and the tests that
must fail with it. For each entry the script applies the change, builds the
test programs those tests live in, runs the tests, puts the file back byte
for byte, and reports the mutation as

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
other files of its unity batch, and each test is a CTest test of its own
(OLVEX_TEST_BATCHED=OFF, as in the checking builds tools/run-tests.sh makes),
so an entry's test names select its tests; at the end the folder gets its
own settings back. An interrupted run still puts every file and those
settings back.

The tests run as CTest would run them (the same command, environment and
working folder each), but without CTest: the list of tests is read once, the
selected tests first run unmutated (a test that already fails would make
every verdict on it a lie; their times set how long a mutated test may run
before it counts as hung), and under a mutation they run fastest first, the
test that caught the entry last time before them, and stop at the first
failure: one failing test is all a verdict of caught needs. Entries that
mutate the same file run one after another.
"""

import argparse
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIELDS = ("name", "file", "find", "replace", "tests")
# Which test caught each entry last time, per build folder: it runs first.
CATCHERS = "mutate-catchers.json"
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# A mutated test still running after this many times its unmutated run, and
# at least this many seconds, is hung: the margin covers a loaded machine.
HANG_FACTOR = 20
HANG_SECONDS = 30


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


def entry_source(e):
    """The entry's file as bytes (None when it cannot be read) and why the
    entry is stale: None when its text is in the file exactly once."""
    try:
        with open(os.path.join(ROOT, e["file"]), "rb") as f:
            original = f.read()
    except OSError as err:
        return None, str(err)
    count = original.decode("utf-8").count(e["find"])
    if count != 1:
        return original, f"text found {count} times in {e['file']}"
    return original, None


def check_texts(entries):
    """Every entry's text in its file exactly once: a text the code moved away
    from would make its entry report STALE instead of proving its test."""
    stale = 0
    for e in entries:
        why = entry_source(e)[1]
        if why is not None:
            print(f"{e['name']}: {why}")
            stale += 1
    print(f"{len(entries)} mutations, {stale} stale")
    return 1 if stale else 0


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


def set_cache(build, name, value):
    r = run(["cmake", build, f"-D{name}={value}"])
    if r.returncode:
        sys.exit(r.stdout[-4000:] + f"\nsetting {name}={value} in {build} failed")


def is_on(value):
    return value is not None and value.upper() not in ("OFF", "0", "FALSE", "NO", "")


class Test:
    """One CTest test: what CTest would run for it and how it judges it."""

    def __init__(self, record, build_dir):
        self.name = record["name"]
        self.command = record.get("command") or []
        props = {p["name"]: p["value"] for p in record.get("properties", [])}
        self.cwd = props.get("WORKING_DIRECTORY") or build_dir
        self.env = dict(v.partition("=")[::2] for v in props.get("ENVIRONMENT", []))
        self.timeout = float(props["TIMEOUT"]) if props.get("TIMEOUT") else None
        self.will_fail = bool(props.get("WILL_FAIL"))
        self.disabled = bool(props.get("DISABLED"))
        self.skip_code = props.get("SKIP_RETURN_CODE")
        self.skip_re = [re.compile(r) for r in props.get("SKIP_REGULAR_EXPRESSION", [])]
        self.pass_re = [re.compile(r) for r in props.get("PASS_REGULAR_EXPRESSION", [])]
        self.fail_re = [re.compile(r) for r in props.get("FAIL_REGULAR_EXPRESSION", [])]
        # Emulated builds put the emulator first; the program is the first
        # argument inside the build folder.
        self.program = None
        for c in self.command:
            p = os.path.realpath(c)
            if p.startswith(build_dir + os.sep):
                self.program = os.path.relpath(p, build_dir)
                break
        self.seconds = None  # its unmutated run

    def limit(self, timeout):
        """Seconds a run may take before it counts as hung: `timeout` if
        given (within the test's own limit, as under CTest), else many times
        its unmutated run: a mutation that loops forever is caught in half a
        minute instead of the minutes of the test's own limit."""
        limits = [x for x in (self.timeout, timeout) if x]
        if timeout is None and self.seconds is not None:
            limits.append(max(HANG_SECONDS, HANG_FACTOR * self.seconds))
        return min(limits) if limits else None

    def failed(self, code, out):
        """CTest's verdict on a finished run: None (passed or skipped), or why it failed."""
        if self.skip_code is not None and code == int(self.skip_code):
            return None
        if any(r.search(out) for r in self.skip_re):
            return None
        if any(r.search(out) for r in self.fail_re):
            return "failed"
        if self.pass_re:
            ok = any(r.search(out) for r in self.pass_re)
        else:
            ok = code == 0
        if ok != self.will_fail:
            return None
        return "crashed" if code < 0 else "failed"


def load_tests(build):
    """Every test of the build folder, in CTest's order."""
    r = run(["ctest", "--test-dir", build, "-N", "--show-only=json-v1"])
    if r.returncode:
        sys.exit(r.stdout[-4000:] + "\nlisting the tests failed")
    b = os.path.realpath(os.path.join(ROOT, build))
    return [Test(t, b) for t in json.loads(r.stdout[r.stdout.find("{"):]).get("tests", [])]


def select(tests, pattern):
    """The tests a CTest expression selects (`ctest -R`: a search, not a full match)."""
    try:
        rx = re.compile(pattern)
    except re.error:
        return []
    return [t for t in tests if rx.search(t.name) and not t.disabled]


def memory_limit(build, jobs):
    """Bytes of address space each test may take: the tests running at once
    stay within half the machine's memory, so a mutation that allocates
    without bound fails its test (caught) instead of calling the kernel's
    out-of-memory killer onto other programs. The sanitizers reserve far
    more address space than they use: their builds run without a limit."""
    for option in ("VORN_SANITIZE", "VORN_TSAN"):
        if (cache_value(build, option) or "OFF").upper() in ("ON", "1", "TRUE", "YES"):
            return None
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") // (2 * max(jobs, 1))
    except (ValueError, OSError):
        return None


def run_tests(tests, jobs, timeout, stop_at_failure, memory=None):
    """Runs the tests, `jobs` at a time, each in its own process as CTest
    would (within `memory` bytes of address space). Returns the failures as
    (test, why). With stop_at_failure the first failure ends the run: the
    tests still running are killed."""
    pending, running, failures = list(tests), [], []
    env = os.environ.copy()

    def limit_memory():
        if memory:
            resource.setrlimit(resource.RLIMIT_AS, (memory, resource.getrlimit(resource.RLIMIT_AS)[1]))
    try:
        while pending or running:
            while pending and len(running) < jobs and not (failures and stop_at_failure):
                t = pending.pop(0)
                out = tempfile.TemporaryFile()
                limit = t.limit(timeout)
                p = subprocess.Popen(t.command, cwd=t.cwd, env={**env, **t.env}, stdin=subprocess.DEVNULL,
                                     stdout=out, stderr=subprocess.STDOUT, start_new_session=True,
                                     preexec_fn=limit_memory)
                running.append((t, p, out, time.time(), limit))
            if not running:
                break
            time.sleep(0.01)
            for item in list(running):
                t, p, out, start, limit = item
                code = p.poll()
                if code is None:
                    if limit and time.time() - start > limit:
                        kill(p)
                        running.remove(item)
                        out.close()
                        unmutated = f", {t.seconds:.1f} s unmutated" if t.seconds is not None else ""
                        failures.append((t, f"timed out after {limit:.0f} s{unmutated}"))
                    continue
                running.remove(item)
                if t.seconds is None:  # the unmutated run
                    t.seconds = time.time() - start
                out.seek(0)
                why = t.failed(code, out.read().decode("utf-8", "replace"))
                out.close()
                if why:
                    failures.append((t, why))
            if failures and stop_at_failure:
                break
    finally:
        for t, p, out, _, _ in running:
            kill(p)
            out.close()
    return failures


def kill(p):
    """Ends a test and whatever it started (a test may run the program)."""
    try:
        os.killpg(p.pid, signal.SIGKILL)
    except OSError:
        pass
    p.wait()


class Restorer:
    """Puts a mutated file back on exit, error or signal."""

    def __init__(self):
        self.saved = None
        for s in SIGNALS:
            signal.signal(s, self._signal)

    def save(self, path, data):
        self.saved = (path, data)

    def restore(self):
        # A signal in the middle of the write would leave half a file.
        blocked = signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
        try:
            if self.saved:
                path, data = self.saved
                with open(path, "wb") as f:
                    f.write(data)
                self.saved = None
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, blocked)

    def _signal(self, signum, frame):
        self.restore()
        # SystemExit unwinds through run_tests, which kills its tests.
        sys.exit(128 + signum)


def by_file(entries):
    """The entries with those of one file together (in the order the files
    first appear): the next mutation of a file replaces the last one, so the
    file is not compiled once more restored in between."""
    order = {}
    for e in entries:
        order.setdefault(e["file"], len(order))
    return sorted(entries, key=lambda e: order[e["file"]])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("-B", "--build", default="build", help="configured host build folder (default: build)")
    ap.add_argument("-k", action="append", default=[], help="only entries whose name contains this (repeatable)")
    ap.add_argument("-j", "--jobs", type=int, default=int(os.environ.get("OLVEX_JOBS", "3")))
    ap.add_argument("--timeout", type=int, default=None,
                    help="seconds a test may run before it counts as hung, and so as caught, within "
                         f"its own limit (default: {HANG_FACTOR} times its unmutated run, at least "
                         f"{HANG_SECONDS} s; 600 gives CTest's limits)")
    ap.add_argument("--list", action="store_true", help="print the entries and stop")
    ap.add_argument("--check", action="store_true",
                    help="check that each entry's text is in its file exactly once, build nothing, and stop "
                         "(exit status 1 naming the stale entries)")
    ap.add_argument("--mutations", default=os.path.join(ROOT, "tools", "mutations.txt"))
    args = ap.parse_args()

    entries = parse_list(args.mutations)
    if args.k:
        entries = [e for e in entries if any(k in e["name"] for k in args.k)]
    if args.check:
        return check_texts(entries)
    if args.list:
        for e in entries:
            print(f"{e['name']:40s} {e['file']}  [{e['tests']}]")
        print(f"{len(entries)} mutations")
        return 0
    if not entries:
        sys.exit("no entry selected")
    entries = by_file(entries)

    print(f"building the unmutated tree in {args.build}/ ...", flush=True)
    restorer = Restorer()
    # A unity batch of the speech library holds sixteen sources: compiled one
    # by one, a mutation recompiles its own file only.
    unity = cache_value(args.build, "OLVEX_UNITY") or cache_value(args.build, "VORN_UNITY") or "ON"
    batched = cache_value(args.build, "OLVEX_TEST_BATCHED")
    catchers_path = os.path.join(ROOT, args.build, CATCHERS)
    try:
        with open(catchers_path, encoding="utf-8") as f:
            catchers = json.load(f)
    except (OSError, ValueError):
        catchers = {}
    results = []
    built = set()
    try:
        ensure_configured(args.build)
        if is_on(unity):
            set_cache(args.build, "OLVEX_UNITY", "OFF")
        else:
            unity = None
        if is_on(batched):
            set_cache(args.build, "OLVEX_TEST_BATCHED", "OFF")
        else:
            batched = None
        ensure_build(args.build, args.jobs)
        tests = load_tests(args.build)
        t_start = time.time()
        selected = {}
        for e in entries:
            for t in select(tests, e["tests"]):
                selected[t.name] = t
        print(f"running the {len(selected)} selected tests unmutated ...", flush=True)
        args.memory = memory_limit(args.build, args.jobs)
        broken = run_tests(list(selected.values()), args.jobs, args.timeout, False, args.memory)
        if broken:
            for t, why in broken:
                print(f"  {t.name}: {why}")
            sys.exit("these tests fail without a mutation: a verdict on them would mean nothing")
        try:
            for n, e in enumerate(entries, 1):
                path = os.path.join(ROOT, e["file"])
                head = f"[{n}/{len(entries)}] {e['name']}"
                t0 = time.time()
                verdict, detail = check(e, path, args, restorer, built, tests, catchers)
                results.append((e["name"], verdict, detail))
                print(f"{head}: {verdict}{' (' + detail + ')' if detail else ''}, {time.time() - t0:.1f} s", flush=True)
        finally:
            restorer.restore()
        t_end = time.time()
    finally:
        if unity:
            set_cache(args.build, "OLVEX_UNITY", unity)
        if batched:
            set_cache(args.build, "OLVEX_TEST_BATCHED", batched)
        try:
            with open(catchers_path, "w", encoding="utf-8") as f:
                json.dump(catchers, f, indent=0, sort_keys=True)
        except OSError:
            pass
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


def check(e, path, args, restorer, built, tests, catchers):
    original, stale = entry_source(e)
    if stale is not None:
        return "STALE", stale
    text = original.decode("utf-8")
    chosen = select(tests, e["tests"])
    if not chosen:
        return "NO-TESTS", f"no test matches {e['tests']!r}"
    # The test that caught it last time first, then the quickest.
    last = catchers.get(e["name"])
    chosen.sort(key=lambda t: (t.name != last, t.seconds or 0))
    progs = sorted({t.program for t in chosen if t.program})

    restorer.save(path, original)
    try:
        with open(path, "wb") as f:
            f.write(text.replace(e["find"], e["replace"]).encode("utf-8"))
        if progs:
            targets = [os.path.basename(p) for p in progs]
            built.update(targets)
            b = run(["cmake", "--build", args.build, "-j", str(args.jobs), "--target"] + targets)
            if b.returncode:
                # the target name is the program name; fall back to building by path
                b = run(["ninja", "-C", args.build] + progs)
            if b.returncode:
                return "NO-BUILD", first_error(b.stdout)
        failures = run_tests(chosen, args.jobs, args.timeout, True, args.memory)
        if not failures:
            return "SURVIVED", f"{len(chosen)} tests passed"
        t, why = failures[0]
        catchers[e["name"]] = t.name
        return "caught", f"by {t.name}" + ("" if why == "failed" else f", {why}")
    finally:
        restorer.restore()


def first_error(out):
    for line in out.splitlines():
        if "error:" in line:
            return line.strip()[:200]
    return out.strip().splitlines()[-1][:200] if out.strip() else "build failed"


if __name__ == "__main__":
    sys.exit(main())
