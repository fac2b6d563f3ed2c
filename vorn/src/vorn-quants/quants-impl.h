#pragma once

// Helpers shared by the format files only.

#include "quants.h"
#include "vorn-impl.h"

#include <math.h>

#include <algorithm>

static inline float q_half_to_f32(vorn_half h) { return vorn_fp16_to_fp32(h); }
// A scale that came out NaN is stored as the one pattern 0x7E00: the sign of a
// NaN made by arithmetic (infinity times zero, infinity minus infinity)
// differs between processors, and the bytes must not.
static inline vorn_half q_f32_to_half(float f) { return f != f ? (vorn_half) 0x7E00 : vorn_fp32_to_fp16(f); }

// Rounding to the nearest integer with halves away from zero, through the
// saturating conversion: NaN gives 0 and an infinity the end of the int32
// range, so every build stores the same bytes for any input.
static inline int32_t q_round_away(float v) { return vorn_f32_to_i32_sat(roundf(v)); }

static inline int q_clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Bytes a whole-matrix quantiser reports: every row, written or not.
static inline size_t q_rows_bytes(enum vorn_type type, int64_t nrows, int64_t n_per_row) {
    return (size_t) nrows * vorn_row_size(type, n_per_row);
}
