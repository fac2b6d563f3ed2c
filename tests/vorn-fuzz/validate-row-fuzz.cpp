// libFuzzer target for untrusted tensor data: the first byte picks a type
// code (a few beyond the table, to reach the invalid ones), the rest is the
// data. Validation must never read past the bytes it is given, and a row it
// accepts must dequantise without reading or writing out of bounds.

#include "vorn.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (size < 1) return 0;
    const int type = (int) data[0] % (VORN_TYPE_COUNT + 4) - 2;
    // an exact-size heap copy, so that any read past the end is caught
    std::vector<uint8_t> row(data + 1, data + size);
    const uint8_t * p = row.empty() ? nullptr : row.data();
    const bool ok = vorn_validate_row_data((vorn_type) type, p, row.size());
    if (!ok || type < 0 || type >= VORN_TYPE_COUNT) return 0;
    const vorn_type_traits * t = vorn_get_type_traits((vorn_type) type);
    if (t->to_float == nullptr || t->type_size == 0) return 0;
    const int64_t n = (int64_t) (row.size() / t->type_size) * t->blck_size;
    std::vector<float> out((size_t) n);
    t->to_float(p, out.data(), n);
    return 0;
}
