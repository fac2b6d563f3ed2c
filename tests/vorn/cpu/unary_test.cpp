// Element-wise unary kernels: each function on every type pair against a
// double reference, the edge values, in-place use and refusals.

#include "cpu-test.h"
#include "op-params.h"
#include "vorn-cpu/kernels.h"

#include <cfloat>
#include <limits>

using namespace cpu_test;

namespace {

// All kernels share this signature and read their source from the node, which lets one table and
// one runner drive them all.
typedef void (*kernel_t)(const vorn_compute_params *, vorn_tensor *);

// One row of the test table. Each input is read back in its stored type, passed to ref in double,
// and the kernel's output is held against that, exactly or within ulps units of the destination
// type.
struct fn_case {
    const char * name;
    kernel_t kernel;
    double (*ref)(double);
    int ulps;        // 0: exact; otherwise the platform maths library may differ in the last bits
    float range;     // inputs in [-range, range)
    bool positive;   // inputs shifted to be positive (sqrt, log)
    double floor = 0; // smallest magnitude the tolerance is measured at
};

// All four are exact in single precision, so the narrowing in set_xielu_params loses nothing. They
// are namespace constants because the table's lambdas must stay captureless to convert to plain
// function pointers.
const double slope = -0.75, scale = 1.5, bias = 0.25, val = -0.5;

// A new function needs only a row here, and it is then run on each type pair and both thread
// counts. Ranges are chosen to cross the bends of a function: hardsigmoid, for instance, gets [-5,
// 5) so that both clamps, at -3 and 3, are reached.
const fn_case fns[] = {
    {"abs",  vorn_compute_forward_abs,  [](double x) { return fabs(x); }, 0, 4, false},
    {"sgn",  vorn_compute_forward_sgn,  [](double x) { return x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0); }, 0, 4, false},
    {"neg",  vorn_compute_forward_neg,  [](double x) { return -x; }, 0, 4, false},
    {"step", vorn_compute_forward_step, [](double x) { return x > 0 ? 1.0 : 0.0; }, 0, 4, false},
    {"tanh", vorn_compute_forward_tanh, [](double x) { return tanh(x); }, 4, 4, false},
    {"elu",  vorn_compute_forward_elu,  [](double x) { return x > 0 ? x : expm1(x); }, 4, 4, false},
    {"relu", vorn_compute_forward_relu, [](double x) { return x > 0 ? x : 0.0; }, 0, 4, false},
    {"sigmoid", vorn_compute_forward_sigmoid, [](double x) { return 1.0 / (1.0 + exp(-x)); }, 4, 8, false},
    {"hardsigmoid", vorn_compute_forward_hardsigmoid, [](double x) { return fmin(1.0, fmax(0.0, (x + 3) / 6)); }, 1, 5, false},
    {"hardswish", vorn_compute_forward_hardswish, [](double x) { return x * fmin(1.0, fmax(0.0, (x + 3) / 6)); }, 2, 5, false},
    {"exp",   vorn_compute_forward_exp,   [](double x) { return exp(x); }, 4, 8, false},
    {"expm1", vorn_compute_forward_expm1, [](double x) { return exp(x) - 1.0; }, 4, 4, true, 1.0},  // exp rounds before the 1 is taken off
    {"softplus", vorn_compute_forward_softplus, [](double x) { return x > 20 ? x : log(exp(x) + 1); }, 4, 30, false, 1.0},  // 1 + e^x rounds first
    {"floor", vorn_compute_forward_floor, [](double x) { return floor(x); }, 0, 9, false},
    {"ceil",  vorn_compute_forward_ceil,  [](double x) { return ceil(x); }, 0, 9, false},
    {"round", vorn_compute_forward_round, [](double x) { return round(x); }, 0, 9, false},
    {"trunc", vorn_compute_forward_trunc, [](double x) { return trunc(x); }, 0, 9, false},
    {"sqr",   vorn_compute_forward_sqr,   [](double x) { return x * x; }, 1, 4, false},
    {"sqrt",  vorn_compute_forward_sqrt,  [](double x) { return sqrt(x); }, 1, 4, true},
    {"sin",   vorn_compute_forward_sin,   [](double x) { return sin(x); }, 4, 6, false},
    {"cos",   vorn_compute_forward_cos,   [](double x) { return cos(x); }, 4, 6, false},
    {"log",   vorn_compute_forward_log,   [](double x) { return log(x); }, 4, 4, true},
    {"xielu", vorn_compute_forward_xielu, [](double x) {
         // For x = 2 this gives 1.5 * 4 + 0.25 * 2 = 6.5. Below zero the exponent is capped at
         // val, so x = -0.25 uses expm1(-0.5), about -0.3935, and yields -0.75 * (-0.3935 + 0.25)
         // - 0.0625, about 0.045.
         return x > 0 ? scale * x * x + bias * x : slope * (expm1(fmin(x, val)) - x) + bias * x; }, 8, 4, false, 1.0},  // terms cancel
};

struct pair_case { vorn_type src, dst; };
// A narrow source may keep its type or widen to F32. F32 to a narrower type is absent because the
// kernels refuse it, as the death test below checks.
const pair_case pairs[] = {
    {VORN_TYPE_F32, VORN_TYPE_F32}, {VORN_TYPE_F16, VORN_TYPE_F16}, {VORN_TYPE_F16, VORN_TYPE_F32},
    {VORN_TYPE_BF16, VORN_TYPE_BF16}, {VORN_TYPE_BF16, VORN_TYPE_F32},
};

// Brings a reference value to what the destination can hold, so that the exact functions can be
// compared with equality. It passes through float first because the narrowing helpers take one.
double round_to(double v, vorn_type t) {
    const float f = (float) v;
    switch (t) {
        case VORN_TYPE_F16:  return vorn_fp16_to_fp32(vorn_fp32_to_fp16(f));
        case VORN_TYPE_BF16: return vorn_bf16_to_fp32(vorn_fp32_to_bf16(f));
        default:             return f;
    }
}

// Distance in units of the destination type's last place.
double ulp_of(double v, vorn_type t) {
    // The counts include the implicit leading bit. For 1.0 in F16 the exponent is 0, giving 2^(0 -
    // 11 + 1) = 2^-10, the gap between halves just above 1.
    const int bits = t == VORN_TYPE_F16 ? 11 : t == VORN_TYPE_BF16 ? 8 : 24;
    // The clamp sits just above 2^-14, the smallest normal half. Below that the spacing of halves
    // stops shrinking, and the result bottoms out at 2^-24, which is the subnormal step. It also
    // keeps ilogb away from zero.
    const double a = fabs(v) < 6.2e-5 ? 6.2e-5 : fabs(v);
    return ldexp(1.0, ilogb(a) - bits + 1);
}

void set_xielu_params(vorn_tensor * d) {
    // Reads the whole block, changes four fields and writes it back, so other parameters stored on
    // the node survive.
    vorn_unary_params p = vorn_op_params_get<vorn_unary_params>(d);
    p.xielu_slope = (float) slope;
    p.xielu_scale = (float) scale;
    p.xielu_bias = (float) bias;
    p.xielu_eps = (float) val;
    vorn_op_params_set(d, p);
}

// Runs the shares one after another on the calling thread. That works only for kernels that never
// wait for another share, and it makes each split repeatable.
void run_kernel(kernel_t k, vorn_tensor * dst, int nth) {
    for (int ith = 0; ith < nth; ith++) {
        // The fields are filled by position, so this line has to follow any change in the order of
        // the struct's members.
        vorn_compute_params p = {ith, nth, 0, nullptr, nullptr, false, VORN_PASS_WHOLE};
        k(&p, dst);
    }
}

} // namespace

TEST(UnaryOps, EveryFunctionAndTypePairMatchesDoubleReference) {
    context_ptr ctx = make_context(32 * 1024 * 1024);
    int seed = 0;
    for (const fn_case & fn : fns) {
        for (const pair_case & pc : pairs) {
            SCOPED_TRACE(std::string(fn.name) + " " + vorn_type_name(pc.src) + "->" + vorn_type_name(pc.dst));
            // rows of odd length in a padded source: contiguous rows, gaps between them
            vorn_tensor * base = tensor(ctx.get(), pc.src, 21, 4, 3);
            vorn_tensor * a = vorn_view_tensor(ctx.get(), base);
            // Only the length shrinks, while the strides stay those of the 21-wide base, leaving
            // two unused elements after each row. 19 is also 16 + 3, so vector loops are left with
            // a tail.
            a->ne[0] = 19;
            fill(base, ++seed, fn.range);
            // For sqrt, log and expm1 the sign is dropped and 0.01 added, which keeps log away
            // from its pole at zero.
            if (fn.positive) {
                for (int i = 0; i < (int) vorn_nelements(base); i++) {
                    vorn_set_f32_1d(base, i, fabsf(vorn_get_f32_1d(base, i)) + 0.01f);
                }
            }
            vorn_tensor * d = node(ctx.get(), VORN_OP_UNARY, pc.dst, a, a);
            set_xielu_params(d);
            // 4 * 3 = 12 rows do not divide evenly by 5, so the shares differ in size and a wrong
            // split leaves rows unwritten.
            for (int nth : {1, 5}) {
                // All-ones bytes are a NaN in F32, F16 and BF16 alike, so an element no share has
                // written fails either comparison. It also wipes the results of the previous
                // thread count.
                memset(d->data, 0xff, vorn_nbytes(d));
                run_kernel(fn.kernel, d, nth);
                for (int64_t i2 = 0; i2 < 3; i2++)
                for (int64_t i1 = 0; i1 < 4; i1++)
                for (int64_t i0 = 0; i0 < 19; i0++) {
                    const double x = get(a, i0, i1, i2);
                    const double want = fn.ref(x);
                    const double got = get(d, i0, i1, i2);
                    if (fn.ulps == 0) {
                        ASSERT_EQ(got, round_to(want, pc.dst)) << "x=" << x;
                    } else {
                        // The floor widens the tolerance where the function loses relative
                        // accuracy. A softplus result of 0.001 in F32 is judged as if it were 1.0,
                        // allowing 4 * 2^-23, about 4.8e-7. The last term matters only when the
                        // rest is vanishingly small.
                        ASSERT_NEAR(got, want, fn.ulps * ulp_of(fmax(fabs(want), fn.floor), pc.dst) + 1e-30) << "x=" << x;
                    }
                }
            }
        }
    }
}

TEST(UnaryOps, EdgeValues) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct edge { kernel_t k; float x; float want; bool want_nan; };
    // NaN fails x > 0, so sgn, step and relu give 0, and hardsigmoid's clamp drops it too, but
    // hardswish multiplies by x and keeps it. Halves round away from zero. The float just below
    // 0.5 catches rounding done as floor(x + 0.5), since that sum rounds up to 1.
    const edge edges[] = {
        {vorn_compute_forward_sgn, nan, 0.0f, false},
        {vorn_compute_forward_sgn, -0.0f, 0.0f, false},
        {vorn_compute_forward_step, nan, 0.0f, false},
        {vorn_compute_forward_step, 0.0f, 0.0f, false},
        {vorn_compute_forward_relu, nan, 0.0f, false},
        {vorn_compute_forward_hardsigmoid, nan, 0.0f, false},
        {vorn_compute_forward_hardswish, nan, 0.0f, true},
        {vorn_compute_forward_round, 2.5f, 3.0f, false},
        {vorn_compute_forward_round, -2.5f, -3.0f, false},
        {vorn_compute_forward_round, 0.5f, 1.0f, false},
        {vorn_compute_forward_round, nextafterf(0.5f, 0.0f), 0.0f, false},
        {vorn_compute_forward_trunc, -1.7f, -1.0f, false},
        {vorn_compute_forward_floor, -1.5f, -2.0f, false},
        {vorn_compute_forward_ceil, -1.5f, -1.0f, false},
        {vorn_compute_forward_softplus, 100.0f, 100.0f, false},
        {vorn_compute_forward_softplus, -100.0f, 0.0f, false},
        {vorn_compute_forward_softplus, 20.0f, logf(expf(20.0f) + 1.0f), false},
        {vorn_compute_forward_expm1, 1e-8f, 0.0f, false},
        {vorn_compute_forward_sqrt, -1.0f, 0.0f, true},
        {vorn_compute_forward_exp, -inf, 0.0f, false},
        {vorn_compute_forward_xielu, nan, 0.0f, true},
        {vorn_compute_forward_xielu, 0.0f, (float) (slope * expm1f((float) val)), false},
    };
    context_ptr ctx = make_context();
    for (const edge & e : edges) {
        vorn_tensor * a = tensor(ctx.get(), VORN_TYPE_F32, 1);
        vorn_set_f32_1d(a, 0, e.x);
        vorn_tensor * d = node(ctx.get(), VORN_OP_UNARY, VORN_TYPE_F32, a, a);
        set_xielu_params(d);
        run_kernel(e.k, d, 1);
        const float got = vorn_get_f32_1d(d, 0);
        if (e.want_nan) {
            EXPECT_TRUE(std::isnan(got)) << e.x;
        } else {
            // Comparing bits tells 0 from -0, so sgn of -0 must give a positive zero.
            EXPECT_EQ(bits(got), bits(e.want)) << e.x << " -> " << got;
        }
    }

    // -0 for NEG of +0 and +0 for RELU of -0 are sign-exact.
    vorn_tensor * z = tensor(ctx.get(), VORN_TYPE_F32, 2);
    vorn_set_f32_1d(z, 0, 0.0f);
    vorn_set_f32_1d(z, 1, -0.0f);
    vorn_tensor * n = node(ctx.get(), VORN_OP_UNARY, VORN_TYPE_F32, z, z);
    // The node n is reused, and each run overwrites its output, so a result has to be read before
    // the next kernel is called.
    run_kernel(vorn_compute_forward_neg, n, 1);
    EXPECT_EQ(bits(vorn_get_f32_1d(n, 0)), 0x80000000u);
    run_kernel(vorn_compute_forward_relu, n, 1);
    EXPECT_EQ(bits(vorn_get_f32_1d(n, 1)), 0u);

    // ELU keeps tiny negatives where EXPM1's single-precision exponential rounds to 1.
    vorn_set_f32_1d(z, 0, -1e-8f);
    run_kernel(vorn_compute_forward_elu, n, 1);
    // A version built as exp(x) - 1 would return 0 here, off by 1e-8, a million times the
    // tolerance.
    EXPECT_NEAR(vorn_get_f32_1d(n, 0), -1e-8f, 1e-14);

    // EXP of 12 overflows a half destination; NaN narrows to the canonical half NaN.
    vorn_tensor * h = tensor(ctx.get(), VORN_TYPE_F16, 2);
    vorn_set_f32_1d(h, 0, 12.0f);
    vorn_set_f32_1d(h, 1, -1.0f);
    vorn_tensor * e = node(ctx.get(), VORN_OP_UNARY, VORN_TYPE_F16, h, h);
    run_kernel(vorn_compute_forward_exp, e, 1);
    // e^12 is about 162755, well past 65504, the largest half.
    EXPECT_EQ(((vorn_fp16_t *) e->data)[0], 0x7C00);
    run_kernel(vorn_compute_forward_sqrt, e, 1);
    // The mask drops the sign bit, because the sign of the NaN from a negative square root differs
    // between processors.
    EXPECT_EQ(((vorn_fp16_t *) e->data)[1] & 0x7FFF, 0x7E00);
}

TEST(UnaryOps, InPlaceEqualsSeparate) {
    context_ptr ctx = make_context();
    vorn_tensor * a = tensor(ctx.get(), VORN_TYPE_BF16, 13, 5);
    fill(a, 11, 3.0f);
    vorn_tensor * sep = node(ctx.get(), VORN_OP_UNARY, VORN_TYPE_BF16, a, a);
    // The separate run has to come first, as the in-place run below destroys the input. The two
    // use 2 and 3 threads, so the match also shows that the split does not affect the result.
    run_kernel(vorn_compute_forward_tanh, sep, 2);
    // The view shares a's memory, so making a its source gives a node whose output overwrites its
    // input.
    vorn_tensor * in = vorn_view_tensor(ctx.get(), a);
    in->op = VORN_OP_UNARY;
    in->src[0] = a;
    run_kernel(vorn_compute_forward_tanh, in, 3);
    EXPECT_EQ(0, memcmp(a->data, sep->data, vorn_nbytes(a)));
}

TEST(UnaryOpsDeath, RefusalsNameTheTypesAndConditions) {
    context_ptr ctx = make_context();
    vorn_tensor * f32 = tensor(ctx.get(), VORN_TYPE_F32, 4);
    vorn_tensor * d = node(ctx.get(), VORN_OP_UNARY, VORN_TYPE_F16, f32, f32);
    EXPECT_DEATH(run_kernel(vorn_compute_forward_abs, d, 1), "unary_op: unsupported types: dst: f16, src0: f32");
    // The xielu kernel reports the same bad pair under a different prefix, so both messages are
    // pinned.
    EXPECT_DEATH(run_kernel(vorn_compute_forward_xielu, d, 1), "unary_op_functor: unsupported types: dst: f16, src0: f32");

    // one column with a wider element stride passes the row test, then fails the element size
    vorn_tensor * base = tensor(ctx.get(), VORN_TYPE_F32, 2, 3);
    vorn_tensor * col = vorn_view_tensor(ctx.get(), base);
    col->ne[0] = 1;
    col->nb[0] = 8;
    vorn_tensor * d2 = node(ctx.get(), VORN_OP_UNARY, VORN_TYPE_F32, col, col);
    // The stride of 8 is skipped by the row test because a single column has no next element, but
    // the kernel needs it to equal the 4-byte float.
    EXPECT_DEATH(run_kernel(vorn_compute_forward_neg, d2, 1), "nb00 == sizeof\\(src0_t\\)");
}
