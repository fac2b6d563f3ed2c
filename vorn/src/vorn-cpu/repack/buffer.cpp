// The "CPU_REPACK" buffer type: ordinary CPU memory whose weights are turned
// into group layouts as they are written, and the layout choice that decides
// which weights may live there.

#include "repack.h"
#include "driver.h"
#include "backend-impl.h"
#include "platform/isa.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string.h>
#include <vector>

namespace vorn::cpu::repack {

// ---------------------------------------------------------------- layout choice

namespace {

// Off the Arm target the group layouts have no kernels of their own (the
// driver would run the portable ones, slower than the plain products), so
// no weight is repacked there; tests turn this on to run the target's
// choice here.
std::atomic<bool> choose_as_arm_target{VORN_REPACK_ARM_LAYOUTS != 0};

features arm_target_features() {
    features f = {};
    f.neon = true;
    f.dotprod = VORN_ISA_AARCH64 ? VORN_ISA_ARM_DOTPROD : true;
    f.i8mm = VORN_ISA_AARCH64 ? VORN_ISA_ARM_I8MM : true;
    return f;
}

} // namespace

features build_features() {
    if (VORN_ISA_AARCH64 || choose_as_arm_target.load(std::memory_order_relaxed)) {
        return arm_target_features();
    }
    features f = {};
    f.avx2 = VORN_ISA_X86_AVX2;
    f.avx512 = VORN_ISA_X86_AVX512F;
    return f;
}

layout_id choose_layout(enum vorn_type type, int64_t ne1, const features & f) {
    const bool by4 = ne1 % 4 == 0, by8 = ne1 % 8 == 0;
    const bool dot = f.neon && f.dotprod, mm = f.neon && f.i8mm;
    switch (type) {
        case VORN_TYPE_Q4_0:
            if ((f.avx2 || (f.sve && f.i8mm && f.sve_bytes == 32)) && by8) return Q4_0_8x8;
            if (mm && by4) return Q4_0_4x8;
            if (dot && by4) return Q4_0_4x4;
            break;
        case VORN_TYPE_Q4_K:
            if (f.avx2 && by8) return Q4_K_8x8;
            if (mm && by8) return Q4_K_8x8;
            if (dot && by8) return Q4_K_8x4;
            break;
        case VORN_TYPE_Q2_K:
            if (f.avx512 && by8) return Q2_K_8x8;
            break;
        case VORN_TYPE_Q5_K:
            if (mm && by8) return Q5_K_8x8;
            if (dot && by8) return Q5_K_8x4;
            break;
        case VORN_TYPE_Q6_K:
            if (mm && by8) return Q6_K_8x8;
            if (dot && by8) return Q6_K_8x4;
            break;
        case VORN_TYPE_IQ4_NL:
            if (f.avx2 && by8) return IQ4_NL_8x8;
            if (dot && by4) return IQ4_NL_4x4;
            break;
        case VORN_TYPE_MXFP4:
            if (f.avx2 && by8) return MXFP4_8x8;
            if (dot && by4) return MXFP4_4x4;
            break;
        case VORN_TYPE_Q8_0:
            if (mm && by4) return Q8_0_4x8;
            if (dot && by4) return Q8_0_4x4;
            break;
        default:
            break;
    }
    return LAYOUT_COUNT;
}

// ---------------------------------------------------------------- layout objects

// One stateless object per layout: the per-node hooks of the CPU backend.
class tensor_traits final : public tensor_traits_base {
  public:
    explicit tensor_traits(layout_id id) : id_(id) {}
    const layout & desc() const { return layout_of(id_); }

    bool work_size(int n_threads, const vorn_tensor * op, size_t & size) override {
        return driver_work_size(desc(), n_threads, op, size);
    }
    bool compute_forward(vorn_compute_params * params, vorn_tensor * op) override {
        return driver_compute_forward(desc(), params, op);
    }
    int repack(vorn_tensor * t, const void * data, size_t data_size) override {
        const layout & L = desc();
        if (t->name[0] != '\0') {
            VORN_LOG_DEBUG("%s: repack tensor %s with %s_%dx%d\n", "repack", t->name, vorn_type_name(t->type), L.R, L.I);
        } else {
            // A weight its loader left unnamed is told by its shape.
            VORN_LOG_DEBUG("%s: repack tensor of %lld x %lld with %s_%dx%d\n", "repack", (long long) t->ne[0],
                           (long long) t->ne[1], vorn_type_name(t->type), L.R, L.I);
        }
        return pack_tensor(L, t, t->data, data, data_size);
    }

  private:
    layout_id id_;
};

namespace {

tensor_traits * traits_of(layout_id id) {
    static tensor_traits objects[LAYOUT_COUNT] = {
        tensor_traits(Q4_0_4x4), tensor_traits(Q4_0_4x8), tensor_traits(Q4_0_8x8), tensor_traits(Q4_K_8x4),
        tensor_traits(Q4_K_8x8), tensor_traits(Q5_K_8x4), tensor_traits(Q5_K_8x8), tensor_traits(Q6_K_8x4),
        tensor_traits(Q6_K_8x8), tensor_traits(Q2_K_8x8), tensor_traits(IQ4_NL_4x4), tensor_traits(IQ4_NL_8x8),
        tensor_traits(MXFP4_4x4), tensor_traits(MXFP4_8x8), tensor_traits(Q8_0_4x4), tensor_traits(Q8_0_4x8),
    };
    return id == LAYOUT_COUNT ? nullptr : &objects[id];
}

bool in_repack_buffer(const vorn_tensor * t) {
    return t != nullptr && t->buffer != nullptr && t->buffer->buft == vorn_backend_cpu_repack_buffer_type();
}

// A weight whose bytes are a run of whole group records in its own layout:
// contiguous, and a view only when it starts on a group boundary of a tensor
// converted with the same layout.
bool reads_whole_groups(const vorn_tensor * w) {
    const vorn_tensor * base = w->view_src != nullptr ? w->view_src : w;
    if (w->extra == nullptr || base->extra != w->extra || !vorn_is_contiguous(w)) {
        return false;
    }
    const layout * L = vorn_repack_layout_of_traits((vorn::cpu::tensor_traits *) w->extra);
    return w->view_src == nullptr || w->view_offs % (L->R * w->nb[1]) == 0;
}

class extra_buffer_type final : vorn::cpu::extra_buffer_type {
  public:
    bool supports_op(vorn_backend_device *, const vorn_tensor * op) override {
        const vorn_tensor * w = op->src[0];
        const vorn_tensor * a = op->src[1];
        if (w == nullptr || a == nullptr) {
            return false;
        }
        const bool shape = (op->op == VORN_OP_MUL_MAT && vorn_n_dims(w) == 2) ||
                           (op->op == VORN_OP_MUL_MAT_ID && vorn_n_dims(w) == 3);
        if (!shape || !in_repack_buffer(w) || vorn_repack_get_optimal_repack_type(w) == nullptr) {
            return false;
        }
        // A view or a permuted weight is not a run of group records.
        if (w->extra != nullptr && !reads_whole_groups(w)) {
            return false;
        }
        if (w->extra == nullptr && (w->view_src != nullptr || !vorn_is_contiguous(w))) {
            return false;
        }
        if (a->buffer != nullptr && !vorn_backend_buft_is_host(a->buffer->buft)) {
            return false;
        }
        // The driver ends a fourth activation extent with a fatal assertion.
        return a->type == VORN_TYPE_F32 && a->ne[3] == 1;
    }

    vorn::cpu::tensor_traits * get_tensor_traits(const vorn_tensor * op) override {
        if (op->op != VORN_OP_MUL_MAT && op->op != VORN_OP_MUL_MAT_ID) {
            return nullptr;
        }
        const vorn_tensor * w = op->src[0];
        if (!in_repack_buffer(w) || w->extra == nullptr || !reads_whole_groups(w)) {
            return nullptr;
        }
        return (vorn::cpu::tensor_traits *) w->extra;
    }
};

// ---------------------------------------------------------------- buffer

vorn_status buffer_init_tensor(vorn_backend_buffer_t, vorn_tensor * tensor) {
    tensor->extra = (void *) vorn_repack_get_optimal_repack_type(tensor);
    return VORN_STATUS_SUCCESS;
}

void buffer_set_tensor(vorn_backend_buffer_t, vorn_tensor * tensor, const void * data, size_t offset, size_t size) {
    VORN_ASSERT_AS(offset == 0, "offset == 0");
    VORN_ASSERT_AS(size == vorn_nbytes(tensor), "size == vorn_nbytes(tensor)");
    if (tensor->extra == nullptr) {
        // No layout applies: the tensor keeps its plain blocks.
        memcpy(tensor->data, data, size);
        return;
    }
    auto * traits = static_cast<tensor_traits_base *>((vorn::cpu::tensor_traits *) tensor->extra);
    const int OK = traits->repack(tensor, data, size);
    VORN_ASSERT_AS(OK == 0, "OK == 0");
}

// A read gives the plain blocks back, whatever part of the tensor is asked for.
void buffer_get_tensor(vorn_backend_buffer_t, const vorn_tensor * tensor, void * data, size_t offset, size_t size) {
    const layout * L = tensor->extra ? vorn_repack_layout_of_traits((vorn::cpu::tensor_traits *) tensor->extra) : nullptr;
    if (L == nullptr) {
        memcpy(data, (const char *) tensor->data + offset, size);
        return;
    }
    const size_t n = vorn_nbytes(tensor);
    if (offset == 0 && size == n) {
        unpack_tensor(*L, tensor, tensor->data, data);
        return;
    }
    std::unique_ptr<uint8_t[]> plain(new (std::nothrow) uint8_t[n]);
    if (!plain) {
        VORN_ABORT("%s: failed to allocate %zu bytes to read back a repacked tensor", "repack", n);
    }
    unpack_tensor(*L, tensor, tensor->data, plain.get());
    memcpy(data, plain.get() + offset, size);
}

const char * buft_get_name(vorn_backend_buffer_type_t) {
    return "CPU_REPACK";
}

size_t buft_get_alignment(vorn_backend_buffer_type_t) {
    return 32;
}

vorn_backend_buffer_t buft_alloc_buffer(vorn_backend_buffer_type_t buft, size_t size) {
    vorn_backend_buffer_t buffer = vorn_backend_buft_alloc_buffer(vorn_backend_cpu_buffer_type(), size);
    if (buffer == nullptr) {
        return nullptr;
    }
    buffer->buft = buft;
    buffer->iface.init_tensor = buffer_init_tensor;
    buffer->iface.set_tensor = buffer_set_tensor;
    buffer->iface.get_tensor = buffer_get_tensor;
    buffer->iface.cpy_tensor = nullptr;
    return buffer;
}

} // namespace

} // namespace vorn::cpu::repack

using namespace vorn::cpu::repack;

bool vorn::cpu::repack::layout_offered(const layout & L, bool as_arm_target) {
    // The driver runs a kernel of the layout's own only where this build has
    // one for the processor; else it runs the portable group kernels, which
    // are slower than the plain products (q4_K 8x8 on x86: encoding 8x
    // slower), so the weight stays plain. Asked to choose as the Arm target
    // does, the layouts with Arm kernels are offered whatever runs them, so
    // that their drivers run here too.
    const bool own_kernels = L.gemv != L.gemv_generic && L.gemm != L.gemm_generic;
    return L.arm_forms && (own_kernels || as_arm_target);
}

vorn::cpu::tensor_traits * vorn_repack_get_optimal_repack_type(const vorn_tensor * t) {
    const features f = build_features();
    const layout_id id = choose_layout(t->type, t->ne[1], f);
    const bool as_arm_target = !VORN_ISA_AARCH64 && choose_as_arm_target.load(std::memory_order_relaxed);
    return id != LAYOUT_COUNT && layout_offered(layout_of(id), as_arm_target) ? traits_of(id) : nullptr;
}

void vorn_repack_choose_as_arm_target(bool on) {
    choose_as_arm_target.store(on, std::memory_order_relaxed);
}

vorn::cpu::tensor_traits * vorn_repack_layout_traits(layout_id id) {
    return traits_of(id);
}

const layout * vorn_repack_layout_of_traits(const vorn::cpu::tensor_traits * traits) {
    for (int i = 0; i < LAYOUT_COUNT; i++) {
        if (traits_of((layout_id) i) == traits) {
            return &layout_of((layout_id) i);
        }
    }
    return nullptr;
}

vorn_backend_buffer_type * vorn_backend_cpu_repack_buffer_type() {
    static vorn_backend_buffer_type buft = {
        /* .iface = */ {
            /* .get_name       = */ buft_get_name,
            /* .alloc_buffer   = */ buft_alloc_buffer,
            /* .get_alignment  = */ buft_get_alignment,
            /* .get_max_size   = */ nullptr,
            /* .get_alloc_size = */ nullptr,
            /* .is_host        = */ nullptr,
            /* .get_caps       = */ nullptr,
            /* .alloc_ctx_tensors = */ nullptr,
        },
        /* .device  = */ vorn_backend_reg_dev_get(vorn_backend_cpu_reg(), 0),
        /* .context = */ new vorn::cpu::repack::extra_buffer_type(),
    };
    return &buft;
}
