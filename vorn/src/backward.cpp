// Reverse-mode differentiation as graph construction: the gradient nodes of
// a forward graph that ends in a loss are appended to the same graph, one
// rule per operator; nothing is computed here.

#include "vorn-impl.h"
#include "op-params.h"

#include <array>
#include <memory>
#include <vector>

namespace {

// The marks array comes from vorn_calloc, so the owning pointer has to release it with free and
// not with delete.
struct marks_deleter {
    void operator()(bool * p) const { free(p); }
};

// The slot of t in the graph's hash set, VORN_HASHSET_FULL when it is not there.
size_t slot_of(const vorn_cgraph * cgraph, const vorn_tensor * t) {
    // Accepting null lets callers pass a node's unused source entries without testing them first.
    if (t == nullptr) {
        return VORN_HASHSET_FULL;
    }
    const size_t i = vorn_hash_find(&cgraph->visited_hash_set, t);
    // The lookup can return an index that is not in use, so the used bit decides whether t is
    // really there. Without this test a tensor outside the graph would pick up the marks or
    // gradient of an unrelated slot.
    if (i == VORN_HASHSET_FULL || !vorn_bitset_get(cgraph->visited_hash_set.used, i)) {
        return VORN_HASHSET_FULL;
    }
    return i;
}

using binary_op = vorn_tensor * (*)(vorn_context *, vorn_tensor *, vorn_tensor *);

// What the rules share while the graph grows. The arrays grads and grad_accs run parallel to the
// hash set's keys, so one slot number names a tensor, its current gradient and its accumulator.
struct walker {
    vorn_context * ctx;
    vorn_cgraph  * cgraph;

    // Tells whether the slot has an accumulator, a tensor of its own that may be written in place.
    bool has_acc(size_t s) const { return cgraph->grad_accs[s] != nullptr; }

    // The new gradient of slot s takes its source's name and joins the graph.
    void publish(size_t s) {
        vorn_tensor * x = cgraph->visited_hash_set.keys[s];
        // A rule may pass its node's gradient on unchanged, so the same tensor can serve several
        // slots. It then carries the name given last.
        vorn_format_name(cgraph->grads[s], "grad for %s", x->name);
        vorn_build_forward_expand(cgraph, cgraph->grads[s]);
    }

    // Combines t into source s's gradient: `in_place` into an accumulator,
    // else `plain`; a source without a gradient yet takes first().
    template <typename First>
    void accumulate(size_t s, vorn_tensor * t, binary_op plain, binary_op in_place, First first) {
        VORN_ASSERT(cgraph->visited_hash_set.keys[s]);
        vorn_tensor *& g = cgraph->grads[s];
        // Updating in place is reserved for slots with an accumulator. Other gradients may be
        // shared, since an addition hands the same tensor to both of its sources, and writing into
        // one would change the other's. An accumulator is already in grads when the walk starts,
        // so first() is not reached for it.
        g = g ? (has_acc(s) ? in_place : plain)(ctx, g, t) : first();
        publish(s);
    }

    // The first contribution becomes the gradient itself, without a copy.
    void add(size_t s, vorn_tensor * t) {
        accumulate(s, t, vorn_add, vorn_add_inplace, [t] { return t; });
    }

    void sub(size_t s, vorn_tensor * t) {
        accumulate(s, t, vorn_sub, vorn_sub_inplace, [&] { return vorn_neg(ctx, t); });
    }

    // Here t is a scalar that counts for every element of the source. As a first contribution it
    // has to be repeated to the source's shape, because a gradient must match its source.
    void add1(size_t s, vorn_tensor * t) {
        accumulate(s, t, vorn_add1, vorn_add1_inplace,
                   [&] { return vorn_repeat(ctx, t, cgraph->visited_hash_set.keys[s]); });
    }

    // g placed into the window of the node's source: the gradient of a view.
    void view_window(vorn_tensor * node, vorn_tensor * g, vorn_tensor * src0, size_t s) {
        const vorn_view_params vp = vorn_op_params_get<vorn_view_params>(node);
        // The 64-bit offset is stored as two 32-bit halves. Going through uint32_t stops a low
        // half with its top bit set from being sign-extended over the high half; halves of 1 and
        // 16 give 4294967312.
        size_t offset = (size_t) (((uint64_t) (uint32_t) vp.offset_hi << 32) | (uint32_t) vp.offset_lo);
        size_t nb1 = node->nb[1];
        size_t nb2 = node->nb[2];
        size_t nb3 = node->nb[3];
        vorn_tensor *& grad = cgraph->grads[s];
        // The node's strides and offset count bytes of src0's type. If the gradient has another
        // element size, they are turned into element counts and back: from 2-byte to 4-byte
        // elements, an offset of 6 is element 3 and becomes 12. The assertions reject strides that
        // do not fall on whole elements.
        if (grad && grad->type != src0->type) {
            const size_t n0 = vorn_type_size(src0->type);
            const size_t n1 = vorn_type_size(grad->type);
            VORN_ASSERT(offset % n0 == 0);
            VORN_ASSERT(nb1 % n0 == 0);
            VORN_ASSERT(nb2 % n0 == 0);
            VORN_ASSERT(nb3 % n0 == 0);
            offset = (offset / n0) * n1;
            nb1 = (nb1 / n0) * n1;
            nb2 = (nb2 / n0) * n1;
            nb3 = (nb3 / n0) * n1;
        }
        const vorn_tensor * src = cgraph->visited_hash_set.keys[s];
        VORN_ASSERT(src);
        if (grad) {
            // Only the window is added to; the rest of the existing gradient stays as it is. The
            // in-place form again needs an accumulator.
            grad = has_acc(s) ? vorn_acc_inplace(ctx, grad, g, nb1, nb2, nb3, offset)
                              : vorn_acc(ctx, grad, g, nb1, nb2, nb3, offset);
        } else {
            // Exact zeros around the window, whatever src0 holds: scaling
            // src0 by 0 would carry its infinities over as NaN.
            vorn_tensor * zeros = vorn_new_tensor(ctx, src0->type, 4, src0->ne);
            grad = vorn_acc(ctx, vorn_fill_inplace(ctx, zeros, 0.0f), g, nb1, nb2, nb3, offset);
        }
        publish(s);
    }
};

// One node's step of the walk: its gradient, its first three sources, their
// slots and whether each needs a gradient.
struct step {
    vorn_tensor * node;
    vorn_tensor * grad;
    vorn_tensor * src0;
    vorn_tensor * src1;
    vorn_tensor * src2;
    // A slot is VORN_HASHSET_FULL when the source is null or outside the graph, so a rule must
    // look at the matching flag before it uses the slot as an index.
    size_t isrc0, isrc1, isrc2;
    bool src0_needs_grads, src1_needs_grads, src2_needs_grads;
};

// The gradient rule of an operator: adds to the sources' gradients what the
// node's gradient gives them.
struct backward_rule {
    // Null marks an operator without a gradient. Such an entry can still name inert sources, which
    // the marking pass reads.
    void (*apply)(walker & w, const step & s);
    // Whether the rule covers the node (the unary and gate operators have
    // rules for some of their functions); null: every node.
    bool (*covers)(const vorn_tensor * node);
    // What the refusal names when it does not: the function's name.
    const char * (*function_name)(const vorn_tensor * node);
    const char * family;  // "unary" or "glu" in the refusal, else "vorn"
    // Whether source j takes no gradient through this node, whatever it
    // is (an index, a copy's target); null: every source may.
    bool (*inert)(const vorn_tensor * node, int j);
    // The source the rule gives no gradient (-1: none) and what the refusal
    // calls it: a graph in which that source needs one is refused.
    int ungraded_source = -1;
    const char * ungraded_what = nullptr;
};

// ---------------------------------------------------------------- rules

void rule_none(walker &, const step &) {}

// The gradient passes through unchanged to the first source.
void rule_identity(walker & w, const step & s) {
    if (s.src0_needs_grads) {
        w.add(s.isrc0, s.grad);
    }
}

void rule_add(walker & w, const step & s) {
    if (s.src0_needs_grads) {
        w.add(s.isrc0, s.grad);
    }
    if (s.src1_needs_grads) {
        // When src1 was broadcast, each of its elements fed several results, and its gradient is
        // the sum over them. If src0 is 4x3 and src1 is 4x1, the three rows of the gradient are
        // summed into one.
        w.add(s.isrc1, vorn_are_same_shape(s.src0, s.src1) ? s.grad : vorn_repeat_back(w.ctx, s.grad, s.src1));
    }
}

void rule_add1(walker & w, const step & s) {
    if (s.src0_needs_grads) {
        w.add(s.isrc0, s.grad);
    }
    if (s.src1_needs_grads) {
        // a broadcast scalar collects the sum of everything it fed
        w.add(s.isrc1, vorn_sum(w.ctx, s.grad));
    }
}

// The window of ACC and SET, its strides and offset widened with their sign.
struct window {
    size_t nb1, nb2, nb3, offset;
    explicit window(const vorn_tensor * node) {
        const vorn_window_params p = vorn_op_params_get<vorn_window_params>(node);
        // Going through int64_t first keeps the sign when the 32-bit fields are widened to size_t.
        nb1 = (size_t) (int64_t) p.nb1;
        nb2 = (size_t) (int64_t) p.nb2;
        nb3 = (size_t) (int64_t) p.nb3;
        offset = (size_t) (int64_t) p.offset;
    }
    // Looks at t through the window, with the shape of `like`. The result is a view into t and in
    // general not contiguous.
    vorn_tensor * of(vorn_context * ctx, vorn_tensor * t, const vorn_tensor * like) const {
        return vorn_view_4d(ctx, t, like->ne[0], like->ne[1], like->ne[2], like->ne[3], nb1, nb2, nb3, offset);
    }
};

void rule_acc(walker & w, const step & s) {
    if (s.src0_needs_grads) {
        w.add(s.isrc0, s.grad);
    }
    if (s.src1_needs_grads) {
        // The accumulated result depends on src1 only inside the window, so src1 gets that part of
        // the gradient. The view is packed by vorn_cont before the reshape, since its rows may lie
        // apart in memory.
        vorn_tensor * v = window(s.node).of(w.ctx, s.grad, s.src1);
        w.add(s.isrc1, vorn_reshape(w.ctx, vorn_cont(w.ctx, v), s.src1));
    }
}

void rule_sub(walker & w, const step & s) {
    if (s.src0_needs_grads) {
        w.add(s.isrc0, s.grad);
    }
    if (s.src1_needs_grads) {
        w.sub(s.isrc1, s.grad);
    }
}

void rule_mul(walker & w, const step & s) {
    if (s.src0_needs_grads) {
        w.add(s.isrc0, vorn_mul(w.ctx, s.grad, s.src1));
    }
    if (s.src1_needs_grads) {
        // Computed in src0's shape and then folded back if src1 was broadcast. When both sources
        // are the same tensor, the two branches add to the same slot: for x = 3 and a gradient of
        // 1 that gives 3 + 3 = 6, the derivative of x * x.
        vorn_tensor * t = vorn_mul(w.ctx, s.src0, s.grad);
        if (!vorn_are_same_shape(s.src0, s.src1)) {
            t = vorn_repeat_back(w.ctx, t, s.src1);
        }
        w.add(s.isrc1, t);
    }
}

void rule_div(walker & w, const step & s) {
    if (s.src0_needs_grads) {
        w.add(s.isrc0, vorn_div(w.ctx, s.grad, s.src1));
    }
    if (s.src1_needs_grads) {
        // The derivative of a / b by b is -a / b^2, and a / b is already at hand as the node. For
        // a = 6 and b = 3 the node is 2, so the factor is -2/3, the same as -6/9.
        w.sub(s.isrc1, vorn_mul(w.ctx, s.grad, vorn_div(w.ctx, s.node, s.src1)));
    }
}

void rule_sqr(walker & w, const step & s) {
    if (s.src0_needs_grads) {
        w.add(s.isrc0, vorn_scale(w.ctx, vorn_mul(w.ctx, s.src0, s.grad), 2.0f));
    }
}

void rule_sqrt(walker & w, const step & s) {
    if (s.src0_needs_grads) {
        // Uses the node in place of a second square root: for x = 9 the node is 3 and the factor
        // is 0.5 / 3 = 1/6.
        w.add(s.isrc0, vorn_scale(w.ctx, vorn_div(w.ctx, s.grad, s.node), 0.5f));
    }
}

void rule_log(walker & w, const step & s) {
    if (s.src0_needs_grads) {
        w.add(s.isrc0, vorn_div(w.ctx, s.grad, s.src0));
    }
}

void rule_sin(walker & w, const step & s) {
    if (s.src0_needs_grads) {
        w.add(s.isrc0, vorn_mul(w.ctx, s.grad, vorn_cos(w.ctx, s.src0)));
    }
}

void rule_cos(walker & w, const step & s) {
    if (s.src0_needs_grads) {
        // The derivative of the cosine is negative, hence sub instead of add.
        w.sub(s.isrc0, vorn_mul(w.ctx, s.grad, vorn_sin(w.ctx, s.src0)));
    }
}

void rule_sum(walker & w, const step & s) {
    if (s.src0_needs_grads) {
        // Each element enters the sum with weight 1, so the scalar gradient is added to all of
        // them alike.
        w.add1(s.isrc0, s.grad);
    }
}

// SUM_ROWS and REPEAT_BACK: each sum's gradient spread over what it summed.
void rule_spread(walker & w, const step & s) {
    if (s.src0_needs_grads) {
        w.add(s.isrc0, vorn_repeat(w.ctx, s.grad, s.src0));
    }
}

void rule_mean(walker & w, const step & s) {
    if (s.src0_needs_grads) {
        // spread each row's gradient over its row, whether or not the
        // source already has a gradient to add it to
        const float n = (float) s.src0->ne[0];
        w.add(s.isrc0, vorn_repeat(w.ctx, vorn_scale(w.ctx, s.grad, 1.0f / n), s.src0));
    }
}

void rule_repeat(walker & w, const step & s) {
    if (s.src0_needs_grads) {
        w.add(s.isrc0, vorn_repeat_back(w.ctx, s.grad, s.src0));
    }
}

void rule_rms_norm(walker & w, const step & s) {
    if (s.src0_needs_grads) {
        // The eps comes from the node's own parameters, so that the gradient belongs to the same
        // function the forward pass computed.
        w.add(s.isrc0, vorn_rms_norm_back(w.ctx, s.grad, s.src0, vorn_op_params_get<vorn_norm_params>(s.node).eps));
    }
}

void rule_mul_mat(walker & w, const step & s) {
    vorn_context * ctx = w.ctx;
    vorn_tensor * src0 = s.src0;
    vorn_tensor * src1 = s.src1;
    if (s.src0_needs_grads) {
        VORN_ASSERT(s.grad->ne[2] == src1->ne[2]);
        VORN_ASSERT(s.grad->ne[3] == src1->ne[3]);
        // If src0 is n by m and src1 is n by p, the gradient is m by p. Its outer product with
        // src1 sums over p and gives n by m, the shape of src0.
        vorn_tensor * tmp = vorn_out_prod(ctx, src1, s.grad);
        VORN_ASSERT(tmp->ne[0] == src0->ne[0]);
        VORN_ASSERT(tmp->ne[1] == src0->ne[1]);
        if (tmp->ne[2] != src0->ne[2] || tmp->ne[3] != src0->ne[3]) {
            // src0 was broadcast over groups of src1's planes: sum each group
            VORN_ASSERT(tmp->ne[3] == 1);
            // Plane k of src0 served planes k*r to k*r + r-1 of src1. With 6 planes against 2, r
            // is 3; swapping the strides makes the view's third dimension pick the group and its
            // fourth the member. Summing over the fourth then adds planes 0 to 2 for the first
            // plane of src0 and 3 to 5 for the second.
            const int64_t r = tmp->ne[2] / src0->ne[2];
            vorn_tensor * v = vorn_view_4d(ctx, tmp, src0->ne[0], src0->ne[1], src0->ne[2], r,
                                           tmp->nb[1], tmp->nb[2] * (size_t) r, tmp->nb[2], 0);
            tmp = vorn_repeat_back(ctx, v, src0);
        }
        w.add(s.isrc0, tmp);
    }
    if (s.src1_needs_grads) {
        // Transposing the gradient to p by m puts the shared dimension m last in both operands,
        // and the outer product yields n by p, the shape of src1.
        w.add(s.isrc1, vorn_out_prod(ctx, src0, vorn_transpose(ctx, s.grad)));
    }
}

void rule_scale(walker & w, const step & s) {
    if (s.src0_needs_grads) {
        w.add(s.isrc0, vorn_scale(w.ctx, s.grad, vorn_op_params_get<vorn_scale_params>(s.node).s));
    }
}

void rule_set(walker & w, const step & s) {
    const window win(s.node);
    vorn_tensor ** grads = w.cgraph->grads;
    vorn_tensor * v = nullptr;
    if (s.src0_needs_grads || s.src1_needs_grads) {
        VORN_ASSERT(s.src0->type == s.node->type);
        VORN_ASSERT(!grads[s.isrc0] || grads[s.isrc0]->type == s.grad->type);
        VORN_ASSERT(!grads[s.isrc1] || !s.src1_needs_grads || grads[s.isrc1]->type == s.grad->type);
        // The window is built once and used twice: taken out of src0's gradient, and given to
        // src1.
        v = win.of(w.ctx, s.grad, s.src1);
    }
    if (s.src0_needs_grads) {
        // The window's values in src0 were overwritten, so they had no influence on the result.
        // Adding the negated window clears them: a gradient of (5, 6, 7, 8) with a window over the
        // middle two leaves (5, 0, 0, 8) for src0 and (6, 7) for src1.
        w.add(s.isrc0, vorn_acc(w.ctx, s.grad, vorn_neg(w.ctx, v), win.nb1, win.nb2, win.nb3, win.offset));
    }
    if (s.src1_needs_grads) {
        w.add(s.isrc1, vorn_reshape(w.ctx, vorn_cont(w.ctx, v), s.src1));
    }
}

void rule_cpy(walker & w, const step & s) {
    if (s.src0_needs_grads) {
        // A copy may change the shape while keeping the elements, so the gradient is brought back
        // to the shape of the source.
        w.add(s.isrc0, vorn_reshape(w.ctx, s.grad, s.src0));
    }
}

void rule_cont(walker & w, const step & s) {
    if (s.src0_needs_grads) {
        // The packed result has the source's elements in the same logical order, so no reordering
        // is needed, only a reshape when the shapes differ.
        VORN_ASSERT(!w.cgraph->grads[s.isrc0] || vorn_is_contiguous(w.cgraph->grads[s.isrc0]));
        VORN_ASSERT(vorn_is_contiguous(s.grad));
        VORN_ASSERT(vorn_nelements(s.node) == vorn_nelements(s.src0));
        w.add(s.isrc0, vorn_are_same_shape(s.node, s.src0) ? s.grad : vorn_reshape(w.ctx, s.grad, s.src0));
    }
}

void rule_reshape(walker & w, const step & s) {
    if (s.src0_needs_grads) {
        // Other rules can deliver a gradient that is only a permuted view, and that has to be
        // packed before it can be reshaped.
        vorn_tensor * c = vorn_is_contiguous(s.grad) ? s.grad : vorn_cont(w.ctx, s.grad);
        w.add(s.isrc0, vorn_reshape(w.ctx, c, s.src0));
    }
}

void rule_view(walker & w, const step & s) {
    if (s.src0_needs_grads) {
        w.view_window(s.node, s.grad, s.src0, s.isrc0);
    }
}

void rule_permute(walker & w, const step & s) {
    if (s.src0_needs_grads) {
        const vorn_permute_params pp = vorn_op_params_get<vorn_permute_params>(s.node);
        // Builds the inverse permutation: source dimension i went to axis[i], so b[axis[i]] = i.
        // The entry for dimension 0 is the zero left from initialization. For axes (2, 0, 1, 3)
        // this gives b = (1, 2, 0, 3). The mask with 3 keeps the index inside the array.
        int b[4] = {0, 0, 0, 0};
        b[pp.axis[1] & 3] = 1;
        b[pp.axis[2] & 3] = 2;
        b[pp.axis[3] & 3] = 3;
        w.add(s.isrc0, vorn_permute(w.ctx, s.grad, b[0], b[1], b[2], b[3]));
    }
}

void rule_transpose(walker & w, const step & s) {
    if (s.src0_needs_grads) {
        // Swapping the same two dimensions again undoes the transpose.
        w.add(s.isrc0, vorn_transpose(w.ctx, s.grad));
    }
}

void rule_get_rows(walker & w, const step & s) {
    if (s.src0_needs_grads) {
        w.add(s.isrc0, vorn_get_rows_back(w.ctx, s.grad, s.src1, s.src0));
    }
}

// DIAG_MASK_INF and DIAG_MASK_ZERO: nothing flows through the masked elements.
void rule_diag_mask(walker & w, const step & s) {
    if (s.src0_needs_grads) {
        // The masked results are constants, whether zero or minus infinity, so both operators
        // clear the same part of the gradient. The n_past of the node keeps the mask in the same
        // place.
        w.add(s.isrc0, vorn_diag_mask_zero(w.ctx, s.grad, vorn_op_params_get<vorn_diag_mask_params>(s.node).n_past));
    }
}

void rule_soft_max(walker & w, const step & s) {
    if (s.src0_needs_grads) {
        const vorn_softmax_params sp = vorn_op_params_get<vorn_softmax_params>(s.node);
        // The derivative of softmax can be written in terms of its output, so the node is passed
        // and not the source.
        w.add(s.isrc0, vorn_soft_max_ext_back(w.ctx, s.grad, s.node, sp.scale, sp.max_bias));
    }
}

void rule_rope(walker & w, const step & s) {
    if (s.src0_needs_grads) {
        const vorn_rope_params rp = vorn_op_params_get<vorn_rope_params>(s.node);
        // One position for each index along the third dimension means the plain rotation. Any
        // other count, such as 128 positions for 32 indices, is taken as the form with several
        // positions per index, which also needs the sections.
        if (s.grad->ne[2] == s.src1->ne[0]) {
            w.add(s.isrc0, vorn_rope_ext_back(w.ctx, s.grad, s.src1, s.src2, rp.n_dims, rp.mode, rp.n_ctx_orig,
                                              rp.freq_base, rp.freq_scale, rp.ext_factor, rp.attn_factor,
                                              rp.beta_fast, rp.beta_slow));
        } else {
            w.add(s.isrc0, vorn_rope_multi_back(w.ctx, s.grad, s.src1, s.src2, rp.n_dims, rp.sections, rp.mode,
                                                rp.n_ctx_orig, rp.freq_base, rp.freq_scale, rp.ext_factor,
                                                rp.attn_factor, rp.beta_fast, rp.beta_slow));
        }
    }
}

void rule_im2col(walker & w, const step & s) {
    if (s.src1_needs_grads) {
        const vorn_im2col_params ip = vorn_op_params_get<vorn_im2col_params>(s.node);
        // The data is src1 and the kernel is src0. Only the shape of src1 is passed, as the
        // rearrangement does not depend on its values; stride, padding and dilation repeat those
        // of the forward node.
        w.add(s.isrc1, vorn_im2col_back(w.ctx, s.grad, s.src0, s.src1->ne, ip.g.s[0], ip.g.s[1], ip.g.p[0], ip.g.p[1], ip.g.d[0], ip.g.d[1],
                                        ip.is_2d == 1));
    }
}

void rule_pool_2d(walker & w, const step & s) {
    if (s.src0_needs_grads) {
        const vorn_pool_2d_params pp = vorn_op_params_get<vorn_pool_2d_params>(s.node);
        // Repeats the window, stride and padding of the forward node. The source is needed as well
        // as its gradient.
        w.add(s.isrc0, vorn_pool_2d_back(w.ctx, s.grad, s.src0, (enum vorn_op_pool) pp.op, pp.k0, pp.k1, pp.s0, pp.s1,
                                         (float) pp.p0, (float) pp.p1));
    }
}

bool unary_covered(const vorn_tensor * node) {
    // Must agree with the switch in rule_unary. A function handled there but missing here is
    // refused, and one listed here without a case there passes the check and silently contributes
    // nothing.
    switch (vorn_get_unary_op(node)) {
        case VORN_UNARY_OP_ABS: case VORN_UNARY_OP_SGN: case VORN_UNARY_OP_STEP: case VORN_UNARY_OP_NEG:
        case VORN_UNARY_OP_RELU: case VORN_UNARY_OP_SILU: case VORN_UNARY_OP_EXP: case VORN_UNARY_OP_EXPM1:
        case VORN_UNARY_OP_SOFTPLUS:
            return true;
        default:
            return false;
    }
}

const char * unary_name(const vorn_tensor * node) { return vorn_unary_op_name(vorn_get_unary_op(node)); }

void rule_unary(walker & w, const step & s) {
    vorn_context * ctx = w.ctx;
    if (!s.src0_needs_grads) {
        return;
    }
    switch (vorn_get_unary_op(s.node)) {
        case VORN_UNARY_OP_ABS:      w.add(s.isrc0, vorn_mul(ctx, vorn_sgn(ctx, s.src0), s.grad)); break;
        case VORN_UNARY_OP_NEG:      w.sub(s.isrc0, s.grad); break;
        case VORN_UNARY_OP_RELU:     w.add(s.isrc0, vorn_mul(ctx, vorn_step(ctx, s.src0), s.grad)); break;
        case VORN_UNARY_OP_SILU:     w.add(s.isrc0, vorn_silu_back(ctx, s.grad, s.src0)); break;
        // The exponential is its own derivative, so the node is reused. EXPM1 below cannot do so,
        // because its node is smaller by 1, and computes the exponential afresh.
        case VORN_UNARY_OP_EXP:      w.add(s.isrc0, vorn_mul(ctx, s.node, s.grad)); break;
        case VORN_UNARY_OP_EXPM1:    w.add(s.isrc0, vorn_mul(ctx, s.grad, vorn_exp(ctx, s.src0))); break;
        case VORN_UNARY_OP_SOFTPLUS: w.add(s.isrc0, vorn_mul(ctx, s.grad, vorn_sigmoid(ctx, s.src0))); break;
        default: break;  // SGN and STEP: zero almost everywhere
    }
}

void rule_cross_entropy_loss(walker & w, const step & s) {
    if (s.src0_needs_grads) {
        w.add(s.isrc0, vorn_cross_entropy_loss_back(w.ctx, s.grad, s.src0, s.src1));
    }
}

bool glu_covered(const vorn_tensor * node) { return vorn_get_glu_op(node) == VORN_GLU_OP_SWIGLU; }
const char * glu_name(const vorn_tensor * node) { return vorn_glu_op_name(vorn_get_glu_op(node)); }

void rule_glu(walker & w, const step & s) {
    if (s.src0_needs_grads) {
        // In the split form the result is silu(src0) * src1, with the gate in a tensor of its own.
        // Without src1 both halves sit in one tensor, which the two formulas here do not cover.
        VORN_ASSERT(s.src1 && "backward pass only implemented for split swiglu");
        w.add(s.isrc0, vorn_silu_back(w.ctx, vorn_mul(w.ctx, s.grad, s.src1), s.src0));
    }
    if (s.src1_needs_grads) {
        w.add(s.isrc1, vorn_mul(w.ctx, vorn_silu(w.ctx, s.src0), s.grad));
    }
}

bool second_inert(const vorn_tensor *, int j) { return j == 1; }
bool first_inert(const vorn_tensor *, int j) { return j == 0; }
// Both functions are flat wherever they have a derivative, so their source is inert and a
// parameter behind them does not make this node need a gradient.
bool unary_inert(const vorn_tensor * node, int j) {
    const enum vorn_unary_op uop = vorn_get_unary_op(node);
    return j == 0 && (uop == VORN_UNARY_OP_SGN || uop == VORN_UNARY_OP_STEP);
}

// The rules by operator code; an operator without one has no gradient.
constexpr std::array<backward_rule, VORN_OP_COUNT> make_rules() {
    // Value initialization leaves apply null in every entry that is not set below, which is how an
    // operator without a rule is recognized.
    std::array<backward_rule, VORN_OP_COUNT> r{};
    auto plain = [](void (*apply)(walker &, const step &), bool (*inert)(const vorn_tensor *, int) = nullptr) {
        return backward_rule{apply, nullptr, nullptr, nullptr, inert};
    };
    // Takes the rule by value and returns the changed copy, so it can wrap an entry made by plain.
    auto ungraded = [](backward_rule rule, int source, const char * what) {
        rule.ungraded_source = source;
        rule.ungraded_what = what;
        return rule;
    };
    r[VORN_OP_NONE]               = plain(rule_none);
    r[VORN_OP_DUP]                = plain(rule_identity);
    r[VORN_OP_ADD]                = plain(rule_add);
    r[VORN_OP_ADD1]               = plain(rule_add1);
    r[VORN_OP_ACC]                = plain(rule_acc);
    r[VORN_OP_SUB]                = plain(rule_sub);
    r[VORN_OP_MUL]                = plain(rule_mul);
    r[VORN_OP_DIV]                = plain(rule_div);
    r[VORN_OP_SQR]                = plain(rule_sqr);
    r[VORN_OP_SQRT]               = plain(rule_sqrt);
    r[VORN_OP_LOG]                = plain(rule_log);
    r[VORN_OP_SIN]                = plain(rule_sin);
    r[VORN_OP_COS]                = plain(rule_cos);
    r[VORN_OP_SUM]                = plain(rule_sum);
    r[VORN_OP_SUM_ROWS]           = plain(rule_spread);
    r[VORN_OP_REPEAT_BACK]        = plain(rule_spread);
    r[VORN_OP_MEAN]               = plain(rule_mean);
    r[VORN_OP_REPEAT]             = plain(rule_repeat);
    r[VORN_OP_RMS_NORM]           = plain(rule_rms_norm);
    r[VORN_OP_MUL_MAT]            = plain(rule_mul_mat);
    r[VORN_OP_SCALE]              = plain(rule_scale);
    r[VORN_OP_SET]                = plain(rule_set);
    r[VORN_OP_CPY]                = plain(rule_cpy, second_inert);
    r[VORN_OP_CONT]               = plain(rule_cont);
    r[VORN_OP_RESHAPE]            = plain(rule_reshape);
    r[VORN_OP_VIEW]               = plain(rule_view);
    r[VORN_OP_PERMUTE]            = plain(rule_permute);
    r[VORN_OP_TRANSPOSE]          = plain(rule_transpose);
    r[VORN_OP_GET_ROWS]           = plain(rule_get_rows, second_inert);
    // Has no rule of its own, yet its second source is named inert so that a need for a gradient
    // does not spread through it. The node is refused only if it is to receive a gradient.
    r[VORN_OP_GET_ROWS_BACK]      = plain(nullptr, second_inert);
    r[VORN_OP_DIAG_MASK_INF]      = plain(rule_diag_mask);
    r[VORN_OP_DIAG_MASK_ZERO]     = plain(rule_diag_mask);
    r[VORN_OP_SOFT_MAX]           = ungraded(plain(rule_soft_max), 1, "mask");
    // Source 1, the positions, is ignored without complaint, while a graph that wants a gradient
    // for source 2 is stopped.
    r[VORN_OP_ROPE]               = ungraded(plain(rule_rope, second_inert), 2, "frequency factors");
    r[VORN_OP_IM2COL]             = plain(rule_im2col, first_inert);
    r[VORN_OP_IM2COL_BACK]        = plain(nullptr, first_inert);
    r[VORN_OP_POOL_2D]            = plain(rule_pool_2d);
    r[VORN_OP_UNARY]              = {rule_unary, unary_covered, unary_name, "unary", unary_inert};
    r[VORN_OP_CROSS_ENTROPY_LOSS] = ungraded(plain(rule_cross_entropy_loss), 1, "labels");
    r[VORN_OP_GLU]                = {rule_glu, glu_covered, glu_name, "glu", nullptr};
    return r;
}

constexpr std::array<backward_rule, VORN_OP_COUNT> k_rules = make_rules();

// The rule that covers the node, null when there is none.
const backward_rule * rule_for(const vorn_tensor * node) {
    // The operator code is used as a table index, so it is checked first.
    VORN_ASSERT((int) node->op >= 0 && node->op < VORN_OP_COUNT);
    const backward_rule * r = &k_rules[node->op];
    if (!r->apply || (r->covers && !r->covers(node))) {
        return nullptr;
    }
    return r;
}

// Stops the build, naming the operator (or the function of a unary or gate
// node) that has no rule.
[[noreturn]] void refuse(const vorn_tensor * node) {
    const backward_rule & r = k_rules[node->op];
    // For unary and gate nodes the operator alone would not tell which function lacks a rule, so
    // that function is named instead.
    if (r.function_name) {
        vorn_abort(__FILE__, __LINE__, "%s: unsupported %s op for backward pass: %s (node '%s')\n", "vorn_compute_backward",
                   r.family, r.function_name(node), node->name);
    }
    vorn_abort(__FILE__, __LINE__, "%s: unsupported vorn op for backward pass: %s (node '%s')\n", "vorn_compute_backward",
               vorn_op_name(node->op), node->name);
}

// Handles one node: reads its finished gradient and lets its rule pass contributions to the
// sources. This works only in reverse graph order, when all users of the node have already added
// their part.
void compute_backward(walker & w, vorn_tensor * node, const bool * marks) {
    vorn_cgraph * cgraph = w.cgraph;
    const size_t inode = slot_of(cgraph, node);
    // A node without a gradient does not influence a loss, or nothing passed it one, so it has
    // nothing to hand on.
    if (inode == VORN_HASHSET_FULL || cgraph->grads[inode] == nullptr) {
        return;
    }
    step s;
    s.node = node;
    s.grad = cgraph->grads[inode];
    s.src0 = node->src[0];
    s.src1 = node->src[1];
    s.src2 = node->src[2];
    s.isrc0 = slot_of(cgraph, s.src0);
    s.isrc1 = slot_of(cgraph, s.src1);
    s.isrc2 = slot_of(cgraph, s.src2);
    // The slot is tested before it indexes marks; the full value is not a valid index.
    s.src0_needs_grads = s.isrc0 != VORN_HASHSET_FULL && marks[s.isrc0];
    s.src1_needs_grads = s.isrc1 != VORN_HASHSET_FULL && marks[s.isrc1];
    s.src2_needs_grads = s.isrc2 != VORN_HASHSET_FULL && marks[s.isrc2];

    const backward_rule * rule = rule_for(node);
    // Holds because refuse_nodes_without_rule has already followed the same path through the
    // graph.
    VORN_ASSERT(rule && "refused before the walk");
    rule->apply(w, s);

    // A source a rule passes over (CPY's target, GET_ROWS' indices, the
    // source of SGN and STEP, ...) may need a gradient for a reason of its
    // own and still have none: there is nothing to compare then.
    VORN_ASSERT(!s.src0_needs_grads || !cgraph->grads[s.isrc0] || vorn_are_same_shape(s.src0, cgraph->grads[s.isrc0]));
    VORN_ASSERT(!s.src1_needs_grads || !cgraph->grads[s.isrc1] || vorn_are_same_shape(s.src1, cgraph->grads[s.isrc1]));
    VORN_ASSERT(!s.src2_needs_grads || !cgraph->grads[s.isrc2] || vorn_are_same_shape(s.src2, cgraph->grads[s.isrc2]));
}

// Sources through which no gradient flows, whatever they are.
bool ignored_source(const vorn_tensor * node, int j) {
    bool (*inert)(const vorn_tensor *, int) = k_rules[node->op].inert;
    return inert && inert(node, j);
}

// Refuses the graph before any gradient node is added when a node that will
// receive a gradient has no rule: the nodes are visited in the walk's order,
// and a node with a gradient passes one to every source that needs it and
// is not inert (the rules feed exactly those of the first three).
void refuse_nodes_without_rule(const vorn_cgraph * cgraph, const bool * marks) {
    // A dry run of the walk that tracks only whether a gradient would exist. It starts from the
    // slots that already hold one, the accumulators and losses.
    std::vector<bool> has_grad(cgraph->visited_hash_set.size, false);
    for (size_t i = 0; i < has_grad.size(); i++) {
        has_grad[i] = cgraph->grads[i] != nullptr;
    }
    // From last to first, so that the users of a node are seen before the node itself and has_grad
    // is final when it is read.
    for (int i = cgraph->n_nodes - 1; i >= 0; --i) {
        const vorn_tensor * node = cgraph->nodes[i];
        const size_t inode = slot_of(cgraph, node);
        if (inode == VORN_HASHSET_FULL || !has_grad[inode]) {
            continue;
        }
        const backward_rule * rule = rule_for(node);
        if (!rule) {
            refuse(node);
        }
        // Such a source is an error only if it is marked. An absent mask or a constant one passes.
        if (rule->ungraded_source >= 0) {
            const size_t s = slot_of(cgraph, node->src[rule->ungraded_source]);
            if (s != VORN_HASHSET_FULL && marks[s]) {
                vorn_abort(__FILE__, __LINE__, "%s: no gradient through the %s of %s (node '%s')\n",
                           "vorn_compute_backward", rule->ungraded_what, vorn_op_name(node->op), node->name);
            }
        }
        for (int j = 0; j < 3; j++) {
            const size_t s = slot_of(cgraph, node->src[j]);
            if (s != VORN_HASHSET_FULL && marks[s] && !ignored_source(node, j)) {
                has_grad[s] = true;
            }
        }
    }
}

} // namespace

// Works in a fixed order: clear the gradient arrays, check for a parameter and a loss, mark
// forward which nodes need gradients, refuse what has no rule, then walk backward and append. The
// caller's grad_accs may be null and is indexed by node position, unlike the graph's own array,
// which is indexed by hash slot.
extern "C" void vorn_build_backward_expand(vorn_context * ctx, vorn_cgraph * cgraph, vorn_tensor ** grad_accs) {
    VORN_ASSERT(cgraph->n_nodes > 0);
    VORN_ASSERT(cgraph->grads);
    VORN_ASSERT(cgraph->grad_accs);

    // Saved now, because the walk appends gradient nodes to this same graph and raises n_nodes.
    const int n_nodes_f = cgraph->n_nodes;
    const size_t hash_size = cgraph->visited_hash_set.size;

    memset(cgraph->grads, 0, hash_size * sizeof(vorn_tensor *));
    memset(cgraph->grad_accs, 0, hash_size * sizeof(vorn_tensor *));
    // One flag per hash slot, all false at the start, saying that the tensor needs a gradient.
    std::unique_ptr<bool, marks_deleter> marks_owner((bool *) vorn_calloc(hash_size, sizeof(bool)));
    bool * marks = marks_owner.get();

    {
        bool any_params = false;
        bool any_loss = false;
        for (int i = 0; i < n_nodes_f; ++i) {
            vorn_tensor * node = cgraph->nodes[i];
            any_params = any_params || (node->flags & VORN_TENSOR_FLAG_PARAM);
            any_loss = any_loss || (node->flags & VORN_TENSOR_FLAG_LOSS);
        }
        VORN_ASSERT(any_params && "no trainable parameters found, did you forget to call vorn_set_param?");
        VORN_ASSERT(any_loss && "no training loss found, did you forget to call vorn_set_loss?");
    }

    for (int i = 0; i < n_nodes_f; ++i) {
        vorn_tensor * node = cgraph->nodes[i];
        // Integer tensors have no gradient, so they are left unmarked and stop the need from
        // spreading further.
        if (node->type == VORN_TYPE_I32) {
            continue;
        }

        bool node_needs_grad = (node->flags & VORN_TENSOR_FLAG_PARAM) || (node->flags & VORN_TENSOR_FLAG_LOSS);
        // A node needs a gradient as soon as one source does. Sources come before their users in
        // the graph, so their marks are already settled when they are read here.
        for (int j = 0; j < VORN_MAX_SRC && !node_needs_grad; ++j) {
            if (node->src[j] == nullptr || ignored_source(node, j)) {
                continue;
            }
            const size_t s = slot_of(cgraph, node->src[j]);
            if (s == VORN_HASHSET_FULL || !marks[s]) {
                continue;
            }
            // A marked source must be a floating-point tensor, since the gradient arithmetic has
            // no meaning for other types.
            VORN_ASSERT(node->src[j]->type == VORN_TYPE_F32 || node->src[j]->type == VORN_TYPE_F16);
            node_needs_grad = true;
        }
        if (!node_needs_grad) {
            continue;
        }

        // results computed in place into another tensor cannot be differentiated
        VORN_ASSERT(!node->view_src || node->op == VORN_OP_CPY || node->op == VORN_OP_VIEW ||
                    node->op == VORN_OP_RESHAPE || node->op == VORN_OP_PERMUTE || node->op == VORN_OP_TRANSPOSE);

        const size_t ihash = vorn_hash_find(&cgraph->visited_hash_set, node);
        VORN_ASSERT(ihash != VORN_HASHSET_FULL);
        VORN_ASSERT(vorn_bitset_get(cgraph->visited_hash_set.used, ihash));
        // An accumulator supplied by the caller wins, even for a loss. It is entered as the
        // current gradient too, so the walk adds to it in place from the first contribution on.
        if (grad_accs && grad_accs[i]) {
            cgraph->grad_accs[ihash] = grad_accs[i];
            cgraph->grads[ihash] = cgraph->grad_accs[ihash];
        } else if (node->flags & VORN_TENSOR_FLAG_LOSS) {
            // the loss's gradient is set to 1 by vorn_graph_reset before a run
            cgraph->grad_accs[ihash] = vorn_new_tensor(ctx, VORN_TYPE_F32, 4, node->ne);
            cgraph->grads[ihash] = cgraph->grad_accs[ihash];
        }
        marks[ihash] = true;
    }

    refuse_nodes_without_rule(cgraph, marks);

    walker w{ctx, cgraph};
    // Counts down from the saved number, so the gradient nodes added on the way are not
    // differentiated in turn.
    for (int i = n_nodes_f - 1; i >= 0; --i) {
        compute_backward(w, cgraph->nodes[i], marks);
    }
}
