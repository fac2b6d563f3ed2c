// The group layouts: how R plain blocks become one group record and back, and
// the table that ties each layout to its kernels.

#include "repack.h"
#include "../arch/forms.h"

#include <array>
#include <stddef.h>
#include <string.h>

#include <type_traits>

namespace vorn::cpu::repack {

namespace {

// One converter serves both ways: `way<true>` moves plain blocks into a group
// record, `way<false>` moves the group record back into plain blocks. Plain
// block fields are addressed as bytes of the R source (or destination) blocks.
template <bool Pack> struct way {
    using plain_byte = std::conditional_t<Pack, const uint8_t, uint8_t>;
    using group_byte = std::conditional_t<Pack, uint8_t, const uint8_t>;

    // n bytes between a plain block field and its place in the group.
    static void bytes(plain_byte * plain, group_byte * group, size_t n) {
        if constexpr (Pack) {
            memcpy(group, plain, n);
        } else {
            memcpy(plain, group, n);
        }
    }

    // Round-robin interleave of an L-byte field of R rows at byte offset off
    // of each block: chunk c of I bytes holds bytes (c / R) I .. (c / R) I +
    // I - 1 of row c % R, every byte XOR x.
    static void interleave(group_byte * group, plain_byte * const * rows, size_t off, int R, int L, int I,
                           uint8_t x = 0) {
        for (int c = 0; c < R * L / I; c++) {
            plain_byte * row = rows[c % R] + off + (c / R) * I;
            for (int i = 0; i < I; i++) {
                if constexpr (Pack) {
                    group[c * I + i] = row[i] ^ x;
                } else {
                    row[i] = group[c * I + i] ^ x;
                }
            }
        }
    }
};

// The entry points of a record shape S: S::convert<Pack>(group bytes, the R
// block byte pointers, I).
template <typename S>
void pack(void * group, const void * const * src, int I) {
    const uint8_t * rows[8];
    for (int r = 0; r < S::R; r++) rows[r] = (const uint8_t *) src[r];
    S::template convert<true>((uint8_t *) group, rows, I);
}
template <typename S>
void unpack(const void * group, void * const * dst, int I) {
    uint8_t * rows[8];
    for (int r = 0; r < S::R; r++) rows[r] = (uint8_t *) dst[r];
    S::template convert<false>((const uint8_t *) group, rows, I);
}

// ---------------------------------------------------------------- 32-value blocks

// q4_0, iq4_nl, mxfp4, q8_0: a block is one scale field (a half, or mxfp4's
// E8M0 byte) and its quant bytes; the group gathers the R scales into one
// array, then interleaves the quant bytes, q4_0's stored XOR 0x88.
template <typename B, typename G, int Rows, uint8_t X = 0>
struct blocks32 {
    static constexpr int R = Rows;
    static constexpr size_t scale = offsetof(B, qs);
    static_assert((scale == 1 || scale == 2) && sizeof(B) == scale + sizeof(B::qs), "scale field, then quants");
    static_assert(offsetof(G, qs) == R * scale && sizeof(G::qs) == R * sizeof(B::qs), "R scales, then quants");

    template <bool Pack>
    static void convert(typename way<Pack>::group_byte * g, typename way<Pack>::plain_byte * const * b, int I) {
        for (int r = 0; r < R; r++) way<Pack>::bytes(b[r], g + r * scale, scale);
        way<Pack>::interleave(g + offsetof(G, qs), b, offsetof(B, qs), R, (int) sizeof(B::qs), I, X);
    }
};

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

// Eight super-blocks' d (and dmin) into the group's arrays, or back.
template <typename B, typename G, bool with_min, bool Pack>
void k_heads(typename way<Pack>::group_byte * g, typename way<Pack>::plain_byte * const * b) {
    for (int r = 0; r < 8; r++) {
        way<Pack>::bytes(b[r] + offsetof(B, d), g + offsetof(G, d) + r * sizeof(vorn_half), sizeof(vorn_half));
        if constexpr (with_min) {
            way<Pack>::bytes(b[r] + offsetof(B, dmin), g + offsetof(G, dmin) + r * sizeof(vorn_half), sizeof(vorn_half));
        }
    }
}

// q4_K and q5_K: heads, the regrouped scale sets, q5_K's fifth bits and the
// nibbles, each interleaved.
template <typename B, typename G, bool fifth>
struct k45 {
    static constexpr int R = 8;
    template <bool Pack>
    static void convert(typename way<Pack>::group_byte * g, typename way<Pack>::plain_byte * const * b, int I) {
        k_heads<B, G, true, Pack>(g, b);
        const uint8_t * in[8];
        uint8_t * out[8];
        for (int r = 0; r < 8; r++) {
            auto * plain = b[r] + offsetof(B, scales);
            auto * set = g + offsetof(G, scales) + 12 * r;
            if constexpr (Pack) {
                in[r] = plain;
                out[r] = set;
            } else {
                in[r] = set;
                out[r] = plain;
            }
        }
        regroup_scales(in, out);
        if constexpr (fifth) {
            way<Pack>::interleave(g + offsetof(G, qh), b, offsetof(B, qh), 8, (int) sizeof(B::qh), I);
        }
        way<Pack>::interleave(g + offsetof(G, qs), b, offsetof(B, qs), 8, (int) sizeof(B::qs), I);
    }
};

// The q6_K and q2_K scales, transposed: unit u (of `unit` bytes) of row r's
// scales at unit 8 u + r of the group's.
template <typename B, typename G, size_t unit, bool Pack>
void transposed_scales(typename way<Pack>::group_byte * g, typename way<Pack>::plain_byte * const * b) {
    for (int r = 0; r < 8; r++) {
        for (size_t u = 0; u < sizeof(B::scales) / unit; u++) {
            way<Pack>::bytes(b[r] + offsetof(B, scales) + unit * u, g + offsetof(G, scales) + unit * (8 * u + r), unit);
        }
    }
}

// q6_K: scale l of row r at scales[8 l + r], then the low and high bits.
struct q6_K_shape {
    static constexpr int R = 8;
    using B = block_q6_K;
    using G = block_q6_K_group8;
    template <bool Pack>
    static void convert(typename way<Pack>::group_byte * g, typename way<Pack>::plain_byte * const * b, int I) {
        k_heads<B, G, false, Pack>(g, b);
        transposed_scales<B, G, 1, Pack>(g, b);
        way<Pack>::interleave(g + offsetof(G, ql), b, offsetof(B, ql), 8, (int) sizeof(B::ql), I);
        way<Pack>::interleave(g + offsetof(G, qh), b, offsetof(B, qh), 8, (int) sizeof(B::qh), I);
    }
};

// q2_K: scale bytes 2 p and 2 p + 1 of row r at scales[16 p + 2 r], then the
// 2-bit quants.
struct q2_K_shape {
    static constexpr int R = 8;
    using B = block_q2_K;
    using G = block_q2_K_group8;
    template <bool Pack>
    static void convert(typename way<Pack>::group_byte * g, typename way<Pack>::plain_byte * const * b, int I) {
        k_heads<B, G, true, Pack>(g, b);
        transposed_scales<B, G, 2, Pack>(g, b);
        way<Pack>::interleave(g + offsetof(G, qs), b, offsetof(B, qs), 8, (int) sizeof(B::qs), I);
    }
};

using q4_0_4 = blocks32<block_q4_0, block_q4_0_group4, 4, 0x88>;
using q4_0_8 = blocks32<block_q4_0, block_q4_0_group8, 8, 0x88>;
using iq4_nl_4 = blocks32<block_iq4_nl, block_iq4_nl_group4, 4>;
using iq4_nl_8 = blocks32<block_iq4_nl, block_iq4_nl_group8, 8>;
using mxfp4_4 = blocks32<block_mxfp4, block_mxfp4_group4, 4>;
using mxfp4_8 = blocks32<block_mxfp4, block_mxfp4_group8, 8>;
using q8_0_4 = blocks32<block_q8_0, block_q8_0_group4, 4>;
using q4_K_shape = k45<block_q4_K, block_q4_K_group8, false>;
using q5_K_shape = k45<block_q5_K, block_q5_K_group8, true>;

// The kernels of the table are the portable ones; layout_of() hands out
// those of the running forms record where it has its own (vorn_forms().repack).
#define CONVERT(shape) pack<shape>, unpack<shape>
#define KERNELS(name) vorn_gemv_##name##_generic, vorn_gemm_##name##_generic
#define RUN_GENERIC(name) KERNELS(name), KERNELS(name), false
#define RUN_ARM(name) KERNELS(name), KERNELS(name), true
#define RUN_PLAIN(name) vorn_gemv_##name, vorn_gemm_##name, vorn_gemv_##name, vorn_gemm_##name, false

const layout k_layouts[LAYOUT_COUNT] = {
    {"q4_0_4x4", VORN_TYPE_Q4_0, 4, 4, VORN_TYPE_Q8_0, sizeof(block_q4_0), QK4_0,
     CONVERT(q4_0_4),
     vorn_quantize_mat_q8_0_4x4, RUN_ARM(q4_0_4x4_q8_0)},
    {"q4_0_4x8", VORN_TYPE_Q4_0, 4, 8, VORN_TYPE_Q8_0, sizeof(block_q4_0), QK4_0,
     CONVERT(q4_0_4),
     vorn_quantize_mat_q8_0_4x8, RUN_ARM(q4_0_4x8_q8_0)},
    {"q4_0_8x8", VORN_TYPE_Q4_0, 8, 8, VORN_TYPE_Q8_0, sizeof(block_q4_0), QK4_0,
     CONVERT(q4_0_8),
     vorn_quantize_mat_q8_0_4x8, RUN_GENERIC(q4_0_8x8_q8_0)},
    {"q4_K_8x4", VORN_TYPE_Q4_K, 8, 4, VORN_TYPE_Q8_K, sizeof(block_q4_K), QK_K, CONVERT(q4_K_shape),
     vorn_quantize_mat_q8_K_4x4, RUN_ARM(q4_K_8x4_q8_K)},
    {"q4_K_8x8", VORN_TYPE_Q4_K, 8, 8, VORN_TYPE_Q8_K, sizeof(block_q4_K), QK_K, CONVERT(q4_K_shape),
     vorn_quantize_mat_q8_K_4x8, RUN_ARM(q4_K_8x8_q8_K)},
    {"q5_K_8x4", VORN_TYPE_Q5_K, 8, 4, VORN_TYPE_Q8_K, sizeof(block_q5_K), QK_K, CONVERT(q5_K_shape),
     vorn_quantize_mat_q8_K_4x4, RUN_ARM(q5_K_8x4_q8_K)},
    {"q5_K_8x8", VORN_TYPE_Q5_K, 8, 8, VORN_TYPE_Q8_K, sizeof(block_q5_K), QK_K, CONVERT(q5_K_shape),
     vorn_quantize_mat_q8_K_4x8, RUN_ARM(q5_K_8x8_q8_K)},
    {"q6_K_8x4", VORN_TYPE_Q6_K, 8, 4, VORN_TYPE_Q8_K, sizeof(block_q6_K), QK_K, CONVERT(q6_K_shape),
     vorn_quantize_mat_q8_K_4x4, RUN_ARM(q6_K_8x4_q8_K)},
    {"q6_K_8x8", VORN_TYPE_Q6_K, 8, 8, VORN_TYPE_Q8_K, sizeof(block_q6_K), QK_K, CONVERT(q6_K_shape),
     vorn_quantize_mat_q8_K_4x8, RUN_ARM(q6_K_8x8_q8_K)},
    {"q2_K_8x8", VORN_TYPE_Q2_K, 8, 8, VORN_TYPE_Q8_K, sizeof(block_q2_K), QK_K, CONVERT(q2_K_shape),
     vorn_quantize_mat_q8_K_4x8, RUN_PLAIN(q2_K_8x8_q8_K)},
    {"iq4_nl_4x4", VORN_TYPE_IQ4_NL, 4, 4, VORN_TYPE_Q8_0, sizeof(block_iq4_nl), QK4_NL,
     CONVERT(iq4_nl_4),
     vorn_quantize_mat_q8_0_4x4, RUN_ARM(iq4_nl_4x4_q8_0)},
    {"iq4_nl_8x8", VORN_TYPE_IQ4_NL, 8, 8, VORN_TYPE_Q8_0, sizeof(block_iq4_nl), QK4_NL,
     CONVERT(iq4_nl_8),
     vorn_quantize_mat_q8_0_4x8, RUN_PLAIN(iq4_nl_8x8_q8_0)},
    {"mxfp4_4x4", VORN_TYPE_MXFP4, 4, 4, VORN_TYPE_Q8_0, sizeof(block_mxfp4), QK_MXFP4,
     CONVERT(mxfp4_4),
     vorn_quantize_mat_q8_0_4x4, RUN_ARM(mxfp4_4x4_q8_0)},
    {"mxfp4_8x8", VORN_TYPE_MXFP4, 8, 8, VORN_TYPE_Q8_0, sizeof(block_mxfp4), QK_MXFP4,
     CONVERT(mxfp4_8),
     vorn_quantize_mat_q8_0_4x8, RUN_PLAIN(mxfp4_8x8_q8_0)},
    {"q8_0_4x4", VORN_TYPE_Q8_0, 4, 4, VORN_TYPE_Q8_0, sizeof(block_q8_0), QK8_0, CONVERT(q8_0_4),
     vorn_quantize_mat_q8_0_4x4, RUN_ARM(q8_0_4x4_q8_0)},
    {"q8_0_4x8", VORN_TYPE_Q8_0, 4, 8, VORN_TYPE_Q8_0, sizeof(block_q8_0), QK8_0, CONVERT(q8_0_4),
     vorn_quantize_mat_q8_0_4x8, RUN_ARM(q8_0_4x8_q8_0)},
};

} // namespace

const layout & layout_of(layout_id id) {
    static const std::array<layout, LAYOUT_COUNT> run = [] {
        std::array<layout, LAYOUT_COUNT> t;
        const vorn_cpu_forms & f = vorn_forms();
        for (int i = 0; i < LAYOUT_COUNT; i++) {
            t[i] = k_layouts[i];
            const vorn_form_repack k = f.repack ? f.repack(t[i].type, t[i].R, t[i].I) : vorn_form_repack{nullptr, nullptr};
            if (k.gemv != nullptr && k.gemm != nullptr) {
                t[i].gemv = k.gemv;
                t[i].gemm = k.gemm;
            }
        }
        return t;
    }();
    return run[id];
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
