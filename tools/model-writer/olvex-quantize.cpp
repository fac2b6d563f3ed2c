// olvex-quantize IN OUT TYPE: writes a copy of a model file whose weight
// matrices are quantised to TYPE (a block type with a model file code: q8_0,
// q5_0, q5_1, q4_0, q4_1, q2_K to q6_K, mxfp4, nvfp4, q1_0, q2_0, iq4_nl,
// iq4_xs); the rest is copied unchanged. Exit status 1 on failure, with
// nothing written.

#include "olvex-model-quantize.h"

#include <cstdio>
#include <cstring>

int main(int argc, char ** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s IN OUT TYPE\n  TYPE: a quantised type name with a model file code (q8_0, q4_K, ...)\n", argv[0]);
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
        fprintf(stderr, "%s: unknown type '%s'\n", argv[0], argv[3]);
        return 2;
    }
    std::string err;
    if (!olvex_quantize_model_file(argv[1], argv[2], type, &err)) {
        fprintf(stderr, "%s: %s\n", argv[0], err.c_str());
        return 1;
    }
    return 0;
}
