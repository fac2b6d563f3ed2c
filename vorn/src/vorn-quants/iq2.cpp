// Two-bit codebook formats iq2_xxs, iq2_xs and iq2_s: eight magnitudes per
// point of an 8-dimensional codebook, eight signs, a 4-bit scale per 32 or 16
// values under the half-precision super-block scale.

#include "iq-search.h"
#include "iq-tables.h"
#include "quants-impl.h"

#include <stdio.h>

// Decodes and quantises three formats that share one scheme: magnitudes from a codebook, signs
// kept apart, and a small scale code per unit of values. The quantising entry points all lead to
// one row routine steered by a parameter table, and the search set of the format must exist by
// then. For each block it separates signs from magnitudes, searches a scale per unit and brings
// every point onto the codebook. Packing waits until all units are done, since the codes are
// relative to the largest scale. The decoders need only the constant tables.
void dequantize_row_iq2_xxs(const block_iq2_xxs * x, float * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK_K);
    for (int64_t b = 0; b < nb; b++) {
        const float d = q_half_to_f32(x[b].d);
        for (int g = 0; g < QK_K / 32; g++, y += 32) {
            uint32_t aux[2];
            memcpy(aux, x[b].qs + 4 * g, sizeof aux);
            // (0.5 + c) * 0.25 equals (2c + 1) / 8, and the grid bytes 8, 25, 43 are roughly 8
            // times the 1, 3, 5 that the quantiser fits with. That is why it can work with scales
            // of d * (2c + 1).
            const float db = (0.5f + (float) (aux[1] >> 28)) * d * 0.25f;
            for (int l = 0; l < 4; l++) {
                const uint64_t G = iq2xxs_grid[(aux[0] >> (8 * l)) & 0xff];
                // Seven sign bits are stored per point; the table adds the eighth so that the
                // number of negative signs is even.
                const uint8_t S = ksigns_iq2xs[(aux[1] >> (7 * l)) & 127];
                for (int i = 0; i < 8; i++) {
                    const float v = db * (float) ((G >> (8 * i)) & 0xff);
                    y[8 * l + i] = (S >> i) & 1 ? -v : v;
                }
            }
        }
    }
}

void dequantize_row_iq2_xs(const block_iq2_xs * x, float * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK_K);
    for (int64_t b = 0; b < nb; b++) {
        const float d = q_half_to_f32(x[b].d);
        for (int g = 0; g < QK_K / 32; g++, y += 32) {
            // The low nibble scales the first 16 values of the group and the high nibble the other
            // 16, picked by l / 2.
            const float db[2] = {(0.5f + (float) (x[b].scales[g] & 0xf)) * d * 0.25f,
                                 (0.5f + (float) (x[b].scales[g] >> 4)) * d * 0.25f};
            for (int l = 0; l < 4; l++) {
                // Nine index bits sit below seven sign bits: 0x0605 is grid index 5 with sign
                // index 3.
                const uint16_t q = x[b].qs[4 * g + l];
                const uint64_t G = iq2xs_grid[q & 511];
                const uint8_t S = ksigns_iq2xs[q >> 9];
                for (int i = 0; i < 8; i++) {
                    const float v = db[l / 2] * (float) ((G >> (8 * i)) & 0xff);
                    y[8 * l + i] = (S >> i) & 1 ? -v : v;
                }
            }
        }
    }
}

void dequantize_row_iq2_s(const block_iq2_s * x, float * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK_K);
    for (int64_t b = 0; b < nb; b++) {
        const float d = q_half_to_f32(x[b].d);
        for (int g = 0; g < QK_K / 32; g++, y += 32) {
            const float db[2] = {(0.5f + (float) (x[b].scales[g] & 0xf)) * d * 0.25f,
                                 (0.5f + (float) (x[b].scales[g] >> 4)) * d * 0.25f};
            for (int l = 0; l < 4; l++) {
                // Ten index bits: low byte 188 with the two qh bits equal to 2 is 2 * 256 + 188 =
                // 700.
                const int idx = x[b].qs[4 * g + l] | (((x[b].qh[g] >> (2 * l)) & 3) << 8);
                const uint64_t G = iq2s_grid[idx];
                // The second half of qs holds a full sign byte per point, so any sign pattern can
                // be stored and no parity rule applies.
                const uint8_t S = x[b].qs[QK_K / 8 + 4 * g + l];
                for (int i = 0; i < 8; i++) {
                    const float v = db[l / 2] * (float) ((G >> (8 * i)) & 0xff);
                    y[8 * l + i] = (S >> i) & 1 ? -v : v;
                }
            }
        }
    }
}

// ---------------------------------------------------------------- quantisers

namespace {

// The values index the IQ2 table, whose rows must stay in this order.
enum iq2_kind { IQ2_XXS, IQ2_XS, IQ2_S };

struct iq2_params {
    enum vorn_type type;
    int unit;          // values sharing one scale code
    float f;           // factor of the super-block's mean square
    float threshold;   // a unit whose largest magnitude is below is stored as zero
    int ncand;         // candidates -ncand..ncand
};

const iq2_params IQ2[3] = {
    {VORN_TYPE_IQ2_XXS, 32, 1.0f, 1e-15f, 6},
    {VORN_TYPE_IQ2_XS, 16, 1.0f, 1e-15f, 9},
    {VORN_TYPE_IQ2_S, 16, 2.0f, 1e-8f, 9},
};

// Reached when the final levels of a point match no codebook entry, so there is no index to store
// for it.
[[noreturn]] void off_grid(int code, const int8_t * L, int nc) {
    printf("Oops: found point %u not on grid:", (unsigned) code);
    for (int i = 0; i < nc; i++) printf(" %d", L[i]);
    printf("\n");
    VORN_ABORT("fatal error");
}

// Levels of one point for the inverse scale id; a code off the codebook
// takes the nearest listed point at scale `scale`. Returns true on the grid.
bool round_point2(const vorn_iq2_set & set, float id, float scale, const float * mag, const float * rootw,
                  int8_t * L) {
    int code = 0;
    for (int i = 0; i < 8; i++) {
        // Inverts mag = scale * (2l + 1): id * mag = 3.4 gives 0.5 * 2.4 = 1.2, so level 1, which
        // stands for 3. The clamp sends anything larger to level 2, and a negative mag to level 0.
        const int l = q_clamp(round_half_even(0.5f * fmaf(id, mag[i], -1.0f)), 0, 2);
        L[i] = (int8_t) l;
        code |= l << (2 * i);
    }
    const int gi = set.map[code];
    if (gi >= 0) return true;
    // Overwrites L with the levels of the listed point. The returned index is not kept, since the
    // caller finds it again from the final levels. The search weighs by the root of the weight,
    // unlike the sums in the caller.
    iq2_find_best_neighbour(set.neighbours - set.map[code] - 1, set.grid, mag, rootw, scale, L);
    return false;
}

// quant_weights may be null only for IQ2_S, which quantize_iq2 enforces. The set pointers are
// checked once per row, before any output is written.
void quantize_row_iq2(iq2_kind kind, const float * x, void * vy, int64_t n, const float * quant_weights) {
    const iq2_params & P = IQ2[kind];
    const vorn_iq2_set & set = iq2_data[iq2_data_index(P.type)];
    if (kind == IQ2_XXS) {
        VORN_ASSERT_AS(set.grid, "kgrid_q2xs && \"forgot to call vorn_quantize_init()?\"");
        VORN_ASSERT_AS(set.map, "kmap_q2xs && \"forgot to call vorn_quantize_init()?\"");
    } else {
        VORN_ASSERT_AS(set.map, "kmap_q2xs && \"forgot to call vorn_quantize_init()?\"");
        VORN_ASSERT_AS(set.grid, "kgrid_q2xs && \"forgot to call vorn_quantize_init()?\"");
    }
    VORN_ASSERT_AS(set.neighbours, "kneighbors_q2xs && \"forgot to call vorn_quantize_init()?\"");

    const int unit = P.unit;
    const int npts = unit / 8;
    const int64_t nbl = n / QK_K;
    const size_t rec = vorn_type_size(P.type);
    for (int64_t ibl = 0; ibl < nbl; ibl++, x += QK_K) {
        // The three block types differ in size, so records are addressed in bytes. Clearing
        // matters: the high index bits of iq2_s are OR-ed in later, and a block with no scale is
        // left as it is here.
        uint8_t * out = (uint8_t *) vy + ibl * rec;
        memset(out, 0, rec);
        float sumx2 = 0.0f;
        for (int i = 0; i < QK_K; i++) sumx2 += x[i] * x[i];
        const float s2 = sumx2 * P.f / QK_K;

        float scales[QK_K / 16] = {0};
        uint16_t gi_store[QK_K / 8] = {0};
        uint8_t  sign_store[QK_K / 8] = {0};   // 7-bit index (xxs, xs) or the byte (s)
        float smax = 0.0f;

        for (int u = 0; u < QK_K / unit; u++) {
            const float * xu = x + unit * u;
            const float * qw = quant_weights ? quant_weights + QK_K * ibl + unit * u : nullptr;
            float weight[32], rootw[32], mag[32];
            for (int i = 0; i < unit; i++) {
                if (qw) {
                    weight[i] = qw[i] * sqrtf(s2 + xu[i] * xu[i]);
                } else {
                    // With no weights given, a quarter of s2 is the floor that keeps zeros in the
                    // fit.
                    weight[i] = 0.25f * s2 + xu[i] * xu[i];
                }
                rootw[i] = sqrtf(weight[i]);
            }
            uint8_t signs[4];
            for (int p = 0; p < npts; p++) {
                int s = 0;
                for (int i = 0; i < 8; i++) {
                    const int j = 8 * p + i;
                    mag[j] = fabsf(xu[j]);
                    // Written as a negated test so that NaN counts as negative; -0.0 counts as
                    // positive.
                    if (!(xu[j] >= 0.0f)) s |= 1 << i;
                }
                // The seven-bit sign formats can only express an even number of negatives. With an
                // odd number, the sign that costs least, by weight * x^2, is flipped.
                if (kind != IQ2_S && (__builtin_popcount(s) & 1)) {
                    int imin = 0;
                    float min = weight[8 * p] * xu[8 * p] * xu[8 * p];
                    for (int i = 1; i < 8; i++) {
                        const float ax = weight[8 * p + i] * xu[8 * p + i] * xu[8 * p + i];
                        if (ax < min) {
                            min = ax;
                            imin = i;
                        }
                    }
                    // The magnitude goes negative along with the flip, so the sums below see that
                    // this value will be decoded with the wrong sign and choose the scale
                    // accordingly.
                    mag[8 * p + imin] = -mag[8 * p + imin];
                    s ^= 1 << imin;
                }
                signs[p] = kind == IQ2_S ? (uint8_t) s : (uint8_t) (s & 127);
            }
            // Taken after the parity flip, so a value whose sign was flipped does not count
            // towards the maximum.
            float max = 0.0f;
            for (int i = 0; i < unit; i++) {
                if (mag[i] > max) max = mag[i];
            }
            // A skipped unit keeps index 0 and sign 0 for its points and is packed with scale code
            // 0.
            if (!(max >= P.threshold)) {
                scales[u] = 0.0f;
                continue;
            }
            int8_t L[32] = {0};
            float scale;
            float top;
            if (kind == IQ2_XXS) {
                uint8_t Lq[32];
                scale = make_qp_quants(32, 4, mag, Lq, weight);
                for (int i = 0; i < 32; i++) L[i] = (int8_t) Lq[i];
                top = 3.0f * scale;
                // top divides in the candidate loop, so zero and NaN both have to stop here.
                if (!(top > 0.0f)) {
                    scales[u] = 0.0f;
                    continue;
                }
            } else {
                // Starting point for the other two formats: the largest magnitude meets 5, the
                // value 2 * 2 + 1 of the top level.
                scale = max / 5.0f;
                top = max;
            }
            bool on_grid[4] = {true, true, true, true};
            float best = 0.0f;
            for (int is = -P.ncand; is <= P.ncand; is++) {
                // Each candidate maps top to a value near 5 in steps of 0.1: from 4.4 to 5.6 for
                // iq2_xxs (ncand 6) and from 4.1 to 5.9 for the others (ncand 9).
                const float id = fmaf(0.1f, (float) is, 5.0f) / top;
                const float this_scale = 1.0f / id;
                int8_t Lt[32];
                bool ok[4];
                for (int p = 0; p < npts; p++) {
                    ok[p] = round_point2(set, id, this_scale, mag + 8 * p, rootw + 8 * p, Lt + 8 * p);
                }
                float sumqx = 0.0f, sumq2 = 0.0f;
                for (int i = 0; i < unit; i++) {
                    const float q = (float) (2 * Lt[i] + 1);
                    sumqx += weight[i] * mag[i] * q;
                    sumq2 += weight[i] * (q * q);
                }
                // sumqx^2 / sumq2 is the error removed by the best scale for these levels,
                // compared without dividing. As best starts at 0, a candidate with sumqx = 0 is
                // never taken.
                if (sumq2 > 0.0f && sumqx * sumqx > best * sumq2) {
                    scale = sumqx / sumq2;
                    best = scale * sumqx;
                    memcpy(L, Lt, (size_t) unit);
                    for (int p = 0; p < npts; p++) on_grid[p] = ok[p];
                }
            }
            bool any_off = false;
            for (int p = 0; p < npts; p++) any_off |= !on_grid[p];
            // Second pass at the fitted scale, which differs from the candidate scale the levels
            // were rounded with. iq2_xxs rounds every point again; the other formats redo only
            // points that had left the codebook and keep the rest.
            if (scale > 0.0f && (kind == IQ2_XXS || any_off)) {
                const float id = 1.0f / scale;
                for (int p = 0; p < npts; p++) {
                    if (kind != IQ2_XXS && on_grid[p]) continue;
                    round_point2(set, id, scale, mag + 8 * p, rootw + 8 * p, L + 8 * p);
                }
                // Levels may have changed, so the scale is fitted to them once more.
                float sumqx = 0.0f, sumq2 = 0.0f;
                for (int i = 0; i < unit; i++) {
                    const float q = (float) (2 * L[i] + 1);
                    sumqx += weight[i] * mag[i] * q;
                    sumq2 += weight[i] * (q * q);
                }
                if (sumq2 > 0.0f) scale = sumqx / sumq2;
            }
            // Flipped magnitudes can push the fitted scale below zero, and a scale code has no
            // sign, so the minus moves into the signs. Inverting all eight keeps an even count of
            // negatives even (2 becomes 6), so the seven stored bits still imply the right eighth.
            if (scale < 0.0f) {
                scale = -scale;
                for (int p = 0; p < npts; p++) {
                    signs[p] = kind == IQ2_S ? (uint8_t) ~signs[p] : (uint8_t) (~signs[p] & 127);
                }
            }
            for (int p = 0; p < npts; p++) {
                int code = 0;
                for (int i = 0; i < 8; i++) code |= L[8 * p + i] << (2 * i);
                const int gi = set.map[code];
                // round_point2 leaves codebook levels behind, so this stops a mismatch between map
                // and lists from being written as a bogus index.
                if (gi < 0) off_grid(code, L + 8 * p, 8);
                gi_store[npts * u + p] = (uint16_t) gi;
                sign_store[npts * u + p] = signs[p];
            }
            VORN_ASSERT(scale >= 0);
            scales[u] = scale;
            smax = std::max(smax, scale);
        }
        if (smax == 0.0f) {
            continue;  // the record stays zero
        }
        // Code 15 stands for 2 * 15 + 1 = 31 steps, so the largest unit scale falls on the top
        // code.
        const float d = smax / 31.0f;
        // The correction for iq2_s affects the stored half only; id below still uses the plain d.
        const vorn_half dh = q_f32_to_half(kind == IQ2_S ? d * 0.9875f : d);
        // Written at offset 0 for all three formats, so the scale d has to remain the first field
        // of each block type.
        memcpy(out, &dh, sizeof dh);
        const float id = 1.0f / d;
        const int nunits = QK_K / unit;
        uint8_t codes[QK_K / 16];
        for (int u = 0; u < nunits; u++) {
            // A unit at half of smax has id * scale = 15.5, and 0.5 * 14.5 = 7.25 rounds to code
            // 7, or 15/31 of smax. Units with scale 0 clamp to code 0.
            codes[u] = (uint8_t) q_clamp(round_half_even(0.5f * (id * scales[u] - 1.0f)), 0, 15);
        }
        if (kind == IQ2_XXS) {
            block_iq2_xxs * y = (block_iq2_xxs *) out;
            for (int g = 0; g < 8; g++) {
                // Eight bytes per 32 values: a holds four 8-bit indices, bw four 7-bit sign
                // indices in bits 0 to 27 with the scale code above them.
                uint32_t a = 0, bw = 0;
                for (int l = 0; l < 4; l++) {
                    a |= (uint32_t) gi_store[4 * g + l] << (8 * l);
                    bw |= (uint32_t) sign_store[4 * g + l] << (7 * l);
                }
                bw |= (uint32_t) codes[g] << 28;
                memcpy(y->qs + 4 * g, &a, 4);
                memcpy(y->qs + 4 * g + 2, &bw, 4);
            }
        } else if (kind == IQ2_XS) {
            block_iq2_xs * y = (block_iq2_xs *) out;
            for (int j = 0; j < QK_K / 8; j++) y->qs[j] = (uint16_t) (gi_store[j] | sign_store[j] << 9);
            for (int g = 0; g < 8; g++) y->scales[g] = (uint8_t) (codes[2 * g] | codes[2 * g + 1] << 4);
        } else {
            block_iq2_s * y = (block_iq2_s *) out;
            for (int j = 0; j < QK_K / 8; j++) {
                y->qs[j] = (uint8_t) (gi_store[j] & 0xff);
                // Four points share a qh byte, two bits each, with point j at bit 2 * (j % 4).
                y->qh[j / 4] |= (uint8_t) ((gi_store[j] >> 8) << (2 * (j % 4)));
                y->qs[QK_K / 8 + j] = sign_store[j];
            }
            for (int g = 0; g < 8; g++) y->scales[g] = (uint8_t) (codes[2 * g] | codes[2 * g + 1] << 4);
        }
    }
}

size_t quantize_iq2(iq2_kind kind, const float * src, void * dst, int64_t nrows, int64_t n_per_row,
                    const float * quant_weights) {
    VORN_ASSERT_AS(n_per_row % QK_K == 0, "n_per_row%QK_K == 0");
    if (nrows < 1) return 0;
    if (kind != IQ2_S) {
        VORN_ASSERT_AS(quant_weights, "quant_weights && \"missing quantization weights\"");
    }
    const size_t row_size = vorn_row_size(IQ2[kind].type, n_per_row);
    // The weights pointer does not advance with the row: one row's worth of weights serves all
    // rows.
    for (int64_t r = 0; r < nrows; r++) {
        quantize_row_iq2(kind, src + r * n_per_row, (char *) dst + r * row_size, n_per_row, quant_weights);
    }
    return (size_t) nrows * row_size;
}

}  // namespace

size_t quantize_iq2_xxs(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * qw) {
    return quantize_iq2(IQ2_XXS, src, dst, nrows, n_per_row, qw);
}
size_t quantize_iq2_xs(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * qw) {
    return quantize_iq2(IQ2_XS, src, dst, nrows, n_per_row, qw);
}
// The only one of the three entry points that accepts a null qw.
size_t quantize_iq2_s(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * qw) {
    return quantize_iq2(IQ2_S, src, dst, nrows, n_per_row, qw);
}
// Quantises one row without weights. k must be a multiple of QK_K, and the iq2_s search set must
// already be built, as for the weighted call.
void quantize_row_iq2_s_ref(const float * x, block_iq2_s * y, int64_t k) {
    quantize_iq2_s(x, y, 1, k, nullptr);
}
