// ROPE and ROPE_BACK: every mode against a double reference of its pairing
// and angles (frequency factors, context extension, sections), strided
// sources, half precision, and the rotation's own laws: position 0 is the
// identity, p then q is p + q, and the backward rotation undoes the forward.

#include "kernel-test.h"

#include "op-params.h"
#include "vorn-ops.h"

#include <sys/mman.h>
#include <unistd.h>

using namespace kernel_test;

namespace {

// ne0 is the row length and n_dims controls how much of it is rotated; ne1 counts heads and ne2
// positions. back selects the inverse rotation, strided a view with gaps between rows, and factors
// an extra divisor per pair. sections matters just for the modes where multi is true.
struct rope_case {
    int mode;
    vorn_type type;
    int64_t ne0, n_dims, ne1, ne2, ne3;
    bool factors, strided, back;
    float freq_scale, ext_factor, attn_factor;
    int sections[4];
};

// Passed unchanged by build_rope and reused by ref_rope, so the node and its reference work from
// the same settings.
constexpr float BASE = 10000.0f, BETA_FAST = 32.0f, BETA_SLOW = 1.0f;
constexpr int N_CTX_ORIG = 512;

// Tests the bit of value 8, which modes 8, 24 and 40 share and modes 0 and 2 lack. These modes
// select among four position streams.
bool multi(int mode) { return (mode & 8) != 0; }

std::vector<int32_t> rope_positions(const rope_case & c, uint64_t seed) {
    // The four streams lie one after another, each ne2 long: the entry for stream s at plane i2 is
    // at s * ne2 + i2.
    const int64_t n = multi(c.mode) ? 4 * c.ne2 : c.ne2;
    std::vector<int32_t> pos((size_t) n);
    lcg g(seed);
    // The first entry is fixed at 0, so an unrotated plane is part of the single-stream cases. The
    // others come from a seeded generator and repeat from run to run.
    for (int64_t i = 0; i < n; i++) pos[(size_t) i] = i == 0 ? 0 : (int32_t) std::lround(g.next(60.0)) + 40;
    return pos;
}

vorn_tensor * pos_tensor(vorn_context * ctx, const std::vector<int32_t> & pos) {
    vorn_tensor * p = tensor(ctx, VORN_TYPE_I32, (int64_t) pos.size());
    memcpy(p->data, pos.data(), pos.size() * 4);
    return p;
}

vorn_tensor * build_rope(vorn_context * ctx, const rope_case & c, vorn_tensor * x, vorn_tensor * pos, vorn_tensor * ff) {
    // The sectioned modes have their own pair of builders because they take the sections as well.
    // Both branches choose the direction from c.back and otherwise pass the same settings.
    if (multi(c.mode)) {
        return c.back ? vorn_rope_multi_back(ctx, x, pos, ff, (int) c.n_dims, c.sections, c.mode, N_CTX_ORIG, BASE, c.freq_scale,
                                             c.ext_factor, c.attn_factor, BETA_FAST, BETA_SLOW)
                      : vorn_rope_multi(ctx, x, pos, ff, (int) c.n_dims, c.sections, c.mode, N_CTX_ORIG, BASE, c.freq_scale,
                                        c.ext_factor, c.attn_factor, BETA_FAST, BETA_SLOW);
    }
    return c.back ? vorn_rope_ext_back(ctx, x, pos, ff, (int) c.n_dims, c.mode, N_CTX_ORIG, BASE, c.freq_scale, c.ext_factor,
                                       c.attn_factor, BETA_FAST, BETA_SLOW)
                  : vorn_rope_ext(ctx, x, pos, ff, (int) c.n_dims, c.mode, N_CTX_ORIG, BASE, c.freq_scale, c.ext_factor,
                                  c.attn_factor, BETA_FAST, BETA_SLOW);
}

// The angle of pair p at plane i2 in double, as the modes define it.
double ref_theta(const rope_case & c, const std::vector<int32_t> & pos, int64_t i2, int64_t p) {
    // The ratio between the angles of neighbouring pairs. For n_dims = 8 it is 10000^-0.25 = 0.1,
    // so at position 40 pair 2 turns by 40 * 0.01 = 0.4 radians.
    const double scale = std::pow((double) BASE, -2.0 / (double) c.n_dims);
    if (!multi(c.mode)) {
        return pos[(size_t) i2] * std::pow(scale, (double) p);
    }
    const int * s = c.sections;
    const int64_t sect_dims = s[0] + s[1] + s[2] + s[3];
    // The section pattern repeats when there are more pairs than the sections cover. A zero sum
    // would divide by zero here, so multi cases need at least one section above 0.
    const int64_t sector = p % sect_dims;
    int stream;
    int64_t start = 0;  // the pair at which the selected progression starts
    // Here the streams are interleaved in threes, and a stream that has used up its section gives
    // way to stream 3. With sections {3, 2, 2, 1} sectors 0 to 6 take streams 0, 1, 2, 0, 1, 2, 0;
    // sector 7 has remainder 1 but is not below 3 * 2, so it takes stream 3.
    if (c.mode == 40) {
        const int64_t m = sector % 3;
        stream = (m == 1 && sector < 3 * s[1]) ? 1 : (m == 2 && sector < 3 * s[2]) ? 2 : (m == 0 && sector < 3 * s[0]) ? 0 : 3;
    } else {
        // Here the sections are contiguous runs. With {1, 2, 3, 1} sector 0 takes stream 0,
        // sectors 1 and 2 stream 1, sectors 3 to 5 stream 2 and sector 6 stream 3.
        stream = sector < s[0] ? 0 : sector < s[0] + s[1] ? 1 : sector < s[0] + s[1] + s[2] ? 2 : 3;
        if (c.mode == 24) {
            // Gives the first sector of each stream. With {2, 2, 2, 2} pair 5 is in stream 2,
            // which begins at sector 4, so start is 4 and the exponent is 1. After the pattern
            // wraps, start still counts in whole pairs: with {3, 1, 1, 0} pair 8 is sector 3,
            // start is 8 and the exponent 0.
            const int64_t bounds[4] = {0, s[0], s[0] + s[1], s[0] + s[1] + s[2]};
            // each section's progression restarts where the section begins
            start = p - (sector - bounds[stream]);
        }
    }
    // In the modes other than 24 start stays 0, so the frequency keeps falling across section
    // borders while the position stream changes.
    return pos[(size_t) (i2 + stream * c.ne2)] * std::pow(scale, (double) (p - start));
}

// Two parallel lists in element order, with bound[i] the largest error allowed for want[i].
struct expected {
    std::vector<double> want, bound;
};

// The rotation of every row in double, with a bound that grows with the
// angle: the kernel steps the angle by repeated single-precision products.
expected ref_rope(const rope_case & c, const vorn_tensor * x, const std::vector<int32_t> & pos, const vorn_tensor * ff) {
    expected e;
    float corr[2];
    // The ends of the blending ramp come from the library's own helper, in units of pairs. The
    // blend itself is computed in double below.
    vorn_rope_yarn_corr_dims((int) c.n_dims, N_CTX_ORIG, BASE, BETA_FAST, BETA_SLOW, corr);
    // Negating the sine transposes the rotation matrix, which for a pure rotation is its inverse.
    const double sin_sign = c.back ? -1.0 : 1.0;
    // Half a unit in the last place relative to the value, for the type in which the result is
    // stored: 2^-11 for F16 and 2^-24 for F32.
    const double out_step = c.type == VORN_TYPE_F16 ? std::ldexp(1.0, -11) : std::ldexp(1.0, -24);
    for (int64_t i3 = 0; i3 < c.ne3; i3++)
        for (int64_t i2 = 0; i2 < c.ne2; i2++)
            for (int64_t i1 = 0; i1 < c.ne1; i1++) {
                std::vector<double> row((size_t) c.ne0), bound((size_t) c.ne0, 0.0);
                for (int64_t i0 = 0; i0 < c.ne0; i0++) row[(size_t) i0] = get(x, i0, i1, i2, i3);
                // Starting from a copy of the row means that elements outside the rotated pairs
                // are expected unchanged. Their bound stays 0, so they must match exactly.
                std::vector<double> out = row;
                const bool vision = c.mode == 24;
                // Mode 24 rotates the whole row, so it has ne0 / 2 pairs with partners n_dims
                // apart. The two agree because that mode requires n_dims to equal ne0 / 2. In the
                // other modes n_dims counts values and not pairs.
                const int64_t n_pairs = vision ? c.ne0 / 2 : c.n_dims / 2;
                const int64_t half = vision ? c.n_dims : c.n_dims / 2;
                for (int64_t p = 0; p < n_pairs; p++) {
                    // A factor divides the angle, so a factor of 2 halves the rotation of its
                    // pair.
                    const double theta_extrap = ref_theta(c, pos, i2, p) / (ff ? get(ff, p) : 1.0);
                    // The interpolated angle treats the position as compressed: with freq_scale
                    // 0.25, position 40 turns like position 10.
                    const double theta_interp = c.freq_scale * theta_extrap;
                    double theta = theta_interp, mscale = c.attn_factor;
                    if (c.ext_factor != 0.0f) {
                        // y runs from 0 at corr[0] to 1 at corr[1], and the lower limit of 0.001
                        // keeps the division finite when both ends coincide. Pairs before the ramp
                        // get the full ext_factor as their mix and pairs after it get 0, so with
                        // ext_factor 1 the fast early pairs keep the uncompressed angle and the
                        // slow late ones use the compressed one.
                        const double y = (p - corr[0]) / std::max(0.001, (double) corr[1] - corr[0]);
                        const double ramp_mix = (1 - std::min(1.0, std::max(0.0, y))) * c.ext_factor;
                        theta = theta_interp * (1 - ramp_mix) + theta_extrap * ramp_mix;
                        // The magnitude grows with the extension: freq_scale 0.25 gives 1 + 0.1 *
                        // ln 4, about 1.139. With freq_scale 1 the logarithm is 0 and attn_factor
                        // remains as it is.
                        mscale = c.attn_factor * (1 + 0.1 * std::log(1.0 / c.freq_scale));
                    }
                    // Mode 0 pairs neighbours, the other modes pair the two halves of the rotated
                    // part. With n_dims = 24 pair 0 is elements 0 and 1 in mode 0, but elements 0
                    // and 12 in mode 2.
                    const int64_t a = c.mode == 0 ? 2 * p : p, b = c.mode == 0 ? 2 * p + 1 : p + half;
                    const double x0 = row[(size_t) a], x1 = row[(size_t) b];
                    const double cs = std::cos(theta) * mscale, sn = sin_sign * std::sin(theta) * mscale;
                    out[(size_t) a] = x0 * cs - x1 * sn;
                    out[(size_t) b] = x0 * sn + x1 * cs;
                    // The allowance rises with the pair number, because a later angle has been
                    // through more rounded products: the multiplier is 4 for pair 0 and 18 for
                    // pair 7.
                    const double angle_err = std::fabs(theta) * (double) (2 * p + 4) * std::ldexp(1.0, -24);
                    // Scales the angle error by the size of the inputs and adds six roundings for
                    // the sine, cosine, products and sum. It remains above zero when the angle is
                    // 0.
                    const double err = (std::fabs(x0) + std::fabs(x1)) * std::fabs(mscale) * (angle_err + 6 * std::ldexp(1.0, -24));
                    // Storing the result rounds once more, in proportion to the output itself. For
                    // F16 this term is usually the largest.
                    bound[(size_t) a] = err + std::fabs(out[(size_t) a]) * out_step;
                    bound[(size_t) b] = err + std::fabs(out[(size_t) b]) * out_step;
                }
                e.want.insert(e.want.end(), out.begin(), out.end());
                e.bound.insert(e.bound.end(), bound.begin(), bound.end());
            }
    return e;
}

std::vector<double> run_case(const rope_case & c, expected * e, const std::vector<int32_t> & pos, uint64_t seed = 1) {
    return run([&](vorn_context * ctx) {
        vorn_tensor * x;
        // The base has three extra values per row and one extra head, and the view starts one
        // element in. Rows and planes then have gaps, so code that assumes packed data reads
        // values outside the view.
        if (c.strided) {
            vorn_tensor * base = fill(tensor(ctx, c.type, c.ne0 + 3, c.ne1 + 1, c.ne2, c.ne3), seed);
            x = vorn_view_4d(ctx, base, c.ne0, c.ne1, c.ne2, c.ne3, base->nb[1], base->nb[2], base->nb[3], base->nb[0]);
        } else {
            x = fill(tensor(ctx, c.type, c.ne0, c.ne1, c.ne2, c.ne3), seed);
        }
        vorn_tensor * ff = nullptr;
        if (c.factors) {
            // exactly as many factors as rotated pairs
            ff = tensor(ctx, VORN_TYPE_F32, c.mode == 24 ? c.n_dims : c.n_dims / 2);
            // The factors cycle through 1, 1.25, 1.5, 1.75 and 2, so using the factor of a
            // neighbouring pair gives a different angle.
            for (int64_t i = 0; i < ff->ne[0]; i++) set(ff, 1.0 + 0.25 * (double) (i % 5), i);
        }
        // The reference reads x through get, so it sees the values already rounded to the case's
        // type and applies the view's strides. A null e skips this work.
        if (e) *e = ref_rope(c, x, pos, ff);
        return build_rope(ctx, c, x, pos_tensor(ctx, pos), ff);
    });
}

// Shared by three tests, two of which filter the rows. Rows with n_dims below ne0 outside mode 24
// also check that the tail is copied, and the mode 24 rows keep n_dims at half of ne0.
const rope_case CASES[] = {
    // mode, type, ne0, n_dims, heads, positions, ne3, factors, strided, back, freq_scale, ext_factor, attn_factor, sections
    {0, VORN_TYPE_F32, 10, 6, 3, 5, 2, false, true, false, 1.0f, 0.0f, 1.0f, {0, 0, 0, 0}},
    {0, VORN_TYPE_F32, 32, 32, 5, 4, 1, true, false, false, 0.25f, 1.0f, 1.0f, {0, 0, 0, 0}},
    {0, VORN_TYPE_F32, 7, 6, 2, 3, 1, false, false, false, 1.0f, 0.0f, 1.0f, {0, 0, 0, 0}},  // one value past the pairs
    {0, VORN_TYPE_F16, 18, 18, 3, 3, 1, false, true, true, 1.0f, 0.0f, 2.0f, {0, 0, 0, 0}},
    {2, VORN_TYPE_F32, 64, 64, 5, 7, 1, false, false, false, 1.0f, 0.0f, 1.0f, {0, 0, 0, 0}},
    {2, VORN_TYPE_F32, 40, 24, 3, 3, 2, true, true, true, 0.5f, 0.5f, 1.0f, {0, 0, 0, 0}},
    {2, VORN_TYPE_F16, 12, 8, 2, 5, 1, true, false, false, 1.0f, 0.0f, 1.0f, {0, 0, 0, 0}},
    {8, VORN_TYPE_F32, 24, 16, 3, 4, 1, true, false, false, 1.0f, 0.0f, 1.0f, {2, 3, 3, 0}},
    {8, VORN_TYPE_F16, 20, 20, 2, 3, 1, false, true, true, 1.0f, 0.0f, 1.0f, {1, 2, 3, 1}},
    {40, VORN_TYPE_F32, 24, 24, 3, 4, 1, false, false, false, 1.0f, 0.0f, 1.0f, {4, 4, 4, 0}},
    {40, VORN_TYPE_F32, 30, 22, 2, 3, 1, true, true, true, 1.0f, 1.0f, 1.0f, {3, 2, 2, 1}},
    {24, VORN_TYPE_F32, 16, 8, 3, 4, 1, true, false, false, 1.0f, 0.0f, 1.0f, {2, 2, 2, 2}},
    {24, VORN_TYPE_F16, 20, 10, 2, 3, 1, false, true, true, 1.0f, 0.0f, 1.0f, {3, 1, 1, 0}},
};

std::string rope_name(const rope_case & c) {
    return "mode " + std::to_string(c.mode) + " " + vorn_type_name(c.type) + " ne0=" + std::to_string(c.ne0) +
           " n_dims=" + std::to_string(c.n_dims) + (c.back ? " back" : "");
}

} // namespace

// Each element is held to its own bound from ref_rope, so copied elements must be exact while late
// pairs at large angles get more room.
TEST(RopeKernel, EveryModeAgainstDouble) {
    for (const rope_case & c : CASES) {
        SCOPED_TRACE(rope_name(c));
        const std::vector<int32_t> pos = rope_positions(c, 3);
        expected e;
        const std::vector<double> got = run_case(c, &e, pos);
        expect_within(got, e.want, [&](size_t i, double) { return e.bound[i]; });
    }
}

TEST(RopeKernel, PositionZeroIsTheIdentity) {
    for (rope_case c : CASES) {
        // Extension and attn_factor can change the magnitude even at angle 0, so those rows would
        // not return their input. What remains has a magnitude factor of exactly 1.
        if (c.ext_factor != 0.0f || c.attn_factor != 1.0f || c.freq_scale != 1.0f) continue;
        SCOPED_TRACE(rope_name(c));
        // The sectioned modes need zeros in all four streams, otherwise some of their pairs would
        // still turn.
        const std::vector<int32_t> zeros(multi(c.mode) ? 4 * c.ne2 : c.ne2, 0);
        expected e;
        const std::vector<double> got = run_case(c, &e, zeros);
        // every angle is 0: the reference is the input itself, bit for bit
        expect_near(got, e.want, 0.0);
    }
}

TEST(RopeKernel, RotatingByPThenQEqualsRotatingByTheirSum) {
    for (int mode : {0, 2}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        const int64_t ne0 = 16, heads = 3, n = 4;
        // The sums are 3, 12, 33 and 3. The last q is 0, so for that plane the second rotation
        // must leave the first one's result alone.
        const int32_t p[n] = {1, 7, 20, 3}, q[n] = {2, 5, 13, 0};
        std::vector<double> twice, once;
        // The first pass chains two rotations, the second makes a single one by the summed
        // positions. Both start from the same seed and therefore the same input.
        for (bool sum : {false, true}) {
            (sum ? once : twice) = run([&](vorn_context * ctx) {
                vorn_tensor * x = fill(tensor(ctx, VORN_TYPE_F32, ne0, heads, n), 4);
                vorn_tensor * pp = tensor(ctx, VORN_TYPE_I32, n), * pq = tensor(ctx, VORN_TYPE_I32, n);
                for (int i = 0; i < n; i++) {
                    ((int32_t *) pp->data)[i] = sum ? p[i] + q[i] : p[i];
                    ((int32_t *) pq->data)[i] = q[i];
                }
                // n_dims equals the full row length, so each value takes part and none is just
                // copied.
                vorn_tensor * y = vorn_rope(ctx, x, pp, (int) ne0, mode);
                return sum ? y : vorn_rope(ctx, y, pq, (int) ne0, mode);
            });
        }
        // The angles pass through different roundings on the two routes, so the results agree
        // closely but not bit for bit.
        expect_near(twice, once, 2e-5);
    }
}

TEST(RopeKernel, BackwardUndoesForward) {
    for (const rope_case & c0 : CASES) {
        rope_case c = c0;
        // Cleared first so that the pass over y is the one that goes backward, and so that the
        // trace name does not say back for a case that runs both ways.
        c.back = false;
        SCOPED_TRACE(rope_name(c));
        // The backward node applies the magnitude factor again instead of dividing by it, so a
        // factor of 2 would return the input times 4. F16 rows are left out because they round
        // twice at low precision.
        if (c.type != VORN_TYPE_F32 || c.attn_factor != 1.0f || c.ext_factor != 0.0f) continue;
        const std::vector<int32_t> pos = rope_positions(c, 5);
        std::vector<double> x0;
        const std::vector<double> got = run([&](vorn_context * ctx) {
            vorn_tensor * x = fill(tensor(ctx, VORN_TYPE_F32, c.ne0, c.ne1, c.ne2, c.ne3), 9);
            // The input is saved while the graph is being built, before anything is computed.
            x0 = elements(x);
            rope_case b = c;
            // Both nodes share one position tensor and pass no factors, so the two angles are the
            // same and differ in direction alone.
            vorn_tensor * pos_t = pos_tensor(ctx, pos);
            vorn_tensor * y = build_rope(ctx, c, x, pos_t, nullptr);
            b.back = true;
            return build_rope(ctx, b, y, pos_t, nullptr);
        });
        expect_near(got, x0, 1e-5);
    }
}

TEST(RopeKernel, DocumentedSmallCases) {
    // norm, n_dims 2, position 1: (1, 0) becomes (cos 1, sin 1)
    expect_near(run([](vorn_context * ctx) {
        return vorn_rope(ctx, values(ctx, VORN_TYPE_F32, {1, 0}), pos_tensor(ctx, {1}), 2, 0);
    }), {std::cos(1.0), std::sin(1.0)}, 1e-7);
    // neox with ne0 8 and n_dims 4: pairs (0, 2) and (1, 3), elements 4..7 copied
    const std::vector<double> in = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<double> got = run([&](vorn_context * ctx) {
        return vorn_rope(ctx, values(ctx, VORN_TYPE_F32, in), pos_tensor(ctx, {2}), 4, 2);
    });
    // Pair 0 turns by the position itself and pair 1 by 2 * 0.01 = 0.02 radians. Swapping the pair
    // order or pairing neighbours would move these two very different angles to other elements.
    const double t0 = 2.0, t1 = 2.0 * std::pow(10000.0, -0.5);
    expect_near(got, {1 * std::cos(t0) - 3 * std::sin(t0), 2 * std::cos(t1) - 4 * std::sin(t1),
                      1 * std::sin(t0) + 3 * std::cos(t0), 2 * std::sin(t1) + 4 * std::cos(t1), 5, 6, 7, 8}, 1e-6);
    // without context extension the YaRN settings change nothing
    std::vector<uint8_t> first;
    // The two passes differ in the original context length and both beta values, while ext_factor
    // stays 0. The ramp is then unused, so the results must have the same bytes.
    for (float beta : {32.0f, 4.0f}) {
        run([&](vorn_context * ctx) {
            vorn_tensor * x = fill(tensor(ctx, VORN_TYPE_F32, 8, 2, 3), 1);
            vorn_tensor * p = pos_tensor(ctx, {3, 9, 27});
            return vorn_rope_ext(ctx, x, p, nullptr, 8, 0, beta == 32.0f ? 4096 : 77, BASE, 1.0f, 0.0f, 1.0f, beta, beta / 8);
        }, [&](const vorn_tensor * out) {
            // The first result becomes the reference and later ones are compared with it, so the
            // very first call checks nothing by itself.
            if (first.empty()) first = element_bytes(out);
            else EXPECT_TRUE(element_bytes(out) == first);
        }, {1});
    }
}

// Frequency factors cover the rotated pairs only; the pairs past n_dims are
// copied and need none. The factors here end where an unreadable page
// begins, so a read of one factor too many stops the program.
TEST(RopeKernel, FactorsAreReadOnlyForTheRotatedPairs) {
    const size_t page = (size_t) sysconf(_SC_PAGESIZE);
    // Two pages are mapped so that the second can be made unreadable. Memory protection works on
    // whole pages, which is why the factors have to touch the border between the two.
    void * const region = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    ASSERT_EQ(mprotect((char *) region + page, page, PROT_NONE), 0);
    // Releases the mapping on leaving the test, including an early return from this point on. It
    // must outlive the runs below, whose tensors point into the region.
    struct unmap {
        void * p;
        size_t n;
        ~unmap() { munmap(p, n); }
    } guard{region, 2 * page};
    // 8 of 32 values are rotated, which makes 4 pairs. Sizing the factors by the row would read 16
    // of them and cross into the second page.
    const int64_t n_dims = 8, ne0 = 32;
    // The last four floats before the border, so the address one past the end is the first
    // protected byte.
    float * const edge = (float *) ((char *) region + page) - n_dims / 2;
    for (int64_t i = 0; i < n_dims / 2; i++) edge[i] = 1.0f + 0.5f * (float) i;

    struct { int mode; int sections[4]; } modes[] = {{0, {0, 0, 0, 0}}, {2, {0, 0, 0, 0}}, {8, {2, 1, 1, 0}}};
    for (const auto & m : modes) {
        SCOPED_TRACE(m.mode);
        std::vector<uint8_t> in_pool;
        // The unguarded pass must come first, as it stores the bytes that the guarded pass is
        // compared with.
        for (bool guarded : {false, true}) {
            run([&](vorn_context * ctx) {
                vorn_tensor * x = fill(tensor(ctx, VORN_TYPE_F32, ne0, 2, 3), 5);
                vorn_tensor * ff = tensor(ctx, VORN_TYPE_F32, n_dims / 2);
                memcpy(ff->data, edge, (size_t) (n_dims / 2) * sizeof(float));
                // Swaps the storage pointer and nothing else. Shape and values match the ordinary
                // tensor, so a difference in the result can come only from where the factors lie.
                if (guarded) ff->data = edge;
                const std::vector<int32_t> pos = {3, 17, 40, 1, 2, 5, 8, 9, 11, 12, 13, 14};
                // Three planes need 3 positions in the single-stream modes and 4 * 3 = 12 in mode
                // 8.
                vorn_tensor * p = pos_tensor(ctx, std::vector<int32_t>(pos.begin(), pos.begin() + (m.mode == 8 ? 12 : 3)));
                int sections[4] = {m.sections[0], m.sections[1], m.sections[2], m.sections[3]};
                return m.mode == 8 ? vorn_rope_multi(ctx, x, p, ff, (int) n_dims, sections, m.mode, N_CTX_ORIG, BASE,
                                                     1.0f, 0.0f, 1.0f, BETA_FAST, BETA_SLOW)
                                   : vorn_rope_ext(ctx, x, p, ff, (int) n_dims, m.mode, N_CTX_ORIG, BASE, 1.0f, 0.0f,
                                                   1.0f, BETA_FAST, BETA_SLOW);
            }, [&](const vorn_tensor * out) {
                if (!guarded) in_pool = element_bytes(out);
                else EXPECT_TRUE(element_bytes(out) == in_pool);
            });
        }
    }
}

TEST(RopeKernelDeathTest, BadInputStops) {
    auto rope_node = [](vorn_context * ctx, int mode, int64_t ne0, int32_t n_dims, std::vector<int32_t> sections,
                        vorn_type pos_type, int64_t n_ff) {
        vorn_tensor * x = tensor(ctx, VORN_TYPE_F32, ne0, 2, 3);
        // Twelve entries are enough for four streams over the 3 planes of x, so one tensor serves
        // the modes tested here.
        vorn_tensor * pos = tensor(ctx, pos_type, 12);
        memset(pos->data, 0, vorn_nbytes(pos));
        // An n_ff of 0 means no factors, and the null source in the node's list stands for that.
        vorn_tensor * ff = n_ff > 0 ? fill(tensor(ctx, VORN_TYPE_F32, n_ff), 1) : nullptr;
        // The parameters are filled in field by field and copied over the node's raw parameter
        // bytes below, so values that a builder might refuse still arrive. The position of n_dims
        // and mode in this list must follow the struct.
        vorn_rope_params p = {0, n_dims, mode, 0, 512, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f, {0, 0, 0, 0}};
        for (size_t i = 0; i < sections.size(); i++) p.sections[i] = sections[i];
        vorn_tensor * t = node(ctx, VORN_OP_ROPE, VORN_TYPE_F32, {ne0, 2, 3}, {x, pos, ff});
        memcpy(t->op_params, &p, sizeof(p));
        return t;
    };
    // Mode 1 has valid extents and position type, so the mode itself is what stops the program.
    EXPECT_DEATH(compute_fresh([&](vorn_context * ctx) { return rope_node(ctx, 1, 8, 8, {}, VORN_TYPE_I32, 0); }),
                 "rope type not supported");
    // Only the fourth section is positive, which shows that it does not count towards the rule
    // that one of the first three must be above 0.
    EXPECT_DEATH(compute_fresh([&](vorn_context * ctx) { return rope_node(ctx, 8, 8, 8, {0, 0, 0, 4}, VORN_TYPE_I32, 0); }),
                 assert_re("sections[0] > 0 || sections[1] > 0 || sections[2] > 0"));
    // a negative section would make the sector arithmetic divide by zero
    EXPECT_DEATH(compute_fresh([&](vorn_context * ctx) { return rope_node(ctx, 8, 8, 8, {1, -1, 0, 0}, VORN_TYPE_I32, 0); }),
                 assert_re("sections[0] >= 0 && sections[1] >= 0 && sections[2] >= 0 && sections[3] >= 0"));
    // A row of 8 needs n_dims 4 in mode 24, and 2 would leave part of the row without a partner at
    // the right distance.
    EXPECT_DEATH(compute_fresh([&](vorn_context * ctx) { return rope_node(ctx, 24, 8, 2, {1, 1, 0, 0}, VORN_TYPE_I32, 0); }),
                 assert_re("n_dims == ne0/2"));
    // An odd count cannot be split into pairs.
    EXPECT_DEATH(compute_fresh([&](vorn_context * ctx) { return rope_node(ctx, 0, 8, 5, {}, VORN_TYPE_I32, 0); }),
                 assert_re("n_dims % 2 == 0"));
    // 10 is even and so passes the rule above, but it would reach past the 8 values of the row.
    EXPECT_DEATH(compute_fresh([&](vorn_context * ctx) { return rope_node(ctx, 0, 8, 10, {}, VORN_TYPE_I32, 0); }),
                 assert_re("n_dims <= ne0"));
    // Positions are read as 32-bit integers, so a 64-bit tensor is refused although its values are
    // all zero.
    EXPECT_DEATH(compute_fresh([&](vorn_context * ctx) { return rope_node(ctx, 0, 8, 8, {}, VORN_TYPE_I64, 0); }),
                 assert_re("src1->type == VORN_TYPE_I32"));
    // vision rotates n_dims pairs, each with its own factor
    EXPECT_DEATH(compute_fresh([&](vorn_context * ctx) { return rope_node(ctx, 24, 8, 4, {1, 1, 0, 0}, VORN_TYPE_I32, 2); }),
                 assert_re("src2->ne[0] >= n_dims"));
    // Built without the lambda because that one fixes x to F32. The three parameters fill the
    // leading integers, giving n_dims 8 and mode 0, so the BF16 type is the one thing wrong.
    EXPECT_DEATH(compute_fresh([&](vorn_context * ctx) {
        vorn_tensor * x = tensor(ctx, VORN_TYPE_BF16, 8, 2, 3);
        vorn_tensor * pos = tensor(ctx, VORN_TYPE_I32, 3);
        return node(ctx, VORN_OP_ROPE, VORN_TYPE_BF16, {8, 2, 3}, {x, pos}, {0, 8, 0});
    }), "fatal error");
}
