// A walk over the operator catalogue: for every operator and type the GPU
// device accepts, one small node computes on the GPU and agrees with the CPU
// backend; an accepted node whose kernel is missing fails the computation
// (a test failure here, never a crash); and every operator the device
// accepts has a case in the walk. The exact checks of each family live in
// its own tests; the bound here covers the coarsest rounding of the types.

#include "metal-test.h"
#include "../cpu/cpu-test.h"

#include "vorn-alloc.h"
#include "vorn-ops.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>

using namespace metal_test;

// Its own namespace: the suite compiles in unity files, and its helpers' names recur in other files.
namespace metal_catalogue_tests {

namespace {

// Reads one element back as a double, whatever the type, through the backend's get call, so it
// also works on a tensor in GPU memory. The offset comes from the byte strides nb, not from the
// shape, so a tensor whose elements are not packed reads correctly too. elements() calls this for
// each position.
double at(const vorn_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    const size_t off = i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
    switch (t->type) {
        case VORN_TYPE_F32: { float v; vorn_backend_tensor_get(t, &v, off, 4); return v; }
        case VORN_TYPE_I32: { int32_t v; vorn_backend_tensor_get(t, &v, off, 4); return v; }
        case VORN_TYPE_I64: { int64_t v; vorn_backend_tensor_get(t, &v, off, 8); return (double) v; }
        case VORN_TYPE_F16: { uint16_t h; vorn_backend_tensor_get(t, &h, off, 2); return vorn_fp16_to_fp32(h); }
        // A bfloat holds the upper 16 bits of an F32, so shifting it up by 16 widens it exactly:
        // 0x3F80 becomes 0x3F800000, which is 1.0. The memcpy moves the bits without breaking the
        // aliasing rules.
        case VORN_TYPE_BF16: {
            uint16_t h;
            vorn_backend_tensor_get(t, &h, off, 2);
            const uint32_t w = (uint32_t) h << 16;
            float v;
            memcpy(&v, &w, 4);
            return v;
        }
        default: {
            // a quantised result: its rows dequantised
            const vorn_type_traits * tr = vorn_get_type_traits(t->type);
            // An element inside a quantised block has no byte address of its own, so the whole row
            // of nb[1] bytes is fetched and decoded, then i0 picks from it; off plays no part
            // here. The row is decoded again for each element, which is acceptable only because
            // the walk's tensors are small.
            std::vector<uint8_t> row(t->nb[1]);
            vorn_backend_tensor_get(t, row.data(), i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3], row.size());
            std::vector<float> f(t->ne[0]);
            tr->to_float(row.data(), f.data(), t->ne[0]);
            return f[i0];
        }
    }
}

// Flattens a tensor with dimension 0 running fastest. Two tensors of the same shape therefore pair
// up index by index even if their strides or types differ, and the order is also that of a packed
// tensor, which the test relies on when it writes these values into the twin.
std::vector<double> elements(const vorn_tensor * t) {
    std::vector<double> v;
    for (int64_t i3 = 0; i3 < t->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < t->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < t->ne[1]; i1++)
                for (int64_t i0 = 0; i0 < t->ne[0]; i0++) v.push_back(at(t, i0, i1, i2, i3));
    return v;
}

// Float inputs get values in [0.5, 1.5) (logarithms, roots and quotients
// stay finite), quantised ones those values quantised, integer ones 0 and 1
// in turn (valid row ids of any table of two rows or more).
void fill(vorn_tensor * t, cpu_test::lcg & g) {
    // The n random values are drawn before the type is looked at, so an integer input also moves
    // the generator on by its element count.
    const int64_t n = vorn_nelements(t);
    std::vector<float> v(n);
    for (float & x : v) x = 1.0f + 0.5f * g.next();
    switch (t->type) {
        case VORN_TYPE_I32: {
            std::vector<int32_t> ids(n);
            // Four ids become 0, 1, 0, 1. Any input that these ids index therefore needs at least
            // two rows or matrices, and the two ids of the set_rows case stay distinct, so no row
            // is written twice.
            for (int64_t i = 0; i < n; i++) ids[i] = (int32_t) (i % 2);
            vorn_backend_tensor_set(t, ids.data(), 0, vorn_nbytes(t));
            break;
        }
        case VORN_TYPE_I64: {
            std::vector<int64_t> ids(n);
            for (int64_t i = 0; i < n; i++) ids[i] = i % 2;
            vorn_backend_tensor_set(t, ids.data(), 0, vorn_nbytes(t));
            break;
        }
        case VORN_TYPE_F32:
        case VORN_TYPE_F16:
        case VORN_TYPE_BF16:
            write_floats(t, v);
            break;
        default: {
            std::vector<uint8_t> q(vorn_nbytes(t));
            // Quantises all rows from the first one on, with no importance weights. A row must
            // hold whole blocks, which is why the cases of class ANY give their varying input a
            // width of 32 or 128; a new ANY case has to keep to that.
            vorn_quantize_chunk(t->type, v.data(), q.data(), 0, vorn_nrows(t), t->ne[0], nullptr);
            vorn_backend_tensor_set(t, q.data(), 0, q.size());
            break;
        }
    }
}

// Names the set of types a case is tried with; types_of() turns it into a list. The device may
// still refuse a type in the list, which skips that node. The coverage check at the end of the
// test counts operators and not types, so a type the device newly accepts is walked only once the
// class here includes it.
enum type_class { F32_ONLY, F32_F16, FLOATS, ANY };

// Creates the input tensors of a case and remembers them in order of creation. Only tensors made
// through it are filled with values and carried over to the twin, so a builder must take each of
// its leaves from here.
struct input_list {
    vorn_context * ctx;
    // C++ leaves the order in which call arguments are evaluated open, so the first entry need not
    // be the operator's first source. The test relies only on position k meaning the same input in
    // two builds of the same case.
    std::vector<vorn_tensor *> list;
    vorn_tensor * operator()(vorn_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        vorn_tensor * t = vorn_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
        list.push_back(t);
        return t;
    }
};

// One row of the catalogue. The builder runs twice for an accepted type, once with that type and
// once with F32, and must create the same inputs in the same order both times. It returns the node
// to be checked.
struct walk_case {
    const char * name;
    type_class types;
    std::function<vorn_tensor *(vorn_context *, input_list &, vorn_type)> build;
};

// The body is a macro argument: commas inside parentheses are fine, but a bare comma within
// braces, as in a declaration of two variables, would split it. The void casts silence
// unused-parameter warnings in bodies such as that of arange, which takes no input. The lambda
// captures nothing, so cases that depend on a loop variable are written without the macro.
#define CASE(name, types, body) {name, types, [](vorn_context * ctx, input_list & in, vorn_type t) -> vorn_tensor * { (void) ctx; (void) in; (void) t; body }}

std::vector<walk_case> cases() {
    // The parameter t goes to the inputs whose type is under test, while index, query and mask
    // inputs often keep a fixed type. The shapes are kept tiny, since each element is read back by
    // its own call; for instance, set writes 4 values at an offset of two elements, touching
    // elements 2 to 5 of the first row.
    std::vector<walk_case> c = {
        CASE("add", FLOATS, return vorn_add(ctx, in(t, 10, 3, 2), in(t, 10, 3, 2));),
        CASE("add broadcast", FLOATS, return vorn_add(ctx, in(t, 8, 3, 2), in(t, 8, 1, 1));),
        CASE("sub", FLOATS, return vorn_sub(ctx, in(t, 10, 3), in(t, 10, 3));),
        CASE("mul", FLOATS, return vorn_mul(ctx, in(t, 12, 3), in(t, 12, 1));),
        CASE("div", FLOATS, return vorn_div(ctx, in(t, 10, 3), in(t, 10, 3));),
        CASE("add_id", F32_ONLY, return vorn_add_id(ctx, in(t, 8, 2, 3), in(t, 8, 4), in(VORN_TYPE_I32, 2, 3));),
        CASE("sqr", FLOATS, return vorn_sqr(ctx, in(t, 9, 2));),
        CASE("sqrt", FLOATS, return vorn_sqrt(ctx, in(t, 9, 2));),
        CASE("log", FLOATS, return vorn_log(ctx, in(t, 9, 2));),
        CASE("sin", FLOATS, return vorn_sin(ctx, in(t, 9, 2));),
        CASE("cos", FLOATS, return vorn_cos(ctx, in(t, 9, 2));),
        CASE("scale", FLOATS, return vorn_scale_bias(ctx, in(t, 9, 2), 0.5f, 0.25f);),
        CASE("clamp", FLOATS, return vorn_clamp(ctx, in(t, 9, 2), 0.75f, 1.25f);),
        CASE("leaky_relu", FLOATS, return vorn_leaky_relu(ctx, in(t, 9, 2), 0.1f, false);),
        CASE("fill", F32_F16, return vorn_fill(ctx, in(t, 9, 2), 3.0f);),
        CASE("xielu", FLOATS, return vorn_xielu(ctx, in(t, 9, 2), 0.8f, 0.8f, 0.5f, -1e-6f);),
        CASE("silu_back", F32_ONLY, return vorn_silu_back(ctx, in(t, 9, 2), in(t, 9, 2));),
        CASE("swiglu_oai", FLOATS, return vorn_swiglu_oai(ctx, in(t, 8, 2), in(t, 8, 2), 1.702f, 7.0f);),
        CASE("rms_norm", FLOATS, return vorn_rms_norm(ctx, in(t, 16, 3), 1e-5f);),
        CASE("norm", FLOATS, return vorn_norm(ctx, in(t, 16, 3), 1e-5f);),
        CASE("l2_norm", FLOATS, return vorn_l2_norm(ctx, in(t, 16, 3), 1e-5f);),
        CASE("group_norm", FLOATS, return vorn_group_norm(ctx, in(t, 4, 3, 4), 2, 1e-5f);),
        CASE("soft_max", FLOATS, return vorn_soft_max(ctx, in(t, 16, 3));),
        CASE("soft_max masked", F32_ONLY, return vorn_soft_max_ext(ctx, in(t, 16, 3), in(VORN_TYPE_F16, 16, 3), 0.5f, 0.0f);),
        CASE("sum", FLOATS, return vorn_sum(ctx, in(t, 16, 3));),
        CASE("sum_rows", FLOATS, return vorn_sum_rows(ctx, in(t, 16, 3));),
        CASE("mean", FLOATS, return vorn_mean(ctx, in(t, 16, 3));),
        CASE("cumsum", F32_ONLY, return vorn_cumsum(ctx, in(t, 16, 3));),
        CASE("argmax", F32_ONLY, return vorn_argmax(ctx, in(t, 16, 3));),
        CASE("argsort", FLOATS, return vorn_argsort(ctx, in(t, 16, 3), VORN_SORT_ORDER_ASC);),
        CASE("top_k", F32_ONLY, return vorn_top_k(ctx, in(t, 16, 3), 4);),
        CASE("concat", FLOATS, return vorn_concat(ctx, in(t, 4, 3), in(t, 4, 2), 1);),
        CASE("repeat", FLOATS, return vorn_repeat_4d(ctx, in(t, 4, 1, 2), 4, 3, 2, 2);),
        CASE("cpy to type", ANY, {
            vorn_tensor * dst = in(t, 32, 2);
            return vorn_cpy(ctx, in(VORN_TYPE_F32, 32, 2), dst);
        }),
        CASE("cpy from type", ANY, return vorn_cpy(ctx, in(t, 32, 2), in(VORN_TYPE_F32, 32, 2));),
        CASE("cont", FLOATS, return vorn_cont(ctx, vorn_transpose(ctx, in(t, 5, 3)));),
        CASE("get_rows", ANY, return vorn_get_rows(ctx, in(t, 32, 3), in(VORN_TYPE_I32, 4));),
        CASE("set_rows", ANY, return vorn_set_rows(ctx, in(t, 32, 3), in(VORN_TYPE_F32, 32, 2), in(VORN_TYPE_I64, 2));),
        CASE("mul_mat", ANY, return vorn_mul_mat(ctx, in(t, 32, 4), in(VORN_TYPE_F32, 32, 3));),
        CASE("rope", FLOATS, return vorn_rope(ctx, in(t, 8, 2, 3), in(VORN_TYPE_I32, 3), 8, 0);),
        CASE("diag", F32_ONLY, return vorn_diag(ctx, in(t, 4, 1, 2));),
        CASE("tri", F32_ONLY, return vorn_tri(ctx, in(t, 4, 4, 2), VORN_TRI_TYPE_LOWER);),
        CASE("pad", FLOATS, return vorn_pad(ctx, in(t, 5, 3), 2, 1, 0, 0);),
        CASE("pad_reflect_1d", F32_ONLY, return vorn_pad_reflect_1d(ctx, in(t, 6, 3), 2, 1);),
        CASE("roll", FLOATS, return vorn_roll(ctx, in(t, 6, 3), 2, 1, 0, 0);),
        CASE("arange", F32_ONLY, return vorn_arange(ctx, 0.0f, 9.0f, 1.5f);),
        CASE("timestep_embedding", F32_ONLY, return vorn_timestep_embedding(ctx, in(t, 3), 8, 100);),
        CASE("im2col 2-D", FLOATS, return vorn_im2col(ctx, in(t, 3, 3, 2, 1), in(VORN_TYPE_F32, 6, 5, 2, 1), 1, 1, 1, 1, 1, 1, true, VORN_TYPE_F32);),
        CASE("im2col 1-D", FLOATS, return vorn_im2col(ctx, in(t, 3, 2, 2), in(VORN_TYPE_F32, 7, 2, 1), 1, 0, 1, 0, 1, 0, false, VORN_TYPE_F16);),
        CASE("conv_2d", FLOATS, return vorn_conv_2d_direct(ctx, in(t, 3, 3, 2, 3), in(VORN_TYPE_F32, 6, 5, 2, 1), 1, 1, 1, 1, 1, 1);),
        CASE("conv_2d_dw", FLOATS, return vorn_conv_2d_dw_direct(ctx, in(t, 3, 3, 1, 2), in(VORN_TYPE_F32, 6, 5, 2, 1), 1, 1, 1, 1, 1, 1);),
        CASE("conv_3d", FLOATS, return vorn_conv_3d_direct(ctx, in(t, 2, 2, 2, 4), in(VORN_TYPE_F32, 4, 4, 3, 2), 1, 1, 1, 0, 0, 0, 1, 1, 1, 2, 1, 2);),
        CASE("conv_transpose_1d", FLOATS, return vorn_conv_transpose_1d(ctx, in(t, 3, 2, 3), in(VORN_TYPE_F32, 5, 3), 2, 0, 1);),
        CASE("conv_transpose_2d", FLOATS, return vorn_conv_transpose_2d_p0(ctx, in(t, 3, 3, 2, 3), in(VORN_TYPE_F32, 4, 3, 3), 2);),
        CASE("col2im_1d", FLOATS, return vorn_col2im_1d(ctx, in(t, 6, 4), 2, 2, 1);),
        CASE("pool_1d max", F32_ONLY, return vorn_pool_1d(ctx, in(t, 9, 3), VORN_OP_POOL_MAX, 3, 2, 1);),
        CASE("pool_1d avg", F32_ONLY, return vorn_pool_1d(ctx, in(t, 9, 3), VORN_OP_POOL_AVG, 3, 2, 1);),
        CASE("pool_2d max", F32_ONLY, return vorn_pool_2d(ctx, in(t, 6, 5, 2), VORN_OP_POOL_MAX, 3, 3, 2, 2, 1, 1);),
        CASE("pool_2d avg", F32_ONLY, return vorn_pool_2d(ctx, in(t, 6, 5, 2), VORN_OP_POOL_AVG, 3, 3, 2, 2, 1, 1);),
        CASE("upscale nearest", F32_ONLY, return vorn_upscale(ctx, in(t, 3, 2, 2), 2, VORN_SCALE_MODE_NEAREST);),
        CASE("upscale bilinear", F32_ONLY, return vorn_interpolate(ctx, in(t, 4, 3), 7, 5, 1, 1, VORN_SCALE_MODE_BILINEAR);),
        CASE("upscale bicubic", F32_ONLY, return vorn_interpolate(ctx, in(t, 4, 3), 7, 5, 1, 1, VORN_SCALE_MODE_BICUBIC);),
        CASE("dup", FLOATS, return vorn_dup(ctx, in(t, 5, 3));),
        CASE("set", FLOATS, return vorn_set_1d(ctx, in(t, 10, 3), in(t, 4), 2 * vorn_type_size(t));),
        CASE("acc", F32_ONLY, {
            vorn_tensor * a = in(t, 8, 3);
            return vorn_acc(ctx, a, in(t, 4, 2), a->nb[1], a->nb[2], a->nb[3], sizeof(float));
        }),
        CASE("count_equal", F32_ONLY, return vorn_count_equal(ctx, in(VORN_TYPE_I32, 16, 3), in(VORN_TYPE_I32, 16, 3));),
        CASE("mul_mat_id", ANY, return vorn_mul_mat_id(ctx, in(t, 32, 4, 3), in(VORN_TYPE_F32, 32, 2, 2), in(VORN_TYPE_I32, 2, 2));),
        CASE("opt_step_sgd", F32_ONLY, {
            vorn_tensor * a = in(t, 8, 2);
            vorn_set_param(a);
            return vorn_opt_step_sgd(ctx, a, in(t, 8, 2), in(t, 2));
        }),
        CASE("ssm_conv", F32_ONLY, return vorn_ssm_conv(ctx, in(t, 7, 8, 1), in(t, 4, 8));),
        CASE("opt_step_adamw", F32_ONLY, {
            vorn_tensor * a = in(t, 8, 2);
            vorn_set_param(a);
            return vorn_opt_step_adamw(ctx, a, in(t, 8, 2), in(t, 8, 2), in(t, 8, 2), in(t, 7));
        }),
        CASE("solve_tri", F32_ONLY, return vorn_solve_tri(ctx, in(t, 4, 4), in(t, 3, 4), true, true, false);),
        CASE("rope_back", FLOATS, return vorn_rope_ext_back(ctx, in(t, 8, 2, 3), in(VORN_TYPE_I32, 3), nullptr, 8, 0, 0, 10000.0f, 1.0f,
                                                            0.0f, 1.0f, 32.0f, 1.0f);),
        CASE("lightning_indexer", ANY, {
            return vorn_lightning_indexer(ctx, in(VORN_TYPE_F32, 128, 64, 2), in(t, 128, 1, 5), in(VORN_TYPE_F32, 64, 2),
                                          in(VORN_TYPE_F16, 5, 2));
        }),
        CASE("flash_attn_ext", FLOATS, {
            vorn_tensor * q = in(VORN_TYPE_F32, 64, 3, 2);
            return vorn_flash_attn_ext(ctx, q, in(t, 64, 8, 2), in(t, 64, 8, 2), nullptr, 0.125f, 0.0f, 0.0f);
        }),
    };
    // Runs over the enum itself, so a new unary operator joins the walk without an edit here,
    // unless it needs parameters and so a case of its own.
    for (int u = 0; u < VORN_UNARY_OP_COUNT; u++) {
        if (u == VORN_UNARY_OP_XIELU) continue;  // takes parameters: its own case above
        // The operator number is captured by value because the lambda is called long after the
        // loop variable is gone.
        c.push_back({vorn_unary_op_name((vorn_unary_op) u), FLOATS, [u](vorn_context * ctx, input_list & in, vorn_type t) {
                         return vorn_unary(ctx, in(t, 9, 2), (vorn_unary_op) u);
                     }});
    }
    for (int gl = 0; gl < VORN_GLU_OP_COUNT; gl++) {
        if (gl == VORN_GLU_OP_SWIGLU_OAI) continue;  // two sources: its own case above
        // A gated unit with a single source splits each row into two halves, so the width must be
        // even: 10 values in give 5 out.
        c.push_back({vorn_glu_op_name((vorn_glu_op) gl), FLOATS, [gl](vorn_context * ctx, input_list & in, vorn_type t) {
                         return vorn_glu(ctx, in(t, 10, 2), (vorn_glu_op) gl, false);
                     }});
    }
    return c;
}

const vorn_type float_types[] = {VORN_TYPE_F32, VORN_TYPE_F16, VORN_TYPE_BF16};
// Nine types, so an ANY case such as mul_mat is offered to the device nine times and a FLOATS case
// three times.
const vorn_type any_types[] = {VORN_TYPE_F32, VORN_TYPE_F16, VORN_TYPE_BF16, VORN_TYPE_Q4_0, VORN_TYPE_Q4_1,
                               VORN_TYPE_Q5_0, VORN_TYPE_Q5_1, VORN_TYPE_Q8_0, VORN_TYPE_IQ4_NL};

// ANY falls to the default branch, so a new enumerator without its own branch would silently get
// all nine types.
std::vector<vorn_type> types_of(type_class c) {
    switch (c) {
        case F32_ONLY: return {VORN_TYPE_F32};
        case F32_F16: return {VORN_TYPE_F32, VORN_TYPE_F16};
        case FLOATS: return std::vector<vorn_type>(std::begin(float_types), std::end(float_types));
        default: return std::vector<vorn_type>(std::begin(any_types), std::end(any_types));
    }
}

// The coarsest rounding among the node's types and sources: half and
// bfloat inputs and results, quantised blocks, and the CPU's half-precision
// activation tables.
double bound_of(const vorn_tensor * node) {
    // The base tolerance for nodes that are F32 throughout, about 168 times the F32 epsilon of
    // 1.19e-7. The test applies it relative to the expected value once that exceeds 1.
    double b = 2e-5;
    // Only ever raises the bound, so the order of the calls does not matter and integer types
    // leave it alone. Half rounds by up to 2^-11 of a value and bfloat by up to 2^-8, so 4e-3 and
    // 3e-2 each leave room for roughly eight such roundings.
    auto widen = [&](vorn_type t) {
        if (t == VORN_TYPE_F16) b = std::max(b, 4e-3);
        else if (t == VORN_TYPE_BF16) b = std::max(b, 3e-2);
        else if (vorn_is_quantized(t)) b = std::max(b, 1.5e-1);
    };
    widen(node->type);
    // Unused source slots are null. With a Q4_0 matrix and F32 input, mul_mat gives an F32 result,
    // yet the matrix found here lifts the bound from 2e-5 to 0.15.
    for (const vorn_tensor * s : node->src) {
        if (s) widen(s->type);
    }
    // Applies to F32 nodes as well: an F32 unary node goes from 2e-5 to 5e-3, an F16 one from 4e-3
    // to 5e-3, and a BF16 one stays at 3e-2.
    if (node->op == VORN_OP_UNARY || node->op == VORN_OP_GLU) b = std::max(b, 5e-3);
    // the two backends round the queries to half at different points: a
    // score moves by up to 2^-11 of its terms' absolute sum, sqrt(64) after
    // the scale, and the output by twice that
    if (node->op == VORN_OP_FLASH_ATTN_EXT) b = std::max(b, 2.0 * ldexp(1.0, -11) * 8.0);
    // the GPU stages the indexer's keys in half: with the walk's positive
    // values a score moves by up to 2^-11 of itself
    if (node->op == VORN_OP_LIGHTNING_INDEXER) b = std::max(b, 2.0 * ldexp(1.0, -11));
    // For flash attention the term above is 2 x 2^-11 x 8, about 7.8e-3, so it decides the bound
    // for F32 and F16 keys, while BF16 keys keep their wider 3e-2.
    return b;
}

// A node of one case in its own context, its inputs in a CPU buffer.
struct built {
    // Owns everything below: tensors and graph live inside this context. The struct is held
    // through a unique_ptr and must not be copied, as both copies would free the same context and
    // buffer.
    vorn_context * ctx = nullptr;
    // Set only by allocate(). For a node the device refuses it is still null when the destructor
    // runs.
    vorn_backend_buffer_t buf = nullptr;
    vorn_cgraph * graph = nullptr;
    vorn_tensor * node = nullptr;
    input_list in{nullptr, {}};
    ~built() {
        vorn_backend_buffer_free(buf);
        vorn_free(ctx);
    }
    // Gives the tensors their memory, and must come before any fill or compute. It is kept apart
    // from build() so that the device can be asked about a node before memory is spent on it. The
    // buffer is allocated last because it covers the tensors that exist in the context at that
    // moment, inputs and results alike.
    void allocate(vorn_backend_t cpu) {
        vorn_set_output(node);
        graph = vorn_new_graph_custom(ctx, 64, false);
        vorn_build_forward_expand(graph, node);
        buf = vorn_backend_alloc_ctx_tensors(ctx, cpu);
    }
};

std::unique_ptr<built> build(const walk_case & wc, vorn_type t) {
    auto b = std::make_unique<built>();
    // The last field turns data allocation off: the 16 MiB hold only tensor headers and the graph,
    // while element data goes to the backend buffer made in allocate().
    b->ctx = vorn_init({16 << 20, nullptr, true});
    // Must be set before the builder runs, since input_list creates its tensors in this context.
    b->in.ctx = b->ctx;
    b->node = wc.build(b->ctx, b->in, t);
    return b;
}

} // namespace

TEST(MetalCatalogue, EveryAcceptedNodeComputesAndMatchesTheCpu) {
    backends b;
    ASSERT_NE(b.gpu, nullptr);
    std::set<int> covered;
    // Counts the nodes run on the GPU and also seeds the generator, so each node gets different
    // values. When the device accepts or refuses another node early in the list, the seeds of all
    // later nodes shift.
    int computed = 0;
    for (const walk_case & wc : cases()) {
        for (vorn_type t : types_of(wc.types)) {
            const std::string what = std::string(wc.name) + " " + vorn_type_name(t);
            auto n = build(wc, t);
            // Recorded before the device is asked, so an operator in this set is one that has a
            // case, not one that was necessarily computed.
            covered.insert(n->node->op);
            if (!vorn_backend_supports_op(b.gpu, n->node)) continue;
            n->allocate(b.cpu);
            cpu_test::lcg g(computed + 1);
            for (vorn_tensor * x : n->in.list) fill(x, g);

            // a node the device accepts but cannot run fails the computation
            vorn_backend_graph_copy_result copy = vorn_backend_graph_copy(b.gpu, n->graph);
            // A null buffer means the graph could not be copied to the GPU, leaving nothing to
            // run. The assertion leaves the test, and the unique_ptr still releases the node.
            ASSERT_NE(copy.buffer, nullptr) << what;
            // Only an expectation, so that control goes on to the line that frees the copy.
            EXPECT_EQ(vorn_backend_graph_compute(b.gpu, copy.graph), VORN_STATUS_SUCCESS) << what << ": accepted but not computed";
            // A graph lists sources before the nodes that use them, so the node under test comes
            // last: in the cont case the transpose is first and cont second. The values must be
            // read out before the copy is freed.
            std::vector<double> got = elements(copy.graph->nodes[copy.graph->n_nodes - 1]);
            vorn_backend_graph_copy_free(copy);
            computed++;

            // The CPU computes the F32 twin of the node (it lacks some
            // kernels of the narrower types) over the same values.
            auto twin = build(wc, VORN_TYPE_F32);
            twin->allocate(b.cpu);
            // The copying loop below pairs inputs by position, which makes sense only if both
            // builds created the same number of them.
            ASSERT_EQ(twin->in.list.size(), n->in.list.size()) << what;
            for (size_t k = 0; k < n->in.list.size(); k++) {
                const vorn_tensor * x = n->in.list[k];
                vorn_tensor * y = twin->in.list[k];
                // Index inputs, fixed-type masks and inputs that are F32 in both builds are
                // carried over bit for bit.
                if (x->type == y->type) {
                    std::vector<uint8_t> bytes(vorn_nbytes(x));
                    vorn_backend_tensor_get(x, bytes.data(), 0, bytes.size());
                    vorn_backend_tensor_set(y, bytes.data(), 0, bytes.size());
                } else {
                    // The twin receives the already rounded or quantised values, decoded, and not
                    // the random numbers they came from. The comparison therefore leaves out what
                    // the input lost in conversion. The GPU ran on a copy, so these inputs still
                    // hold what fill() wrote, even for operators that update a source in place.
                    const std::vector<double> v = elements(x);
                    std::vector<float> f(v.begin(), v.end());
                    // Types differ only where the case put t, so the twin's tensor is F32 here,
                    // and the packed order of elements() matches its layout.
                    vorn_backend_tensor_set(y, f.data(), 0, f.size() * sizeof(float));
                }
            }
            ASSERT_EQ(vorn_backend_graph_compute(b.cpu, twin->graph), VORN_STATUS_SUCCESS) << what;
            std::vector<double> want = elements(twin->node);
            const double bound = bound_of(n->node);
            ASSERT_EQ(got.size(), want.size()) << what;
            if (n->node->op == VORN_OP_TOP_K) {
                // the CPU leaves the chosen indices of a row in no set order
                const size_t k = (size_t) n->node->ne[0];
                // Sorts each row on its own, so that a row must hold the right set of indices.
                // With k = 4 and 3 rows, r takes the values 0, 4 and 8 over 12 indices.
                for (size_t r = 0; r + k <= got.size(); r += k) {
                    std::sort(got.begin() + r, got.begin() + r + k);
                    std::sort(want.begin() + r, want.begin() + r + k);
                }
            }
            for (size_t i = 0; i < want.size(); i++) {
                // The tolerance is absolute for expected values up to 1 in size and relative
                // beyond: with a bound of 4e-3, an expected 0.3 may be off by 0.004 and an
                // expected 20 by 0.08. A NaN on either side fails, since no comparison with it
                // holds.
                ASSERT_LE(fabs(got[i] - want[i]), bound * std::max(1.0, fabs(want[i])))
                    << what << ", element " << i << ": " << got[i] << " vs " << want[i];
            }
        }
    }
    // Refused nodes are skipped without a failure, so this keeps the test from passing when the
    // device refuses nearly everything.
    EXPECT_GT(computed, 50);

    // Every operator the device takes has a case above: a node of each
    // operator with F32 (then F16) sources of one small shape, its
    // parameter words all 0 (then all 1), is offered.
    vorn_context * ctx = vorn_init({4 << 20, nullptr, true});
    // The sequence-model operators outside the speech road are compared in
    // their family's own tests, with inputs their shapes demand.
    const std::set<int> own_tests = {VORN_OP_SSM_SCAN, VORN_OP_RWKV_WKV6, VORN_OP_RWKV_WKV7, VORN_OP_GATED_DELTA_NET,
                                     VORN_OP_DSV4_HC_COMB, VORN_OP_DSV4_HC_PRE, VORN_OP_DSV4_HC_POST};
    for (int op = 1; op < VORN_OP_COUNT; op++) {
        if (covered.count(op) || own_tests.count(op)) continue;
        for (vorn_type t : {VORN_TYPE_F32, VORN_TYPE_F16}) {
            for (int32_t word : {0, 1}) {
                // The node is put together by hand, without the operator's builder and its shape
                // checks, because it is only shown to the device and never computed. Each operator
                // uses 2 types x 2 words x 5 tensors = 20 headers, all kept in the one 4 MiB
                // context until the end.
                vorn_tensor * node = vorn_new_tensor_4d(ctx, VORN_TYPE_F32, 8, 4, 2, 1);
                node->op = (vorn_op) op;
                for (int s = 0; s < 4; s++) node->src[s] = vorn_new_tensor_4d(ctx, t, 8, 4, 2, 1);
                // Writes the whole parameter area as integers. Trying 1 as well as 0 gives a
                // second chance to operators for which a zero parameter, such as a stride, would
                // be refused.
                for (size_t w = 0; w < sizeof node->op_params / sizeof(int32_t); w++) node->op_params[w] = word;
                const bool accepted = vorn_backend_supports_op(b.gpu, node);
                // These four only describe existing memory in another way and compute no values,
                // so the device may accept them without a case.
                const bool view_like = op == VORN_OP_RESHAPE || op == VORN_OP_VIEW || op == VORN_OP_PERMUTE || op == VORN_OP_TRANSPOSE;
                // Being an expectation, it lets the loop go on, and one run names each operator
                // that lacks a case. The cure is a new case in cases(), or an entry in own_tests
                // if the operator is compared elsewhere.
                EXPECT_TRUE(!accepted || view_like) << "the device accepts " << vorn_op_name((vorn_op) op) << " over "
                                                    << vorn_type_name(t) << " but the walk has no case for it";
            }
        }
    }
    // Reached on every path through the probing loop, because that loop holds no assertion that
    // would leave the test early.
    vorn_free(ctx);
}

} // namespace metal_catalogue_tests
