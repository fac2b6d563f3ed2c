#!/usr/bin/env python3
"""Writes vorn/src/vorn-quants/iq-tables.cpp, the constant tables of the
codebook ("iq") formats: six lattice codebooks in compressed and expanded
form, the sign tables and the 16 non-linear 4-bit levels.

    python3 tools/gen-iq-tables.py [output.cpp]      (default: the file above)

The output is byte-for-byte reproducible: pure Python, one fixed seed per
grid, no dependency beyond the standard library. Run it again and commit the
result whenever the procedure below changes; a block quantised against one
codebook decodes only with that codebook, so a changed grid is a new format.

What is fixed and what is ours
------------------------------
The tables' shape is fixed: the point counts (256, 512, 1024 for the 2-bit
magnitude grids, 2048 for the ternary grid, 256 and 512 for the 3-bit grids),
the level maps, strictly ascending codes with code 0 first, and a few rows at
either end of each table. Everything between those rows is chosen here.

How the remaining points are chosen
-----------------------------------
A codebook should hold the lattice points that real groups of weights round
to most often, once a group has been scaled the way its format's quantiser
scales it: the points it lacks are reached only through a neighbour search,
and each such detour adds error. So for every grid:

 1. Draw groups of weights from a Gaussian. A mix with half Laplace draws
    (heavier tails) was tried and measured worse on Gaussian rows and on the
    demo model's matrices alike (bench-iq-quants: iq3_s 0.183 against 0.170
    relative RMS on Gaussian rows, 0.192 against 0.171 on the model), so the
    tails get no extra draws. GAUSS_ONLY = False brings the mix back.
 2. Scale each group exactly as the format's quantiser does before it looks
    its lattice code up:
      - 2-bit magnitude grids: a unit of 32 (iq2_xxs) or 16 (iq2_xs, iq2_s)
        values, id = (5 + 0.1 * is) / max|x| with is drawn uniformly from the
        quantiser's candidate range, level = clamp(round(0.5*(id*|x| - 1)),
        0, 2) per coordinate, eight coordinates per point. Magnitudes only:
        signs are stored apart.
      - 3-bit magnitude grids: groups of 32, id = (15 + 0.2 * is) / max|x|,
        level = clamp(round(0.5*(id*|x| - 1)), 0, 7), four coordinates.
      - ternary grid: signed values in groups of 32, scale s = 1.224 * rms
        (the optimal three-level quantiser of a Gaussian puts its levels
        there), a shift of +-0.125 drawn per group, level = clamp(round(x/s
        - shift) + 1, 0, 2), eight coordinates.
 3. Count how often each lattice code occurs, then smooth the counts: each
    code also earns SMOOTH (0.25) times the counts of the codes one level
    away in one coordinate, since a codebook point also serves the groups
    whose own code is missing and that it stands in for. Smoothing lowered
    the error of iq2_xs, iq2_s and iq3_s (iq3_s 0.170 -> 0.168 on Gaussian
    rows, 0.171 -> 0.167 on the model) and changed the others by less than
    the noise. Scaling each group by the candidate that would be best on the
    full lattice, instead of a random candidate, was tried too and gained
    nothing, so the cheaper random draw stays.
    Keep the most frequent codes that the fixed rows allow (a code below the
    last fixed leading row or above the last fixed trailing row, other than
    those rows, is barred; so is a code between the two trailing rows). Ties
    go to the smaller code so that the outcome does not depend on dictionary
    order.
 4. Sort the kept codes ascending: the grid index of a point is its rank.

The 2-bit grids are nested in spirit (a bigger grid keeps nearly every point
of a smaller one, since both are the top of the same ranking) but not by
construction: each one is drawn with the unit size of its own format.

Generated rule tables (no choice involved): the even-parity sign table, its
byte-mask expansions and the coordinate masks, and the GPU re-encoding of the
ternary grid.
"""

import math
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.join(HERE, '..', 'vorn', 'src', 'vorn-quants', 'iq-tables.cpp')

# Draws per grid: enough that the frequency ranking is stable far past the
# cut (the 2048th ternary point still occurs a few hundred times).
GROUPS = 60000
GAUSS_ONLY = True
SMOOTH = 0.25


def sample(rng, n):
    if GAUSS_ONLY or rng.random() < 0.5:
        return [rng.gauss(0.0, 1.0) for _ in range(n)]
    # Laplace with unit variance
    b = 1.0 / math.sqrt(2.0)
    out = []
    for _ in range(n):
        u = rng.random() - 0.5
        out.append(-b * math.copysign(1.0, u) * math.log(1.0 - 2.0 * abs(u)))
    return out


def round_half_even(v):
    return int(round(v))  # Python rounds halves to even, like the quantisers


def clamp(v, lo, hi):
    return lo if v < lo else hi if v > hi else v


def count_2bit(seed, unit, cand):
    rng = random.Random(seed)
    counts = {}
    for _ in range(GROUPS):
        x = sample(rng, unit)
        mag = [abs(v) for v in x]
        mx = max(mag)
        if mx <= 0.0:
            continue
        idv = (5.0 + 0.1 * rng.randint(-cand, cand)) / mx
        for p in range(unit // 8):
            code = 0
            for i in range(8):
                lv = clamp(round_half_even(0.5 * (idv * mag[8 * p + i] - 1.0)), 0, 2)
                code |= lv << (2 * i)
            counts[code] = counts.get(code, 0) + 1
    return counts


def count_3bit(seed, cand):
    rng = random.Random(seed)
    counts = {}
    for _ in range(GROUPS):
        x = sample(rng, 32)
        mag = [abs(v) for v in x]
        mx = max(mag)
        idv = (15.0 + 0.2 * rng.randint(-cand, cand)) / mx
        for p in range(8):
            code = 0
            for i in range(4):
                lv = clamp(round_half_even(0.5 * (idv * mag[4 * p + i] - 1.0)), 0, 7)
                code |= lv << (3 * i)
            counts[code] = counts.get(code, 0) + 1
    return counts


def count_1bit(seed):
    rng = random.Random(seed)
    counts = {}
    for _ in range(GROUPS):
        x = sample(rng, 32)
        rms = math.sqrt(sum(v * v for v in x) / 32.0)
        if rms <= 0.0:
            continue
        s = 1.224 * rms
        shift = 0.125 if rng.random() < 0.5 else -0.125
        for p in range(4):
            code = 0
            for i in range(8):
                lv = clamp(round_half_even(x[8 * p + i] / s - shift) + 1, 0, 2)
                code |= lv << (2 * i)
            counts[code] = counts.get(code, 0) + 1
    return counts


def valid_codes(bits, ncoord, maxlevel):
    out = []
    for c in range(1 << (bits * ncoord)):
        if all(((c >> (bits * i)) & ((1 << bits) - 1)) <= maxlevel for i in range(ncoord)):
            out.append(c)
    return out


def smooth(counts, bits, ncoord, maxlevel):
    """Each code's count plus SMOOTH times the counts of the codes one level
    away in one coordinate: a point is worth keeping also for the groups it
    serves as the nearest stand-in."""
    out = {}
    mask = (1 << bits) - 1
    for c, v in counts.items():
        out[c] = out.get(c, 0.0) + v
        for i in range(ncoord):
            lv = (c >> (bits * i)) & mask
            for nl in (lv - 1, lv + 1):
                if 0 <= nl <= maxlevel:
                    nc = (c & ~(mask << (bits * i))) | (nl << (bits * i))
                    out[nc] = out.get(nc, 0.0) + SMOOTH * v
    return out


def choose(name, n, counts, candidates, head, tail):
    """The n codes: the fixed head and tail rows plus the most frequent of the
    codes strictly between the last head row and the first tail row."""
    fixed = set(head) | set(tail)
    lo, hi = head[-1], tail[0]
    pool = [c for c in candidates if lo < c < hi and c not in fixed]
    pool.sort(key=lambda c: (-counts.get(c, 0), c))
    need = n - len(fixed)
    if len(pool) < need:
        raise SystemExit(f'{name}: only {len(pool)} candidates for {need} places')
    chosen = sorted(fixed | set(pool[:need]))
    assert len(chosen) == n and chosen[0] == 0
    assert chosen[:len(head)] == head and chosen[-len(tail):] == tail
    return chosen


def expand(code, bits, ncoord, levels, width):
    v = 0
    for i in range(ncoord):
        lv = (code >> (bits * i)) & ((1 << bits) - 1)
        v |= (levels[lv] & 0xff) << (8 * i)
    assert v < (1 << (8 * width))
    return v


def fmt_array(ctype, name, values, per_line, hexw):
    lines = [f'const {ctype} {name}[{len(values)}] = {{']
    for i in range(0, len(values), per_line):
        chunk = values[i:i + per_line]
        if hexw:
            lines.append('    ' + ', '.join(f'0x{v:0{hexw}x}' for v in chunk) + ',')
        else:
            lines.append('    ' + ', '.join(str(v) for v in chunk) + ',')
    lines.append('};')
    return '\n'.join(lines)


def main():
    out_path = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_OUT
    codes2 = valid_codes(2, 8, 2)
    codes3 = valid_codes(3, 4, 7)

    k256 = choose('kgrid_2bit_256', 256, smooth(count_2bit(101, 32, 6), 2, 8, 2), codes2, [0, 2, 5, 8], [43088, 43268])
    k512 = choose('kgrid_2bit_512', 512, smooth(count_2bit(102, 16, 9), 2, 8, 2), codes2, [0, 2, 5, 8], [43665, 43690])
    k1024 = choose('kgrid_2bit_1024', 1024, smooth(count_2bit(103, 16, 9), 2, 8, 2), codes2, [0, 2, 5], [43656, 43690])
    k1bit = choose('kgrid_1bit_2048', 2048, smooth(count_1bit(104), 2, 8, 2), codes2, [0, 2, 5], [43688, 43690])
    k3_256 = choose('kgrid_256', 256, smooth(count_3bit(105, 15), 3, 4, 7), codes3, [0, 2, 4, 9], [3924, 3992])
    k3_512 = choose('kgrid_512', 512, smooth(count_3bit(106, 9), 3, 4, 7), codes3, [0, 1, 2, 5], [3993, 4032])

    lv2 = [8, 25, 43]
    lv1 = [-1, 0, 1]
    lv3xxs = [4, 12, 20, 28, 36, 44, 52, 62]
    lv3s = [1, 3, 5, 7, 9, 11, 13, 15]

    iq2xxs = [expand(c, 2, 8, lv2, 8) for c in k256]
    iq2xs = [expand(c, 2, 8, lv2, 8) for c in k512]
    iq2s = [expand(c, 2, 8, lv2, 8) for c in k1024]
    iq1s = [expand(c, 2, 8, lv1, 8) for c in k1bit]
    iq3xxs = [expand(c, 3, 4, lv3xxs, 4) for c in k3_256]
    iq3s = [expand(c, 3, 4, lv3s, 4) for c in k3_512]

    iq1s_gpu = []
    for c in k1bit:
        v = 0
        for i in range(4):
            ci = lv1[(c >> (2 * i)) & 3]
            ci4 = lv1[(c >> (2 * (i + 4))) & 3]
            v += ((ci + 1) << (8 * i)) + ((ci4 + 1) << (8 * i + 4))
        iq1s_gpu.append(v)

    ksigns = [i | (128 if bin(i).count('1') % 2 else 0) for i in range(128)]
    ksigns64 = []
    keven = []
    for s in ksigns:
        a = b = 0
        for bit in range(8):
            neg = (s >> bit) & 1
            a |= (0xff if neg else 0x00) << (8 * bit)
            b |= (0xff if neg else 0x01) << (8 * bit)
        ksigns64.append(a)
        keven.append(b)
    kmask = [1 << i for i in range(8)]
    kvalues = [-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113]

    parts = [
        '// Generated by tools/gen-iq-tables.py: edit the script, not this file.',
        '//',
        '// The constant tables of the codebook formats. The CPU reference code, the',
        '// CPU dot products and the GPU shader source all read these values; a block',
        '// of an iq type decodes only with the codebook it was quantised against.',
        '',
        '#include "iq-tables.h"',
        '',
        'extern "C" {',
        '',
        '// Compressed codebooks: one 2-bit (3-bit) level per coordinate, ascending.',
        fmt_array('uint16_t', 'kgrid_2bit_256', k256, 12, 0),
        fmt_array('uint16_t', 'kgrid_2bit_512', k512, 12, 0),
        fmt_array('uint16_t', 'kgrid_2bit_1024', k1024, 12, 0),
        fmt_array('uint16_t', 'kgrid_1bit_2048', k1bit, 12, 0),
        fmt_array('uint16_t', 'kgrid_256', k3_256, 12, 0),
        fmt_array('uint16_t', 'kgrid_512', k3_512, 12, 0),
        '',
        '// Expanded codebooks: byte i is coordinate i.',
        fmt_array('uint64_t', 'iq2xxs_grid', iq2xxs, 4, 16),
        fmt_array('uint64_t', 'iq2xs_grid', iq2xs, 4, 16),
        fmt_array('uint64_t', 'iq2s_grid', iq2s, 4, 16),
        fmt_array('uint64_t', 'iq1s_grid', iq1s, 4, 16),
        fmt_array('uint32_t', 'iq1s_grid_gpu', iq1s_gpu, 8, 8),
        fmt_array('uint32_t', 'iq3xxs_grid', iq3xxs, 8, 8),
        fmt_array('uint32_t', 'iq3s_grid', iq3s, 8, 8),
        '',
        '// Sign tables: seven stored sign bits and an eighth that makes the count even.',
        fmt_array('uint8_t', 'ksigns_iq2xs', ksigns, 16, 0),
        fmt_array('uint8_t', 'kmask_iq2xs', kmask, 8, 0),
        fmt_array('uint64_t', 'ksigns64', ksigns64, 4, 16),
        fmt_array('uint64_t', 'keven_signs_q2xs', keven, 4, 16),
        '',
        fmt_array('int8_t', 'kvalues_iq4nl', kvalues, 16, 0),
        '',
        '}  // extern "C"',
        '',
    ]
    text = '\n'.join(parts)
    with open(out_path, 'w') as f:
        f.write(text)


if __name__ == '__main__':
    main()
