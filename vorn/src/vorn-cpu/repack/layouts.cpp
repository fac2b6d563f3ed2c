// The group layouts: how R plain blocks become one group record and back, and
// the table that ties each layout to its kernels.

#include "repack.h"

#include <string.h>

namespace vorn::cpu::repack {

namespace {

// Round-robin interleave of an L-byte field of R rows: chunk c of I bytes
// holds bytes (c / R) I .. (c / R) I + I - 1 of row c % R.
void rr_pack(uint8_t * dst, const uint8_t * const * rows, int R, int L, int I, uint8_t x = 0) {
    for (int c = 0; c < R * L / I; c++) {
        const uint8_t * src = rows[c % R] + (c / R) * I;
        for (int i = 0; i < I; i++) {
            dst[c * I + i] = src[i] ^ x;
        }
    }
}

void rr_unpack(const uint8_t * src, uint8_t * const * rows, int R, int L, int I, uint8_t x = 0) {
    for (int c = 0; c < R * L / I; c++) {
        uint8_t * dst = rows[c % R] + (c / R) * I;
        for (int i = 0; i < I; i++) {
            dst[i] = src[c * I + i] ^ x;
        }
    }
}

// The quant field at byte offset `off` of each of R blocks.
template <int R>
struct fields {
    const uint8_t * p[R];
    fields(const void * const * src, size_t off) {
        for (int r = 0; r < R; r++) p[r] = (const uint8_t *) src[r] + off;
    }
};
template <int R>
struct out_fields {
    uint8_t * p[R];
    out_fields(void * const * dst, size_t off) {
        for (int r = 0; r < R; r++) p[r] = (uint8_t *) dst[r] + off;
    }
};

// ---------------------------------------------------------------- 32-value blocks

// q4_0, iq4_nl: one half scale and 16 nibble bytes; group = d[R], qs rr(16).
template <typename B, typename G, int R, uint8_t X>
void pack_d16(void * vg, const void * const * src, int I) {
    G * g = (G *) vg;
    for (int r = 0; r < R; r++) g->d[r] = ((const B *) src[r])->d;
    rr_pack(g->qs, fields<R>(src, offsetof(B, qs)).p, R, 16, I, X);
}
template <typename B, typename G, int R, uint8_t X>
void unpack_d16(const void * vg, void * const * dst, int I) {
    const G * g = (const G *) vg;
    for (int r = 0; r < R; r++) ((B *) dst[r])->d = g->d[r];
    rr_unpack(g->qs, out_fields<R>(dst, offsetof(B, qs)).p, R, 16, I, X);
}

template <int R, typename G>
void pack_mxfp4(void * vg, const void * const * src, int I) {
    G * g = (G *) vg;
    for (int r = 0; r < R; r++) g->e[r] = ((const block_mxfp4 *) src[r])->e;
    rr_pack(g->qs, fields<R>(src, offsetof(block_mxfp4, qs)).p, R, 16, I);
}
template <int R, typename G>
void unpack_mxfp4(const void * vg, void * const * dst, int I) {
    const G * g = (const G *) vg;
    for (int r = 0; r < R; r++) ((block_mxfp4 *) dst[r])->e = g->e[r];
    rr_unpack(g->qs, out_fields<R>(dst, offsetof(block_mxfp4, qs)).p, R, 16, I);
}

void pack_q8_0(void * vg, const void * const * src, int I) {
    block_q8_0_group4 * g = (block_q8_0_group4 *) vg;
    for (int r = 0; r < 4; r++) g->d[r] = ((const block_q8_0 *) src[r])->d;
    rr_pack((uint8_t *) g->qs, fields<4>(src, offsetof(block_q8_0, qs)).p, 4, 32, I);
}
void unpack_q8_0(const void * vg, void * const * dst, int I) {
    const block_q8_0_group4 * g = (const block_q8_0_group4 *) vg;
    for (int r = 0; r < 4; r++) ((block_q8_0 *) dst[r])->d = g->d[r];
    rr_unpack((const uint8_t *) g->qs, out_fields<4>(dst, offsetof(block_q8_0, qs)).p, 4, 32, I);
}

// ---------------------------------------------------------------- super-blocks

// The eight 6-bit (scale, min) pairs of a 12-byte q4_K/q5_K scale set.
void unpack_scales(const uint8_t * q, uint8_t * s, uint8_t * m) {
    for (int k = 0; k < 4; k++) {
        s[k] = q[k] & 63;
        m[k] = q[k + 4] & 63;
        s[k + 4] = (uint8_t) ((q[k + 8] & 15) | ((q[k] >> 6) << 4));
        m[k + 4] = (uint8_t) ((q[k + 8] >> 4) | ((q[k + 4] >> 6) << 4));
    }
}
void pack_scales(const uint8_t * s, const uint8_t * m, uint8_t * q) {
    for (int j = 0; j < 4; j++) {
        q[j] = (uint8_t) ((s[j] & 63) | ((s[j + 4] >> 4) << 6));
        q[j + 4] = (uint8_t) ((m[j] & 63) | ((m[j + 4] >> 4) << 6));
        q[j + 8] = (uint8_t) ((s[j + 4] & 15) | ((m[j + 4] & 15) << 4));
    }
}

// Set k of the group gathers sub-block k of the eight rows; the packing is
// its own transpose, so the same routine goes both ways.
void regroup_scales(const uint8_t * const * in, uint8_t * const * out) {
    uint8_t s[8][8], m[8][8]; // [row][sub-block]
    for (int r = 0; r < 8; r++) unpack_scales(in[r], s[r], m[r]);
    for (int k = 0; k < 8; k++) {
        uint8_t sk[8], mk[8];
        for (int r = 0; r < 8; r++) {
            sk[r] = s[r][k];
            mk[r] = m[r][k];
        }
        pack_scales(sk, mk, out[k]);
    }
}

template <typename B, typename G>
void pack_k4_head(G * g, const void * const * src) {
    const uint8_t * in[8];
    uint8_t * out[8];
    for (int r = 0; r < 8; r++) {
        const B * b = (const B *) src[r];
        g->d[r] = b->d;
        g->dmin[r] = b->dmin;
        in[r] = b->scales;
        out[r] = g->scales + 12 * r;
    }
    regroup_scales(in, out);
}
template <typename B, typename G>
void unpack_k4_head(const G * g, void * const * dst) {
    const uint8_t * in[8];
    uint8_t * out[8];
    for (int r = 0; r < 8; r++) {
        B * b = (B *) dst[r];
        b->d = g->d[r];
        b->dmin = g->dmin[r];
        in[r] = g->scales + 12 * r;
        out[r] = b->scales;
    }
    regroup_scales(in, out);
}

void pack_q4_K(void * vg, const void * const * src, int I) {
    block_q4_K_group8 * g = (block_q4_K_group8 *) vg;
    pack_k4_head<block_q4_K>(g, src);
    rr_pack(g->qs, fields<8>(src, offsetof(block_q4_K, qs)).p, 8, 128, I);
}
void unpack_q4_K(const void * vg, void * const * dst, int I) {
    const block_q4_K_group8 * g = (const block_q4_K_group8 *) vg;
    unpack_k4_head<block_q4_K>(g, dst);
    rr_unpack(g->qs, out_fields<8>(dst, offsetof(block_q4_K, qs)).p, 8, 128, I);
}

void pack_q5_K(void * vg, const void * const * src, int I) {
    block_q5_K_group8 * g = (block_q5_K_group8 *) vg;
    pack_k4_head<block_q5_K>(g, src);
    rr_pack(g->qh, fields<8>(src, offsetof(block_q5_K, qh)).p, 8, 32, I);
    rr_pack(g->qs, fields<8>(src, offsetof(block_q5_K, qs)).p, 8, 128, I);
}
void unpack_q5_K(const void * vg, void * const * dst, int I) {
    const block_q5_K_group8 * g = (const block_q5_K_group8 *) vg;
    unpack_k4_head<block_q5_K>(g, dst);
    rr_unpack(g->qh, out_fields<8>(dst, offsetof(block_q5_K, qh)).p, 8, 32, I);
    rr_unpack(g->qs, out_fields<8>(dst, offsetof(block_q5_K, qs)).p, 8, 128, I);
}

void pack_q6_K(void * vg, const void * const * src, int I) {
    block_q6_K_group8 * g = (block_q6_K_group8 *) vg;
    for (int r = 0; r < 8; r++) {
        const block_q6_K * b = (const block_q6_K *) src[r];
        g->d[r] = b->d;
        for (int l = 0; l < 16; l++) g->scales[8 * l + r] = b->scales[l];
    }
    rr_pack(g->ql, fields<8>(src, offsetof(block_q6_K, ql)).p, 8, 128, I);
    rr_pack(g->qh, fields<8>(src, offsetof(block_q6_K, qh)).p, 8, 64, I);
}
void unpack_q6_K(const void * vg, void * const * dst, int I) {
    const block_q6_K_group8 * g = (const block_q6_K_group8 *) vg;
    for (int r = 0; r < 8; r++) {
        block_q6_K * b = (block_q6_K *) dst[r];
        b->d = g->d[r];
        for (int l = 0; l < 16; l++) b->scales[l] = g->scales[8 * l + r];
    }
    rr_unpack(g->ql, out_fields<8>(dst, offsetof(block_q6_K, ql)).p, 8, 128, I);
    rr_unpack(g->qh, out_fields<8>(dst, offsetof(block_q6_K, qh)).p, 8, 64, I);
}

void pack_q2_K(void * vg, const void * const * src, int I) {
    block_q2_K_group8 * g = (block_q2_K_group8 *) vg;
    for (int r = 0; r < 8; r++) {
        const block_q2_K * b = (const block_q2_K *) src[r];
        g->d[r] = b->d;
        g->dmin[r] = b->dmin;
        for (int p = 0; p < 8; p++) {
            g->scales[16 * p + 2 * r] = b->scales[2 * p];
            g->scales[16 * p + 2 * r + 1] = b->scales[2 * p + 1];
        }
    }
    rr_pack(g->qs, fields<8>(src, offsetof(block_q2_K, qs)).p, 8, 64, I);
}
void unpack_q2_K(const void * vg, void * const * dst, int I) {
    const block_q2_K_group8 * g = (const block_q2_K_group8 *) vg;
    for (int r = 0; r < 8; r++) {
        block_q2_K * b = (block_q2_K *) dst[r];
        b->d = g->d[r];
        b->dmin = g->dmin[r];
        for (int p = 0; p < 8; p++) {
            b->scales[2 * p] = g->scales[16 * p + 2 * r];
            b->scales[2 * p + 1] = g->scales[16 * p + 2 * r + 1];
        }
    }
    rr_unpack(g->qs, out_fields<8>(dst, offsetof(block_q2_K, qs)).p, 8, 64, I);
}

// The kernels the driver runs: the Arm forms where the processor has the
// 8-bit dot-product and matrix-multiply instructions, else the portable ones.
#if VORN_ISA_ARM_QDOT
#define ARM_OR_GENERIC(arm, generic) arm
#else
#define ARM_OR_GENERIC(arm, generic) generic
#endif

#define KERNELS(name) vorn_gemv_##name##_generic, vorn_gemm_##name##_generic
#define RUN_GENERIC(name) vorn_gemv_##name##_generic, vorn_gemm_##name##_generic, KERNELS(name), false
#define RUN_ARM(name) ARM_OR_GENERIC(vorn_gemv_##name, vorn_gemv_##name##_generic), \
                      ARM_OR_GENERIC(vorn_gemm_##name, vorn_gemm_##name##_generic), KERNELS(name), true
#define RUN_PLAIN(name) vorn_gemv_##name, vorn_gemm_##name, vorn_gemv_##name, vorn_gemm_##name, false

const layout k_layouts[LAYOUT_COUNT] = {
    {"q4_0_4x4", VORN_TYPE_Q4_0, 4, 4, VORN_TYPE_Q8_0, sizeof(block_q4_0), QK4_0,
     pack_d16<block_q4_0, block_q4_0_group4, 4, 0x88>, unpack_d16<block_q4_0, block_q4_0_group4, 4, 0x88>,
     vorn_quantize_mat_q8_0_4x4, RUN_ARM(q4_0_4x4_q8_0)},
    {"q4_0_4x8", VORN_TYPE_Q4_0, 4, 8, VORN_TYPE_Q8_0, sizeof(block_q4_0), QK4_0,
     pack_d16<block_q4_0, block_q4_0_group4, 4, 0x88>, unpack_d16<block_q4_0, block_q4_0_group4, 4, 0x88>,
     vorn_quantize_mat_q8_0_4x8, RUN_ARM(q4_0_4x8_q8_0)},
    {"q4_0_8x8", VORN_TYPE_Q4_0, 8, 8, VORN_TYPE_Q8_0, sizeof(block_q4_0), QK4_0,
     pack_d16<block_q4_0, block_q4_0_group8, 8, 0x88>, unpack_d16<block_q4_0, block_q4_0_group8, 8, 0x88>,
     vorn_quantize_mat_q8_0_4x8, RUN_GENERIC(q4_0_8x8_q8_0)},
    {"q4_K_8x4", VORN_TYPE_Q4_K, 8, 4, VORN_TYPE_Q8_K, sizeof(block_q4_K), QK_K, pack_q4_K, unpack_q4_K,
     vorn_quantize_mat_q8_K_4x4, RUN_ARM(q4_K_8x4_q8_K)},
    {"q4_K_8x8", VORN_TYPE_Q4_K, 8, 8, VORN_TYPE_Q8_K, sizeof(block_q4_K), QK_K, pack_q4_K, unpack_q4_K,
     vorn_quantize_mat_q8_K_4x8, RUN_ARM(q4_K_8x8_q8_K)},
    {"q5_K_8x4", VORN_TYPE_Q5_K, 8, 4, VORN_TYPE_Q8_K, sizeof(block_q5_K), QK_K, pack_q5_K, unpack_q5_K,
     vorn_quantize_mat_q8_K_4x4, RUN_ARM(q5_K_8x4_q8_K)},
    {"q5_K_8x8", VORN_TYPE_Q5_K, 8, 8, VORN_TYPE_Q8_K, sizeof(block_q5_K), QK_K, pack_q5_K, unpack_q5_K,
     vorn_quantize_mat_q8_K_4x8, RUN_ARM(q5_K_8x8_q8_K)},
    {"q6_K_8x4", VORN_TYPE_Q6_K, 8, 4, VORN_TYPE_Q8_K, sizeof(block_q6_K), QK_K, pack_q6_K, unpack_q6_K,
     vorn_quantize_mat_q8_K_4x4, RUN_ARM(q6_K_8x4_q8_K)},
    {"q6_K_8x8", VORN_TYPE_Q6_K, 8, 8, VORN_TYPE_Q8_K, sizeof(block_q6_K), QK_K, pack_q6_K, unpack_q6_K,
     vorn_quantize_mat_q8_K_4x8, RUN_ARM(q6_K_8x8_q8_K)},
    {"q2_K_8x8", VORN_TYPE_Q2_K, 8, 8, VORN_TYPE_Q8_K, sizeof(block_q2_K), QK_K, pack_q2_K, unpack_q2_K,
     vorn_quantize_mat_q8_K_4x8, RUN_PLAIN(q2_K_8x8_q8_K)},
    {"iq4_nl_4x4", VORN_TYPE_IQ4_NL, 4, 4, VORN_TYPE_Q8_0, sizeof(block_iq4_nl), QK4_NL,
     pack_d16<block_iq4_nl, block_iq4_nl_group4, 4, 0>, unpack_d16<block_iq4_nl, block_iq4_nl_group4, 4, 0>,
     vorn_quantize_mat_q8_0_4x4, RUN_ARM(iq4_nl_4x4_q8_0)},
    {"iq4_nl_8x8", VORN_TYPE_IQ4_NL, 8, 8, VORN_TYPE_Q8_0, sizeof(block_iq4_nl), QK4_NL,
     pack_d16<block_iq4_nl, block_iq4_nl_group8, 8, 0>, unpack_d16<block_iq4_nl, block_iq4_nl_group8, 8, 0>,
     vorn_quantize_mat_q8_0_4x8, RUN_PLAIN(iq4_nl_8x8_q8_0)},
    {"mxfp4_4x4", VORN_TYPE_MXFP4, 4, 4, VORN_TYPE_Q8_0, sizeof(block_mxfp4), QK_MXFP4,
     pack_mxfp4<4, block_mxfp4_group4>, unpack_mxfp4<4, block_mxfp4_group4>,
     vorn_quantize_mat_q8_0_4x4, RUN_ARM(mxfp4_4x4_q8_0)},
    {"mxfp4_8x8", VORN_TYPE_MXFP4, 8, 8, VORN_TYPE_Q8_0, sizeof(block_mxfp4), QK_MXFP4,
     pack_mxfp4<8, block_mxfp4_group8>, unpack_mxfp4<8, block_mxfp4_group8>,
     vorn_quantize_mat_q8_0_4x8, RUN_PLAIN(mxfp4_8x8_q8_0)},
    {"q8_0_4x4", VORN_TYPE_Q8_0, 4, 4, VORN_TYPE_Q8_0, sizeof(block_q8_0), QK8_0, pack_q8_0, unpack_q8_0,
     vorn_quantize_mat_q8_0_4x4, RUN_ARM(q8_0_4x4_q8_0)},
    {"q8_0_4x8", VORN_TYPE_Q8_0, 4, 8, VORN_TYPE_Q8_0, sizeof(block_q8_0), QK8_0, pack_q8_0, unpack_q8_0,
     vorn_quantize_mat_q8_0_4x8, RUN_ARM(q8_0_4x8_q8_0)},
};

} // namespace

const layout & layout_of(layout_id id) {
    return k_layouts[id];
}

int pack_tensor(const layout & L, const vorn_tensor * t, void * dst, const void * data, size_t data_size) {
    VORN_ASSERT_AS(t->type == L.type, "t->type == layout type");
    const int64_t nrow = vorn_nrows(t);
    const int64_t nblocks = t->ne[0] / L.block_elems;
    VORN_ASSERT_AS(data_size == (size_t) (nrow * nblocks) * L.block_size, "data_size == nrow * nblocks * block size");
    // The 8x8 nibble layouts convert whole blocks only; the others also want
    // rows of whole 8-byte steps.
    const bool row_test = !(L.R == 8 && (L.type == VORN_TYPE_IQ4_NL || L.type == VORN_TYPE_MXFP4));
    if (t->ne[1] % L.R != 0 || (row_test && t->ne[0] % 8 != 0)) {
        return -1;
    }
    const uint8_t * src = (const uint8_t *) data;
    uint8_t * out = (uint8_t *) dst;
    const size_t group_size = L.block_size * L.R;
    const void * blocks[8];
    for (int64_t g = 0; g < nrow / L.R; g++) {
        for (int64_t x = 0; x < nblocks; x++) {
            for (int i = 0; i < L.R; i++) {
                blocks[i] = src + ((g * L.R + i) * nblocks + x) * L.block_size;
            }
            L.pack(out, blocks, L.I);
            out += group_size;
        }
    }
    return 0;
}

void unpack_tensor(const layout & L, const vorn_tensor * t, const void * src, void * data) {
    const int64_t nrow = vorn_nrows(t);
    const int64_t nblocks = t->ne[0] / L.block_elems;
    const uint8_t * in = (const uint8_t *) src;
    uint8_t * out = (uint8_t *) data;
    const size_t group_size = L.block_size * L.R;
    void * blocks[8];
    for (int64_t g = 0; g < nrow / L.R; g++) {
        for (int64_t x = 0; x < nblocks; x++) {
            for (int i = 0; i < L.R; i++) {
                blocks[i] = out + ((g * L.R + i) * nblocks + x) * L.block_size;
            }
            L.unpack(in, blocks, L.I);
            in += group_size;
        }
    }
}

} // namespace vorn::cpu::repack
