/*
 * Encodes rows of floats into packed 256-value blocks and decodes them again. An encoder splits a
 * block into groups of 16 or 32, lets a search routine fit a scale (and for some formats an
 * offset) to each group, then quantizes those group scales against a block-wide factor stored as a
 * half. It next rounds the values a second time, against the scale that the stored bytes really
 * give, and packs the bits. That order matters: the second rounding must see the rounded half,
 * because the decoder does. Blocks start zeroed since the packing mostly ORs bits in, and a row
 * length that is not a multiple of 256 loses its tail.
 */
#pragma once

// Plain second implementation of the super-block formats and their scale
// searches, written from their descriptions with int levels and byte arrays.

#include "plain-quants.h"

namespace plain {

// Result of a search. From scale_min a value reads back as scale * L - offset, so offset is the
// negated minimum. The signed searches leave offset at 0 and add nmax to L, so there a value is
// scale * (L - nmax).
struct fit { float scale; float offset; std::vector<int> L; };

inline float err_of(float diff, bool squared) { return squared ? diff * diff : std::fabs(diff); }

// Fits x to scale * l + mn with l in 0..nmax and mn at most 0. It starts from the plain range,
// then tries nstep + 1 other inverse scales, solving a weighted least-squares line for each set of
// rounded levels and keeping the one with the lowest error. Needs n of at least 1, as x[0] is read
// first.
inline fit scale_min(const float * x, const float * w, int n, int nmax, float rmin, float rdelta, int nstep,
                     bool squared) {
    fit r{0, 0, std::vector<int>(n, 0)};
    float mn = x[0], mx = x[0], sw = 0, sx = 0;
    for (int i = 0; i < n; i++) {
        if (x[i] < mn) mn = x[i];
        if (x[i] > mx) mx = x[i];
        sw = sw + w[i];
        sx = sx + w[i] * x[i];
    }
    // The offset is stored unsigned, so a group lying wholly above zero is fitted from 0 instead
    // of from its minimum.
    if (mn > 0) mn = 0;
    // Avoids dividing by zero. After the clamp this happens for an all-zero group or one holding a
    // single negative value: sixteen times -2 gives offset 2, scale 0 and levels 0, which reads
    // back as -2.
    if (mx == mn) { r.offset = -mn; return r; }
    float iscale = (float) nmax / (mx - mn);
    float scale = 1 / iscale;
    float best = 0;
    for (int i = 0; i < n; i++) {
        r.L[i] = clampi(rhe(iscale * (x[i] - mn)), 0, nmax);
        best = best + w[i] * err_of(scale * (float) r.L[i] + mn - x[i], squared);
    }
    for (int is = 0; is <= nstep; is++) {
        // Candidate level count relative to nmax. With rmin -0.9, rdelta 0.05 and nstep 36, f runs
        // from -0.9 to 0.9, so for nmax 3 the range is cut into 2.1 to 3.9 steps.
        const float f = std::fmaf(rdelta, (float) is, rmin);
        iscale = (f + (float) nmax) / (mx - mn);
        std::vector<int> l(n);
        float s_l = 0, s_l2 = 0, s_xl = 0;
        for (int i = 0; i < n; i++) {
            l[i] = clampi(rhe(iscale * (x[i] - mn)), 0, nmax);
            s_l = s_l + w[i] * (float) l[i];
            s_l2 = s_l2 + w[i] * (float) l[i] * (float) l[i];
            s_xl = s_xl + w[i] * (float) l[i] * x[i];
        }
        // Determinant of the two normal equations. It is zero when the levels are all equal, where
        // no slope can be solved; the negated test skips NaN as well.
        const float D = sw * s_l2 - s_l * s_l;
        if (!(D > 0)) continue;
        float ts = (sw * s_xl - sx * s_l) / D;
        float tm = (s_l2 * sx - s_l * s_xl) / D;
        // A positive minimum cannot be stored, so the line is forced through zero and the scale
        // alone is solved again.
        if (tm > 0) { tm = 0; ts = s_xl / s_l2; }
        float cur = 0;
        for (int i = 0; i < n; i++) cur = cur + w[i] * err_of(ts * (float) l[i] + tm - x[i], squared);
        // Ties keep the earlier candidate. Since mn is replaced here while mx stays, later steps
        // derive both their inverse scale and their levels from the accepted minimum, so the order
        // of the steps affects the result.
        if (cur < best) { r.L = l; best = cur; scale = ts; mn = tm; }
    }
    r.scale = scale;
    r.offset = -mn;
    return r;
}

// Stored levels l + nmax (0 for a group below the threshold).
inline fit signed_scale(const float * x, const float * w, int n, int nmax) {
    fit r{0, 0, std::vector<int>(n, 0)};
    float amax = 0, max = 0;
    // max keeps the sign of the value with the largest magnitude; the first one wins a tie.
    for (int i = 0; i < n; i++) if (std::fabs(x[i]) > amax) { amax = std::fabs(x[i]); max = x[i]; }
    if (amax < 1e-15f) return r;
    // Rounds the group for one inverse scale and fills the sums for a least-squares scale slx /
    // sl2. Without w, the square of the value serves as its weight.
    auto levels = [&](float iscale, float * slx, float * sl2) {
        std::vector<int> l(n);
        *slx = 0; *sl2 = 0;
        for (int i = 0; i < n; i++) {
            l[i] = clampi(rhe(iscale * x[i]), -nmax, nmax - 1);
            const float ww = w ? w[i] : x[i] * x[i];
            *slx = *slx + ww * x[i] * (float) l[i];
            *sl2 = *sl2 + ww * (float) l[i] * (float) l[i];
        }
        return l;
    };
    float sumlx, suml2;
    // The negative sign sends the largest value to -nmax, the side with one level more. With nmax
    // 4 and max 2, iscale is -2, the value 2 becomes -4, and the scale comes out negative.
    std::vector<int> l = levels((float) -nmax / max, &sumlx, &suml2);
    for (int i = 0; i < n; i++) r.L[i] = l[i] + nmax;
    float scale = suml2 != 0 ? sumlx / suml2 : 0;
    // sumlx² / suml2 is the part of the weighted square sum that the fit explains, so the largest
    // value means the smallest squared error and no error needs to be computed.
    float best = scale * sumlx;
    for (int is = -9; is <= 9; is++) {
        if (!is) continue;
        const float iscale = -std::fmaf(0.1f, (float) is, (float) nmax) / max;
        l = levels(iscale, &sumlx, &suml2);
        // The same measure with the division multiplied out, which is why suml2 must be positive.
        if (suml2 > 0 && sumlx * sumlx > best * suml2) {
            for (int i = 0; i < n; i++) r.L[i] = l[i] + nmax;
            scale = sumlx / suml2;
            best = scale * sumlx;
        }
    }
    r.scale = scale;
    return r;
}

// Signed fit that improves levels one at a time instead of trying several scales. Running sums
// describe the present levels, and a value moves only when that raises sumlx² / suml2. The weights
// are the squared values, and a group below the threshold keeps scale 0 and stored levels 0.
inline fit signed_refined(const float * x, int n, int nmax) {
    fit r{0, 0, std::vector<int>(n, 0)};
    float amax = 0, max = 0;
    for (int i = 0; i < n; i++) if (std::fabs(x[i]) > amax) { amax = std::fabs(x[i]); max = x[i]; }
    if (amax < 1e-15f) return r;
    std::vector<int> L(n);
    float sumlx = 0, suml2 = 0;
    const float iscale = (float) -nmax / max;
    for (int i = 0; i < n; i++) {
        L[i] = clampi(rhe(iscale * x[i]), -nmax, nmax - 1);
        const float w = x[i] * x[i];
        sumlx = sumlx + w * x[i] * (float) L[i];
        suml2 = suml2 + w * (float) L[i] * (float) L[i];
    }
    for (int pass = 0; pass < 5; pass++) {
        bool changed = false;
        for (int i = 0; i < n; i++) {
            const float w = x[i] * x[i];
            // Takes value i out of the sums. The others then suggest the scale slx / sl2, and x[i]
            // divided by that is the level to try.
            float slx = sumlx - w * x[i] * (float) L[i];
            if (!(slx > 0)) continue;
            float sl2 = suml2 - w * (float) L[i] * (float) L[i];
            const int nl = clampi(rhe(x[i] * sl2 / slx), -nmax, nmax - 1);
            if (nl == L[i]) continue;
            slx = slx + w * x[i] * (float) nl;
            sl2 = sl2 + w * (float) nl * (float) nl;
            // Compares slx² / sl2 with sumlx² / suml2, cross-multiplied. On success the level and
            // both sums must change together, or the next value would be judged against stale
            // sums.
            if (sl2 > 0 && slx * slx * suml2 > sumlx * sumlx * sl2) {
                L[i] = nl; sumlx = slx; suml2 = sl2; changed = true;
            }
        }
        if (!changed) break;
    }
    for (int i = 0; i < n; i++) r.L[i] = L[i] + nmax;
    r.scale = suml2 > 0 ? sumlx / suml2 : 0;
    return r;
}

// Fits non-negative numbers, here group scales or offsets, to levels 0..nmax with no offset. It
// first picks the best of nine inverse scales by weighted squared error, then refines single
// levels as signed_refined does. Without an entry of at least 1e-15 it returns scale 0 and levels
// 0.
inline fit qp(const float * x, const float * qw, int n, int nmax) {
    fit r{0, 0, std::vector<int>(n, 0)};
    float max = 0;
    for (int i = 0; i < n; i++) if (x[i] > max) max = x[i];
    if (max < 1e-15f) return r;
    float iscale = (float) nmax / max;
    float best = 0;
    for (int i = 0; i < n; i++) {
        // The mask keeps the level to one byte, as it would be if stored in a uint8_t.
        const int l = rhe(iscale * x[i]) & 255;
        const float diff = x[i] - (float) l / iscale;
        best = best + qw[i] * diff * diff;
    }
    for (int is = -4; is <= 4; is++) {
        if (!is) continue;
        // Steps of 0.1 around nmax; for nmax 15 the largest entry is aimed at 14.6 to 15.4. The
        // min below holds the levels at nmax for the larger ones.
        const float isc = std::fmaf(0.1f, (float) is, (float) nmax) / max;
        float mse = 0;
        for (int i = 0; i < n; i++) {
            const int l = std::min(nmax, rhe(isc * x[i]));
            const float diff = x[i] - (float) l / isc;
            mse = mse + qw[i] * diff * diff;
        }
        // Only the inverse scale is remembered, so the levels are rounded afresh from the winner
        // below.
        if (mse < best) { best = mse; iscale = isc; }
    }
    std::vector<int> L(n);
    float sumlx = 0, suml2 = 0;
    for (int i = 0; i < n; i++) {
        L[i] = std::min(nmax, rhe(iscale * x[i])) & 255;
        sumlx = sumlx + qw[i] * x[i] * (float) L[i];
        suml2 = suml2 + qw[i] * (float) L[i] * (float) L[i];
    }
    for (int pass = 0; pass < 5; pass++) {
        bool changed = false;
        for (int i = 0; i < n; i++) {
            const float w = qw[i];
            float slx = sumlx - w * x[i] * (float) L[i];
            float sl2 = suml2 - w * (float) L[i] * (float) L[i];
            // Both sums drop to zero when this entry carries the only nonzero level; there is then
            // no scale from the others to divide by.
            if (!(slx > 0 && sl2 > 0)) continue;
            const int nl = std::min(nmax, rhe(x[i] * sl2 / slx));
            if (nl == L[i]) continue;
            slx = slx + w * x[i] * (float) nl;
            sl2 = sl2 + w * (float) nl * (float) nl;
            if (slx * slx * suml2 > sumlx * sumlx * sl2) {
                L[i] = nl; sumlx = slx; suml2 = sl2; changed = true;
            }
        }
        if (!changed) break;
    }
    r.L = L;
    r.scale = suml2 > 0 ? sumlx / suml2 : 0;
    return r;
}

inline float sumsq(const float * x, int n) {
    float s = 0;
    for (int i = 0; i < n; i++) s = s + x[i] * x[i];
    return s;
}

// value v = 128h + 32s + t: bits 2s of byte 32h + t
inline void pack2(const int * L, uint8_t * qs) {
    // ORs into qs, so its 64 bytes must start at zero. Value 170 has h 1, s 1 and t 10: it lands
    // in byte 42, shifted left by 2.
    for (int v = 0; v < 256; v++) qs[32 * (v / 128) + v % 32] |= (uint8_t) ((L[v] & 3) << (2 * ((v % 128) / 32)));
}

// ---------------------------------------------------------------- q2_K

inline bytes q2_K(const float * src, int64_t nrows, int64_t n_per_row, const float * qw) {
    // An 84-byte block holds 16 group bytes (scale level in the low nibble, offset level in the
    // high one), 64 bytes of 2-bit levels, then the half scale at 80 and the half offset scale at
    // 82. A null qw selects the simpler fit without outside weights.
    bytes out;
    for (int64_t r = 0; r < nrows; r++) {
        for (int64_t b = 0; b < n_per_row / 256; b++) {
            const float * x = src + r * n_per_row + 256 * b;
            bytes blk(84, 0);
            int L[256];
            float sc[16], mn[16], sw[16];
            // Mean square of the block. It keeps the weight of a small value above zero in a block
            // that is not all zero, provided its qw entry is positive.
            const float sigma2 = qw ? sumsq(x, 256) / 256 : 0;
            for (int j = 0; j < 16; j++) {
                float w[16];
                sw[j] = 0;
                for (int i = 0; i < 16; i++) {
                    const float v = x[16 * j + i];
                    // qw is indexed without the row number, so one row of weights serves all rows.
                    w[i] = qw ? qw[256 * b + 16 * j + i] * std::sqrt(std::fmaf(v, v, sigma2)) : std::fabs(v);
                    // The summed weights of a group later weigh its scale and offset in qp, so
                    // heavier groups count more there.
                    sw[j] = sw[j] + w[i];
                }
                const fit f = qw ? scale_min(x + 16 * j, w, 16, 3, -0.9f, 0.05f, 36, true)
                                 : scale_min(x + 16 * j, w, 16, 3, -0.5f, 0.1f, 15, false);
                sc[j] = f.scale;
                mn[j] = f.offset;
                for (int i = 0; i < 16; i++) L[16 * j + i] = f.L[i];
            }
            uint16_t hd, hm;
            if (qw) {
                const fit fs = qp(sc, sw, 16, 15), fm = qp(mn, sw, 16, 15);
                hd = half_of(fs.scale);
                hm = half_of(fm.scale);
                for (int j = 0; j < 16; j++) blk[j] = (uint8_t) (fs.L[j] | fm.L[j] << 4);
            } else {
                float ms = 0, mm = 0;
                // Without qw the largest scale simply maps to 15. If ms is 0.3, a group scale of
                // 0.1 becomes level 5 and the stored half is close to 0.02. The offsets go the
                // same way into the high nibbles.
                for (int j = 0; j < 16; j++) { if (sc[j] > ms) ms = sc[j]; if (mn[j] > mm) mm = mn[j]; }
                hd = 0; hm = 0;
                if (ms > 0) {
                    for (int j = 0; j < 16; j++) blk[j] = (uint8_t) rhe(15 / ms * sc[j]);
                    hd = half_of(ms / 15);
                }
                if (mm > 0) {
                    for (int j = 0; j < 16; j++) blk[j] |= (uint8_t) (rhe(15 / mm * mn[j]) << 4);
                    hm = half_of(mm / 15);
                }
            }
            put16(blk, 80, hd);
            put16(blk, 82, hm);
            for (int j = 0; j < 16; j++) {
                // Rounds again with the factors as stored. With half scale 0.5, half offset scale
                // 0.25 and group byte 0x23, dl is 1.5 and ml is 0.5, so the value 1 becomes level
                // 1 and decodes to 1.5 - 0.5 = 1.
                const float dl = half_val(hd) * (float) (blk[j] & 15);
                // A zero step cannot be divided by; the group keeps the levels from the search.
                if (dl == 0) continue;
                const float ml = half_val(hm) * (float) (blk[j] >> 4);
                for (int i = 0; i < 16; i++) L[16 * j + i] = clampi(rhe((x[16 * j + i] + ml) / dl), 0, 3);
            }
            pack2(L, &blk[16]);
            out.insert(out.end(), blk.begin(), blk.end());
        }
    }
    return out;
}

// Mirrors the q2_K layout. The subtraction of the offset goes through fmaf, so the product with q
// is not rounded separately.
inline std::vector<float> dq_q2_K(const uint8_t * p, int64_t k) {
    std::vector<float> y;
    for (int64_t b = 0; b < k / 256; b++, p += 84) {
        const float d = half_val(get16(p, 80)), m = half_val(get16(p, 82));
        for (int v = 0; v < 256; v++) {
            const int j = v / 16;
            const int q = (p[16 + 32 * (v / 128) + v % 32] >> (2 * ((v % 128) / 32))) & 3;
            y.push_back(std::fmaf(d * (float) (p[j] & 15), (float) q, -(m * (float) (p[j] >> 4))));
        }
    }
    return y;
}

// ---------------------------------------------------------------- q3_K

inline int q3_level(const uint8_t * sc, int j) {
    // Puts a 6-bit group level together from 12 bytes: four low bits from a nibble of bytes 0 to
    // 7, two high bits from bytes 8 to 11. Group 13 takes the high nibble of byte 5 and bits 6 and
    // 7 of byte 9.
    const int lo = j < 8 ? sc[j] & 15 : sc[j - 8] >> 4;
    return lo | ((sc[8 + j % 4] >> (2 * (j / 4))) & 3) << 4;
}

// A 110-byte block holds 32 bytes of high bits, 64 bytes of low bit pairs, 12 bytes of group
// levels at 96 and the half scale at 108. There is no offset; group scales carry a sign instead.
inline bytes q3_K(const float * src, int64_t nrows, int64_t n_per_row, const float * qw) {
    bytes out;
    for (int64_t r = 0; r < nrows; r++) {
        for (int64_t b = 0; b < n_per_row / 256; b++) {
            const float * x = src + r * n_per_row + 256 * b;
            bytes blk(110, 0);
            uint8_t * sc = &blk[96];
            int L[256], ls[16];
            float s[16], sw[16];
            const float sigma2 = qw ? 2 * sumsq(x, 256) / 256 : 0;
            for (int j = 0; j < 16; j++) {
                fit f;
                if (qw) {
                    float w[16];
                    sw[j] = 0;
                    for (int i = 0; i < 16; i++) {
                        const float v = x[16 * j + i];
                        w[i] = qw[256 * b + 16 * j + i] * std::sqrt(std::fmaf(v, v, sigma2));
                        sw[j] = sw[j] + w[i];
                    }
                    f = signed_scale(x + 16 * j, w, 16, 4);
                } else {
                    f = signed_refined(x + 16 * j, 16, 4);
                }
                s[j] = f.scale;
                for (int i = 0; i < 16; i++) L[16 * j + i] = f.L[i];
            }
            uint16_t hd = 0;
            if (qw) {
                // Group scales may be negative, so they go through the same signed search, giving
                // stored levels 0..63 with 32 standing for zero.
                const fit fd = signed_scale(s, sw, 16, 32);
                for (int j = 0; j < 16; j++) ls[j] = fd.L[j];
                hd = half_of(fd.scale);
            } else {
                float amax = 0, max = 0;
                for (int j = 0; j < 16; j++) if (std::fabs(s[j]) > amax) { amax = std::fabs(s[j]); max = s[j]; }
                for (int j = 0; j < 16; j++) ls[j] = 0;
                if (max != 0) {
                    // Sends the largest scale to -32, stored as 0. With max 0.64, iscale is -50, a
                    // scale of 0.32 becomes -16 and is stored as 16, and the half is near -0.02.
                    const float iscale = -32 / max;
                    for (int j = 0; j < 16; j++) ls[j] = clampi(rhe(iscale * s[j]), -32, 31) + 32;
                    hd = half_of(1 / iscale);
                }
            }
            for (int j = 0; j < 16; j++) {
                if (j < 8) sc[j] |= (uint8_t) (ls[j] & 15);
                else sc[j - 8] |= (uint8_t) ((ls[j] & 15) << 4);
                // Four groups share one of these bytes, two bits each, which is why it is ORed and
                // sc must start at zero.
                sc[8 + j % 4] |= (uint8_t) ((ls[j] >> 4) << (2 * (j / 4)));
            }
            put16(blk, 108, hd);
            for (int j = 0; j < 16; j++) {
                // Reads the level back through q3_level, so the rounding uses the same bytes and
                // half as dq_q3_K.
                const float dl = half_val(hd) * (float) (q3_level(sc, j) - 32);
                if (dl == 0) continue;
                for (int i = 0; i < 16; i++) L[16 * j + i] = clampi(rhe(x[16 * j + i] / dl), -4, 3) + 4;
            }
            for (int v = 0; v < 256; v++) {
                // Splits off the third bit before pack2 takes the lower two. Level 6 sets its high
                // bit and leaves 2.
                if (L[v] > 3) { blk[v % 32] |= (uint8_t) (1 << (v / 32)); L[v] -= 4; }
            }
            pack2(L, &blk[32]);
            out.insert(out.end(), blk.begin(), blk.end());
        }
    }
    return out;
}

inline std::vector<float> dq_q3_K(const uint8_t * p, int64_t k) {
    std::vector<float> y;
    for (int64_t b = 0; b < k / 256; b++, p += 110) {
        const float d = half_val(get16(p, 108));
        for (int v = 0; v < 256; v++) {
            const float dl = d * (float) (q3_level(p + 96, v / 16) - 32);
            const int low = (p[32 + 32 * (v / 128) + v % 32] >> (2 * ((v % 128) / 32))) & 3;
            const bool high = (p[v % 32] >> (v / 32)) & 1;
            // Undoes the bias of 4: a set high bit cancels it, so level 6 reads as 2, while level
            // 1 reads as -3.
            y.push_back(dl * (float) (high ? low : low - 4));
        }
    }
    return y;
}

// ---------------------------------------------------------------- q4_K q5_K

inline void k_levels(const uint8_t * s, int j, int * ls, int * lm) {
    // Twelve bytes hold eight 6-bit scale levels and eight 6-bit offset levels. Groups 0 to 3 use
    // the low six bits of bytes 0 to 3 and 4 to 7; the spare top bits there complete the nibbles
    // in bytes 8 to 11. Group 5 finds its scale in the low nibble of byte 9 and the top of byte 1,
    // its offset in the high nibble of byte 9 and the top of byte 5.
    if (j < 4) { *ls = s[j] & 63; *lm = s[j + 4] & 63; }
    else {
        *ls = (s[j + 4] & 15) | (s[j - 4] >> 6) << 4;
        *lm = (s[j + 4] >> 4) | (s[j] >> 6) << 4;
    }
}

// Both formats begin with two halves and the 12 level bytes read by k_levels. With five set, 32
// bytes of fifth bits follow at 16 and the 128 nibble bytes start at 48; otherwise the nibbles
// start at 16.
inline bytes q45_K(const float * src, int64_t nrows, int64_t n_per_row, const float * qw, bool five) {
    bytes out;
    const int nmax = five ? 31 : 15;
    const int size = five ? 176 : 144;
    for (int64_t r = 0; r < nrows; r++) {
        for (int64_t b = 0; b < n_per_row / 256; b++) {
            const float * x = src + r * n_per_row + 256 * b;
            bytes blk(size, 0);
            uint8_t * s = &blk[4];
            int L[256], ls[8], lm[8];
            float sc[8], mn[8], sw[8];
            const float sigma2 = qw ? 2 * sumsq(x, 256) / 256 : 0;
            for (int j = 0; j < 8; j++) {
                float w[32];
                const float av = std::sqrt(sumsq(x + 32 * j, 32) / 32);
                sw[j] = 0;
                for (int i = 0; i < 32; i++) {
                    const float v = x[32 * j + i];
                    // Without qw the root mean square of the group is added to each magnitude, so
                    // small values still count in the fit.
                    w[i] = qw ? qw[256 * b + 32 * j + i] * std::sqrt(std::fmaf(v, v, sigma2)) : av + std::fabs(v);
                    sw[j] = sw[j] + w[i];
                }
                const fit f = qw ? scale_min(x + 32 * j, w, 32, nmax, -0.9f, 0.05f, 36, true)
                                 : scale_min(x + 32 * j, w, 32, nmax, five ? -0.5f : -1.0f, 0.1f, five ? 15 : 20, true);
                sc[j] = f.scale;
                mn[j] = f.offset;
                for (int i = 0; i < 32; i++) L[32 * j + i] = f.L[i];
            }
            uint16_t hd, hm;
            if (qw) {
                const fit fs = qp(sc, sw, 8, 63), fm = qp(mn, sw, 8, 63);
                for (int j = 0; j < 8; j++) { ls[j] = fs.L[j]; lm[j] = fm.L[j]; }
                hd = half_of(fs.scale);
                hm = half_of(fm.scale);
            } else {
                float ms = 0, mm = 0;
                for (int j = 0; j < 8; j++) { if (sc[j] > ms) ms = sc[j]; if (mn[j] > mm) mm = mn[j]; }
                // A zero inverse gives level 0 throughout when there is no positive scale or
                // offset, rather than dividing by zero.
                const float is = ms > 0 ? 63 / ms : 0, im = mm > 0 ? 63 / mm : 0;
                for (int j = 0; j < 8; j++) {
                    ls[j] = std::min(63, rhe(is * sc[j]) & 255);
                    lm[j] = std::min(63, rhe(im * mn[j]) & 255);
                }
                hd = half_of(ms / 63);
                hm = half_of(mm / 63);
            }
            for (int j = 0; j < 8; j++) {
                if (j < 4) { s[j] |= (uint8_t) ls[j]; s[j + 4] |= (uint8_t) lm[j]; }
                else {
                    s[j + 4] = (uint8_t) ((ls[j] & 15) | (lm[j] & 15) << 4);
                    // The upper two bits go to the top of an earlier byte. For group 5 a level of
                    // 45 puts 13 in the low nibble of byte 9 and 2 in the top of byte 1; k_levels
                    // returns 13 + 2 * 16. Levels above 63 would not fit.
                    s[j - 4] |= (uint8_t) ((ls[j] >> 4) << 6);
                    s[j] |= (uint8_t) ((lm[j] >> 4) << 6);
                }
            }
            put16(blk, 0, hd);
            put16(blk, 2, hm);
            for (int j = 0; j < 8; j++) {
                int a, m;
                k_levels(s, j, &a, &m);
                const float dl = half_val(hd) * (float) a;
                if (dl == 0) continue;
                const float ml = half_val(hm) * (float) m;
                for (int i = 0; i < 32; i++) L[32 * j + i] = clampi(rhe((x[32 * j + i] + ml) / dl), 0, nmax);
            }
            uint8_t * qs = &blk[five ? 48 : 16];
            for (int v = 0; v < 256; v++) {
                // Two runs of 32 values share 32 bytes. Value 100 has c 1, hi 1 and t 4: the high
                // nibble of byte 36, with its fifth bit in bit 3 of byte t of the bit area.
                const int c = v / 64, hi = (v % 64) / 32, t = v % 32;
                qs[32 * c + t] |= (uint8_t) ((L[v] & 15) << (4 * hi));
                if (five && L[v] > 15) blk[16 + t] |= (uint8_t) (1 << (v / 32));
            }
            out.insert(out.end(), blk.begin(), blk.end());
        }
    }
    return out;
}

// The stride and the nibble start must match the flag used for encoding; nothing in the bytes
// tells the two formats apart.
inline std::vector<float> dq_q45_K(const uint8_t * p, int64_t k, bool five) {
    std::vector<float> y;
    for (int64_t b = 0; b < k / 256; b++, p += five ? 176 : 144) {
        const float d = half_val(get16(p, 0)), m = half_val(get16(p, 2));
        const uint8_t * qs = p + (five ? 48 : 16);
        for (int v = 0; v < 256; v++) {
            int ls, lm;
            k_levels(p + 4, v / 32, &ls, &lm);
            const int c = v / 64, hi = (v % 64) / 32, t = v % 32;
            int q = (qs[32 * c + t] >> (4 * hi)) & 15;
            if (five) q += ((p[16 + t] >> (v / 32)) & 1) << 4;
            y.push_back(std::fmaf(d * (float) ls, (float) q, -(m * (float) lm)));
        }
    }
    return y;
}

// ---------------------------------------------------------------- q6_K

inline bytes q6_K(const float * src, int64_t nrows, int64_t n_per_row, const float * qw) {
    // A 210-byte block holds 128 bytes of low nibbles, 64 bytes of high bit pairs, 16 signed group
    // scales at 192 and the half scale at 208.
    bytes out;
    for (int64_t r = 0; r < nrows; r++) {
        for (int64_t b = 0; b < n_per_row / 256; b++) {
            const float * x = src + r * n_per_row + 256 * b;
            bytes blk(210, 0);
            int L[256];
            float s[16];
            for (int j = 0; j < 16; j++) {
                const fit f = signed_scale(x + 16 * j, qw ? qw + 256 * b + 16 * j : nullptr, 16, 32);
                s[j] = f.scale;
                for (int i = 0; i < 16; i++) L[16 * j + i] = f.L[i];
            }
            float amax = 0, max = 0;
            for (int j = 0; j < 16; j++) if (std::fabs(s[j]) > amax) { amax = std::fabs(s[j]); max = s[j]; }
            // If no group has a usable scale, the block stays all zero bytes and decodes to zeros.
            if (amax >= 1e-15f) {
                const float iscale = -128 / max;
                const uint16_t hd = half_of(1 / iscale);
                put16(blk, 208, hd);
                // The largest scale maps to -128. One of equal size and opposite sign would reach
                // 128, which an int8_t cannot hold, hence the cap at 127.
                for (int j = 0; j < 16; j++) blk[192 + j] = (uint8_t) std::min(127, rhe(iscale * s[j]));
                for (int j = 0; j < 16; j++) {
                    const float dl = half_val(hd) * (float) (int8_t) blk[192 + j];
                    if (dl == 0) continue;
                    for (int i = 0; i < 16; i++) L[16 * j + i] = clampi(rhe(x[16 * j + i] / dl), -32, 31) + 32;
                }
                for (int v = 0; v < 256; v++) {
                    const int h = v / 128, quarter = (v % 128) / 32, t = v % 32;
                    // Quarters 0 and 1 of a half take the low nibbles of 64 bytes, quarters 2 and
                    // 3 the high nibbles of the same bytes. Value 200 goes to the high nibble of
                    // byte 72, its top two bits to byte 168 shifted by 4.
                    const int qlb = 64 * h + t + (quarter % 2 ? 32 : 0);
                    blk[qlb] |= (uint8_t) ((L[v] & 15) << (quarter >= 2 ? 4 : 0));
                    blk[128 + 32 * h + t] |= (uint8_t) ((L[v] >> 4) << (2 * quarter));
                }
            }
            out.insert(out.end(), blk.begin(), blk.end());
        }
    }
    return out;
}

inline std::vector<float> dq_q6_K(const uint8_t * p, int64_t k) {
    std::vector<float> y;
    for (int64_t b = 0; b < k / 256; b++, p += 210) {
        const float d = half_val(get16(p, 208));
        for (int v = 0; v < 256; v++) {
            const int h = v / 128, quarter = (v % 128) / 32, t = v % 32;
            const int lo = (p[64 * h + t + (quarter % 2 ? 32 : 0)] >> (quarter >= 2 ? 4 : 0)) & 15;
            const int hi = (p[128 + 32 * h + t] >> (2 * quarter)) & 3;
            // The cast matters: the group scale is signed, and 0x80 must read as -128.
            const int sc = (int8_t) p[192 + v / 16];
            y.push_back(d * (float) sc * (float) ((lo | hi << 4) - 32));
        }
    }
    return y;
}

}  // namespace plain
