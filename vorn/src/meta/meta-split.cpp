// Split states: how each tensor of a meta buffer is spread over the devices.
// Weights and other placed tensors ask the meta device's callback; computed
// tensors and views derive theirs from their sources, one rule per operator.
// Derived states are cached per buffer together with a copy of the tensor's
// record, so that a changed tensor is derived anew.

#include "meta-impl.h"

#include <string>

namespace {

using split_state = vorn_backend_meta_split_state;

bool is_dim(vorn_backend_split_axis a) {
    return a >= VORN_BACKEND_SPLIT_AXIS_0 && a <= VORN_BACKEND_SPLIT_AXIS_3;
}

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
    s.nr[0] = nr0;
    return s;
}

struct deriver {
    const vorn_tensor * tensor;
    size_t n;
    bool assume_sync;
    split_state src_ss[VORN_MAX_SRC];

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
        if (ret.axis == VORN_BACKEND_SPLIT_AXIS_NONE || (!elementwise && is_dim(ret.axis)) ||
            ret.axis == VORN_BACKEND_SPLIT_AXIS_UNKNOWN) {
            ok = false;
        }
        VORN_ASSERT_AS(ok, "ret.axis != VORN_BACKEND_SPLIT_AXIS_UNKNOWN");
        return ret;
    }

    split_state row() const {
        VORN_ASSERT(src_ss[0].axis != VORN_BACKEND_SPLIT_AXIS_0);
        return src_ss[0];
    }

    split_state arithmetic() const {
        const auto a = src_ss[0].axis, b = src_ss[1].axis;
        if (is_dim(a) && tensor->src[1] != nullptr && tensor->src[1]->ne[a] == 1 && b == VORN_BACKEND_SPLIT_AXIS_MIRRORED) {
            return src_ss[0];
        }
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
        const int32_t concat_axis = tensor->op_params[0];
        if (src_ss[0].axis == VORN_BACKEND_SPLIT_AXIS_MIRRORED && is_dim(src_ss[1].axis)) {
            VORN_ASSERT(concat_axis != src_ss[1].axis);
            return src_ss[1];
        }
        if (src_ss[1].axis == VORN_BACKEND_SPLIT_AXIS_MIRRORED && is_dim(src_ss[0].axis)) {
            VORN_ASSERT(concat_axis != src_ss[0].axis);
            return src_ss[0];
        }
        if (src_ss[0].axis == src_ss[1].axis && (int32_t) src_ss[0].axis != concat_axis) {
            return src_ss[0];
        }
        return generic(false);
    }

    split_state mul_mat() const {
        const auto a = src_ss[0].axis, b = src_ss[1].axis;
        if (a == VORN_BACKEND_SPLIT_AXIS_1 && b == VORN_BACKEND_SPLIT_AXIS_MIRRORED) {
            split_state r = src_ss[0];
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
            VORN_ASSERT_AS(states_equal(src_ss[0], src_ss[1], n), "split_states_equal(src_ss[0], src_ss[1])");
            return vorn_backend_meta_empty_state(assume_sync ? VORN_BACKEND_SPLIT_AXIS_MIRRORED : VORN_BACKEND_SPLIT_AXIS_PARTIAL);
        }
        VORN_ABORT("fatal error");
    }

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
        if ((int) a == vorn_n_dims(src) - 1 && s.nr[0] == 1) {
            return one_segment((vorn_backend_split_axis) (vorn_n_dims(tensor) - 1), 1);
        }
        int64_t block = 1;
        for (int k = 0; k <= (int) a; k++) {
            block *= src->ne[k];
        }
        block /= s.nr[0];
        int64_t p = 1;
        for (int o = 0; o < VORN_MAX_DIMS; o++) {
            p *= tensor->ne[o];
            if (block != 0 && p % block == 0) {
                return one_segment((vorn_backend_split_axis) o, (uint32_t) (p / block));
            }
            if (p > block) {
                VORN_ASSERT_AS(s.n_segments == 1, "src_ss[0].n_segments == 1");
                VORN_ASSERT_AS(s.nr[0] == 1, "src_ss[0].nr[0] == 1");
                return one_segment((vorn_backend_split_axis) o, 1);
            }
        }
        VORN_ABORT("shape mismatch for %s", vorn_op_name(tensor->op));
    }

    split_state view() const {
        const vorn_tensor * src = tensor->src[0];
        if (vorn_is_contiguous(tensor) && vorn_is_contiguous(src)) {
            return reshape();
        }
        bool same = true;
        for (int k = 0; k < VORN_MAX_DIMS; k++) {
            if (!((tensor->ne[k] == 1 && src->ne[k] == 1) || tensor->nb[k] == src->nb[k])) {
                same = false;
            }
        }
        if (same) {
            return src_ss[0];
        }
        const auto a = src_ss[0].axis;
        if (vorn_is_permuted(tensor) || vorn_is_permuted(src) || (int) a > 2) {
            if (a == VORN_BACKEND_SPLIT_AXIS_MIRRORED || a == VORN_BACKEND_SPLIT_AXIS_PARTIAL) {
                return src_ss[0];
            }
            VORN_ABORT("view of permuted tensor not implemented");
        }
        for (int k = 1; k < VORN_MAX_DIMS; k++) {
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
        const int32_t to = tensor->op_params[a];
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
            return one_segment((vorn_backend_split_axis) (1 - a), src_ss[0].nr[0]);
        }
        VORN_ABORT("fatal error");
    }

    split_state set_rows() const {
        VORN_ASSERT(src_ss[0].axis != VORN_BACKEND_SPLIT_AXIS_1);
        VORN_ASSERT(src_ss[1].axis == VORN_BACKEND_SPLIT_AXIS_MIRRORED);
        VORN_ASSERT_AS(states_equal(src_ss[0], src_ss[2], n), "split_states_equal(src_ss[0], src_ss[2])");
        return src_ss[0];
    }

    split_state pad() const {
        if (is_dim(src_ss[0].axis)) {
            VORN_ASSERT(tensor->op_params[2*src_ss[0].axis + 0] == 0);
            VORN_ASSERT(tensor->op_params[2*src_ss[0].axis + 1] == 0);
        }
        return src_ss[0];
    }

    split_state flash_attn() const {
        VORN_ASSERT(src_ss[0].axis == VORN_BACKEND_SPLIT_AXIS_2);
        VORN_ASSERT(src_ss[1].axis == VORN_BACKEND_SPLIT_AXIS_2);
        VORN_ASSERT(src_ss[2].axis == VORN_BACKEND_SPLIT_AXIS_2);
        VORN_ASSERT(tensor->src[4] == nullptr || src_ss[3].axis == VORN_BACKEND_SPLIT_AXIS_MIRRORED);
        VORN_ASSERT(tensor->src[4] == nullptr || src_ss[4].axis == VORN_BACKEND_SPLIT_AXIS_0);
        return one_segment(VORN_BACKEND_SPLIT_AXIS_1, 1);
    }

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

    split_state apply() const {
        switch (tensor->op) {
            case VORN_OP_NONE:
                return vorn_backend_meta_empty_state(VORN_BACKEND_SPLIT_AXIS_MIRRORED);
            case VORN_OP_SQR: case VORN_OP_SQRT: case VORN_OP_LOG: case VORN_OP_SIN: case VORN_OP_COS:
            case VORN_OP_REPEAT: case VORN_OP_REPEAT_BACK: case VORN_OP_SILU_BACK: case VORN_OP_SCALE:
            case VORN_OP_SOFT_MAX: case VORN_OP_SOFT_MAX_BACK: case VORN_OP_CLAMP: case VORN_OP_LEAKY_RELU:
            case VORN_OP_FILL: case VORN_OP_UNARY: case VORN_OP_OPT_STEP_ADAMW: case VORN_OP_OPT_STEP_SGD:
            case VORN_OP_GLU:
                return generic(true);
            case VORN_OP_DUP: case VORN_OP_ADD1: case VORN_OP_ACC: case VORN_OP_SUM: case VORN_OP_OUT_PROD:
            case VORN_OP_SET: case VORN_OP_GET_ROWS_BACK: case VORN_OP_DIAG: case VORN_OP_DIAG_MASK_INF:
            case VORN_OP_DIAG_MASK_ZERO: case VORN_OP_ROPE_BACK: case VORN_OP_CONV_TRANSPOSE_1D: case VORN_OP_IM2COL:
            case VORN_OP_IM2COL_BACK: case VORN_OP_IM2COL_3D: case VORN_OP_CONV_2D: case VORN_OP_CONV_3D:
            case VORN_OP_CONV_2D_DW: case VORN_OP_CONV_TRANSPOSE_2D: case VORN_OP_POOL_1D: case VORN_OP_POOL_2D:
            case VORN_OP_POOL_2D_BACK: case VORN_OP_UPSCALE: case VORN_OP_PAD_REFLECT_1D: case VORN_OP_ROLL:
            case VORN_OP_ARANGE: case VORN_OP_TIMESTEP_EMBEDDING: case VORN_OP_TRI: case VORN_OP_FLASH_ATTN_BACK:
            case VORN_OP_SSM_SCAN: case VORN_OP_WIN_PART: case VORN_OP_WIN_UNPART: case VORN_OP_GET_REL_POS:
            case VORN_OP_ADD_REL_POS: case VORN_OP_RWKV_WKV6: case VORN_OP_GATED_LINEAR_ATTN: case VORN_OP_RWKV_WKV7:
            case VORN_OP_SOLVE_TRI: case VORN_OP_DSV4_HC_COMB: case VORN_OP_DSV4_HC_PRE: case VORN_OP_DSV4_HC_POST:
            case VORN_OP_MAP_CUSTOM1: case VORN_OP_MAP_CUSTOM2: case VORN_OP_MAP_CUSTOM3: case VORN_OP_CUSTOM:
                return generic(false);
            case VORN_OP_SUM_ROWS: case VORN_OP_CUMSUM: case VORN_OP_MEAN: case VORN_OP_ARGMAX: case VORN_OP_COUNT_EQUAL:
            case VORN_OP_NORM: case VORN_OP_RMS_NORM: case VORN_OP_RMS_NORM_BACK: case VORN_OP_GROUP_NORM:
            case VORN_OP_L2_NORM: case VORN_OP_ARGSORT: case VORN_OP_TOP_K: case VORN_OP_CROSS_ENTROPY_LOSS:
            case VORN_OP_CROSS_ENTROPY_LOSS_BACK:
                return row();
            case VORN_OP_ADD: case VORN_OP_ADD_ID: case VORN_OP_SUB: case VORN_OP_MUL: case VORN_OP_DIV:
                return arithmetic();
            case VORN_OP_CONCAT:
                return concat();
            case VORN_OP_MUL_MAT: case VORN_OP_MUL_MAT_ID:
                return mul_mat();
            case VORN_OP_CPY:
                return is_dim(src_ss[0].axis) ? reshape() : generic(true);
            case VORN_OP_CONT: case VORN_OP_RESHAPE:
                return reshape();
            case VORN_OP_VIEW:
                return view();
            case VORN_OP_PERMUTE:
                return permute();
            case VORN_OP_TRANSPOSE:
                return transpose();
            case VORN_OP_GET_ROWS:
                if (src_ss[0].axis == VORN_BACKEND_SPLIT_AXIS_0 && src_ss[1].axis == VORN_BACKEND_SPLIT_AXIS_MIRRORED) {
                    return src_ss[0];
                }
                return generic(false);
            case VORN_OP_SET_ROWS:
                return set_rows();
            case VORN_OP_ROPE:
                VORN_ASSERT(src_ss[1].axis == VORN_BACKEND_SPLIT_AXIS_MIRRORED);
                return src_ss[0];
            case VORN_OP_PAD:
                return pad();
            case VORN_OP_FLASH_ATTN_EXT:
                return flash_attn();
            case VORN_OP_SSM_CONV:
                return ssm_conv();
            case VORN_OP_GATED_DELTA_NET:
                return gated_delta();
            default:
                break;
        }
        const bool named = tensor->op >= 0 && tensor->op < VORN_OP_COUNT;
        VORN_ABORT("vorn op not implemented: %s", named ? vorn_op_name(tensor->op) : "unknown");
    }

    // Extents of a derived split state, from the first source split along a dimension.
    void rescale(split_state & ret) const {
        bool first_src_split_by_axis = true;
        for (int i = 0; i < VORN_MAX_SRC; i++) {
            const vorn_tensor * s = tensor->src[i];
            if (s == nullptr || s == tensor || !is_dim(src_ss[i].axis)) {
                continue;
            }
            const int64_t src_ne = s->ne[src_ss[i].axis];
            if (first_src_split_by_axis) {
                for (size_t j = 0; j < n; j++) {
                    for (uint32_t seg = 0; seg < src_ss[i].n_segments; seg++) {
                        ret.ne[seg*n + j] = 0;
                    }
                    const int64_t c = vorn_backend_meta_share(src_ss[i], n, j) * tensor->ne[ret.axis];
                    if (c == 0 && src_ne == 0) {
                        continue;
                    }
                    const int64_t div = (int64_t) ret.nr[0] * src_ne;
                    VORN_ASSERT_AS(div != 0 && c % div == 0, "split_state.ne[j] % div == 0");
                    ret.ne[j] = c / div;
                }
                first_src_split_by_axis = false;
            } else {
                VORN_ASSERT_AS(ret.n_segments == 1, "split_state.n_segments == 1");
                for (size_t j = 0; j < n; j++) {
                    const int64_t sum = vorn_backend_meta_share(src_ss[i], n, j);
                    VORN_ASSERT_AS(ret.ne[j] * (int64_t) ret.nr[0] * src_ne == sum * tensor->ne[ret.axis],
                                   "split_state.ne[j]*split_state.nr[0] * tensor->src[i]->ne[src_ss[i].axis] == sum * tensor->ne[split_state.axis]");
                }
            }
        }
        VORN_ASSERT(!first_src_split_by_axis);
    }
};

vorn_backend_meta_buffer_context * buf_ctx_of(const vorn_tensor * tensor) {
    vorn_backend_buffer_t meta_buf = tensor->buffer;
    VORN_ASSERT(vorn_backend_buffer_is_meta(meta_buf));
    return (vorn_backend_meta_buffer_context *) meta_buf->context;
}

// A callback's state must describe the tensor exactly before anything reads it.
void validate_callback_state(const vorn_tensor * tensor, const split_state & ret, size_t n_bufs) {
    if (!is_dim(ret.axis)) {
        return;
    }
    VORN_ASSERT(ret.n_segments >= 1 && ret.n_segments <= 16);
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
    VORN_ASSERT(ne_sum == tensor->ne[ret.axis]);
}

std::string state_list(const split_state & s, size_t n) {
    std::string out;
    const uint32_t n_seg = s.n_segments >= 1 && s.n_segments <= 16 ? s.n_segments : 1;
    for (uint32_t seg = 0; seg < n_seg; seg++) {
        if (seg > 0) {
            out += "; ";
        }
        for (size_t j = 0; j < n; j++) {
            if (j > 0) {
                out += ", ";
            }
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
        share += (int64_t) ss.nr[s] * ss.ne[s*n + j];
    }
    return share;
}

vorn_backend_meta_split_state vorn_backend_meta_get_split_state(const vorn_tensor * tensor, bool assume_sync) {
    vorn_backend_meta_buffer_context * ctx = buf_ctx_of(tensor);
    const size_t n = ctx->bufs.size();

    const auto key = std::make_pair(tensor, assume_sync);
    auto it = ctx->split_state_cache.find(key);
    if (it != ctx->split_state_cache.end()) {
        if (memcmp(it->second.record, tensor, sizeof(it->second.record)) == 0) {
            return it->second.state;
        }
        ctx->split_state_cache.clear();
    }

    split_state ret;
    bool derived = false;
    if (vorn_nelements(tensor) == 0) {
        ret = vorn_backend_meta_empty_state(VORN_BACKEND_SPLIT_AXIS_UNKNOWN);
    } else if (vorn_backend_buffer_get_usage(tensor->buffer) != VORN_BACKEND_BUFFER_USAGE_COMPUTE && tensor->view_src == nullptr) {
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
            if (s == nullptr || s == tensor) {
                d.src_ss[i] = vorn_backend_meta_empty_state(VORN_BACKEND_SPLIT_AXIS_UNKNOWN);
                continue;
            }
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
    memcpy(entry.record, tensor, sizeof(entry.record));
    ctx->split_state_cache[key] = entry;
    if (derived && ctx->debug > 0) {
        log_derivation(tensor, ret, n);
    }
    return ret;
}
