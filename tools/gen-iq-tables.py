#!/usr/bin/env python3
"""Writes vorn/src/vorn-quants/iq-tables.cpp, the constant tables of the
codebook ("iq") formats: six lattice codebooks in compressed and expanded
form, the sign tables and the 16 non-linear 4-bit levels.

    python3 tools/gen-iq-tables.py [output.cpp]
        writes the tables from the codebooks recorded in tools/iq-grids.txt
        (default output: the file above), after checking every fixed rule
    python3 tools/gen-iq-tables.py --search [GRID ...]
        designs the codebooks again (all six, or the named ones) and
        rewrites their entries in tools/iq-grids.txt

Both runs are byte-for-byte reproducible: pure Python, one fixed seed per
grid, no dependency beyond the standard library, ties always broken towards
the smaller code. The design takes five to ten minutes per grid on one core
(several grids can be designed at once in separate runs), far too long for
the test suite, so its outcome is recorded and the plain run, which the
test iq_tables_reproducible repeats, only checks and expands the record. Rerun --search and commit the record
and the table file together whenever the procedure below changes: a block
quantised against one codebook decodes only with that codebook, so a
changed grid is a new format.

What is fixed and what is ours
------------------------------
The tables' shape is fixed: the point counts (256, 512, 1024 for the 2-bit
magnitude grids, 2048 for the ternary grid, 256 and 512 for the 3-bit grids),
the level maps, strictly ascending codes with code 0 first, and a few rows at
either end of each table. Everything between those rows is chosen here. A
code below the last fixed leading row or above the last fixed trailing row,
other than those rows, can never be chosen; neither can a code between the
two trailing rows.

How the points are chosen
-------------------------
The aim is the lowest importance-weighted error of the formats' own
quantisers. A quantiser rounds each group of four or eight scaled magnitudes
to the lattice; when that point is not in the codebook it takes the best of
the few codebook points nearest to it, and that detour is where the error
of a codebook format comes from. The design has two stages.

 1. Starting grid: the lattice codes that groups round to most often.
    Groups of Gaussian weights are scaled the way the format's quantiser
    scales them (2-bit grids: id = (5 + 0.1 * is) / max|x| per unit of 32 or
    16 values, is drawn from the quantiser's candidate range; 3-bit grids:
    id = (15 + 0.2 * is) / max|x| per group of 32; ternary grid: scale
    1.224 * rms, the optimal three-level quantiser of a Gaussian, shift
    +-0.125), rounded per coordinate, counted, and each count also credited
    at SMOOTH (0.25) to the codes one level away in one coordinate, since a
    point serves the groups it stands in for. The most frequent codes the
    fixed rows allow are kept. (Tried and dropped: half Laplace draws, worse
    on Gaussian rows and on the model alike; scaling by the best candidate
    instead of a random one, no gain.)

    This ranking keeps a sharp ball of likely points. It is not the best
    codebook: a group just outside the ball pays for a long detour, while
    many points inside it are nearly redundant with their neighbours. On
    its own it left iq3_s at 0.149 relative weighted RMS error on the demo
    model against 0.122 for q3_K, and iq2_s at 0.228 against q2_K's 0.219.

 2. Refinement, ROUNDS rounds of two steps:
    a. Quantise training super-blocks with the current codebook exactly as
       the format's quantiser does: the same weights (importance times
       sqrt(s2 + x^2)), the same parity fix of the signs, the same scale
       candidates, the same neighbour lists of the search set (depth 1, 2
       or 3, ties included), the same final pass and rescale; the ternary
       grid with iq1_s's split search over the sorted values and its two
       shifted level sets. Training data: TRAIN_GAUSS super-blocks of
       Gaussian weights and the first TRAIN_ROWS rows of six weight
       matrices of the demo model (models/demo.en-f16.bin) that the
       benchmark does not measure (twice as many of both for the grids in
       TRAIN_LARGER), each super-block scaled to unit RMS,
       with log-normal column importance as activation energies have.
       The ternary grid also learns from PLAIN_TERNARY Gaussian super-blocks
       quantised without importance (weights x^2, as iq1_m does then).
       Even so the refined ternary grid serves iq1_m without importance
       worse than the frequency ranking did (relative RMS on Gaussian rows
       0.58 against 0.51; 0.59 when designed on weighted blocks alone),
       while every weighted figure improves. The 1-bit formats are meant to
       be used with an importance matrix (iq1_s cannot be quantised
       without one), so the weighted figures decide.
       Every group leaves its chosen scale and, per point, its values
       divided by that scale.
    b. With those scales held, the cost of a point is its importance-
       weighted squared error (times the scale squared) at its nearest
       codebook point, and the design is a facility-location problem over
       the lattice. Each point lists its K cheapest lattice codes (among
       those within MAXCHG coordinate steps of its per-coordinate best
       code) plus the code it was given in step a. A swap search then
       trades one codebook point for one outside code at a time: for the
       CANDIDATES outside codes that would save most if added, it finds the
       codebook point whose removal costs least given that addition (the
       exact net change, counting the points that move to the new code),
       and makes the best swap while it lowers the total; fixed rows are
       never removed. iq2_s lists only codes one step away (MAXCHG 1): its
       quantiser looks only at the codebook points nearest on the lattice
       (depth 1), so a cheaper code two steps away would never be taken
       when a one-step point exists; this lowered its held-out error by
       0.4 %. A wider list (K 40, three steps) or more candidates per swap
       (300) gained nothing measurable.
    Step a is repeated because the quantiser's choice of scale depends on
    the codebook it searches; four rounds leave the training error moving
    in the fourth digit.

    Why it works: the swap search moves points from the interior of the
    ball, where they are nearly redundant, to its shell, where they catch
    the groups that previously detoured far. Importance-weighted relative
    RMS error on the demo model's matrices the benchmark measures (none of
    them trained on), frequency ranking -> refined:
        iq1_s 0.419 -> 0.409   iq1_m 0.381 -> 0.369
        iq2_xxs 0.320 -> 0.301   iq2_xs 0.265 -> 0.252   iq2_s 0.228 -> 0.219
        iq3_xxs 0.204 -> 0.149   iq3_s 0.149 -> 0.115
    against q2_K 0.219 and q3_K 0.122; build/bench/bench-iq-quants prints
    the full table (Gaussian rows, plain and weighted).

The 2-bit grids are designed each for its own format (unit size, candidate
range, parity fix), so they are not nested. The ternary grid is designed
under iq1_s's quantiser (groups of 32, one shift per group); iq1_m shares
it.

Generated rule tables (no choice involved): the even-parity sign table, its
byte-mask expansions and the coordinate masks, and the GPU re-encoding of the
ternary grid.
"""

import heapq
import math
import os
import random
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.join(HERE, '..', 'vorn', 'src', 'vorn-quants', 'iq-tables.cpp')
RECORD = os.path.join(HERE, 'iq-grids.txt')
MODEL = os.path.join(HERE, '..', 'models', 'demo.en-f16.bin')

# Starting grid: draws per grid, enough that the frequency ranking is stable
# far past the cut (the 2048th ternary point still occurs a few hundred
# times).
GROUPS = 60000
GAUSS_ONLY = True
SMOOTH = 0.25

# Refinement.
ROUNDS = 4
TRAIN_GAUSS = 400
TRAIN_ROWS = 100
K = 24
CANDIDATES = 40
# iq2_s, the one grid still level with its K neighbour on the model, learns
# from twice the data: 0.2202 -> 0.2194 weighted on the model, and every
# other column of the benchmark a little lower too.
TRAIN_LARGER = {'kgrid_2bit_1024': (800, 200)}
# Ternary grid: Gaussian super-blocks quantised without importance, the way
# iq1_m quantises then (weights x^2), besides the weighted ones.
PLAIN_TERNARY = 200
# Matrices of the demo model the design may learn from; the benchmark
# measures others.
MODEL_TRAIN = ['encoder.blocks.1.mlp.0.weight', 'encoder.blocks.2.attn.key.weight',
               'decoder.blocks.0.attn.query.weight', 'decoder.blocks.1.cross_attn.value.weight',
               'decoder.blocks.2.mlp.0.weight', 'encoder.blocks.0.attn.out.weight']



# ------------------------------------------------------------ starting grid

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


# ------------------------------------------------------------- refinement


class Fmt:
    """What the design needs of one format's quantiser."""

    def __init__(self, bits, ncoord, maxlevel, unit, base, step, ncand, parity, f, thr, top, depth, maxchg):
        self.bits, self.ncoord, self.maxlevel, self.unit = bits, ncoord, maxlevel, unit
        self.base, self.step, self.ncand = base, step, ncand      # id = (base + step * is) / (top * max)
        self.parity, self.f, self.thr, self.top = parity, f, thr, top
        # depth: of the search set's neighbour lists; maxchg: how many
        # coordinates a listed code may differ in from a point's best code
        self.depth, self.maxchg = depth, maxchg
        self.mask = (1 << bits) - 1


# iq2_xxs starts its candidates from 3 times make_qp_quants' scale, about
# three quarters of the group's largest magnitude: top = 0.75.
FMT_IQ2_XXS = Fmt(2, 8, 2, 32, 5.0, 0.1, 6, True, 1.0, 1e-15, 0.75, 2, 2)
FMT_IQ2_XS = Fmt(2, 8, 2, 16, 5.0, 0.1, 9, True, 1.0, 1e-15, 1.0, 2, 2)
FMT_IQ2_S = Fmt(2, 8, 2, 16, 5.0, 0.1, 9, False, 2.0, 1e-8, 1.0, 1, 1)
FMT_IQ1_S = Fmt(2, 8, 2, 32, 0.0, 0.0, 0, False, 2.0, 1e-12, 1.0, 3, 2)
FMT_IQ3_XXS = Fmt(3, 4, 7, 32, 15.0, 0.2, 15, True, 2.0, 1e-8, 1.0, 2, 3)
FMT_IQ3_S = Fmt(3, 4, 7, 32, 15.0, 0.2, 9, False, 2.0, 0.0, 1.0, 3, 3)

IQ1_UP = (-0.875, 0.125, 1.125)
IQ1_DOWN = (-1.125, -0.125, 0.875)


def read_model_rows(path, names, max_rows):
    """The named half-precision matrices of a model file, up to max_rows rows each."""
    out = {}
    with open(path, 'rb') as f:
        f.read(48)
        nmel, nfft = struct.unpack('<2i', f.read(8))
        f.seek(nmel * nfft * 4, 1)
        nwords, = struct.unpack('<i', f.read(4))
        for _ in range(nwords):
            n, = struct.unpack('<I', f.read(4))
            f.seek(n, 1)
        while True:
            b = f.read(12)
            if len(b) < 12:
                break
            nd, nl, ft = struct.unpack('<3i', b)
            ne = struct.unpack('<%di' % nd, f.read(4 * nd))
            name = f.read(nl).decode()
            n = 1
            for e in ne:
                n *= e
            nbytes = n * (2 if ft == 1 else 4)
            if name in names and nd == 2 and ft == 1 and ne[0] % 256 == 0:
                rows = min(ne[1], max_rows)
                data = f.read(ne[0] * rows * 2)
                f.seek(nbytes - len(data), 1)
                vals = struct.unpack('<%de' % (ne[0] * rows), data)
                out[name] = [list(vals[r * ne[0]:(r + 1) * ne[0]]) for r in range(rows)]
            else:
                f.seek(nbytes, 1)
    return [out[n] for n in names if n in out]


def lognormal(rng, n):
    return [math.exp(rng.gauss(0.0, 1.0)) for _ in range(n)]


def training_blocks(seed, plain, ngauss, nrows):
    """Super-blocks of 256 values scaled to unit RMS, each with its importance
    (None for the first `plain` ones: quantised without importance)."""
    if not os.path.exists(MODEL):
        raise SystemExit(f'the design needs the demo model at {MODEL}')
    rng = random.Random(seed)
    blocks = []
    for _ in range(plain):
        blocks.append(([rng.gauss(0.0, 1.0) for _ in range(256)], None))
    for _ in range(ngauss):
        blocks.append(([rng.gauss(0.0, 1.0) for _ in range(256)], lognormal(rng, 256)))
    for mat in read_model_rows(MODEL, MODEL_TRAIN, nrows):
        imp = lognormal(rng, len(mat[0]))
        for row in mat:
            for s in range(0, len(row), 256):
                x = row[s:s + 256]
                rms = math.sqrt(sum(v * v for v in x) / 256)
                if rms > 0:
                    blocks.append(([v / rms for v in x], imp[s:s + 256]))
    return blocks


def code_levels(F, c):
    return [(c >> (F.bits * i)) & F.mask for i in range(F.ncoord)]


class Grid:
    """A codebook and the neighbour lists of its search set, built on demand."""

    def __init__(self, F, codes):
        self.F = F
        self.codes = codes
        self.set = set(codes)
        self.pts = [[2 * l + 1 for l in code_levels(F, c)] for c in codes]
        self.nb = {}

    def neighbours(self, u):
        r = self.nb.get(u)
        if r is None:
            p = [2 * l + 1 for l in code_levels(self.F, u)]
            d = sorted((sum((a - b) * (a - b) for a, b in zip(g, p)), k) for k, g in enumerate(self.pts))
            r = []
            seen = 0
            cur = None
            for dist, k in d:
                if dist != cur:
                    if seen == self.F.depth:
                        break
                    cur = dist
                    seen += 1
                r.append(self.codes[k])
            self.nb[u] = r
        return r

    def nearest(self, u, scale, xs, ws, vals):
        """The listed point of least weighted error (the earliest on a tie)."""
        best = None
        for c in self.neighbours(u):
            lv = code_levels(self.F, c)
            s = 0.0
            for i in range(self.F.ncoord):
                e = scale * vals[lv[i]] - xs[i]
                s += ws[i] * e * e
            if best is None or s < best[0]:
                best = (s, c, lv)
        return best[1], best[2]


def round_point(F, G, idv, scale, mag, rootw, vals):
    code = 0
    L = []
    for i in range(F.ncoord):
        l = clamp(round_half_even(0.5 * (idv * mag[i] - 1.0)), 0, F.maxlevel)
        L.append(l)
        code |= l << (F.bits * i)
    if code in G.set:
        return code, L
    return G.nearest(code, scale, mag, rootw, vals)


def simulate_magnitudes(F, G, blocks):
    """Quantises the blocks as a 2-bit or 3-bit magnitude format does with
    codebook G: per point (magnitudes / scale, importance, scale^2, chosen
    code, level values), and the relative weighted RMS error."""
    vals = [2 * l + 1 for l in range(F.maxlevel + 1)]
    out = []
    err = energy = 0.0
    npts = F.unit // F.ncoord
    for x, qw in blocks:
        s2 = F.f * sum(v * v for v in x) / 256.0
        for u0 in range(0, 256, F.unit):
            xu = x[u0:u0 + F.unit]
            wq = qw[u0:u0 + F.unit]
            weight = [wq[i] * math.sqrt(s2 + xu[i] * xu[i]) for i in range(F.unit)]
            rootw = [math.sqrt(w) for w in weight]
            mag = [abs(v) for v in xu]
            e0 = sum(wq[i] * xu[i] * xu[i] for i in range(F.unit))
            energy += e0
            if F.parity:
                for r in range(0, F.unit, 8):
                    if sum(1 for v in xu[r:r + 8] if v < 0) & 1:
                        j = min(range(r, r + 8), key=lambda j: (weight[j] * xu[j] * xu[j], j))
                        mag[j] = -mag[j]
            mx = max(mag)
            if not mx > F.thr:
                err += e0
                continue
            top = F.top * mx
            best = 0.0
            scale = None

            def levels(idv, sc):
                L = []
                codes = []
                for p in range(npts):
                    sl = slice(F.ncoord * p, F.ncoord * (p + 1))
                    c, lv = round_point(F, G, idv, sc, mag[sl], rootw[sl], vals)
                    L += lv
                    codes.append(c)
                sqx = sum(weight[i] * mag[i] * vals[L[i]] for i in range(F.unit))
                sq2 = sum(weight[i] * vals[L[i]] ** 2 for i in range(F.unit))
                return L, codes, sqx, sq2

            for cand in range(-F.ncand, F.ncand + 1):
                idv = (F.base + F.step * cand) / top
                _, _, sqx, sq2 = levels(idv, 1.0 / idv)
                if sq2 > 0 and sqx * sqx > best * sq2:
                    scale = sqx / sq2
                    best = scale * sqx
            if scale is None or scale <= 0:
                err += e0
                continue
            L, codes, sqx, sq2 = levels(1.0 / scale, scale)
            if sq2 > 0 and sqx > 0:
                scale = sqx / sq2
            for i in range(F.unit):
                e = mag[i] - scale * vals[L[i]]
                err += wq[i] * e * e
            for p in range(npts):
                sl = slice(F.ncoord * p, F.ncoord * (p + 1))
                out.append(([m / scale for m in mag[sl]], wq[sl], scale * scale, codes[p], vals))
    return out, math.sqrt(err / energy)


def simulate_ternary(F, G, blocks):
    """The same for the ternary grid under iq1_s's quantiser."""
    out = []
    err = energy = 0.0
    for x, qw in blocks:
        s2 = F.f * sum(v * v for v in x) / 256.0
        for u0 in range(0, 256, 32):
            xu = x[u0:u0 + 32]
            if qw is None:
                # iq1_m without importance weighs each value by x^2
                wq = [1.0] * 32
                weight = [v * v for v in xu]
            else:
                wq = qw[u0:u0 + 32]
                weight = [wq[i] * math.sqrt(s2 + xu[i] * xu[i]) for i in range(32)]
            e0 = sum(wq[i] * xu[i] * xu[i] for i in range(32))
            energy += e0
            mx = max(abs(v) for v in xu)
            order = sorted(range(32), key=lambda i: (xu[i], i))
            S = [0.0]
            W = [0.0]
            for i in order:
                S.append(S[-1] + weight[i] * xu[i])
                W.append(W[-1] + weight[i])
            best = -3.4028235e38
            scale = mx
            split = None
            for i1 in range(33):
                for i2 in range(i1, 33):
                    for t, sh in ((IQ1_UP, 1), (IQ1_DOWN, -1)):
                        sqx = S[i1] * t[0] + (S[i2] - S[i1]) * t[1] + (S[32] - S[i2]) * t[2]
                        sq2 = W[i1] * t[0] ** 2 + (W[i2] - W[i1]) * t[1] ** 2 + (W[32] - W[i2]) * t[2] ** 2
                        if sq2 > 0 and sqx * sqx > best * sq2:
                            scale = sqx / sq2
                            best = scale * sqx
                            split = (i1, i2, sh)
            if split is None or mx < F.thr:
                err += e0
                continue
            i1, i2, sh = split
            L = [0] * 32
            for j, i in enumerate(order):
                L[i] = 0 if j < i1 else 1 if j < i2 else 2
            if scale < 0:
                L = [2 - l for l in L]
                scale = -scale
                sh = -sh
            vals = IQ1_UP if sh == 1 else IQ1_DOWN
            codes = []
            Lf = []
            on = True
            for p in range(4):
                lv = L[8 * p:8 * p + 8]
                c = sum(l << (2 * i) for i, l in enumerate(lv))
                if c not in G.set:
                    c, lv = G.nearest(c, scale, xu[8 * p:8 * p + 8], weight[8 * p:8 * p + 8], vals)
                    on = False
                codes.append(c)
                Lf += lv
            if not on:
                sqx = sum(weight[i] * vals[Lf[i]] * xu[i] for i in range(32))
                sq2 = sum(weight[i] * vals[Lf[i]] ** 2 for i in range(32))
                if sqx > 0 and sq2 > 0:
                    scale = sqx / sq2
            for i in range(32):
                e = xu[i] - scale * vals[Lf[i]]
                err += wq[i] * e * e
            for p in range(4):
                out.append(([v / scale for v in xu[8 * p:8 * p + 8]], wq[8 * p:8 * p + 8], scale * scale, codes[p],
                            vals))
    return out, math.sqrt(err / energy)


def cheapest_codes(F, t, w, mult, vals):
    """The K cheapest lattice codes of one scaled point among those at most
    MAXCHG coordinates away from its per-coordinate best: [(cost, code)]."""
    opts = []
    base = 0.0
    code0 = 0
    for i in range(F.ncoord):
        costs = sorted((w[i] * (t[i] - vals[l]) ** 2, l) for l in range(F.maxlevel + 1))
        c0, l0 = costs[0]
        base += c0
        code0 |= l0 << (F.bits * i)
        opts.append([(c - c0, l) for c, l in costs[1:3]])
    sh = [F.bits * i for i in range(F.ncoord)]
    singles = [(d, i, l) for i in range(F.ncoord) for d, l in opts[i]]
    res = [(base, code0)]

    def extend(start, code, cost, depth, last):
        for a in range(start, len(singles)):
            d, i, l = singles[a]
            if i <= last:
                continue
            c = (code & ~(F.mask << sh[i])) | (l << sh[i])
            res.append((cost + d, c))
            if depth > 1:
                extend(a + 1, c, cost + d, depth - 1, i)

    extend(0, code0, base, F.maxchg, -1)
    return [(c * mult, code) for c, code in heapq.nsmallest(K, res)]


def point_cost(F, t, w, mult, code, vals):
    s = 0.0
    for i in range(F.ncoord):
        s += w[i] * (t[i] - vals[(code >> (F.bits * i)) & F.mask]) ** 2
    return s * mult


def swap_search(F, grid, fixed, allowed, pts, log):
    """Trades codebook points for outside codes while the total cost falls."""
    inG = set(grid)
    plist = []
    for t, w, mult, chosen, vals in pts:
        lst = cheapest_codes(F, t, w, mult, vals)
        if all(c != chosen for _, c in lst):
            lst.append((point_cost(F, t, w, mult, chosen, vals), chosen))
        plist.append(lst)
    # A point whose list holds no codebook point is costed at twice its
    # dearest listed code: an estimate, it has to detour further.
    fallback = [2.0 * max(c for c, _ in lst) for lst in plist]
    cpts = {}
    for p, lst in enumerate(plist):
        for c, code in lst:
            cpts.setdefault(code, []).append((p, c))
    n = len(plist)
    b1 = [0.0] * n   # cost at the nearest codebook point
    a1 = [-1] * n    # that point
    b2 = [0.0] * n   # cost at the second nearest

    def recompute(p):
        x1 = x2 = fallback[p]
        g1 = -1
        for c, code in plist[p]:
            if code in inG:
                if c < x1:
                    x2, x1, g1 = x1, c, code
                elif c < x2:
                    x2 = c
        b1[p], a1[p], b2[p] = x1, g1, x2

    for p in range(n):
        recompute(p)
    loss = {}   # what removing a codebook point costs
    for p in range(n):
        if a1[p] >= 0:
            loss[a1[p]] = loss.get(a1[p], 0.0) + b2[p] - b1[p]
    gain = {}   # what adding a code saves
    for code in sorted(cpts):
        gain[code] = sum(b1[p] - c for p, c in cpts[code] if c < b1[p])
    log(f'    cost {sum(b1):.6g}')
    removable = sorted(g for g in grid if g not in fixed)
    outside = sorted(c for c in cpts if c in allowed)
    swaps = 0
    while True:
        best = (0.0, None, None)
        for c in heapq.nlargest(CANDIDATES, (c for c in outside if c not in inG), key=lambda c: (gain[c], -c)):
            # Removing g sends its points to min(second, c); loss(g) and
            # gain(c) together counted them at second + min(0, c - first).
            corr = {}
            for p, cc in cpts[c]:
                g = a1[p]
                if g >= 0:
                    corr[g] = corr.get(g, 0.0) + (b2[p] - b1[p]) + min(0.0, cc - b1[p]) - (min(b2[p], cc) - b1[p])
            bl, bg = min((loss.get(g, 0.0) - corr.get(g, 0.0), g) for g in removable)
            delta = bl - gain[c]
            if delta < best[0] - 1e-12 * (1.0 + abs(best[0])):
                best = (delta, c, bg)
        if best[1] is None:
            break
        _, c, g = best
        affected = sorted(set(p for p, _ in cpts.get(g, [])) | set(p for p, _ in cpts[c]))
        inG.discard(g)
        inG.add(c)
        removable.remove(g)
        removable.append(c)
        removable.sort()
        for p in affected:
            if a1[p] >= 0:
                loss[a1[p]] -= b2[p] - b1[p]
            old = b1[p]
            recompute(p)
            if a1[p] >= 0:
                loss[a1[p]] = loss.get(a1[p], 0.0) + b2[p] - b1[p]
            if old != b1[p]:
                for cc, code in plist[p]:
                    gain[code] += max(0.0, b1[p] - cc) - max(0.0, old - cc)
        swaps += 1
    log(f'    {swaps} swaps, cost {sum(b1):.6g}')
    return sorted(inG)


def refine(name, F, start, head, tail, seed, log):
    fixed = set(head) | set(tail)
    lo, hi = head[-1], tail[0]
    allowed = set(c for c in range(1 << (F.bits * F.ncoord))
                  if lo < c < hi and c not in fixed and max(code_levels(F, c)) <= F.maxlevel)
    ngauss, nrows = TRAIN_LARGER.get(name, (TRAIN_GAUSS, TRAIN_ROWS))
    blocks = training_blocks(seed, PLAIN_TERNARY if F is FMT_IQ1_S else 0, ngauss, nrows)
    simulate = simulate_ternary if F is FMT_IQ1_S else simulate_magnitudes
    grid = start
    for r in range(ROUNDS):
        pts, e = simulate(F, Grid(F, grid), blocks)
        log(f'  {name} round {r}: training error {e:.4f}')
        grid = swap_search(F, grid, fixed, allowed, pts, log)
    _, e = simulate(F, Grid(F, grid), blocks)
    log(f'  {name}: training error {e:.4f}')
    return grid


# name, points, fixed leading rows, fixed trailing rows, format, starting
# ranking (seed, ...), refinement seed
GRIDS = [
    ('kgrid_2bit_256', 256, [0, 2, 5, 8], [43088, 43268], FMT_IQ2_XXS,
     lambda: smooth(count_2bit(101, 32, 6), 2, 8, 2), 201),
    ('kgrid_2bit_512', 512, [0, 2, 5, 8], [43665, 43690], FMT_IQ2_XS,
     lambda: smooth(count_2bit(102, 16, 9), 2, 8, 2), 202),
    ('kgrid_2bit_1024', 1024, [0, 2, 5], [43656, 43690], FMT_IQ2_S,
     lambda: smooth(count_2bit(103, 16, 9), 2, 8, 2), 203),
    ('kgrid_1bit_2048', 2048, [0, 2, 5], [43688, 43690], FMT_IQ1_S,
     lambda: smooth(count_1bit(104), 2, 8, 2), 204),
    ('kgrid_256', 256, [0, 2, 4, 9], [3924, 3992], FMT_IQ3_XXS,
     lambda: smooth(count_3bit(105, 15), 3, 4, 7), 205),
    ('kgrid_512', 512, [0, 1, 2, 5], [3993, 4032], FMT_IQ3_S,
     lambda: smooth(count_3bit(106, 9), 3, 4, 7), 206),
]


def design(spec, log):
    name, n, head, tail, F, ranking, seed = spec
    cands = valid_codes(F.bits, F.ncoord, F.maxlevel)
    start = choose(name, n, ranking(), cands, head, tail)
    return refine(name, F, start, head, tail, seed, log)


# ------------------------------------------------------------- the record


def read_record():
    grids = {}
    with open(RECORD) as f:
        toks = [t for line in f if not line.startswith('#') for t in line.split()]
    i = 0
    while i < len(toks):
        name, n = toks[i], int(toks[i + 1])
        grids[name] = [int(v) for v in toks[i + 2:i + 2 + n]]
        i += 2 + n
    return grids


def write_record(grids):
    lines = ['# Codebooks designed by tools/gen-iq-tables.py --search (see its header);',
             '# the plain run of the script expands them into iq-tables.cpp.',
             '# Per grid: its name, its number of codes, the codes in ascending order.']
    for spec in GRIDS:
        codes = grids[spec[0]]
        lines.append(f'{spec[0]} {len(codes)}')
        for i in range(0, len(codes), 16):
            lines.append(' '.join(str(c) for c in codes[i:i + 16]))
    with open(RECORD, 'w') as f:
        f.write('\n'.join(lines) + '\n')


def check(spec, codes):
    """Every fixed rule of a compressed table."""
    name, n, head, tail, F = spec[:5]
    if len(codes) != n:
        raise SystemExit(f'{name}: {len(codes)} codes, not {n}')
    if any(b <= a for a, b in zip(codes, codes[1:])):
        raise SystemExit(f'{name}: codes not strictly ascending')
    if codes[:len(head)] != head or codes[-len(tail):] != tail:
        raise SystemExit(f'{name}: the fixed first and last rows do not hold')
    for c in codes:
        if c >= 1 << (F.bits * F.ncoord) or max(code_levels(F, c)) > F.maxlevel:
            raise SystemExit(f'{name}: code {c} is not a lattice point of the grid')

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
    args = sys.argv[1:]
    if args and args[0] == '--search':
        names = args[1:] or [spec[0] for spec in GRIDS]
        unknown = [n for n in names if n not in [spec[0] for spec in GRIDS]]
        if unknown:
            raise SystemExit(f'no grid named {unknown[0]}')
        for spec in GRIDS:
            if spec[0] not in names:
                continue
            codes = design(spec, lambda s: print(s, flush=True))
            check(spec, codes)
            # Read the record again just before writing: several grids may
            # be designed at once in separate processes.
            grids = read_record() if os.path.exists(RECORD) else {}
            grids[spec[0]] = codes
            if all(s[0] in grids for s in GRIDS):
                write_record(grids)
        return
    out_path = args[0] if args else DEFAULT_OUT
    grids = read_record()
    for spec in GRIDS:
        if spec[0] not in grids:
            raise SystemExit(f'{RECORD}: no codes for {spec[0]}')
        check(spec, grids[spec[0]])
    k256 = grids['kgrid_2bit_256']
    k512 = grids['kgrid_2bit_512']
    k1024 = grids['kgrid_2bit_1024']
    k1bit = grids['kgrid_1bit_2048']
    k3_256 = grids['kgrid_256']
    k3_512 = grids['kgrid_512']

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
