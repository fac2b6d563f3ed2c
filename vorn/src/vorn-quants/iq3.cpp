// Three-bit codebook formats iq3_xxs and iq3_s: four magnitudes per point of
// a 4-dimensional codebook, eight signs per eight values, a 4-bit scale per
// 32 values under the half-precision super-block scale.

#include "iq-search.h"
#include "iq-tables.h"
#include "quants-impl.h"

#include <stdio.h>

// Converts rows of floats to and from the two three-bit formats, one super-block at a time. For
// each group of 32 values the quantiser takes off the signs, weights the magnitudes, tries a range
// of scales and snaps every four magnitudes to a codebook point through round_point3. Group
// scales, point indices and signs wait in local arrays until the largest scale of the super-block
// is known, and only then are scale codes computed and the record packed. The decoders undo the
// packing by table lookup. The search tables in iq3_data are shared and must be set up first,
// which check_set3 asserts before the quantising loop runs.
void dequantize_row_iq3_xxs(const block_iq3_xxs * x, float * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK_K);
    for (int64_t b = 0; b < nb; b++) {
        const float d = q_half_to_f32(x[b].d);
        const uint8_t * qs = x[b].qs;
        for (int g = 0; g < QK_K / 32; g++, y += 32) {
            uint32_t w;
            // The word holds four 7-bit sign fields from bit 0 up and the scale code in bits
            // 28..31. It is copied with memcpy because its byte address need not be aligned.
            memcpy(&w, qs + QK_K / 4 + 4 * g, sizeof w);
            // Equals (2 * code + 1) * d / 4, so code 3 gives 1.75 * d.
            const float db = (0.5f + (float) (w >> 28)) * d * 0.5f;
            for (int j = 0; j < 4; j++) {
                // Seven stored bits are expanded to eight signs. This works because the quantiser
                // makes the number of minus signs in every eight even, so the eighth follows from
                // the others.
                const uint8_t S = ksigns_iq2xs[(w >> (7 * j)) & 127];
                const uint32_t G1 = iq3xxs_grid[qs[8 * g + 2 * j]];
                const uint32_t G2 = iq3xxs_grid[qs[8 * g + 2 * j + 1]];
                for (int i = 0; i < 4; i++) {
                    const float v1 = db * (float) ((G1 >> (8 * i)) & 0xff);
                    const float v2 = db * (float) ((G2 >> (8 * i)) & 0xff);
                    y[8 * j + i] = (S >> i) & 1 ? -v1 : v1;
                    y[8 * j + 4 + i] = (S >> (4 + i)) & 1 ? -v2 : v2;
                }
            }
        }
    }
}

// Unlike iq3_xxs, this format stores all eight sign bits and a ninth index bit per point, so no
// sign table is needed.
void dequantize_row_iq3_s(const block_iq3_s * x, float * y, int64_t k) {
    const int64_t nb = vorn_quant_blocks(k, QK_K);
    for (int64_t b = 0; b < nb; b++) {
        const float d = q_half_to_f32(x[b].d);
        for (int g = 0; g < QK_K / 32; g++, y += 32) {
            // Two groups share a scale byte: the even group has the low nibble, the odd group the
            // high one.
            const int code = (x[b].scales[g / 2] >> (4 * (g % 2))) & 0xf;
            const float db = (float) (1 + 2 * code) * d;
            for (int p = 0; p < 8; p++) {
                // Bit p of qh[g] is bit 8 of the index of point p: a byte of 5 with that bit set
                // selects entry 261.
                const uint32_t G = iq3s_grid[x[b].qs[8 * g + p] | (((x[b].qh[g] >> p) & 1) << 8)];
                const uint8_t S = x[b].signs[4 * g + p / 2];
                for (int i = 0; i < 4; i++) {
                    const float v = db * (float) ((G >> (8 * i)) & 0xff);
                    // Two points share a sign byte, so odd points use bits 4..7: p = 3, i = 2
                    // reads bit 14 % 8 = 6 of the group's second byte.
                    y[4 * p + i] = (S >> ((4 * p + i) % 8)) & 1 ? -v : v;
                }
            }
        }
    }
}

// ---------------------------------------------------------------- quantisers

namespace {

enum iq3_kind { IQ3_XXS, IQ3_S };

// Rounds four magnitudes to levels 0..7, where level l stands for 2l + 1, and tells whether they
// form a codebook point. If they do not, the neighbour search replaces L with one that does and
// the result is false.
bool round_point3(const vorn_iq3_set & set, float id, float scale, const float * mag, const float * rootw,
                  int8_t * L) {
    int code = 0;
    for (int i = 0; i < 4; i++) {
        // Inverts 2l + 1: id * mag = 6.2 gives 0.5 * 5.2 = 2.6, so level 3, which stands for 7. A
        // magnitude made negative by the parity step clamps to 0.
        const int l = q_clamp(round_half_even(0.5f * fmaf(id, mag[i], -1.0f)), 0, 7);
        L[i] = (int8_t) l;
        code |= l << (3 * i);
    }
    if (set.map[code] >= 0) return true;
    // A negative map entry m holds the start of the neighbour list as -m - 1: -1 means offset 0
    // and -5 means offset 4.
    iq3_nearest_neighbour(set.neighbours - set.map[code] - 1, set.grid, mag, rootw, scale, L);
    return false;
}

void check_set3(const vorn_iq3_set & set) {
    VORN_ASSERT_AS(set.grid, "kgrid_q3xs && \"forgot to call vorn_quantize_init()?\"");
    VORN_ASSERT_AS(set.map, "kmap_q3xs && \"forgot to call vorn_quantize_init()?\"");
    VORN_ASSERT_AS(set.neighbours, "kneighbors_q3xs && \"forgot to call vorn_quantize_init()?\"");
}

// Expects n to be a multiple of QK_K and the tables to be checked by the caller; a remainder would
// be dropped by the division. Null quant_weights selects plain x * x weights.
void quantize_row_iq3(iq3_kind kind, const float * x, void * vy, int64_t n, const float * quant_weights) {
    const vorn_iq3_set & set = iq3_data[kind == IQ3_XXS ? 0 : 1];
    const size_t rec = kind == IQ3_XXS ? sizeof(block_iq3_xxs) : sizeof(block_iq3_s);
    const int ncand = kind == IQ3_XXS ? 15 : 9;
    const int64_t nbl = n / QK_K;
    for (int64_t ibl = 0; ibl < nbl; ibl++, x += QK_K) {
        uint8_t * out = (uint8_t *) vy + ibl * rec;
        // The record must start at zero, because scale nibbles and high index bits are OR-ed in
        // later and an all-zero super-block is left exactly as it is here.
        memset(out, 0, rec);
        float sumx2 = 0.0f;
        for (int i = 0; i < QK_K; i++) sumx2 += x[i] * x[i];
        const float s2 = 2.0f * sumx2 / QK_K;

        float scales[QK_K / 32] = {0};
        uint16_t gi_store[QK_K / 4] = {0};
        uint8_t sign_store[QK_K / 8] = {0};
        float smax = 0.0f;
        for (int g = 0; g < QK_K / 32; g++) {
            const float * xg = x + 32 * g;
            const float * qw = quant_weights ? quant_weights + QK_K * ibl + 32 * g : nullptr;
            float weight[32], rootw[32], mag[32];
            for (int i = 0; i < 32; i++) {
                // Given weights are scaled by sqrt(s2 + x * x), so small values still count when
                // their neighbours are large. The square roots go to the neighbour search.
                weight[i] = qw ? qw[i] * sqrtf(s2 + xg[i] * xg[i]) : xg[i] * xg[i];
                rootw[i] = sqrtf(weight[i]);
            }
            uint8_t signs[4];
            for (int j = 0; j < 4; j++) {
                int s = 0;
                for (int i = 0; i < 8; i++) {
                    mag[8 * j + i] = fabsf(xg[8 * j + i]);
                    if (!(xg[8 * j + i] >= 0.0f)) s |= 1 << i;
                }
                // With only seven sign bits to store, an odd number of minus signs can't be kept.
                // The value with the least weighted energy has its sign flipped, and its magnitude
                // is made negative so that the fit counts the flip as an error.
                if (kind == IQ3_XXS && (__builtin_popcount(s) & 1)) {
                    int imin = 0;
                    float min = weight[8 * j] * xg[8 * j] * xg[8 * j];
                    for (int i = 1; i < 8; i++) {
                        const float ax = weight[8 * j + i] * xg[8 * j + i] * xg[8 * j + i];
                        if (ax < min) {
                            min = ax;
                            imin = i;
                        }
                    }
                    mag[8 * j + imin] = -mag[8 * j + imin];
                    s ^= 1 << imin;
                }
                signs[j] = kind == IQ3_XXS ? (uint8_t) (s & 127) : (uint8_t) s;
            }
            float max = 0.0f;
            for (int i = 0; i < 32; i++) max = mag[i] > max ? mag[i] : max;
            // Leaves before max is used as a divisor. The group keeps the zeros its stores were
            // initialised with.
            if (kind == IQ3_XXS ? max < 1e-8f : max == 0.0f) {
                continue;  // scale 0, nothing stored
            }
            // The top level 7 stands for 15, so this scale would put the largest magnitude exactly
            // on it.
            float scale = max / 15.0f;
            float best = 0.0f;
            int8_t L[32] = {0};
            bool on_grid[8];
            // These defaults matter if no candidate wins: iq3_xxs then skips the refit below,
            // while iq3_s goes through it.
            for (bool & o : on_grid) o = kind == IQ3_XXS;
            for (int is = -ncand; is <= ncand; is++) {
                // Places the largest magnitude between 12 and 18 for iq3_xxs and between 13.2 and
                // 16.8 for iq3_s, in steps of 0.2.
                const float id = fmaf(0.2f, (float) is, 15.0f) / max;
                const float this_scale = 1.0f / id;
                int8_t Lt[32];
                bool ok[8];
                for (int p = 0; p < 8; p++) ok[p] = round_point3(set, id, this_scale, mag + 4 * p, rootw + 4 * p, Lt + 4 * p);
                float sumqx = 0.0f, sumq2 = 0.0f;
                for (int i = 0; i < 32; i++) {
                    const float q = (float) (2 * Lt[i] + 1);
                    sumqx += weight[i] * mag[i] * q;
                    sumq2 += weight[i] * (q * q);
                }
                // Compares sumqx^2 / sumq2, the drop in weighted squared error at the best scale,
                // without dividing. For sumqx = 6 and sumq2 = 4 the scale is 1.5 and best becomes
                // 9.
                if (sumq2 > 0.0f && sumqx * sumqx > best * sumq2) {
                    scale = sumqx / sumq2;
                    best = scale * sumqx;
                    memcpy(L, Lt, sizeof L);
                    memcpy(on_grid, ok, sizeof on_grid);
                }
            }
            bool any_off = false;
            for (bool o : on_grid) any_off |= !o;
            // If some point of the winner had to be moved to a neighbour, points are rounded again
            // at the fitted scale: just the moved ones for iq3_xxs, all eight for iq3_s. The scale
            // is then fitted once more to the new levels.
            if (any_off && scale > 0.0f) {
                const float id = 1.0f / scale;
                for (int p = 0; p < 8; p++) {
                    if (kind == IQ3_XXS && on_grid[p]) continue;
                    round_point3(set, id, scale, mag + 4 * p, rootw + 4 * p, L + 4 * p);
                }
                float sumqx = 0.0f, sumq2 = 0.0f;
                for (int i = 0; i < 32; i++) {
                    const float q = (float) (2 * L[i] + 1);
                    sumqx += weight[i] * mag[i] * q;
                    sumq2 += weight[i] * (q * q);
                }
                if (sumq2 > 0.0f) scale = sumqx / sumq2;
            }
            // Negated magnitudes can make the fitted scale negative, but its code has no sign, so
            // the sign moves into the sign bits. Complementing eight bits keeps an even count
            // even, so dropping the eighth stays valid.
            if (scale < 0.0f) {
                scale = -scale;
                for (uint8_t & s : signs) s = kind == IQ3_XXS ? (uint8_t) (~s & 127) : (uint8_t) ~s;
            }
            for (int p = 0; p < 8; p++) {
                int code = 0;
                for (int i = 0; i < 4; i++) code |= L[4 * p + i] << (3 * i);
                const int gi = set.map[code];
                // round_point3 should leave only codebook points in L, so a miss here means the
                // tables disagree and the process stops.
                if (gi < 0) {
                    printf("Oops: found point %u not on grid:", (unsigned) code);
                    for (int i = 0; i < 4; i++) printf(" %d", L[4 * p + i]);
                    printf("\n");
                    VORN_ABORT("fatal error");
                }
                gi_store[8 * g + p] = (uint16_t) gi;
            }
            for (int j = 0; j < 4; j++) sign_store[4 * g + j] = signs[j];
            VORN_ASSERT(scale >= 0);
            scales[g] = scale;
            smax = std::max(smax, scale);
        }
        if (smax == 0.0f) continue;
        // The top scale code 15 stands for 31, so the largest group scale lands on it.
        const float d = smax / 31.0f;
        // The stored scale is enlarged slightly, while the codes below use the plain d. Copying to
        // the start of the record relies on d being the first field of both block types.
        const vorn_half dh = q_f32_to_half(d * (kind == IQ3_XXS ? 1.0125f : 1.033f));
        memcpy(out, &dh, sizeof dh);
        const float id = 1.0f / d;
        for (int g = 0; g < QK_K / 32; g++) {
            // With d = 0.1 and a group scale of 1.3, 0.5 * (13 - 1) gives code 6, which stands for
            // 13. No code means zero: a skipped group in a non-zero super-block gets code 0.
            const int code = q_clamp(round_half_even(0.5f * (id * scales[g] - 1.0f)), 0, 15);
            if (kind == IQ3_XXS) {
                block_iq3_xxs * y = (block_iq3_xxs *) out;
                uint32_t w = (uint32_t) code << 28;
                for (int j = 0; j < 4; j++) w |= (uint32_t) sign_store[4 * g + j] << (7 * j);
                memcpy(y->qs + QK_K / 4 + 4 * g, &w, 4);
                for (int p = 0; p < 8; p++) y->qs[8 * g + p] = (uint8_t) gi_store[8 * g + p];
            } else {
                block_iq3_s * y = (block_iq3_s *) out;
                for (int p = 0; p < 8; p++) {
                    y->qs[8 * g + p] = (uint8_t) (gi_store[8 * g + p] & 0xff);
                    y->qh[g] |= (uint8_t) ((gi_store[8 * g + p] >> 8) << p);
                }
                for (int j = 0; j < 4; j++) y->signs[4 * g + j] = sign_store[4 * g + j];
                y->scales[g / 2] |= (uint8_t) (code << (4 * (g % 2)));
            }
        }
    }
}

}  // namespace

void quantize_row_iq3_xxs_impl(const float * x, block_iq3_xxs * y, int64_t n, const float * quant_weights) {
    check_set3(iq3_data[0]);
    VORN_ASSERT_AS(n % QK_K == 0, "n%QK_K == 0");
    quantize_row_iq3(IQ3_XXS, x, y, n, quant_weights);
}

// Quantises row by row and returns the bytes written. qw, if given, holds one row of weights that
// is reused for every row.
size_t quantize_iq3_xxs(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * qw) {
    VORN_ASSERT_AS(n_per_row % QK_K == 0, "n_per_row%QK_K == 0");
    const size_t row_size = vorn_row_size(VORN_TYPE_IQ3_XXS, n_per_row);
    for (int64_t r = 0; r < nrows; r++) {
        quantize_row_iq3_xxs_impl(src + r * n_per_row, (block_iq3_xxs *) ((char *) dst + r * row_size), n_per_row, qw);
    }
    return nrows > 0 ? (size_t) nrows * row_size : 0;
}

// Returns before the table check when there are no rows, so an empty call needs no initialisation.
size_t quantize_iq3_s(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * qw) {
    VORN_ASSERT_AS(n_per_row % QK_K == 0, "n_per_row%QK_K == 0");
    if (nrows < 1) return 0;
    check_set3(iq3_data[1]);
    const size_t row_size = vorn_row_size(VORN_TYPE_IQ3_S, n_per_row);
    for (int64_t r = 0; r < nrows; r++) {
        quantize_row_iq3(IQ3_S, src + r * n_per_row, (char *) dst + r * row_size, n_per_row, qw);
    }
    return (size_t) nrows * row_size;
}

void quantize_row_iq3_xxs_ref(const float * x, block_iq3_xxs * y, int64_t k) {
    quantize_row_iq3_xxs_impl(x, y, k, nullptr);
}

void quantize_row_iq3_s_ref(const float * x, block_iq3_s * y, int64_t k) {
    quantize_iq3_s(x, y, 1, k, nullptr);
}
