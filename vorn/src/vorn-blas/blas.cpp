// The BLAS backend: matrix products and outer products of host tensors through
// OpenBLAS's single-precision GEMM. A weight of another type is first widened
// to F32 rows in a scratch buffer that only grows, or read from a store of F32
// copies that several backends share. OpenBLAS runs on the calling thread
// only; the backend cuts a product into pieces by its shape alone and runs
// them on as many threads of its own, asleep between calls, as its thread
// count allows (workers.h), so every thread count gives the same bits.

#include "vorn-blas.h"
#include "backend-impl.h"
#include "op-params.h"
#include "openblas.h"
#include "workers.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <new>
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
    const vorn_openblas_api * openblas = nullptr;  // set before the backend is handed out
    int n_threads = 4;
    std::unique_ptr<char[]> work_data;
    size_t work_size = 0;
    vorn_blas::workers workers;  // the slices of conversions and products beyond the calling thread's
    vorn_blas_shared * shared = nullptr;

    ~blas_context() {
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

// One conversion: slice i widens rows [i * ne01 / n, (i + 1) * ne01 / n) of every plane.
struct widen_job {
    const vorn_tensor * src0;
    float *             work;
    vorn_to_float_t     to_float;
    int                 n;

    static void slice(void * arg, int i) {
        const widen_job & job = *static_cast<const widen_job *>(arg);
        const vorn_tensor * src0 = job.src0;
        const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
        const int64_t r0 = i * ne01 / job.n, r1 = (i + 1) * ne01 / job.n;
        for (int64_t i03 = 0; i03 < ne03; i03++) {
            for (int64_t i02 = 0; i02 < ne02; i02++) {
                const char * x = (const char *) src0->data + i02 * src0->nb[2] + i03 * src0->nb[3];
                float * wplane = job.work + (i03 * ne02 + i02) * ne01 * ne00;
                convert_rows(job.to_float, x, src0->nb[1], wplane, ne00, r0, r1);
            }
        }
    }
};

// All of src0 widened to F32 into `work` (plane after plane), rows split
// among the backend's threads.
void widen(blas_context * ctx, const vorn_tensor * src0, float * work) {
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1];
    // at least 4096 values per thread, so small weights stay on this thread
    const int64_t min_rows = std::max<int64_t>(4096 / std::max<int64_t>(ne00, 1), 1);
    const int n = (int) std::max<int64_t>(std::min<int64_t>(ctx->n_threads, ne01 / min_rows), 1);
    widen_job job = {src0, work, vorn_get_type_traits(src0->type)->to_float, n};
    ctx->workers.run(n, &widen_job::slice, &job);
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

// One product cut into pieces: every plane into `cuts` runs of weight rows
// (one run when there are planes enough), piece j being run j % cuts of
// plane j / cuts. The cut depends on the shape alone, never on the thread
// count: OpenBLAS chooses its kernels and their edge tiles by the shape of
// each call, and its AVX2 kernels give other bits for a row cut into two
// calls than for one call (measured on an AVX-512 machine, whatever the
// run length), so only calls of the same shapes keep the result of every
// thread count the same. Thread t takes pieces t, t + n_threads, ...
struct product_job {
    const vorn_openblas_api * openblas;
    const vorn_tensor * dst;
    const float * wide;  // src0 widened, or NULL when it is F32 already
    int64_t r2, r3;
    int64_t n_planes;
    int64_t cuts;      // runs of weight rows per plane
    int n_threads;

    // Planes enough to share among threads whole; fewer planes are cut into
    // runs of at least 128 weight rows, whole runs of 16 (OpenBLAS's tiles),
    // eight at most: the activations are packed again for every call.
    static int64_t cuts_of(int64_t n_planes, int64_t ne01) {
        if (n_planes >= 8) {
            return 1;
        }
        return std::max<int64_t>(1, std::min<int64_t>(8, ne01 / 128));
    }

    static void piece(const product_job & job, int64_t j) {
        const vorn_tensor * dst = job.dst;
        const vorn_tensor * src0 = dst->src[0];
        const vorn_tensor * src1 = dst->src[1];
        const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2];
        const int64_t ne12 = src1->ne[2];
        const int64_t ne_plane = ne01 * src0->ne[0];

        const blasint m = blas_dim(src1->ne[1]), k = blas_dim(src1->ne[0]);
        const blasint lda = blas_dim(src1->ne[0]), ldb = blas_dim(src0->ne[0]), ldc = blas_dim(ne01);
        const int64_t p = j / job.cuts, run = j % job.cuts;
        const int64_t runs16 = (ne01 + 15) / 16;
        const int64_t row0 = std::min(ne01, run * runs16 / job.cuts * 16);
        const int64_t row1 = std::min(ne01, (run + 1) * runs16 / job.cuts * 16);
        if (row0 >= row1) {
            return;
        }
        const int64_t i12 = p % ne12, i13 = p / ne12;
        const int64_t i03 = i13 / job.r3;
        const int64_t i02 = i12 / job.r2;

        const float * x = job.wide == nullptr
            ? (const float *) ((const char *) src0->data + i02 * src0->nb[2] + i03 * src0->nb[3])
            : job.wide + i03 * ne02 * ne_plane + i02 * ne_plane;
        const float * y = (const float *) ((const char *) src1->data + i12 * src1->nb[2] + i13 * src1->nb[3]);
        float * d = (float *) ((char *) dst->data + i12 * dst->nb[2] + i13 * dst->nb[3]);

        job.openblas->sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, blas_dim(row1 - row0), k, 1.0f, y, lda,
                            x + row0 * ldb, ldb, 0.0f, d + row0, ldc);
    }

    static void slice(void * arg, int t) {
        const product_job & job = *static_cast<const product_job *>(arg);
        for (int64_t j = t; j < job.n_planes * job.cuts; j += job.n_threads) {
            piece(job, j);
        }
    }
};

enum vorn_status compute_mul_mat(blas_context * ctx, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * src1 = dst->src[1];

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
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

    product_job job;
    job.openblas = ctx->openblas;
    job.dst  = dst;
    job.wide = wide;
    job.r2 = r2;
    job.r3 = r3;
    job.n_planes = ne12 * ne13;
    job.cuts = product_job::cuts_of(job.n_planes, ne01);
    job.n_threads = (int) std::max<int64_t>(1, std::min<int64_t>(ctx->n_threads, job.n_planes * job.cuts));
    ctx->workers.run(job.n_threads, &product_job::slice, &job);
    return VORN_STATUS_SUCCESS;
}

enum vorn_status compute_out_prod(blas_context * ctx, vorn_tensor * dst) {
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
        return VORN_STATUS_SUCCESS;
    }
    if (ne01 == 0) {
        memset(dst->data, 0, vorn_nbytes(dst));
        return VORN_STATUS_SUCCESS;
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
    ctx->openblas->sgemm(CblasRowMajor, trans_a, CblasNoTrans, m, n, k, 1.0f, (const float *) src1->data, lda,
                (const float *) src0->data, n, 0.0f, (float *) dst->data, n);
    return VORN_STATUS_SUCCESS;
}

// The backend's record of each operator it computes: its kernel and which
// nodes of it the backend takes.
struct blas_op {
    enum vorn_op op;
    enum vorn_status (*compute)(blas_context * ctx, vorn_tensor * node);
    bool (*supports)(const vorn_tensor * node);
};

// The record of an operator; null for one the backend does not compute.
const blas_op * blas_op_of(enum vorn_op op);

// ---------------------------------------------------------------- backend

const char * blas_get_name(vorn_backend_t) {
    return "BLAS";
}

void blas_free(vorn_backend_t backend) {
    delete context_of(backend);
    delete backend;
}

// OpenBLAS on the calling thread only. Its own threads count every core
// whatever a state asked for, and after each call they spin for a while,
// taking the cores that the CPU backend's threads compute on next; the
// backend's slices are the only parallelism. Process-wide: every call from
// this library wants the same.
void openblas_on_calling_thread(const vorn_openblas_api * openblas) {
    if (openblas->get_num_threads() != 1) {
        openblas->set_num_threads(1);
    }
}

enum vorn_status blas_graph_compute(vorn_backend_t backend, vorn_cgraph * cgraph) {
    blas_context * ctx = context_of(backend);
    openblas_on_calling_thread(ctx->openblas);
    for (int i = 0; i < cgraph->n_nodes; i++) {
        vorn_tensor * node = cgraph->nodes[i];
        if ((node->flags & VORN_TENSOR_FLAG_COMPUTE) == 0) {
            continue;
        }
        if (vorn_op_computes_nothing(node->op)) {
            continue;
        }
        const blas_op * op = blas_op_of(node->op);
        if (!op) {
            VORN_ABORT("%s: unsupported op %s\n", "vorn_backend_blas_graph_compute", vorn_op_desc(node));
        }
        const enum vorn_status status = op->compute(ctx, node);
        if (status != VORN_STATUS_SUCCESS) {
            return status;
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

// Matrix products go to BLAS only when the caller asks for every one
// (ALWAYS). Under AUTO the CPU backend's kernels take them all, measured on
// the encoder's shapes (256 to 1536 square, 1,500 columns) against OpenBLAS's
// fastest kernel here, its AVX-512 one: on one thread OpenBLAS is 4 to 11 %
// faster per product and 4 % on a whole encoder window (its graph is split
// between two backends); on two threads and more the CPU backend is faster on
// every shape (16 % on the window at four threads), because a product of a
// few hundred weight rows gives OpenBLAS too few slices. Its default kernels
// here (AVX2 or older) run at a half or less of the CPU backend's speed.
// Placement that does not depend on the thread count or on OpenBLAS's kernel
// also gives every machine and every setting the same transcript, bit for bit.
// Quantised weights would need an F32 copy, four to eight times their bytes.
std::atomic<int> products_setting{VORN_BLAS_PRODUCTS_AUTO};

bool every_product() {
    return products_setting.load(std::memory_order_relaxed) == VORN_BLAS_PRODUCTS_ALWAYS;
}

bool mul_mat_supported(const vorn_tensor * op) {
    const vorn_tensor * src0 = op->src[0];
    const vorn_tensor * src1 = op->src[1];
    if (vorn_op_params_get<vorn_mul_mat_params>(op).hint == VORN_MUL_MAT_HINT_FWHT) {
        return false;
    }
    if (!every_product()) {
        return false;
    }
    // smaller products are faster elsewhere
    const int64_t min_batch = 32;
    return vorn_is_contiguous(src0) && vorn_is_contiguous(src1) &&
           src1->type == VORN_TYPE_F32 &&
           op->ne[0] >= min_batch && op->ne[1] >= min_batch && src1->ne[0] >= min_batch &&
           (src0->type == VORN_TYPE_F32 || vorn_get_type_traits(src0->type)->to_float != NULL);
}

bool out_prod_supported(const vorn_tensor * op) {
    const vorn_tensor * src0 = op->src[0];
    const vorn_tensor * src1 = op->src[1];
    return src0->type == VORN_TYPE_F32 && src1->type == VORN_TYPE_F32 &&
           vorn_is_matrix(src0) && vorn_is_matrix(src1) &&
           vorn_is_contiguous(src0) &&
           (vorn_is_contiguous(src1) || vorn_is_transposed(src1));
}

const blas_op blas_ops[] = {
    {VORN_OP_MUL_MAT, compute_mul_mat, mul_mat_supported},
    {VORN_OP_OUT_PROD, compute_out_prod, out_prod_supported},
};

const blas_op * blas_op_of(enum vorn_op op) {
    for (const blas_op & record : blas_ops) {
        if (record.op == op) {
            return &record;
        }
    }
    return nullptr;
}

bool blas_dev_supports_op(vorn_backend_dev_t, const vorn_tensor * node) {
    if (vorn_op_computes_nothing(node->op)) {
        return true;
    }
    const blas_op * op = blas_op_of(node->op);
    return op && op->supports(node);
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
    const vorn_openblas_api * openblas = vorn_openblas();
    if (openblas == nullptr) {
        VORN_LOG_ERROR("%s: OpenBLAS is not available\n", "vorn_backend_blas_init");
        return nullptr;
    }
    blas_context * ctx = new (std::nothrow) blas_context;
    vorn_backend_t backend = ctx ? new (std::nothrow) vorn_backend : nullptr;
    if (backend == nullptr) {
        delete ctx;
        VORN_LOG_ERROR("%s: failed to allocate the backend\n", "vorn_backend_blas_init");
        return nullptr;
    }
    ctx->openblas = openblas;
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

void vorn_blas_set_products(enum vorn_blas_products products) {
    products_setting.store((int) products, std::memory_order_relaxed);
}

bool vorn_blas_offers_products(void) {
    return every_product();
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
