// The matrix-product driver: activations converted once into the weight
// type's partner type, output cut into chunks that threads take from the
// shared counter. Types with register tiles get chunks of 64 rows by up to
// 96 columns handed whole to the tile, which writes into the output (F16
// products of many columns: to the tile over both operands' packs, where
// the processor has it); the others go through 16 x 16 blocks of dot
// products.

#include "matmul.h"
#include "../kernels.h"
#include "../arch/forms.h"
#include "../fusion.h"
#include "platform/vdsp.h"
#include "op-params.h"

#include <algorithm>

namespace {

// The output rows [ir0_start, ir0_end) by columns [ir1_start, ir1_end).
struct chunk_range {
    int64_t ir0_start, ir0_end, ir1_start, ir1_end;
};

// Chunking of an nr0 x nr1 output over nth threads.
struct chunking {
    int64_t nr0, nr1, nchunk0, nchunk1, dr0, dr1;
    int64_t tail1 = 0, fine0 = 0, nfine0 = 0; // see finish_finely
    bool cols_first = false; // see claim_columns_first

    // even: every chunk starts and ends on an even row and column, so that the
    // two-row tiles cover it whatever the thread count; align0, align1: every
    // chunk's rows, columns start on a multiple of them
    chunking(int64_t nr0_, int64_t nr1_, int nth, int64_t rows = 16, int64_t cols = 16, bool even = false,
             int64_t align0 = 1, int64_t align1 = 1) : nr0(nr0_), nr1(nr1_) {
        const bool vec = nr0 == 1 || nr1 == 1;
        const int64_t size0 = vec ? std::max<int64_t>(64, rows) : rows, size1 = vec ? 64 : cols;
        nchunk0 = (nr0 + size0 - 1) / size0;
        nchunk1 = (nr1 + size1 - 1) / size1;
        if (nchunk0 * nchunk1 < 4 * (int64_t) nth) {
            // too few chunks to balance: one slab per thread along the longer side
            nchunk0 = nr0 > nr1 ? nth : 1;
            nchunk1 = nr0 > nr1 ? 1 : nth;
        }
        dr0 = (nr0 + nchunk0 - 1) / nchunk0;
        dr1 = (nr1 + nchunk1 - 1) / nchunk1;
        if (even) {
            dr0 += dr0 % 2;
            dr1 += dr1 % 2;
        }
        dr0 = (dr0 + align0 - 1) / align0 * align0;
        dr1 = (dr1 + align1 - 1) / align1 * align1;
    }

    // The last `blocks` column ranges (at most all of them) cut along the
    // rows into chunks of `rows` instead: the chunks claimed last are small,
    // so that the threads end together where the others are large.
    void finish_finely(int64_t blocks, int64_t rows) {
        tail1 = std::min(blocks, nchunk1);
        fine0 = rows;
        nfine0 = (nr0 + rows - 1) / rows;
    }

    int64_t count() const { return nchunk0 * (nchunk1 - tail1) + nfine0 * tail1; }

    // Chunks claimed along the columns first: threads running at once write
    // columns apart, never the neighbouring rows of the same columns.
    void claim_columns_first() { cols_first = tail1 == 0; }

    // Chunk i, in the order the threads claim them: along the rows first
    // (unless claim_columns_first).
    chunk_range at(int64_t i) const {
        const int64_t coarse = nchunk0 * (nchunk1 - tail1);
        int64_t ir0, rows, i1;
        if (cols_first) {
            ir0 = dr0 * (i / nchunk1);
            rows = dr0;
            i1 = i % nchunk1;
        } else if (i < coarse) {
            ir0 = dr0 * (i % nchunk0);
            rows = dr0;
            i1 = i / nchunk0;
        } else {
            ir0 = fine0 * ((i - coarse) % nfine0);
            rows = fine0;
            i1 = nchunk1 - tail1 + (i - coarse) / nfine0;
        }
        return {ir0, std::min(ir0 + rows, nr0), dr1 * i1, std::min(dr1 * (i1 + 1), nr1)};
    }
};

// How a product's outputs are computed, decided once from its type and
// whole shape, never per chunk: the register tiles (chunks handed whole to
// the type's tile), the type's two-row dot product over pairs of rows and
// columns (which groups its float sums otherwise than the single product, so
// it must not depend on chunk extents, hence on the thread count), or one
// dot product per output.
enum class mul_mat_path { tiles, pairs, singles };

mul_mat_path choose_path(const vorn_type_traits_cpu * traits, const vorn_tensor * src0, const vorn_tensor * src1, int64_t ncols) {
    if (traits->nrows == 1 && vorn_mul_mat_has_tile(src0->type, ncols)) {
        return mul_mat_path::tiles;
    }
    if (traits->nrows == 2 && src0->ne[1] % 2 == 0 && src1->ne[1] % 2 == 0) {
        return mul_mat_path::pairs;
    }
    return mul_mat_path::singles;
}

// Chunk sizes of the tiled path: a panel of 64 weight rows stays in L2
// while the tile walks its column groups, and at most this many columns'
// pointers are worked out at once.
constexpr int64_t tile_chunk_rows = 64;
constexpr int64_t tile_chunk_cols = 96;
// A quantised or half tile against a few columns (a matrix-vector product,
// a decoder's beams) reads each weight row once, so no panel has to stay in
// L2; each call packs or widens its columns again and its fetches ahead run
// into rows another thread may claim, so its chunks are longer, whole
// groups of sixteen rows (q4_0 against five columns measured 9% faster than
// at 64 rows; the half output projection of a decoder step on two threads
// 0.95 -> 0.82 ms).
constexpr int64_t tile_few_cols = 8;
constexpr int64_t tile_few_chunk_rows = 256;
constexpr int64_t tile_few_align = 16;

// F32 weight rows a multiple of 4096 bytes apart fall into the same L1
// sets, so a tile's four rows (and the next group's) evict one another.
// The tiles read such weights from a copy that the threads make together
// once per product, in the scratch after the activations, its rows a
// stride apart that does not alias. Once per product, not per chunk: a
// chunk's panel of rows would be copied again for every chunk along the
// columns. The copy must repay itself over the columns, and is left out
// where it would grow the scratch too much. (Half rows 2048 bytes apart,
// every other row in the same sets, gained nothing from a copy; nor did
// half rows widened to floats once per product, which read twice the
// bytes: the half tile stays on the rows as they are.)
constexpr size_t  aliasing_period = 4096;
constexpr int64_t prepared_min_cols = 48;
constexpr size_t  prepared_max_bytes = (size_t) 32 << 20;

// Bytes between the copy's rows: whole cache lines, one more where that
// would alias.
size_t prepared_stride(int64_t n) {
    const size_t s = ((size_t) n * sizeof(float) + 63) & ~(size_t) 63;
    return s % aliasing_period == 0 ? s + 64 : s;
}

// The copy's size in bytes when the product takes it, else 0: from the
// node's shape alone, so that the planner reserves exactly what the kernel
// uses, whatever the thread count.
size_t prepared_weights_size(const vorn_tensor * node) {
    const vorn_tensor * src0 = node->src[0];
    const int64_t ncols = node->ne[1] * node->ne[2] * node->ne[3];
    if (src0->type != VORN_TYPE_F32 || ncols < prepared_min_cols || src0->nb[1] % aliasing_period != 0 ||
        !vorn_mul_mat_has_tile(src0->type, ncols)) {
        return 0;
    }
    const size_t size = prepared_stride(src0->ne[0]) * (size_t) (src0->ne[1] * src0->ne[2] * src0->ne[3]);
    return size <= prepared_max_bytes ? size : 0;
}

// F16 products of many columns go through the lanes forms where the
// processor has them: the weight rows packed once per product, in the
// scratch after the activations (panels of 64, plane by plane), then chunks
// of whole panels through tiles over the packs, each chunk's columns put
// into the thread's block (after the rows) when the chunk first needs them,
// widened or, on long rows, in column packs of six. A block is what a chunk
// reads, written and read back in L2; packing all the columns first sent
// them through L3 and back. Float activations whose rows are whole 32s go
// into the block straight from the floats, rounded through halves as their
// conversion would round them, and the conversion's pass is left out. The
// packs must repay themselves over the columns, and are left out where they
// would grow the scratch too much.
constexpr int64_t lanes_panel = 64;    // rows
constexpr int64_t lanes_group = 16;    // rows a panel packs side by side; panels hold whole groups
constexpr int64_t lanes_col_group = vorn_lanes_pack_cols;
constexpr int64_t lanes_min_cols = 96;
// Rows from which the columns are packed lane by lane rather than widened
// as they are: at 1536 elements the six widened columns of a tile (36 KB)
// and its weights stream overflow the first-level cache (measured 6% slower
// than packed); at 384, widened columns were 3-4% faster, the transposition
// left out.
constexpr int64_t lanes_packed_cols_row = 1024;
constexpr size_t  lanes_max_bytes = (size_t) 64 << 20;

// On several threads the chunks of the last two column ranges are a panel
// each: where the others are large, threads that claimed their last one at
// different times would wait on one another (measured at eight threads:
// 384 x 384 10-16% faster, 384 x 1536 4-7%, long rows 1-3%; cutting more
// ranges finely cost more in columns put into the blocks again, 15% on
// rows of 1024 at eight ranges).
constexpr int64_t lanes_fine_blocks = 2;

// Rows a chunk of the lanes path. On one thread two panels where rows are
// short, else one: the chunks run along the rows, so the block's columns
// serve every chunk of a column range. On several threads the chunks are
// claimed in any order and a thread's next chunk rarely shares its last
// one's columns, so a chunk takes enough rows to repay putting its columns
// into the block: four panels where the columns are widened (rows of 384:
// 9-15% faster than every row at two to eight threads, which left eight
// threads sixteen chunks to balance, and than the row tiles), every row
// where they are packed (four panels measured no better there).
inline int64_t lanes_chunk_rows(int64_t np, int64_t nrows, int nth) {
    if (nth > 1) {
        return np < lanes_packed_cols_row ? 4 * lanes_panel : nrows;
    }
    return np <= 512 ? 2 * lanes_panel : lanes_panel;
}

struct lanes_packs {
    size_t  np = 0;          // elements a packed row or column: the whole 32s
    bool    packed = false;  // the columns in column packs, else widened as they are
    int64_t rows_pad = 0;    // a plane's rows, whole groups of sixteen
    size_t  block_floats = 0; // floats a thread's block of columns takes
    size_t  rows_bytes = 0, cols_bytes = 0;
    size_t  size() const { return rows_bytes + cols_bytes; }
};

// The columns a thread's block holds now: count from first of the
// activations' plane.
struct lanes_block {
    int64_t plane = -1, first = 0, count = 0;
};

// The packs of a product that takes them on nth threads, else all zero.
lanes_packs lanes_packs_of(const vorn_tensor * node, int nth) {
    const vorn_tensor * src0 = node->src[0];
    const int64_t ncols = node->ne[1] * node->ne[2] * node->ne[3];
    const vorn_lanes_f16_forms * f = vorn_forms().lanes_f16;
    lanes_packs p;
    if (src0->type != VORN_TYPE_F16 || !vorn_form_present(f) || src0->ne[0] < 32 || src0->ne[1] < 16 ||
        ncols < lanes_min_cols || node->nb[1] % sizeof(float) != 0 ||
        !vorn_mul_mat_has_tile(src0->type, ncols)) {
        return p;
    }
    const size_t np = (size_t) (src0->ne[0] & ~(int64_t) 31);
    const int64_t rows_pad = (src0->ne[1] + lanes_group - 1) / lanes_group * lanes_group;
    const size_t rows_bytes = np * sizeof(float) * (size_t) (rows_pad * src0->ne[2] * src0->ne[3]);
    const bool packed = src0->ne[0] >= lanes_packed_cols_row;
    const size_t block_floats = packed ? vorn_lanes_pack_floats((int) src0->ne[0]) * (size_t) (tile_chunk_cols / lanes_col_group)
                                       : vorn_lanes_col_stride((int) src0->ne[0]) * (size_t) tile_chunk_cols;
    const size_t cols_bytes = block_floats * sizeof(float) * (size_t) nth;
    if (rows_bytes + cols_bytes > lanes_max_bytes) {
        return p;
    }
    p.np = np;
    p.packed = packed;
    p.rows_pad = rows_pad;
    p.block_floats = block_floats;
    p.rows_bytes = rows_bytes;
    p.cols_bytes = cols_bytes;
    return p;
}

// This thread's share of the weight rows' panels (all planes): a run of
// whole groups of sixteen rows, the same count for every thread but one
// more for some. Whole panels a thread would leave the threads uneven where
// the panels are few (a 384-row matrix has six: two threads of four did
// twice the others' part while those waited).
void pack_lanes_rows(const vorn_compute_params * params, const vorn_tensor * src0, const lanes_packs & lp, float * prows) {
    const int n = (int) src0->ne[0];
    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t per_plane = lp.rows_pad / lanes_group;
    const int64_t groups = per_plane * ne02 * src0->ne[3];
    const int64_t g0 = params->ith * groups / params->nth, g1 = (params->ith + 1) * groups / params->nth;
    constexpr int64_t per_panel = lanes_panel / lanes_group;
    for (int64_t u = g0; u < g1;) {
        const int64_t plane = u / per_plane, r = (u % per_plane) / per_panel * lanes_panel;
        const int64_t nrows = std::min(lanes_panel, ne01 - r);
        // (a plane's last panel may have fewer groups: the run goes on in the next plane)
        const int64_t first = u % per_plane % per_panel;
        const int64_t last = std::min((nrows + lanes_group - 1) / lanes_group, first + g1 - u);
        const char * x = (const char *) src0->data + (plane % ne02) * src0->nb[2] + (plane / ne02) * src0->nb[3] +
                         r * src0->nb[1];
        vorn_forms().lanes_f16->pack_rows(n, x, src0->nb[1], nrows, first, last, prows + (size_t) (plane * lp.rows_pad + r) * lp.np);
        u += last - first;
    }
}

// This thread's share of the weight rows (all planes) into the copy.
void prepare_weights(const vorn_compute_params * params, const vorn_tensor * src0, char * copy, size_t stride) {
    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t rows = ne01 * ne02 * src0->ne[3];
    const int64_t r0 = params->ith * rows / params->nth;
    const int64_t r1 = (params->ith + 1) * rows / params->nth;
    const size_t row_size = (size_t) src0->ne[0] * sizeof(float);
    for (int64_t r = r0; r < r1; r++) {
        const int64_t i01 = r % ne01, i02 = (r / ne01) % ne02, i03 = r / (ne01 * ne02);
        memcpy(copy + r * stride, (const char *) src0->data + i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3],
               row_size);
    }
}

struct mul_mat_ctx {
    const vorn_tensor * src0;
    const vorn_tensor * src1;
    vorn_tensor *       dst;
    vorn_vec_dot_t      vec_dot;
    enum vorn_type      type;   // src0's
    int64_t             nrc;    // weight rows (and columns) per dot-product call: 1, or 2 for the tiles
    const char *        wdata1; // activations in the partner type
    bool                src1_in_place;
    bool                src1_strided;  // in place and not contiguous: columns found through src1's strides
    size_t              row_size;
    int64_t             r2, r3; // broadcast ratios of the upper planes
    bool                tiled;  // the type's register tiles take the product
    const char *        prepared;        // the weights' copy for the tiles, or null
    size_t              prepared_stride; // bytes between its rows
    lanes_packs         lanes;           // the lanes forms' packs, where the product takes them
    const float *       prows;
    float *             pcols;           // this thread's block
    bool                lanes_rounds;    // the block rounds src1's floats itself: the activations are not converted
    mutable lanes_block packed;          // what the block holds
    const float *       bias;            // added to every output column after the product (a fused ADD), or null
};

// Address of column (i11, i12, i13) of src1 itself, through its strides.
inline const char * src1_column(const mul_mat_ctx & c, int64_t i11, int64_t i12, int64_t i13) {
    const vorn_tensor * s1 = c.src1;
    return (const char *) s1->data + i11 * s1->nb[1] + i12 * s1->nb[2] + i13 * s1->nb[3];
}

// Address of activation column ir1 (i11 + i12 * ne1 + i13 * ne12 * ne1).
inline const char * activation_column(const mul_mat_ctx & c, int64_t i11, int64_t i12, int64_t i13) {
    const vorn_tensor * s1 = c.src1;
    if (c.src1_strided) {
        return src1_column(c, i11, i12, i13);
    }
    return c.wdata1 + (i11 + i12 * s1->ne[1] + i13 * s1->ne[2] * s1->ne[1]) * c.row_size;
}

// Columns [first, first + count) of the activations' plane into this
// thread's block, in column packs of six or widened as they are, unless it
// holds them already (on one thread, the chunks after the first of a column
// range, as the chunks run along the rows; on several, a thread's next chunk
// where it claimed the one after its last in the same range).
void lanes_pack_block(const mul_mat_ctx & c, int64_t plane, int64_t first, int64_t count) {
    lanes_block & b = c.packed;
    if (b.plane == plane && b.first == first && b.count == count) {
        return;
    }
    const int64_t i12 = plane % c.src1->ne[2], i13 = plane / c.src1->ne[2];
    const int n = (int) c.src0->ne[0];
    if (c.lanes.packed) {
        for (int64_t g = 0; g * lanes_col_group < count; g++) {
            const int ncols = (int) std::min(lanes_col_group, count - g * lanes_col_group);
            const char * ys[lanes_col_group];
            for (int k = 0; k < ncols; k++) {
                const int64_t i11 = first + g * lanes_col_group + k;
                ys[k] = c.lanes_rounds ? src1_column(c, i11, i12, i13) : activation_column(c, i11, i12, i13);
            }
            vorn_forms().lanes_f16->pack_cols(n, ys, c.lanes_rounds, ncols, c.pcols + (size_t) g * vorn_lanes_pack_floats(n));
        }
        b = {plane, first, count};
        return;
    }
    const size_t cs = vorn_lanes_col_stride(n);
    for (int64_t k = 0; k < count; k++) {
        if (c.lanes_rounds) {
            vorn_forms().lanes_f16->round_cols((int) c.lanes.np, (const float *) src1_column(c, first + k, i12, i13),
                                             c.pcols + k * cs);
        } else {
            vorn_cpu_fp16_to_fp32((const vorn_fp16_t *) activation_column(c, first + k, i12, i13), c.pcols + k * cs,
                                  (int64_t) c.lanes.np);
        }
    }
    b = {plane, first, count};
}

// One 16 x 16 block through the type's register tiles, when it has them:
// columns that share a weight plane go together.
bool mul_mat_block_tiled(const mul_mat_ctx & c, int64_t ir0, int64_t ir0_end, int64_t ir1, int64_t ir1_end) {
    const vorn_tensor * src0 = c.src0;
    const vorn_tensor * dst  = c.dst;
    const int64_t ne12 = c.src1->ne[2];
    const int64_t ne1  = dst->ne[1];

    const char * xs[16];
    const char * ys[16];
    char *       ds[16];
    int64_t nc = 0;
    for (int64_t j = ir1; j < ir1_end; j++, nc++) {
        const int64_t i13 = j / (ne12 * ne1);
        const int64_t i12 = (j - i13 * ne12 * ne1) / ne1;
        const int64_t i11 = j - i13 * ne12 * ne1 - i12 * ne1;
        xs[nc] = (const char *) src0->data + (i12 / c.r2) * src0->nb[2] + (i13 / c.r3) * src0->nb[3] + ir0 * src0->nb[1];
        ys[nc] = activation_column(c, i11, i12, i13);
        ds[nc] = (char *) dst->data + i11 * dst->nb[1] + i12 * dst->nb[2] + i13 * dst->nb[3];
    }

    float block[16 * 16];
    for (int64_t c0 = 0; c0 < nc;) {
        int64_t c1 = c0 + 1;
        while (c1 < nc && xs[c1] == xs[c0]) {
            c1++;
        }
        if (!vorn_mul_mat_tile(c.type, (int) src0->ne[0], xs[c0], src0->nb[1], ir0_end - ir0, ys + c0, c1 - c0,
                               block + c0 * 16, 16)) {
            return false;
        }
        c0 = c1;
    }
    for (int64_t k = 0; k < nc; k++) {
        memcpy(ds[k] + ir0 * sizeof(float), block + k * 16, (size_t) (ir0_end - ir0) * sizeof(float));
    }
    return true;
}

// Whether the lanes tiles add the bias as they store their sums: only
// where the rows have no elements past the whole 32s, whose tails are added
// after the sums are stored (the bias then goes on after them).
bool lanes_add_bias(const mul_mat_ctx & c) {
    return c.lanes.np > 0 && c.lanes.np == (size_t) c.src0->ne[0];
}

// A chunk through the type's register tiles: the column pointers worked out
// once, columns of one plane handed to the tile together with the output's
// column stride, so results land in place. False (nothing written) where
// the output's columns are not whole floats apart.
bool mul_mat_chunk_tiled(const mul_mat_ctx & c, int64_t ir0_start, int64_t ir0_end, int64_t ir1_start, int64_t ir1_end) {
    const vorn_tensor * src0 = c.src0;
    const vorn_tensor * dst  = c.dst;
    if (dst->nb[1] % sizeof(float) != 0) {
        return false;
    }
    const int64_t ne12 = c.src1->ne[2];
    const int64_t ne1  = dst->ne[1];
    const int64_t ldo  = (int64_t) (dst->nb[1] / sizeof(float));

    const char * ys[tile_chunk_cols];
    for (int64_t j0 = ir1_start; j0 < ir1_end;) {
        const int64_t i13 = j0 / (ne12 * ne1);
        const int64_t i12 = (j0 - i13 * ne12 * ne1) / ne1;
        const int64_t i11 = j0 - i13 * ne12 * ne1 - i12 * ne1;
        // the rest of this plane's columns, at most a pointer array's worth
        const int64_t nc = std::min({ir1_end - j0, ne1 - i11, tile_chunk_cols});
        for (int64_t k = 0; k < nc; k++) {
            ys[k] = activation_column(c, i11 + k, i12, i13);
        }
        float * out = (float *) ((char *) dst->data + i11 * dst->nb[1] + i12 * dst->nb[2] + i13 * dst->nb[3]) + ir0_start;
        const int64_t nr = ir0_end - ir0_start;
        const char * x = (const char *) src0->data + (i12 / c.r2) * src0->nb[2] + (i13 / c.r3) * src0->nb[3] +
                         ir0_start * src0->nb[1];
        size_t bx = src0->nb[1];
        if (c.lanes.np > 0) {
            const int64_t plane = (i13 / c.r3) * src0->ne[2] + i12 / c.r2;
            const float * prows = c.prows + (size_t) (plane * c.lanes.rows_pad + ir0_start) * c.lanes.np;
            lanes_pack_block(c, i13 * ne12 + i12, i11, nc);
            // (where the block rounded the floats, ys point into scratch never
            // written; the tile reads them only for elements past the whole
            // 32s, and there are none then)
            vorn_forms().lanes_f16->tile((int) src0->ne[0], prows, nr, c.pcols, c.lanes.packed, nc, x, bx, ys, out, ldo,
                                         c.bias != nullptr && lanes_add_bias(c) ? c.bias + ir0_start : nullptr);
            j0 += nc;
            continue;
        }
        if (c.prepared != nullptr) {
            const int64_t row = ((i13 / c.r3) * src0->ne[2] + i12 / c.r2) * src0->ne[1] + ir0_start;
            x = c.prepared + row * c.prepared_stride;
            bx = c.prepared_stride;
        }
        if (!vorn_mul_mat_tile(c.type, (int) src0->ne[0], x, bx, nr, ys, nc, out, ldo) &&
            !(nc == 1 && vorn_mul_mat_rows(c.type, (int) src0->ne[0], out, nr, x, bx, ys[0]))) {
            return false;
        }
        j0 += nc;
    }
    return true;
}

// A chunk of the product; whether its outputs hold the bias (the lanes
// tiles add it as they store their sums where the rows have no tails).
bool mul_mat_chunk(const mul_mat_ctx & c, int64_t ir0_start, int64_t ir0_end, int64_t ir1_start, int64_t ir1_end) {
    if (ir0_start >= ir0_end || ir1_start >= ir1_end) {
        return true;
    }
    if (c.tiled && mul_mat_chunk_tiled(c, ir0_start, ir0_end, ir1_start, ir1_end)) {
        return lanes_add_bias(c);
    }
    const vorn_tensor * src0 = c.src0;
    const vorn_tensor * src1 = c.src1;
    vorn_tensor *       dst  = c.dst;

    const int64_t ne00 = src0->ne[0];
    const int64_t ne12 = src1->ne[2];
    const int64_t ne1 = dst->ne[1];
    const size_t nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];

    // Chosen once per product from its whole shape, never per chunk: the tile
    // groups its float sums otherwise than the single product, and chunks
    // (hence their extents) depend on the thread count.
    const int64_t nrc = c.nrc;
    VORN_ASSERT(nrc == 1 || ((ir0_end - ir0_start) % 2 == 0 && (ir1_end - ir1_start) % 2 == 0));
    const size_t col_stride = c.src1_strided ? src1->nb[1] : c.row_size;

    const int64_t blck_0 = 16;
    const int64_t blck_1 = 16;
    float tmp[32];

    for (int64_t iir1 = ir1_start; iir1 < ir1_end; iir1 += blck_1) {
        for (int64_t iir0 = ir0_start; iir0 < ir0_end; iir0 += blck_0) {
            const int64_t ir0_lim = std::min(iir0 + blck_0, ir0_end);
            // (tiles whose chunk could not write in place: the output's columns
            // are not whole floats apart)
            if (c.tiled && mul_mat_block_tiled(c, iir0, ir0_lim, iir1, std::min(iir1 + blck_1, ir1_end))) {
                continue;
            }
            for (int64_t ir1 = iir1; ir1 < iir1 + blck_1 && ir1 < ir1_end; ir1 += nrc) {
                const int64_t i13 = ir1 / (ne12 * ne1);
                const int64_t i12 = (ir1 - i13 * ne12 * ne1) / ne1;
                const int64_t i11 = ir1 - i13 * ne12 * ne1 - i12 * ne1;

                const char * x = (const char *) src0->data + (i12 / c.r2) * nb02 + (i13 / c.r3) * nb03;
                const char * y = activation_column(c, i11, i12, i13);

                if (nrc == 1 && vorn_mul_mat_rows(c.type, (int) ne00, tmp, ir0_lim - iir0,
                                                  x + iir0 * nb01, nb01, y)) {
                    // the whole block column at once
                } else {
                    for (int64_t ir0 = iir0; ir0 < ir0_lim; ir0 += nrc) {
                        c.vec_dot((int) ne00, &tmp[ir0 - iir0], nrc > 1 ? 16 : 0, x + ir0 * nb01, nrc > 1 ? nb01 : 0,
                                  y, nrc > 1 ? col_stride : 0, (int) nrc);
                    }
                }

                for (int64_t cn = 0; cn < nrc; cn++) {
                    const int64_t j   = ir1 + cn;
                    const int64_t j13 = j / (ne12 * ne1);
                    const int64_t j12 = (j - j13 * ne12 * ne1) / ne1;
                    const int64_t j11 = j - j13 * ne12 * ne1 - j12 * ne1;
                    char * d = (char *) dst->data + j11 * dst->nb[1] + j12 * dst->nb[2] + j13 * dst->nb[3];
                    memcpy(d + iir0 * sizeof(float), tmp + cn * 16, (size_t) (ir0_lim - iir0) * sizeof(float));
                }
            }
        }
    }
    return false;
}

// Converts this thread's share of the activations into the partner type:
// whole rows where there are rows enough for every thread, else a share of
// every row (a share of each of many rows is a call per row for a few
// elements, and neighbouring threads writing the same cache lines).
void convert_activations(const vorn_compute_params * params, const vorn_tensor * src1, enum vorn_type vdt, char * wdata) {
    VORN_ASSERT(src1->type == VORN_TYPE_F32);
    vorn_from_float_t from_float = vorn_get_type_traits_cpu(vdt)->from_float;
    VORN_ASSERT(from_float != NULL);

    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t bs    = vorn_blck_size(vdt);
    const size_t  tsize = vorn_type_size(vdt);
    const int64_t nblk  = ne10 / bs;
    const size_t  row_size = vorn_row_size(vdt, ne10);
    const int64_t nrows = ne11 * ne12 * ne13;
    const bool    by_rows = nrows >= 4 * (int64_t) params->nth;
    const int64_t b0 = by_rows ? 0 : params->ith * nblk / params->nth;
    const int64_t b1 = by_rows ? nblk : (params->ith + 1) * nblk / params->nth;
    const int64_t r0 = by_rows ? params->ith * nrows / params->nth : 0;
    const int64_t r1 = by_rows ? (params->ith + 1) * nrows / params->nth : nrows;
    if (b0 >= b1) {
        return;
    }
    const size_t nb10 = src1->nb[0];
    for (int64_t i13 = 0; i13 < ne13; i13++) {
        for (int64_t i12 = 0; i12 < ne12; i12++) {
            for (int64_t i11 = 0; i11 < ne11; i11++) {
                const int64_t row = i11 + i12 * ne11 + i13 * ne12 * ne11;
                if (row < r0 || row >= r1) {
                    continue;
                }
                const char * xr = (const char *) src1->data + i11 * src1->nb[1] + i12 * src1->nb[2] + i13 * src1->nb[3];
                char * y = wdata + (i11 + i12 * ne11 + i13 * ne12 * ne11) * row_size;
                if (nb10 == sizeof(float)) {
                    from_float((const float *) xr + b0 * bs, y + b0 * tsize, (b1 - b0) * bs);
                    continue;
                }
                // Elements apart (a transposed view): gathered a few blocks at a time.
                float piece[256];
                const int64_t per = std::max<int64_t>(1, 256 / bs);
                for (int64_t blk = b0; blk < b1; blk += per) {
                    const int64_t nb = std::min(per, b1 - blk);
                    for (int64_t j = 0; j < nb * bs; j++) {
                        memcpy(&piece[j], xr + (blk * bs + j) * nb10, sizeof(float));
                    }
                    from_float(piece, y + blk * tsize, nb * bs);
                }
            }
        }
    }
}

// Copies this thread's share of activations already in the partner type but
// with elements apart (a transposed view) into packed rows.
void gather_activations(const vorn_compute_params * params, const vorn_tensor * src1, char * wdata) {
    const size_t ts = vorn_type_size(src1->type);
    VORN_ASSERT(vorn_blck_size(src1->type) == 1);
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t b0 = params->ith * ne10 / params->nth;
    const int64_t b1 = (params->ith + 1) * ne10 / params->nth;
    const size_t row_size = vorn_row_size(src1->type, ne10);
    for (int64_t i13 = 0; i13 < ne13; i13++) {
        for (int64_t i12 = 0; i12 < ne12; i12++) {
            for (int64_t i11 = 0; i11 < ne11; i11++) {
                const char * xr = (const char *) src1->data + i11 * src1->nb[1] + i12 * src1->nb[2] + i13 * src1->nb[3];
                char * y = wdata + (i11 + i12 * ne11 + i13 * ne12 * ne11) * row_size;
                for (int64_t i = b0; i < b1; i++) {
                    memcpy(y + i * ts, xr + i * src1->nb[0], ts);
                }
            }
        }
    }
}

// Activations are read where they are only in the partner type with their
// elements side by side; anything else goes through the scratch.
bool activations_in_place(const vorn_tensor * src1, enum vorn_type vdt) {
    return src1->type == vdt && src1->nb[0] == vorn_type_size(src1->type);
}

// The activations' share of the scratch, before the weights' copy.
size_t activations_size(const vorn_tensor * node) {
    const vorn_type vdt = vorn_get_type_traits_cpu(node->src[0]->type)->vec_dot_type;
    return !activations_in_place(node->src[1], vdt) ? vorn_row_size(vdt, vorn_nelements(node->src[1])) : 0;
}

// Where the weights' copy starts: after the activations, on a cache line.
char * prepared_weights_at(void * wdata, const vorn_tensor * node) {
    const uintptr_t p = (uintptr_t) wdata + activations_size(node);
    return (char *) ((p + 63) & ~(uintptr_t) 63);
}

// A chunk's outputs plus the bias, while they are still in the cache, as
// the ADD after the product adds it: its vdsp call, the bias first.
void add_bias(const mul_mat_ctx & c, const chunk_range & r) {
    const vorn_tensor * dst = c.dst;
    for (int64_t j = r.ir1_start; j < r.ir1_end; j++) {
        float * col = (float *) ((char *) dst->data + j * dst->nb[1]) + r.ir0_start;
        vorn_vdsp_vadd(c.bias + r.ir0_start, 1, col, 1, col, 1, (vorn_vdsp_length) (r.ir0_end - r.ir0_start));
    }
}

// The product into dst, and where bias is given (a plain matrix, one
// value a row of it) that bias added to each output column.
void mul_mat_compute(const vorn_compute_params * params, vorn_tensor * dst, const float * bias) {
    if (vorn_op_params_get<vorn_mul_mat_params>(dst).hint == VORN_MUL_MAT_HINT_FWHT && !params->use_ref) {
        vorn_compute_forward_fwht(params, dst);
        return;
    }

    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * src1 = dst->src[1];

    vorn_mul_mat_check_layout(dst, "nb00 == vorn_type_size(src0->type)", false);
    const int64_t ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];

    const vorn_type_traits_cpu * traits = vorn_get_type_traits_cpu(src0->type);
    const vorn_vec_dot_t vec_dot = traits->vec_dot;
    // Types the CPU cannot multiply stop here rather than through a null call.
    VORN_ASSERT(vec_dot != NULL);
    const enum vorn_type vdt = traits->vec_dot_type;

    mul_mat_ctx c;
    c.src0 = src0;
    c.src1 = src1;
    c.dst  = dst;
    c.vec_dot = vec_dot;
    c.type = src0->type;
    c.row_size = vorn_row_size(vdt, src1->ne[0]);
    c.src1_in_place = activations_in_place(src1, vdt);
    c.src1_strided = c.src1_in_place && !vorn_is_contiguous(src1);
    c.wdata1 = c.src1_in_place ? (const char *) src1->data : (const char *) params->wdata;
    c.r2 = ne12 / ne02;
    c.r3 = ne13 / ne03;
    c.bias = bias;
    const mul_mat_path path = choose_path(traits, src0, src1, ne1 * ne2 * ne3);
    c.nrc = path == mul_mat_path::pairs ? 2 : 1;
    c.tiled = path == mul_mat_path::tiles;

    c.lanes = c.tiled ? lanes_packs_of(dst, params->nth) : lanes_packs();
    c.prows = nullptr;
    c.pcols = nullptr;
    char * packs = prepared_weights_at(params->wdata, dst);
    if (c.lanes.np > 0 && params->wsize < (size_t) (packs - (char *) params->wdata) + c.lanes.size()) {
        // planned for more threads than run it: no room, the row tiles take it
        c.lanes = lanes_packs();
    }
    // Where every element is in whole 32s and the floats' rows lie in order,
    // the block rounds each chunk's columns as it takes them, and the
    // activations' pass through the scratch, and back, is left out.
    c.lanes_rounds = c.lanes.np > 0 && src1->type == VORN_TYPE_F32 && src1->nb[0] == sizeof(float) &&
                     (int64_t) c.lanes.np == src1->ne[0];
    // The preparation: this slice's share of the activations in the
    // partner type, of the weights' prepared copy and of their packed rows.
    const bool prepare = params->pass != VORN_PASS_WORK;
    if (prepare && !c.src1_in_place && !c.lanes_rounds) {
        if (src1->type == vdt) {
            gather_activations(params, src1, (char *) params->wdata);
        } else {
            convert_activations(params, src1, vdt, (char *) params->wdata);
        }
    }
    const size_t prepared_size = c.tiled ? prepared_weights_size(dst) : 0;
    c.prepared = nullptr;
    c.prepared_stride = prepared_stride(src0->ne[0]);
    if (prepared_size > 0) {
        char * copy = prepared_weights_at(params->wdata, dst);
        VORN_ASSERT(params->wsize >= (size_t) (copy - (char *) params->wdata) + prepared_size);
        if (prepare) {
            prepare_weights(params, src0, copy, c.prepared_stride);
        }
        c.prepared = copy;
    }
    if (c.lanes.np > 0) {
        c.prows = (const float *) packs;
        c.pcols = (float *) (packs + c.lanes.rows_bytes) + (size_t) params->ith * c.lanes.block_floats;
        if (prepare) {
            pack_lanes_rows(params, src0, c.lanes, (float *) c.prows);
        }
    }
    if (params->pass == VORN_PASS_PREPARE) {
        return;
    }
    if (params->pass == VORN_PASS_WHOLE) {
        if (params->ith == 0) {
            vorn_threadpool_chunk_set(params->threadpool, params->nth);
        }
        vorn_barrier(params->threadpool);
    }

    const int64_t nr0 = ne0;
    const int64_t nr1 = ne1 * ne2 * ne3;
    const bool few = c.lanes.np == 0 && (vorn_is_quantized(c.type) || c.type == VORN_TYPE_F16) && nr1 <= tile_few_cols;
    chunking ch = c.tiled ? chunking(nr0, nr1, params->nth, c.lanes.np > 0 ? lanes_chunk_rows((int64_t) c.lanes.np, nr0, params->nth) : few ? tile_few_chunk_rows : tile_chunk_rows, tile_chunk_cols, false,
                                     c.lanes.np > 0 ? lanes_panel : few ? tile_few_align : 1, c.lanes.np > 0 ? lanes_col_group : 1)
                          : chunking(nr0, nr1, params->nth, 16, 16, c.nrc == 2);
    if (c.lanes.np > 0 && params->nth > 1) {
        ch.finish_finely(lanes_fine_blocks, lanes_panel);
    }
    // A quantised tile's chunk is written, then read again for the bias:
    // with the chunks along the rows, two threads wrote and read back
    // neighbouring rows of the same columns at once, and on two threads the
    // bias took twice its one-thread time
    // (demo q8_0 encoder, profiled samples of the bias: 784-832 -> 391-395
    // per 30 windows, the tiles' unchanged). The bits do not depend on the
    // order.
    if (c.tiled && c.lanes.np == 0 && !few && vorn_is_quantized(c.type)) {
        ch.claim_columns_first();
    }
    const int64_t nchunk = ch.count();
    if (params->ith >= nchunk) {
        return;
    }
    int64_t current = params->ith;
    while (current < nchunk) {
        const chunk_range r = ch.at(current);
        if (!mul_mat_chunk(c, r.ir0_start, r.ir0_end, r.ir1_start, r.ir1_end) && c.bias != nullptr) {
            add_bias(c, r);
        }
        if (nchunk <= params->nth) {
            break;
        }
        current = vorn_threadpool_chunk_add(params->threadpool, 1);
    }
}

// A product followed by the ADD of a bias, one value a row, to each of its
// columns (a layer's y = W x + b): the run adds the bias to each chunk as
// it is computed, instead of a pass over the whole result after it. Only
// for a plain matrix whose result no one else reads, the sum lying as the
// product's would (it may be the product's own memory) and apart from
// every operand, and nodes that no extra buffer type takes.
int mul_mat_bias_extent(const vorn_cgraph * cgraph, int i) {
    const vorn_tensor * mm = cgraph->nodes[i];
    // (a one-row result the ADD takes as a scalar, the product first)
    if (mm->op != VORN_OP_MUL_MAT || mm->type != VORN_TYPE_F32 || mm->nb[0] != sizeof(float) || mm->ne[0] < 2 ||
        mm->ne[2] != 1 || mm->ne[3] != 1 || vorn_op_params_get<vorn_mul_mat_params>(mm).hint == VORN_MUL_MAT_HINT_FWHT ||
        vorn_cpu_extra_claims(mm) || !vorn_cpu_fusable_link(cgraph, i)) {
        return 0;
    }
    const vorn_tensor * add = cgraph->nodes[i + 1];
    if (add->op != VORN_OP_ADD || add->src[0] != mm || add->type != VORN_TYPE_F32) {
        return 0;
    }
    const vorn_tensor * b = add->src[1];
    if (b->type != VORN_TYPE_F32 || b->ne[0] != mm->ne[0] || vorn_nelements(b) != b->ne[0] || b->nb[0] != sizeof(float)) {
        return 0;
    }
    for (int d = 0; d < VORN_MAX_DIMS; d++) {
        if (add->ne[d] != mm->ne[d] || add->nb[d] != mm->nb[d]) {
            return 0;
        }
    }
    if (vorn_cpu_tensors_overlap(add, mm->src[0]) || vorn_cpu_tensors_overlap(add, mm->src[1]) ||
        vorn_cpu_tensors_overlap(add, b)) {
        return 0;
    }
    return 1;
}

// The product written where the sum goes: a copy of its node pointing there.
void mul_mat_bias_compute(const vorn_compute_params * params, vorn_tensor * const * nodes, int) {
    vorn_tensor out = *nodes[0];
    out.data = nodes[1]->data;
    mul_mat_compute(params, &out, (const float *) nodes[1]->src[1]->data);
}

} // namespace

void vorn_compute_forward_mul_mat(const vorn_compute_params * params, vorn_tensor * dst) {
    mul_mat_compute(params, dst, nullptr);
}

const vorn_cpu_fusion vorn_cpu_fusion_mul_mat_bias = {mul_mat_bias_extent, mul_mat_bias_compute, VORN_SLICES_TWO_PASSES};

namespace {

// Whether the preparation of product `node` on nth threads leaves the
// weights alone (no weights' copy, no packs): at most the activations'
// conversion into the start of the scratch.
bool prepares_no_weights(const vorn_tensor * node, int nth) {
    if (node->op != VORN_OP_MUL_MAT || vorn_op_params_get<vorn_mul_mat_params>(node).hint == VORN_MUL_MAT_HINT_FWHT ||
        vorn_cpu_extra_claims(node)) {
        return false;
    }
    const vorn_type_traits_cpu * traits = vorn_get_type_traits_cpu(node->src[0]->type);
    if (traits->vec_dot == nullptr) {
        return false;
    }
    const bool tiled = choose_path(traits, node->src[0], node->src[1], node->ne[1] * node->ne[2] * node->ne[3]) ==
                       mul_mat_path::tiles;
    return !tiled || (prepared_weights_size(node) == 0 && lanes_packs_of(node, nth).np == 0);
}

// Whether the preparation of product `node` on nth threads is its
// activations' conversion into the start of the scratch and nothing more
// (no weights' copy, no packs): what a product before it may have done.
bool prepares_activations_only(const vorn_tensor * node, int nth) {
    if (!prepares_no_weights(node, nth)) {
        return false;
    }
    const vorn_type_traits_cpu * traits = vorn_get_type_traits_cpu(node->src[0]->type);
    return !activations_in_place(node->src[1], traits->vec_dot_type);
}

} // namespace

// Activation columns up to which one thread prepares a product for all.
// Converting a decoder step's few columns takes well under a microsecond;
// shared, it was a step of its own, and the threads' handover of it cost
// more than the conversion.
#define VORN_PREPARE_ALONE_MAX_COLS 8

bool vorn_mul_mat_prepare_alone(const vorn_tensor * node, int nth) {
    const vorn_tensor * src1 = node->op == VORN_OP_MUL_MAT ? node->src[1] : nullptr;
    return src1 != nullptr && src1->ne[1] * src1->ne[2] * src1->ne[3] <= VORN_PREPARE_ALONE_MAX_COLS &&
           vorn_nelements(src1) <= VORN_SOLO_MAX_ELEMENTS && prepares_no_weights(node, nth) &&
           prepares_no_weights(node, 1);
}

bool vorn_mul_mat_activations_from(const vorn_tensor * earlier, const vorn_tensor * node, int nth) {
    return earlier->src[1] == node->src[1] && prepares_activations_only(earlier, nth) &&
           prepares_activations_only(node, nth) &&
           vorn_get_type_traits_cpu(earlier->src[0]->type)->vec_dot_type ==
               vorn_get_type_traits_cpu(node->src[0]->type)->vec_dot_type;
}

// ---------------------------------------------------------------- expert-routed product

namespace {

struct mmid_row_mapping {
    int32_t i1; // slot id
    int32_t i2; // token
};

uintptr_t align_up(uintptr_t p, uintptr_t a) {
    return (p + a - 1) & ~(a - 1);
}

// Where the expert-routed product keeps its pieces in the shared scratch,
// from its start `base`: the activations converted to the partner type (when
// they need converting), the per-expert row counts, the per-expert row
// lists, and one cache line per expert for its chunk counter. The planner
// sizes the scratch from the same layout at the worst alignment.
struct mmid_scratch {
    uintptr_t counts, rows, counters, end;
};

mmid_scratch mmid_layout(const vorn_tensor * node, uintptr_t base) {
    const vorn_tensor * src1 = node->src[1];
    const vorn_tensor * ids  = node->src[2];
    const enum vorn_type vdt = vorn_get_type_traits_cpu(node->src[0]->type)->vec_dot_type;
    const uintptr_t n_as = (uintptr_t) node->src[0]->ne[2];
    mmid_scratch l;
    uintptr_t cur = align_up(base, 8);
    if (src1->type != vdt) {
        cur += vorn_row_size(vdt, vorn_nelements(src1));
    }
    // quantised rows end anywhere (34-byte q8_0 blocks): the counts are int64
    cur = align_up(cur, 8);
    l.counts = cur;
    cur += sizeof(int64_t) * n_as;
    l.rows = cur;
    cur += sizeof(mmid_row_mapping) * n_as * (uintptr_t) ids->ne[0] * (uintptr_t) ids->ne[1];
    cur = align_up(cur, 64);
    l.counters = cur;
    l.end = cur + 64 * n_as;
    return l;
}

} // namespace

void vorn_compute_forward_mul_mat_id(const vorn_compute_params * params, vorn_tensor * dst) {
    const vorn_tensor * src0 = dst->src[0];
    const vorn_tensor * src1 = dst->src[1];
    const vorn_tensor * ids  = dst->src[2];

    const enum vorn_type type = src0->type;
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t ne11 = src1->ne[1];
    const size_t nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2];
    const size_t nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    VORN_ASSERT(nb00 == vorn_type_size(type));
    VORN_ASSERT(nb10 == vorn_type_size(src1->type));
    VORN_ASSERT(nb0 == sizeof(float));
    VORN_ASSERT(nb0 <= nb1);
    VORN_ASSERT(nb1 <= nb2);
    VORN_ASSERT(nb2 <= nb3);

    const vorn_type_traits_cpu * traits = vorn_get_type_traits_cpu(type);
    const vorn_vec_dot_t vec_dot = traits->vec_dot;
    VORN_ASSERT(vec_dot != NULL);
    const enum vorn_type vdt = traits->vec_dot_type;

    const int64_t n_as   = ne02;
    const int64_t n_ids  = ids->ne[0];
    const int64_t n_tok  = ids->ne[1];
    const bool    convert = src1->type != vdt;
    const size_t  row_size = vorn_row_size(vdt, src1->ne[0]);

    const mmid_scratch layout = mmid_layout(dst, (uintptr_t) params->wdata);
    int64_t * counts = (int64_t *) layout.counts;
    mmid_row_mapping * rows = (mmid_row_mapping *) layout.rows;
    char * counters = (char *) layout.counters;
    VORN_ASSERT_AS(params->wsize >= (size_t) (layout.end - (uintptr_t) params->wdata),
                   "params->wsize >= (size_t)((char *) wdata_cur - (char *) params->wdata)");

    if (convert) {
        convert_activations(params, src1, vdt, (char *) params->wdata);
    }
    const char * act = convert ? (const char *) params->wdata : (const char *) src1->data;
    const bool act_packed = convert || vorn_is_contiguous(src1);

    if (params->ith == 0) {
        memset(counts, 0, sizeof(int64_t) * n_as);
        for (int64_t t = 0; t < n_tok; t++) {
            for (int64_t id = 0; id < n_ids; id++) {
                const int32_t e = *(const int32_t *) ((const char *) ids->data + id * ids->nb[0] + t * ids->nb[1]);
                // an out-of-range expert would write past the row lists
                VORN_ASSERT(e >= 0 && e < n_as);
                rows[e * n_ids * n_tok + counts[e]] = { (int32_t) id, (int32_t) t };
                counts[e] += 1;
            }
        }
    }
    for (int64_t e = params->ith; e < n_as; e += params->nth) {
        __atomic_store_n((int32_t *) (counters + 64 * e), params->nth, __ATOMIC_RELEASE);
    }
    vorn_barrier(params->threadpool);

    float tmp[16];
    for (int64_t e = 0; e < n_as; e++) {
        const int64_t cne1 = counts[e];
        if (cne1 == 0) {
            continue;
        }
        const chunking ch(ne01, cne1, params->nth);
        const int64_t nchunk = ch.count();
        if (params->ith >= nchunk) {
            continue;
        }
        const mmid_row_mapping * list = rows + e * n_ids * n_tok;
        const char * w = (const char *) src0->data + e * nb02;
        int64_t current = params->ith;
        while (current < nchunk) {
            const chunk_range r = ch.at(current);
            const int64_t ir0_start = r.ir0_start, ir0_end = r.ir0_end;
            const int64_t ir1_start = r.ir1_start, ir1_end = r.ir1_end;
            for (int64_t iir1 = ir1_start; iir1 < ir1_end; iir1 += 16) {
                for (int64_t iir0 = ir0_start; iir0 < ir0_end; iir0 += 16) {
                    const int64_t ir0_lim = std::min(iir0 + 16, ir0_end);
                    for (int64_t ir1 = iir1; ir1 < iir1 + 16 && ir1 < ir1_end; ir1++) {
                        const int64_t id = list[ir1].i1;
                        const int64_t t  = list[ir1].i2;
                        const int64_t i11 = id % ne11;
                        const char * y = act_packed ? act + (i11 + t * ne11) * row_size
                                                    : act + i11 * nb11 + t * nb12;
                        for (int64_t ir0 = iir0; ir0 < ir0_lim; ir0++) {
                            vec_dot((int) ne00, &tmp[ir0 - iir0], 0, w + ir0 * nb01, 0, y, 0, 1);
                        }
                        char * d = (char *) dst->data + id * nb1 + t * nb2;
                        memcpy(d + iir0 * sizeof(float), tmp, (size_t) (ir0_lim - iir0) * sizeof(float));
                    }
                }
            }
            if (nchunk <= params->nth) {
                break;
            }
            current = __atomic_fetch_add((int32_t *) (counters + 64 * e), 1, __ATOMIC_RELAXED);
        }
    }
}

// ---------------------------------------------------------------- operator records

// Activations not already in the weight type's partner type are converted
// into the scratch once per product; after them, on a cache line, the
// weights' copy or the lanes forms' packs where the product takes them (the
// packs on the thread count it runs with).
static size_t mul_mat_work_size(const vorn_tensor * node, int n_tasks, int) {
    const size_t copy = prepared_weights_size(node) + lanes_packs_of(node, n_tasks).size();
    return activations_size(node) + (copy > 0 ? 63 + copy : 0);
}

// The layout from an unaligned start, plus the most its two alignments add.
static size_t mul_mat_id_work_size(const vorn_tensor * node, int, int) {
    return (size_t) mmid_layout(node, 0).end + 8 + 64;
}

// Both kernels need the weight type's dot product, and take the activations
// as they are only in its partner type or in F32.
static bool mul_mat_supports(const vorn_tensor * node) {
    const vorn_type_traits_cpu * traits = vorn_get_type_traits_cpu(node->src[0]->type);
    const vorn_tensor * src1 = node->src[1];
    // activations whose elements lie apart are gathered element by element
    const bool gatherable = src1->nb[0] == vorn_type_size(src1->type) || vorn_blck_size(src1->type) == 1;
    return traits->vec_dot != nullptr && (src1->type == VORN_TYPE_F32 || src1->type == traits->vec_dot_type) && gatherable;
}

// Multiply-adds up to which a product is computed by thread 0 alone: every
// output is its row's dot product whichever rows a chunk holds, so the bits
// do not depend on the split. A 256 x 256 half matrix (128 KB) takes a few
// microseconds, about what a barrier costs; the decoder step's 256 x 1024
// and 512 x 512 products, alone up to 262144, were shared at once 7-30%
// faster on two threads (demo, base-size model). Quantised weights too
// (the same matrix in q8_0 or q4_0 is smaller still): shared, each of a
// decoder layer's six small products cost two handovers, and a quantised
// demo decoder step on four threads took as long as the half one, where on
// one thread it is faster. Weights an extra buffer type claims (repacked
// rows) keep to its kernels' own split.
#define VORN_SOLO_MAX_PRODUCT 65536
static bool mul_mat_solo(const vorn_tensor * node) {
    const vorn_type type = node->src[0]->type;
    const bool plain = type == VORN_TYPE_F32 || type == VORN_TYPE_F16 ||
                       (vorn_is_quantized(type) && !vorn_cpu_extra_claims(node));
    return plain && vorn_nelements(node->src[0]) * node->ne[1] * node->ne[2] * node->ne[3] <= VORN_SOLO_MAX_PRODUCT;
}

VORN_CPU_OP(mul_mat) = {vorn_compute_forward_mul_mat, nullptr, mul_mat_work_size, mul_mat_supports, mul_mat_solo,
                         VORN_SLICES_TWO_PASSES};
VORN_CPU_OP(mul_mat_id) = {vorn_compute_forward_mul_mat_id, nullptr, mul_mat_id_work_size, mul_mat_supports};
