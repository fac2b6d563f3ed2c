// Model-file quantiser (olvex-model-quantize.h).

#include "olvex-model-quantize.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

namespace {

struct cursor {
    const std::vector<uint8_t> & b;
    size_t pos = 0;
    bool take(void * dst, size_t n) {
        if (n > b.size() - pos) return false;
        memcpy(dst, b.data() + pos, n);
        pos += n;
        return true;
    }
    bool skip(size_t n) {
        if (n > b.size() - pos) return false;
        pos += n;
        return true;
    }
};

void put(std::vector<uint8_t> & out, const void * p, size_t n) {
    const uint8_t * c = (const uint8_t *) p;
    out.insert(out.end(), c, c + n);
}

// All n bytes, through interruptions and short writes; closes fd on failure.
bool write_all(int fd, const uint8_t * p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            close(fd);
            return false;
        }
        p += w;
        n -= (size_t) w;
    }
    return true;
}

bool fail(std::string * err, const std::string & why) {
    if (err) *err = why;
    return false;
}

bool finite(float v) { return v == v && v - v == 0.0f; }

// Elements a tensor record may hold.
constexpr int64_t max_elements = (int64_t) 1 << 40;

// F32 values as F16, false when one is not finite there.
bool to_f16(const uint8_t * data, int64_t nel, std::vector<uint16_t> & h16) {
    h16.resize((size_t) nel);
    for (int64_t i = 0; i < nel; i++) {
        float v;
        memcpy(&v, data + 4 * i, 4);
        h16[(size_t) i] = vorn_fp32_to_fp16(v);
        if (!finite(vorn_fp16_to_fp32(h16[(size_t) i]))) return false;
    }
    return true;
}

// A tensor record: its header (dimensions, name length, type, extents,
// name) and its bytes.
void put_record(std::vector<uint8_t> & out, int32_t n_dims, const std::string & name, int32_t type, const int32_t * ne,
                const void * data, size_t bytes) {
    const int32_t name_len = (int32_t) name.size();
    put(out, &n_dims, 4);
    put(out, &name_len, 4);
    put(out, &type, 4);
    put(out, ne, 4 * (size_t) n_dims);
    put(out, name.data(), name.size());
    put(out, data, bytes);
}

} // namespace

int olvex_ftype_of(vorn_type type) {
    for (int code = 0; code <= 28; code++) {
        if ((code >= 4 && code <= 6)) continue;
        vorn_type t;
        switch (code) {
            case 0: t = VORN_TYPE_F32; break;       case 1: t = VORN_TYPE_F16; break;
            case 2: t = VORN_TYPE_Q4_0; break;      case 3: t = VORN_TYPE_Q4_1; break;
            case 7: t = VORN_TYPE_Q8_0; break;      case 8: t = VORN_TYPE_Q5_0; break;
            case 9: t = VORN_TYPE_Q5_1; break;      case 10: t = VORN_TYPE_Q2_K; break;
            case 11: t = VORN_TYPE_Q3_K; break;     case 12: t = VORN_TYPE_Q4_K; break;
            case 13: t = VORN_TYPE_Q5_K; break;     case 14: t = VORN_TYPE_Q6_K; break;
            case 15: t = VORN_TYPE_IQ2_XXS; break;  case 16: t = VORN_TYPE_IQ2_XS; break;
            case 17: t = VORN_TYPE_IQ3_XXS; break;  case 18: t = VORN_TYPE_IQ1_S; break;
            case 19: t = VORN_TYPE_IQ4_NL; break;   case 20: t = VORN_TYPE_IQ3_S; break;
            case 21: t = VORN_TYPE_IQ2_S; break;    case 22: t = VORN_TYPE_IQ4_XS; break;
            case 23: t = VORN_TYPE_IQ1_M; break;    case 24: t = VORN_TYPE_BF16; break;
            case 25: t = VORN_TYPE_MXFP4; break;    case 26: t = VORN_TYPE_NVFP4; break;
            case 27: t = VORN_TYPE_Q1_0; break;     default: t = VORN_TYPE_Q2_0; break;
        }
        if (t == type) return code;
    }
    return -1;
}

bool olvex_quantize_model(const std::vector<uint8_t> & in, vorn_type type, std::vector<uint8_t> & out, std::string * err) {
    const int ftype = olvex_ftype_of(type);
    if (ftype < 0 || !vorn_is_quantized(type)) {
        return fail(err, std::string("no model file type for ") + vorn_type_name(type));
    }
    if (vorn_quantize_requires_imatrix(type)) {
        return fail(err, std::string(vorn_type_name(type)) + " needs an importance matrix");
    }
    cursor c{in};
    out.clear();
    out.reserve(in.size());

    // magic and eleven header words; the last is the file type
    uint32_t magic = 0;
    int32_t hp[11];
    if (!c.take(&magic, 4) || !c.take(hp, sizeof hp)) return fail(err, "truncated header");
    if (magic != 0x766F726Eu) return fail(err, "not a model file (bad magic)");
    hp[10] = ftype;
    put(out, &magic, 4);
    put(out, hp, sizeof hp);

    // mel filter bank and vocabulary, copied as they are
    const size_t copy_from = c.pos;
    int32_t n_mel = 0, n_fft = 0;
    if (!c.take(&n_mel, 4) || !c.take(&n_fft, 4) || n_mel < 0 || n_fft < 0 ||
        !c.skip((size_t) n_mel * (size_t) n_fft * sizeof(float))) {
        return fail(err, "truncated mel filter bank");
    }
    int32_t n_words = 0;
    if (!c.take(&n_words, 4) || n_words < 0) return fail(err, "truncated vocabulary");
    for (int32_t i = 0; i < n_words; i++) {
        uint32_t len = 0;
        if (!c.take(&len, 4) || !c.skip(len)) return fail(err, "truncated vocabulary");
    }
    put(out, in.data() + copy_from, c.pos - copy_from);

    std::vector<float> f32;
    std::vector<uint16_t> h16;
    std::vector<uint8_t> q;
    while (c.pos < in.size()) {
        int32_t n_dims = 0, name_len = 0, ttype = 0;
        if (!c.take(&n_dims, 4) || !c.take(&name_len, 4) || !c.take(&ttype, 4)) return fail(err, "truncated tensor record");
        if (n_dims < 1 || n_dims > 4 || name_len < 0 || ttype < 0 || ttype >= VORN_TYPE_COUNT ||
            vorn_type_size((vorn_type) ttype) == 0) {
            return fail(err, "invalid tensor record");
        }
        int32_t ne[4] = {1, 1, 1, 1};
        int64_t nel = 1;
        for (int i = 0; i < n_dims; i++) {
            if (!c.take(&ne[i], 4) || ne[i] < 0) return fail(err, "invalid tensor extent");
            // compared before the product is formed: extents of 2^20, 2^20 and
            // 2^24 wrapped it to 0, a record of no data that passed
            if (ne[i] != 0 && nel > max_elements / ne[i]) return fail(err, "tensor too large");
            nel *= ne[i];
        }
        std::string name(name_len, '\0');
        if (!c.take(name.data(), (size_t) name_len)) return fail(err, "truncated tensor name");
        const vorn_type src = (vorn_type) ttype;
        const size_t nbytes = (size_t) (nel / vorn_blck_size(src)) * vorn_type_size(src);
        if (nel % vorn_blck_size(src) != 0 || nbytes > in.size() - c.pos) return fail(err, "truncated data of " + name);
        const uint8_t * data = in.data() + c.pos;
        c.pos += nbytes;

        // the loader's weight-type tensors: two-dimensional ".weight" records
        // (the convolution kernels have three dimensions, their biases and the
        // positional embeddings another name)
        const bool weight = name.size() > 7 && name.compare(name.size() - 7, 7, ".weight") == 0;
        const bool matrix = n_dims == 2 && weight;
        // The loader reads the convolution kernels (the three-dimensional
        // ".weight" records) as F16 from any file whose weights are not F32:
        // an F32 source's kernels kept as they were made a file it refused.
        if (n_dims == 3 && src == VORN_TYPE_F32 && weight) {
            if (!to_f16(data, nel, h16)) return fail(err, name + " holds a value that does not fit in f16");
            put_record(out, n_dims, name, (int32_t) VORN_TYPE_F16, ne, h16.data(), h16.size() * sizeof(uint16_t));
            continue;
        }
        if (!matrix) {
            put_record(out, n_dims, name, ttype, ne, data, nbytes);
            continue;
        }
        // A matrix of another type was copied as it was under the header's new
        // type: the loader refused the file this program had written.
        if (src != VORN_TYPE_F32 && src != VORN_TYPE_F16 && src != VORN_TYPE_BF16) {
            return fail(err, name + " is already " + vorn_type_name(src) +
                                 ": quantise the f32, f16 or bf16 model instead");
        }
        if (ne[0] % vorn_blck_size(type) != 0) {
            return fail(err, name + ": rows of " + std::to_string(ne[0]) + " values are not whole " + vorn_type_name(type) + " blocks");
        }
        f32.resize((size_t) nel);
        if (src == VORN_TYPE_F16) {
            for (int64_t i = 0; i < nel; i++) {
                uint16_t h;
                memcpy(&h, data + 2 * i, 2);
                f32[i] = vorn_fp16_to_fp32(h);
            }
        } else if (src == VORN_TYPE_BF16) {
            for (int64_t i = 0; i < nel; i++) {
                vorn_bf16_t h;
                memcpy(&h, data + 2 * i, 2);
                f32[i] = vorn_bf16_to_fp32(h);
            }
        } else {
            memcpy(f32.data(), data, nbytes);
        }
        for (float v : f32) {
            if (!finite(v)) return fail(err, name + " holds a value that is not finite");
        }
        q.resize(vorn_row_size(type, ne[0]) * (size_t) ne[1]);
        vorn_quantize_init(type);
        vorn_quantize_chunk(type, f32.data(), q.data(), 0, ne[1], ne[0], nullptr);
        // A finite weight can still be too large for the type's half-precision
        // scales (a q8_0 block beyond about 8.3e6): its scale was stored as
        // infinity and the file passed, its block decoding to infinities and NaNs.
        vorn_get_type_traits(type)->to_float(q.data(), f32.data(), nel);
        for (float v : f32) {
            if (!finite(v)) return fail(err, name + " holds a value too large for " + vorn_type_name(type));
        }
        put_record(out, n_dims, name, (int32_t) type, ne, q.data(), q.size());
    }
    return true;
}

bool olvex_quantize_model_file(const std::string & in_path, const std::string & out_path, vorn_type type, std::string * err) {
    std::ifstream f(in_path, std::ios::binary);
    if (!f) return fail(err, "cannot open " + in_path);
    std::vector<uint8_t> in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> out;
    if (!olvex_quantize_model(in, type, out, err)) return false;
    // Written beside the target and renamed, so a failure leaves no partial
    // file; under a name of this process's own, made afresh, since a fixed
    // one ("OUT.part") overwrote and then took away a file of the user's.
    const std::string tmp = out_path + ".part-" + std::to_string((long) getpid());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return fail(err, "cannot write " + out_path);
    if (!write_all(fd, out.data(), out.size()) || close(fd) != 0) {
        std::remove(tmp.c_str());
        return fail(err, "cannot write " + out_path);
    }
    if (std::rename(tmp.c_str(), out_path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return fail(err, "cannot write " + out_path);
    }
    return true;
}
