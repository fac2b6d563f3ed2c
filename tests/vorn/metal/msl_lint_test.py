#!/usr/bin/env python3
"""The shader build step refuses text the stand-in header cannot run, with
the file and line, and turns what it accepts into a registry."""

import os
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
print(f"{len(checks) + len(BAD) - failures} passed, {failures} failed")
sys.exit(1 if failures else 0)
