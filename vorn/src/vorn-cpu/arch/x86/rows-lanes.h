#pragma once

// The F32 dot products of R rows by C columns in registers, written once for
// a register width V (lanes-avx2.h, lanes-avx512.h), for the file of each
// width to instantiate: rows.cpp for AVX2, rows-avx512.cpp inside its
// AVX-512 region. Each x load serves C columns and each y load R rows. A
// step of sixteen elements is the recipe's two eight-lane accumulators
// (elements i..i+7 and i+8..i+15): two registers of eight lanes, taken one
// after the other so that a tile's accumulators and loads fit the
// registers, or one of sixteen. Each dot's reduction is V::reduce16's, the
// recipe's: its sums are the portable form's bit for bit at every width.

#include "../../vec.h"

namespace {

template <typename V, int R, int C>
void tile_f32(int n, const float * const * x, const float * const * y, float * out, int64_t ldo) {
    constexpr int L = V::lanes, P = 16 / V::lanes;  // registers a step takes
    const int np = n & ~15;
    float sum[R][C];
    if (np > 0) {
        typename V::F a[P][R][C];
        #pragma GCC unroll 16
        for (int h = 0; h < P; h++) {
            #pragma GCC unroll 16
            for (int r = 0; r < R; r++) {
                #pragma GCC unroll 16
                for (int c = 0; c < C; c++) a[h][r][c] = V::zero();
            }
        }
        for (int i = 0; i < np; i += 16) {
            #pragma GCC unroll 2
            for (int h = 0; h < P; h++) {
                typename V::F yv[C];
                #pragma GCC unroll 16
                for (int c = 0; c < C; c++) yv[c] = V::load(y[c] + i + h * L);
                #pragma GCC unroll 16
                for (int r = 0; r < R; r++) {
                    const typename V::F xv = V::load(x[r] + i + h * L);
                    #pragma GCC unroll 16
                    for (int c = 0; c < C; c++) a[h][r][c] = V::fmadd(xv, yv[c], a[h][r][c]);
                }
            }
        }
        #pragma GCC unroll 16
        for (int r = 0; r < R; r++) {
            #pragma GCC unroll 16
            for (int c = 0; c < C; c++) {
                typename V::F parts[P];
                #pragma GCC unroll 2
                for (int h = 0; h < P; h++) parts[h] = a[h][r][c];
                sum[r][c] = V::reduce16(parts);
            }
        }
    } else {
        #pragma GCC unroll 16
        for (int r = 0; r < R; r++) {
            #pragma GCC unroll 16
            for (int c = 0; c < C; c++) sum[r][c] = 0.0f;
        }
    }
    #pragma GCC unroll 16
    for (int r = 0; r < R; r++) {
        #pragma GCC unroll 16
        for (int c = 0; c < C; c++) {
            float s = sum[r][c];
            for (int i = np; i < n; i++) s += x[r][i] * y[c][i];
            out[c * ldo + r] = s;
        }
    }
}

} // namespace
