// The tensor records that end both model files (speech and voice activity):
// dimensions, name and type of each weight, then its bytes, read into the
// tensors the loader created and placed beforehand.
//
// The records are untrusted input. Each is checked against the tensor of its
// name (known name, element count, shape, type, not seen before) before any
// byte of data is read, and every size is bounded before it is multiplied, so
// a damaged record fails with one error line instead of a wrong weight or an
// out-of-bounds write.
#pragma once

#include "olvex-impl.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace olvex_records {

// Far above any real weight; keeps every byte count inside 64 bits.
constexpr int64_t MAX_TENSOR_ELEMENTS = (int64_t) 1 << 48;

// Reader: the loader's own reader, with
//   bool   read_bytes(void *, size_t)  exactly that many bytes, or false
//   size_t read_some(void *, size_t)   bytes delivered (0 at a clean end)
//   bool   eof()
//   bool   truncated(const char * what) reports a short read (unless
//          read_bytes already did) and returns false
// `who` starts every log line. Returns false after one error line; on success
// every tensor of `tensors` holds its data (or the file had no records at all
// and allow_empty is set: a test model, logged as such) and n_loaded counts
// the records. A file without records is refused otherwise: its weights would
// be whatever the buffers held.
template <typename Reader>
bool read_tensor_records(Reader & r, const char * who, std::map<std::string, vorn_tensor *> & tensors,
                         int & n_loaded, bool allow_empty = false) {
    size_t max_name_len = 0;
    for (const auto & kv : tensors) {
        max_name_len = std::max(max_name_len, kv.first.size());
    }

    std::set<const vorn_tensor *> loaded;
    std::vector<uint8_t> staging;
    std::string name;
    size_t total_size = 0;
    n_loaded = 0;

    for (;;) {
        if (r.eof()) {
            break;
        }
        int32_t n_dims = 0;
        const size_t got = r.read_some(&n_dims, sizeof(n_dims));
        if (got == 0) {
            break; // clean end of file
        }
        int32_t name_len = 0;
        int32_t ttype    = 0;
        if (got != sizeof(n_dims) &&
            !r.read_bytes(reinterpret_cast<char *>(&n_dims) + got, sizeof(n_dims) - got)) {
            return r.truncated("tensor record");
        }
        if (!r.read_bytes(&name_len, sizeof(name_len)) || !r.read_bytes(&ttype, sizeof(ttype))) {
            return r.truncated("tensor record");
        }
        // The name's length is checked before anything is sized from it.
        if (n_dims < 1 || n_dims > 4 || name_len < 0 || (size_t) name_len > max_name_len) {
            OLVEX_LOG_ERROR("%s: invalid tensor record (n_dims = %d, name_len = %d)\n", who, n_dims, name_len);
            return false;
        }

        int64_t ne[4] = { 1, 1, 1, 1 };
        int64_t nelements = 1;
        for (int i = 0; i < n_dims; ++i) {
            int32_t extent = 0;
            if (!r.read_bytes(&extent, sizeof(extent))) {
                return r.truncated("tensor record");
            }
            if (extent < 0) {
                OLVEX_LOG_ERROR("%s: invalid tensor record (extent %d = %d)\n", who, i, extent);
                return false;
            }
            // Bounded before multiplying, so no product of four extents overflows.
            if (extent > 0 && nelements > MAX_TENSOR_ELEMENTS / extent) {
                OLVEX_LOG_ERROR("%s: invalid tensor record (too many elements)\n", who);
                return false;
            }
            ne[i] = extent;
            nelements *= extent;
        }
        name.assign((size_t) name_len, '\0');
        if (!r.read_bytes(name.data(), (size_t) name_len)) {
            return r.truncated("tensor record");
        }

        const auto it = tensors.find(name);
        if (it == tensors.end()) {
            OLVEX_LOG_ERROR("%s: unknown tensor '%s' in model file\n", who, name.c_str());
            return false;
        }
        vorn_tensor * tensor = it->second;

        if (vorn_nelements(tensor) != nelements) {
            OLVEX_LOG_ERROR("%s: tensor '%s' has wrong size in model file\n", who, name.c_str());
            OLVEX_LOG_ERROR("%s: shape: [%d, %d, %d], expected: [%d, %d, %d]\n", who, (int) ne[0], (int) ne[1],
                            (int) ne[2], (int) tensor->ne[0], (int) tensor->ne[1], (int) tensor->ne[2]);
            return false;
        }
        if (tensor->ne[0] != ne[0] || tensor->ne[1] != ne[1] || tensor->ne[2] != ne[2]) {
            OLVEX_LOG_ERROR("%s: tensor '%s' has wrong shape in model file: got [%d, %d, %d], expected [%d, %d, %d]\n",
                            who, name.c_str(), (int) tensor->ne[0], (int) tensor->ne[1], (int) tensor->ne[2],
                            (int) ne[0], (int) ne[1], (int) ne[2]);
            return false;
        }
        if (ttype < 0 || ttype >= VORN_TYPE_COUNT || vorn_type_size((vorn_type) ttype) == 0) {
            OLVEX_LOG_ERROR("%s: tensor '%s' has invalid type %d in model file\n", who, name.c_str(), ttype);
            return false;
        }
        const size_t expected = (size_t) nelements * vorn_type_size((vorn_type) ttype) / vorn_blck_size(tensor->type);
        if (vorn_nbytes(tensor) != expected) {
            OLVEX_LOG_ERROR("%s: tensor '%s' has wrong size in model file: got %zu, expected %zu\n", who,
                            name.c_str(), vorn_nbytes(tensor), expected);
            return false;
        }
        // Same size, other type (BF16 for F16): the bits would be read as the wrong numbers.
        if (ttype != tensor->type) {
            OLVEX_LOG_ERROR("%s: tensor '%s' has wrong type in model file: got %s, expected %s\n", who,
                            name.c_str(), vorn_type_name((vorn_type) ttype), vorn_type_name(tensor->type));
            return false;
        }
        if (!loaded.insert(tensor).second) {
            OLVEX_LOG_ERROR("%s: tensor '%s' appears twice in model file\n", who, name.c_str());
            return false;
        }

        const size_t nbytes = vorn_nbytes(tensor);
        if (vorn_backend_buffer_is_host(tensor->buffer)) {
            if (!r.read_bytes(tensor->data, nbytes)) {
                return r.truncated("tensor data");
            }
        } else {
            staging.resize(nbytes);
            if (!r.read_bytes(staging.data(), nbytes)) {
                return r.truncated("tensor data");
            }
            vorn_backend_tensor_set(tensor, staging.data(), 0, nbytes);
        }
        total_size += nbytes;
        n_loaded++;
    }

    OLVEX_LOG_INFO("%s: model size    = %7.2f MB\n", who, total_size / 1e6);
    if (n_loaded == 0 && !allow_empty) {
        OLVEX_LOG_ERROR("%s: model file holds no weights (no tensor records after the header)\n", who);
        return false;
    }
    if (n_loaded == 0) {
        OLVEX_LOG_WARN("%s: WARN no tensors loaded from model file - assuming empty model for testing\n", who);
    } else if (n_loaded != (int) tensors.size()) {
        OLVEX_LOG_ERROR("%s: ERROR not all tensors loaded from model file - expected %zu, got %d\n", who,
                        tensors.size(), n_loaded);
        return false;
    }
    return true;
}

} // namespace olvex_records
