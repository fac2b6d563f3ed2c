#pragma once

// Codebook search sets: for every lattice code of a codebook format, either
// its grid index (the code is a codebook point) or a list of the codebook
// points nearest to it. The quantisers of iq2_*, iq1_* and iq3_* round a group
// to the lattice and answer "which codebook point" with one table read.
//
// The sets are process-wide. Build and free them only inside the library's
// critical section (the quantisation entry points do); once built, a set is
// read-only and any number of threads may read it without a lock. Freeing a
// set while a quantiser reads it is the caller's to avoid.

#include "quants.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// grid: the codebook in search coordinates, byte i = 2 * level_i + 1.
// map: per lattice code, the grid index (>= 0) or -(offset + 1) of its list.
// neighbours: lists, each a count n followed by n grid indices.
typedef struct {
    uint64_t * grid;
    int32_t  * map;
    uint16_t * neighbours;
} vorn_iq2_set;

typedef struct {
    uint32_t * grid;
    int32_t  * map;
    uint16_t * neighbours;
} vorn_iq3_set;

// Slots: 0 iq2_xxs, 1 iq2_xs, 2 iq1_s and iq1_m, 3 iq2_s; 3-bit: 0 the
// 256-point set (iq3_xxs), 1 the 512-point set (iq3_s).
extern vorn_iq2_set iq2_data[4];
extern vorn_iq3_set iq3_data[2];

#define IQ2_MAP_SIZE 43692
#define IQ3_MAP_SIZE 4096

// Build the set of a type; returns at once when it exists. Any other type
// (grid size) aborts. Not thread-safe: hold the critical section.
void iq2xs_init_impl(enum vorn_type type);
void iq2xs_free_impl(enum vorn_type type);
void iq3xs_init_impl(int grid_size);
void iq3xs_free_impl(int grid_size);

// The set slot of a type (aborts for a type without a 2-bit or 1-bit set).
int iq2_data_index(enum vorn_type type);

// Sort callbacks over (distance, grid index) int32 pairs.
int iq2_compare_func(const void * a, const void * b);
int iq3_compare_func(const void * a, const void * b);
// Over (float value, int32 index) pairs: by value, then by index, so the
// order never depends on the sorting routine.
int iq1_sort_helper(const void * a, const void * b);

// The nearest point of one neighbour list (neighbours points at its count):
// minimises sum weight * (scale * grid byte - mag)^2, the earliest listed on
// a tie. Writes the point's levels to L and returns its grid index.
int iq2_find_best_neighbour(const uint16_t * neighbours, const uint64_t * grid, const float * mag,
                            const float * weight, float scale, int8_t * L);
int iq3_nearest_neighbour(const uint16_t * neighbours, const uint32_t * grid, const float * mag,
                          const float * weight, float scale, int8_t * L);
// For the 1-bit formats: a coordinate's value is values[level]; falls back to
// every point of the grid when the list gives no finite score.
int iq1_find_best_neighbour2(const uint16_t * neighbours, const uint64_t * grid, const float * xval,
                             const float * weight, float scale, const float * values, int8_t * L, int ngrid);

#ifdef __cplusplus
}
#endif
