// Split states: how each tensor of a meta buffer is spread over the devices.
// Weights and other placed tensors ask the meta device's callback; computed
// tensors and views derive theirs from their sources, one rule per operator.
// Derived states are cached per buffer together with a copy of the tensor's
// record, so that a changed tensor is derived anew.

#include "meta-impl.h"
#include "op-params.h"

#include <array>
#include <initializer_list>
#include <string>

namespace {

using split_state = vorn_backend_meta_split_state;

bool is_dim(vorn_backend_split_axis a) {
    return a >= VORN_BACKEND_SPLIT_AXIS_0 && a <= VORN_BACKEND_SPLIT_AXIS_3;
}

// Compares the axis and each device's total share, not the segment layout: one segment of 4
// repeated twice and one of 8 repeated once both give a share of 8 and count as equal.
bool states_equal(const split_state & a, const split_state & b, size_t n) {
    if (a.axis != b.axis) {
        return false;
    }
    for (size_t j = 0; j < n; j++) {
        if (vorn_backend_meta_share(a, n, j) != vorn_backend_meta_share(b, n, j)) {
            return false;
        }
    }
    return true;
}

// One segment repeated nr0 times along axis; the extents come from rescaling.
split_state one_segment(vorn_backend_split_axis axis, uint32_t nr0) {
    split_state s = vorn_backend_meta_empty_state(axis);
    // The extents stay zero here, so a state with a real axis is incomplete until rescale has
    // filled ne[j].
    s.nr[0] = nr0;
    return s;
}

// Working state for one derivation, filled by vorn_backend_meta_get_split_state. src_ss runs
// parallel to tensor->src, and a slot that is null or names the tensor itself holds the unknown
// axis. A rule settles the axis and nr[0]; for a split along a dimension, rescale then computes
// the extents.
struct deriver {
    const vorn_tensor * tensor;
    size_t n;
    bool assume_sync;
    split_state src_ss[VORN_MAX_SRC];

    // Takes the first source's state as the candidate and requires the others to equal it. Two
    // mirrored sources give mirrored; one split along axis 0 beside a mirrored one stops the
    // process. With elementwise false, a split along a dimension is refused even when the sources
    // agree.
    split_state generic(bool elementwise) const {
        split_state ret = vorn_backend_meta_empty_state(VORN_BACKEND_SPLIT_AXIS_NONE);
        bool ok = true;
        for (int i = 0; i < VORN_MAX_SRC; i++) {
            const vorn_tensor * s = tensor->src[i];
            if (s == nullptr || s == tensor) {
                continue;
            }
            if (ret.axis == VORN_BACKEND_SPLIT_AXIS_NONE) {
                ret = src_ss[i];
            } else if (!states_equal(src_ss[i], ret, n)) {
                ok = false;
            }
        }
        // An axis still at NONE means that no usable source was found, so there is nothing to
        // derive from.
        if (ret.axis == VORN_BACKEND_SPLIT_AXIS_NONE || (!elementwise && is_dim(ret.axis)) ||
            ret.axis == VORN_BACKEND_SPLIT_AXIS_UNKNOWN) {
            ok = false;
        }
        VORN_ASSERT_AS(ok, "ret.axis != VORN_BACKEND_SPLIT_AXIS_UNKNOWN");
        return ret;
    }

    // A split along axis 0 would leave a device with part of a row, so it is refused; other states
    // pass through unchanged.
    split_state row() const {
        VORN_ASSERT(src_ss[0].axis != VORN_BACKEND_SPLIT_AXIS_0);
        return src_ss[0];
    }

    split_state arithmetic() const {
        const auto a = src_ss[0].axis, b = src_ss[1].axis;
        // The second operand has extent 1 along the split axis and is whole on each device, so it
        // can be broadcast over whatever share the device holds. is_dim(a) has to be tested first
        // because a then indexes ne.
        if (is_dim(a) && tensor->src[1] != nullptr && tensor->src[1]->ne[a] == 1 && b == VORN_BACKEND_SPLIT_AXIS_MIRRORED) {
            return src_ss[0];
        }
        // A missing third source carries the unknown axis and so skips this branch. The a == b
        // test looks at axes alone; for a split along a dimension, rescale later checks that the
        // shares agree too.
        if (src_ss[2].axis == VORN_BACKEND_SPLIT_AXIS_MIRRORED) {
            if (a == b || (a == VORN_BACKEND_SPLIT_AXIS_MIRRORED && b == VORN_BACKEND_SPLIT_AXIS_PARTIAL)) {
                return src_ss[0];
            }
            return generic(true);
        }
        VORN_ASSERT_AS(tensor->src[2] == nullptr, "tensor->src[2] == nullptr || src_ss[2].axis == VORN_BACKEND_SPLIT_AXIS_MIRRORED");
        return generic(true);
    }

    split_state concat() const {
        const int32_t concat_axis = vorn_op_params_get<vorn_dim_params>(tensor).dim;
        if (src_ss[0].axis == VORN_BACKEND_SPLIT_AXIS_MIRRORED && is_dim(src_ss[1].axis)) {
            // A mirrored source is whole on each device, so joining along the split axis would put
            // it into the result once per device.
            VORN_ASSERT(concat_axis != src_ss[1].axis);
            return src_ss[1];
        }
        if (src_ss[1].axis == VORN_BACKEND_SPLIT_AXIS_MIRRORED && is_dim(src_ss[0].axis)) {
            VORN_ASSERT(concat_axis != src_ss[0].axis);
            return src_ss[0];
        }
        // Two sources split along the same axis can be joined along a different one. If both are
        // split along the concat axis, control falls to generic(false), which stops.
        if (src_ss[0].axis == src_ss[1].axis && (int32_t) src_ss[0].axis != concat_axis) {
            return src_ss[0];
        }
        return generic(false);
    }

    // Accepts four pairings of operand states and aborts on the rest. Which device holds which
    // part of the result follows from whether the rows of the first operand, those of the second,
    // or the shared axis 0 are divided.
    split_state mul_mat() const {
        const auto a = src_ss[0].axis, b = src_ss[1].axis;
        if (a == VORN_BACKEND_SPLIT_AXIS_1 && b == VORN_BACKEND_SPLIT_AXIS_MIRRORED) {
            split_state r = src_ss[0];
            // The rows of the first operand become axis 0 of the result. Repeats and segments
            // collapse to one, so a share of 4 repeated twice becomes 8 repeated once; the extents
            // copied from the source are replaced in rescale.
            r.axis = VORN_BACKEND_SPLIT_AXIS_0;
            r.nr[0] = 1;
            r.n_segments = 1;
            return r;
        }
        if (a == VORN_BACKEND_SPLIT_AXIS_MIRRORED && b == VORN_BACKEND_SPLIT_AXIS_1) {
            return src_ss[1];
        }
        if (a == VORN_BACKEND_SPLIT_AXIS_MIRRORED && b == VORN_BACKEND_SPLIT_AXIS_MIRRORED) {
            return vorn_backend_meta_empty_state(VORN_BACKEND_SPLIT_AXIS_MIRRORED);
        }
        if (a == VORN_BACKEND_SPLIT_AXIS_0 && b == VORN_BACKEND_SPLIT_AXIS_0) {
            // Both operands are cut along the axis that is summed over, so the cuts must line up
            // for a device to multiply matching slices.
            VORN_ASSERT_AS(states_equal(src_ss[0], src_ss[1], n), "split_states_equal(src_ss[0], src_ss[1])");
            // Each device has summed over its own slice, which leaves partial sums. With
            // assume_sync they are reported as already combined, hence mirrored; without it the
            // caller sees them as partial.
            return vorn_backend_meta_empty_state(assume_sync ? VORN_BACKEND_SPLIT_AXIS_MIRRORED : VORN_BACKEND_SPLIT_AXIS_PARTIAL);
        }
        VORN_ABORT("fatal error");
    }

    // Finds the axis of the new shape on which the old split pattern can be expressed. It serves
    // contiguous views and split copies as well as reshapes.
    split_state reshape() const {
        const split_state & s = src_ss[0];
        const auto a = s.axis;
        if (a == VORN_BACKEND_SPLIT_AXIS_MIRRORED || a == VORN_BACKEND_SPLIT_AXIS_PARTIAL) {
            return s;
        }
        if (!is_dim(a)) {
            VORN_ABORT("fatal error");
        }
        VORN_ASSERT_AS(s.n_segments == 1, "src_ss[0].n_segments == 1");
        const vorn_tensor * src = tensor->src[0];
        // An unrepeated split of the last dimension gives each device one contiguous run of the
        // data, which stays a split of the last dimension whatever the new shape.
        if ((int) a == vorn_n_dims(src) - 1 && s.nr[0] == 1) {
            return one_segment((vorn_backend_split_axis) (vorn_n_dims(tensor) - 1), 1);
        }
        int64_t block = 1;
        for (int k = 0; k <= (int) a; k++) {
            block *= src->ne[k];
        }
        // block is now the number of elements in one repeat of the pattern over all devices: 12
        // for a source of 12 x 5 split along axis 0 with nr[0] = 1.
        block /= s.nr[0];
        int64_t p = 1;
        for (int o = 0; o < VORN_MAX_DIMS; o++) {
            p *= tensor->ne[o];
            // p counts the elements up to and including axis o. With block 12, a result of 4 x 3 x
            // 5 gives p = 4, then 12, so axis 1 repeated once; a result of 60 gives axis 0
            // repeated 5 times, and shares of 4 and 8 remain 4 and 8 within each repeat. The zero
            // test keeps the remainder from dividing by zero.
            if (block != 0 && p % block == 0) {
                return one_segment((vorn_backend_split_axis) o, (uint32_t) (p / block));
            }
            // The block ends inside this axis without dividing it evenly. This is accepted only
            // for an unrepeated pattern, and rescale still stops if a share does not come out as a
            // whole number.
            if (p > block) {
                VORN_ASSERT_AS(s.n_segments == 1, "src_ss[0].n_segments == 1");
                VORN_ASSERT_AS(s.nr[0] == 1, "src_ss[0].nr[0] == 1");
                return one_segment((vorn_backend_split_axis) o, 1);
            }
        }
        VORN_ABORT("shape mismatch for %s", vorn_op_name(tensor->op));
    }

    // Tries the cheapest explanation first: contiguous data is treated as a reshape, equal strides
    // keep the source's state, and otherwise the split axis is located by its stride.
    split_state view() const {
        const vorn_tensor * src = tensor->src[0];
        if (vorn_is_contiguous(tensor) && vorn_is_contiguous(src)) {
            return reshape();
        }
        bool same = true;
        for (int k = 0; k < VORN_MAX_DIMS; k++) {
            // Strides of dimensions with extent 1 on both sides do not affect the layout, so they
            // may differ.
            if (!((tensor->ne[k] == 1 && src->ne[k] == 1) || tensor->nb[k] == src->nb[k])) {
                same = false;
            }
        }
        if (same) {
            return src_ss[0];
        }
        const auto a = src_ss[0].axis;
        // The stride search below reads nb[a + 1], so the axis must be at most 2 there. Mirrored
        // and partial states need no axis and are returned unchanged.
        if (vorn_is_permuted(tensor) || vorn_is_permuted(src) || (int) a > 2) {
            if (a == VORN_BACKEND_SPLIT_AXIS_MIRRORED || a == VORN_BACKEND_SPLIT_AXIS_PARTIAL) {
                return src_ss[0];
            }
            VORN_ABORT("view of permuted tensor not implemented");
        }
        for (int k = 1; k < VORN_MAX_DIMS; k++) {
            // nb[a + 1] is the byte size of one whole run along the split axis. The view dimension
            // with that same stride sits just above the split one: if nb[1] of the source equals
            // nb[2] of the view, a split along axis 0 becomes one along axis 1.
            if (src->nb[a + 1] == tensor->nb[k]) {
                return one_segment((vorn_backend_split_axis) (k - 1), 1);
            }
        }
        VORN_ABORT("fatal error");
    }

    split_state permute() const {
        const auto a = src_ss[0].axis;
        if (a == VORN_BACKEND_SPLIT_AXIS_MIRRORED || a == VORN_BACKEND_SPLIT_AXIS_PARTIAL) {
            return src_ss[0];
        }
        if (!is_dim(a)) {
            VORN_ABORT("fatal error");
        }
        VORN_ASSERT_AS(src_ss[0].n_segments == 1 || src_ss[0].nr[0] == 1, "src_ss[0].n_segments == 1 || src_ss[0].nr[0] == 1");
        // The parameter is indexed by source axis and yields the destination: with axis = {0, 2,
        // 1, 3}, a split along axis 1 moves to axis 2.
        const int32_t to = vorn_op_params_get<vorn_permute_params>(tensor).axis[a];
        VORN_ASSERT(to >= 0 && to < VORN_MAX_DIMS);
        return one_segment((vorn_backend_split_axis) to, src_ss[0].nr[0]);
    }

    split_state transpose() const {
        const auto a = src_ss[0].axis;
        if (a == VORN_BACKEND_SPLIT_AXIS_2 || a == VORN_BACKEND_SPLIT_AXIS_3 ||
            a == VORN_BACKEND_SPLIT_AXIS_MIRRORED || a == VORN_BACKEND_SPLIT_AXIS_PARTIAL) {
            return src_ss[0];
        }
        if (a == VORN_BACKEND_SPLIT_AXIS_0 || a == VORN_BACKEND_SPLIT_AXIS_1) {
            VORN_ASSERT_AS(src_ss[0].n_segments == 1 || src_ss[0].nr[0] == 1, "src_ss[0].n_segments == 1 || src_ss[0].nr[0] == 1");
            // Axes 0 and 1 trade places, so 1 - a maps 0 to 1 and 1 to 0; the repeat count travels
            // along.
            return one_segment((vorn_backend_split_axis) (1 - a), src_ss[0].nr[0]);
        }
        VORN_ABORT("fatal error");
    }

    // Every device holds the full index and applies it to its own part, so the indexed rows must
    // not be divided and the data written must be split just like the target.
    split_state set_rows() const {
        VORN_ASSERT(src_ss[0].axis != VORN_BACKEND_SPLIT_AXIS_1);
        VORN_ASSERT(src_ss[1].axis == VORN_BACKEND_SPLIT_AXIS_MIRRORED);
        VORN_ASSERT_AS(states_equal(src_ss[0], src_ss[2], n), "split_states_equal(src_ss[0], src_ss[2])");
        return src_ss[0];
    }

    split_state pad() const {
        if (is_dim(src_ss[0].axis)) {
            // no padding along the split dimension
            const vorn_pad_params p = vorn_op_params_get<vorn_pad_params>(tensor);
            const int32_t pads[VORN_MAX_DIMS][2] = {{p.lp0, p.rp0}, {p.lp1, p.rp1}, {p.lp2, p.rp2}, {p.lp3, p.rp3}};
            // Each device pads its own slice, so padding along the split axis would appear once
            // per device, inside the whole tensor instead of at its ends.
            VORN_ASSERT(pads[src_ss[0].axis][0] == 0);
            VORN_ASSERT(pads[src_ss[0].axis][1] == 0);
        }
        return src_ss[0];
    }

    // The first three sources must be split along axis 2, and the result is then split along axis
    // 1. Only the axes are tested here; rescale confirms that the sources' shares are in the same
    // proportion.
    split_state flash_attn() const {
        VORN_ASSERT(src_ss[0].axis == VORN_BACKEND_SPLIT_AXIS_2);
        VORN_ASSERT(src_ss[1].axis == VORN_BACKEND_SPLIT_AXIS_2);
        VORN_ASSERT(src_ss[2].axis == VORN_BACKEND_SPLIT_AXIS_2);
        VORN_ASSERT(tensor->src[4] == nullptr || src_ss[3].axis == VORN_BACKEND_SPLIT_AXIS_MIRRORED);
        VORN_ASSERT(tensor->src[4] == nullptr || src_ss[4].axis == VORN_BACKEND_SPLIT_AXIS_0);
        return one_segment(VORN_BACKEND_SPLIT_AXIS_1, 1);
    }

    // A split shared by both sources changes sides in the result: axis 1 becomes axis 0 and axis 0
    // becomes axis 1. Other pairings must be equal in full.
    split_state ssm_conv() const {
        const auto a = src_ss[0].axis, b = src_ss[1].axis;
        if (a == VORN_BACKEND_SPLIT_AXIS_1 && b == VORN_BACKEND_SPLIT_AXIS_1) {
            return one_segment(VORN_BACKEND_SPLIT_AXIS_0, 1);
        }
        if (a == VORN_BACKEND_SPLIT_AXIS_0 && b == VORN_BACKEND_SPLIT_AXIS_0) {
            return one_segment(VORN_BACKEND_SPLIT_AXIS_1, 1);
        }
        return generic(true);
    }

    // Two arrangements are accepted: the first five sources split along axis 1 with the sixth
    // along axis 0, 1 or 2, giving a result split along axis 0, or all six mirrored, giving a
    // mirrored result.
    split_state gated_delta() const {
        if (src_ss[0].axis == VORN_BACKEND_SPLIT_AXIS_1) {
            VORN_ASSERT(src_ss[1].axis == VORN_BACKEND_SPLIT_AXIS_1);
            VORN_ASSERT(src_ss[2].axis == VORN_BACKEND_SPLIT_AXIS_1);
            VORN_ASSERT(src_ss[3].axis == VORN_BACKEND_SPLIT_AXIS_1);
            VORN_ASSERT(src_ss[4].axis == VORN_BACKEND_SPLIT_AXIS_1);
            VORN_ASSERT(src_ss[5].axis == VORN_BACKEND_SPLIT_AXIS_2 || src_ss[5].axis == VORN_BACKEND_SPLIT_AXIS_1 || src_ss[5].axis == VORN_BACKEND_SPLIT_AXIS_0);
            return one_segment(VORN_BACKEND_SPLIT_AXIS_0, 1);
        }
        for (int i = 0; i < 6; i++) {
            VORN_ASSERT_AS(src_ss[i].axis == VORN_BACKEND_SPLIT_AXIS_MIRRORED, "src_ss[0].axis == VORN_BACKEND_SPLIT_AXIS_1");
        }
        return vorn_backend_meta_empty_state(VORN_BACKEND_SPLIT_AXIS_MIRRORED);
    }

    // Nodes without sources in a compute buffer read mirrored inputs.
    split_state mirrored() const { return vorn_backend_meta_empty_state(VORN_BACKEND_SPLIT_AXIS_MIRRORED); }

    // Element by element: every source alike, split along any dimension.
    split_state elementwise() const { return generic(true); }

    // Every source alike, but not split along a dimension (the operator
    // mixes elements across them).
    split_state same_as_sources() const { return generic(false); }

    // A copy may change the shape, so a split source goes through the axis search of reshape;
    // without a split, the sources just have to agree.
    split_state cpy() const { return is_dim(src_ss[0].axis) ? reshape() : generic(true); }

    // With a mirrored index, each device can fetch its own piece of the same rows. A split along
    // another axis ends in generic(false), which stops.
    split_state get_rows() const {
        if (src_ss[0].axis == VORN_BACKEND_SPLIT_AXIS_0 && src_ss[1].axis == VORN_BACKEND_SPLIT_AXIS_MIRRORED) {
            return src_ss[0];
        }
        return generic(false);
    }

    // The second source must be whole on each device; the first one's state then carries over as
    // it is.
    split_state rope() const {
        VORN_ASSERT(src_ss[1].axis == VORN_BACKEND_SPLIT_AXIS_MIRRORED);
        return src_ss[0];
    }

    split_state apply() const;

    // Extents of a derived split state, from the first source split along a dimension.
    void rescale(split_state & ret) const {
        // The first split source sets the extents, and the later ones are checked against them.
        bool first_src_split_by_axis = true;
        for (int i = 0; i < VORN_MAX_SRC; i++) {
            const vorn_tensor * s = tensor->src[i];
            if (s == nullptr || s == tensor || !is_dim(src_ss[i].axis)) {
                continue;
            }
            const int64_t src_ne = s->ne[src_ss[i].axis];
            if (first_src_split_by_axis) {
                for (size_t j = 0; j < n; j++) {
                    // ret may be a copy of a source's state, so the old extents of all its
                    // segments are cleared before the whole share is written to the first one.
                    for (uint32_t seg = 0; seg < src_ss[i].n_segments; seg++) {
                        ret.ne[seg*n + j] = 0;
                    }
                    // Scales the share by the ratio of the two extents: shares 40 and 24 of a
                    // source extent 64 become 20 and 12 when the result's extent is 32. Dividing
                    // by nr[0] as well gives the extent within one repeat.
                    const int64_t c = vorn_backend_meta_share(src_ss[i], n, j) * tensor->ne[ret.axis];
                    // An empty source axis would make the divisor zero; the extent cleared above
                    // stays at zero.
                    if (c == 0 && src_ne == 0) {
                        continue;
                    }
                    const int64_t div = (int64_t) ret.nr[0] * src_ne;
                    // A share must map to whole elements: 3 of 8 onto an extent of 4 would be 12 /
                    // 8, and the process stops.
                    VORN_ASSERT_AS(div != 0 && c % div == 0, "split_state.ne[j] % div == 0");
                    ret.ne[j] = c / div;
                }
                first_src_split_by_axis = false;
            } else {
                VORN_ASSERT_AS(ret.n_segments == 1, "split_state.n_segments == 1");
                for (size_t j = 0; j < n; j++) {
                    const int64_t sum = vorn_backend_meta_share(src_ss[i], n, j);
                    // Tests that the device's fraction of the result equals its fraction of this
                    // source, cross-multiplied so that no division can round a mismatch away.
                    VORN_ASSERT_AS(ret.ne[j] * (int64_t) ret.nr[0] * src_ne == sum * tensor->ne[ret.axis],
                                   "split_state.ne[j]*split_state.nr[0] * tensor->src[i]->ne[src_ss[i].axis] == sum * tensor->ne[split_state.axis]");
                }
            }
        }
        // A result split along a dimension needs at least one source split along a dimension, or
        // its extents would have no origin.
        VORN_ASSERT(!first_src_split_by_axis);
    }
};

// The split rule of each operator, by operator code: how a node's state
// follows from its sources' states. An operator without one cannot be
// placed in a meta buffer (its nodes are left to other backends).
using split_rule = split_state (deriver::*)() const;

// Builds the table that both derivation and placement consult. A new operator must be added to one
// of these lists before its nodes can be placed.
constexpr std::array<split_rule, VORN_OP_COUNT> make_split_rules() {
    // Value initialization makes each entry a null member pointer, which stands for an operator
    // without a rule.
    std::array<split_rule, VORN_OP_COUNT> r{};
    const auto set = [&r](std::initializer_list<enum vorn_op> ops, split_rule rule) {
        for (enum vorn_op op : ops) r[op] = rule;
    };
    set({VORN_OP_NONE}, &deriver::mirrored);
    set({VORN_OP_SQR, VORN_OP_SQRT, VORN_OP_LOG, VORN_OP_SIN, VORN_OP_COS, VORN_OP_REPEAT, VORN_OP_REPEAT_BACK,
         VORN_OP_SILU_BACK, VORN_OP_SCALE, VORN_OP_SOFT_MAX, VORN_OP_SOFT_MAX_BACK, VORN_OP_CLAMP, VORN_OP_LEAKY_RELU,
         VORN_OP_FILL, VORN_OP_UNARY, VORN_OP_OPT_STEP_ADAMW, VORN_OP_OPT_STEP_SGD, VORN_OP_GLU},
        &deriver::elementwise);
    set({VORN_OP_DUP, VORN_OP_ADD1, VORN_OP_ACC, VORN_OP_SUM, VORN_OP_OUT_PROD, VORN_OP_SET, VORN_OP_GET_ROWS_BACK,
         VORN_OP_DIAG, VORN_OP_DIAG_MASK_INF, VORN_OP_DIAG_MASK_ZERO, VORN_OP_ROPE_BACK, VORN_OP_CONV_TRANSPOSE_1D,
         VORN_OP_IM2COL, VORN_OP_IM2COL_BACK, VORN_OP_IM2COL_3D, VORN_OP_CONV_2D, VORN_OP_CONV_3D, VORN_OP_CONV_2D_DW,
         VORN_OP_CONV_TRANSPOSE_2D, VORN_OP_POOL_1D, VORN_OP_POOL_2D, VORN_OP_POOL_2D_BACK, VORN_OP_UPSCALE,
         VORN_OP_PAD_REFLECT_1D, VORN_OP_ROLL, VORN_OP_ARANGE, VORN_OP_TIMESTEP_EMBEDDING, VORN_OP_TRI,
         VORN_OP_FLASH_ATTN_BACK, VORN_OP_SSM_SCAN, VORN_OP_WIN_PART, VORN_OP_WIN_UNPART, VORN_OP_GET_REL_POS,
         VORN_OP_ADD_REL_POS, VORN_OP_RWKV_WKV6, VORN_OP_GATED_LINEAR_ATTN, VORN_OP_RWKV_WKV7, VORN_OP_SOLVE_TRI,
         VORN_OP_DSV4_HC_COMB, VORN_OP_DSV4_HC_PRE, VORN_OP_DSV4_HC_POST, VORN_OP_MAP_CUSTOM1, VORN_OP_MAP_CUSTOM2,
         VORN_OP_MAP_CUSTOM3, VORN_OP_CUSTOM},
        &deriver::same_as_sources);
    set({VORN_OP_SUM_ROWS, VORN_OP_CUMSUM, VORN_OP_MEAN, VORN_OP_ARGMAX, VORN_OP_COUNT_EQUAL, VORN_OP_NORM,
         VORN_OP_RMS_NORM, VORN_OP_RMS_NORM_BACK, VORN_OP_GROUP_NORM, VORN_OP_L2_NORM, VORN_OP_ARGSORT, VORN_OP_TOP_K,
         VORN_OP_CROSS_ENTROPY_LOSS, VORN_OP_CROSS_ENTROPY_LOSS_BACK},
        &deriver::row);
    set({VORN_OP_ADD, VORN_OP_ADD_ID, VORN_OP_SUB, VORN_OP_MUL, VORN_OP_DIV}, &deriver::arithmetic);
    set({VORN_OP_CONCAT}, &deriver::concat);
    set({VORN_OP_MUL_MAT, VORN_OP_MUL_MAT_ID}, &deriver::mul_mat);
    set({VORN_OP_CPY}, &deriver::cpy);
    set({VORN_OP_CONT, VORN_OP_RESHAPE}, &deriver::reshape);
    set({VORN_OP_VIEW}, &deriver::view);
    set({VORN_OP_PERMUTE}, &deriver::permute);
    set({VORN_OP_TRANSPOSE}, &deriver::transpose);
    set({VORN_OP_GET_ROWS}, &deriver::get_rows);
    set({VORN_OP_SET_ROWS}, &deriver::set_rows);
    set({VORN_OP_ROPE}, &deriver::rope);
    set({VORN_OP_PAD}, &deriver::pad);
    set({VORN_OP_FLASH_ATTN_EXT}, &deriver::flash_attn);
    set({VORN_OP_SSM_CONV}, &deriver::ssm_conv);
    set({VORN_OP_GATED_DELTA_NET}, &deriver::gated_delta);
    return r;
}

// Being constexpr, the table is complete before any code runs, so its use does not depend on the
// order of static initialization.
constexpr std::array<split_rule, VORN_OP_COUNT> k_split_rules = make_split_rules();

// tensor->op indexes the table directly, so it must be below VORN_OP_COUNT.
split_state deriver::apply() const {
    // Placement refuses a node without a rule before anything derives its state.
    const split_rule rule = k_split_rules[tensor->op];
    VORN_ASSERT(rule != nullptr);
    return (this->*rule)();
}

// Whether the tensor's state is derived from its sources (a computed tensor
// or a view) rather than given by the device's callback.
bool is_derived(const vorn_tensor * tensor) {
    // An input without an operator in a compute buffer counts as derived too, and the rule for
    // VORN_OP_NONE makes it mirrored without asking the callback.
    return vorn_backend_buffer_get_usage(tensor->buffer) == VORN_BACKEND_BUFFER_USAGE_COMPUTE || tensor->view_src != nullptr;
}

vorn_backend_meta_buffer_context * buf_ctx_of(const vorn_tensor * tensor) {
    vorn_backend_buffer_t meta_buf = tensor->buffer;
    // The cast below is valid only for a meta buffer's context, so the kind of buffer is checked
    // first.
    VORN_ASSERT(vorn_backend_buffer_is_meta(meta_buf));
    return (vorn_backend_meta_buffer_context *) meta_buf->context;
}

// A callback's state must describe the tensor exactly before anything reads it.
void validate_callback_state(const vorn_tensor * tensor, const split_state & ret, size_t n_bufs) {
    if (!is_dim(ret.axis)) {
        return;
    }
    VORN_ASSERT(ret.n_segments >= 1 && ret.n_segments <= 16);
    // Axis 0 of a block type can be cut only between blocks: with blocks of 32 elements an extent
    // of 64 passes and 48 does not.
    const int64_t granularity = ret.axis == VORN_BACKEND_SPLIT_AXIS_0 ? vorn_blck_size(tensor->type) : 1;
    int64_t ne_sum = 0;
    for (uint32_t s = 0; s < ret.n_segments; s++) {
        VORN_ASSERT(ret.nr[s] >= 1);
        for (size_t j = 0; j < n_bufs; j++) {
            VORN_ASSERT(ret.ne[s*n_bufs + j] >= 0);
            VORN_ASSERT(ret.ne[s*n_bufs + j] % granularity == 0);
            ne_sum += ret.ne[s*n_bufs + j] * (int64_t) ret.nr[s];
        }
    }
    // Together the repeated extents must cover the axis exactly. For two devices, segments {8, 8}
    // repeated twice and {24, 8} repeated once add up to 32 + 32 = 64.
    VORN_ASSERT(ne_sum == tensor->ne[ret.axis]);
}

std::string state_list(const split_state & s, size_t n) {
    std::string out;
    // States that are not split along a dimension skip validation, so a segment count out of range
    // is printed as one segment rather than used to index the arrays.
    const uint32_t n_seg = s.n_segments >= 1 && s.n_segments <= 16 ? s.n_segments : 1;
    for (uint32_t seg = 0; seg < n_seg; seg++) {
        if (seg > 0) {
            out += "; ";
        }
        for (size_t j = 0; j < n; j++) {
            if (j > 0) {
                out += ", ";
            }
            // Written as extent x repeats, devices separated by commas and segments by semicolons:
            // "8x2, 8x2; 24x1, 8x1".
            out += std::to_string(s.ne[seg*n + j]) + "x" + std::to_string(s.nr[seg]);
        }
    }
    return out;
}

void log_derivation(const vorn_tensor * tensor, const split_state & ret, size_t n) {
    std::string srcs;
    for (int i = 0; i < VORN_MAX_SRC; i++) {
        const vorn_tensor * s = tensor->src[i];
        if (s == nullptr) {
            continue;
        }
        VORN_ASSERT_AS(vorn_backend_buffer_is_meta(s->buffer), "vorn_backend_buffer_is_meta(tensor->buffer)");
        const split_state ss = vorn_backend_meta_get_split_state(s, true);
        if (!srcs.empty()) {
            srcs += ", ";
        }
        srcs += std::string(s->name) + "[" + vorn_op_name(s->op) + ", " + vorn_backend_meta_split_axis_name(ss.axis) +
                ", {" + state_list(ss, n) + "}]";
    }
    VORN_LOG_DEBUG("SPLIT_STATE: {%s} -> %s[%s, %s, {%s}]\n", srcs.c_str(), tensor->name, vorn_op_name(tensor->op),
                   vorn_backend_meta_split_axis_name(ret.axis), state_list(ret, n).c_str());
}

} // namespace

vorn_backend_meta_split_state vorn_backend_meta_empty_state(vorn_backend_split_axis axis) {
    split_state s;
    // Zeroed extents give each device a share of 0, so two states made here with the same axis
    // compare equal.
    memset(&s, 0, sizeof(s));
    s.axis = axis;
    s.nr[0] = 1;
    s.n_segments = 1;
    return s;
}

int64_t vorn_backend_meta_share(const vorn_backend_meta_split_state & ss, size_t n, size_t j) {
    int64_t share = 0;
    const uint32_t n_seg = std::min<uint32_t>(ss.n_segments, 16);
    for (uint32_t s = 0; s < n_seg; s++) {
        // ne is laid out segment by segment, with n devices in each. With repeats {2, 1} and
        // extents {8, 8; 24, 8}, device 0 gets 2*8 + 24 = 40 and device 1 gets 2*8 + 8 = 24.
        share += (int64_t) ss.nr[s] * ss.ne[s*n + j];
    }
    return share;
}

// Returns the cached state if the tensor's record is unchanged; otherwise it asks the callback or
// derives the state recursively from the sources, then caches it. Failed checks stop the process,
// so there is no error value to test for.
vorn_backend_meta_split_state vorn_backend_meta_get_split_state(const vorn_tensor * tensor, bool assume_sync) {
    vorn_backend_meta_buffer_context * ctx = buf_ctx_of(tensor);
    const size_t n = ctx->bufs.size();

    // assume_sync is part of the key because a matrix product over a split axis 0 has two answers,
    // mirrored and partial.
    const auto key = std::make_pair(tensor, assume_sync);
    auto it = ctx->split_state_cache.find(key);
    if (it != ctx->split_state_cache.end()) {
        if (memcmp(it->second.record, tensor, sizeof(it->second.record)) == 0) {
            return it->second.state;
        }
        // Other entries may have been derived from the changed tensor, so the whole cache is
        // dropped, not just this entry.
        ctx->split_state_cache.clear();
    }

    split_state ret;
    bool derived = false;
    // An empty tensor has nothing to distribute and gets the unknown axis. It cannot serve as a
    // source of a non-empty derived tensor, since the assertion on source states below rejects
    // that axis.
    if (vorn_nelements(tensor) == 0) {
        ret = vorn_backend_meta_empty_state(VORN_BACKEND_SPLIT_AXIS_UNKNOWN);
    } else if (!is_derived(tensor)) {
        const vorn_backend_meta_device_context * dctx =
            vorn_backend_meta_dev_ctx(vorn_backend_buft_get_device(vorn_backend_buffer_get_type(tensor->buffer)));
        ret = dctx->get_split_state(tensor, dctx->get_split_state_ud);
        validate_callback_state(tensor, ret, n);
    } else {
        deriver d;
        d.tensor = tensor;
        d.n = n;
        d.assume_sync = assume_sync;
        for (int i = 0; i < VORN_MAX_SRC; i++) {
            const vorn_tensor * s = tensor->src[i];
            // A tensor can list itself as a source; following that link would recurse without end.
            if (s == nullptr || s == tensor) {
                d.src_ss[i] = vorn_backend_meta_empty_state(VORN_BACKEND_SPLIT_AXIS_UNKNOWN);
                continue;
            }
            // Sources are asked for with assume_sync set, whatever the caller passed, so a
            // consumer sees a split matrix product as mirrored. The partial answer is reported for
            // the product itself.
            d.src_ss[i] = vorn_backend_meta_get_split_state(s, true);
            VORN_ASSERT(d.src_ss[i].axis != VORN_BACKEND_SPLIT_AXIS_UNKNOWN);
        }
        ret = d.apply();
        if (is_dim(ret.axis)) {
            d.rescale(ret);
        }
        derived = true;
    }
    VORN_ASSERT(ret.axis != VORN_BACKEND_SPLIT_AXIS_NONE);

    // The recursion above may have emptied the cache; insert afresh.
    vorn_backend_meta_cache_entry entry;
    entry.state = ret;
    // Copies the same leading bytes that the lookup compares, up to the padding field; the two
    // sizes must stay equal for the cache to notice a change.
    memcpy(entry.record, tensor, sizeof(entry.record));
    ctx->split_state_cache[key] = entry;
    // Logging comes after the insertion because it queries the sources again, and a tensor that is
    // its own source must then find its entry instead of deriving itself anew.
    if (derived && ctx->debug > 0) {
        log_derivation(tensor, ret, n);
    }
    return ret;
}

bool vorn_backend_meta_op_has_split_rule(enum vorn_op op) {
    // The range tests must come before the lookup, as an enum variable can hold a value outside
    // the table.
    return (int) op >= 0 && op < VORN_OP_COUNT && k_split_rules[op] != nullptr;
}

bool vorn_backend_meta_can_place(const vorn_tensor * tensor) {
    // Empty tensors get the unknown state and callback-placed ones get theirs from the device, so
    // neither needs a rule.
    if (vorn_nelements(tensor) == 0 || !is_derived(tensor) || vorn_backend_meta_op_has_split_rule(tensor->op)) {
        return true;
    }
    // An operator code outside the table also ends up here, and it must not be passed on to the
    // name lookup.
    const bool named = (int) tensor->op >= 0 && tensor->op < VORN_OP_COUNT;
    VORN_LOG_ERROR("%s: no split rule for operator %s: '%s' cannot be placed on the meta device\n", "vorn_backend_meta",
                   named ? vorn_op_name(tensor->op) : "unknown", tensor->name);
    return false;
}
