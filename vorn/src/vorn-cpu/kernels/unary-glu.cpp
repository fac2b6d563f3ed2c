// UNARY and GLU nodes. GELU and quick GELU are lookups in the half-precision
// tables filled by the CPU initialisation (the record's table_rows form);
// SiLU, GELU_ERF and the gated units
// are computed; the other unary operations go to the CPU core's kernels.

#include "common.h"
#include "../arch/forms.h"

using namespace vorn::ops;

namespace {

// The 16 bits of the half-precision value are the table index, so x is first rounded to half
// precision: 1.0f becomes 0x3C00 and reads entry 15360. The table must have been filled before any
// kernel runs.
inline float gelu_table(float x) {
    return vorn_cpu_f16_to_f32(vorn_table_gelu_f16[vorn_cpu_f32_to_f16(x)]);
}

inline float gelu_quick_table(float x) {
    return vorn_cpu_f16_to_f32(vorn_table_gelu_quick_f16[vorn_cpu_f32_to_f16(x)]);
}

// The constant is 1/sqrt(2), which makes this x times the normal cumulative distribution at x. For
// x = 1 the result is about 0.8413.
inline float gelu_erf(float x) {
    return 0.5f * x * (1.0f + erff(0.70710677f * x));
}

// For very negative v the exponential overflows to infinity and the quotient becomes a zero, not a
// NaN: v = -100 gives -100 / inf = -0. For v = 1 the result is about 0.7311.
inline float silu_scalar(float v) {
    return v / (1.0f + expf(-v));
}

// Used as a template argument, so the choice of function is made at compile time and costs nothing
// inside the element loops.
enum class unary_kind { gelu, gelu_quick, silu, gelu_erf };

// Both source and destination rows are cast according to src0's type alone, so dst must have that
// same type. Elements are stepped through as packed arrays, while the higher dimensions follow
// each tensor's own strides.
template <unary_kind kind>
void unary_rows(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_type type = src0->type;
    if (type != VORN_TYPE_F32 && type != VORN_TYPE_F16) {
        VORN_FATAL();
    }
    const int64_t nc = src0->ne[0];
    const range r = split_even(vorn_nrows(src0), params->ith, params->nth);
    // There can be more threads than rows, and a tensor can have zero-width rows; both leave
    // nothing to do.
    if (r.empty() || nc < 1) {
        return;
    }
    for (int64_t ir = r.begin; ir < r.end; ir++) {
        const row_index ix = unflatten_row(ir, src0->ne[1], src0->ne[2]);
        const char * xr = row_ptr(src0, ix.i1, ix.i2, ix.i3);
        char * yr = row_ptr(dst, ix.i1, ix.i2, ix.i3);
        if (type == VORN_TYPE_F32) {
            const float * x = (const float *) xr;
            float * y = (float *) yr;
            if constexpr (kind == unary_kind::gelu) {
                vorn_forms().table_rows(vorn_table_gelu_f16, nc, y, x, true);
            } else if constexpr (kind == unary_kind::gelu_quick) {
                vorn_forms().table_rows(vorn_table_gelu_quick_f16, nc, y, x, false);
            } else if constexpr (kind == unary_kind::silu) {
                vorn_vec_silu_f32((int) nc, y, x);
            } else {
                for (int64_t i = 0; i < nc; i++) {
                    y[i] = gelu_erf(x[i]);
                }
            }
        } else {
            const vorn_fp16_t * x = (const vorn_fp16_t *) xr;
            vorn_fp16_t * y = (vorn_fp16_t *) yr;
            for (int64_t i = 0; i < nc; i++) {
                if constexpr (kind == unary_kind::gelu) {
                    // For half-precision input the stored bits are already the index and the table
                    // entry is already the output format, so no conversion takes place.
                    y[i] = vorn_table_gelu_f16[x[i]];
                } else if constexpr (kind == unary_kind::gelu_quick) {
                    y[i] = vorn_table_gelu_quick_f16[x[i]];
                } else if constexpr (kind == unary_kind::silu) {
                    // There is no table for SiLU or GELU_ERF, so each value is widened to float,
                    // evaluated and rounded back once.
                    y[i] = vorn_cpu_f32_to_f16(silu_scalar(vorn_cpu_f16_to_f32(x[i])));
                } else {
                    y[i] = vorn_cpu_f32_to_f16(gelu_erf(vorn_cpu_f16_to_f32(x[i])));
                }
            }
        }
    }
}

// Only the SWIGLU_OAI branch reads these two values; the other units receive them and ignore them.
struct glu_args {
    float alpha;
    float limit;
};

// One gated unit over nc pairs (x, g) of F32 values.
template <vorn_glu_op op>
void glu_row_f32(int64_t nc, float * y, const float * x, const float * g, glu_args a) {
    // SWIGLU is handed whole to the vector helper, which is why the loop below has no branch for
    // it.
    if constexpr (op == VORN_GLU_OP_SWIGLU) {
        vorn_vec_swiglu_f32((int) nc, y, x, g);
        return;
    }
    for (int64_t i = 0; i < nc; i++) {
        const float v = x[i];
        if constexpr (op == VORN_GLU_OP_REGLU) {
            // The zero is written directly instead of multiplying by the gate, so an infinite or
            // NaN gate cannot leak through where v is not positive. A NaN v fails the comparison
            // and also yields 0.
            y[i] = v > 0.0f ? v * g[i] : 0.0f;
        } else if constexpr (op == VORN_GLU_OP_GEGLU) {
            // Outside the open range -10 to 10 the table is bypassed: GELU is taken as 0 below and
            // as v itself above, which also spares large v the rounding to half precision. With v
            // = 12 and g = 0.5 the result is 6.
            y[i] = v <= -10.0f ? 0.0f : (v >= 10.0f ? v * g[i] : gelu_table(v) * g[i]);
        } else if constexpr (op == VORN_GLU_OP_SWIGLU_OAI) {
            // The activated input is capped only from above, while the gate is clamped on both
            // sides. With a limit of 7, an input of -9 stays -9 but a gate of -9 becomes -7.
            const float xv = a.limit < v ? a.limit : v;
            const float gv = g[i] < -a.limit ? -a.limit : (g[i] > a.limit ? a.limit : g[i]);
            // The gate is offset by 1, so a gate of 0 passes the activation through unchanged: v =
            // 1, alpha = 1 and g = 0 give about 0.7311.
            y[i] = xv / (1.0f + expf(-a.alpha * xv)) * (gv + 1.0f);
        } else if constexpr (op == VORN_GLU_OP_GEGLU_ERF) {
            y[i] = gelu_erf(v) * g[i];
        } else if constexpr (op == VORN_GLU_OP_GEGLU_QUICK) {
            y[i] = gelu_quick_table(v) * g[i];
        }
    }
}

// The product is formed in single precision and rounded to half once, at the end. SWIGLU_OAI never
// reaches this template, so the final else stands for GEGLU_QUICK alone.
template <vorn_glu_op op>
void glu_row_f16(int64_t nc, vorn_fp16_t * y, const vorn_fp16_t * x, const vorn_fp16_t * g) {
    for (int64_t i = 0; i < nc; i++) {
        const float gv = vorn_cpu_f16_to_f32(g[i]);
        float r;
        if constexpr (op == VORN_GLU_OP_REGLU) {
            const float v = vorn_cpu_f16_to_f32(x[i]);
            r = v > 0.0f ? v * gv : 0.0f;
        } else if constexpr (op == VORN_GLU_OP_GEGLU) {
            // The input bits index the table directly, so unlike the F32 path this has no cut-off
            // at -10 and 10.
            r = vorn_cpu_f16_to_f32(vorn_table_gelu_f16[x[i]]) * gv;
        } else if constexpr (op == VORN_GLU_OP_SWIGLU) {
            r = silu_scalar(vorn_cpu_f16_to_f32(x[i])) * gv;
        } else if constexpr (op == VORN_GLU_OP_GEGLU_ERF) {
            r = gelu_erf(vorn_cpu_f16_to_f32(x[i])) * gv;
        } else {
            r = vorn_cpu_f16_to_f32(vorn_table_gelu_quick_f16[x[i]]) * gv;
        }
        y[i] = vorn_cpu_f32_to_f16(r);
    }
}

// The activated input and the gate come either from two tensors or from the two halves of each
// src0 row. The function works out the pointers for each row and leaves the arithmetic to the row
// templates.
template <vorn_glu_op op>
void glu_rows(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * src1 = dst->src[1];
    const vorn_type type = src0->type;
    const bool f16_ok = op != VORN_GLU_OP_SWIGLU_OAI;
    if (type != VORN_TYPE_F32 && !(type == VORN_TYPE_F16 && f16_ok)) {
        VORN_FATAL();
    }
    // Rows are reached below as a flat index times nb[1], without nb[2] or nb[3], so there may be
    // no gaps between the higher dimensions.
    VORN_ASSERT(vorn_is_contiguous_1(src0));
    VORN_ASSERT(vorn_is_contiguous_1(dst));
    if (src1) {
        VORN_ASSERT(vorn_is_contiguous_1(src1));
        VORN_ASSERT(src0->type == src1->type);
    }
    // Without src1 each src0 row carries both operands, so the output is half as wide: ne[0] = 8
    // gives nc = 4.
    const int64_t nc = src1 ? src0->ne[0] : src0->ne[0] / 2;
    VORN_ASSERT(dst->ne[0] == nc);
    const int64_t nr = vorn_nrows(src0);
    VORN_ASSERT(vorn_nrows(dst) == nr);

    const vorn_glu_params prm = vorn_op_params_get<vorn_glu_params>(dst);
    const bool swapped = prm.swapped != 0;
    const glu_args args = {prm.alpha, prm.limit};
    const size_t es = vorn_type_size(type);
    const range r = split_even(nr, params->ith, params->nth);
    for (int64_t i = r.begin; i < r.end; i++) {
        const char * a = (const char *) src0->data + i * src0->nb[1];
        const char * x;
        const char * g;
        if (src1) {
            x = a;
            g = (const char *) src1->data + i * src1->nb[1];
        } else {
            // By default the first half is activated and the second half gates it; swapped
            // reverses the roles. With nc = 4 floats the second half starts at byte 16. The flag
            // has no effect when src1 is present.
            x = swapped ? a + nc * es : a;
            g = swapped ? a : a + nc * es;
        }
        char * y = (char *) dst->data + i * dst->nb[1];
        if (type == VORN_TYPE_F32) {
            glu_row_f32<op>(nc, (float *) y, (const float *) x, (const float *) g, args);
        } else if constexpr (op != VORN_GLU_OP_SWIGLU_OAI) {
            glu_row_f16<op>(nc, (vorn_fp16_t *) y, (const vorn_fp16_t *) x, (const vorn_fp16_t *) g);
        }
    }
}

} // namespace

extern "C" {

// Four operations use the row template above and the rest call separate kernels with the same
// params, so those make their own split over threads.
void vorn_compute_forward_unary(const vorn_compute_params * params, vorn_tensor * dst) {
    switch (vorn_get_unary_op(dst)) {
        case VORN_UNARY_OP_ABS:         vorn_compute_forward_abs(params, dst);         return;
        case VORN_UNARY_OP_SGN:         vorn_compute_forward_sgn(params, dst);         return;
        case VORN_UNARY_OP_NEG:         vorn_compute_forward_neg(params, dst);         return;
        case VORN_UNARY_OP_STEP:        vorn_compute_forward_step(params, dst);        return;
        case VORN_UNARY_OP_TANH:        vorn_compute_forward_tanh(params, dst);        return;
        case VORN_UNARY_OP_ELU:         vorn_compute_forward_elu(params, dst);         return;
        case VORN_UNARY_OP_RELU:        vorn_compute_forward_relu(params, dst);        return;
        case VORN_UNARY_OP_SIGMOID:     vorn_compute_forward_sigmoid(params, dst);     return;
        case VORN_UNARY_OP_GELU:        unary_rows<unary_kind::gelu>(params, dst);       return;
        case VORN_UNARY_OP_GELU_QUICK:  unary_rows<unary_kind::gelu_quick>(params, dst); return;
        case VORN_UNARY_OP_SILU:        unary_rows<unary_kind::silu>(params, dst);       return;
        case VORN_UNARY_OP_HARDSWISH:   vorn_compute_forward_hardswish(params, dst);   return;
        case VORN_UNARY_OP_HARDSIGMOID: vorn_compute_forward_hardsigmoid(params, dst); return;
        case VORN_UNARY_OP_EXP:         vorn_compute_forward_exp(params, dst);         return;
        case VORN_UNARY_OP_EXPM1:       vorn_compute_forward_expm1(params, dst);       return;
        case VORN_UNARY_OP_SOFTPLUS:    vorn_compute_forward_softplus(params, dst);    return;
        case VORN_UNARY_OP_GELU_ERF:    unary_rows<unary_kind::gelu_erf>(params, dst);   return;
        case VORN_UNARY_OP_XIELU:       vorn_compute_forward_xielu(params, dst);       return;
        case VORN_UNARY_OP_FLOOR:       vorn_compute_forward_floor(params, dst);       return;
        case VORN_UNARY_OP_CEIL:        vorn_compute_forward_ceil(params, dst);        return;
        case VORN_UNARY_OP_ROUND:       vorn_compute_forward_round(params, dst);       return;
        case VORN_UNARY_OP_TRUNC:       vorn_compute_forward_trunc(params, dst);       return;
        default:                        VORN_FATAL();
    }
}

// Turns the operation stored in the node into a template argument, so the row loops carry no
// run-time switch.
void vorn_compute_forward_glu(const vorn_compute_params * params, vorn_tensor * dst) {
    switch (vorn_get_glu_op(dst)) {
        case VORN_GLU_OP_REGLU:       glu_rows<VORN_GLU_OP_REGLU>(params, dst);       return;
        case VORN_GLU_OP_GEGLU:       glu_rows<VORN_GLU_OP_GEGLU>(params, dst);       return;
        case VORN_GLU_OP_SWIGLU:      glu_rows<VORN_GLU_OP_SWIGLU>(params, dst);      return;
        case VORN_GLU_OP_SWIGLU_OAI:  glu_rows<VORN_GLU_OP_SWIGLU_OAI>(params, dst);  return;
        case VORN_GLU_OP_GEGLU_ERF:   glu_rows<VORN_GLU_OP_GEGLU_ERF>(params, dst);   return;
        case VORN_GLU_OP_GEGLU_QUICK: glu_rows<VORN_GLU_OP_GEGLU_QUICK>(params, dst); return;
        default:                      VORN_FATAL();
    }
}

} // extern "C"

// ---------------------------------------------------------------- operator records

// The cheap functions run on one thread; the GELU family, SiLU and xIELU
// on all of them.
static int unary_n_tasks(const vorn_tensor * node, int n_threads) {
    // This switch must list the same operations as vorn_compute_forward_unary. One added only
    // there would abort here, when its task count is asked for.
    switch (vorn_get_unary_op(node)) {
        case VORN_UNARY_OP_ABS:
        case VORN_UNARY_OP_SGN:
        case VORN_UNARY_OP_NEG:
        case VORN_UNARY_OP_STEP:
        case VORN_UNARY_OP_TANH:
        case VORN_UNARY_OP_ELU:
        case VORN_UNARY_OP_RELU:
        case VORN_UNARY_OP_SIGMOID:
        case VORN_UNARY_OP_HARDSWISH:
        case VORN_UNARY_OP_HARDSIGMOID:
        case VORN_UNARY_OP_EXP:
        case VORN_UNARY_OP_EXPM1:
        case VORN_UNARY_OP_SOFTPLUS:
        case VORN_UNARY_OP_FLOOR:
        case VORN_UNARY_OP_CEIL:
        case VORN_UNARY_OP_ROUND:
        case VORN_UNARY_OP_TRUNC:
            return 1;
        case VORN_UNARY_OP_GELU:
        case VORN_UNARY_OP_GELU_QUICK:
        case VORN_UNARY_OP_SILU:
        case VORN_UNARY_OP_GELU_ERF:
        case VORN_UNARY_OP_XIELU:
            return n_threads;
        default:
            VORN_ABORT("fatal error");
    }
}

static int glu_n_tasks(const vorn_tensor * node, int n_threads) {
    const int g = (int) vorn_get_glu_op(node);
    // The cast to a signed int lets one test reject values on either side of the valid range
    // before they reach the dispatch.
    if (g < 0 || g >= VORN_GLU_OP_COUNT) {
        VORN_ABORT("fatal error");
    }
    return n_threads;
}

// Neither operation asks for a work buffer, because results go straight into the dst rows.
VORN_CPU_OP(unary) = {vorn_compute_forward_unary, unary_n_tasks, nullptr, nullptr, vorn_cpu_solo_when_small, VORN_SLICES_APART};
VORN_CPU_OP(glu) = {vorn_compute_forward_glu, glu_n_tasks, nullptr, nullptr, nullptr, VORN_SLICES_APART};
