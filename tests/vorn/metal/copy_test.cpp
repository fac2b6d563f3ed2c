// The GPU's block conversions and copy family on the stand-in: the shader's
// codebook tables equal the CPU's; every dequantiser gives the CPU's floats
// (through row lookups and copies out of blocks); the quantisers write the
// CPU reference quantisers' bytes; plain copies between types and shapes,
// non-contiguous sources and destinations; row lookups and stores with bad
// indices touching nothing else; the same bytes in every dispatch order.

#include "metal-test.h"
#include "../cpu/cpu-test.h"

#include "vorn-alloc.h"
#include "vorn-ops.h"
#include "vorn-quants/iq-tables.h"
#include "vorn-quants/quants.h"

#include <math.h>
#include <string.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace metal_test;

// Its own namespace: the suite compiles in unity files, and its helpers' names recur in other files.
namespace metal_copy_tests {

namespace {

using bytes = std::vector<uint8_t>;

// A graph built by `build` (inputs in order, one output), its tensors in a
// buffer of `be`, inputs set from `in`, computed; the output's bytes, or the
// status when it is not a success.
struct graph_result {
    // Starts as a failure, so a result counts as a success only once the backend's compute call
    // has said so.
    vorn_status status = VORN_STATUS_FAILED;
    bytes out;
};

using builder = std::function<vorn_tensor *(vorn_context *, std::vector<vorn_tensor *> &)>;

// The common path of the tests that compute: build the graph with no tensor data, place the
// context's tensors in one buffer of the backend, upload the inputs, optionally prefill the
// destination, compute, then read the bytes back. The order is fixed: tensors have no storage
// before the allocation, and uploads must come before the compute. Running the same builder and
// inputs on two backends gives two byte vectors that can be compared directly.
graph_result run(vorn_backend_t be, const builder & build, const std::vector<bytes> & in, const bytes * out_init = nullptr) {
    graph_result r;
    vorn_context * ctx = vorn_init({16 << 20, nullptr, true});
    std::vector<vorn_tensor *> inputs;
    vorn_tensor * out = build(ctx, inputs);
    vorn_set_output(out);
    vorn_cgraph * g = vorn_new_graph_custom(ctx, 256, false);
    vorn_build_forward_expand(g, out);
    vorn_backend_buffer_t buf = vorn_backend_alloc_ctx_tensors(ctx, be);
    EXPECT_NE(buf, nullptr);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so can't
    // be used in a function that returns one. The loop below therefore stops at the shorter of the
    // two lists, so a wrong count is reported without reading past either vector.
    EXPECT_EQ(inputs.size(), in.size());
    for (size_t i = 0; i < inputs.size() && i < in.size(); ++i) {
        EXPECT_EQ(in[i].size(), vorn_nbytes(inputs[i]));
        vorn_backend_tensor_set(inputs[i], in[i].data(), 0, in[i].size());
    }
    // A copy, a row store or an in-place operator returns a view of its destination. Following
    // view_src gives the whole underlying tensor, so the bytes read back include the padding and
    // rows around the written window, and a stray write there shows up in the comparison.
    const vorn_tensor * dst = out->view_src ? out->view_src : out;
    // Must come after the allocation and before the compute. The prefill goes to the same tensor
    // that is read back below, so its size should be that of the whole destination and not of the
    // view written through.
    if (out_init) vorn_backend_tensor_set(const_cast<vorn_tensor *>(dst), out_init->data(), 0, out_init->size());
    r.status = vorn_backend_graph_compute(be, g);
    r.out.resize(vorn_nbytes(dst));
    vorn_backend_tensor_get(dst, r.out.data(), 0, r.out.size());
    // The output bytes are already copied into the result, so the buffer and then the context with
    // the tensor descriptions can go. No tensor pointer handed out by the builder may be used
    // after this.
    vorn_backend_buffer_free(buf);
    vorn_free(ctx);
    return r;
}

// The values depend on the seed and range alone, so two calls with equal arguments give equal
// bytes. Tests use this to hand the GPU and the CPU the same input without storing it anywhere.
bytes random_floats(size_t n, uint64_t seed, float range = 1.0f) {
    cpu_test::lcg g(seed);
    bytes b(n * sizeof(float));
    for (size_t i = 0; i < n; ++i) {
        const float v = g.next(range);
        memcpy(b.data() + 4 * i, &v, 4);
    }
    return b;
}

bytes random_bytes(size_t n, uint64_t seed) {
    cpu_test::lcg g(seed);
    bytes b(n);
    // The comma operator takes bits 33 to 40 of the generator's state first and steps it
    // afterwards, so the first byte comes from the state as seeded.
    for (auto & x : b) x = (uint8_t) ((g.s >> 33) & 0xff), g.next();
    return b;
}

// Copies the object representation, so T must be trivially copyable. An empty vector gives empty
// bytes.
template <typename T> bytes as_bytes(const std::vector<T> & v) {
    bytes b(v.size() * sizeof(T));
    memcpy(b.data(), v.data(), b.size());
    return b;
}

// The byte count must be a multiple of four: the vector's length is rounded down, while the copy
// takes all the bytes.
std::vector<float> floats_of(const bytes & b) {
    std::vector<float> v(b.size() / 4);
    memcpy(v.data(), b.data(), b.size());
    return v;
}

// Equal bit for bit, every NaN counting as one value.
bool same_float(float a, float b) {
    // A value differs from itself only when it is NaN, so this line is the NaN test: two NaNs
    // match whatever their payloads, and a NaN against a number doesn't.
    if (a != a || b != b) return a != a && b != b;
    uint32_t x, y;
    memcpy(&x, &a, 4);
    memcpy(&y, &b, 4);
    // Comparing the bits tells 0.0 from -0.0, which == would accept as equal, and leaves no
    // tolerance: a result one unit in the last place off fails.
    return x == y;
}

// Random blocks of `type`: random bytes, each half scale replaced by a normal
// value of either sign, so the values stay finite and every code is reached.
bytes random_blocks(enum vorn_type type, int64_t n_values, uint64_t seed) {
    // The count must be whole blocks of the type. Everything is random first, so codes, signs and
    // packed sub-scales take arbitrary values; the loop below then overwrites just the
    // half-precision scales, which random bits could make infinite or NaN.
    bytes b = random_bytes(vorn_row_size(type, n_values), seed);
    const size_t bs = vorn_type_size(type);
    // A second generator with its own seed, so the scales drawn here don't shift the random bytes
    // drawn above.
    cpu_test::lcg g(seed + 1);
    auto put_half = [&](size_t off) {
        // The magnitude is at least 0.01, far above 2^-14 where half-precision subnormals begin,
        // so the scale survives the conversion as a normal number. A second draw picks the sign.
        const float v = 0.01f + 0.05f * fabsf(g.next());
        const vorn_fp16_t h = vorn_fp32_to_fp16(g.next() < 0 ? -v : v);
        memcpy(b.data() + off, &h, 2);
    };
    for (size_t blk = 0; blk < b.size() / bs; ++blk) {
        const size_t o = blk * bs;
        // Gives the byte offsets of the half scales within a block, which differ by type: two at
        // the start for a scale and a minimum, two at 80 and 82, or one at the end at 108 or 208.
        // A type added to k_block_types whose scale isn't at offset 0 needs its own case here.
        switch (type) {
            case VORN_TYPE_Q4_1: case VORN_TYPE_Q5_1: put_half(o); put_half(o + 2); break;
            case VORN_TYPE_Q2_K: put_half(o + 80); put_half(o + 82); break;
            case VORN_TYPE_Q3_K: put_half(o + 108); break;
            case VORN_TYPE_Q4_K: case VORN_TYPE_Q5_K: put_half(o); put_half(o + 2); break;
            case VORN_TYPE_Q6_K: put_half(o + 208); break;
            case VORN_TYPE_MXFP4: break;  // every exponent byte is a scale
            case VORN_TYPE_IQ1_M: {
                // the half scale lives in the top nibbles of the four scale words
                const float v = 0.01f + 0.05f * fabsf(g.next());
                // Positive here, unlike put_half's values: the sign bit stays clear.
                const vorn_fp16_t h = vorn_fp32_to_fp16(v);
                for (int k = 0; k < 4; ++k) {
                    uint8_t & hi = b[o + 48 + 2 * k + 1];
                    // Nibble k of the half goes into the top four bits of word k's high byte, and
                    // the low four bits keep their random content. For the half 0x2A66, about
                    // 0.05, the top nibbles of bytes 49, 51, 53 and 55 of the block become 6, 6, A
                    // and 2.
                    hi = (uint8_t) ((hi & 0x0f) | (((h >> (4 * k)) & 0xf) << 4));
                }
                break;
            }
            // The remaining types of the list have one half scale, in the first two bytes of the
            // block.
            default: put_half(o); break;
        }
    }
    return b;
}

// The expected values for row lookups and copies out of blocks. The type's own to_float routine
// does the work, so the type must have one and n must be whole blocks.
std::vector<float> cpu_dequantize(enum vorn_type type, const bytes & b, int64_t n) {
    std::vector<float> y(n);
    vorn_get_type_traits(type)->to_float(b.data(), y.data(), n);
    return y;
}

// Drives the row lookup test, which also wants a pipeline named after each entry. TQ1_0 and NVFP4
// aren't listed: their lookups are expected to be refused in UnsupportedCopiesAreLeftToTheCpu.
const enum vorn_type k_block_types[] = {
    VORN_TYPE_Q1_0,    VORN_TYPE_Q2_0,   VORN_TYPE_Q4_0,    VORN_TYPE_Q4_1,  VORN_TYPE_Q5_0,   VORN_TYPE_Q5_1,
    VORN_TYPE_Q8_0,    VORN_TYPE_MXFP4,  VORN_TYPE_Q2_K,    VORN_TYPE_Q3_K,  VORN_TYPE_Q4_K,   VORN_TYPE_Q5_K,
    VORN_TYPE_Q6_K,    VORN_TYPE_IQ2_XXS, VORN_TYPE_IQ2_XS, VORN_TYPE_IQ3_XXS, VORN_TYPE_IQ3_S, VORN_TYPE_IQ2_S,
    VORN_TYPE_IQ1_S,   VORN_TYPE_IQ1_M,  VORN_TYPE_IQ4_NL,  VORN_TYPE_IQ4_XS,
};

// ---------------------------------------------------------------- tables

// The numbers of the shader table `name`, read from the embedded text.
std::vector<double> shader_table(const char * name) {
    const std::string text(vorn_metallib_start, vorn_metallib_end);
    // The leading space and the bracket pin the whole name: " iq1s_grid[" matches neither
    // "iq1s_grid_gpu[" nor a longer name that ends the same way. The first match is taken as the
    // definition, since the numbers are read from the next opening brace.
    const std::string key = std::string(" ") + name + "[";
    const size_t at = text.find(key);
    EXPECT_NE(at, std::string::npos) << name;
    std::vector<double> v;
    // An unknown name has already been reported above; the empty result then also fails the size
    // check in expect_table, before anything is indexed.
    if (at == std::string::npos) return v;
    size_t i = text.find('{', at) + 1;
    const size_t end = text.find("};", i);
    while (i < end) {
        while (i < end && (text[i] == ' ' || text[i] == ',' || text[i] == '\n')) ++i;
        if (i >= end) break;
        size_t used = 0;
        // A token runs to the next comma or line end. The last one may therefore carry the closing
        // brace with it, which does no harm because the number parsers stop at the first character
        // that can't belong to a number.
        const std::string tok = text.substr(i, text.find_first_of(",\n", i) - i);
        if (tok.rfind("0x", 0) == 0) {
            v.push_back((double) std::stoull(tok, &used, 16));
        } else {
            v.push_back(std::stod(tok, &used));
        }
        // Steps over the whole token, not just the characters the parser used, so a suffix or
        // brace isn't taken for the start of another number. The numbers must be plain: a comment
        // between the braces would make stod throw.
        i += tok.size();
    }
    return v;
}

// Compares as doubles with no tolerance, which is exact for integers up to 2^53; wider grid words
// need the separate path in the test below. The scale covers a table that the CPU keeps as a
// multiple of the shader's values.
template <typename T> void expect_table(const char * name, const T * cpu, size_t n, double scale = 1.0) {
    const std::vector<double> gpu = shader_table(name);
    // The size is asserted before the loop so that neither table is indexed past its end. A failed
    // ASSERT leaves only this helper, so the caller still goes on to its next table.
    ASSERT_EQ(gpu.size(), n) << name;
    for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(gpu[i], (double) cpu[i] * scale) << name << "[" << i << "]";
    }
}

TEST(MetalQuants, ShaderTablesEqualTheCpuTables) {
    // 64-bit grid words exceed a double's mantissa: compare them in halves
    auto halves = [](const uint64_t * t, size_t n) {
        std::vector<uint32_t> h(n);
        for (size_t i = 0; i < n; ++i) h[i] = (uint32_t) t[i];
        return h;
    };
    const std::string text(vorn_metallib_start, vorn_metallib_end);
    for (const auto & [name, table, n] : std::vector<std::tuple<const char *, const uint64_t *, size_t>>{
             {"iq2xxs_grid", iq2xxs_grid, 256}, {"iq2xs_grid", iq2xs_grid, 512}, {"iq2s_grid", iq2s_grid, 1024}}) {
        const size_t at = text.find(std::string(" ") + name + "[");
        ASSERT_NE(at, std::string::npos) << name;
        size_t i = text.find('{', at);
        for (size_t k = 0; k < n; ++k) {
            i = text.find("0x", i);
            // Eighteen characters are "0x" and sixteen hex digits, enough for a full 64-bit word.
            // stoull accepts the prefix in base 16 and keeps all the bits, where a double would
            // round the low ones.
            ASSERT_EQ(std::stoull(text.substr(i, 18), nullptr, 16), table[k]) << name << "[" << k << "]";
            // Moves past the prefix just read; otherwise the next search would find the same entry
            // again.
            i += 2;
        }
        EXPECT_EQ(text.find("};", i), text.find('}', i)) << name << ": more entries than the CPU's";
        (void) halves;
    }
    expect_table("iq3xxs_grid", iq3xxs_grid, 256);
    expect_table("iq3s_grid", iq3s_grid, 512);
    expect_table("iq1s_grid_gpu", iq1s_grid_gpu, NGRID_IQ1S);
    expect_table("ksigns_iq2xs", ksigns_iq2xs, 128);
    expect_table("kmask_iq2xs", kmask_iq2xs, 8);
    expect_table("kvalues_iq4nl_f", kvalues_iq4nl, 16);
    // the CPU keeps the E2M1 values doubled
    expect_table("kvalues_mxfp4_f", kvalues_fp4, 16, 0.5);

    // The GPU form of the 1-bit grid carries the CPU grid's points.
    for (int k = 0; k < NGRID_IQ1S; ++k) {
        for (int i = 0; i < 8; ++i) {
            const int cpu = (int8_t) (iq1s_grid[k] >> (8 * i));
            // Coordinates 0 to 3 lie in the low nibbles of bytes 0 to 3, and 4 to 7 in the high
            // nibbles of the same bytes. Coordinate 5, for example, starts at bit 8 * 1 + 4 * 1 =
            // 12. Each is stored plus one, so that -1 fits an unsigned nibble as 0; the comparison
            // below takes the one off again.
            const int nib = (int) ((iq1s_grid_gpu[k] >> (8 * (i % 4) + 4 * (i / 4))) & 0xf);
            ASSERT_EQ(nib - 1, cpu) << "point " << k << " coordinate " << i;
        }
    }
}

// ---------------------------------------------------------------- dequantisers

// Every type's table rows looked up on the GPU equal the CPU's
// dequantisation, value for value; an index outside the table gives a zero row.
TEST(MetalQuants, RowLookupsDequantiseEveryTypeAsTheCpu) {
    backends b;
    ASSERT_NE(b.gpu, nullptr);
    // 512 values make whole blocks for each listed type and more than one of the 256-value blocks,
    // so a wrong block stride within a row shows. Two planes check that an index counts rows
    // within its own plane.
    const int64_t ne00 = 512, rows = 3, planes = 2;
    const std::vector<int32_t> idx = {2, 0, -1, 1, 3, 2};  // [3 per plane, 2 planes]; -1 and 3 name no row
    for (enum vorn_type t : k_block_types) {
        SCOPED_TRACE(vorn_type_name(t));
        // The seed changes with the type, so types with equal block sizes don't share a table.
        const bytes table = random_blocks(t, ne00 * rows * planes, 17 + t);
        const graph_result r = run(b.gpu, [&](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
            vorn_tensor * a = vorn_new_tensor_3d(ctx, t, ne00, rows, planes);
            vorn_tensor * i = vorn_new_tensor_2d(ctx, VORN_TYPE_I32, 3, planes);
            in = {a, i};
            return vorn_get_rows(ctx, a, i);
        }, {table, as_bytes(idx)});
        ASSERT_EQ(r.status, VORN_STATUS_SUCCESS);
        const std::vector<float> got = floats_of(r.out);
        const std::vector<float> all = cpu_dequantize(t, table, ne00 * rows * planes);
        for (int p = 0; p < planes; ++p) {
            for (int k = 0; k < 3; ++k) {
                const int32_t row = idx[3 * p + k];
                for (int64_t j = 0; j < ne00; ++j) {
                    // The table is laid out plane by plane, three rows each. Plane 1's first index
                    // is 1, so its values start at (1 * 3 + 1) * 512 = 2048 in the table, while
                    // the result holds them from (1 * 3 + 0) * 512 = 1536. Indices -1 and 3 must
                    // give zeros rather than a neighbouring row.
                    const float want = row < 0 || row >= rows ? 0.0f : all[(p * rows + row) * ne00 + j];
                    const float have = got[(p * 3 + k) * ne00 + j];
                    ASSERT_TRUE(same_float(have, want)) << "plane " << p << " row " << k << " value " << j << ": " << have
                                                        << " vs " << want;
                }
            }
        }
        // Equal values alone don't say which kernel made them, so the library must also hold a
        // pipeline named for the type, such as kernel_get_rows_q4_0.
        vorn_metal_library_t lib = vorn_backend_metal_context(b.gpu)->lib;
        EXPECT_NE(vorn_metal_library_get_pipeline(lib, (std::string("kernel_get_rows_") + vorn_type_name(t)).c_str()).pipeline,
                  nullptr);
    }
}

// The E8M0 edge bytes: 0 scales by 2^-128 times the doubled code (2^-127
// times the code), 255 stays finite as on the CPU.
TEST(MetalQuants, MicroscalingExponentEdgesDecodeAsTheCpu) {
    backends b;
    bytes blk(sizeof(block_mxfp4) * 2);
    for (int k = 0; k < 2; ++k) {
        // A block is 17 bytes here: the exponent byte, then sixteen bytes of two codes each. The
        // first block gets exponent 0 and the second 255, the two ends of the range.
        blk[k * 17] = k == 0 ? 0 : 255;
        // Low nibbles count up and high nibbles count down, so all sixteen codes occur in both
        // positions under each exponent.
        for (int j = 0; j < 16; ++j) blk[k * 17 + 1 + j] = (uint8_t) (j | ((15 - j) << 4));
    }
    const graph_result r = run(b.gpu, [&](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
        vorn_tensor * a = vorn_new_tensor_2d(ctx, VORN_TYPE_MXFP4, 32, 2);
        vorn_tensor * i = vorn_new_tensor_1d(ctx, VORN_TYPE_I32, 2);
        in = {a, i};
        return vorn_get_rows(ctx, a, i);
    }, {blk, as_bytes(std::vector<int32_t>{0, 1})});
    ASSERT_EQ(r.status, VORN_STATUS_SUCCESS);
    const std::vector<float> got = floats_of(r.out);
    // Two rows of 32 were looked up in order, so the result has the same layout as dequantising
    // both blocks in one call; values 32 and up belong to exponent 255.
    const std::vector<float> want = cpu_dequantize(VORN_TYPE_MXFP4, blk, 64);
    for (int j = 0; j < 64; ++j) EXPECT_TRUE(same_float(got[j], want[j])) << j << ": " << got[j] << " vs " << want[j];
    // byte 0: code 1 (0.5) is 2^-128; byte 255: code 0 is 0, not NaN, code 1 is 2^127
    EXPECT_EQ(got[1], (float) ldexp(1.0, -128));
    EXPECT_EQ(got[32], 0.0f);
    // 0.5 * 2^128 fits a float although 2^128 alone doesn't. The doubled code times half the
    // scale, 1 * 2^127, gets there without passing through infinity.
    EXPECT_EQ(got[33], (float) ldexp(1.0, 127));
}

// ---------------------------------------------------------------- copies into and out of blocks

struct quant_case {
    enum vorn_type type;
    // Takes the source values, the destination blocks and the number of values, which must be
    // whole blocks.
    void (*ref)(const float *, void *, int64_t);
};

// The GPU's non-linear 4-bit quantiser: the signed largest magnitude over
// -127, nearest levels, then the weighted least-squares scale.
void iq4_nl_gpu_reference(const float * x, void * vy, int64_t k) {
    auto * y = static_cast<block_iq4_nl *>(vy);
    for (int64_t b = 0; b < k / 32; ++b, x += 32) {
        float amax = 0, max = 0;
        for (int j = 0; j < 32; ++j) {
            // The comparison is strict, so of two equal magnitudes the first one sets the sign:
            // -2.5 followed by 2.5 leaves max at -2.5. The GPU has to break the tie the same way
            // for the bytes to match.
            if (fabsf(x[j]) > amax) amax = fabsf(x[j]), max = x[j];
        }
        // Dividing by -127 maps the largest value to -127 whatever its sign: with max 2.54 the
        // scale is -0.02, and 2.54 / -0.02 = -127. The inverse below is forced to 0 for an
        // all-zero block, which avoids a division by zero.
        float d = max / -127.0f;
        const float id = d != 0 ? 1.0f / d : 0.0f;
        float sumqx = 0, sumq2 = 0;
        uint8_t L[32];
        for (int j = 0; j < 32; ++j) {
            const float v = x[j] * id;
            int best = 0;
            // The levels must be in ascending order. Values at or beyond either end take the end
            // level; otherwise the walk stops at the level at or below v, with the next one above
            // it.
            if (v >= kvalues_iq4nl[15]) {
                best = 15;
            } else if (v > kvalues_iq4nl[0]) {
                int lo = 0;
                while (lo < 15 && !(v < kvalues_iq4nl[lo + 1])) ++lo;
                // A value halfway between two levels takes the upper one, because the lower is
                // chosen only when strictly closer.
                best = v - kvalues_iq4nl[lo] < kvalues_iq4nl[lo + 1] - v ? lo : lo + 1;
            }
            L[j] = (uint8_t) best;
            // Weighting by the square of the value makes large values count most. The two sums
            // give the scale that minimises the sum of w * (x - d * q)^2 for the levels already
            // chosen, which is sumqx / sumq2.
            const float w = x[j] * x[j];
            const float q = kvalues_iq4nl[best];
            sumqx += w * q * x[j];
            sumq2 += w * q * q;
        }
        // In an all-zero block every weight is 0, so the division is skipped and d keeps 0 / -127,
        // a negative zero. Its sign goes into the stored half, and the byte comparison sees it.
        if (sumq2 > 0) d = sumqx / sumq2;
        y[b].d = vorn_fp32_to_fp16(d);
        // Value j goes into the low nibble and value j + 16 into the high nibble of the same byte,
        // so the two halves of a block are interleaved byte by byte.
        for (int j = 0; j < 16; ++j) y[b].qs[j] = (uint8_t) (L[j] | (L[j + 16] << 4));
    }
}

// Adapts a quantiser with a typed block pointer to the common signature of quant_case. The
// function is a template argument, so each instance is an ordinary function whose address fits the
// table, with no cast between function pointer types.
template <typename B, void (*F)(const float *, B *, int64_t)> void ref_of(const float * x, void * y, int64_t k) {
    F(x, static_cast<B *>(y), k);
}

// The IQ4_NL entry uses the reference written out above, because its expected bytes follow that
// scale search and not a library routine.
const quant_case k_quant_cases[] = {
    {VORN_TYPE_Q8_0, ref_of<block_q8_0, quantize_row_q8_0_ref>},
    {VORN_TYPE_Q1_0, ref_of<block_q1_0, quantize_row_q1_0_ref>},
    {VORN_TYPE_Q2_0, ref_of<block_q2_0, quantize_row_q2_0_ref>},
    {VORN_TYPE_Q4_0, ref_of<block_q4_0, quantize_row_q4_0_ref>},
    {VORN_TYPE_Q4_1, ref_of<block_q4_1, quantize_row_q4_1_ref>},
    {VORN_TYPE_Q5_0, ref_of<block_q5_0, quantize_row_q5_0_ref>},
    {VORN_TYPE_Q5_1, ref_of<block_q5_1, quantize_row_q5_1_ref>},
    {VORN_TYPE_IQ4_NL, iq4_nl_gpu_reference},
};

// Source values: random, one all-zero block, one block of a single value
// repeated, one with a tie of magnitudes of opposite sign.
std::vector<float> quant_source(int64_t n, uint64_t seed) {
    // The fixed patterns below are written up to index 260, so n must be at least 261. What they
    // don't cover keeps the random values.
    std::vector<float> x = floats_of(random_floats(n, seed, 3.0f));
    // The zero and constant stretches are 128 values each, whole blocks of 32, so a quantiser
    // meets blocks with nothing else in them: zero scales, and for types with a minimum also a
    // zero range.
    for (int j = 0; j < 128; ++j) x[j] = 0.0f;
    for (int j = 128; j < 256; ++j) x[j] = 0.75f;
    x[256] = -2.5f;
    x[260] = 2.5f;
    return x;
}

// Writes the same values twice for each type, once from a contiguous tensor and once through a
// transposed view, and wants the reference bytes both times. The second pass fails if the kernel
// assumes that neighbouring values are four bytes apart.
TEST(MetalQuants, CopiesIntoBlocksWriteTheReferenceBytes) {
    backends b;
    const int64_t ne00 = 256, ne01 = 3;
    for (const quant_case & c : k_quant_cases) {
        SCOPED_TRACE(vorn_type_name(c.type));
        const std::vector<float> x = quant_source(ne00 * ne01, 5);
        bytes want(vorn_row_size(c.type, ne00) * ne01);
        // One call covers all three rows: 256 values are whole blocks, so rows follow each other
        // without a gap and no block crosses a row.
        c.ref(x.data(), want.data(), ne00 * ne01);
        // contiguous source
        graph_result r = run(b.gpu, [&](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
            vorn_tensor * a = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, ne00, ne01);
            vorn_tensor * d = vorn_new_tensor_2d(ctx, c.type, ne00, ne01);
            in = {a};
            return vorn_cpy(ctx, a, d);
        }, {as_bytes(x)});
        ASSERT_EQ(r.status, VORN_STATUS_SUCCESS);
        EXPECT_EQ(r.out, want);
        // the same values read through a transposed source
        std::vector<float> xt(x.size());
        for (int64_t i1 = 0; i1 < ne01; ++i1)
            for (int64_t i0 = 0; i0 < ne00; ++i0) xt[i0 * ne01 + i1] = x[i1 * ne00 + i0];
        // The tensor is stored as 256 rows of 3, and transposing gives back 256 by 3 with values
        // 12 bytes apart and rows 4 bytes apart. The value x[256], first of row 1, is stored at
        // xt[1].
        r = run(b.gpu, [&](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
            vorn_tensor * a = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, ne01, ne00);
            vorn_tensor * d = vorn_new_tensor_2d(ctx, c.type, ne00, ne01);
            in = {a};
            return vorn_cpy(ctx, vorn_transpose(ctx, a), d);
        }, {as_bytes(xt)});
        ASSERT_EQ(r.status, VORN_STATUS_SUCCESS);
        EXPECT_EQ(r.out, want);
    }
}

TEST(MetalQuants, EdgeBlocksQuantiseAsDocumented) {
    backends b;
    // Quantises 32 copies of one value, a single block for the types used here, and returns the
    // raw block bytes.
    auto one = [&](enum vorn_type t, float v) {
        std::vector<float> x(32, v);
        return run(b.gpu, [&](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
            vorn_tensor * a = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, 32);
            in = {a};
            return vorn_cpy(ctx, a, vorn_new_tensor_1d(ctx, t, 32));
        }, {as_bytes(x)}).out;
    };
    // all zero: scale 0, codes 8, 16 and 0
    auto scale = [](const bytes & q, size_t at) {
        vorn_fp16_t h;
        memcpy(&h, q.data() + at, 2);
        return vorn_fp16_to_fp32(h);
    };
    bytes q = one(VORN_TYPE_Q4_0, 0.0f);
    // EXPECT_EQ takes -0.0 as equal to 0.0, so the sign of a zero scale isn't pinned here. The
    // zero blocks in CopiesIntoBlocksWriteTheReferenceBytes pin it, since those are compared as
    // bytes.
    EXPECT_EQ(scale(q, 0), 0.0f);
    // Two bytes of scale, then sixteen bytes of two codes. Code 8 stands for zero in this type,
    // and two of them in a byte make 0x88.
    for (int j = 2; j < 18; ++j) EXPECT_EQ(q[j], 0x88);
    q = one(VORN_TYPE_Q5_0, 0.0f);
    EXPECT_EQ(scale(q, 0), 0.0f);
    // After the scale come four bytes with the fifth bit of the 32 codes, then sixteen bytes with
    // their low nibbles. Code 16 is binary 10000, so the first part is all ones and the second all
    // zeros.
    for (int j = 2; j < 6; ++j) EXPECT_EQ(q[j], 0xff);  // fifth bit of 16 set everywhere
    for (int j = 6; j < 22; ++j) EXPECT_EQ(q[j], 0x00);
    q = one(VORN_TYPE_Q8_0, 0.0f);
    for (uint8_t x : q) EXPECT_EQ(x, 0);
    // all equal: d = 0, codes 0, m = the value
    q = one(VORN_TYPE_Q4_1, 0.75f);
    // The block starts with two halves, the step and then the minimum. With equal values the range
    // is 0, so the step is 0 and the minimum alone carries the value.
    EXPECT_EQ(scale(q, 0), 0.0f);
    EXPECT_EQ(scale(q, 2), 0.75f);
    for (int j = 4; j < 20; ++j) EXPECT_EQ(q[j], 0);
}

TEST(MetalQuants, CopiesOutOfBlocksGiveTheCpuValues) {
    backends b;
    const enum vorn_type types[] = {VORN_TYPE_Q1_0, VORN_TYPE_Q2_0, VORN_TYPE_Q4_0, VORN_TYPE_Q4_1,
                                    VORN_TYPE_Q5_0, VORN_TYPE_Q5_1, VORN_TYPE_Q8_0};
    const int64_t ne00 = 256, ne01 = 3;
    for (enum vorn_type t : types) {
        // Both float widths are checked against the same CPU values, the half results after the
        // CPU's own conversion.
        for (enum vorn_type to : {VORN_TYPE_F32, VORN_TYPE_F16}) {
            SCOPED_TRACE(std::string(vorn_type_name(t)) + " to " + vorn_type_name(to));
            const bytes src = random_blocks(t, ne00 * ne01, 40 + t);
            const std::vector<float> want = cpu_dequantize(t, src, ne00 * ne01);
            // into a destination of another shape with the same element count
            const graph_result r = run(b.gpu, [&](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
                vorn_tensor * a = vorn_new_tensor_2d(ctx, t, ne00, ne01);
                in = {a};
                // 96 by 8 holds the same 768 values as 256 by 3, but the row ends don't line up:
                // source value 256, the first of row 1, lands in destination row 2 at column 64.
                // Positions must therefore come from the running element index and not from the
                // source row.
                return vorn_cpy(ctx, a, vorn_new_tensor_2d(ctx, to, 96, ne00 * ne01 / 96));
            }, {src});
            ASSERT_EQ(r.status, VORN_STATUS_SUCCESS);
            for (int64_t j = 0; j < ne00 * ne01; ++j) {
                float have;
                if (to == VORN_TYPE_F32) {
                    memcpy(&have, r.out.data() + 4 * j, 4);
                    ASSERT_TRUE(same_float(have, want[j])) << j;
                } else {
                    vorn_fp16_t h;
                    memcpy(&h, r.out.data() + 2 * j, 2);
                    // Plain equality of the half bits is enough, since random_blocks keeps the
                    // scales finite.
                    ASSERT_EQ(h, vorn_fp32_to_fp16(want[j])) << j;
                }
            }
        }
    }
}

// ---------------------------------------------------------------- plain copies

struct copy_case {
    const char * name;
    // Must list its inputs in the same order as `in` and return the node to compute. It is called
    // once per backend, each time with a fresh context.
    builder build;
    std::vector<bytes> in;
    size_t out_bytes;  // of the destination tensor, pre-filled with a pattern
};

bytes pattern(size_t n) {
    bytes b(n);
    // Neighbouring bytes differ, 0xA5, 0xA4, 0xA7 and so on, and the sequence repeats only after
    // 256 bytes. A write shifted by a few bytes or a stray zero is thus visible in the comparison.
    for (size_t i = 0; i < n; ++i) b[i] = (uint8_t) (0xA5 ^ i);
    return b;
}

// Goes through the CPU's conversion, so both backends start from the same half values. The result
// has half the bytes of the input.
bytes halves_of(const bytes & f) {
    const std::vector<float> v = floats_of(f);
    std::vector<vorn_fp16_t> h(v.size());
    for (size_t i = 0; i < v.size(); ++i) h[i] = vorn_fp32_to_fp16(v[i]);
    return as_bytes(h);
}

bytes bf16_of(const bytes & f) {
    const std::vector<float> v = floats_of(f);
    std::vector<vorn_bf16_t> h(v.size());
    for (size_t i = 0; i < v.size(); ++i) h[i] = vorn_fp32_to_bf16(v[i]);
    return as_bytes(h);
}

// GPU and CPU backends give the same bytes, the destination's untouched
// bytes included.
TEST(MetalCopy, PlainCopiesEqualTheCpuBackend) {
    backends b;
    // The returned closure copies the types and shapes, because it runs long after these
    // parameters are gone.
    auto cpy_to = [](enum vorn_type from, std::vector<int64_t> src, enum vorn_type to, std::vector<int64_t> dst) {
        return [=](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
            vorn_tensor * a = vorn_new_tensor(ctx, from, (int) src.size(), src.data());
            in = {a};
            return vorn_cpy(ctx, a, vorn_new_tensor(ctx, to, (int) dst.size(), dst.data()));
        };
    };
    const bytes f4096 = random_floats(4096 * 2, 1, 4.0f);
    const bytes f200 = random_floats(200, 2, 4.0f);
    const bytes f63 = random_floats(63, 3, 4.0f);
    // Inputs that a plain cast to int32 can't take, NaN, infinities and values beyond the range,
    // next to ones that show the rounding. 2147483520 is the largest float below 2^31 and must
    // come through unclamped. The order matches the expected list at the end of the test.
    std::vector<float> specials = {NAN, INFINITY, -INFINITY, 3e9f, -3e9f, 2.7f, -2.7f, 0.5f, -0.0f, 2147483520.0f, 1e-30f, -7.0f};
    // 16777217 is 2^24 + 1, the first positive integer a float can't hold, so the conversion has
    // to round and both backends must round alike. The two ends of the int32 range are here too;
    // the least one is written as a difference because its positive literal doesn't fit an int.
    std::vector<int32_t> ints = {0, 1, -1, 16777217, -16777217, 2147483647, -2147483647 - 1, 12345};
    std::vector<copy_case> cases = {
        // rows longer than a threadgroup: 16 threadgroups of 256 per row
        {"f32 to f16, 4096-value rows", cpy_to(VORN_TYPE_F32, {4096, 2}, VORN_TYPE_F16, {4096, 2}), {f4096}, 4096 * 2 * 2},
        // short rows: several rows per threadgroup
        {"f32 to f32, 5-value rows", cpy_to(VORN_TYPE_F32, {5, 40}, VORN_TYPE_F32, {5, 40}), {f200}, 200 * 4},
        {"f32 to f32, rows of 3 into rows of 7", cpy_to(VORN_TYPE_F32, {3, 21}, VORN_TYPE_F32, {7, 9}), {f63}, 63 * 4},
        {"f32 to f16 into a 4-d shape", cpy_to(VORN_TYPE_F32, {20, 10}, VORN_TYPE_F16, {5, 2, 4, 5}), {f200}, 200 * 2},
        {"f32 to i32, special values", cpy_to(VORN_TYPE_F32, {12}, VORN_TYPE_I32, {3, 4}), {as_bytes(specials)}, 12 * 4},
        {"i32 to f32", cpy_to(VORN_TYPE_I32, {8}, VORN_TYPE_F32, {8}), {as_bytes(ints)}, 8 * 4},
        {"i32 to i32", cpy_to(VORN_TYPE_I32, {4, 2}, VORN_TYPE_I32, {2, 4}), {as_bytes(ints)}, 8 * 4},
        {"f16 to f32", cpy_to(VORN_TYPE_F16, {50, 4}, VORN_TYPE_F32, {200}), {halves_of(f200)}, 200 * 4},
        {"f16 to f16", cpy_to(VORN_TYPE_F16, {50, 4}, VORN_TYPE_F16, {4, 50}), {halves_of(f200)}, 200 * 2},
        {"f32 to bf16", cpy_to(VORN_TYPE_F32, {40, 5}, VORN_TYPE_BF16, {40, 5}), {f200}, 200 * 2},
        {"bf16 to f32", cpy_to(VORN_TYPE_BF16, {40, 5}, VORN_TYPE_F32, {40, 5}), {bf16_of(f200)}, 200 * 4},
        {"bf16 to bf16", cpy_to(VORN_TYPE_BF16, {40, 5}, VORN_TYPE_BF16, {8, 25}), {bf16_of(f200)}, 200 * 2},
        // a transposed source made contiguous keeps the transposed order
        {"cont of a transposed f32", [](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
             vorn_tensor * a = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 7, 9);
             in = {a};
             return vorn_cont(ctx, vorn_transpose(ctx, a));
         }, {random_floats(63, 4)}, 63 * 4},
        // a permuted 3-d f16 source into f32
        {"f16 permuted to f32", [](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
             vorn_tensor * a = vorn_new_tensor_3d(ctx, VORN_TYPE_F16, 5, 4, 10);
             in = {a};
             vorn_tensor * p = vorn_permute(ctx, a, 2, 0, 1, 3);
             // The destination takes its shape from the permuted view, so the values must arrive
             // in the view's index order and not in the order they have in memory.
             return vorn_cpy(ctx, p, vorn_new_tensor_3d(ctx, VORN_TYPE_F32, p->ne[0], p->ne[1], p->ne[2]));
         }, {halves_of(f200)}, 200 * 4},
        // a destination view with rows of its own stride: padding untouched
        {"into a strided destination view", [](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
             vorn_tensor * a = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 6, 4);
             vorn_tensor * d = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 10, 4);
             in = {a};
             // The view starts two floats into each row of ten, so columns 2 to 7 are written
             // while 0, 1, 8 and 9 must keep the prefilled pattern.
             return vorn_cpy(ctx, a, vorn_view_2d(ctx, d, 6, 4, d->nb[1], 2 * sizeof(float)));
         }, {random_floats(24, 5)}, 40 * 4},
        // rows of another length into a strided view: each element lands by its
        // own row-major index, never past the view's rows
        {"rows of 12 into a strided view of rows of 8", [](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
             vorn_tensor * a = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 12, 2);
             vorn_tensor * d = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 10, 3);
             in = {a};
             // The view covers columns 1 to 8 of each row of ten. Source value 8 is the ninth of
             // its row but the first of view row 1, so it belongs at float 10 + 1 = 11 of the
             // base; running on along row 0 would overwrite column 9.
             return vorn_cpy(ctx, a, vorn_view_2d(ctx, d, 8, 3, d->nb[1], sizeof(float)));
         }, {random_floats(24, 6)}, 30 * 4},
    };
    for (const copy_case & c : cases) {
        SCOPED_TRACE(c.name);
        // Both backends start from the same pattern over the whole destination, so bytes that a
        // copy must leave alone compare equal only if neither side touched them.
        const bytes init = pattern(c.out_bytes);
        const graph_result g = run(b.gpu, c.build, c.in, &init);
        const graph_result h = run(b.cpu, c.build, c.in, &init);
        ASSERT_EQ(g.status, VORN_STATUS_SUCCESS);
        ASSERT_EQ(h.status, VORN_STATUS_SUCCESS);
        EXPECT_EQ(g.out, h.out);
    }
    // the conversion to integers saturates and takes NaN to 0
    const graph_result g = run(b.gpu, cases[4].build, cases[4].in);
    std::vector<int32_t> got(12);
    memcpy(got.data(), g.out.data(), 48);
    // Fractions are cut towards zero, 2.7 to 2 and -2.7 to -2. Fixed numbers are needed besides
    // the comparison above, which would pass if both backends were wrong in the same way.
    const std::vector<int32_t> want = {0, 2147483647, -2147483647 - 1, 2147483647, -2147483647 - 1, 2, -2, 0, 0,
                                       2147483520, 0, -7};
    EXPECT_EQ(got, want);
}

TEST(MetalCopy, UnsupportedCopiesAreLeftToTheCpu) {
    // Declared before the device so that it outlives it: C++ destroys locals in reverse order.
    standin on;
    device_ptr dev = make_device();
    ASSERT_NE(dev, nullptr);
    // The tensors made here only describe types and shapes. No buffer is allocated and nothing is
    // computed; the device is just asked whether it would take each node.
    vorn_context * ctx = vorn_init({1 << 20, nullptr, true});
    auto cpy = [&](enum vorn_type from, int64_t n0, int64_t n1, enum vorn_type to, int64_t m0, int64_t m1) {
        return vorn_cpy(ctx, vorn_new_tensor_2d(ctx, from, n0, n1), vorn_new_tensor_2d(ctx, to, m0, m1));
    };
    EXPECT_TRUE(vorn_metal_device_supports_op(dev.get(), cpy(VORN_TYPE_F32, 64, 2, VORN_TYPE_Q8_0, 64, 2)));
    EXPECT_TRUE(vorn_metal_device_supports_op(dev.get(), cpy(VORN_TYPE_Q4_0, 64, 2, VORN_TYPE_F16, 64, 2)));
    // a block spanning two destination rows
    EXPECT_FALSE(vorn_metal_device_supports_op(dev.get(), cpy(VORN_TYPE_F32, 64, 2, VORN_TYPE_Q8_0, 32, 4)));
    // no kernels for these pairs
    EXPECT_FALSE(vorn_metal_device_supports_op(dev.get(), cpy(VORN_TYPE_Q4_K, 256, 1, VORN_TYPE_F32, 256, 1)));
    EXPECT_FALSE(vorn_metal_device_supports_op(dev.get(), cpy(VORN_TYPE_F32, 256, 1, VORN_TYPE_Q4_K, 256, 1)));
    EXPECT_FALSE(vorn_metal_device_supports_op(dev.get(), cpy(VORN_TYPE_F16, 64, 1, VORN_TYPE_Q8_0, 64, 1)));
    EXPECT_FALSE(vorn_metal_device_supports_op(dev.get(), cpy(VORN_TYPE_I32, 64, 1, VORN_TYPE_F16, 64, 1)));
    // row lookups: every dequantised type but the ternary and nvfp4 tables
    vorn_tensor * idx = vorn_new_tensor_1d(ctx, VORN_TYPE_I32, 2);
    EXPECT_TRUE(vorn_metal_device_supports_op(dev.get(), vorn_get_rows(ctx, vorn_new_tensor_2d(ctx, VORN_TYPE_IQ1_M, 256, 3), idx)));
    EXPECT_FALSE(vorn_metal_device_supports_op(dev.get(), vorn_get_rows(ctx, vorn_new_tensor_2d(ctx, VORN_TYPE_TQ1_0, 256, 3), idx)));
    EXPECT_FALSE(vorn_metal_device_supports_op(dev.get(), vorn_get_rows(ctx, vorn_new_tensor_2d(ctx, VORN_TYPE_NVFP4, 64, 3), idx)));
    vorn_free(ctx);
}

// ---------------------------------------------------------------- row lookups and stores

TEST(MetalCopy, RowLookupsOfPlainTablesEqualTheCpuBackend) {
    backends b;
    // Plane 0 takes rows 3, 0, 0 and plane 1 rows 2, 1, 3, so there is a repeated row and an order
    // other than the table's. All of them are in range; bad indices are tried in
    // RowLookupsDequantiseEveryTypeAsTheCpu.
    const std::vector<int32_t> idx = {3, 0, 0, 2, 1, 3};
    for (enum vorn_type t : {VORN_TYPE_F32, VORN_TYPE_F16, VORN_TYPE_BF16, VORN_TYPE_I32}) {
        SCOPED_TRACE(vorn_type_name(t));
        // rows of 300 values: two chunks of threads per row
        const bytes table = t == VORN_TYPE_F16 ? halves_of(random_floats(300 * 4 * 2, 9))
                            : t == VORN_TYPE_BF16 ? bf16_of(random_floats(300 * 4 * 2, 9))
                                                  : random_floats(300 * 4 * 2, 9);
        // For the I32 table the bytes of random floats simply serve as integers. That is enough,
        // because the two outputs are compared as bytes and their values don't matter.
        auto build = [&](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
            vorn_tensor * a = vorn_new_tensor_3d(ctx, t, 300, 4, 2);
            vorn_tensor * i = vorn_new_tensor_2d(ctx, VORN_TYPE_I32, 3, 2);
            in = {a, i};
            return vorn_get_rows(ctx, a, i);
        };
        const graph_result g = run(b.gpu, build, {table, as_bytes(idx)});
        const graph_result h = run(b.cpu, build, {table, as_bytes(idx)});
        ASSERT_EQ(g.status, VORN_STATUS_SUCCESS);
        EXPECT_EQ(g.out, h.out);
    }
}

// Stores three float rows through an index into the first five rows of a ten-row tensor. The
// expected bytes start as a copy of the prefill, and just the two rows with good indices are
// replaced, so one comparison checks both what is written and what is left alone.
TEST(MetalCopy, RowStoresEqualTheReferenceAndSkipBadIndices) {
    backends b;
    const int64_t ne0 = 64, rows = 3, dst_rows = 5;
    const bytes vals = random_floats(ne0 * rows, 12, 2.0f);
    const std::vector<float> x = floats_of(vals);
    struct store_case {
        enum vorn_type dst;
        // Null for the plain float types, whose expected row is made by converting the values; the
        // block types call their quantiser instead.
        void (*ref)(const float *, void *, int64_t);
    };
    const store_case cases[] = {
        {VORN_TYPE_F32, nullptr}, {VORN_TYPE_F16, nullptr}, {VORN_TYPE_BF16, nullptr},
        {VORN_TYPE_Q8_0, ref_of<block_q8_0, quantize_row_q8_0_ref>}, {VORN_TYPE_Q4_0, ref_of<block_q4_0, quantize_row_q4_0_ref>},
        {VORN_TYPE_Q4_1, ref_of<block_q4_1, quantize_row_q4_1_ref>}, {VORN_TYPE_Q5_0, ref_of<block_q5_0, quantize_row_q5_0_ref>},
        {VORN_TYPE_Q5_1, ref_of<block_q5_1, quantize_row_q5_1_ref>}, {VORN_TYPE_IQ4_NL, iq4_nl_gpu_reference},
    };
    for (const store_case & c : cases) {
        for (enum vorn_type it : {VORN_TYPE_I64, VORN_TYPE_I32}) {
            SCOPED_TRACE(std::string(vorn_type_name(c.dst)) + " " + vorn_type_name(it));
            // rows 0..2 go to 4, nowhere (7) and 1; -1 would be nowhere too
            const std::vector<int64_t> i64 = {4, 7, 1};
            const std::vector<int32_t> i32 = {4, -1, 1};
            const bytes idx = it == VORN_TYPE_I64 ? as_bytes(i64) : as_bytes(i32);
            const size_t rs = vorn_row_size(c.dst, ne0);
            // the destination: the first rows of a larger tensor, whose
            // other rows a bad index must not reach
            const bytes init = pattern(rs * 2 * dst_rows);
            const graph_result g = run(b.gpu, [&](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
                vorn_tensor * v = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, ne0, rows);
                vorn_tensor * i = vorn_new_tensor_1d(ctx, it, rows);
                vorn_tensor * base = vorn_new_tensor_2d(ctx, c.dst, ne0, 2 * dst_rows);
                in = {v, i};
                // The result is a view of `base`, so run() fills and reads all ten rows although
                // the store sees just five.
                return vorn_set_rows(ctx, vorn_view_2d(ctx, base, ne0, dst_rows, base->nb[1], 0), v, i);
            }, {vals, idx}, &init);
            ASSERT_EQ(g.status, VORN_STATUS_SUCCESS);
            bytes want = init;
            // Source row 1 has the bad index in both lists and is left out. Row 0 goes to 4 and
            // row 2 to 1, so the destination order is the reverse of the source order.
            for (int r : {0, 2}) {
                const int to = r == 0 ? 4 : 1;
                bytes row(rs);
                if (c.ref) {
                    c.ref(x.data() + r * ne0, row.data(), ne0);
                } else {
                    const bytes f = as_bytes(std::vector<float>(x.begin() + r * ne0, x.begin() + (r + 1) * ne0));
                    row = c.dst == VORN_TYPE_F32 ? f : c.dst == VORN_TYPE_F16 ? halves_of(f) : bf16_of(f);
                }
                memcpy(want.data() + to * rs, row.data(), rs);
            }
            EXPECT_EQ(g.out, want);
        }
    }
}

// ---------------------------------------------------------------- dispatch orders

TEST(MetalCopy, EveryDispatchOrderGivesTheSameBytes) {
    // Chains several steps that each read what the one before wrote, and repeats the chain under
    // changed execution orders. A kernel whose result depends on which thread or threadgroup goes
    // first would give other bytes in at least one of them.
    backends b;
    auto build = [](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
        vorn_tensor * a = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 7, 64);
        vorn_tensor * i = vorn_new_tensor_1d(ctx, VORN_TYPE_I32, 3);
        in = {a, i};
        // The 7 by 64 source becomes 64 by 7 when transposed, which makes rows of 64 values, two
        // whole q4_0 blocks. The copy into blocks then supplies the table for the row lookup.
        vorn_tensor * q = vorn_cpy(ctx, vorn_cont(ctx, vorn_transpose(ctx, a)), vorn_new_tensor_2d(ctx, VORN_TYPE_Q4_0, 64, 7));
        vorn_tensor * h = vorn_get_rows(ctx, q, i);
        return vorn_cpy(ctx, h, vorn_new_tensor_2d(ctx, VORN_TYPE_F16, 64, 3));
    };
    const std::vector<bytes> in = {random_floats(7 * 64, 21), as_bytes(std::vector<int32_t>{6, 0, 3})};
    bytes first;
    for (int k = 0; k < 4; ++k) {
        // Starts from the current options and changes just the two flags. The bits of k give the
        // four combinations: neither, lanes reversed, groups reversed, both.
        vorn_gpu::exec_options o = vorn_gpu::get_exec_options();
        o.reverse_lanes = k & 1;
        o.reverse_groups = k & 2;
        // Lives for one pass of the loop, so it must be made after the options are set and before
        // the run.
        exec_mode m(o);
        const graph_result g = run(b.gpu, build, in);
        ASSERT_EQ(g.status, VORN_STATUS_SUCCESS);
        if (k == 0) {
            first = g.out;
        } else {
            EXPECT_EQ(g.out, first) << "order " << k;
        }
    }
    const graph_result h = run(b.cpu, build, in);
    // the CPU quantises q4_0 with the same reference rule
    EXPECT_EQ(first, h.out);
}

// ---------------------------------------------------------------- layout operators and im2col

struct layout_case {
    const char * name;
    // The same contract as in copy_case. There is no prefill here: run() is called without one, so
    // an operator has to write its whole output for the comparison to hold.
    builder build;
    std::vector<bytes> in;
};

// Shared by two tests, one with the default device and one with lowered thread limits, so a case
// added here is checked under both. Each builder makes its tensors anew in the context it gets.
std::vector<layout_case> layout_cases() {
    // Wraps an operator on one input. The closure keeps copies of the shape and of the operator,
    // since it runs after this call has returned.
    auto unary = [](enum vorn_type t, std::vector<int64_t> ne, std::function<vorn_tensor *(vorn_context *, vorn_tensor *)> f) {
        return [=](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
            vorn_tensor * a = vorn_new_tensor(ctx, t, (int) ne.size(), ne.data());
            in = {a};
            return f(ctx, a);
        };
    };
    // `transposed` applies to the first source alone, so one concat mixes a source with swapped
    // strides and a contiguous one. The given shape is the one before the transpose: 4 by 3
    // becomes 3 by 4 and then matches the second source's rows of 3.
    auto concat = [](enum vorn_type t, std::vector<int64_t> na, std::vector<int64_t> nb, int dim, bool transposed = false) {
        return [=](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
            vorn_tensor * a = vorn_new_tensor(ctx, t, 4, na.data());
            vorn_tensor * c = vorn_new_tensor(ctx, t, 4, nb.data());
            in = {a, c};
            return vorn_concat(ctx, transposed ? vorn_transpose(ctx, a) : a, c, dim);
        };
    };
    const bytes f480 = random_floats(480, 31, 2.0f);
    const bytes f1500 = random_floats(1500, 32, 2.0f);
    std::vector<layout_case> cases = {
        {"concat dim 0", concat(VORN_TYPE_F32, {3, 4, 2, 2}, {5, 4, 2, 2}, 0), {random_floats(48, 1), random_floats(80, 2)}},
        {"concat dim 1", concat(VORN_TYPE_F32, {3, 4, 2, 2}, {3, 1, 2, 2}, 1), {random_floats(48, 1), random_floats(12, 2)}},
        {"concat dim 2", concat(VORN_TYPE_F16, {3, 4, 2, 2}, {3, 4, 3, 2}, 2), {halves_of(random_floats(48, 1)), halves_of(random_floats(72, 2))}},
        {"concat dim 3", concat(VORN_TYPE_I32, {3, 4, 2, 1}, {3, 4, 2, 2}, 3), {random_floats(24, 1), random_floats(48, 2)}},
        {"concat of a transposed source", concat(VORN_TYPE_F32, {4, 3, 1, 1}, {3, 2, 1, 1}, 1, true), {random_floats(12, 1), random_floats(6, 2)}},
        {"concat of rows longer than a threadgroup", concat(VORN_TYPE_F32, {300, 2, 1, 1}, {300, 1, 1, 1}, 1), {random_floats(600, 1), random_floats(300, 2)}},
        {"repeat f32", unary(VORN_TYPE_F32, {3, 2, 1}, [](vorn_context * ctx, vorn_tensor * a) {
             // Each target dimension has to be a multiple of the source's: 3, 2, 1 becomes 9, 4,
             // 2, which repeats it three, two and two times.
             return vorn_repeat(ctx, a, vorn_new_tensor_3d(ctx, VORN_TYPE_F32, 9, 4, 2)); }), {random_floats(6, 3)}},
        {"repeat f16", unary(VORN_TYPE_F16, {2, 3}, [](vorn_context * ctx, vorn_tensor * a) {
             return vorn_repeat(ctx, a, vorn_new_tensor_2d(ctx, VORN_TYPE_F16, 4, 6)); }), {halves_of(random_floats(6, 3))}},
        {"pad right", unary(VORN_TYPE_F32, {5, 3, 2}, [](vorn_context * ctx, vorn_tensor * a) { return vorn_pad(ctx, a, 3, 1, 1, 1); }),
         {random_floats(30, 4)}},
        {"pad of rows past one chunk", unary(VORN_TYPE_F32, {1500}, [](vorn_context * ctx, vorn_tensor * a) { return vorn_pad(ctx, a, 700, 1, 0, 0); }),
         {f1500}},
        {"reflection padding", unary(VORN_TYPE_F32, {20, 3}, [](vorn_context * ctx, vorn_tensor * a) { return vorn_pad_reflect_1d(ctx, a, 5, 7); }),
         {random_floats(60, 5)}},
        {"reflection padding of long rows", unary(VORN_TYPE_F32, {1500}, [](vorn_context * ctx, vorn_tensor * a) { return vorn_pad_reflect_1d(ctx, a, 200, 100); }),
         {f1500}},
        {"roll", unary(VORN_TYPE_F32, {5, 4, 3}, [](vorn_context * ctx, vorn_tensor * a) { return vorn_roll(ctx, a, 2, -1, -2, 0); }),
         {random_floats(60, 6)}},
        {"diag", unary(VORN_TYPE_F32, {4, 1, 2}, [](vorn_context * ctx, vorn_tensor * a) { return vorn_diag(ctx, a); }), {random_floats(8, 7)}},
        {"arange", [](vorn_context * ctx, std::vector<vorn_tensor *> & in) { in = {}; return vorn_arange(ctx, 0.5f, 300.0f, 0.3f); }, {}},
        {"timestep embedding, odd dim", unary(VORN_TYPE_F32, {3}, [](vorn_context * ctx, vorn_tensor * a) {
             return vorn_timestep_embedding(ctx, a, 5, 10000); }), {random_floats(3, 8, 100.0f)}},
        {"timestep embedding", unary(VORN_TYPE_F32, {4}, [](vorn_context * ctx, vorn_tensor * a) {
             return vorn_timestep_embedding(ctx, a, 64, 10000); }), {random_floats(4, 9, 100.0f)}},
        // the speech model's front convolutions: kernel 3, padding 1, strides 1 and 2
        {"im2col 1-d, stride 1", [](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
             vorn_tensor * k = vorn_new_tensor_3d(ctx, VORN_TYPE_F16, 3, 4, 5);
             vorn_tensor * x = vorn_new_tensor_3d(ctx, VORN_TYPE_F32, 20, 4, 2);
             in = {x};
             // The kernel tensor isn't listed as an input, so its contents are left unset and the
             // result may depend on its shape alone. With width 20, padding 1 and three taps there
             // are (20 + 2 - 3) / 1 + 1 = 20 positions.
             return vorn_im2col(ctx, k, x, 1, 0, 1, 0, 1, 0, false, VORN_TYPE_F16); }, {random_floats(160, 10)}},
        {"im2col 1-d, stride 2, f32", [](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
             vorn_tensor * k = vorn_new_tensor_3d(ctx, VORN_TYPE_F16, 3, 4, 5);
             vorn_tensor * x = vorn_new_tensor_3d(ctx, VORN_TYPE_F32, 21, 4, 3);
             in = {x};
             // An odd width with stride 2 gives (21 + 2 - 3) / 2 + 1 = 11 positions.
             return vorn_im2col(ctx, k, x, 2, 0, 1, 0, 1, 0, false, VORN_TYPE_F32); }, {random_floats(252, 11)}},
        {"im2col 2-d, dilated", [](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
             vorn_tensor * k = vorn_new_tensor_4d(ctx, VORN_TYPE_F16, 3, 2, 2, 3);
             vorn_tensor * x = vorn_new_tensor_4d(ctx, VORN_TYPE_F32, 7, 6, 2, 2);
             in = {x};
             // Stride, padding and dilation come in pairs, first along the width and then along
             // the height. Dilation 2 makes the three taps span five columns, so the width gives
             // (7 + 2 - 5) / 2 + 1 = 3 positions, and the height (6 + 2 - 2) / 1 + 1 = 7.
             return vorn_im2col(ctx, k, x, 2, 1, 1, 1, 2, 1, true, VORN_TYPE_F32); }, {random_floats(168, 12)}},
        // more taps than a threadgroup holds: the extended kernel and geometry
        {"im2col 2-d with 1089 taps", [](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
             vorn_tensor * k = vorn_new_tensor_4d(ctx, VORN_TYPE_F16, 33, 33, 1, 1);
             vorn_tensor * x = vorn_new_tensor_4d(ctx, VORN_TYPE_F32, 36, 34, 1, 1);
             in = {x};
             // 33 * 33 = 1089 taps. The width gives (36 + 2 - 33) / 2 + 1 = 3 positions, the
             // division rounding down, and the height 34 - 33 + 1 = 2.
             return vorn_im2col(ctx, k, x, 2, 1, 1, 0, 1, 1, true, VORN_TYPE_F32); }, {random_floats(36 * 34, 13)}},
    };
    auto window = [](bool acc, bool inplace, int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
        return [=](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
            vorn_tensor * a = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, a0, a1);
            vorn_tensor * c = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, b0, b1);
            in = {a, c};
            // Offsets count bytes: one row plus five floats puts the window's corner at row 1,
            // column 5. A second source of b0 by b1 therefore needs 5 + b0 <= a0 and 1 + b1 <= a1;
            // 290 values in rows of 300 end at column 294.
            const size_t off = 5 * sizeof(float) + a->nb[1];
            if (acc) {
                return inplace ? vorn_acc_inplace(ctx, a, c, a->nb[1], a->nb[2], a->nb[3], off)
                               : vorn_acc(ctx, a, c, a->nb[1], a->nb[2], a->nb[3], off);
            }
            // The in-place forms return a view of the first source, so run() reads that source
            // back after it was changed. The other forms give a tensor of their own, whose values
            // outside the window must still be the first source's.
            return inplace ? vorn_set_2d_inplace(ctx, a, c, a->nb[1], off) : vorn_set(ctx, a, c, a->nb[1], a->nb[2], a->nb[3], off);
        };
    };
    cases.push_back({"set", window(false, false, 10, 4, 3, 2), {random_floats(40, 40), random_floats(6, 41)}});
    cases.push_back({"set in place", window(false, true, 10, 4, 3, 2), {random_floats(40, 40), random_floats(6, 41)}});
    // rows longer than a threadgroup: the whole first source is still copied
    cases.push_back({"accumulate", window(true, false, 300, 3, 290, 2), {random_floats(900, 42), random_floats(580, 43)}});
    cases.push_back({"accumulate in place", window(true, true, 20, 3, 7, 2), {random_floats(60, 42), random_floats(14, 43)}});
    for (int t = 0; t < 4; ++t) {
        // Walks the four enum values by number. t is captured by value because the builder runs
        // after the loop has moved on.
        cases.push_back({"tri", unary(VORN_TYPE_F32, {5, 5, 2}, [t](vorn_context * ctx, vorn_tensor * a) {
                             return vorn_tri(ctx, a, (enum vorn_tri_type) t); }), {random_floats(50, 14 + t)}});
    }
    // 81 taps: more than a pipeline of 64 threads holds
    cases.push_back({"im2col 2-d with 81 taps", [](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
                         vorn_tensor * k = vorn_new_tensor_4d(ctx, VORN_TYPE_F16, 9, 9, 2, 1);
                         vorn_tensor * x = vorn_new_tensor_4d(ctx, VORN_TYPE_F32, 12, 11, 2, 1);
                         in = {x};
                         return vorn_im2col(ctx, k, x, 1, 1, 1, 1, 1, 1, true, VORN_TYPE_F32); }, {random_floats(264, 50)}});
    return cases;
}

// Compares whole outputs byte for byte, so the float operators must round as the CPU does. The
// trace names the failing case, and an ASSERT here ends the helper at the first status that isn't
// a success.
void expect_layout_cases_equal_the_cpu(backends & b) {
    for (const layout_case & c : layout_cases()) {
        SCOPED_TRACE(c.name);
        const graph_result g = run(b.gpu, c.build, c.in);
        const graph_result h = run(b.cpu, c.build, c.in);
        ASSERT_EQ(g.status, VORN_STATUS_SUCCESS);
        ASSERT_EQ(h.status, VORN_STATUS_SUCCESS);
        EXPECT_EQ(g.out, h.out);
    }
}

TEST(MetalLayout, LayoutOperatorsEqualTheCpuBackend) {
    backends b;
    expect_layout_cases_equal_the_cpu(b);
    vorn_metal_library_t lib = vorn_backend_metal_context(b.gpu)->lib;
    // The list has im2col cases on both sides of the limit, so after it has run the extended
    // pipeline for many taps and the plain one must both be there.
    EXPECT_NE(vorn_metal_library_get_pipeline(lib, "kernel_im2col_ext_f32").pipeline, nullptr);
    EXPECT_NE(vorn_metal_library_get_pipeline(lib, "kernel_im2col_f16").pipeline, nullptr);
}

// Pipelines that admit fewer threads than the encoders would like: every
// dispatch stays within them (the stand-in fails a command buffer that
// does not) and the results are unchanged; im2col takes its extended form
// for 81 taps.
TEST(MetalLayout, ThreadCountsStayWithinThePipelineMaximum) {
    mtl::device_desc desc = mtl::default_device_desc();
    for (const char * name : {"kernel_concat_f32", "kernel_concat_f16", "kernel_concat_i32", "kernel_repeat_f32", "kernel_repeat_f16",
                              "kernel_pad_f32", "kernel_pad_reflect_1d_f32", "kernel_roll_f32", "kernel_diag_f32", "kernel_arange_f32",
                              "kernel_timestep_embedding_f32", "kernel_im2col_f32", "kernel_im2col_f16", "kernel_im2col_ext_f32",
                              "kernel_tri_f32_0", "kernel_tri_f32_1", "kernel_tri_f32_2", "kernel_tri_f32_3", "kernel_cpy_f32_f32",
                              "kernel_bin_fuse_f32_f32_f32"}) {
        desc.pipeline_max_threads[name] = 32;
    }
    // Must follow the loop, which has just set this kernel to 32. With 64 the three-tap and
    // twelve-tap cases still fit, while 81 taps don't and have to go to the extended kernel.
    desc.pipeline_max_threads["kernel_im2col_f32"] = 64;
    // The limits have to be in the description before the backends are made from it. The same
    // cases as in the default test then run against the CPU's bytes.
    backends b(desc);
    expect_layout_cases_equal_the_cpu(b);
    vorn_metal_library_t lib = vorn_backend_metal_context(b.gpu)->lib;
    EXPECT_NE(vorn_metal_library_get_pipeline(lib, "kernel_im2col_ext_f32").pipeline, nullptr);
}

// Pins a few outputs to numbers that can be worked out by hand, independent of the CPU backend, so
// an error common to both backends would still be found.
TEST(MetalLayout, DocumentedValues) {
    backends b;
    // reflection without repeating the edge
    graph_result g = run(b.gpu, [](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
        vorn_tensor * a = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, 4);
        in = {a};
        return vorn_pad_reflect_1d(ctx, a, 2, 2);
    }, {as_bytes(std::vector<float>{1, 2, 3, 4})});
    // Two values on each side mirrored about the end elements: 3, 2 before the 1 and 3, 2 after
    // the 4. Repeating the edge would have given 2, 1 and 4, 3.
    EXPECT_EQ(floats_of(g.out), (std::vector<float>{3, 2, 1, 2, 3, 4, 3, 2}));
    // an odd embedding width ends in a zero
    g = run(b.gpu, [](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
        vorn_tensor * a = vorn_new_tensor_1d(ctx, VORN_TYPE_F32, 2);
        in = {a};
        return vorn_timestep_embedding(ctx, a, 5, 10000);
    }, {as_bytes(std::vector<float>{3, 7})});
    const std::vector<float> e = floats_of(g.out);
    ASSERT_GE(e.size(), 10u);
    // Each of the two inputs gets a row of five: two cosines, two sines and the zero, so the zeros
    // fall at indices 4 and 9.
    EXPECT_EQ(e[4], 0.0f);
    EXPECT_EQ(e[9], 0.0f);
    EXPECT_NEAR(e[0], cos(3.0), 1e-6);
    // Index 8 is the second sine of row 1. Its frequency is exp(-log(10000) / 2) = 0.01, so the
    // value is sin(0.07). A small tolerance is allowed here because the expectation is computed in
    // double precision.
    EXPECT_NEAR(e[8], sin(7.0 * exp(-log(10000.0) / 2)), 1e-6);
    // 1-d im2col with padding 1: the first tap of the first position is 0
    g = run(b.gpu, [](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
        vorn_tensor * k = vorn_new_tensor_2d(ctx, VORN_TYPE_F16, 3, 1);
        vorn_tensor * x = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 4, 1);
        in = {x};
        return vorn_im2col(ctx, k, x, 1, 0, 1, 0, 1, 0, false, VORN_TYPE_F32);
    }, {as_bytes(std::vector<float>{1, 2, 3, 4})});
    // Padding by one turns 1, 2, 3, 4 into 0, 1, 2, 3, 4, 0, and the four windows of three are
    // written one after another: 0 1 2, 1 2 3, 2 3 4, 3 4 0.
    EXPECT_EQ(floats_of(g.out), (std::vector<float>{0, 1, 2, 1, 2, 3, 2, 3, 4, 3, 4, 0}));
}

// ---------------------------------------------------------------- kernel choice and geometry

// The dispatches of one GPU graph run: function, threadgroups, threads.
struct dispatch_log {
    std::vector<std::string> lines;
    dispatch_log() {
        // The callback keeps a pointer to this object, so the log must stay where it was built,
        // neither copied nor moved, while it is installed. It replaces what was set before, so
        // only one log can be live at a time.
        mtl::set_dispatch_observer([this](const mtl::dispatch_record & r) {
            char buf[256];
            // The text is what the expected lists are written in: function name, threadgroup
            // counts, then threads per group. snprintf cuts an overlong line to the buffer instead
            // of writing past it.
            snprintf(buf, sizeof buf, "%s (%u,%u,%u)x(%u,%u,%u)", r.function.c_str(), r.groups.x, r.groups.y, r.groups.z,
                     r.threads.x, r.threads.y, r.threads.z);
            lines.push_back(buf);
        });
    }
    // Takes the callback out before the object goes, since a later dispatch would otherwise write
    // into a dead vector.
    ~dispatch_log() { mtl::set_dispatch_observer(nullptr); }
};

// Checks how the work is split rather than its results: which function each operator picks, how
// many threadgroups, and how many threads in each. A change to the encoder's sizing rules shows up
// here even when the outputs stay right.
TEST(MetalCopy, KernelChoiceAndGeometryFollowTheRules) {
    backends b;
    struct geometry_case {
        const char * name;
        builder build;
        std::vector<bytes> in;
        // All dispatches of the graph in order. An extra or missing one fails as well, because the
        // whole lists are compared.
        std::vector<std::string> want;
    };
    auto cpy_to = [](enum vorn_type from, int64_t n0, int64_t n1, enum vorn_type to) {
        return [=](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
            vorn_tensor * a = vorn_new_tensor_2d(ctx, from, n0, n1);
            in = {a};
            return vorn_cpy(ctx, a, vorn_new_tensor_2d(ctx, to, n0, n1));
        };
    };
    const std::vector<geometry_case> cases = {
        // rows of 4096: 16 threadgroups of 256 threads per row
        {"f32 to f16, long rows", cpy_to(VORN_TYPE_F32, 4096, 2, VORN_TYPE_F16), {random_floats(8192, 1)},
         {"kernel_cpy_f32_f16 (32,1,1)x(256,1,1)"}},
        // rows of 5: 40 rows of 5 threads in one threadgroup
        {"f32 to f32, short rows", cpy_to(VORN_TYPE_F32, 5, 40, VORN_TYPE_F32), {random_floats(200, 2)},
         {"kernel_cpy_f32_f32 (1,1,1)x(5,40,1)"}},
        // rows of 100: two rows per threadgroup would need 200 threads, within 256
        {"f32 to f32, rows of 100", cpy_to(VORN_TYPE_F32, 100, 3, VORN_TYPE_F32), {random_floats(300, 3)},
         {"kernel_cpy_f32_f32 (2,1,1)x(100,2,1)"}},
        // into blocks: one item per block, one row per threadgroup
        {"f32 to q8_0", cpy_to(VORN_TYPE_F32, 64, 3, VORN_TYPE_Q8_0), {random_floats(192, 4)},
         {"kernel_cpy_f32_q8_0 (3,1,1)x(2,1,1)"}},
        // out of blocks: one item per 16 values
        {"q4_0 to f32", cpy_to(VORN_TYPE_Q4_0, 256, 3, VORN_TYPE_F32), {random_blocks(VORN_TYPE_Q4_0, 768, 5)},
         {"kernel_cpy_q4_0_f32 (3,1,1)x(16,1,1)"}},
        {"row lookup, q4_0 table", [](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
             vorn_tensor * a = vorn_new_tensor_2d(ctx, VORN_TYPE_Q4_0, 256, 4);
             vorn_tensor * i = vorn_new_tensor_1d(ctx, VORN_TYPE_I32, 3);
             in = {a, i};
             return vorn_get_rows(ctx, a, i); },
         {random_blocks(VORN_TYPE_Q4_0, 1024, 6), as_bytes(std::vector<int32_t>{3, 0, 1})},
         {"kernel_get_rows_q4_0 (3,1,1)x(16,1,1)"}},
        {"row lookup, rows of 1500 f32", [](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
             vorn_tensor * a = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 1500, 2);
             vorn_tensor * i = vorn_new_tensor_1d(ctx, VORN_TYPE_I32, 2);
             in = {a, i};
             // At 1024 threads a row of 1500 needs two chunks, so two looked-up rows take 2 * 2 =
             // 4 threadgroups. The second chunk of a row has just 476 values left, and its other
             // threads have nothing to copy.
             return vorn_get_rows(ctx, a, i); },
         {random_floats(3000, 7), as_bytes(std::vector<int32_t>{1, 0})},
         {"kernel_get_rows_f32 (4,1,1)x(1024,1,1)"}},
        {"row store into f16", [](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
             vorn_tensor * v = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 64, 3);
             vorn_tensor * i = vorn_new_tensor_1d(ctx, VORN_TYPE_I64, 3);
             in = {v, i};
             return vorn_set_rows(ctx, vorn_new_tensor_2d(ctx, VORN_TYPE_F16, 64, 4), v, i); },
         {random_floats(192, 8), as_bytes(std::vector<int64_t>{2, 0, 3})},
         {"kernel_set_rows_f32_i64_f16 (3,1,1)x(64,1,1)"}},
        // two blocks per row: 16 rows of 2 threads
        {"row store into q8_0", [](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
             vorn_tensor * v = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 64, 3);
             vorn_tensor * i = vorn_new_tensor_1d(ctx, VORN_TYPE_I32, 3);
             in = {v, i};
             // One threadgroup covers sixteen rows while there are three to store, so the threads
             // of the other thirteen must do nothing.
             return vorn_set_rows(ctx, vorn_new_tensor_2d(ctx, VORN_TYPE_Q8_0, 64, 4), v, i); },
         {random_floats(192, 9), as_bytes(std::vector<int32_t>{2, 0, 3})},
         {"kernel_set_rows_f32_i32_q8_0 (1,1,1)x(2,16,1)"}},
        {"im2col, 3 taps", [](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
             vorn_tensor * k = vorn_new_tensor_3d(ctx, VORN_TYPE_F16, 3, 4, 5);
             vorn_tensor * x = vorn_new_tensor_3d(ctx, VORN_TYPE_F32, 20, 4, 2);
             in = {x};
             // The group counts are the 4 channels, 1 output row and 20 positions; the threads are
             // the 2 batches and the 3 taps.
             return vorn_im2col(ctx, k, x, 1, 0, 1, 0, 1, 0, false, VORN_TYPE_F16); },
         {random_floats(160, 10)}, {"kernel_im2col_f16 (4,1,20)x(2,1,3)"}},
        {"im2col, 1089 taps", [](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
             vorn_tensor * k = vorn_new_tensor_4d(ctx, VORN_TYPE_F16, 33, 33, 1, 1);
             vorn_tensor * x = vorn_new_tensor_4d(ctx, VORN_TYPE_F32, 36, 34, 1, 1);
             in = {x};
             // In the extended form the taps move from threads to threadgroups: 1089 groups for
             // the taps, times 2 rows and 3 columns of positions, with one thread each for the
             // single batch.
             return vorn_im2col(ctx, k, x, 2, 1, 1, 0, 1, 1, true, VORN_TYPE_F32); },
         {random_floats(36 * 34, 11)}, {"kernel_im2col_ext_f32 (1089,2,3)x(1,1,1)"}},
        {"concat of short rows", [](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
             vorn_tensor * a = vorn_new_tensor_4d(ctx, VORN_TYPE_F32, 3, 4, 2, 2);
             vorn_tensor * c = vorn_new_tensor_4d(ctx, VORN_TYPE_F32, 5, 4, 2, 2);
             in = {a, c};
             // Rows of 3 + 5 = 8 values are short enough for all four rows of a plane to share a
             // threadgroup; the two outer dimensions of 2 give the groups.
             return vorn_concat(ctx, a, c, 0); },
         {random_floats(48, 12), random_floats(80, 13)}, {"kernel_concat_f32 (1,2,2)x(8,4,1)"}},
        // set: the whole first source, then the second into the window
        {"set", [](vorn_context * ctx, std::vector<vorn_tensor *> & in) {
             vorn_tensor * a = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 10, 4);
             vorn_tensor * c = vorn_new_tensor_2d(ctx, VORN_TYPE_F32, 3, 2);
             in = {a, c};
             // The offset is 4 bytes, one float, so the 3 by 2 window starts at column 1 of row 0.
             // The two copies have to come in this order, or the full copy would overwrite the
             // window.
             return vorn_set(ctx, a, c, a->nb[1], a->nb[2], a->nb[3], 4); },
         {random_floats(40, 14), random_floats(6, 15)},
         {"kernel_cpy_f32_f32 (1,1,1)x(10,4,1)", "kernel_cpy_f32_f32 (1,1,1)x(3,2,1)"}},
    };
    for (const geometry_case & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> got;
        {
            // The inner scope keeps the observer installed for this one run only. It is made after
            // the builder's case is chosen and before the run, so the list starts empty for each
            // case.
            dispatch_log log;
            const graph_result g = run(b.gpu, c.build, c.in);
            ASSERT_EQ(g.status, VORN_STATUS_SUCCESS);
            // Copied out while the log still exists; the comparison happens after it is gone.
            got = log.lines;
        }
        EXPECT_EQ(got, c.want);
    }
}

} // namespace

} // namespace metal_copy_tests
