#pragma once

// Reads weight matrices of the demo speech model (or of the shared
// reference model) as float rows, for the round-trip measurements: a
// minimal walk over the model file (header, filter bank, vocabulary, tensor
// records) that keeps the two-dimensional half-precision tensors.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "vorn.h"

namespace model_rows {

struct matrix {
    std::string name;
    int64_t ne0 = 0, ne1 = 0;
    std::vector<float> values;  // ne1 rows of ne0
};

inline std::string model_path() {
    for (const std::string & p : {std::string(VORN_SOURCE_DIR) + "/models/demo.en-f16.bin",
                                std::string(VORN_SOURCE_DIR) + "/../shared/refmodel/model-f16.bin"}) {
        struct stat st;
        if (stat(p.c_str(), &st) == 0) return p;
    }
    return "";
}

// The named matrices (half precision, two dimensions), up to max_rows rows each.
inline std::vector<matrix> read(const std::vector<std::string> & names, int64_t max_rows) {
    std::vector<matrix> out;
    const std::string path = model_path();
    FILE * f = path.empty() ? nullptr : fopen(path.c_str(), "rb");
    if (!f) return out;
    auto rd = [f](void * p, size_t n) { return fread(p, 1, n, f) == n; };
    int32_t head[12];
    int32_t nmel = 0, nfft = 0, nwords = 0;
    bool ok = rd(head, sizeof head) && rd(&nmel, 4) && rd(&nfft, 4) &&
              fseek(f, (long) nmel * nfft * 4, SEEK_CUR) == 0 && rd(&nwords, 4);
    for (int32_t i = 0; ok && i < nwords; i++) {
        uint32_t len = 0;
        ok = rd(&len, 4) && fseek(f, (long) len, SEEK_CUR) == 0;
    }
    while (ok) {
        int32_t rec[3];
        if (!rd(rec, sizeof rec) || rec[0] < 1 || rec[0] > 4 || rec[1] < 0 || rec[1] > 256) break;
        int32_t ne[4] = {1, 1, 1, 1};
        if (!rd(ne, 4 * (size_t) rec[0])) break;
        std::string name((size_t) rec[1], '\0');
        if (!rd(name.data(), name.size())) break;
        const int64_t n = (int64_t) ne[0] * ne[1] * ne[2] * ne[3];
        const size_t bytes = (size_t) n * (rec[2] == 1 ? 2 : 4);
        bool wanted = false;
        for (const auto & w : names) wanted |= w == name;
        if (wanted && rec[2] == 1 && rec[0] == 2) {
            matrix m;
            m.name = name;
            m.ne0 = ne[0];
            m.ne1 = std::min<int64_t>(ne[1], max_rows);
            std::vector<uint16_t> half((size_t) n);
            if (!rd(half.data(), bytes)) break;
            m.values.resize((size_t) (m.ne0 * m.ne1));
            for (size_t i = 0; i < m.values.size(); i++) m.values[i] = vorn_fp16_to_fp32(half[i]);
            out.push_back(std::move(m));
        } else if (fseek(f, (long) bytes, SEEK_CUR) != 0) {
            break;
        }
    }
    fclose(f);
    return out;
}

}  // namespace model_rows
