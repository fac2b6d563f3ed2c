#pragma once

// Repacked weights: R consecutive weight rows (4 or 8) stored block position
// by block position in one group record, their quant bytes interleaved I bytes
// at a time (4 or 8), so that one kernel pass reads the same block of R rows
// with single wide loads. This header holds the group records, the layout
// table, the converters in both directions, the activation interleavers and
// the gemv/gemm kernels that multiply group records by quantised activations.

#include "../quants-dot.h"
#include "../cpu-impl.h"

#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------- group records

// Weight groups: per-row scales gathered into arrays, quants interleaved.
// q4_0 groups store every quant byte XOR 0x88, so a nibble read as a signed
// 4-bit number is the plain level minus 8.
typedef struct { vorn_half d[4]; uint8_t qs[64];  } block_q4_0_group4;
typedef struct { vorn_half d[8]; uint8_t qs[128]; } block_q4_0_group8;
// Also the activation record of four q8_0 rows (interleave 4 or 8).
typedef struct { vorn_half d[4]; int8_t qs[128];  } block_q8_0_group4;
typedef struct { vorn_half d[4]; uint8_t qs[64];  } block_iq4_nl_group4;
typedef struct { vorn_half d[8]; uint8_t qs[128]; } block_iq4_nl_group8;
typedef struct { uint8_t e[4]; uint8_t qs[64];  } block_mxfp4_group4;
typedef struct { uint8_t e[8]; uint8_t qs[128]; } block_mxfp4_group8;
// scales: eight 12-byte sets, set k holding the eight rows' scale and min of
// sub-block k packed as a plain block packs its eight sub-blocks.
typedef struct { vorn_half d[8]; vorn_half dmin[8]; uint8_t scales[96]; uint8_t qs[1024]; } block_q4_K_group8;
typedef struct { vorn_half d[8]; vorn_half dmin[8]; uint8_t scales[96]; uint8_t qh[256]; uint8_t qs[1024]; } block_q5_K_group8;
// scales[8 l + r]: scale l of row r.
typedef struct { vorn_half d[8]; int8_t scales[128]; uint8_t ql[1024]; uint8_t qh[512]; } block_q6_K_group8;
// scales[16 p + 2 r + b]: byte 2 p + b of row r's scales.
typedef struct { vorn_half d[8]; vorn_half dmin[8]; uint8_t scales[128]; uint8_t qs[512]; } block_q2_K_group8;

// Four q8_K activation rows: bsums[16 (s / 4) + 4 r + s % 4] is the sum of
// row r's quants 16 s .. 16 s + 15.
typedef struct { float d[4]; int8_t qs[1024]; int16_t bsums[64]; } block_q8_K_group4;

static_assert(sizeof(block_q4_0_group4) == 72, "packed");
static_assert(sizeof(block_q4_0_group8) == 144, "packed");
static_assert(sizeof(block_q8_0_group4) == 136, "packed");
static_assert(sizeof(block_iq4_nl_group4) == 72, "packed");
static_assert(sizeof(block_iq4_nl_group8) == 144, "packed");
static_assert(sizeof(block_mxfp4_group4) == 68, "packed");
static_assert(sizeof(block_mxfp4_group8) == 136, "packed");
static_assert(sizeof(block_q4_K_group8) == 1152, "packed");
static_assert(sizeof(block_q5_K_group8) == 1408, "packed");
static_assert(sizeof(block_q6_K_group8) == 1680, "packed");
static_assert(sizeof(block_q2_K_group8) == 672, "packed");
static_assert(sizeof(block_q8_K_group4) == 1168, "packed");

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------- activation interleavers

// Four consecutive rows of k floats (x, x + k, x + 2k, x + 3k) into k / 32
// block_q8_0_group4 (or k / 256 block_q8_K_group4) records, interleave 4 or 8.
// Each row gets exactly the bytes the CPU's row quantiser gives it alone.
void vorn_quantize_mat_q8_0_4x4(const float * x, void * vy, int64_t k);
void vorn_quantize_mat_q8_0_4x8(const float * x, void * vy, int64_t k);
void vorn_quantize_mat_q8_K_4x4(const float * x, void * vy, int64_t k);
void vorn_quantize_mat_q8_K_4x8(const float * x, void * vy, int64_t k);

// ---------------------------------------------------------------- kernels

// The repacked kernel contract: n values per row (a multiple of the block);
// vx holds nc / R weight groups (each n / block group records); gemv reads
// one plain activation row at vy and writes s[0 .. nc - 1]; gemm reads nr / 4
// runs of activation group records and writes s[m * bs + j]. nc is a
// multiple of R, nr of 4. Pure: no allocation, no shared state.
#define VORN_REPACK_KERNEL(name)                                                                           \
    void vorn_gemv_##name(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc); \
    void vorn_gemm_##name(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc);

// Portable forms (the x86 build's, and the reference of the Arm forms).
VORN_REPACK_KERNEL(q4_0_4x4_q8_0_generic)
VORN_REPACK_KERNEL(q4_0_4x8_q8_0_generic)
VORN_REPACK_KERNEL(q4_0_8x8_q8_0_generic)
VORN_REPACK_KERNEL(q8_0_4x4_q8_0_generic)
VORN_REPACK_KERNEL(q8_0_4x8_q8_0_generic)
VORN_REPACK_KERNEL(iq4_nl_4x4_q8_0_generic)
VORN_REPACK_KERNEL(iq4_nl_8x8_q8_0)
VORN_REPACK_KERNEL(mxfp4_4x4_q8_0_generic)
VORN_REPACK_KERNEL(mxfp4_8x8_q8_0)
VORN_REPACK_KERNEL(q4_K_8x4_q8_K_generic)
VORN_REPACK_KERNEL(q4_K_8x8_q8_K_generic)
VORN_REPACK_KERNEL(q5_K_8x4_q8_K_generic)
VORN_REPACK_KERNEL(q5_K_8x8_q8_K_generic)
VORN_REPACK_KERNEL(q6_K_8x4_q8_K_generic)
VORN_REPACK_KERNEL(q6_K_8x8_q8_K_generic)
VORN_REPACK_KERNEL(q2_K_8x8_q8_K)
VORN_REPACK_KERNEL(q4_0_8x8_q8_0) // forwards to the portable form

// Arm forms (8-bit dot product and matrix multiply); on other processors
// they compile through the NEON translation layer for the tests only.
VORN_REPACK_KERNEL(q4_0_4x8_q8_0)
VORN_REPACK_KERNEL(q8_0_4x8_q8_0)
VORN_REPACK_KERNEL(q4_0_4x4_q8_0)
VORN_REPACK_KERNEL(iq4_nl_4x4_q8_0)
VORN_REPACK_KERNEL(mxfp4_4x4_q8_0)
VORN_REPACK_KERNEL(q8_0_4x4_q8_0)
VORN_REPACK_KERNEL(q4_K_8x4_q8_K)
VORN_REPACK_KERNEL(q4_K_8x8_q8_K)
VORN_REPACK_KERNEL(q5_K_8x4_q8_K)
VORN_REPACK_KERNEL(q5_K_8x8_q8_K)
VORN_REPACK_KERNEL(q6_K_8x4_q8_K)
VORN_REPACK_KERNEL(q6_K_8x8_q8_K)

#undef VORN_REPACK_KERNEL

typedef void (*vorn_repack_kernel_t)(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc);
typedef void (*vorn_repack_quantize_mat_t)(const float * x, void * vy, int64_t k);

#ifdef __cplusplus
}
#endif

// ---------------------------------------------------------------- layouts

#ifdef __cplusplus
namespace vorn::cpu::repack {

// The sixteen group layouts, in declaration order.
enum layout_id {
    Q4_0_4x4, Q4_0_4x8, Q4_0_8x8, Q4_K_8x4, Q4_K_8x8, Q5_K_8x4, Q5_K_8x8, Q6_K_8x4, Q6_K_8x8, Q2_K_8x8,
    IQ4_NL_4x4, IQ4_NL_8x8, MXFP4_4x4, MXFP4_8x8, Q8_0_4x4, Q8_0_4x8, LAYOUT_COUNT
};

// What a layout is: its weight type, group shape, the activation type its
// kernels read and the routines that convert and multiply.
struct layout {
    const char *   name;       // e.g. "q4_0_4x8"
    enum vorn_type type;       // weight type
    int            R;          // rows per group
    int            I;          // interleave width in bytes
    enum vorn_type act;        // VORN_TYPE_Q8_0 or VORN_TYPE_Q8_K
    size_t         block_size; // bytes of one plain weight block
    int            block_elems;
    // One group record from the R plain blocks src[0 .. R - 1], and back.
    void (*pack)(void * group, const void * const * src, int I);
    void (*unpack)(const void * group, void * const * dst, int I);
    vorn_repack_quantize_mat_t quantize_mat; // four activation rows
    vorn_repack_kernel_t gemv;               // the kernels the driver runs: the running forms
    vorn_repack_kernel_t gemm;               // record's (arch/forms.h, repack), else the portable ones
    vorn_repack_kernel_t gemv_generic;       // the portable forms
    vorn_repack_kernel_t gemm_generic;
    bool arm_forms;                          // has kernels for the 8-bit Arm instructions
};

const layout & layout_of(layout_id id);

// A layout object: the CPU backend's per-node hooks plus the conversion the
// buffer runs when a weight is written (0 = done, -1 = nothing written).
class tensor_traits_base : public vorn::cpu::tensor_traits {
  public:
    virtual int repack(struct vorn_tensor * t, const void * data, size_t data_size) = 0;
};

// The processor features the layout choice reads.
struct features {
    bool neon, dotprod, i8mm, avx2, avx512, sve;
    int  sve_bytes; // SVE register width in bytes
};

// The features layouts are chosen for: the Arm target's on Arm, and on other
// processors when the build option or vorn_repack_choose_as_arm_target asks.
features build_features();

// The layout for a weight of this type and row count (ne[1]) under these
// features; LAYOUT_COUNT when none applies.
layout_id choose_layout(enum vorn_type type, int64_t ne1, const features & f);

// Whether the layout choice offers a layout it picked: only with kernels of
// its own for this processor (never the portable group kernels, which are
// slower than the plain products), or, as_arm_target, any layout with Arm
// kernels (the tests' and benchmarks' way to run the Arm target's choice on
// another processor).
bool layout_offered(const layout & L, bool as_arm_target);

// Plain rows -> group records (returns -1, writing nothing, when the extents
// do not fit the group) and the inverse. data_size must be the plain size.
int pack_tensor(const layout & L, const vorn_tensor * t, void * dst, const void * data, size_t data_size);
void unpack_tensor(const layout & L, const vorn_tensor * t, const void * src, void * data);

} // namespace vorn::cpu::repack

// The "CPU_REPACK" buffer type: one process-wide record, never freed.
struct vorn_backend_buffer_type * vorn_backend_cpu_repack_buffer_type(void);
// The layout object chosen for t (type and ne[1] only), or null.
vorn::cpu::tensor_traits * vorn_repack_get_optimal_repack_type(const struct vorn_tensor * t);
// Whether other processors choose layouts as the Arm target does (from now
// on, for weights placed later). Off by default unless the build option is
// on: there the layouts have only portable kernels, slower than the plain
// products. For tests; no effect on Arm. Leave it on while weights placed
// under it are in use: the placement test of every product asks again.
void vorn_repack_choose_as_arm_target(bool on);
// The object of a layout, whether or not the choice offers it (tests place
// weights in layouts the choice keeps back).
vorn::cpu::tensor_traits * vorn_repack_layout_traits(vorn::cpu::repack::layout_id id);
// The layout a layout object stands for, or null for anything else.
const vorn::cpu::repack::layout * vorn_repack_layout_of_traits(const vorn::cpu::tensor_traits * traits);
#endif
