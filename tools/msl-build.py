#!/usr/bin/env python3
"""Turns a shader source in the shading language into C++ for the stand-in GPU.

    msl-build.py OUT.cpp NAME --unit [--tensor] FRONT... FILE
    msl-build.py OUT.cpp NAME --index --text OUT.metal [--embed PREFIX] --front N INPUT...
    msl-build.py OUT.cpp NAME --text OUT.metal [--embed PREFIX] INPUT...

The library's source is one text: the inputs joined in order (lines
"#pragma once" dropped), written to OUT.metal. The stand-in's library
compiler finds the kernels built from it under the hash of that exact text.

The first two forms build it in pieces, so that each shader file is its own
C++ unit, compiled in parallel and alone when it changes. --unit rewrites the
front files (declarations every file shares, no kernels) followed by FILE,
inside namespace vorn_shader_NAME_STEM, and exports that file's kernel rows.
--index takes the first N inputs as the front and the rest as shader files in
order, writes OUT.metal and OUT.cpp with `void vorn_msl_register_NAME(void)`,
which registers the rows of every unit under the hash of the joined text;
it refuses a kernel name found in two files. A shader file may therefore use
only what the front files and the file itself declare.

A shader file that tests VORN_METAL_HAS_TENSOR has a second unit, made
with --tensor: the same file compiled with that macro defined (its
tensor-unit form). The index registers a second row set for the library
compiled with the macro: every unit's rows, those of the tensor units in
place of their plain twins.

The last form writes the whole text as one unit (OUT.cpp holds the text's
kernels and `vorn_msl_register_NAME`). With --embed, the text itself is also
placed in the program between the symbols PREFIX_start and PREFIX_end.

Rewritten here, because no macro can express them:
  - [[function_constant(i)]] declarations become reads of the running
    pipeline's constant i;
  - attributes on kernel parameters ([[buffer(n)]], [[threadgroup(n)]],
    [[thread_position_in_grid]] ...) become the registry's bindings;
  - [[host_name("x")]] instances become registry entries;
  - half literals (1.0h) become half(1.0f);
  - the tensor headers are dropped (the stand-in header has the tensor
    unit); a text including them is marked as needing the unit, and as
    needing its bfloat operands when it names bfloat.

The lint refuses what the header does not support, with the line: includes
other than <metal_stdlib> and the tensor headers, threadgroup variables declared inside functions,
unknown attributes, simd_/simdgroup_/quad_ functions the header lacks.
"""

import os
import re
import sys

POSITION_ATTRS = {
    "thread_position_in_grid", "thread_position_in_threadgroup", "threadgroup_position_in_grid",
    "threads_per_threadgroup", "threadgroups_per_grid", "threads_per_grid", "thread_index_in_threadgroup",
    "simdgroup_index_in_threadgroup", "thread_index_in_simdgroup", "threads_per_simdgroup",
    "simdgroups_per_threadgroup", "thread_execution_width", "dispatch_simdgroups_per_threadgroup",
}
SUPPORTED_SIMD = {
    "simd_sum", "simd_product", "simd_max", "simd_min", "simd_prefix_inclusive_sum", "simd_prefix_exclusive_sum",
    "simd_shuffle", "simd_shuffle_down", "simd_shuffle_up", "simd_shuffle_xor", "simd_broadcast",
    "simd_broadcast_first", "simd_any", "simd_all", "simdgroup_barrier", "simdgroup_load", "simdgroup_store",
    "simdgroup_multiply", "simdgroup_multiply_accumulate", "simdgroup_matrix", "simdgroup_float8x8",
    "simdgroup_half8x8", "simdgroup_bfloat8x8",
}
MEETING = re.compile(r"\b(threadgroup_barrier|simdgroup_barrier|simd_\w+|simdgroup_multiply\w*)\s*\(")


def fnv1a(data):
    h = 1469598103934665603
    for b in data:
        h ^= b
        h = (h * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return h


class LintError(Exception):
    pass


def fail(path, line, text):
    # path is a file name, or a function from a line of the joined text to
    # the (file, line) it came from
    if callable(path):
        path, line = path(line)
    raise LintError(f"{path}:{line}: error: {text}")


def strip_comments(text):
    """Blanks comments and string contents' effect on structure, keeping line numbers."""
    out = []
    i, n = 0, len(text)
    while i < n:
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(c if c == "\n" else " " for c in text[i:j]))
            i = j
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def line_of(text, pos):
    return text.count("\n", 0, pos) + 1


def match_paren(text, pos, open_ch="(", close_ch=")"):
    depth = 0
    for i in range(pos, len(text)):
        if text[i] == open_ch:
            depth += 1
        elif text[i] == close_ch:
            depth -= 1
            if depth == 0:
                return i
    return -1


def split_params(text):
    parts, depth, cur = [], 0, ""
    for c in text:
        if c in "(<[":
            depth += 1
        elif c in ")>]":
            depth -= 1
        if c == "," and depth == 0:
            parts.append(cur)
            cur = ""
        else:
            cur += c
    if cur.strip():
        parts.append(cur)
    return parts


TENSOR_HEADERS = ("<metal_tensor>", "<MetalPerformancePrimitives/MetalPerformancePrimitives.h>")
TENSOR_MACRO = "VORN_METAL_HAS_TENSOR"


def lint(path, code):
    for m in re.finditer(r"^\s*#\s*include\s*(\S+)", code, re.M):
        if m.group(1) != "<metal_stdlib>" and m.group(1) not in TENSOR_HEADERS:
            fail(path, line_of(code, m.start()), f"include {m.group(1)}: the text must be self-contained")
    for m in re.finditer(r"\[\[\s*(\w+)", code):
        name = m.group(1)
        if name not in POSITION_ATTRS and name not in ("buffer", "threadgroup", "function_constant", "host_name",
                                                        "maybe_unused", "max_total_threads_per_threadgroup"):
            fail(path, line_of(code, m.start()), f"attribute [[{name}]] is not supported by the stand-in")
    for m in re.finditer(r"\b((?:simd|simdgroup|quad)_\w+)", code):
        if m.group(1) not in SUPPORTED_SIMD and m.group(1) not in POSITION_ATTRS:
            fail(path, line_of(code, m.start()), f"{m.group(1)} is not supported by the stand-in header")
    # threadgroup storage must come from [[threadgroup(n)]] parameters: a
    # variable declared in a function would be one per thread here
    depth = 0
    for i, c in enumerate(code):
        if c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
        elif depth > 0 and code.startswith("threadgroup", i) and (i == 0 or not (code[i - 1].isalnum() or code[i - 1] == "_")):
            rest = code[i + len("threadgroup"):]
            m = re.match(r"\s+[\w:<>, ]+?\s+(\w+)\s*(\[|=|;)", rest)
            if m and not re.match(r"\s+[\w:<>, ]+?\s*[*&]", rest):
                fail(path, line_of(code, i), "threadgroup variable declared inside a function; "
                     "pass it as a [[threadgroup(n)]] parameter")


def find_functions(code):
    """Top-level function definitions: name -> (body start, body end)."""
    funcs = {}
    depth = 0
    i = 0
    n = len(code)
    while i < n:
        c = code[i]
        if c == "{":
            if depth == 0:
                head_start = max(code.rfind(";", 0, i), code.rfind("}", 0, i)) + 1
                head = code[head_start:i]
                m = re.search(r"(\w+)\s*(<[^()]*>)?\s*\((?:[^()]|\([^()]*\))*\)\s*(const\s*)?$", head.strip())
                end = match_paren(code, i, "{", "}")
                if m and not re.match(r"\s*(struct|union|enum|namespace|class)\b", head.strip().split("\n")[-1]):
                    funcs.setdefault(m.group(1), []).append((i, end))
                if end < 0:
                    break
                i = end + 1
                continue
        i += 1
    return funcs


def meeting_functions(code, funcs):
    calls = {}
    direct = set()
    for name, bodies in funcs.items():
        text = "".join(code[a:b] for a, b in bodies)
        if MEETING.search(text):
            direct.add(name)
        calls[name] = {m.group(1) for m in re.finditer(r"\b(\w+)\s*(?:<[^;{}()]*>)?\s*\(", text)} & set(funcs)
    meets = set(direct)
    changed = True
    while changed:
        changed = False
        for name, called in calls.items():
            if name not in meets and called & meets:
                meets.add(name)
                changed = True
    return meets


def rewrite(path, text):
    code = strip_comments(text)
    lint(path, code)
    out = text
    # half literals
    out = re.sub(r"(?<![\w.])((?:\d+\.\d*|\.\d+|\d+)(?:[eE][-+]?\d+)?)[hH]\b", r"half(\1f)", out)
    # <metal_stdlib>
    out = re.sub(r"^(\s*#\s*include\s*<metal_stdlib>)", r"// \1", out, flags=re.M)
    for h in TENSOR_HEADERS:
        out = re.sub(r"^(\s*#\s*include\s*" + re.escape(h) + ")", r"// \1", out, flags=re.M)
    # function constants
    def fc(m):
        return (f"#define {m.group(2)} (::metal::detail::function_constant<{m.group(1).strip()}>({m.group(3)}))"
                + "\n" * m.group(0).count("\n"))
    out = re.sub(r"constant\s+([\w:<> ]+?)\s+(\w+)\s*\[\[\s*function_constant\s*\(([^\]]*)\)\s*\]\]\s*;", fc, out)
    # host-name instances
    instances = []
    def inst(m):
        instances.append((m.group(1), m.group(3), line_of(out, m.start())))
        return "\n" * m.group(0).count("\n")  # keep the lines where they were
    out = re.sub(r"template\s*\[\[\s*host_name\s*\(\s*\"([^\"]+)\"\s*\)\s*\]\]\s*kernel\s+(\w+)\s+([\w:]+\s*<[^;]*>)\s*;",
                 inst, out)
    # kernels: record and strip parameter attributes
    kernels = {}
    pos = 0
    result = ""
    for m in re.finditer(r"\bkernel\s+void\s+(\w+)\s*\(", out):
        start = m.end() - 1
        end = match_paren(out, start)
        params = out[start + 1:end]
        attrs = []
        stripped = []
        for p in split_params(params):
            a = re.search(r"\[\[\s*(\w+)\s*(?:\(\s*([^)]*)\))?\s*\]\]", p)
            if not a:
                fail(path, line_of(out, start), f"kernel {m.group(1)}: a parameter without an attribute: {p.strip()}")
            attrs.append((a.group(1), a.group(2) or "0"))
            stripped.append(p[:a.start()] + p[a.end():])
        kernels[m.group(1)] = attrs
        result += out[pos:start + 1] + ",".join(stripped)
        pos = end
    result += out[pos:]
    out = result
    # plain kernels: every non-template kernel is its own host name
    code2 = strip_comments(out)
    funcs = find_functions(code2)
    meets = meeting_functions(code2, funcs)
    templated = set()
    for name in kernels:
        if re.search(r"template\s*<[^;{]*>\s*kernel\s+void\s+" + name + r"\b", code2):
            templated.add(name)
    entries = []
    for host, expr, line in instances:
        base = re.match(r"([\w:]+)", expr).group(1)
        if base not in kernels:
            fail(path, line, f"host name {host} instantiates {base}, which is not a kernel")
        entries.append((host, expr, base))
    for name in kernels:
        if name not in templated:
            entries.append((name, name, name))
    return out, kernels, entries, meets


def option(argv, flag):
    if flag in argv:
        k = argv.index(flag)
        value = argv[k + 1]
        del argv[k:k + 2]
        return value
    return None


PRAGMA_ONCE = re.compile(r"^\s*#\s*pragma\s+once\s*\n", re.M)


def read_part(path):
    """One input as it stands in the joined text, and the (file, line) each of
    its lines came from (None for the header line)."""
    t = open(path, encoding="utf-8").read()
    spans, pos = [], 0
    for m in PRAGMA_ONCE.finditer(t):
        spans.append((pos, m.start()))
        pos = m.end()
    spans.append((pos, len(t)))
    full = os.path.abspath(path)
    origins = []
    for a, b in spans:
        seg = t[a:b]
        first = line_of(t, a)
        n = seg.count("\n") + (1 if seg and not seg.endswith("\n") else 0)
        origins += [(full, first + i) for i in range(n)]
    body = "".join(t[a:b] for a, b in spans).rstrip("\n")
    text = f"// ---- {os.path.basename(path)}\n" + body + "\n"
    return text, [None] + origins[:body.count("\n") + 1]


def join_parts(paths):
    texts, origins = [], []
    for k, path in enumerate(paths):
        text, org = read_part(path)
        texts.append(text)
        origins += ([None] if k else []) + org
    return "\n".join(texts), origins


def locator(label, origins):
    def where(line):
        o = origins[line - 1] if 0 < line <= len(origins) else None
        return o if o else (label, line)
    return where


def with_line_directives(body, origins):
    """The rewritten text with #line directives, so the compiler names the
    shader files and their lines."""
    lines = body.split("\n")
    if body.endswith("\n"):
        lines.pop()
    if len(lines) != len(origins):
        return body  # a rewrite moved lines: the generated file's own lines still point somewhere
    out, at = [], None
    for line, o in zip(lines, origins):
        if o and (at is None or at != o):
            out.append(f'#line {o[1]} "{o[0]}"')
            at = o
        out.append(line)
        at = (at[0], at[1] + 1) if at else None
    return "\n".join(out) + "\n"


def uses_tensor_unit(code):
    """(needs the unit, needs its bfloat operands) of a comment-free text."""
    unit = any(re.search(r"^\s*#\s*include\s*" + re.escape(h), code, re.M) for h in TENSOR_HEADERS)
    return unit, unit and re.search(r"\bbfloat\b", code) is not None


def has_tensor_form(path):
    return TENSOR_MACRO in strip_comments(open(path, encoding="utf-8").read())


def cpp_head(ns, label, body, tensor=False):
    o = []
    o.append("// Generated by tools/msl-build.py from " + label + ": do not edit.")
    o.append('#include "platform/metal/metal.h"')
    o.append('#include "platform/metal/msl-invoke.h"')
    o.append('#include "platform/metal/msl-shader.h"')
    o.append("#define VORN_METAL_EMBED_LIBRARY 1")
    o.append("#define VORN_METAL_HAS_BF16 1")
    if tensor:
        o.append(f"#define {TENSOR_MACRO} 1")
    o.append("#pragma GCC diagnostic ignored \"-Wunused-parameter\"")
    o.append("#pragma GCC diagnostic ignored \"-Wunused-variable\"")
    o.append("#pragma GCC diagnostic ignored \"-Wunused-function\"")
    o.append(f"namespace {ns} {{")
    o.append(body)
    o.append(f"}} // namespace {ns}")
    o.append("#undef device")
    o.append("#undef constant")
    o.append("#undef thread")
    o.append("#undef threadgroup")
    o.append("#undef kernel")
    return o


def cpp_kernels(ns, kernels, entries, meets, table, linkage=""):
    """The entry points and the registry rows of one unit."""
    o = ["namespace {", "using namespace metal;", f"using namespace {ns};"]
    kinds = {"buffer": 1, "threadgroup": 2}
    for i, (host, expr, base) in enumerate(entries):
        attrs = kernels[base]
        binds = ", ".join(f"{{{kinds[a] if a in kinds else '::vorn_msl::ATTR_' + a.upper()}, {arg}}}" for a, arg in attrs)
        o.append(f"constexpr ::vorn_msl::binding k{i}_bind[] = {{{binds}}};")
        o.append(f"void k{i}(const void * b) {{ ::vorn_msl::invoke<k{i}_bind>(&{ns}::{expr}, b); }}")
    if linkage:
        o.append("} // namespace")
    o.append(f"{linkage}const ::mtl::kernel_entry {table}[] = {{")
    for i, (host, expr, base) in enumerate(entries):
        plain = "false" if base in meets else "true"
        o.append(f'    {{"{host}", k{i}, {plain}}},')
    if not entries:
        o.append('    {"", nullptr, true},')
    o.append("};")
    return o


def cpp_register_and_embed(name, raw, text_path, embed, source_init):
    o = []
    o += source_init
    o.append(f"void vorn_msl_register_{name}(void) {{")
    o.append("    static const bool once = (::mtl::register_compiled_source(joined_source()), true);")
    o.append("    (void) once;")
    o.append("}")
    if embed:
        path = os.path.abspath(text_path).replace("\\", "\\\\").replace('"', '\\"')
        o.append(f'// the text itself, {len(raw)} bytes, hash {fnv1a(raw):016x}')
        o.append('asm(".section .rodata\\n"')
        o.append(f'    ".globl {embed}_start\\n"')
        o.append(f'    "{embed}_start:\\n"')
        o.append(f'    ".incbin \\"{path}\\"\\n"')
        o.append(f'    ".globl {embed}_end\\n"')
        o.append(f'    "{embed}_end:\\n"')
        o.append('    ".byte 0\\n"')
        o.append('    ".previous\\n");')
    return o


def write_if_changed(path, data, binary=False):
    mode = "rb" if binary else "r"
    old = open(path, mode).read() if os.path.exists(path) else None
    if old != data:
        with open(path, "wb" if binary else "w") as f:
            f.write(data)


def unit_symbol(name, path):
    stem = os.path.splitext(os.path.basename(path))[0]
    return f"vorn_msl_{name}_" + re.sub(r"\W", "_", stem)


def check_front(front):
    """Lints the front files, which hold only declarations every file shares,
    so no kernel."""
    if front:
        ftext, forigins = join_parts(front)
        _, fkernels, _, _ = rewrite(locator("front", forigins), ftext)
        for k in fkernels:
            m = re.search(r"\bkernel\s+void\s+" + k + r"\b", ftext)
            fail(locator("front", forigins), line_of(ftext, m.start()),
                 f"kernel {k} in a file placed in front of every shader file; give it a shader file of its own")


def rewrite_unit(front, path):
    """Lints and rewrites the front files followed by one shader file. The
    front is part of the text rewritten, so a kernel there is found in it
    (the text starts with the front), not in a pass of the front alone."""
    text, origins = join_parts(front + [path])
    body, kernels, entries, meets = rewrite(locator(path, origins), text)
    if front:
        front_end = len(join_parts(front)[0])
        for k in kernels:
            m = re.search(r"\bkernel\s+void\s+" + k + r"\b", text)
            if m.start() < front_end:
                fail(locator(path, origins), line_of(text, m.start()),
                     f"kernel {k} in a file placed in front of every shader file; give it a shader file of its own")
    return with_line_directives(body, origins), kernels, entries, meets


def main_whole(dst, name, src, embed, inputs):
    text, origins = join_parts(inputs)
    raw = text.encode("utf-8")
    write_if_changed(src, raw, binary=True)
    body, kernels, entries, meets = rewrite(src, text)
    ns = f"vorn_shader_{name}"
    o = cpp_head(ns, os.path.basename(src), f'#line 1 "{os.path.abspath(src)}"\n' + body)
    o += cpp_kernels(ns, kernels, entries, meets, "kernels")
    unit, bf = uses_tensor_unit(strip_comments(text))
    flags = f"nullptr, 0u, {'true' if unit else 'false'}, {'true' if bf else 'false'}"
    init = [f"const ::mtl::compiled_source source = {{0x{fnv1a(raw):016x}ull, {len(raw)}u, kernels, {len(entries)}u, {flags}}};",
            "const ::mtl::compiled_source * joined_source() { return &source; }",
            "} // namespace"]
    o += cpp_register_and_embed(name, raw, src, embed, init)
    write_if_changed(dst, "\n".join(o) + "\n")


def main_unit(dst, name, front, path, tensor=False):
    body, kernels, entries, meets = rewrite_unit(front, path)
    suffix = "_tensor" if tensor else ""
    ns = f"vorn_shader_{name}_" + unit_symbol(name, path)[len(f"vorn_msl_{name}_"):] + suffix
    sym = unit_symbol(name, path) + suffix
    o = cpp_head(ns, os.path.basename(path), body, tensor)
    o += cpp_kernels(ns, kernels, entries, meets, f"{sym}_kernels", linkage="extern ")
    o.append(f"extern const size_t {sym}_count = {len(entries)};")
    write_if_changed(dst, "\n".join(o) + "\n")


def main_index(dst, name, src, embed, front, units):
    text, _ = join_parts(front + units)
    raw = text.encode("utf-8")
    seen_units, seen_hosts = {}, {}
    # The front once: with no kernel or instance there (checked), a file's
    # host names are those of the file alone, which is all the index needs;
    # rewriting the front again before each file took most of its time.
    check_front(front)
    for path in units:
        sym = unit_symbol(name, path)
        if sym in seen_units:
            raise LintError(f"{path}:1: error: shader file named like {seen_units[sym]}; each file needs its own name")
        seen_units[sym] = path
        utext, uorigins = join_parts([path])
        _, _, entries, _ = rewrite(locator(path, uorigins), utext)
        for host, _, _ in entries:
            if host in seen_hosts:
                raise LintError(f"{path}:1: error: kernel {host} is also in {seen_hosts[host]}")
            seen_hosts[host] = path
    write_if_changed(src, raw, binary=True)
    o = ["// Generated by tools/msl-build.py from " + os.path.basename(src) + ": do not edit.",
         "#include <cstddef>", "#include <vector>", '#include "platform/metal/metal.h"']
    tensor_units = [p for p in units if has_tensor_form(p)]
    for path in units:
        sym = unit_symbol(name, path)
        o.append(f"extern const ::mtl::kernel_entry {sym}_kernels[];")
        o.append(f"extern const size_t {sym}_count;")
    for path in tensor_units:
        sym = unit_symbol(name, path) + "_tensor"
        o.append(f"extern const ::mtl::kernel_entry {sym}_kernels[];")
        o.append(f"extern const size_t {sym}_count;")
    init = ["namespace {",
            "// one registry row set under the hash of the whole text, gathered from",
            "// the units each shader file was compiled in",
            "const ::mtl::compiled_source * joined_source() {",
            "    static const std::vector<::mtl::kernel_entry> all = [] {",
            "        std::vector<::mtl::kernel_entry> v;"]
    for path in units:
        sym = unit_symbol(name, path)
        init.append(f"        v.insert(v.end(), {sym}_kernels, {sym}_kernels + {sym}_count);")
    init += ["        return v;",
             "    }();",
             "    // with the tensor macro: the tensor units' rows in place of their twins",
             "    static const std::vector<::mtl::kernel_entry> with_tensor = [] {",
             "        std::vector<::mtl::kernel_entry> v;"]
    for path in units:
        sym = unit_symbol(name, path) + ("_tensor" if path in tensor_units else "")
        init.append(f"        v.insert(v.end(), {sym}_kernels, {sym}_kernels + {sym}_count);")
    init += ["        return v;",
             "    }();",
             f"    static const ::mtl::compiled_source source = {{0x{fnv1a(raw):016x}ull, {len(raw)}u, all.data(), all.size(),",
             "                                                  with_tensor.data(), with_tensor.size(), false, false};",
             "    return &source;",
             "}",
             "} // namespace"]
    o += cpp_register_and_embed(name, raw, src, embed, init)
    write_if_changed(dst, "\n".join(o) + "\n")


def main(argv):
    argv = list(argv)
    unit = "--unit" in argv
    index = "--index" in argv
    tensor = "--tensor" in argv
    argv = [a for a in argv if a not in ("--unit", "--index", "--tensor")]
    embed = option(argv, "--embed")
    src = option(argv, "--text")
    nfront = option(argv, "--front")
    dst, name, inputs = argv[1], argv[2], argv[3:]
    try:
        if unit:
            main_unit(dst, name, inputs[:-1], inputs[-1], tensor)
        elif index:
            n = int(nfront or 0)
            main_index(dst, name, src, embed, inputs[:n], inputs[n:])
        else:
            main_whole(dst, name, src, embed, inputs)
    except LintError as e:
        print(e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
