#pragma once

// Shared checks of the operator-constructor tests: a context, tensor
// makers, the full record check of a node and the death-test pattern of an
// assertion text.

#include "test-context.h"
#include "vorn-impl.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace ops_test {

using extents = std::array<int64_t, 4>;

// Float parameter words are compared by their bits.
inline uint32_t fw(float f) { return vorn_fp32_to_bits(f); }
inline uint32_t iw(int32_t i) { return (uint32_t) i; }

// Death-test pattern of a failed assertion whose condition text is `text`.
inline std::string assert_re(const std::string & text) {
    std::string re = "VORN_ASSERT\\(";
    for (char c : text) {
        if (std::strchr(".[]()*+?{}|^$\\", c)) {
            re += '\\';
        }
        re += c;
    }
    return re + "\\) failed";
}

inline extents packed_strides(vorn_type type, const extents & ne) {
    extents nb;
    nb[0] = (int64_t) vorn_type_size(type);
    nb[1] = nb[0] * (ne[0] / vorn_blck_size(type));
    nb[2] = nb[1] * ne[1];
    nb[3] = nb[2] * ne[2];
    return nb;
}

// What a node record must hold. Words not listed must be 0, slots not
// listed NULL, flags always 0.
struct node_spec {
    vorn_op op;
    vorn_type type;
    extents ne;
    std::vector<const vorn_tensor *> src;
    std::vector<uint32_t> words = {};
};

inline void expect_words(const vorn_tensor * t, const std::vector<uint32_t> & words) {
    for (size_t i = 0; i < VORN_MAX_OP_PARAMS / sizeof(int32_t); ++i) {
        const uint32_t want = i < words.size() ? words[i] : 0;
        EXPECT_EQ((uint32_t) t->op_params[i], want) << "word " << i;
    }
}

inline void expect_node(const vorn_tensor * t, const node_spec & s) {
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->op, s.op) << vorn_op_name(t->op);
    EXPECT_EQ(t->type, s.type) << vorn_type_name(t->type);
    for (int i = 0; i < VORN_MAX_DIMS; ++i) {
        EXPECT_EQ(t->ne[i], s.ne[i]) << "ne[" << i << "]";
    }
    for (size_t i = 0; i < VORN_MAX_SRC; ++i) {
        EXPECT_EQ(t->src[i], i < s.src.size() ? s.src[i] : nullptr) << "src[" << i << "]";
    }
    expect_words(t, s.words);
    EXPECT_EQ(t->flags, 0);
}

// A new result: packed strides, not a view, unnamed.
inline void expect_new(const vorn_tensor * t) {
    const extents ne = {t->ne[0], t->ne[1], t->ne[2], t->ne[3]};
    const extents nb = packed_strides(t->type, ne);
    for (int i = 0; i < VORN_MAX_DIMS; ++i) {
        EXPECT_EQ((int64_t) t->nb[i], nb[i]) << "nb[" << i << "]";
    }
    EXPECT_EQ(t->view_src, nullptr);
    EXPECT_STREQ(t->name, "");
}

// An in-place result: a view of the whole of a, sharing its memory.
inline void expect_view_of(const vorn_tensor * t, const vorn_tensor * a) {
    EXPECT_EQ(t->view_src, a->view_src ? a->view_src : a);
    EXPECT_EQ(t->view_offs, a->view_offs);
    EXPECT_EQ(t->data, a->data);
    EXPECT_EQ(t->type, a->type);
    for (int i = 0; i < VORN_MAX_DIMS; ++i) {
        EXPECT_EQ(t->ne[i], a->ne[i]);
        EXPECT_EQ(t->nb[i], a->nb[i]);
    }
    EXPECT_EQ(std::string(t->name), std::string(a->name) + " (view)");
}

// A fixture with one allocating context and tensor makers.
class Ops : public ::testing::Test {
protected:
    context_ptr owner = make_context(64 * 1024 * 1024);
    vorn_context * ctx = owner.get();

    vorn_tensor * t(vorn_type type, extents ne, const char * name = nullptr) {
        vorn_tensor * r = vorn_new_tensor(ctx, type, 4, ne.data());
        if (name) {
            vorn_set_name(r, name);
        }
        return r;
    }
    vorn_tensor * f32(extents ne, const char * name = nullptr) { return t(VORN_TYPE_F32, ne, name); }
    vorn_tensor * f16(extents ne, const char * name = nullptr) { return t(VORN_TYPE_F16, ne, name); }
    vorn_tensor * i32(extents ne, const char * name = nullptr) { return t(VORN_TYPE_I32, ne, name); }
};

// Shapes that stress a constructor without data: a context without data.
class OpsNoAlloc : public Ops {
protected:
    OpsNoAlloc() {
        owner = make_context(16 * 1024 * 1024, true);
        ctx = owner.get();
    }
};

} // namespace ops_test
