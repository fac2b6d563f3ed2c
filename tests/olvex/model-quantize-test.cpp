// The model quantiser (tools/model-writer/olvex-model-quantize.h): which
// records it converts, that everything else arrives byte for byte, that its
// file loads, and that a damaged or unfit input is refused with a reason
// rather than written out wrong.
#include "model-fixtures.h"
#include "olvex-model-quantize.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace {

using olvex_test::ctx_ptr;
using olvex_test::load_bytes;

// One tensor record as read back from a file. On disk the order is dimension count, name length,
// type, extents, name, data; ne[0] is the row length.
struct record {
    int32_t              n_dims = 0;
    int32_t              type   = 0;
    std::vector<int32_t> ne;
    std::string          name;
    std::vector<uint8_t> data;
};

// Copies instead of casting, because names of any length leave later fields unaligned. It does no
// bounds check: the caller must know that four bytes are there.
int32_t i32_at(const std::vector<uint8_t> & b, size_t at) {
    int32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// The tensor records from `at` on; the data size follows the stored type.
std::vector<record> records_of(const std::vector<uint8_t> & b, size_t at) {
    std::vector<record> out;
    // A record opens with three 4-byte fields. Fewer than 12 leftover bytes end the loop and are
    // reported by the check after it.
    while (at + 12 <= b.size()) {
        record r;
        r.n_dims = i32_at(b, at);
        const int32_t name_len = i32_at(b, at + 4);
        r.type = i32_at(b, at + 8);
        at += 12;
        // 64 bits wide, so that the product of 32-bit extents has room.
        int64_t nel = 1;
        for (int i = 0; i < r.n_dims; i++, at += 4) {
            r.ne.push_back(i32_at(b, at));
            nel *= r.ne.back();
        }
        r.name.assign((const char *) b.data() + at, (size_t) name_len);
        at += (size_t) name_len;
        // Size by whole blocks: a 32 by 32 F16 matrix has 1024 values in blocks of one, 2 bytes
        // each, so 2048 bytes.
        const size_t n = (size_t) (nel / vorn_blck_size((vorn_type) r.type)) * vorn_type_size((vorn_type) r.type);
        if (at + n > b.size()) {
            // Recorded without an ASSERT, which cannot be used in a function that returns a value.
            // The records read so far are still returned.
            ADD_FAILURE() << "record " << r.name << " runs past the end of the file";
            break;
        }
        r.data.assign(b.begin() + (std::ptrdiff_t) at, b.begin() + (std::ptrdiff_t) (at + n));
        at += n;
        out.push_back(std::move(r));
    }
    // The records must end exactly at the end of the file, with no bytes left over.
    EXPECT_EQ(at, b.size());
    return out;
}

bool ends_with(const std::string & s, const char * tail) {
    const size_t n = std::strlen(tail);
    // The length test comes first, since s.size() - n would wrap for a string shorter than the
    // tail.
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Decodes a record to floats. Call it only for F32, BF16 and F16: any type other than the first
// two is read as F16.
std::vector<float> values_of(const record & r) {
    std::vector<float> v(r.data.size() / (r.type == VORN_TYPE_F32 ? 4 : 2));
    for (size_t i = 0; i < v.size(); i++) {
        if (r.type == VORN_TYPE_F32) {
            std::memcpy(&v[i], r.data.data() + 4 * i, 4);
        } else if (r.type == VORN_TYPE_BF16) {
            // BF16 is the upper half of a float, so the two bytes, low one first, move to the top
            // 16 bits: 0x3f80 becomes 0x3f800000, which is 1.0.
            const uint32_t bits = (uint32_t) (r.data[2 * i] | r.data[2 * i + 1] << 8) << 16;
            std::memcpy(&v[i], &bits, 4);
        } else {
            uint16_t h;
            std::memcpy(&h, r.data.data() + 2 * i, 2);
            v[i] = vorn_fp16_to_fp32(h);
        }
    }
    return v;
}

// Only the two-dimensional ".weight" records change, to exactly what the
// block quantiser makes of their values, and F32 convolution kernels to F16
// (an F32 model's kernels, kept, made a file the loader refused); the
// header's file type names the new type, the rest is copied, and the file
// loads with the new type.
TEST(ModelQuantize, WeightMatricesOnlyAreConvertedAndTheFileLoads) {
    const struct {
        int32_t   ftype;  // of the source
        vorn_type type;
    } cases[] = {
        {0, VORN_TYPE_Q8_0},
        {1, VORN_TYPE_Q8_0},
        {1, VORN_TYPE_Q5_1},
        {24, VORN_TYPE_Q4_1},  // bf16
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(std::to_string(c.ftype) + " to " + vorn_type_name(c.type));
        olvex_tools::model_spec spec = olvex_tools::spec_unit();
        spec.ftype = c.ftype;
        olvex_tools::model_layout layout;
        std::vector<uint8_t> in = olvex_tools::model_bytes(spec, &layout);
        if (c.ftype == 24) {
            // the writer leaves bf16 weights zero: give them values of both signs
            const std::vector<record> made = records_of(in, layout.tensors);
            for (size_t k = 0; k < made.size(); k++) {
                // The type test sits in the loop condition, so records of other types are passed
                // over and keep the writer's values.
                for (size_t i = 0; made[k].type == VORN_TYPE_BF16 && i < made[k].data.size() / 2; i++) {
                    // Stays within 0x3c00 to 0x3eff, finite values from about 0.0078 to 0.498,
                    // with the sign bit set on every third. For i = 0 this is -0.0078125, for i =
                    // 1 a positive 0x3c25.
                    const uint16_t v = (uint16_t) (0x3c00 + (i * 37) % 0x300 + (i % 3 == 0 ? 0x8000 : 0));
                    // records_of reads in file order, so k picks the same record in the layout.
                    std::memcpy(in.data() + layout.record_data[k] + 2 * i, &v, 2);
                }
            }
        }
        std::vector<uint8_t> out;
        std::string err;
        ASSERT_TRUE(olvex_quantize_model(in, c.type, out, &err)) << err;

        // magic, header with the new file type, filter bank and vocabulary
        ASSERT_GE(out.size(), layout.tensors);
        // The file type is the last header field: 4 bytes of magic and ten 4-byte fields come
        // before it, so it sits at offset 44.
        EXPECT_EQ(i32_at(out, 44), olvex_ftype_of(c.type));
        std::vector<uint8_t> head_in(in.begin(), in.begin() + (std::ptrdiff_t) layout.tensors);
        std::vector<uint8_t> head_out(out.begin(), out.begin() + (std::ptrdiff_t) layout.tensors);
        // The file type is the one field allowed to differ, so it is blanked in both copies before
        // the rest is compared whole.
        std::memset(head_in.data() + 44, 0, 4);
        std::memset(head_out.data() + 44, 0, 4);
        EXPECT_TRUE(head_in == head_out) << "the header, filter bank or vocabulary changed";

        const std::vector<record> before = records_of(in, layout.tensors);
        const std::vector<record> after  = records_of(out, layout.tensors);
        // Fatal, because the loop below pairs the records by index. It also shows that none was
        // dropped or added.
        ASSERT_EQ(before.size(), after.size());
        int converted = 0, kept_two_dim = 0, kernels = 0;
        for (size_t i = 0; i < before.size(); i++) {
            const record & a = before[i];
            const record & b = after[i];
            SCOPED_TRACE(a.name);
            EXPECT_EQ(b.name, a.name);
            EXPECT_EQ(b.ne, a.ne);
            if (a.n_dims == 2 && ends_with(a.name, ".weight")) {
                converted++;
                ASSERT_EQ(b.type, (int32_t) c.type);
                const std::vector<float> f32 = values_of(a);
                // Bytes per quantised row times the number of rows, the exact size the converted
                // record must have.
                std::vector<uint8_t> q(vorn_row_size(c.type, a.ne[0]) * (size_t) a.ne[1]);
                vorn_quantize_init(c.type);
                // Quantises all rows in one call, starting at value 0 and without an importance
                // matrix. Equal bytes then show that the converter fed the same floats to the same
                // routine.
                vorn_quantize_chunk(c.type, f32.data(), q.data(), 0, a.ne[1], a.ne[0], nullptr);
                EXPECT_TRUE(b.data == q);
            } else if (a.n_dims == 3 && a.type == VORN_TYPE_F32) {
                // a convolution kernel, which the loader reads as F16 here
                kernels++;
                ASSERT_EQ(b.type, (int32_t) VORN_TYPE_F16);
                const std::vector<float> f32 = values_of(a);
                std::vector<uint8_t> h(2 * f32.size());
                for (size_t k = 0; k < f32.size(); k++) {
                    const uint16_t v = vorn_fp32_to_fp16(f32[k]);
                    std::memcpy(h.data() + 2 * k, &v, 2);
                }
                EXPECT_TRUE(b.data == h);
            } else {
                // Counts records of two or more dimensions that must stay as they are: those whose
                // name does not end in \".weight\", and kernels that are not F32.
                kept_two_dim += a.n_dims >= 2;
                EXPECT_EQ(b.type, a.type);
                EXPECT_TRUE(b.data == a.data);
            }
        }
        // These counts keep the loop from passing without having tested anything. The two kernels
        // are converted only from the F32 source; the other sources must show none.
        EXPECT_GT(converted, 0);
        EXPECT_GT(kept_two_dim, 0) << "the fixture has no record that must stay as it is";
        EXPECT_EQ(kernels, c.ftype == 0 ? 2 : 0);

        // The loader has the last word: the output must load, and both the context and a decoder
        // matrix must carry the new type.
        ctx_ptr ctx = load_bytes(out);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ctx->wtype, c.type);
        EXPECT_EQ(ctx->model.layers_decoder[0].cross_attn_k_w->type, c.type);
    }
}

// The quantiser's file type codes are the loader's: a code names the type
// the loader then expects of the weights, for every type that has one.
TEST(ModelQuantize, FileTypeCodesAreTheLoadersReading) {
    int with_code = 0;
    for (int t = 0; t < VORN_TYPE_COUNT; t++) {
        // A size of zero marks a number with no usable type behind it.
        if (vorn_type_size((vorn_type) t) == 0) {
            continue;
        }
        const int code = olvex_ftype_of((vorn_type) t);
        // A negative code means the type has no model file type, which is allowed; only types with
        // a code are compared with the loader.
        if (code >= 0) {
            with_code++;
            EXPECT_EQ(vorn_ftype_to_vorn_type(code), (vorn_type) t) << vorn_type_name((vorn_type) t);
        }
    }
    // The way back: code to type to code must return the same code, so no two codes share a type.
    // Together with the count of 26, which is 29 codes less three, the two tables match one to
    // one.
    for (int code = 0; code <= 28; code++) {
        if (code >= 4 && code <= 6) {
            continue;
        }
        EXPECT_EQ(olvex_ftype_of(vorn_ftype_to_vorn_type(code)), code) << code;
    }
    EXPECT_EQ(with_code, 26);
}

// A file that does not parse, values that cannot be quantised and types that
// cannot be written are refused, each with its reason; the file form then
// leaves nothing behind.
TEST(ModelQuantize, DamagedOrUnfitInputsAreRefusedWithAReason) {
    olvex_tools::model_spec spec = olvex_tools::spec_unit();
    // An F32 source lets the cases below write floats straight into the data at 4 bytes per value.
    spec.ftype = 0;
    olvex_tools::model_layout layout;
    const std::vector<uint8_t> good = olvex_tools::model_bytes(spec, &layout);
    // Finds the first attention query matrix, a two-dimensional weight and therefore one that gets
    // converted.
    size_t matrix = 0;
    while (matrix < layout.names.size() && !ends_with(layout.names[matrix], "query.weight")) {
        matrix++;
    }
    ASSERT_LT(matrix, layout.names.size());
    const size_t kernel = 1;
    // Guards the fixed index above, since the kernel case expects this name in its message.
    ASSERT_EQ(layout.names[kernel], "encoder.conv1.weight");
    // Makes a damage function that shortens the file to n bytes; n is captured by value because it
    // is gone when the case runs.
    const auto cut = [](size_t n) { return [n](std::vector<uint8_t> & b) { b.resize(n); }; };
    const auto put_float = [&](float v) {
        return [&layout, matrix, v](std::vector<uint8_t> & b) {
            // Value 37 of a matrix with 32 values per row is in the second row, so a check limited
            // to the first row would miss it.
            std::memcpy(b.data() + layout.record_data[matrix] + 4 * 37, &v, 4);
        };
    };
    const auto put_kernel_value = [&layout](std::vector<uint8_t> & b) {
        // Finite as F32 but far above 65504, the largest half-precision value.
        const float v = 1e6f;
        std::memcpy(b.data() + layout.record_data[kernel] + 4 * 5, &v, 4);
    };
    // the last record replaced by one of these fields and `data_bytes` zero bytes
    const auto last_record_as = [&layout](int32_t n_dims, int32_t name_len, int32_t type, std::vector<int32_t> ne,
                                          size_t data_bytes) {
        // The fields are copied into the closure, as the parameters of the outer lambda no longer
        // exist when the damage is applied. The layout outlives both and is taken by reference.
        return [=, &layout](std::vector<uint8_t> & b) {
            b.resize(layout.records.back());
            const auto put = [&b](const void * p, size_t n) {
                b.insert(b.end(), (const uint8_t *) p, (const uint8_t *) p + n);
            };
            // Twenty characters, matching the name length of 20 that most callers pass. The ending
            // makes a two-dimensional record one the converter would quantise.
            const std::string name = "decoder.extra.weight";
            put(&n_dims, 4);
            put(&name_len, 4);
            put(&type, 4);
            put(ne.data(), 4 * ne.size());
            put(name.data(), name.size());
            b.resize(b.size() + data_bytes);
        };
    };
    // An empty damage means the intact model, where the target type alone is the reason for
    // refusal. Among the extents, -32 times -1 gives a plausible 32 values, or 128 bytes, so only
    // a sign check catches it; 2^20 * 2^20 * 2^24 is 2^64, which wraps to 0 in 64 bits.
    const struct {
        const char *                                 what;
        std::function<void(std::vector<uint8_t> &)> damage;
        vorn_type                                    type;
        std::string                                  reason;
    } cases[] = {
        {"bad magic", [](std::vector<uint8_t> & b) { b[0] ^= 1; }, VORN_TYPE_Q8_0, "bad magic"},
        {"cut in the header", cut(20), VORN_TYPE_Q8_0, "truncated header"},
        {"cut in the filter bank", cut(layout.filters + 100), VORN_TYPE_Q8_0, "truncated mel filter bank"},
        {"negative filter bank extents",
         [&layout](std::vector<uint8_t> & b) { std::memset(b.data() + layout.filters, 0xff, 8); }, VORN_TYPE_Q8_0,
         "truncated mel filter bank"},
        {"cut in the vocabulary", cut(layout.vocab + 40), VORN_TYPE_Q8_0, "truncated vocabulary"},
        {"cut inside a record's first word", cut(layout.records.back() + 2), VORN_TYPE_Q8_0,
         "truncated tensor record"},
        {"cut inside a record's name", cut(layout.record_data[matrix] - 3), VORN_TYPE_Q8_0, "truncated tensor name"},
        {"a record of part blocks of its own type",
         [&layout](std::vector<uint8_t> & b) {
             // The type field lies 8 bytes into a record, after the dimension count and the name
             // length.
             const int32_t q4_k = VORN_TYPE_Q4_K;
             std::memcpy(b.data() + layout.records.back() + 8, &q4_k, 4);
         },
         VORN_TYPE_Q8_0, "truncated data of " + layout.names.back()},
        {"cut inside a matrix", cut(layout.record_data[matrix] + 64), VORN_TYPE_Q8_0,
         "truncated data of " + layout.names[matrix]},
        {"infinity in a matrix", put_float(std::numeric_limits<float>::infinity()), VORN_TYPE_Q8_0,
         layout.names[matrix] + " holds a value that is not finite"},
        {"NaN in a matrix", put_float(std::nanf("")), VORN_TYPE_Q8_0, "not finite"},
        {"five dimensions", last_record_as(5, 20, VORN_TYPE_F32, {1, 1, 1, 1, 1}, 4), VORN_TYPE_Q8_0,
         "invalid tensor record"},
        {"negative name length", last_record_as(1, -1, VORN_TYPE_F32, {1}, 4), VORN_TYPE_Q8_0, "invalid tensor record"},
        {"unknown type code", last_record_as(1, 20, VORN_TYPE_COUNT, {1}, 4), VORN_TYPE_Q8_0, "invalid tensor record"},
        {"two negative extents of a whole matrix", last_record_as(2, 20, VORN_TYPE_F32, {-32, -1}, 128),
         VORN_TYPE_Q8_0, "invalid tensor extent"},
        {"more elements than a record may hold", last_record_as(2, 20, VORN_TYPE_F32, {1 << 21, 1 << 20}, 0),
         VORN_TYPE_Q8_0, "tensor too large"},
        {"extents whose product wraps to zero", last_record_as(3, 20, VORN_TYPE_F32, {1 << 20, 1 << 20, 1 << 24}, 0),
         VORN_TYPE_Q8_0, "tensor too large"},
        // finite, but beyond what the type's half-precision scales hold
        {"a value too large for q8_0", put_float(1e7f), VORN_TYPE_Q8_0,
         layout.names[matrix] + " holds a value too large for q8_0"},
        {"a value too large for q5_1", put_float(-3e6f), VORN_TYPE_Q5_1, "holds a value too large for q5_1"},
        {"kernel value beyond F16", put_kernel_value, VORN_TYPE_Q8_0,
         "encoder.conv1.weight holds a value that does not fit in f16"},
        {"rows of part blocks", nullptr, VORN_TYPE_Q4_K, "rows of 32 values are not whole q4_K blocks"},
        {"a quantised model",
         [](std::vector<uint8_t> & b) {
             // Replaces the whole buffer with a model whose weights are q8_0 already, file type 7.
             olvex_tools::model_spec q8 = olvex_tools::spec_unit();
             q8.ftype = 7;
             b = olvex_tools::model_bytes(q8);
         },
         VORN_TYPE_Q4_0, " is already q8_0: quantise the f32, f16 or bf16 model instead"},
        {"not a quantised type", nullptr, VORN_TYPE_F16, "no model file type for f16"},
        {"type needing an importance matrix", nullptr, VORN_TYPE_IQ2_XXS, "iq2_xxs needs an importance matrix"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        // Each case damages its own copy, so the cases do not affect one another.
        std::vector<uint8_t> in = good;
        if (c.damage) {
            c.damage(in);
        }
        std::vector<uint8_t> out;
        std::string err;
        EXPECT_FALSE(olvex_quantize_model(in, c.type, out, &err));
        // The expected reason need only be part of the message, so a case can leave out the tensor
        // name.
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;

        olvex_test::temp_file src("in.bin"), dst("out.bin");
        {
            // The inner scope closes the stream, which flushes the bytes before the quantiser
            // opens the file.
            std::ofstream f(src.path(), std::ios::binary);
            f.write((const char *) in.data(), (std::streamsize) in.size());
        }
        // temp_file has already created the destination. It is removed here so that its absence
        // afterwards shows that the failed call wrote nothing.
        std::remove(dst.path().c_str());
        // Cleared so that the reason from the in-memory call cannot satisfy the check of the file
        // form.
        err.clear();
        EXPECT_FALSE(olvex_quantize_model_file(src.path(), dst.path(), c.type, &err));
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        EXPECT_FALSE(olvex_test::file_exists(dst.path()));
        // The name with \".part\" added is checked too, so a refused conversion leaves no partial
        // output under either name.
        EXPECT_FALSE(olvex_test::file_exists(dst.path() + ".part"));
    }
}

}  // namespace
