// olvex-quantize IN OUT TYPE: writes a copy of a model file whose weight
// matrices are quantised to TYPE (a block type with a model file code that
// needs no importance matrix: q8_0, q5_0, q5_1, q4_0, q4_1, q2_K to q6_K,
// mxfp4, nvfp4, q1_0, q2_0, iq4_nl, iq4_xs); F32 convolution kernels become
// F16, as the loader reads them from such a file; the rest is copied unchanged.
// Exit status 2 for a bad command line or type, 1 when the model cannot be
// read or written (nothing is written then).

#include "olvex-model-quantize.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// A type this program can write: quantised, with a model file code, and
// made from the weights alone.
bool writable(vorn_type type) {
    return vorn_type_size(type) != 0 && vorn_is_quantized(type) && olvex_ftype_of(type) >= 0 &&
           !vorn_quantize_requires_imatrix(type);
}

std::string writable_types() {
    std::string names;
    for (int t = 0; t < VORN_TYPE_COUNT; t++) {
        if (writable((vorn_type) t)) {
            names += names.empty() ? "" : ", ";
            names += vorn_type_name((vorn_type) t);
        }
    }
    return names;
}

// Why TYPE cannot be written, in words a user can act on.
std::string refusal(vorn_type type) {
    const std::string name = vorn_type_name(type);
    if (!vorn_is_quantized(type)) {
        return name + " is not a quantised type (a model of f32 or f16 weights is made by its converter, not here)";
    }
    if (vorn_quantize_requires_imatrix(type)) {
        return name + " needs an importance matrix, which this program does not make";
    }
    return name + " has no model file code";
}

} // namespace

int main(int argc, char ** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s IN OUT TYPE\n  TYPE: one of %s\n", argv[0], writable_types().c_str());
        return 2;
    }
    vorn_type type = VORN_TYPE_COUNT;
    for (int t = 0; t < VORN_TYPE_COUNT; t++) {
        const char * name = vorn_type_size((vorn_type) t) ? vorn_type_name((vorn_type) t) : nullptr;
        if (name && strcmp(name, argv[3]) == 0) {
            type = (vorn_type) t;
        }
    }
    if (type == VORN_TYPE_COUNT) {
        fprintf(stderr, "%s: unknown type '%s': TYPE is one of %s\n", argv[0], argv[3], writable_types().c_str());
        return 2;
    }
    if (!writable(type)) {
        fprintf(stderr, "%s: %s: TYPE is one of %s\n", argv[0], refusal(type).c_str(), writable_types().c_str());
        return 2;
    }
    std::string err;
    if (!olvex_quantize_model_file(argv[1], argv[2], type, &err)) {
        fprintf(stderr, "%s: %s\n", argv[0], err.c_str());
        return 1;
    }
    return 0;
}
