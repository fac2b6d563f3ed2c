// Checks a buffer of tensor data before it is trusted: a known type, whole
// blocks, and no infinite or NaN scale or value. Reports the first problem
// on standard error. Reads only, and never past nbytes: fields are read with
// memcpy since records (17-byte mxfp4 ones, or data at any offset) may sit
// unaligned.

#include "quants-impl.h"

#include <stdio.h>

namespace {

const char * const FN = "vorn_validate_row_data";

uint16_t read_u16(const uint8_t * p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Returns true for a bad value, the reverse of the checkers that call it. The mask drops the sign;
// an exponent of all ones means infinity with an empty mantissa and NaN otherwise, so 0xFC00 is an
// infinity and 0x7E00 a NaN. The index serves only the message.
bool half_bad(uint16_t h, size_t i) {
    if ((h & 0x7FFF) == 0x7C00) {
        fprintf(stderr, "%s: found inf value at block %zu\n", FN, i);
        return true;
    }
    if ((h & 0x7FFF) > 0x7C00) {
        fprintf(stderr, "%s: found nan value at block %zu\n", FN, i);
        return true;
    }
    return false;
}

// Counterpart of half_bad for full floats, with the same reversed result.
bool float_bad(float f, size_t i) {
    if (isinf(f)) {
        fprintf(stderr, "%s: found inf value at block %zu\n", FN, i);
        return true;
    }
    if (isnan(f)) {
        fprintf(stderr, "%s: found nan value at block %zu\n", FN, i);
        return true;
    }
    return false;
}

// One or two half scales per record, at fixed offsets.
bool check_halves(const uint8_t * p, size_t nb, size_t s, size_t off0, long off1) {
    for (size_t i = 0; i < nb; i++, p += s) {
        if (half_bad(read_u16(p + off0), i)) return false;
        // A negative off1 means there is no second scale, and must be tested before it is used as
        // an offset.
        if (off1 >= 0 && half_bad(read_u16(p + off1), i)) return false;
    }
    return true;
}

// Offset of the one half scale of the types that have exactly one.
long single_scale_offset(enum vorn_type type) {
    // Types in the first group begin with their scale; the others keep it further in, so the
    // struct gives the offset. Since 0 is a real offset, -1 marks types that need another check or
    // have none.
    switch (type) {
        case VORN_TYPE_Q4_0: case VORN_TYPE_Q5_0: case VORN_TYPE_Q8_0: case VORN_TYPE_Q1_0: case VORN_TYPE_Q2_0:
        case VORN_TYPE_IQ2_XXS: case VORN_TYPE_IQ2_XS: case VORN_TYPE_IQ2_S: case VORN_TYPE_IQ3_XXS:
        case VORN_TYPE_IQ3_S: case VORN_TYPE_IQ1_S: case VORN_TYPE_IQ4_NL: case VORN_TYPE_IQ4_XS:
            return 0;
        case VORN_TYPE_Q3_K:  return (long) offsetof(block_q3_K, d);
        case VORN_TYPE_Q6_K:  return (long) offsetof(block_q6_K, d);
        case VORN_TYPE_TQ1_0: return (long) offsetof(block_tq1_0, d);
        case VORN_TYPE_TQ2_0: return (long) offsetof(block_tq2_0, d);
        default:              return -1;
    }
}

}  // namespace

bool vorn_validate_row_data(enum vorn_type type, const void * data, size_t nbytes) {
    const int code = vorn_type_code(&type);
    // The unsigned cast turns a negative code into a huge one, so a single comparison rejects both
    // ends.
    if ((unsigned) code >= VORN_TYPE_COUNT) {
        fprintf(stderr, "%s: invalid type %d\n", FN, code);
        return false;
    }
    const size_t s = vorn_type_size(type);
    // A zero type size would make the modulo divide by zero, so there only an empty buffer passes,
    // to be refused by the next test.
    if (s == 0 ? nbytes != 0 : nbytes % s != 0) {
        fprintf(stderr, "%s: invalid size %zu for type %s (type size = %zu)\n", FN, nbytes, vorn_type_name(type), s);
        return false;
    }
    if (s == 0) {
        // a retired code: nothing to divide by, nothing to accept
        fprintf(stderr, "%s: invalid type %d\n", FN, code);
        return false;
    }
    // For plain types a block is one value. An empty buffer gives nb = 0, so the loops below never
    // touch data and report success.
    const size_t nb = nbytes / s;
    const uint8_t * p = (const uint8_t *) data;

    // Single-scale types are finished here, which is why they have no case in the switch.
    const long off = single_scale_offset(type);
    if (off >= 0) {
        return check_halves(p, nb, s, (size_t) off, -1);
    }
    switch (type) {
        case VORN_TYPE_F32:
            for (size_t i = 0; i < nb; i++) {
                float f;
                memcpy(&f, p + 4 * i, 4);
                if (float_bad(f, i)) return false;
            }
            return true;
        case VORN_TYPE_F16:
            for (size_t i = 0; i < nb; i++) {
                if (half_bad(read_u16(p + 2 * i), i)) return false;
            }
            return true;
        // Tested as a double: passing it to float_bad would narrow it, and a finite 1e300 would
        // become an infinity.
        case VORN_TYPE_F64:
            for (size_t i = 0; i < nb; i++) {
                double f;
                memcpy(&f, p + 8 * i, 8);
                if (isinf(f)) {
                    fprintf(stderr, "%s: found inf value at block %zu\n", FN, i);
                    return false;
                }
                if (isnan(f)) {
                    fprintf(stderr, "%s: found nan value at block %zu\n", FN, i);
                    return false;
                }
            }
            return true;
        // Counts through the whole buffer before reporting, unlike the other cases, which stop at
        // the first bad value. If both kinds occur, only the NaNs are reported.
        case VORN_TYPE_BF16: {
            int nans = 0, infs = 0;
            for (size_t i = 0; i < nb; i++) {
                // BF16 has the float's eight exponent bits, so without the sign 0x7F80 is infinity
                // and anything above it a NaN.
                const uint16_t m = read_u16(p + 2 * i) & 0x7FFF;
                nans += m > 0x7F80;
                infs += m == 0x7F80;
            }
            if (nans) {
                fprintf(stderr, "%s: found %d NaNs in row of %zu BF16 values\n", FN, nans, nb);
                return false;
            }
            if (infs) {
                fprintf(stderr, "%s: found %d infinities in row of %zu BF16 values\n", FN, infs, nb);
                return false;
            }
            return true;
        }
        case VORN_TYPE_Q4_1:
        case VORN_TYPE_Q5_1:
            return check_halves(p, nb, s, 0, 2);
        case VORN_TYPE_Q4_K:
        case VORN_TYPE_Q5_K:
            return check_halves(p, nb, s, 0, 2);
        // The two scales of this record are located through the struct, not assumed to lead it as
        // in the cases above.
        case VORN_TYPE_Q2_K:
            return check_halves(p, nb, s, offsetof(block_q2_K, d), (long) offsetof(block_q2_K, dmin));
        case VORN_TYPE_IQ1_M:
            for (size_t i = 0; i < nb; i++) {
                const uint8_t * sc = p + i * s + offsetof(block_iq1_m, scales);
                const uint16_t w0 = read_u16(sc), w1 = read_u16(sc + 2), w2 = read_u16(sc + 4), w3 = read_u16(sc + 6);
                // The half scale is spread over the top nibbles of four 16-bit words, lowest
                // nibble first. Words with top nibbles 0, 0, C and 7 give 0x7C00, an infinity. The
                // lower twelve bits of each word are masked or shifted away.
                const uint16_t h = (uint16_t) ((w0 >> 12) | ((w1 >> 8) & 0x00F0) | ((w2 >> 4) & 0x0F00) | (w3 & 0xF000));
                if (half_bad(h, i)) return false;
            }
            return true;
        // The scale here is a full float at the start of the record, so the half check does not
        // apply.
        case VORN_TYPE_Q8_K:
            for (size_t i = 0; i < nb; i++) {
                float d;
                memcpy(&d, p + i * s, 4);
                if (float_bad(d, i)) return false;
            }
            return true;
        case VORN_TYPE_MXFP4:
            for (size_t i = 0; i < nb; i++) {
                // The scale is a single exponent byte leading the record; 255 is its one refused
                // value, and 254 still passes.
                const uint8_t e = p[i * s];
                if (e == 255) {
                    fprintf(stderr, "%s: found invalid e value %d at block %zu\n", FN, (int) e, i);
                    return false;
                }
            }
            return true;
        // These pass on the size check alone, without reading the data; an integer has no bit
        // pattern for infinity or NaN.
        case VORN_TYPE_NVFP4:
        case VORN_TYPE_I8:
        case VORN_TYPE_I16:
        case VORN_TYPE_I32:
        case VORN_TYPE_I64:
            return true;
        // Reached by codes within range that have no check, such as Q8_1. A new type is likewise
        // refused until it gets a case or a scale offset.
        default:
            fprintf(stderr, "%s: invalid type %d\n", FN, code);
            return false;
    }
}
