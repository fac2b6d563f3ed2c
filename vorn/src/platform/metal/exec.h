#pragma once

// The stand-in GPU's executor: runs one dispatch of a compiled-in kernel.
//
// Each threadgroup runs on one worker thread. Its threads run as fibers that
// switch only at meeting points: threadgroup barriers, where every live
// thread of the threadgroup waits, and simdgroup functions, where every live
// lane of a 32-lane simdgroup waits. The waiting threads are released
// together. A kernel that never meets runs as a plain loop over its threads,
// which costs a function call per thread instead of a fiber.
//
// Test orders: with reversed lanes each round between meeting points runs
// the threads last to first; with reversed groups the threadgroups are taken
// last to first. A kernel that is correct on a GPU gives the same results in
// every order; a missing barrier or a read of another lane's unsynchronised
// write shows up as a difference.
//
// Kernel faults that would hang a GPU (threads waiting at different meeting
// points, a meeting in a kernel run as a plain loop) end the process with a
// message naming the threadgroup and the threads.

#include <stddef.h>
#include <stdint.h>

namespace vorn_gpu {

constexpr int SIMD_WIDTH = 32;
constexpr int MAX_THREADS_PER_GROUP = 1024;
constexpr int MAX_THREADGROUP_BUFFERS = 8;
constexpr int MAX_BUFFER_BINDINGS = 31;
// Bytes one lane hands to a simdgroup meeting (the largest value a simd_*
// function takes: a four-element vector of 64-bit integers).
constexpr int SIMD_SLOT_BYTES = 32;

struct dim3 {
    uint32_t x, y, z;
};

// What a thread sees of itself: the values behind the kernel attributes.
struct lane_ctx {
    dim3     thread_position_in_threadgroup;
    dim3     threadgroup_position_in_grid;
    dim3     threads_per_threadgroup;
    dim3     threadgroups_per_grid;
    uint32_t thread_index_in_threadgroup;
    uint32_t simdgroup_index_in_threadgroup;
    uint32_t thread_index_in_simdgroup;
    uint32_t simdgroups_per_threadgroup;
    // executor's own
    uint32_t simd_seq;        // simdgroup meetings this lane has been to
    int      state;
    int      meet_op;         // the function it waits in (simd_op)
    void *   fiber;
    struct group_state * group;
    // matrix products deferred by this lane (see defer_matrix_product)
    uint32_t  products;       // waiting to be computed
    uint32_t  product_seq;    // deferred since the kernel started
    uintptr_t product_lo;     // the addends and results they touch lie in [lo, hi)
    uintptr_t product_hi;
    struct deferred_head * product_heads;  // its simdgroup's; NULL in a kernel run as a plain loop
    struct deferred_part * product_parts;  // its own part of each
    int *     product_count;  // its simdgroup's count of deferred products
};

// The simdgroup function a lane waits in; lanes of one meeting must agree.
enum simd_op : int {
    SIMD_OP_SUM = 1, SIMD_OP_PRODUCT, SIMD_OP_MAX, SIMD_OP_MIN, SIMD_OP_PREFIX_INCL, SIMD_OP_PREFIX_EXCL,
    SIMD_OP_SHUFFLE, SIMD_OP_SHUFFLE_DOWN, SIMD_OP_SHUFFLE_UP, SIMD_OP_SHUFFLE_XOR,
    SIMD_OP_BROADCAST, SIMD_OP_BROADCAST_FIRST, SIMD_OP_ANY, SIMD_OP_ALL, SIMD_OP_BALLOT,
    SIMD_OP_BARRIER,
    SIMD_OP_COUNT,
};

// The values of one meeting, as every lane of the simdgroup sees them once
// released: slot i (SIMD_SLOT_BYTES apart) holds lane i's value; `active`
// has bit i set when lane i took part (threads that returned do not).
// `result` (SIMD_SLOT_BYTES, aligned to 16) is the meeting's own: a value
// every lane gets alike can be worked out by the first lane that asks,
// which sets *result_ready, and copied by the others.
struct simd_view {
    const unsigned char * slots;
    uint32_t active;
    uint32_t lane;
    unsigned char * result;
    bool * result_ready;
};

// The running thread's record; NULL outside a kernel.
extern __thread lane_ctx * t_running_lane;

// The calling thread's own record; valid only inside a kernel.
inline lane_ctx & current_lane() {
    return *t_running_lane;
}

// Meets the other live lanes of the caller's simdgroup: `size` bytes of
// `value` (at most SIMD_SLOT_BYTES) go into the caller's slot.
simd_view simd_meet(simd_op op, const void * value, size_t size);

// Waits until every live thread of the threadgroup has arrived.
void threadgroup_barrier();

// Simdgroup matrix products are deferred: a lane hands over its elements of
// the operands and the addresses of its addend and result, and goes on
// without a meeting. The products of a simdgroup are computed in the order
// the lanes deferred them once every live lane of the simdgroup waits
// anyway (at a threadgroup barrier or a simdgroup function), or when a
// lane touches a matrix a waiting product reads or writes (settle). A
// matrix lives in the lane's private memory, which no other thread
// reaches, so the results are those of a meeting at each product; a
// product's operands are read when it is deferred, its addend when it is
// computed. The 8 x 8 products between two barriers of a tiled matrix
// product then cost no fiber switch at all.
constexpr int MAX_DEFERRED_PRODUCTS = 64;

// One product of a simdgroup: operands row-major (lane l holds elements
// 2l and 2l+1 of each, zero for a lane not taking part), each lane's
// addend (NULL: zero) and result, the lanes taking part, and the function
// that computes it.
struct matrix_product {
    float a[2 * SIMD_WIDTH];
    float b[2 * SIMD_WIDTH];
    const void * c[SIMD_WIDTH];
    void * d[SIMD_WIDTH];
    uint32_t active;
    uint32_t seq;             // the lanes' product_seq when they deferred it
    void (*run)(const matrix_product & p);
};

// A deferred product as its simdgroup's lanes share it, and each lane's
// part, which its turn writes in one run of memory (a product-major record
// would take a few scattered cache lines from every lane).
struct deferred_head {
    uint32_t active;
    uint32_t seq;
    void (*run)(const matrix_product & p);
};
struct deferred_part {
    float a[2];
    float b[2];
    const void * c;
    void * d;
};

// The rare turns of defer_matrix_product, out of line: a kernel run as a
// plain loop (a fault), a lane whose list is full (it settles first).
void defer_matrix_product_prepare();
// Lanes of a simdgroup that defer different products (a fault).
[[noreturn]] void defer_matrix_product_mismatch(const deferred_head & h, void (*run)(const matrix_product & p));

// Defers d = a b + c for the calling lane: a and b its two elements of the
// operands, c (NULL: none) and d its addend and result matrices, `bytes`
// long each at most. Inline: a tiled product defers one per lane and 8 x 8
// block, and the call was a sixth of a transcription's time.
inline void defer_matrix_product(const float a[2], const float b[2], const void * c, void * d, size_t bytes,
                                 void (*run)(const matrix_product & p)) {
    lane_ctx & l = *t_running_lane;
    if (l.products == MAX_DEFERRED_PRODUCTS || !l.product_heads) defer_matrix_product_prepare();
    deferred_head & h = l.product_heads[l.products];
    if (!h.active) {
        h.run = run;
        h.seq = l.product_seq;
    } else if (h.run != run || h.seq != l.product_seq) {
        defer_matrix_product_mismatch(h, run);
    }
    h.active |= 1u << l.thread_index_in_simdgroup;
    deferred_part & q = l.product_parts[l.products];
    q.a[0] = a[0];
    q.a[1] = a[1];
    q.b[0] = b[0];
    q.b[1] = b[1];
    q.c = c;
    q.d = d;
    l.products++;
    l.product_seq++;
    if (*l.product_count < static_cast<int>(l.products)) *l.product_count = static_cast<int>(l.products);
    const uintptr_t at_d = reinterpret_cast<uintptr_t>(d);
    if (at_d < l.product_lo) l.product_lo = at_d;
    if (at_d + bytes > l.product_hi) l.product_hi = at_d + bytes;
    if (c) {
        const uintptr_t at_c = reinterpret_cast<uintptr_t>(c);
        if (at_c < l.product_lo) l.product_lo = at_c;
        if (at_c + bytes > l.product_hi) l.product_hi = at_c + bytes;
    }
}

// Computes the products the calling lane's simdgroup has deferred: a
// meeting of its lanes.
void settle_matrix_products();

// Settles first when the `bytes` at `p` (a matrix of the calling lane) may
// be an addend or result of a product still deferred.
inline void settle_matrix_at(const void * p, size_t bytes) {
    const lane_ctx * l = t_running_lane;
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    if (l && l->products && at < l->product_hi && at + bytes > l->product_lo) settle_matrix_products();
}

// Threadgroup memory bound at `index`; NULL when nothing is bound there.
void * threadgroup_memory(int index);

// Function-constant values of one pipeline, set by index.
enum constant_type : int { CONSTANT_NONE = 0, CONSTANT_BOOL, CONSTANT_SHORT, CONSTANT_INT };
constexpr int MAX_CONSTANTS = 64;
struct constant_values {
    struct entry {
        int32_t index;
        int32_t type;
        int32_t value;
    };
    entry entries[MAX_CONSTANTS];
    int count;
};

// The running dispatch's constants; NULL outside a kernel.
extern __thread const constant_values * t_constants;

// The running pipeline's constant at `index`; false when it has none there.
// Inline: kernels read their constants wherever they use them, many times
// per thread.
inline bool constant_value(int index, int32_t * value, int * type) {
    const constant_values * cv = t_constants;
    if (cv) {
        for (int i = 0; i < cv->count; ++i) {
            if (cv->entries[i].index == index) {
                *value = cv->entries[i].value;
                *type = cv->entries[i].type;
                return true;
            }
        }
    }
    return false;
}

// One dispatch. `entry` runs once per thread with `arg`; the thread's
// attribute values come from current_lane().
struct dispatch_desc {
    void (*entry)(const void * arg);
    const void * arg;
    dim3 groups;
    dim3 threads;
    size_t threadgroup_memory_len[MAX_THREADGROUP_BUFFERS];
    const constant_values * constants;
    bool plain;               // the kernel never meets: run as a loop
};

struct exec_options {
    int  workers;             // 0: the default (processors this process may use, at most 8)
    bool reverse_lanes;
    bool reverse_groups;
    bool force_fibers;        // run plain kernels as fibers too
};

// Process-wide options; tests set the orders.
exec_options get_exec_options();
void set_exec_options(const exec_options & options);

// Runs the dispatch and returns when every threadgroup is done. An empty
// grid (any extent 0) does nothing. More than MAX_THREADS_PER_GROUP
// threads per threadgroup is a caller's fault (fatal).
void dispatch(const dispatch_desc & desc);

} // namespace vorn_gpu
