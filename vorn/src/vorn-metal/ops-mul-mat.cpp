// Encoders and pipeline getters of the matrix products: the choice among
// the matrix-vector, small-batch matrix-vector and tiled matrix-matrix
// kernels, and the indexed (expert) product with its row-map pass.

#include "op-table.h"
#include "vorn-ops.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace {


bool is_plain(enum vorn_type t) { return t == VORN_TYPE_F32 || t == VORN_TYPE_F16 || t == VORN_TYPE_BF16; }

// Consulted only by the small-batch test, where these types need a larger batch than the others
// before the batched kernel is used.
bool is_k_quant(enum vorn_type t) {
    return t == VORN_TYPE_Q2_K || t == VORN_TYPE_Q3_K || t == VORN_TYPE_Q4_K || t == VORN_TYPE_Q5_K || t == VORN_TYPE_Q6_K;
}

// Matrix-vector launch parameters of a weight type; false for a type
// without a kernel.
struct mv_params {
    // nsg is the number of simdgroups in a threadgroup, nr0 a count of weight rows whose reach
    // depends on the type (see mv_rows_per_group), and smem the threadgroup memory in bytes, where
    // 0 means none is set.
    int nsg;
    int nr0;
    int smem;
};

// Serves two purposes: mv_choice takes the values, while operands_supported uses only the return
// value to learn whether a type has a kernel. Adding a type here therefore also makes the device
// accept it. On false, `p` is left unwritten.
bool mv_params_of(enum vorn_type t, mv_params & p) {
    switch (t) {
        case VORN_TYPE_Q4_0: p = {N_SG_Q4_0, N_R0_Q4_0, 0}; return true;
        case VORN_TYPE_Q4_1: p = {N_SG_Q4_1, N_R0_Q4_1, 0}; return true;
        case VORN_TYPE_Q5_0: p = {N_SG_Q5_0, N_R0_Q5_0, 0}; return true;
        case VORN_TYPE_Q5_1: p = {N_SG_Q5_1, N_R0_Q5_1, 0}; return true;
        case VORN_TYPE_Q8_0: p = {N_SG_Q8_0, N_R0_Q8_0, 256}; return true;
        case VORN_TYPE_Q2_K: p = {N_SG_Q2_K, N_R0_Q2_K, 0}; return true;
        case VORN_TYPE_Q3_K: p = {N_SG_Q3_K, N_R0_Q3_K, 0}; return true;
        case VORN_TYPE_Q4_K: p = {N_SG_Q4_K, N_R0_Q4_K, 0}; return true;
        case VORN_TYPE_Q5_K: p = {N_SG_Q5_K, N_R0_Q5_K, 0}; return true;
        case VORN_TYPE_Q6_K: p = {N_SG_Q6_K, N_R0_Q6_K, 0}; return true;
        case VORN_TYPE_Q1_0: p = {N_SG_Q1_0, N_R0_Q1_0, 0}; return true;
        case VORN_TYPE_Q2_0: p = {N_SG_Q2_0, N_R0_Q2_0, 0}; return true;
        // the value table's room, as the launch table gives it
        case VORN_TYPE_MXFP4: p = {N_SG_MXFP4, N_R0_MXFP4, 128}; return true;
        case VORN_TYPE_IQ4_NL: p = {N_SG_IQ4_NL, N_R0_IQ4_NL, 128}; return true;
        // the codebook grids' (and sign tables') room
        case VORN_TYPE_IQ2_XXS: p = {N_SG_IQ2_XXS, N_R0_IQ2_XXS, 2176}; return true;
        case VORN_TYPE_IQ2_XS: p = {N_SG_IQ2_XS, N_R0_IQ2_XS, 4224}; return true;
        case VORN_TYPE_IQ3_XXS: p = {N_SG_IQ3_XXS, N_R0_IQ3_XXS, 1152}; return true;
        case VORN_TYPE_IQ3_S: p = {N_SG_IQ3_S, N_R0_IQ3_S, 2048}; return true;
        // these read their grids from constant memory
        case VORN_TYPE_IQ2_S: p = {N_SG_IQ2_S, N_R0_IQ2_S, 0}; return true;
        case VORN_TYPE_IQ1_S: p = {N_SG_IQ1_S, N_R0_IQ1_S, 0}; return true;
        case VORN_TYPE_IQ1_M: p = {N_SG_IQ1_M, N_R0_IQ1_M, 0}; return true;
        case VORN_TYPE_IQ4_XS: p = {N_SG_IQ4_XS, N_R0_IQ4_XS, 128}; return true;
        default: return false;
    }
}

// The plain or quantised matrix-vector choice shared by both getters.
vorn_metal_pipeline_with_params mv_choice(enum vorn_type t0, int64_t ne00, bool allow_short, const char ** variant) {
    // Fills only the launch fields of the result and leaves the pipeline itself empty; mv_pipeline
    // looks the kernel up and copies these fields over. `variant` is set to a string literal, so
    // it stays valid after the return.
    vorn_metal_pipeline_with_params res = {};
    *variant = "";
    if (is_plain(t0)) {
        // Rows under 32 elements are too short to divide among simdgroups, so one simdgroup takes
        // 32 weight rows at once and no threadgroup memory is needed.
        if (allow_short && ne00 < 32) {
            *variant = "_short";
            res.nsg = 1;
            res.nr0 = 32;
            res.smem = 0;
        } else {
            if (ne00 % 4 == 0) *variant = "_4";
            // One simdgroup for every started 128 columns, at most 4: 100 columns give 1, 200 give
            // 2, and 4096 would give 32 and are held to 4. More simdgroups split the columns of
            // the same 2 rows and do not add rows.
            res.nsg = static_cast<int32_t>(std::min<int64_t>(4, (ne00 + 127) / 128));
            res.nr0 = 2;
            res.smem = 256;
        }
        return res;
    }
    mv_params p;
    // operands_supported refuses types that this table lacks, so getting here with one means the
    // operator was encoded without passing that test.
    if (!mv_params_of(t0, p)) {
        VORN_LOG_ERROR("Asserting on type %d\n", static_cast<int>(t0));
        VORN_ABORT("not implemented");
    }
    res.nsg = p.nsg;
    res.nr0 = p.nr0;
    res.smem = static_cast<uint64_t>(p.smem);
    return res;
}

// Rows of the weights one matrix-vector threadgroup covers: the plain types
// and Q8_0 split K over the simdgroups of the same rows.
int mv_rows_per_group(enum vorn_type t0, const vorn_metal_pipeline_with_params & p) {
    // For F16 weights with 4096 columns nsg is 4 and nr0 is 2, and the group still covers 2 rows,
    // because the simdgroups share them. For the other types each simdgroup has rows of its own,
    // so the counts multiply. A wrong product here would skip rows or compute them twice.
    return (is_plain(t0) || t0 == VORN_TYPE_Q8_0) ? p.nr0 : p.nr0 * p.nsg;
}

// Each accepted count has a map kernel of its own, since the count is part of the name built in
// vorn_metal_library_get_pipeline_mul_mm_id_map0. A count not listed sends the product down the
// vector path.
bool has_map0(int64_t ne20) {
    switch (ne20) {
        case 1: case 2: case 4: case 5: case 6: case 8: case 10: case 16: case 22: return true;
        default: return false;
    }
}

} // namespace

// ---------------------------------------------------------------- getters

// The matrix-vector kernel of `family` for the node's types, its shape
// chosen by mv_choice and specialised by the batch: ne12 matrices of the
// second source, r2 and r3 of them to each of the first's.
static vorn_metal_pipeline_with_params mv_pipeline(vorn_metal_library_t lib, const vorn_tensor * op, const char * family,
                                                   bool allow_short, int64_t ne12, int64_t r2, int64_t r3) {
    const vorn_tensor * s0 = op->src[0];
    const vorn_tensor * s1 = op->src[1];
    const char * variant = "";
    // The shape has to be known before the lookup: its suffix completes the kernel's name and nsg
    // is compiled in as a constant.
    const vorn_metal_pipeline_with_params shape = mv_choice(s0->type, s0->ne[0], allow_short, &variant);
    char base[256];
    snprintf(base, sizeof base, "kernel_%s_%s_%s%s", family, vorn_type_name(s0->type), vorn_type_name(s1->type), variant);
    // The batch values become 16-bit function constants, so callers must make sure they fit; a
    // larger value would be cut off without notice.
    vorn_metal_pipeline_with_params res = vorn_metal_library_kernel(lib, base, {
        vorn_metal_constant_int16("nsg", FC_MUL_MV + 0, shape.nsg),
        vorn_metal_constant_int16("ne12", FC_MUL_MV + 2, ne12),
        vorn_metal_constant_int16("r2", FC_MUL_MV + 3, r2),
        vorn_metal_constant_int16("r3", FC_MUL_MV + 4, r3),
    });
    // The encoder sizes its dispatch from these fields, and they must match the constants compiled
    // in above, nsg in particular.
    res.nsg = shape.nsg;
    res.nr0 = shape.nr0;
    res.nr1 = 1;
    res.smem = shape.smem;
    return res;
}

vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_mul_mv(vorn_metal_library_t lib, const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    const vorn_tensor * s1 = op->src[1];
    const int64_t ne12 = s1->ne[2];
    const int64_t ne13 = s1->ne[3];
    // Checking the two batch extents is enough: r2 and r3 are quotients of them and cannot be
    // larger.
    VORN_ASSERT(ne12 <= INT16_MAX && ne13 <= INT16_MAX);
    // r2 tells how many matrices of the second source share one weight matrix: 12 against 4 gives
    // 3. A zero extent in the weights yields 0 instead of a division by zero.
    const int r2 = s0->ne[2] ? static_cast<int>(ne12 / s0->ne[2]) : 0;
    const int r3 = s0->ne[3] ? static_cast<int>(ne13 / s0->ne[3]) : 0;
    return mv_pipeline(lib, op, "mul_mv", true, ne12, r2, r3);
}

// The expert-routed form: one matrix of each at a time.
static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_mul_mv_id(vorn_metal_library_t lib, const vorn_tensor * op) {
    // The short form is switched off, so plain weights with fewer than 32 columns use the general
    // form with a single simdgroup. The batch constants are all 1 because the encoder gives each
    // pair of row and expert its own dispatch slice.
    return mv_pipeline(lib, op, "mul_mv_id", false, 1, 1, 1);
}

static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_mul_mv_ext(vorn_metal_library_t lib, const vorn_tensor * op, int nsg,
                                                                         int nxpsg, int r1ptg) {
    const vorn_tensor * s0 = op->src[0];
    const vorn_tensor * s1 = op->src[1];
    const int64_t ne12 = s1->ne[2];
    const int64_t r2 = s0->ne[2] ? ne12 / s0->ne[2] : 0;
    const int64_t r3 = s0->ne[3] ? s1->ne[3] / s0->ne[3] : 0;
    VORN_ASSERT(ne12 <= INT16_MAX && r2 <= INT16_MAX && r3 <= INT16_MAX);
    char base[256];
    // The number of second-source rows per threadgroup is part of the name and not a constant, so
    // each value the encoder can choose needs its own kernel.
    snprintf(base, sizeof base, "kernel_mul_mv_ext_%s_%s_r1_%d", vorn_type_name(s0->type), vorn_type_name(s1->type), r1ptg);
    // The launch fields are not filled in here; the encoder keeps nsg and the row counts in its
    // own variables, and those must be the values passed in.
    return vorn_metal_library_kernel(lib, base, {
        vorn_metal_constant_int16("nsg", FC_MUL_MV + 0, nsg),
        vorn_metal_constant_int16("nxpsg", FC_MUL_MV + 1, nxpsg),
        vorn_metal_constant_int16("ne12", FC_MUL_MV + 2, ne12),
        vorn_metal_constant_int16("r2", FC_MUL_MV + 3, r2),
        vorn_metal_constant_int16("r3", FC_MUL_MV + 4, r3),
    });
}

vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_mul_mm(vorn_metal_library_t lib, const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    const vorn_tensor * s1 = op->src[1];
    // The tile follows the form the library was built with: the tensor
    // unit's (128 columns, only the weights staged) when it was built with
    // the tensor macro, else the simdgroup form's.
    const bool has_tensor = lib->tensor_form;
    VORN_ASSERT(op->src[1]->ne[2] <= INT16_MAX && op->src[1]->ne[3] <= INT16_MAX);
    const int nr1 = has_tensor ? 128 : 32;
    // bci is set when the shared dimension is not a multiple of 32, bco when the result does not
    // divide into whole tiles of 64 by nr1. With nr1 = 32 a result of 128 by 64 leaves bco off,
    // while 100 by 64 sets it. Both are compiled in, so each combination is a separate
    // specialisation.
    const bool bci = s0->ne[0] % 32 != 0;
    const bool bco = op->ne[0] % 64 != 0 || op->ne[1] % nr1 != 0;
    const int ne12 = static_cast<int>(s1->ne[2]);
    const int ne13 = static_cast<int>(s1->ne[3]);
    const int r2 = s0->ne[2] ? static_cast<int>(s1->ne[2] / s0->ne[2]) : 0;
    const int r3 = s0->ne[3] ? static_cast<int>(s1->ne[3] / s0->ne[3]) : 0;
    char base[256];
    snprintf(base, sizeof base, "kernel_mul_mm_%s_%s", vorn_type_name(s0->type), vorn_type_name(s1->type));
    vorn_metal_pipeline_with_params res = vorn_metal_library_kernel(lib, base, {
        vorn_metal_constant_bool("bci", FC_MUL_MM + 0, bci),
        vorn_metal_constant_bool("bco", FC_MUL_MM + 1, bco),
        vorn_metal_constant_int16("ne12", FC_MUL_MM + 2, ne12),
        vorn_metal_constant_int16("ne13", FC_MUL_MM + 3, ne13),
        vorn_metal_constant_int16("r2", FC_MUL_MM + 4, r2),
        vorn_metal_constant_int16("r3", FC_MUL_MM + 5, r3),
    });
    res.nsg = 4;
    res.nr0 = 64;
    res.nr1 = nr1;
    // The simdgroup form needs 2048 bytes more when bco is set, so this must be computed from the
    // same flag that went into the kernel.
    res.smem = has_tensor ? 4096 : (bco ? 8192 : 6144);
    return res;
}

static vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_mul_mm_id(vorn_metal_library_t lib, const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    const vorn_tensor * s1 = op->src[1];
    const bool bci = s0->ne[0] % 32 != 0;
    char base[256];
    snprintf(base, sizeof base, "kernel_mul_mm_id_%s_%s", vorn_type_name(s0->type), vorn_type_name(s1->type));
    // Only bci is specialised and only smem is filled in. encode_mul_mat_id writes the tile and
    // thread counts as literals, so a change of tile size has to be made there too.
    vorn_metal_pipeline_with_params res = vorn_metal_library_kernel(lib, base, {vorn_metal_constant_bool("bci", FC_MUL_MM + 0, bci)});
    res.smem = 8192;
    return res;
}

vorn_metal_pipeline_with_params vorn_metal_library_get_pipeline_mul_mm_id_map0(vorn_metal_library_t lib, int ne02, int ne20) {
    char base[256];
    snprintf(base, sizeof base, "kernel_mul_mm_id_map0_ne20_%d", ne20);
    vorn_metal_pipeline_with_params res = vorn_metal_library_kernel(lib, base);
    // Two bytes for each pair of expert and id slot: 64 experts with 8 ids per row take 1024
    // bytes. vorn_metal_mul_mat_id_uses_map compares the same product with the device's limit, so
    // the two formulas must stay equal.
    res.smem = static_cast<uint64_t>(ne02) * ne20 * 2;
    return res;
}

// ---------------------------------------------------------------- encoders

size_t vorn_metal_op_mul_mat_id_extra_tpe(const vorn_tensor * op) {
    // One 32-bit count for each expert; 64 experts take 256 bytes.
    return static_cast<size_t>(op->src[0]->ne[2]) * sizeof(int32_t);
}

size_t vorn_metal_op_mul_mat_id_extra_ids(const vorn_tensor * op) {
    // Every expert gets a list with a slot for each row of ids, so even a batch routed entirely to
    // one expert fits. With 64 experts and 512 rows that is 64 * 512 * 4 = 131072 bytes.
    return static_cast<size_t>(op->src[0]->ne[2]) * static_cast<size_t>(op->src[2]->ne[1]) * sizeof(int32_t);
}

bool vorn_metal_mul_mat_small_batch(const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    const vorn_tensor * s1 = op->src[1];
    const int64_t ne00 = s0->ne[0];
    const int64_t ne11 = s1->ne[1];
    // Other activation types, or a row length that is not a multiple of 128, leave the product to
    // the two remaining paths.
    if (s1->type != VORN_TYPE_F32 || ne00 % 128 != 0) return false;
    switch (s0->type) {
        case VORN_TYPE_F32: case VORN_TYPE_F16: case VORN_TYPE_BF16:
        case VORN_TYPE_Q4_0: case VORN_TYPE_Q4_1: case VORN_TYPE_Q5_0: case VORN_TYPE_Q5_1: case VORN_TYPE_Q8_0:
        case VORN_TYPE_MXFP4: case VORN_TYPE_Q1_0: case VORN_TYPE_Q2_0: case VORN_TYPE_IQ4_NL:
            // The upper bound of 8 meets the matrix-matrix path, which starts at 9. It also keeps
            // ne11 within the table that encode_mul_mat indexes with it.
            return ne11 >= 2 && ne11 <= 8;
        default:
            return is_k_quant(s0->type) && ne11 >= 4 && ne11 <= 8;
    }
}

static int encode_mul_mat(vorn_metal_op_t op, int idx) {
    vorn_tensor * node = op->node(idx);
    // Tested before anything else, because the shape checks and kernel choices below would treat
    // src0 as real weights.
    if (vorn_op_params_get<vorn_mul_mat_params>(node).hint == VORN_MUL_MAT_HINT_FWHT) {
        // src0 is the Hadamard matrix the transform stands for: never read
        return vorn_metal_op_fwht(op, idx);
    }
    const vorn_tensor * s0 = node->src[0];
    const vorn_tensor * s1 = node->src[1];
    const vorn_metal_device_props & props = op->dev->props;

    const int64_t ne00 = s0->ne[0], ne01 = s0->ne[1], ne02 = s0->ne[2], ne03 = s0->ne[3];
    const int64_t ne10 = s1->ne[0], ne11 = s1->ne[1], ne12 = s1->ne[2], ne13 = s1->ne[3];
    VORN_ASSERT(ne00 == ne10);
    // A weight matrix may serve several matrices of the second source, but only a whole number of
    // them. With ne02 = 1, ne12 = 4 and ne13 = 3 the same weights are used for all 12 slices of
    // nbatch.
    VORN_ASSERT(ne12 % ne02 == 0);
    VORN_ASSERT(ne13 % ne03 == 0);
    const int nbatch = static_cast<int>(ne12 * ne13);

    const vorn_metal_buffer_id id0 = vorn_metal_tensor_id(s0);
    const vorn_metal_buffer_id id1 = vorn_metal_tensor_id(s1);
    const vorn_metal_buffer_id idd = vorn_metal_tensor_id(node);
    const vorn_metal_kargs_mul_mat args = {vorn_metal_shape32_of(s0), vorn_metal_shape32_of(s1), vorn_metal_shape32_of(node)};

    if (vorn_metal_mul_mat_small_batch(node)) {
        const int nsg = 2;
        // nxpsg and nypsg multiply to 32, the threads of one simdgroup. With 512 columns and 2
        // vectors they are 16 and 2, so two simdgroups cover 4 weight rows; otherwise they are 8
        // and 4, which covers 8 rows.
        const int nxpsg = (ne00 % 256 == 0 && ne11 < 3) ? 16 : 8;
        const int nypsg = 32 / nxpsg;
        // Indexed by ne11; entries 0 and 1 are fillers that the small-batch test rules out. Up to
        // 5 vectors go in one group, while 6, 7 and 8 are split in two: 6 as 3 + 3, 8 as 4 + 4,
        // and 7 with groups of 4 of which the second is only partly filled.
        static const int r1ptg_of[9] = {0, 0, 2, 3, 4, 5, 3, 4, 4};
        const int r1ptg = r1ptg_of[ne11];
        const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_mul_mv_ext(op->lib, node, nsg, nxpsg, r1ptg);
        vorn_metal_encoder_bind(op->enc, p, args, {id0, id1, idd});
        vorn_metal_encoder_dispatch_threadgroups(op->enc, vorn_metal_ceil_div(ne01, nypsg * nsg), vorn_metal_ceil_div(ne11, r1ptg), nbatch, 32, nsg, 1);
        return 1;
    }

    // Reached with ne11 of 8 or less only when the small-batch test said no, and such products go
    // on to the vector kernel. So do weights with fewer than 64 columns and devices without
    // simdgroup matrix multiplication.
    if (!vorn_is_transposed(s0) && !vorn_is_transposed(s1) && props.has_simdgroup_mm && ne00 >= 64 && ne11 > 8) {
        const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_mul_mm(op->lib, node);
        vorn_metal_encoder_bind(op->enc, p, args, {id0, id1, idd});
        vorn_metal_encoder_set_threadgroup_memory_size(op->enc, p.smem, 0);
        // The first grid dimension runs over the second source and the second over the weights,
        // the reverse of the two vector dispatches. With nr1 = 32, 100 vectors and 4096 weight
        // rows make 4 by 64 groups of 128 threads.
        vorn_metal_encoder_dispatch_threadgroups(op->enc, vorn_metal_ceil_div(ne11, p.nr1), vorn_metal_ceil_div(ne01, p.nr0), nbatch, 32, p.nsg, 1);
        return 1;
    }

    // The general path, which also takes single vectors. nr1 is 1 here, so each second-source row
    // has its own column of threadgroups.
    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_mul_mv(op->lib, node);
    vorn_metal_encoder_bind(op->enc, p, args, {id0, id1, idd});
    if (p.smem) vorn_metal_encoder_set_threadgroup_memory_size(op->enc, p.smem, 0);
    const int rows = mv_rows_per_group(s0->type, p);
    vorn_metal_encoder_dispatch_threadgroups(op->enc, vorn_metal_ceil_div(ne01, rows), vorn_metal_ceil_div(ne11, p.nr1), nbatch, 32, p.nsg, 1);
    return 1;
}

// Decides whether the rows are first sorted by expert so that each expert can run a matrix
// product. The first source must have at least 64 columns, as in encode_mul_mat, and there must be
// at least 32 rows of ids. The memory test guards the map pass, which keeps all ids in threadgroup
// memory: 1024 experts with 22 ids need 45056 bytes, too much for a device that offers 32768.
bool vorn_metal_mul_mat_id_uses_map(const vorn_metal_device_props & props, const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    const vorn_tensor * ids = op->src[2];
    const int64_t ne02 = s0->ne[2];
    const int64_t ne20 = ids->ne[0];
    // one map thread per expert (a threadgroup holds at most 1,024; the
    // encoder also asks the pipeline), ids kept as 16-bit values
    return props.has_simdgroup_mm && s0->ne[0] >= 64 && ids->ne[1] >= 32 && has_map0(ne20) && ne02 <= 1024 &&
           (uint64_t) (ne02 * ne20 * 2) <= props.max_theadgroup_memory_size;
}

static int encode_mul_mat_id(vorn_metal_op_t op, int idx) {
    vorn_tensor * node = op->node(idx);
    const vorn_tensor * s0 = node->src[0];
    const vorn_tensor * s1 = node->src[1];
    const vorn_tensor * s2 = node->src[2];
    VORN_ASSERT(s2->type == VORN_TYPE_I32);
    VORN_ASSERT(!vorn_is_transposed(s0));
    VORN_ASSERT(!vorn_is_transposed(s1));
    VORN_ASSERT(s0->ne[3] == 1);
    VORN_ASSERT(s1->ne[3] == 1);

    const int64_t ne01 = s0->ne[1], ne02 = s0->ne[2];
    const int64_t ne20 = s2->ne[0], ne21 = s2->ne[1];

    const vorn_metal_buffer_id id0 = vorn_metal_tensor_id(s0);
    const vorn_metal_buffer_id id1 = vorn_metal_tensor_id(s1);
    const vorn_metal_buffer_id id2 = vorn_metal_tensor_id(s2);
    const vorn_metal_buffer_id idd = vorn_metal_tensor_id(node);
    const vorn_metal_kargs_mul_mat_id args = {vorn_metal_shape32_of(s0), vorn_metal_shape32_of(s1), vorn_metal_shape32_of(s2),
                                              vorn_metal_shape32_of(node)};

    bool use_map = vorn_metal_mul_mat_id_uses_map(op->dev->props, node);
    vorn_metal_pipeline_with_params pm = {};
    if (use_map) {
        pm = vorn_metal_library_get_pipeline_mul_mm_id_map0(op->lib, (int) ne02, (int) ne20);
        // one map thread per expert: more experts than a threadgroup holds take the vector path
        if (pm.pipeline && ne02 > vorn_metal_pipeline_max_theads_per_threadgroup(pm.pipeline)) use_map = false;
    }
    if (use_map) {
        // The map's output lies directly behind the result in the node's own buffer, the counts
        // first and the lists after them. This order and these sizes must match
        // mul_mat_id_alloc_size, or the pass writes beyond the allocation. The ids are copies, so
        // moving their offsets leaves idd at the result.
        vorn_metal_buffer_id id_tpe = idd;
        id_tpe.offs += vorn_nbytes(node);
        vorn_metal_buffer_id id_ids = id_tpe;
        id_ids.offs += vorn_metal_op_mul_mat_id_extra_tpe(node);

        vorn_metal_encoder_bind(op->enc, pm, args, {id2, id_tpe, id_ids, idd});
        vorn_metal_encoder_set_threadgroup_memory_size(op->enc, pm.smem, 0);
        // One threadgroup does the whole map, with one thread per expert, which is why the expert
        // count had to be checked against the pipeline's limit.
        vorn_metal_encoder_dispatch_threadgroups(op->enc, 1, 1, 1, (int) ne02, 1, 1);

        // The product reads the counts and lists that the map pass has just written; without the
        // barrier the two dispatches could overlap and it could read them unfinished. The tracked
        // ranges describe work from before this point, so they are cleared along with it.
        vorn_metal_encoder_memory_barrier(op->enc);
        vorn_mem_ranges_reset(op->mem_ranges);

        const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_mul_mm_id(op->lib, node);
        vorn_metal_encoder_bind(op->enc, p, args, {id0, id1, id_tpe, id_ids, idd});
        vorn_metal_encoder_set_threadgroup_memory_size(op->enc, p.smem, 0);
        // One slice per expert, each wide enough for all ne21 rows, since the real counts are
        // known only on the GPU. The literals 32 and 64 are the tile, and 32 by 4 the threads.
        vorn_metal_encoder_dispatch_threadgroups(op->enc, vorn_metal_ceil_div(ne21, 32), vorn_metal_ceil_div(ne01, 64), (int) ne02, 32, 4, 1);
        return 1;
    }

    const vorn_metal_pipeline_with_params p = vorn_metal_library_get_pipeline_mul_mv_id(op->lib, node);
    vorn_metal_encoder_bind(op->enc, p, args, {id0, id1, idd, id2});
    if (p.smem) vorn_metal_encoder_set_threadgroup_memory_size(op->enc, p.smem, 0);
    const int rows = mv_rows_per_group(s0->type, p);
    // Every pair of row and chosen expert is a slice of its own: 512 rows with 8 experts each make
    // 4096 slices, each a single matrix-vector product. mul_mat_id_supported keeps this product
    // within an int.
    vorn_metal_encoder_dispatch_threadgroups(op->enc, vorn_metal_ceil_div(ne01, rows), 1, (int) (ne21 * ne20), 32, p.nsg, 1);
    return 1;
}

// ---------------------------------------------------------------- records

namespace {

// What both products need of their operands.
bool operands_supported(const vorn_metal_device_props & props, const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    const vorn_tensor * s1 = op->src[1];
    // The null test comes first, since everything below reads both sources; the callers rely on it
    // and call this function before looking at the operands' contents.
    if (!props.has_simdgroup_reduction || !s0 || !s1) return false;
    // Only the return value counts here; the parameters are looked up again when the pipeline is
    // built.
    mv_params unused;
    if (!is_plain(s0->type) && !mv_params_of(s0->type, unused)) return false;
    // every kernel reads rows element by element from their start
    if (s0->nb[0] != vorn_type_size(s0->type) || s1->nb[0] != vorn_type_size(s1->type)) return false;
    // For the expert product contiguity matters twice: the map's scratch data starts vorn_nbytes
    // behind the result, which must therefore occupy exactly that range.
    if (op->type != VORN_TYPE_F32 || !vorn_is_contiguous(op)) return false;
    for (const vorn_tensor * t : {s0, s1, static_cast<const vorn_tensor *>(op)}) {
        for (int i = 0; i < VORN_MAX_DIMS; ++i) {
            // The records hold 32-bit shapes, so a larger extent would be cut off on its way to
            // the kernel.
            if (t->ne[i] > INT32_MAX) return false;
        }
    }
    return true;
}

bool mul_mat_supported(vorn_metal_device_t dev, const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    const vorn_tensor * s1 = op->src[1];
    if (!operands_supported(dev->props, op)) return false;
    // a hinted product is a transform of src1 alone; the shapes the
    // transform kernels do not cover stay with the CPU, which gives the
    // hint its meaning
    const int32_t hint = vorn_op_params_get<vorn_mul_mat_params>(op).hint;
    // A hinted product is judged by the transform's own test and skips the batch checks below. Any
    // hint other than the Hadamard one is refused, since the encoder would run it as an ordinary
    // product.
    if (hint != VORN_MUL_MAT_HINT_NONE) return hint == VORN_MUL_MAT_HINT_FWHT && vorn_metal_fwht_supported(op);
    // F32 activations for every weight type; F16 ones with F16 weights
    if (s1->type != VORN_TYPE_F32 && !(s1->type == VORN_TYPE_F16 && s0->type == VORN_TYPE_F16)) return false;
    // These extents become 16-bit function constants; the getters assert the same limit, so a
    // larger batch has to be turned away here.
    if (s1->ne[2] > INT16_MAX || s1->ne[3] > INT16_MAX) return false;
    // The zero tests must come before the remainders, which would otherwise divide by zero. The
    // remainders are the ones encode_mul_mat asserts.
    if (s0->ne[2] == 0 || s0->ne[3] == 0 || s1->ne[2] % s0->ne[2] != 0 || s1->ne[3] % s0->ne[3] != 0) return false;
    return true;
}

bool mul_mat_id_supported(vorn_metal_device_t dev, const vorn_tensor * op) {
    const vorn_tensor * s0 = op->src[0];
    const vorn_tensor * s1 = op->src[1];
    const vorn_tensor * s2 = op->src[2];
    // The order of the conditions matters: operands_supported vouches for the first two sources,
    // and s2 is tested for null before its fields are read. The final product is the slice count
    // that the vector path casts to int.
    return operands_supported(dev->props, op) && s1->type == VORN_TYPE_F32 && s2 && s2->type == VORN_TYPE_I32 &&
           s2->nb[0] == sizeof(int32_t) && s0->ne[3] == 1 && s1->ne[3] == 1 && s2->ne[0] * s2->ne[1] <= INT32_MAX;
}

// the result, then the row-map pass's counts and lists
size_t mul_mat_id_alloc_size(const vorn_tensor * op) {
    // The scratch space is reserved even when the vector path ends up being taken, because that
    // choice depends on device properties and on the pipeline, and this function sees only the
    // tensor.
    return vorn_nbytes(op) + vorn_metal_op_mul_mat_id_extra_tpe(op) + vorn_metal_op_mul_mat_id_extra_ids(op);
}

} // namespace

VORN_METAL_OP(mul_mat) = {.supports = mul_mat_supported, .encode = encode_mul_mat, .movable = true};
// Unlike mul_mat, this operator needs room behind its result, so it supplies its own size
// function. Without it the map pass would write past the end of the tensor.
VORN_METAL_OP(mul_mat_id) = {
    .supports = mul_mat_id_supported,
    .encode = encode_mul_mat_id,
    .movable = true,
    .alloc_size = mul_mat_id_alloc_size,
};
