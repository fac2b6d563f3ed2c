#pragma once

// OpenBLAS, opened when the first BLAS backend is made instead of with the
// program. Linked in, its threaded build starts a thread per core while the
// program loads, before the caller can say how many it wants, and each one
// spins for about a tenth of a second; a program asked to run on one thread
// then burns several cores at start. The backend calls OpenBLAS on one thread
// per slice, so it is opened with OPENBLAS_NUM_THREADS=1 unless the caller has
// set that variable, and starts no thread of its own.

#include <cblas.h>

struct vorn_openblas_api {
    decltype(&cblas_sgemm)              sgemm;
    decltype(&openblas_set_num_threads) set_num_threads;
    decltype(&openblas_get_num_threads) get_num_threads;
};

// The opened library's entry points, opened on the first call; NULL when it
// cannot be opened or lacks one of them (logged once, and every later call
// gives NULL at once). Thread-safe. The library stays open for the process.
const vorn_openblas_api * vorn_openblas(void);
