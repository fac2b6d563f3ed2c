// Attention backward: the three packed gradients against central finite
// differences of a double-precision attention, and against the backward pass
// of the same attention built from separate operators.

#include "death-style.h"
#include "kernel-test.h"
#include "vorn-cpu/kernels.h"

using namespace kernel_test;

namespace fa_back_test {

struct shape {
    int64_t D, N, M, H, Hk, B;
    bool masked;
};

size_t pad16(size_t n) { return (n + 15) & ~(size_t) 15; }

struct attn_data {
    shape s;
    std::vector<double> q, k, v, d;  // packed as the tensors: q,d {D,N,H,B}, k {D,M,Hk,B}, v {M,D,Hk,B}

    explicit attn_data(shape sh) : s(sh) {
        lcg g(21);
        auto gen = [&](std::vector<double> & x, int64_t n) {
            for (int64_t i = 0; i < n; i++) x.push_back((double) (float) g.next(1.0));
        };
        gen(q, s.D * s.N * s.H * s.B);
        gen(k, s.D * s.M * s.Hk * s.B);
        gen(v, s.M * s.D * s.Hk * s.B);
        gen(d, s.D * s.N * s.H * s.B);
    }

    // L = sum of d times the attention output, in double; key head of query head h is h mod Hk.
    double loss(const std::vector<double> & Q, const std::vector<double> & K, const std::vector<double> & V) const {
        const double scale = 1.0 / std::sqrt((double) s.D);
        const int64_t P = s.M - s.N;
        double L = 0;
        std::vector<double> p(s.M);
        for (int64_t b = 0; b < s.B; b++)
            for (int64_t h = 0; h < s.H; h++) {
                const int64_t kh = h % s.Hk;
                for (int64_t r = 0; r < s.N; r++) {
                    const int64_t vis = s.masked ? P + r + 1 : s.M;
                    const double * qr = &Q[((b * s.H + h) * s.N + r) * s.D];
                    double mx = -INFINITY;
                    for (int64_t j = 0; j < vis; j++) {
                        const double * kr = &K[((b * s.Hk + kh) * s.M + j) * s.D];
                        double dot = 0;
                        for (int64_t c = 0; c < s.D; c++) dot += qr[c] * kr[c];
                        p[j] = dot * scale;
                        mx = std::max(mx, p[j]);
                    }
                    double z = 0;
                    for (int64_t j = 0; j < vis; j++) z += (p[j] = std::exp(p[j] - mx));
                    for (int64_t c = 0; c < s.D; c++) {
                        double o = 0;
                        for (int64_t j = 0; j < vis; j++) o += p[j] / z * V[((b * s.Hk + kh) * s.D + c) * s.M + j];
                        L += o * d[((b * s.H + h) * s.N + r) * s.D + c];
                    }
                }
            }
        return L;
    }

    // Central differences of the loss for every element of q, k and v, in that order.
    std::vector<double> finite_differences() const {
        std::vector<double> out;
        const double h = 1e-5;
        std::vector<double> Q = q, K = k, V = v;
        for (std::vector<double> * x : {&Q, &K, &V}) {
            for (size_t i = 0; i < x->size(); i++) {
                const double x0 = (*x)[i];
                (*x)[i] = x0 + h;
                const double lp = loss(Q, K, V);
                (*x)[i] = x0 - h;
                const double lm = loss(Q, K, V);
                (*x)[i] = x0;
                out.push_back((lp - lm) / (2 * h));
            }
        }
        return out;
    }

    vorn_tensor * make(vorn_context * ctx, const std::vector<double> & x, int64_t ne0, int64_t ne1, int64_t ne2) const {
        vorn_tensor * t = tensor(ctx, VORN_TYPE_F32, ne0, ne1, ne2, s.B);
        for (size_t i = 0; i < x.size(); i++) ((float *) t->data)[i] = (float) x[i];
        return t;
    }
    vorn_tensor * tq(vorn_context * ctx) const { return make(ctx, q, s.D, s.N, s.H); }
    vorn_tensor * tk(vorn_context * ctx) const { return make(ctx, k, s.D, s.M, s.Hk); }
    vorn_tensor * tv(vorn_context * ctx) const { return make(ctx, v, s.M, s.D, s.Hk); }
    vorn_tensor * td(vorn_context * ctx) const { return make(ctx, d, s.D, s.N, s.H); }

    // The FLASH_ATTN_BACK node (its constructor refuses to build one).
    vorn_tensor * fused(vorn_context * ctx) const {
        const size_t kq = pad16(q.size() * 4) / 4, kk = pad16(k.size() * 4) / 4;
        return node(ctx, VORN_OP_FLASH_ATTN_BACK, VORN_TYPE_F32, {(int64_t) (kq + kk + v.size())},
                    {tq(ctx), tk(ctx), tv(ctx), td(ctx)}, {s.masked ? 1 : 0});
    }

    // The packed result unpacked into q, k and v gradients, in that order.
    std::vector<double> unpack(const std::vector<double> & packed) const {
        const size_t kq = pad16(q.size() * 4) / 4, kk = pad16(k.size() * 4) / 4;
        std::vector<double> out(packed.begin(), packed.begin() + (long) q.size());
        out.insert(out.end(), packed.begin() + (long) kq, packed.begin() + (long) (kq + k.size()));
        out.insert(out.end(), packed.begin() + (long) (kq + kk), packed.begin() + (long) (kq + kk + v.size()));
        return out;
    }
};

const std::vector<shape> & shapes() {
    static const std::vector<shape> all = {
        {4, 3, 3, 1, 1, 1, false},
        {4, 3, 3, 1, 1, 1, true},   // N = M: row i sees keys 0..i
        {3, 2, 5, 2, 1, 1, true},   // keys before the first query row; two query heads share a key head
        {4, 2, 3, 4, 2, 2, false},  // head groups in two batches
        {8, 1, 6, 1, 1, 1, false},  // one query row
    };
    return all;
}

std::string shape_name(const shape & s) {
    return "D" + std::to_string(s.D) + " N" + std::to_string(s.N) + " M" + std::to_string(s.M) + " H" +
           std::to_string(s.H) + "/" + std::to_string(s.Hk) + " B" + std::to_string(s.B) + (s.masked ? " masked" : "");
}

TEST(FlashAttnBack, MatchesFiniteDifferences) {
    for (const shape & s : shapes()) {
        SCOPED_TRACE(shape_name(s));
        const attn_data a(s);
        const std::vector<double> got = a.unpack(run([&](vorn_context * ctx) { return a.fused(ctx); }, nullptr, {1, 3, 4}));
        expect_near(got, a.finite_differences(), 2e-5, "gradients");
    }
}

// The same gradients through the separate operators (products, causal mask,
// softmax) and the backward pass; key heads broadcast over the query heads.
TEST(FlashAttnBack, AgreesWithBackwardOfUnfusedGraph) {
    for (const shape & s : shapes()) {
        if (s.Hk != 1) continue;  // the product's head broadcast groups differently
        SCOPED_TRACE(shape_name(s));
        const attn_data a(s);
        context_ptr ctx = make_context(16u << 20);
        vorn_context * c = ctx.get();
        vorn_tensor * q = a.tq(c), * k = a.tk(c), * v = a.tv(c);
        for (vorn_tensor * p : {q, k, v}) vorn_set_param(p);
        vorn_tensor * kq = vorn_mul_mat(c, k, q);
        if (s.masked) kq = vorn_diag_mask_inf(c, kq, (int) (s.M - s.N));
        vorn_tensor * w = vorn_soft_max_ext(c, kq, nullptr, 1.0f / std::sqrt((float) s.D), 0.0f);
        vorn_tensor * out = vorn_mul_mat(c, v, w);
        vorn_tensor * loss = vorn_sum(c, vorn_mul(c, out, a.td(c)));
        vorn_set_loss(loss);
        vorn_cgraph * g = vorn_new_graph_custom(c, 256, true);
        vorn_build_forward_expand(g, loss);
        vorn_build_backward_expand(c, g, nullptr);
        vorn_graph_reset(g);
        ASSERT_EQ(vorn_graph_compute_with_ctx(c, g, 2), VORN_STATUS_SUCCESS);
        std::vector<double> want;
        for (vorn_tensor * p : {q, k, v}) {
            const std::vector<double> e = elements(vorn_graph_get_grad(g, p));
            want.insert(want.end(), e.begin(), e.end());
        }
        const std::vector<double> got = a.unpack(run([&](vorn_context * cx) { return a.fused(cx); }));
        expect_near(got, want, 1e-5, "fused vs unfused");
    }
}

// When every key carries the same value the output cannot depend on the
// scores: the softmax rows sum to 1, so q and k get no gradient at all.
TEST(FlashAttnBack, KeyIndependentValuesGiveNoScoreGradient) {
    attn_data a({4, 3, 4, 1, 1, 1, false});
    for (int64_t c = 0; c < a.s.D; c++)
        for (int64_t j = 0; j < a.s.M; j++) a.v[c * a.s.M + j] = 0.25 * (double) (c + 1);
    const std::vector<double> got = a.unpack(run([&](vorn_context * ctx) { return a.fused(ctx); }));
    for (size_t i = 0; i < a.q.size() + a.k.size(); i++) EXPECT_NEAR(got[i], 0.0, 1e-6) << i;
}

TEST(FlashAttnBack, Refusals) {
    death_style_reexec_where_possible();
    const attn_data a({4, 3, 3, 1, 1, 1, false});
    EXPECT_DEATH(compute_fresh([&](vorn_context * ctx) {
        vorn_tensor * n = a.fused(ctx);
        n->src[0] = vorn_cast(ctx, n->src[0], VORN_TYPE_F16);
        return n;
    }), "fatal error");
    // more query rows than keys
    EXPECT_DEATH(compute_fresh([&](vorn_context * ctx) {
        const attn_data b({4, 4, 3, 1, 1, 1, false});
        return b.fused(ctx);
    }), assert_re("P >= 0"));
    EXPECT_DEATH(compute_fresh([&](vorn_context * ctx) {
        vorn_tensor * n = a.fused(ctx);
        n->op_params[0] = 2;
        return n;
    }), assert_re("t == 0 || t == 1"));
    // a result too small for the three gradients
    EXPECT_DEATH(compute_fresh([&](vorn_context * ctx) {
        vorn_tensor * n = a.fused(ctx);
        n->ne[0] -= 1;
        n->nb[1] = n->nb[2] = n->nb[3] = n->nb[0] * (size_t) n->ne[0];
        return n;
    }), "vorn_nbytes\\(dst\\) >= v_grad_offset");
}

} // namespace fa_back_test
