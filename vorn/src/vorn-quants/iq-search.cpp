// Building, freeing and searching the codebook search sets.

#include "iq-search.h"
#include "iq-tables.h"
#include "quants-impl.h"

#include <float.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>


// Builds, frees and searches codebook sets kept in two global slot arrays. An init call expands
// packed codes into a grid with one odd byte per coordinate, maps on-grid codes to their grid
// index, and gives every other code a precomputed list of near grid points. The search functions
// take such a list and pick the point with the smallest weighted squared error, returning its
// index and writing its levels to L. A set has to be built before its lists can be searched, and
// freeing it empties the slot so that a later init builds it again.
vorn_iq2_set iq2_data[4] = {};
// Slot 0 is the 256-point set and slot 1 the 512-point set; a null grid marks a slot as not built.
vorn_iq3_set iq3_data[2] = {};

namespace {

// What a build needs. Each entry of codes packs the levels of one point, lowest bits first. depth
// counts distinct distances, not points, so a list can be much longer than depth.
struct set_spec {
    int slot;
    int points;
    const uint16_t * codes;
    int depth;
};

// Maps a type to its slot and codebook. IQ1_S and IQ1_M share slot 2, so building or freeing the
// set for one does so for the other.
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
        // The assertion above leaves only IQ1_S and IQ1_M for this case.
        default:                return {2, NGRID_IQ1S, kgrid_1bit_2048, 3};
    }
}

set_spec iq3_spec(int grid_size) {
    VORN_ASSERT_AS(grid_size == 256 || grid_size == 512, "grid_size == 256 || grid_size == 512");
    return grid_size == 256 ? set_spec{0, 256, kgrid_256, 2} : set_spec{1, 512, kgrid_512, 3};
}

// Takes memory from malloc because the finished arrays outlive the build and are released with
// free. The contents start uninitialised, and what is the message of a failed allocation.
template <typename T>
T * alloc_or_abort(size_t n, const char * what) {
    T * p = (T *) malloc(n * sizeof(T));
    VORN_ASSERT_AS(p != nullptr, what);
    return p;
}

// Scratch memory of one build, freed on every path out of it.
template <typename T>
struct scratch {
    T * p;
    scratch(size_t n, const char * what) : p(alloc_or_abort<T>(n, what)) {}
    ~scratch() { free(p); }
    // A copy would free the same block twice.
    scratch(const scratch &) = delete;
    scratch & operator=(const scratch &) = delete;
    T & operator[](size_t i) { return p[i]; }
    const T & operator[](size_t i) const { return p[i]; }
};

// Appends to a malloc'd u16 list, doubling its room; an allocation failure
// aborts with the array's name rather than throwing out of the C interface.
struct u16_list {
    // There is no destructor: build_lists hands data to its caller, which then owns it. It stays
    // null if nothing was ever pushed.
    uint16_t * data = nullptr;
    size_t size = 0, room = 0;
    void push(uint16_t v) {
        if (size == room) {
            room = room ? 2 * room : 4096;
            // The result goes to a separate pointer because a failed realloc leaves the old block
            // allocated, and it still has to be freed.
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

// A code and a point split into a low and a high half of NC/2 coordinates
// each: the squared distance is dist(low halves) + dist(high halves), two
// reads of one table. The points are bucketed by their low half, and every
// low half has the non-empty buckets in the order of their distance to it,
// so that a search visits the nearest buckets first and stops at the first
// bucket that is farther than the list's last distance.
template <int NC, int BITS>
struct half_tables {
    static constexpr int H = NC / 2;
    static constexpr int HALF_BITS = H * BITS;
    static constexpr int HALVES = 1 << HALF_BITS;
    // order stores bucket numbers as uint8_t and high stores halves the same way. The two uses
    // give 256 halves (8 coordinates of 2 bits) and 64 halves (4 coordinates of 3 bits).
    static_assert(HALVES <= 256, "a half must fit a byte");

    scratch<uint16_t> dist{(size_t) HALVES * HALVES, "half distances"};
    // Bucket a occupies entries start[a] up to but not including start[a + 1], hence the one extra
    // element.
    scratch<int32_t> start{(size_t) HALVES + 1, "buckets"};
    scratch<uint16_t> index;   // grid index of each bucketed point, ascending in a bucket
    scratch<uint8_t> high;     // its high half
    // Row x belongs to low half x; only its first used entries are written.
    scratch<uint8_t> order{(size_t) HALVES * HALVES, "bucket order"};
    int used = 0;              // non-empty buckets: the length of each order row

    half_tables(int points, const uint8_t * bytes)
        : index((size_t) points, "buckets"), high((size_t) points, "buckets") {
        for (int x = 0; x < HALVES; x++) {
            for (int y = 0; y < HALVES; y++) {
                int d2 = 0;
                for (int i = 0; i < H; i++) {
                    // Levels are doubled because coordinates are stored as 2 * level + 1; the
                    // added 1 cancels in the difference. With 2-bit levels, halves 0 and 9 (levels
                    // 1, 2, 0, 0) are 2 * 2 + 4 * 4 = 20 apart.
                    const int diff = 2 * ((x >> (BITS * i)) & ((1 << BITS) - 1)) -
                                     2 * ((y >> (BITS * i)) & ((1 << BITS) - 1));
                    d2 += diff * diff;
                }
                dist[(size_t) x * HALVES + y] = (uint16_t) d2;
            }
        }
        // The buckets must exist first, since sort_buckets reads start to tell which are empty.
        bucket(points, bytes);
        sort_buckets();
    }

    // Packs H odd coordinate bytes back into levels, the first in the lowest bits: bytes 3, 5, 1,
    // 1 are levels 1, 2, 0, 0 and give 1 | 2 << 2 = 9.
    static int half_of(const uint8_t * coords) {
        int h = 0;
        for (int i = 0; i < H; i++) h |= ((coords[i] - 1) / 2) << (BITS * i);
        return h;
    }

    // Counting sort of the points by low half. Counts go one place up, so the running sum turns
    // start[a] into the number of points in lower buckets, which is where bucket a begins.
    void bucket(int points, const uint8_t * bytes) {
        for (int a = 0; a <= HALVES; a++) start[a] = 0;
        for (int k = 0; k < points; k++) start[half_of(bytes + NC * k) + 1]++;
        for (int a = 0; a < HALVES; a++) start[a + 1] += start[a];
        // Write positions advance in a copy, because start must keep the bucket bounds for the
        // searches.
        scratch<int32_t> fill{(size_t) HALVES, "buckets"};
        for (int a = 0; a < HALVES; a++) fill[a] = start[a];
        for (int k = 0; k < points; k++) {
            const int e = fill[half_of(bytes + NC * k)]++;
            index[e] = (uint16_t) k;
            high[e] = (uint8_t) half_of(bytes + NC * k + H);
        }
    }

    // Per low half, the non-empty buckets by distance (a counting sort).
    void sort_buckets() {
        // One more than the largest half distance with 3-bit levels, where coordinates differ by
        // at most 15 - 1 = 14; 2-bit levels differ by at most 6 and fit as well.
        constexpr int MAXD = H * 14 * 14 + 1;
        int count[MAXD + 1];
        for (int a = 0; a < HALVES; a++) used += start[a + 1] > start[a];
        for (int x = 0; x < HALVES; x++) {
            const uint16_t * row = &dist[(size_t) x * HALVES];
            memset(count, 0, sizeof count);
            for (int a = 0; a < HALVES; a++) {
                if (start[a + 1] > start[a]) count[row[a] + 1]++;
            }
            // Afterwards count[d] is the number of non-empty buckets nearer than d, the first
            // output place for distance d. Buckets at equal distance stay in ascending order.
            for (int d = 0; d < MAXD; d++) count[d + 1] += count[d];
            uint8_t * out = &order[(size_t) x * HALVES];
            for (int a = 0; a < HALVES; a++) {
                if (start[a + 1] > start[a]) out[count[row[a]]++] = (uint8_t) a;
            }
        }
    }
};

// The `depth` smallest distinct distances seen so far; `cut` is the largest
// of them once there are `depth`, and no bound before.
struct nearest_distances {
    int depth, n = 0;
    // The first n entries are valid, ascending and distinct. The four places are why build_lists
    // limits depth to 4.
    int value[4] = {};
    int cut = INT32_MAX;

    // Inserts d in order and drops the largest value when full. The caller must have rejected d >
    // cut, otherwise a full list would be written past its depth. With depth 2 and values 4 and
    // 12, adding 8 leaves 4 and 8 and lowers cut from 12 to 8.
    void add(int d) {
        int i = 0;
        while (i < n && value[i] < d) i++;
        if (i < n && value[i] == d) return;
        if (n < depth) n++;
        for (int m = n - 1; m > i; m--) value[m] = value[m - 1];
        value[i] = d;
        if (n == depth) cut = value[depth - 1];
    }
};

// The list of an off-codebook code: the points at the `depth` smallest
// distinct distances, ordered by (distance, index) -- the order a full sort
// of all (distance, index) pairs followed by the prefix walk gives. A point
// is kept while its distance is within the current cut; the cut only falls,
// so the kept ones are filtered by the final cut and sorted.
template <int NC, int BITS>
void list_of_code(const half_tables<NC, BITS> & t, int code, int depth, uint32_t * kept, u16_list & lists) {
    constexpr int HALVES = half_tables<NC, BITS>::HALVES;
    // For 8 coordinates of 2 bits, code 0x1234 splits into low half 0x34 and high half 0x12.
    const int low = code & (HALVES - 1), high = code >> half_tables<NC, BITS>::HALF_BITS;
    const uint16_t * low_row = &t.dist[(size_t) low * HALVES];
    const uint16_t * high_row = &t.dist[(size_t) high * HALVES];
    const uint8_t * order = &t.order[(size_t) low * HALVES];
    nearest_distances near{depth};
    int n = 0;
    for (int b = 0; b < t.used; b++) {
        const int a = order[b];
        const int base = low_row[a];
        // The high half can only add to base, so base is a lower bound for the whole bucket. The
        // test is strict because points exactly at the cut belong to the list.
        if (base > near.cut) break;  // this bucket and every later one lie beyond the list
        for (int e = t.start[a]; e < t.start[a + 1]; e++) {
            const int d2 = base + high_row[t.high[e]];
            if (d2 > near.cut) continue;
            near.add(d2);
            // Distance above index in one integer makes a plain integer sort order by distance,
            // then index. Both parts fit 16 bits, and each point is visited at most once, so kept
            // needs no more than points entries.
            kept[n++] = (uint32_t) d2 << 16 | t.index[e];
        }
    }
    int count = 0;
    for (int i = 0; i < n; i++) {
        // Points accepted early may lie beyond the final cut: with depth 1, distances 12 and then
        // 4 are both kept, and 12 is dropped here.
        if ((int) (kept[i] >> 16) <= near.cut) kept[count++] = kept[i];
    }
    std::sort(kept, kept + count);
    // A list is its length followed by that many grid indices, the layout the search functions
    // read from neighbours[0] on.
    lists.push((uint16_t) count);
    for (int i = 0; i < count; i++) lists.push((uint16_t) (kept[i] & 0xffff));
}

// Fills in the codes whose map entry is negative and leaves on-grid entries alone, so the caller
// must have entered all grid points first. Ownership of the joined lists passes out through
// neighbours_out.
template <int NC, int BITS>
void build_lists(int points, const uint8_t * bytes, int map_size, int depth, int32_t * map,
                 uint16_t ** neighbours_out) {
    VORN_ASSERT_AS(depth >= 1 && depth <= 4, "depth >= 1 && depth <= 4");
    const half_tables<NC, BITS> tables(points, bytes);
    scratch<uint32_t> kept{(size_t) points, "neighbours"};
    u16_list lists;
    for (int j = 0; j < map_size; j++) {
        if (map[j] >= 0) continue;
        // Taken before the list is appended, so it refers to the length element. The extra 1 keeps
        // offset 0 negative: offset 0 is stored as -1, offset 7 as -8, and the offset is -map[j] -
        // 1. Offsets also stay valid when the array moves while growing.
        map[j] = -((int32_t) lists.size + 1);
        list_of_code(tables, j, depth, &kept[0], lists);
    }
    *neighbours_out = lists.data;
}

}  // namespace

int iq2_data_index(enum vorn_type type) { return iq2_spec(type).slot; }

void iq2xs_init_impl(enum vorn_type type) {
    const set_spec s = iq2_spec(type);
    vorn_iq2_set & set = iq2_data[s.slot];
    // A set that is already built is kept, so repeated calls cost nothing.
    if (set.grid) return;
    uint64_t * grid = alloc_or_abort<uint64_t>((size_t) s.points, "kgrid_q2xs");
    int32_t * map = alloc_or_abort<int32_t>(IQ2_MAP_SIZE, "kmap_q2xs");
    uint8_t * bytes = alloc_or_abort<uint8_t>((size_t) 8 * s.points, "kgrid_q2xs");
    for (int k = 0; k < s.points; k++) {
        uint64_t g = 0;
        for (int i = 0; i < 8; i++) {
            // Level l becomes the odd byte 2 * l + 1. Code 9 has levels 1, 2 and then zeros,
            // giving bytes 3, 5, 1, ... and the grid word 0x0101010101010503.
            const uint8_t b = (uint8_t) (2 * ((s.codes[k] >> (2 * i)) & 3) + 1);
            bytes[8 * k + i] = b;
            g |= (uint64_t) b << (8 * i);
        }
        grid[k] = g;
    }
    // Any negative value marks a code as off the grid until build_lists replaces it with a list
    // offset.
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
    // Clearing the pointers makes a second free return early and lets a later init rebuild the
    // set.
    set = {};
}

// Same steps as iq2xs_init_impl, but with 4 coordinates of 3 bits: levels 0 to 7 become bytes 1 to
// 15, and a grid point fits 32 bits.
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

// Orders pairs of int32_t by the first value, then the second. Comparing instead of subtracting
// avoids overflow for values far apart.
static int compare_pairs(const void * a, const void * b) {
    const int32_t * l = (const int32_t *) a;
    const int32_t * r = (const int32_t *) b;
    if (l[0] != r[0]) return l[0] < r[0] ? -1 : 1;
    return l[1] < r[1] ? -1 : l[1] > r[1] ? 1 : 0;
}

int iq2_compare_func(const void * a, const void * b) { return compare_pairs(a, b); }
int iq3_compare_func(const void * a, const void * b) { return compare_pairs(a, b); }

// Orders records of a float followed by an int32_t, with the integer breaking ties. The parts are
// copied out because the bytes behind the void pointers are mixed types.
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

// Scans one list for the smallest weighted squared error between scale times the grid bytes and
// mag. neighbours must point at the length element of a list. L receives levels, not bytes: byte 5
// becomes level 2.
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
    // Fails when no listed point scored below FLT_MAX, for instance when every error is NaN, since
    // NaN compares false.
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

// Like nearest_in_list, but each level is first looked up in values, so the grid byte selects a
// value instead of being one. ngrid is the number of grid points, needed for the fallback scan.
int iq1_find_best_neighbour2(const uint16_t * neighbours, const uint64_t * grid, const float * xval,
                             const float * weight, float scale, const float * values, int8_t * L, int ngrid) {
    const int n = neighbours[0];
    VORN_ASSERT_AS(n > 0, "num_neighbors > 0");
    float best = FLT_MAX;
    int index = -1;
    // Updates the shared best and index, so the list scan and the fallback use the same rule: only
    // a strictly smaller error replaces the current choice.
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
    // Reached only when no listed point scored below FLT_MAX; the whole grid is then tried before
    // giving up.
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
