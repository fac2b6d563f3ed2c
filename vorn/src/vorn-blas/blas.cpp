// The BLAS backend: matrix products and outer products of host tensors through
// OpenBLAS's single-precision GEMM. A weight of another type is first widened
// to F32 rows in a scratch buffer that only grows, on short-lived threads,
// or read from a store of F32 copies that several backends share.

#include "vorn-blas.h"
#include "backend-impl.h"
#include "op-params.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

vorn_guid blas_guid = {0x12, 0xa8, 0xae, 0xf4, 0xc0, 0x1e, 0x61, 0x97, 0x8f, 0xeb, 0x33, 0x04, 0xa1, 0x33, 0x51, 0x2d};

// The library the products really run on.
const char * const blas_description = "OpenBLAS";

// One weight of a shared store. Its copy is made once, under `mutex`, and
// published through `ready`; after that it is only read.
struct shared_weight {
    const vorn_tensor * weight = nullptr;
    const void *        data   = nullptr;  // where the weight's values were when named
    std::mutex          mutex;
    std::atomic<const float *> ready{nullptr};
    std::unique_ptr<float[]>   copy;
    size_t bytes  = 0;
    bool   failed = false;  // the copy could not be allocated: each backend widens on its own
};

} // namespace

struct vorn_blas_shared {
    std::atomic<int> refs{1};
    std::mutex       mutex;  // guards the list; entries never move or go before the store
    std::vector<std::unique_ptr<shared_weight>> weights;
};

namespace {

void shared_release(vorn_blas_shared * shared) {
    if (shared != nullptr && shared->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete shared;
    }
}

struct blas_context {
    int n_threads = 4;
    std::unique_ptr<char[]> work_data;
    size_t work_size = 0;
    std::vector<std::thread> tasks;  // conversion tasks of the current product
    vorn_blas_shared * shared = nullptr;

    // Waits for every task, in the order they were started.
    void join_tasks() {
        for (std::thread & t : tasks) {
            t.join();
        }
        tasks.clear();
    }
    ~blas_context() {
        join_tasks();
        shared_release(shared);
    }
};

blas_context * context_of(vorn_backend_t backend) {
    return static_cast<blas_context *>(backend->context);
}

// OpenBLAS takes 32-bit dimensions; anything larger cannot be described to it.
blasint blas_dim(int64_t v) {
    VORN_ASSERT(v >= 0 && v <= INT_MAX);
    return (blasint) v;
}

// ---------------------------------------------------------------- products

// Rows [r0, r1) of one plane of src0, widened to F32.
void convert_rows(vorn_to_float_t to_float, const char * x, size_t nb01, float * wplane, int64_t ne00,
                  int64_t r0, int64_t r1) {
    for (int64_t i01 = r0; i01 < r1; i01++) {
        to_float(x + i01 * nb01, wplane + i01 * ne00, ne00);
    }
}

// All of src0 widened to F32 into `work` (plane after plane), rows split
// among the backend's conversion threads.
void widen(blas_context * ctx, const vorn_tensor * src0, float * work) {
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const vorn_to_float_t to_float = vorn_get_type_traits(src0->type)->to_float;
    const int64_t ne_plane = ne01 * ne00;

    const int64_t planes = ne03 * ne02;
    // at least 4096 values per worker, so small weights stay on this thread
    const int64_t min_rows = std::max<int64_t>(4096 / std::max<int64_t>(ne00, 1), 1);
    const int n = (int) std::max<int64_t>(std::min<int64_t>(ctx->n_threads, ne01 / min_rows), 1);
    try {
        ctx->tasks.reserve((size_t) (planes * (n - 1)));
    } catch (const std::bad_alloc &) {
        // fewer tasks than wanted: the calling thread converts the rest
    }

    for (int64_t i03 = 0; i03 < ne03; i03++) {
        for (int64_t i02 = 0; i02 < ne02; i02++) {
            const char * x = (const char *) src0->data + i02 * nb02 + i03 * nb03;
            float * wplane = work + i03 * ne02 * ne_plane + i02 * ne_plane;

            for (int i = 1; i < n; i++) {
                const int64_t start = i * ne01 / n;
                const int64_t end = (i + 1) * ne01 / n;
                if (start >= end) {
                    continue;
                }
                bool started = false;
                if (ctx->tasks.size() < ctx->tasks.capacity()) {  // no allocation can fail below
                    try {
                        ctx->tasks.emplace_back(convert_rows, to_float, x, nb01, wplane, ne00, start, end);
                        started = true;
                    } catch (const std::system_error &) {
                    }
                }
                if (!started) {
                    convert_rows(to_float, x, nb01, wplane, ne00, start, end);
                }
            }
            convert_rows(to_float, x, nb01, wplane, ne00, 0, ne01 / n);
        }
    }
    ctx->join_tasks();
}

// The shared F32 copy of src0, made now if this is its first use; NULL when
// src0 is not in the backend's store or its copy could not be allocated.
const float * shared_copy(blas_context * ctx, const vorn_tensor * src0) {
    if (ctx->shared == nullptr) {
        return nullptr;
    }
    shared_weight * entry = nullptr;
    {
        std::lock_guard<std::mutex> lock(ctx->shared->mutex);
        for (const auto & w : ctx->shared->weights) {
            if (w->weight == src0 && w->data == src0->data) {
                entry = w.get();
                break;
            }
        }
    }
    if (entry == nullptr) {
        return nullptr;
    }
    if (const float * copy = entry->ready.load(std::memory_order_acquire)) {
        return copy;
    }
    // The first product to need the copy makes it; the others wait here.
    std::lock_guard<std::mutex> lock(entry->mutex);
    if (const float * copy = entry->ready.load(std::memory_order_relaxed)) {
        return copy;
    }
    if (entry->failed) {
        return nullptr;
    }
    const size_t n = (size_t) vorn_nelements(src0);
    entry->copy.reset(new (std::nothrow) float[n]);
    if (!entry->copy) {
        entry->failed = true;
        VORN_LOG_ERROR("%s: failed to allocate %zu bytes for the shared copy of %s; each backend converts it on its own\n",
                       "vorn_backend_blas_graph_compute", n * sizeof(float), src0->name);
        return nullptr;
    }
    widen(ctx, src0, entry->copy.get());
    entry->bytes = n * sizeof(float);
    entry->ready.store(entry->copy.get(), std::memory_order_release);
    return entry->copy.get();
}

enum vorn_status compute_mul_mat(blas_context * ctx, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * src1 = dst->src[1];

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t nb02 = src0->nb[2], nb03 = src0->nb[3];
    const size_t nb12 = src1->nb[2], nb13 = src1->nb[3];
    const size_t nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    const enum vorn_type type = src0->type;

    vorn_mul_mat_check_layout(dst, "nb00 == vorn_type_size(type)", true);

    // What the device's support test already refuses, refused here too for
    // graphs handed to this backend directly.
    VORN_ASSERT(vorn_op_params_get<vorn_mul_mat_params>(dst).hint == VORN_MUL_MAT_HINT_NONE);
    VORN_ASSERT(src1->type == VORN_TYPE_F32);
    const vorn_to_float_t to_float = vorn_get_type_traits(type)->to_float;
    VORN_ASSERT(type == VORN_TYPE_F32 || to_float != NULL);

    if (vorn_nelements(dst) == 0) {
        return VORN_STATUS_SUCCESS;
    }
    VORN_ASSERT(ne02 > 0 && ne03 > 0);

    const int64_t r2 = ne12 / ne02;
    const int64_t r3 = ne13 / ne03;
    const int64_t ne_plane = ne01 * ne00;

    const float * wide = nullptr;  // src0 as F32, planes one after another
    if (type != VORN_TYPE_F32) {
        wide = shared_copy(ctx, src0);
    }
    if (type != VORN_TYPE_F32 && wide == nullptr) {
        const size_t needed = (size_t) (ne03 * ne02 * ne_plane) * sizeof(float);
        if (ctx->work_size < needed) {
            ctx->work_data.reset();
            ctx->work_size = 0;
            char * data = new (std::nothrow) char[needed];
            if (data == nullptr) {
                VORN_LOG_ERROR("%s: failed to allocate %zu bytes for the converted weight\n",
                               "vorn_backend_blas_graph_compute", needed);
                return VORN_STATUS_ALLOC_FAILED;
            }
            ctx->work_data.reset(data);
            ctx->work_size = needed;
        }
        float * work = reinterpret_cast<float *>(ctx->work_data.get());
        widen(ctx, src0, work);
        wide = work;
    }

    if (ne10 == 0) {
        // an empty inner dimension: every product is an empty sum
        for (int64_t i3 = 0; i3 < ne3; i3++)
            for (int64_t i2 = 0; i2 < ne2; i2++)
                for (int64_t i1 = 0; i1 < ne1; i1++)
                    memset((char *) dst->data + i1 * nb1 + i2 * nb2 + i3 * nb3, 0, ne0 * sizeof(float));
        return VORN_STATUS_SUCCESS;
    }

    const blasint m = blas_dim(ne11), n = blas_dim(ne01), k = blas_dim(ne10);
    const blasint lda = blas_dim(ne10), ldb = blas_dim(ne00), ldc = blas_dim(ne01);
    for (int64_t i13 = 0; i13 < ne13; i13++) {
        for (int64_t i12 = 0; i12 < ne12; i12++) {
            const int64_t i03 = i13 / r3;
            const int64_t i02 = i12 / r2;

            const float * x = type == VORN_TYPE_F32
                ? (const float *) ((const char *) src0->data + i02 * nb02 + i03 * nb03)
                : wide + i03 * ne02 * ne_plane + i02 * ne_plane;
            const float * y = (const float *) ((const char *) src1->data + i12 * nb12 + i13 * nb13);
            float * d = (float *) ((char *) dst->data + i12 * nb2 + i13 * nb3);

            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, y, lda, x, ldb, 0.0f, d, ldc);
        }
    }
    return VORN_STATUS_SUCCESS;
}

void compute_out_prod(vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * src1 = dst->src[1];

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t nb00 = src0->nb[0], nb0 = dst->nb[0];

    VORN_ASSERT(ne0 == ne00);
    VORN_ASSERT(ne1 == ne10);
    VORN_ASSERT(ne2 == ne02);
    VORN_ASSERT(ne02 == ne12);
    VORN_ASSERT(ne3 == ne13);
    VORN_ASSERT(ne03 == ne13);
    VORN_ASSERT(nb00 == sizeof(float));
    VORN_ASSERT(nb0 == sizeof(float));

    // only one plane is computed, and only floats are read
    VORN_ASSERT(vorn_is_matrix(src0));
    VORN_ASSERT(vorn_is_matrix(src1));
    VORN_ASSERT(src0->type == VORN_TYPE_F32);
    VORN_ASSERT(src1->type == VORN_TYPE_F32);

    if (vorn_nelements(dst) == 0) {
        return;
    }
    if (ne01 == 0) {
        memset(dst->data, 0, vorn_nbytes(dst));
        return;
    }

    const blasint n = blas_dim(ne00);
    const blasint k = blas_dim(ne01);
    const blasint m = blas_dim(ne10);

    CBLAS_TRANSPOSE trans_a = CblasTrans;
    blasint lda = m;
    if (vorn_is_transposed(src1)) {
        // its data already hold the transpose
        trans_a = CblasNoTrans;
        lda = k;
    }
    cblas_sgemm(CblasRowMajor, trans_a, CblasNoTrans, m, n, k, 1.0f, (const float *) src1->data, lda,
                (const float *) src0->data, n, 0.0f, (float *) dst->data, n);
}

// ---------------------------------------------------------------- backend

const char * blas_get_name(vorn_backend_t) {
    return "BLAS";
}

void blas_free(vorn_backend_t backend) {
    delete context_of(backend);
    delete backend;
}

enum vorn_status blas_graph_compute(vorn_backend_t backend, vorn_cgraph * cgraph) {
    blas_context * ctx = context_of(backend);
    for (int i = 0; i < cgraph->n_nodes; i++) {
        vorn_tensor * node = cgraph->nodes[i];
        if ((node->flags & VORN_TENSOR_FLAG_COMPUTE) == 0) {
            continue;
        }
        switch (node->op) {
            case VORN_OP_MUL_MAT: {
                const enum vorn_status status = compute_mul_mat(ctx, node);
                if (status != VORN_STATUS_SUCCESS) {
                    return status;
                }
                break;
            }
            case VORN_OP_OUT_PROD:
                compute_out_prod(node);
                break;
            default:
                if (vorn_op_computes_nothing(node->op)) {
                    break;
                }
                VORN_ABORT("%s: unsupported op %s\n", "vorn_backend_blas_graph_compute", vorn_op_desc(node));
        }
    }
    return VORN_STATUS_SUCCESS;
}

const vorn_backend_i blas_backend_i = {
    /* .get_name            = */ blas_get_name,
    /* .free                = */ blas_free,
    /* .set_tensor_async    = */ nullptr,
    /* .get_tensor_async    = */ nullptr,
    /* .set_tensor_2d_async = */ nullptr,
    /* .get_tensor_2d_async = */ nullptr,
    /* .cpy_tensor_async    = */ nullptr,
    /* .synchronize         = */ nullptr,
    /* .graph_plan_create   = */ nullptr,
    /* .graph_plan_free     = */ nullptr,
    /* .reserved            = */ nullptr,
    /* .graph_plan_compute  = */ nullptr,
    /* .graph_compute       = */ blas_graph_compute,
    /* .event_record        = */ nullptr,
    /* .event_wait          = */ nullptr,
    /* .graph_optimize      = */ nullptr,
};

// ---------------------------------------------------------------- device

const char * blas_dev_get_name(vorn_backend_dev_t) {
    return "BLAS";
}

const char * blas_dev_get_description(vorn_backend_dev_t) {
    return blas_description;
}

void blas_dev_get_memory(vorn_backend_dev_t, size_t * free, size_t * total) {
    *free = 0;
    *total = 0;
}

enum vorn_backend_dev_type blas_dev_get_type(vorn_backend_dev_t) {
    return VORN_BACKEND_DEVICE_TYPE_ACCEL;
}

vorn_backend_t blas_dev_init_backend(vorn_backend_dev_t, const char *) {
    return vorn_backend_blas_init();
}

bool blas_dev_supports_op(vorn_backend_dev_t, const vorn_tensor * op) {
    const vorn_tensor * src0 = op->src[0];
    const vorn_tensor * src1 = op->src[1];

    if (vorn_op_computes_nothing(op->op)) {
        return true;
    }
    switch (op->op) {
        case VORN_OP_MUL_MAT: {
            if (vorn_op_params_get<vorn_mul_mat_params>(op).hint == VORN_MUL_MAT_HINT_FWHT) {
                return false;
            }
            // smaller products are faster elsewhere
            const int64_t min_batch = 32;
            return vorn_is_contiguous(src0) && vorn_is_contiguous(src1) &&
                   src1->type == VORN_TYPE_F32 &&
                   op->ne[0] >= min_batch && op->ne[1] >= min_batch && src1->ne[0] >= min_batch &&
                   (src0->type == VORN_TYPE_F32 || vorn_get_type_traits(src0->type)->to_float != NULL);
        }

        case VORN_OP_OUT_PROD:
            return src0->type == VORN_TYPE_F32 && src1->type == VORN_TYPE_F32 &&
                   vorn_is_matrix(src0) && vorn_is_matrix(src1) &&
                   vorn_is_contiguous(src0) &&
                   (vorn_is_contiguous(src1) || vorn_is_transposed(src1));

        default:
            return false;
    }
}

bool blas_dev_supports_buft(vorn_backend_dev_t, vorn_backend_buffer_type_t buft) {
    return vorn_backend_buft_is_host(buft);
}

const vorn_backend_device_i blas_device_i = {
    /* .get_name             = */ blas_dev_get_name,
    /* .get_description      = */ blas_dev_get_description,
    /* .get_memory           = */ blas_dev_get_memory,
    /* .get_type             = */ blas_dev_get_type,
    /* .get_props            = */ vorn_backend_host_dev_get_props,
    /* .init_backend         = */ blas_dev_init_backend,
    /* .get_buffer_type      = */ vorn_backend_host_dev_get_buffer_type,
    /* .get_host_buffer_type = */ nullptr,
    /* .buffer_from_host_ptr = */ vorn_backend_host_dev_buffer_from_host_ptr,
    /* .supports_op          = */ blas_dev_supports_op,
    /* .supports_buft        = */ blas_dev_supports_buft,
    /* .offload_op           = */ nullptr,
    /* .event_new            = */ nullptr,
    /* .event_free           = */ nullptr,
    /* .event_synchronize    = */ nullptr,
};

// ---------------------------------------------------------------- registry

const char * blas_reg_get_name(vorn_backend_reg_t) {
    return "BLAS";
}

size_t blas_reg_get_device_count(vorn_backend_reg_t) {
    return 1;
}

vorn_backend_dev_t blas_reg_get_device(vorn_backend_reg_t reg, size_t index) {
    VORN_ASSERT(index == 0);
    static vorn_backend_device device = {
        /* .iface   = */ blas_device_i,
        /* .reg     = */ reg,
        /* .context = */ nullptr,
    };
    return &device;
}

void * blas_reg_get_proc_address(vorn_backend_reg_t, const char * name) {
    if (strcmp(name, "vorn_backend_set_n_threads") == 0) {
        return (void *) vorn_backend_blas_set_n_threads;
    }
    return nullptr;
}

const vorn_backend_reg_i blas_reg_i = {
    /* .get_name         = */ blas_reg_get_name,
    /* .get_device_count = */ blas_reg_get_device_count,
    /* .get_device       = */ blas_reg_get_device,
    /* .get_proc_address = */ blas_reg_get_proc_address,
};

} // namespace

vorn_backend_reg_t vorn_backend_blas_reg(void) {
    static vorn_backend_reg reg = {
        /* .api_version = */ 2,
        /* .iface       = */ blas_reg_i,
        /* .context     = */ nullptr,
    };
    return &reg;
}

vorn_backend_t vorn_backend_blas_init(void) {
    blas_context * ctx = new (std::nothrow) blas_context;
    vorn_backend_t backend = ctx ? new (std::nothrow) vorn_backend : nullptr;
    if (backend == nullptr) {
        delete ctx;
        VORN_LOG_ERROR("%s: failed to allocate the backend\n", "vorn_backend_blas_init");
        return nullptr;
    }
    *backend = {
        /* .guid    = */ &blas_guid,
        /* .iface   = */ blas_backend_i,
        /* .device  = */ vorn_backend_reg_dev_get(vorn_backend_blas_reg(), 0),
        /* .context = */ ctx,
    };
    return backend;
}

bool vorn_backend_is_blas(vorn_backend_t backend) {
    return backend != nullptr && vorn_guid_matches(backend->guid, &blas_guid);
}

void vorn_backend_blas_set_n_threads(vorn_backend_t backend_blas, int n_threads) {
    VORN_ASSERT(vorn_backend_is_blas(backend_blas));
    context_of(backend_blas)->n_threads = n_threads;
}

vorn_blas_shared_t vorn_blas_shared_new(void) {
    vorn_blas_shared * shared = new (std::nothrow) vorn_blas_shared;
    if (shared == nullptr) {
        VORN_LOG_ERROR("%s: failed to allocate the store\n", __func__);
    }
    return shared;
}

void vorn_blas_shared_free(vorn_blas_shared_t shared) {
    shared_release(shared);
}

bool vorn_blas_shared_add(vorn_blas_shared_t shared, const struct vorn_tensor * weight) {
    if (shared == nullptr || weight == nullptr || weight->data == nullptr) {
        VORN_LOG_ERROR("%s: no store, weight or weight data\n", __func__);
        return false;
    }
    if (weight->type == VORN_TYPE_F32 || vorn_get_type_traits(weight->type)->to_float == NULL) {
        VORN_LOG_ERROR("%s: %s is of type %s, which is not widened to F32\n", __func__, weight->name,
                       vorn_type_name(weight->type));
        return false;
    }
    try {
        auto entry    = std::make_unique<shared_weight>();
        entry->weight = weight;
        entry->data   = weight->data;
        std::lock_guard<std::mutex> lock(shared->mutex);
        for (const auto & w : shared->weights) {
            if (w->weight == weight && w->data == weight->data) {
                return true;
            }
        }
        shared->weights.push_back(std::move(entry));
    } catch (const std::bad_alloc &) {
        VORN_LOG_ERROR("%s: out of memory\n", __func__);
        return false;
    }
    return true;
}

size_t vorn_blas_shared_size(vorn_blas_shared_t shared) {
    if (shared == nullptr) {
        return 0;
    }
    size_t bytes = 0;
    std::lock_guard<std::mutex> lock(shared->mutex);
    for (const auto & w : shared->weights) {
        if (w->ready.load(std::memory_order_acquire) != nullptr) {
            bytes += w->bytes;
        }
    }
    return bytes;
}

void vorn_backend_blas_set_shared(vorn_backend_t backend_blas, vorn_blas_shared_t shared) {
    VORN_ASSERT(vorn_backend_is_blas(backend_blas));
    blas_context * ctx = context_of(backend_blas);
    if (shared != nullptr) {
        shared->refs.fetch_add(1, std::memory_order_relaxed);
    }
    shared_release(ctx->shared);
    ctx->shared = shared;
}

size_t vorn_backend_blas_scratch_size(vorn_backend_t backend_blas) {
    VORN_ASSERT(vorn_backend_is_blas(backend_blas));
    return context_of(backend_blas)->work_size;
}
