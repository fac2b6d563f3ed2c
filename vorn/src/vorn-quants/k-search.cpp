// Scale searches of the super-block formats: each fits one group of at most
// 32 values with integer levels and a float scale (and offset), in single
// precision, sums in index order, candidates taken only when strictly better.

#include "quants-impl.h"

// Each search starts from levels rounded straight from the extreme of the group, then looks for
// better ones by varying the inverse scale or by moving one level at a time. The float scale is
// fitted to the chosen levels by weighted least squares, except where fit_scale_min keeps its
// starting scale. The searches keep no state between calls and write their levels to the caller's
// L, which has meaning only with the scale returned beside it. Groups with no usable range leave
// early with zero levels and a scale of 0.
static constexpr float GROUP_EPS = 1e-15f;

static float fit_error(float diff, enum vorn_fit_error kind) {
    return kind == VORN_FIT_ABS ? fabsf(diff) : diff * diff;
}

// Values read back as scale * L[i] - *the_min. n must be at least 1, since x[0] is read first, and
// Laux needs room for n levels because it holds each candidate until it wins.
float fit_scale_min(int n, int nmax, const float * x, const float * w, uint8_t * L, float * the_min,
                    uint8_t * Laux, float rmin, float rdelta, int nstep, enum vorn_fit_error err) {
    float min = x[0];
    float max = x[0];
    float sum_w = 0.0f;
    float sum_x = 0.0f;
    for (int i = 0; i < n; i++) {
        if (x[i] < min) min = x[i];
        if (x[i] > max) max = x[i];
        sum_w += w[i];
        sum_x += w[i] * x[i];
    }
    // The offset may not be positive, so an all-positive group is measured from zero: values 2 to
    // 6 with nmax 15 give an inverse scale of 15 / 6 = 2.5.
    if (min > 0.0f) {
        min = 0.0f;
    }
    // After the cap this holds only when the values are all equal and not positive. A group of -3s
    // gives scale 0 and *the_min 3, which restores it exactly.
    if (max == min) {
        memset(L, 0, (size_t) n);
        *the_min = -min;
        return 0.0f;
    }
    float iscale = (float) nmax / (max - min);
    float scale = 1.0f / iscale;
    float best = 0.0f;
    for (int i = 0; i < n; i++) {
        L[i] = (uint8_t) q_clamp(round_half_even(iscale * (x[i] - min)), 0, nmax);
        best += w[i] * fit_error(scale * (float) L[i] + min - x[i], err);
    }
    for (int is = 0; is <= nstep; is++) {
        // The numerator runs from nmax + rmin in steps of rdelta, nstep + 1 candidates in all.
        // With nmax 15, rmin -1 and rdelta 0.1 it goes 14, 14.1, 14.2 and so on.
        iscale = (fmaf(rdelta, (float) is, rmin) + (float) nmax) / (max - min);
        float sum_l = 0.0f, sum_l2 = 0.0f, sum_xl = 0.0f;
        for (int i = 0; i < n; i++) {
            const int l = q_clamp(round_half_even(iscale * (x[i] - min)), 0, nmax);
            Laux[i] = (uint8_t) l;
            const float lf = (float) l;
            sum_l += w[i] * lf;
            sum_l2 += w[i] * lf * lf;
            sum_xl += w[i] * lf * x[i];
        }
        // Determinant of the two-unknown least-squares fit. It is zero when the weighted levels
        // are all the same, and the negated test also turns away NaN.
        const float D = sum_w * sum_l2 - sum_l * sum_l;
        if (!(D > 0.0f)) {
            continue;
        }
        float this_scale = (sum_w * sum_xl - sum_x * sum_l) / D;
        float this_min = (sum_l2 * sum_x - sum_l * sum_xl) / D;
        // With the offset pinned at zero the best scale changes, so it is fitted again through the
        // origin.
        if (this_min > 0.0f) {
            this_min = 0.0f;
            this_scale = sum_xl / sum_l2;
        }
        float cur = 0.0f;
        for (int i = 0; i < n; i++) {
            cur += w[i] * fit_error(this_scale * (float) Laux[i] + this_min - x[i], err);
        }
        if (cur < best) {
            memcpy(L, Laux, (size_t) n);
            best = cur;
            scale = this_scale;
            // Later steps round against this new offset, so the result depends on the order in
            // which candidates are tried.
            min = this_min;
        }
    }
    *the_min = -min;
    return scale;
}

// Value of largest magnitude with its sign, the first of equal magnitudes.
static float group_signed_max(int n, const float * x, float * amax_out) {
    float amax = 0.0f;
    float max = 0.0f;
    for (int i = 0; i < n; i++) {
        const float ax = fabsf(x[i]);
        if (ax > amax) {
            amax = ax;
            max = x[i];
        }
    }
    *amax_out = amax;
    return max;
}

// The value of largest magnitude goes to -nmax, the side with one more level, so the scale is
// negative when that value is positive. For nmax 4 and values 2 and -1 the inverse scale is -2,
// the levels are -4 and 2 (stored 0 and 6), and the scale is -0.5.
float fit_signed_scale(int n, int nmax, const float * x, uint8_t * L, const float * w) {
    float amax;
    const float max = group_signed_max(n, x, &amax);
    if (amax < GROUP_EPS) {
        // A stored 0 means level -nmax here; it reads back as zero only through the scale of 0.
        memset(L, 0, (size_t) n);
        return 0.0f;
    }
    float iscale = (float) -nmax / max;
    float sumlx = 0.0f, suml2 = 0.0f;
    for (int i = 0; i < n; i++) {
        const int l = q_clamp(round_half_even(iscale * x[i]), -nmax, nmax - 1);
        L[i] = (uint8_t) (l + nmax);
        const float ww = w ? w[i] : x[i] * x[i];
        sumlx += ww * x[i] * (float) l;
        suml2 += ww * (float) l * (float) l;
    }
    float scale = suml2 != 0.0f ? sumlx / suml2 : 0.0f;
    // This is sumlx^2 / suml2, the part of the weighted square sum the fit explains; larger means
    // a smaller error.
    float best = scale * sumlx;
    for (int is = -9; is <= 9; is++) {
        if (is == 0) {
            continue;
        }
        // Tries nmax - 0.9 to nmax + 0.9 in steps of 0.1; the middle one was done above.
        iscale = -fmaf(0.1f, (float) is, (float) nmax) / max;
        sumlx = suml2 = 0.0f;
        for (int i = 0; i < n; i++) {
            const int l = q_clamp(round_half_even(iscale * x[i]), -nmax, nmax - 1);
            const float ww = w ? w[i] : x[i] * x[i];
            sumlx += ww * x[i] * (float) l;
            suml2 += ww * (float) l * (float) l;
        }
        // Compares sumlx^2 / suml2 with best, multiplied out to avoid dividing.
        if (suml2 > 0.0f && sumlx * sumlx > best * suml2) {
            for (int i = 0; i < n; i++) {
                L[i] = (uint8_t) (nmax + q_clamp(round_half_even(iscale * x[i]), -nmax, nmax - 1));
            }
            scale = sumlx / suml2;
            best = scale * sumlx;
        }
    }
    return scale;
}

// n may not exceed 32, the size of Ls.
float fit_signed_scale_refined(int n, int nmax, const float * x, uint8_t * L) {
    float amax;
    const float max = group_signed_max(n, x, &amax);
    if (amax < GROUP_EPS) {
        memset(L, 0, (size_t) n);
        return 0.0f;
    }
    // Signed levels while refining: read back as bytes, -4 would count as 252.
    int8_t Ls[32];
    const float iscale = (float) -nmax / max;
    float sumlx = 0.0f, suml2 = 0.0f;
    for (int i = 0; i < n; i++) {
        const int l = q_clamp(round_half_even(iscale * x[i]), -nmax, nmax - 1);
        Ls[i] = (int8_t) l;
        const float w = x[i] * x[i];
        sumlx += w * x[i] * (float) l;
        suml2 += w * (float) l * (float) l;
    }
    for (int itry = 0; itry < 5; itry++) {
        int changed = 0;
        for (int i = 0; i < n; i++) {
            const float w = x[i] * x[i];
            // Takes element i out of the sums, so that slx / sl2 is the scale the other elements
            // prefer.
            float slx = sumlx - w * x[i] * (float) Ls[i];
            if (!(slx > 0.0f)) {
                continue;
            }
            float sl2 = suml2 - w * (float) Ls[i] * (float) Ls[i];
            // The level nearest to x[i] at that scale: slx 8 and sl2 16 give 0.5, so -1.5 becomes
            // -3.
            const int new_l = q_clamp(round_half_even(x[i] * sl2 / slx), -nmax, nmax - 1);
            if (new_l == Ls[i]) {
                continue;
            }
            slx += w * x[i] * (float) new_l;
            sl2 += w * (float) new_l * (float) new_l;
            if (sl2 > 0.0f && slx * slx * suml2 > sumlx * sumlx * sl2) {
                Ls[i] = (int8_t) new_l;
                // The sums must follow each accepted level at once, as the next element is judged
                // against them.
                sumlx = slx;
                suml2 = sl2;
                changed++;
            }
        }
        if (!changed) {
            break;
        }
    }
    for (int i = 0; i < n; i++) {
        L[i] = (uint8_t) (Ls[i] + nmax);
    }
    return suml2 > 0.0f ? sumlx / suml2 : 0.0f;
}

// Expects non-negative x: the top comes from positive values alone and levels have no lower clamp.
float make_qp_quants(int n, int nmax, const float * x, uint8_t * L, const float * quant_weights) {
    float max = 0.0f;
    for (int i = 0; i < n; i++) {
        if (x[i] > max) max = x[i];
    }
    if (max < GROUP_EPS) {
        memset(L, 0, (size_t) n);
        return 0.0f;
    }
    float iscale = (float) nmax / max;
    for (int i = 0; i < n; i++) {
        L[i] = (uint8_t) round_half_even(iscale * x[i]);
    }
    float best = 0.0f;
    for (int i = 0; i < n; i++) {
        const float diff = x[i] - (float) L[i] / iscale;
        best += quant_weights[i] * diff * diff;
    }
    for (int is = -4; is <= 4; is++) {
        if (is == 0) {
            continue;
        }
        // Here candidates are compared by their error at the plain scale 1 / iscale_is, without a
        // refit.
        const float iscale_is = fmaf(0.1f, (float) is, (float) nmax) / max;
        float mse = 0.0f;
        for (int i = 0; i < n; i++) {
            const int l = std::min(nmax, round_half_even(iscale_is * x[i]));
            const float diff = x[i] - (float) l / iscale_is;
            mse += quant_weights[i] * diff * diff;
        }
        if (mse < best) {
            best = mse;
            iscale = iscale_is;
        }
    }
    float sumlx = 0.0f, suml2 = 0.0f;
    for (int i = 0; i < n; i++) {
        // The loop above kept only the winning inverse scale, so the levels are rounded again
        // before the sums are built.
        L[i] = (uint8_t) std::min(nmax, round_half_even(iscale * x[i]));
        const float w = quant_weights[i];
        sumlx += w * x[i] * (float) L[i];
        suml2 += w * (float) L[i] * (float) L[i];
    }
    for (int itry = 0; itry < 5; itry++) {
        int changed = 0;
        for (int i = 0; i < n; i++) {
            const float w = quant_weights[i];
            float slx = sumlx - w * x[i] * (float) L[i];
            float sl2 = suml2 - w * (float) L[i] * (float) L[i];
            // An element holding the only nonzero level leaves nothing to fit against and keeps
            // its level.
            if (!(slx > 0.0f && sl2 > 0.0f)) {
                continue;
            }
            const int new_l = std::min(nmax, round_half_even(x[i] * sl2 / slx));
            if (new_l == L[i]) {
                continue;
            }
            slx += w * x[i] * (float) new_l;
            sl2 += w * (float) new_l * (float) new_l;
            if (slx * slx * suml2 > sumlx * sumlx * sl2) {
                L[i] = (uint8_t) new_l;
                sumlx = slx;
                suml2 = sl2;
                changed++;
            }
        }
        if (!changed) {
            break;
        }
    }
    return suml2 > 0.0f ? sumlx / suml2 : 0.0f;
}
