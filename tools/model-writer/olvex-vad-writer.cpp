// Voice-activity model files: writing, reading back, random models and the
// damaged variants.

#include "olvex-vad-writer.h"

#include "vorn.h"

#include <cmath>
#include <cstring>
#include <random>

namespace olvex_tools {

namespace {

template <typename T>
void put(std::vector<uint8_t> & out, T v) {
    const size_t at = out.size();
    out.resize(at + sizeof(v));
    std::memcpy(out.data() + at, &v, sizeof(v));
}

class cursor {
public:
    explicit cursor(const std::vector<uint8_t> & b) : b_(b) {}
    template <typename T>
    bool get(T & v) {
        if (b_.size() - at_ < sizeof(T)) {
            return false;
        }
        std::memcpy(&v, b_.data() + at_, sizeof(T));
        at_ += sizeof(T);
        return true;
    }
    bool bytes(void * dst, size_t n) {
        if (b_.size() - at_ < n) {
            return false;
        }
        std::memcpy(dst, b_.data() + at_, n);
        at_ += n;
        return true;
    }
    bool done() const { return at_ == b_.size(); }

private:
    const std::vector<uint8_t> & b_;
    size_t at_ = 0;
};

size_t header_size(const vad_file & f) {
    return 4 + 4 + f.type.size() + 12 + 12 + 12 * f.layers.size() + 16;
}

vad_record f16_record(const std::string & name, std::vector<int32_t> ne, const std::vector<float> & v) {
    vad_record r;
    r.ttype = 1;
    r.ne = std::move(ne);
    r.name = name;
    r.data.resize(v.size() * 2);
    for (size_t i = 0; i < v.size(); ++i) {
        const vorn_fp16_t h = vorn_fp32_to_fp16(v[i]);
        std::memcpy(&r.data[2 * i], &h, 2);
    }
    return r;
}

vad_record f32_record(const std::string & name, std::vector<int32_t> ne, const std::vector<float> & v) {
    vad_record r;
    r.ttype = 0;
    r.ne = std::move(ne);
    r.name = name;
    r.data.resize(v.size() * 4);
    std::memcpy(r.data.data(), v.data(), r.data.size());
    return r;
}

} // namespace

std::vector<uint8_t> vad_bytes(const vad_file & f) {
    std::vector<uint8_t> out;
    put(out, f.magic);
    put(out, (int32_t) f.type.size());
    out.insert(out.end(), f.type.begin(), f.type.end());
    for (int32_t v : f.version) put(out, v);
    put(out, f.n_window);
    put(out, f.n_context);
    put(out, (int32_t) f.layers.size());
    for (const auto & l : f.layers) {
        for (int32_t v : l) put(out, v);
    }
    put(out, f.lstm_input_size);
    put(out, f.lstm_hidden_size);
    put(out, f.final_conv_in);
    put(out, f.final_conv_out);
    for (const vad_record & r : f.records) {
        put(out, (int32_t) r.ne.size());
        put(out, (int32_t) r.name.size());
        put(out, r.ttype);
        for (int32_t e : r.ne) put(out, e);
        out.insert(out.end(), r.name.begin(), r.name.end());
        out.insert(out.end(), r.data.begin(), r.data.end());
    }
    return out;
}

bool vad_parse(const std::vector<uint8_t> & bytes, vad_file & f) {
    cursor c(bytes);
    int32_t type_len = 0, n_layers = 0;
    if (!c.get(f.magic) || !c.get(type_len) || type_len < 0 || type_len > 1024) return false;
    f.type.assign((size_t) type_len, '\0');
    if (!c.bytes(f.type.data(), (size_t) type_len)) return false;
    for (int32_t & v : f.version) {
        if (!c.get(v)) return false;
    }
    if (!c.get(f.n_window) || !c.get(f.n_context) || !c.get(n_layers) || n_layers < 0 || n_layers > 64) return false;
    f.layers.assign((size_t) n_layers, {});
    for (auto & l : f.layers) {
        for (int32_t & v : l) {
            if (!c.get(v)) return false;
        }
    }
    if (!c.get(f.lstm_input_size) || !c.get(f.lstm_hidden_size) || !c.get(f.final_conv_in) || !c.get(f.final_conv_out)) {
        return false;
    }
    f.records.clear();
    while (!c.done()) {
        vad_record r;
        int32_t n_dims = 0, name_len = 0;
        if (!c.get(n_dims) || !c.get(name_len) || !c.get(r.ttype) || n_dims < 1 || n_dims > 4 || name_len < 0 ||
            name_len > 256) {
            return false;
        }
        int64_t n = 1;
        r.ne.resize((size_t) n_dims);
        for (int32_t & e : r.ne) {
            if (!c.get(e) || e < 0) return false;
            n *= e;
        }
        r.name.assign((size_t) name_len, '\0');
        if (!c.bytes(r.name.data(), (size_t) name_len)) return false;
        const size_t size = r.ttype == 0 ? 4 : r.ttype == 1 ? 2 : 0;
        if (size == 0 || n > (int64_t) 1 << 30) return false;
        r.data.resize((size_t) n * size);
        if (!c.bytes(r.data.data(), r.data.size())) return false;
        f.records.push_back(std::move(r));
    }
    return true;
}

vad_file vad_random(uint32_t seed) {
    vad_file f;
    std::mt19937 rng(seed);
    auto values = [&](size_t n, float scale) {
        std::uniform_real_distribution<float> d(-scale, scale);
        std::vector<float> v(n);
        for (float & x : v) x = d(rng);
        return v;
    };

    // A 256-point DFT with a periodic Hann window: real rows, then imaginary.
    std::vector<float> basis(256 * 258);
    for (int k = 0; k < 129; ++k) {
        for (int n = 0; n < 256; ++n) {
            const double w = 0.5 - 0.5 * std::cos(2 * M_PI * n / 256);
            basis[(size_t) k * 256 + n]         = (float) (w * std::cos(2 * M_PI * k * n / 256));
            basis[(size_t) (129 + k) * 256 + n] = (float) (-w * std::sin(2 * M_PI * k * n / 256));
        }
    }
    f.records.push_back(f16_record("_model.stft.forward_basis_buffer", { 256, 1, 258 }, basis));
    for (int i = 0; i < 4; ++i) {
        const auto & l = f.layers[(size_t) i];
        const std::string p = "_model.encoder." + std::to_string(i) + ".reparam_conv.";
        const float scale = 1.0f / std::sqrt((float) (l[0] * l[2]));
        f.records.push_back(f16_record(p + "weight", { l[2], l[0], l[1] }, values((size_t) l[0] * l[1] * l[2], scale)));
        f.records.push_back(f32_record(p + "bias", { l[1] }, values((size_t) l[1], 0.1f)));
    }
    f.records.push_back(f32_record("_model.decoder.rnn.weight_ih", { 128, 512 }, values(128 * 512, 0.09f)));
    f.records.push_back(f32_record("_model.decoder.rnn.weight_hh", { 128, 512 }, values(128 * 512, 0.09f)));
    f.records.push_back(f32_record("_model.decoder.rnn.bias_ih", { 512 }, values(512, 0.1f)));
    f.records.push_back(f32_record("_model.decoder.rnn.bias_hh", { 512 }, values(512, 0.1f)));
    f.records.push_back(f16_record("_model.decoder.decoder.2.weight", { 128, 1 }, values(128, 0.09f)));
    f.records.push_back(f32_record("_model.decoder.decoder.2.bias", { 1 }, values(1, 0.1f)));
    return f;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> vad_variants(const vad_file & base) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    auto with = [&](const char * name, auto && change) {
        vad_file f = base;
        change(f);
        out.emplace_back(name, vad_bytes(f));
    };
    auto cut = [&](const char * name, size_t size) {
        std::vector<uint8_t> b = vad_bytes(base);
        b.resize(std::min(size, b.size()));
        out.emplace_back(name, std::move(b));
    };
    // A raw header word overwritten (for values vad_bytes derives itself).
    auto poke = [&](const char * name, size_t offset, int32_t value) {
        std::vector<uint8_t> b = vad_bytes(base);
        std::memcpy(&b[offset], &value, 4);
        out.emplace_back(name, std::move(b));
    };
    const size_t hdr = header_size(base);
    const size_t type_end = 8 + base.type.size();

    with("ok-intact", [](vad_file &) {});
    with("ok-empty-type", [](vad_file & f) { f.type.clear(); });
    with("header-only", [](vad_file & f) { f.records.clear(); });
    with("ok-fifth-layer", [](vad_file & f) { f.layers.push_back({ 128, 128, 3 }); });

    with("bad-magic", [](vad_file & f) { f.magic = 0x12345678; });
    poke("type-len-negative", 4, -1);
    poke("type-len-huge", 4, 0x7fffffff);
    poke("layers-negative", type_end + 20, -5);
    poke("layers-huge", type_end + 20, 1 << 30);
    with("layers-three", [](vad_file & f) { f.layers.pop_back(); });
    cut("trunc-magic", 2);
    cut("trunc-type", 12);
    cut("trunc-version", type_end + 6);
    cut("trunc-layers", type_end + 30);
    cut("trunc-sizes", hdr - 2);
    with("window-zero", [](vad_file & f) { f.n_window = 0; });
    with("window-64", [](vad_file & f) { f.n_window = 64; });
    with("window-300", [](vad_file & f) { f.n_window = 300; });
    with("window-negative", [](vad_file & f) { f.n_window = -512; });
    with("hop-zero", [](vad_file & f) { f.lstm_input_size = 0; });
    with("channels-do-not-chain", [](vad_file & f) { f.layers[1][1] = 32; });
    with("first-channels", [](vad_file & f) { f.layers[0][0] = 128; });
    with("lstm-64", [](vad_file & f) { f.lstm_hidden_size = 64; });
    with("final-conv-64", [](vad_file & f) { f.final_conv_in = 64; });
    with("kernel-zero", [](vad_file & f) { f.layers[0][2] = 0; });
    with("kernel-too-wide", [](vad_file & f) { f.layers[2][2] = 9; });
    with("kernel-negative", [](vad_file & f) { f.layers[3][2] = -3; });

    if (base.records.size() < 15) {
        return out;
    }
    with("n-dims-0", [](vad_file & f) { f.records[2].ne.clear(); });
    with("n-dims-5", [](vad_file & f) { f.records[2].ne = { 128, 1, 1, 1, 1 }; });
    const size_t rec2 = vad_bytes([&] { vad_file f = base; f.records.resize(2); return f; }()).size();
    poke("name-len-negative", rec2 + 4, -1);
    poke("name-len-huge", rec2 + 4, 0x7fffffff);
    poke("extent-negative", rec2 + 12, -128);
    poke("extent-huge", rec2 + 12, 0x7fffffff);
    with("unknown-name", [](vad_file & f) { f.records[4].name = "_model.encoder.9.reparam_conv.bias"; });
    with("wrong-shape", [](vad_file & f) { std::swap(f.records[9].ne[0], f.records[9].ne[1]); });
    with("f32-for-f16", [](vad_file & f) {
        f.records[1].ttype = 0;
        f.records[1].data.resize(f.records[1].data.size() * 2);
    });
    with("bf16-for-f16", [](vad_file & f) { f.records[1].ttype = 30; });
    with("type-unknown", [](vad_file & f) { f.records[1].ttype = 99; });
    with("type-negative", [](vad_file & f) { f.records[1].ttype = -1; });
    with("duplicate-record", [](vad_file & f) { f.records.push_back(f.records[3]); });
    with("missing-record", [](vad_file & f) { f.records.erase(f.records.begin() + 12); });
    with("only-records-of-a-fifth-layer", [](vad_file & f) {
        f.layers.push_back({ 128, 128, 3 });
        vad_record r = f.records[2];
        r.name = "_model.encoder.4.reparam_conv.bias";
        f.records.push_back(r);
    });
    const size_t full = vad_bytes(base).size();
    cut("trunc-record-header", rec2 + 6);
    cut("trunc-record-name", rec2 + 20);
    cut("trunc-data", full - 3);
    return out;
}

} // namespace olvex_tools
