#!/usr/bin/env python3
"""The shader build step refuses text the stand-in header cannot run, with
the file and line, and turns what it accepts into a registry."""

import os
import re
import subprocess
import sys
import tempfile

TOOL = sys.argv[1]

PRELUDE = "#include <metal_stdlib>\nusing namespace metal;\n"
GOOD = PRELUDE + """
constant short FC_x [[function_constant(7)]];
kernel void kernel_plain(device float * y [[buffer(1)]], uint i [[thread_position_in_grid]]) { y[i] = 1.5h + FC_x; }
template <typename T>
kernel void kernel_meets(device T * y [[buffer(1)]], threadgroup float * s [[threadgroup(0)]],
                         ushort l [[thread_index_in_simdgroup]]) { y[l] = simd_sum(y[l]); }
typedef decltype(kernel_meets<float>) kernel_meets_t;
template [[host_name("kernel_meets_f32")]] kernel kernel_meets_t kernel_meets<float>;
"""
BAD = [
    ("#include \"other.metal\"\n", "include \"other.metal\""),
    ("kernel void k(device float * y [[buffer(1)]]) {\n    threadgroup float s[32];\n    y[0] = s[0];\n}\n",
     "threadgroup variable declared inside a function"),
    ("kernel void k(device float * y [[buffer(1)]], uint i [[thread_index_in_quadgroup]]) { y[i] = 0; }\n",
     "attribute [[thread_index_in_quadgroup]]"),
    ("kernel void k(device float * y [[buffer(1)]]) { y[0] = simd_shuffle_rotate_down(y[0], 1); }\n",
     "simd_shuffle_rotate_down is not supported"),
    ("kernel void k(device float * y) { y[0] = 0; }\n", "a parameter without an attribute"),
    ("template <typename T> kernel void k(device T * y [[buffer(0)]]) {}\n"
     "template [[host_name(\"x\")]] kernel void_t kernel_other<float>;\n", "instantiates kernel_other"),
]


def run(text):
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "in.metal")
        with open(src, "w") as f:
            f.write(text)
        out = os.path.join(d, "out.cpp")
        r = subprocess.run([sys.executable, TOOL, out, "t", "--text", os.path.join(d, "all.metal"), src],
                           capture_output=True, text=True)
        body = open(out).read() if os.path.exists(out) else ""
        return r.returncode, r.stderr, body


failures = 0
code, err, body = run(GOOD)
checks = [
    (code == 0, f"good text refused: {err}"),
    ('{"kernel_plain", k1, true}' in body, "kernel_plain is a plain loop"),
    ('{"kernel_meets_f32", k0, false}' in body, "kernel_meets_f32 meets"),
    ("half(1.5f)" in body, "half literal rewritten"),
    ("function_constant<short>(7)" in body, "function constant rewritten"),
    ("{2, 0}" in body, "threadgroup(0) bound"),
]
for ok, what in checks:
    if not ok:
        print("FAIL:", what)
        failures += 1
for text, message in BAD:
    code, err, _ = run(PRELUDE + text)
    if code == 0 or message not in err or "all.metal:" not in err:
        print(f"FAIL: expected refusal with '{message}', got exit {code}: {err.strip()}")
        failures += 1

# Built in pieces: one unit per shader file with the front files in front of
# each, and an index holding the joined text and its hash. The text, and so
# the hash the library is found under, is the one the whole build gives.
FRONT_DECLS = "#pragma once\nstruct args_t { int n; };\n"
UNIT_A = "kernel void kernel_a(constant args_t & a [[buffer(0)]], device float * y [[buffer(1)]]) { y[0] = a.n; }\n"
UNIT_B = ("template <typename T>\nkernel void kernel_b(device T * y [[buffer(1)]], ushort l [[thread_index_in_simdgroup]]) {\n"
          "    y[l] = simd_sum(y[l]);\n}\n"
          "typedef decltype(kernel_b<float>) kernel_b_t;\n"
          "template [[host_name(\"kernel_b_f32\")]]\nkernel kernel_b_t kernel_b<float>;\n")


def build_split(files, front_count, extra=()):
    with tempfile.TemporaryDirectory() as d:
        paths = []
        for i, (name, text) in enumerate(files):
            paths.append(os.path.join(d, name))
            with open(paths[-1], "w") as f:
                f.write(text)
        front, units = paths[:front_count], paths[front_count:]
        out = {"units": {}, "errors": []}
        for u in units:
            dst = os.path.join(d, os.path.basename(u) + ".cpp")
            r = subprocess.run([sys.executable, TOOL, dst, "t", "--unit"] + front + [u], capture_output=True, text=True)
            out["errors"].append(r.stderr)
            out["units"][os.path.basename(u)] = open(dst).read() if r.returncode == 0 else None
        r = subprocess.run([sys.executable, TOOL, os.path.join(d, "index.cpp"), "t", "--index", "--text",
                            os.path.join(d, "joined.metal"), "--front", str(front_count)] + paths,
                           capture_output=True, text=True)
        out["index_rc"], out["index_err"] = r.returncode, r.stderr
        out["index"] = open(os.path.join(d, "index.cpp")).read() if r.returncode == 0 else ""
        out["text"] = open(os.path.join(d, "joined.metal"), "rb").read() if r.returncode == 0 else b""
        r = subprocess.run([sys.executable, TOOL, os.path.join(d, "whole.cpp"), "t", "--text",
                            os.path.join(d, "whole.metal")] + paths, capture_output=True, text=True)
        out["whole"] = open(os.path.join(d, "whole.cpp")).read() if r.returncode == 0 else ""
        out["whole_text"] = open(os.path.join(d, "whole.metal"), "rb").read() if r.returncode == 0 else b""
        return out


def line_after(unit, name, line, text):
    """Whether the unit's #line directives put text at line of the file name."""
    lines = (unit or "").split("\n")
    for i, l in enumerate(lines):
        m = re.match(r'#line (\d+) "(.*)"', l)
        if m and m.group(2).endswith("/" + name):
            k = i + 1 + line - int(m.group(1))
            return 0 <= k < len(lines) and text in lines[k] and not lines[k].startswith("#line")
    return False


files = [("prelude.metal", PRELUDE), ("decls.h", FRONT_DECLS), ("a.metal", UNIT_A), ("b.metal", UNIT_B)]
s = build_split(files, 2)
whole_hash = re.search(r"\{(0x[0-9a-f]+ull, \d+u),", s["whole"])
split_checks = [
    (s["index_rc"] == 0, f"index refused: {s['index_err']}"),
    (s["text"] == s["whole_text"] and s["text"], "the joined text differs from the whole build's"),
    (whole_hash and whole_hash.group(1) in s["index"], "the index registers under another hash than the whole build"),
    (s["units"]["a.metal"] and '{"kernel_a", k0, true}' in s["units"]["a.metal"], "unit a exports kernel_a"),
    (s["units"]["b.metal"] and '{"kernel_b_f32", k0, false}' in s["units"]["b.metal"], "unit b exports kernel_b_f32"),
    (s["units"]["a.metal"] and "kernel_b" not in s["units"]["a.metal"], "unit a holds only its own file"),
    (s["units"]["a.metal"] and "struct args_t" in s["units"]["a.metal"], "the front files stand in front of each unit"),
    (line_after(s["units"]["b.metal"], "b.metal", 3, "y[l] = simd_sum"), "unit b's lines are counted in b.metal"),
    ("vorn_msl_t_a_kernels" in s["index"] and "vorn_msl_t_b_kernels" in s["index"], "the index gathers both units"),
]
# what the split build refuses, naming the file and its own line
SPLIT_BAD = [
    ([("prelude.metal", PRELUDE), ("a.metal", UNIT_A.replace("args_t", "float")), ("c.metal", "\n" + UNIT_A.replace("args_t", "float"))],
     1, "kernel kernel_a is also in", "c.metal:1:"),
    ([("prelude.metal", PRELUDE + UNIT_A.replace("args_t", "float")), ("a.metal", "\n")], 1,
     "kernel kernel_a in a file placed in front", "prelude.metal:3:"),
    ([("prelude.metal", PRELUDE), ("a.metal", "\n\nkernel void k(device float * y) { y[0] = 0; }\n")], 1,
     "a parameter without an attribute", "a.metal:3:"),
    ([("prelude.metal", PRELUDE), ("x/a.metal", "\n"), ("y/a.metal", "\n")], 1, "each file needs its own name", "a.metal:1:"),
]
for ok, what in split_checks:
    if not ok:
        print("FAIL:", what)
        failures += 1
for files, nfront, message, where in SPLIT_BAD:
    try:
        with tempfile.TemporaryDirectory() as d:
            for name, _ in files:
                os.makedirs(os.path.dirname(os.path.join(d, name)), exist_ok=True)
            paths = []
            for name, text in files:
                paths.append(os.path.join(d, name))
                with open(paths[-1], "w") as f:
                    f.write(text)
            r = subprocess.run([sys.executable, TOOL, os.path.join(d, "index.cpp"), "t", "--index", "--text",
                                os.path.join(d, "joined.metal"), "--front", str(nfront)] + paths, capture_output=True, text=True)
            if r.returncode == 0 or message not in r.stderr or where not in r.stderr:
                print(f"FAIL: expected split refusal with '{message}' at {where}, got exit {r.returncode}: {r.stderr.strip()}")
                failures += 1
    except OSError as e:
        print("FAIL:", e)
        failures += 1
print(f"{len(checks) + len(BAD) + len(split_checks) + len(SPLIT_BAD) - failures} passed, {failures} failed")
sys.exit(1 if failures else 0)
