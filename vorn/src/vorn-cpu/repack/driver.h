#pragma once

// The repacked matrix product: scratch size and the per-thread computation of
// MUL_MAT and MUL_MAT_ID nodes whose weight is stored in a group layout.

#include "repack.h"

namespace vorn::cpu::repack {

// Scratch bytes of a MUL_MAT or MUL_MAT_ID node into size; false (size left
// alone) for every other operator.
bool driver_work_size(const layout & L, int n_threads, const vorn_tensor * op, size_t & size);

// Run by every thread of the pool for the node; false for operators other
// than MUL_MAT and MUL_MAT_ID. Broken preconditions are fatal.
bool driver_compute_forward(const layout & L, vorn_compute_params * params, vorn_tensor * op);

} // namespace vorn::cpu::repack
