// The portable AdamW step: the recipe itself, one element at a time. The
// vector forms compute the same expression lane by lane, and finish their
// rows here.

#include "../forms.h"

#include <math.h>

void vorn_adamw_generic(int64_t n, float * w, const float * g, float * m, float * v, const vorn_adamw_step & c) {
    for (int64_t i = 0; i < n; i++) {
        const float gi = g[i];
        m[i] = fmaf(m[i], c.beta1, c.one_minus_beta1 * gi);
        v[i] = fmaf(v[i], c.beta2, c.one_minus_beta2 * (gi * gi));
        const float mh = c.alpha * (m[i] * -c.beta1h);
        const float vh = sqrtf(v[i] * c.beta2h) + c.eps;
        w[i] = fmaf(w[i], c.keep, mh / vh);
    }
}
