#pragma once

// The BLAS backend: large matrix and outer products of host-memory tensors
// through the system's BLAS library; weights of other types are converted to
// F32 first. Registered between the GPU and the CPU backends.

#include "vorn-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

// The BLAS backend's registry (static) with its one device.
vorn_backend_reg_t vorn_backend_blas_reg(void);
// A new BLAS backend; NULL (and a log line) when it cannot be made: out of
// memory, or OpenBLAS cannot be opened. The first call opens OpenBLAS, with
// OPENBLAS_NUM_THREADS=1 for its load unless that is set (so that it starts
// no threads of its own). Free it with vorn_backend_free.
vorn_backend_t     vorn_backend_blas_init(void);
// True when backend is a BLAS backend (NULL gives false).
bool               vorn_backend_is_blas(vorn_backend_t backend);

// Threads of the backend's conversions and products (default 4), kept
// asleep between calls. A product is cut into pieces by its shape alone (its
// planes, or runs of weight rows), so its result is the same at every thread
// count; the threads share the pieces. OpenBLAS itself computes on the thread
// it is called from: the backend sets the process's OpenBLAS thread count to
// 1 whenever it computes.
void vorn_backend_blas_set_n_threads(vorn_backend_t backend_blas, int n_threads);

// Where the scheduler may send matrix products. With AUTO (the default) the
// CPU backend's own kernels take them all: measured against OpenBLAS's
// fastest kernel, they are within a few per cent of it on one thread and faster on two or more, and
// a placement that does not depend on the thread count or on the OpenBLAS
// kernel gives the same results on every machine. ALWAYS offers every product
// BLAS can compute (tests and comparisons), NEVER none, as AUTO does today.
// Outer products are offered in every mode. Process-wide; set it before
// graphs are split (a scheduler keeps the placement it made).
enum vorn_blas_products {
    VORN_BLAS_PRODUCTS_AUTO   = 0,
    VORN_BLAS_PRODUCTS_ALWAYS = 1,
    VORN_BLAS_PRODUCTS_NEVER  = 2,
};
void vorn_blas_set_products(enum vorn_blas_products products);
// True when the BLAS device offers matrix products under the current setting.
bool vorn_blas_offers_products(void);

// F32 copies of chosen weights, shared by every BLAS backend the store is
// attached to (the backends of the states of one loaded model): a weight
// named with vorn_blas_shared_add is widened once, by the first product that
// needs it while the others wait, and read by all; other weights are widened
// into each backend's own scratch as before. Results are the same bit for
// bit either way. The store is reference-counted: each attached backend holds
// a reference, so the copies go when the creator has freed it and the last
// backend is gone. Thread-safe.
typedef struct vorn_blas_shared * vorn_blas_shared_t;

// A new empty store with one reference; NULL (and a log line) when out of memory.
vorn_blas_shared_t vorn_blas_shared_new(void);
// Drops the caller's reference; NULL is ignored.
void               vorn_blas_shared_free(vorn_blas_shared_t shared);
// Names a weight whose F32 copy is to be shared. The weight's data must stay
// where they are, unchanged, while the store lives. False (and a log line)
// for NULL arguments, an F32 weight (nothing to widen) or out of memory.
bool               vorn_blas_shared_add(vorn_blas_shared_t shared, const struct vorn_tensor * weight);
// Bytes of the F32 copies made so far.
size_t             vorn_blas_shared_size(vorn_blas_shared_t shared);
// Attaches a store to a BLAS backend (a reference is taken; the previous
// store, if any, is released); NULL detaches.
void               vorn_backend_blas_set_shared(vorn_backend_t backend_blas, vorn_blas_shared_t shared);
// Bytes of the backend's own conversion scratch (shared copies not counted).
size_t             vorn_backend_blas_scratch_size(vorn_backend_t backend_blas);

#ifdef __cplusplus
}
#endif
