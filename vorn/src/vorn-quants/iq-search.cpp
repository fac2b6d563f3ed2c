// Building, freeing and searching the codebook search sets.

#include "iq-search.h"
#include "iq-tables.h"
#include "quants-impl.h"

#include <float.h>
#include <stdio.h>
#include <stdlib.h>


vorn_iq2_set iq2_data[4] = {};
vorn_iq3_set iq3_data[2] = {};

namespace {

struct set_spec {
    int slot;
    int points;
    const uint16_t * codes;
    int depth;
};

set_spec iq2_spec(enum vorn_type type) {
    const int code = vorn_type_code(&type);
    VORN_ASSERT_AS(code == VORN_TYPE_IQ2_XXS || code == VORN_TYPE_IQ2_XS || code == VORN_TYPE_IQ1_S ||
                       code == VORN_TYPE_IQ1_M || code == VORN_TYPE_IQ2_S,
                   "type == VORN_TYPE_IQ2_XXS || type == VORN_TYPE_IQ2_XS || type == VORN_TYPE_IQ1_S || "
                   "type == VORN_TYPE_IQ1_M || type == VORN_TYPE_IQ2_S");
    switch (code) {
        case VORN_TYPE_IQ2_XXS: return {0, 256, kgrid_2bit_256, 2};
        case VORN_TYPE_IQ2_XS:  return {1, 512, kgrid_2bit_512, 2};
        case VORN_TYPE_IQ2_S:   return {3, 1024, kgrid_2bit_1024, 1};
        default:                return {2, NGRID_IQ1S, kgrid_1bit_2048, 3};
    }
}

set_spec iq3_spec(int grid_size) {
    VORN_ASSERT_AS(grid_size == 256 || grid_size == 512, "grid_size == 256 || grid_size == 512");
    return grid_size == 256 ? set_spec{0, 256, kgrid_256, 2} : set_spec{1, 512, kgrid_512, 3};
}

template <typename T>
T * alloc_or_abort(size_t n, const char * what) {
    T * p = (T *) malloc(n * sizeof(T));
    VORN_ASSERT_AS(p != nullptr, what);
    return p;
}

// The lists of every off-codebook code. A list holds the points at the
// `depth` smallest distinct distances, ordered by (distance, index): the
// order a full sort of all (distance, index) pairs followed by the prefix
// walk gives. Distances are small integers, so a histogram finds the cut and
// a counting pass orders the admitted points without sorting them all.
// Appends to a malloc'd u16 list, doubling its room; an allocation failure
// aborts with the array's name rather than throwing out of the C interface.
struct u16_list {
    uint16_t * data = nullptr;
    size_t size = 0, room = 0;
    void push(uint16_t v) {
        if (size == room) {
            room = room ? 2 * room : 4096;
            uint16_t * grown = (uint16_t *) realloc(data, room * sizeof(uint16_t));
            if (!grown) {
                free(data);
                VORN_ASSERT_AS(grown != nullptr, "neighbours");
            }
            data = grown;
        }
        data[size++] = v;
    }
};

template <int NC, int BITS>
void build_lists(int points, const uint8_t * bytes, int map_size, int depth, int32_t * map,
                 uint16_t ** neighbours_out) {
    constexpr int MAXD = NC * 14 * 14 + 1;
    int32_t * n_per_i = alloc_or_abort<int32_t>((size_t) map_size, "n_per_i");
    int32_t * dist2 = alloc_or_abort<int32_t>((size_t) points, "dist2");
    u16_list lists;
    int hist[MAXD];
    int offset = 0;
    for (int j = 0; j < map_size; j++) {
        if (map[j] >= 0) {
            n_per_i[j] = 0;
            continue;
        }
        int p[NC];
        for (int i = 0; i < NC; i++) p[i] = 2 * ((j >> (BITS * i)) & ((1 << BITS) - 1)) + 1;
        memset(hist, 0, sizeof hist);
        for (int k = 0; k < points; k++) {
            int d2 = 0;
            for (int i = 0; i < NC; i++) {
                const int diff = bytes[NC * k + i] - p[i];
                d2 += diff * diff;
            }
            dist2[k] = d2;
            hist[d2]++;
        }
        int seen = 0, cut = MAXD - 1, count = 0;
        for (int d = 0; d < MAXD; d++) {
            if (!hist[d]) continue;
            count += hist[d];
            if (++seen == depth) {
                cut = d;
                break;
            }
        }
        n_per_i[j] = count;
        map[j] = -(offset + 1);
        lists.push((uint16_t) count);
        for (int d = 0; d <= cut; d++) {
            if (!hist[d]) continue;
            for (int k = 0; k < points; k++) {
                if (dist2[k] == d) lists.push((uint16_t) k);
            }
        }
        offset += count + 1;
    }
    free(dist2);
    free(n_per_i);
    *neighbours_out = lists.data;
}

}  // namespace

int iq2_data_index(enum vorn_type type) { return iq2_spec(type).slot; }

void iq2xs_init_impl(enum vorn_type type) {
    const set_spec s = iq2_spec(type);
    vorn_iq2_set & set = iq2_data[s.slot];
    if (set.grid) return;
    uint64_t * grid = alloc_or_abort<uint64_t>((size_t) s.points, "kgrid_q2xs");
    int32_t * map = alloc_or_abort<int32_t>(IQ2_MAP_SIZE, "kmap_q2xs");
    uint8_t * bytes = alloc_or_abort<uint8_t>((size_t) 8 * s.points, "kgrid_q2xs");
    for (int k = 0; k < s.points; k++) {
        uint64_t g = 0;
        for (int i = 0; i < 8; i++) {
            const uint8_t b = (uint8_t) (2 * ((s.codes[k] >> (2 * i)) & 3) + 1);
            bytes[8 * k + i] = b;
            g |= (uint64_t) b << (8 * i);
        }
        grid[k] = g;
    }
    for (int j = 0; j < IQ2_MAP_SIZE; j++) map[j] = -1;
    for (int k = 0; k < s.points; k++) {
        int code = 0;
        for (int i = 0; i < 8; i++) code |= ((bytes[8 * k + i] - 1) / 2) << (2 * i);
        map[code] = k;
    }
    uint16_t * neighbours = nullptr;
    build_lists<8, 2>(s.points, bytes, IQ2_MAP_SIZE, s.depth, map, &neighbours);
    free(bytes);
    set.grid = grid;
    set.map = map;
    set.neighbours = neighbours;
}

void iq2xs_free_impl(enum vorn_type type) {
    vorn_iq2_set & set = iq2_data[iq2_spec(type).slot];
    if (!set.grid) return;
    free(set.grid);
    free(set.map);
    free(set.neighbours);
    set = {};
}

void iq3xs_init_impl(int grid_size) {
    const set_spec s = iq3_spec(grid_size);
    vorn_iq3_set & set = iq3_data[s.slot];
    if (set.grid) return;
    uint32_t * grid = alloc_or_abort<uint32_t>((size_t) s.points, "kgrid_q3xs");
    int32_t * map = alloc_or_abort<int32_t>(IQ3_MAP_SIZE, "kmap_q3xs");
    uint8_t * bytes = alloc_or_abort<uint8_t>((size_t) 4 * s.points, "kgrid_q3xs");
    for (int k = 0; k < s.points; k++) {
        uint32_t g = 0;
        for (int i = 0; i < 4; i++) {
            const uint8_t b = (uint8_t) (2 * ((s.codes[k] >> (3 * i)) & 7) + 1);
            bytes[4 * k + i] = b;
            g |= (uint32_t) b << (8 * i);
        }
        grid[k] = g;
    }
    for (int j = 0; j < IQ3_MAP_SIZE; j++) map[j] = -1;
    for (int k = 0; k < s.points; k++) {
        int code = 0;
        for (int i = 0; i < 4; i++) code |= ((bytes[4 * k + i] - 1) / 2) << (3 * i);
        map[code] = k;
    }
    uint16_t * neighbours = nullptr;
    build_lists<4, 3>(s.points, bytes, IQ3_MAP_SIZE, s.depth, map, &neighbours);
    free(bytes);
    set.grid = grid;
    set.map = map;
    set.neighbours = neighbours;
}

void iq3xs_free_impl(int grid_size) {
    vorn_iq3_set & set = iq3_data[iq3_spec(grid_size).slot];
    if (!set.grid) return;
    free(set.grid);
    free(set.map);
    free(set.neighbours);
    set = {};
}

static int compare_pairs(const void * a, const void * b) {
    const int32_t * l = (const int32_t *) a;
    const int32_t * r = (const int32_t *) b;
    if (l[0] != r[0]) return l[0] < r[0] ? -1 : 1;
    return l[1] < r[1] ? -1 : l[1] > r[1] ? 1 : 0;
}

int iq2_compare_func(const void * a, const void * b) { return compare_pairs(a, b); }
int iq3_compare_func(const void * a, const void * b) { return compare_pairs(a, b); }

int iq1_sort_helper(const void * a, const void * b) {
    float fa, fb;
    int32_t ia, ib;
    memcpy(&fa, a, sizeof fa);
    memcpy(&fb, b, sizeof fb);
    memcpy(&ia, (const char *) a + sizeof(float), sizeof ia);
    memcpy(&ib, (const char *) b + sizeof(float), sizeof ib);
    if (fa < fb) return -1;
    if (fa > fb) return 1;
    return ia < ib ? -1 : ia > ib ? 1 : 0;
}

template <int NC, typename G>
static int nearest_in_list(const uint16_t * neighbours, const G * grid, const float * mag, const float * weight,
                           float scale, int8_t * L) {
    const int n = neighbours[0];
    VORN_ASSERT_AS(n > 0, "num_neighbors > 0");
    float best = FLT_MAX;
    int index = -1;
    for (int j = 1; j <= n; j++) {
        const int g = neighbours[j];
        float d2 = 0.0f;
        for (int i = 0; i < NC; i++) {
            const float q = (float) ((grid[g] >> (8 * i)) & 0xff);
            const float diff = scale * q - mag[i];
            d2 += weight[i] * diff * diff;
        }
        if (d2 < best) {  // the earliest listed point wins a tie
            best = d2;
            index = g;
        }
    }
    VORN_ASSERT_AS(index >= 0, "grid_index >= 0");
    for (int i = 0; i < NC; i++) L[i] = (int8_t) ((((grid[index] >> (8 * i)) & 0xff) - 1) / 2);
    return index;
}

int iq2_find_best_neighbour(const uint16_t * neighbours, const uint64_t * grid, const float * mag,
                            const float * weight, float scale, int8_t * L) {
    return nearest_in_list<8>(neighbours, grid, mag, weight, scale, L);
}

int iq3_nearest_neighbour(const uint16_t * neighbours, const uint32_t * grid, const float * mag,
                          const float * weight, float scale, int8_t * L) {
    return nearest_in_list<4>(neighbours, grid, mag, weight, scale, L);
}

int iq1_find_best_neighbour2(const uint16_t * neighbours, const uint64_t * grid, const float * xval,
                             const float * weight, float scale, const float * values, int8_t * L, int ngrid) {
    const int n = neighbours[0];
    VORN_ASSERT_AS(n > 0, "num_neighbors > 0");
    float best = FLT_MAX;
    int index = -1;
    auto score = [&](int g) {
        float d2 = 0.0f;
        for (int i = 0; i < 8; i++) {
            const float q = values[(((grid[g] >> (8 * i)) & 0xff) - 1) / 2];
            const float diff = scale * q - xval[i];
            d2 += weight[i] * diff * diff;
        }
        if (d2 < best) {
            best = d2;
            index = g;
        }
    };
    for (int j = 1; j <= n; j++) score(neighbours[j]);
    if (index < 0) {
        for (int g = 0; g < ngrid; g++) score(g);
    }
    if (index < 0) {
        printf("Oops, did not find grid point\n");
        printf("Have %d neighbours\n", n);
        for (int j = 1; j <= n; j++) {
            const int g = neighbours[j];
            float sumqx = 0.0f, sumq2 = 0.0f;
            for (int i = 0; i < 8; i++) {
                const float q = values[(((grid[g] >> (8 * i)) & 0xff) - 1) / 2];
                sumqx += weight[i] * q * xval[i];
                sumq2 += weight[i] * q * q;
            }
            printf("    neighbour %d: sumqx = %g sumq2 = %g\n", j, sumqx, sumq2);
        }
        VORN_ASSERT_AS(index >= 0, "grid_index >= 0");
    }
    for (int i = 0; i < 8; i++) L[i] = (int8_t) ((((grid[index] >> (8 * i)) & 0xff) - 1) / 2);
    return index;
}
