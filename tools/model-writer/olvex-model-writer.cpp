// The model-file writer: header, filter bank, vocabulary and tensor records
// laid out exactly as the loader reads them, with optional damage.

#include "olvex-model-writer.h"

#include "vorn.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace olvex_tools {

namespace {

// Generates a synthetic model file as one forward stream: magic, eleven header words, filter bank,
// vocabulary, then the tensor records. write_model drives it and sends each byte through writer,
// which counts positions and cuts the output at a limit; model_bytes and write_model_file supply
// the sink, a vector or a stdio file. model_tensors fixes the records and their order, and a
// position in that list is what spec.record selects for tensor damage. One xorshift serves all
// records, so random values depend on the draws made before them.
constexpr uint32_t FILE_MAGIC = 0x766F726E;

// Reproducible uniform numbers without the cost of a standard engine.
struct xorshift {
    uint64_t s;
    // The multiplier is odd, so different seeds give different states, with the product wrapping
    // modulo 2^64.
    explicit xorshift(uint32_t seed) : s(0x9E3779B97F4A7C15ull ^ (uint64_t) seed * 0xBF58476D1CE4E5B9ull) {
        // Zero must be avoided: shifts and xors map it to itself, and every draw would then be -1.
        if (s == 0) s = 1;
    }
    float uniform() { // [-1, 1)
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        // The top 53 bits times 2^-52 span 0 to just under 2, and subtracting 1 centres them: a
        // shifted value of 2^52 gives exactly 0.
        return (float) ((double) (s >> 11) * (1.0 / 4503599627370496.0) - 1.0);
    }
};

// Keeps a reference to the sink, not a copy, so the std::function must outlive the writer;
// write_model passes its own parameter, which does.
class writer {
public:
    explicit writer(const std::function<void(const void *, size_t)> & sink, size_t limit)
        : sink_(sink), limit_(limit) {}

    void bytes(const void * data, size_t n) {
        // Past the limit nothing reaches the sink, but pos_ still advances, so layout offsets are
        // those of the uncut file. The early return also keeps limit_ - pos_ below from wrapping.
        if (pos_ >= limit_) {
            pos_ += n;
            return;
        }
        // With limit 10 and position 8, a write of 4 bytes passes on 2 and leaves the position at
        // 12.
        const size_t keep = std::min(n, limit_ - pos_);
        if (keep > 0) {
            sink_(data, keep);
        }
        pos_ += n;
    }
    // The integer and float helpers emit the value's in-memory bytes, so the file has the byte
    // order of the machine that writes it.
    void i32(int32_t v) { bytes(&v, 4); }
    void u32(uint32_t v) { bytes(&v, 4); }
    void f32(float v) { bytes(&v, 4); }
    size_t pos() const { return pos_; }

private:
    const std::function<void(const void *, size_t)> & sink_;
    size_t limit_;
    size_t pos_ = 0;
};

std::string vocab_entry(int i) {
    // Entry 0 is a single NUL byte of length 1, which is why the string is built from a count and
    // not from a C string. From 256 on, entries read " w256", " w257", so no two are equal.
    if (i < 256) {
        return std::string(1, (char) i);
    }
    return " w" + std::to_string(i);
}

// Checks just the sizes that shape tensors; head counts and the file type are left out, so they
// may hold anything. With the cap at 2^24 the largest extent, 4 * n, is at most 2^26 and fits the
// 32-bit field, and element counts stay well inside int64_t. Zero is accepted.
bool sizes_usable(const model_spec & s) {
    const int32_t v[] = { s.n_vocab, s.n_audio_ctx, s.n_audio_state, s.n_audio_layer, s.n_text_ctx,
                          s.n_text_state, s.n_text_layer, s.n_mels };
    for (int32_t x : v) {
        if (x < 0 || x > (1 << 24)) {
            return false;
        }
    }
    return true;
}

// The weight type a file type names; F32 for values that name none, so
// files with a bad file type can still be written.
int32_t weight_type(int32_t ftype) {
    // Drops the version part: 2001 becomes 1. The remainder of -1 is still -1, which fails the
    // range test and so falls back to 0.
    const int32_t f = ftype % 1000;
    const bool valid = (f >= 0 && f <= 3) || (f >= 7 && f <= 28);
    return valid ? (int32_t) vorn_ftype_to_vorn_type(f) : 0;
}

void write_data(writer & w, const model_spec & spec, const tensor_desc & t, int32_t stored_type, xorshift & rng) {
    // Counts elements from the descriptor's own extents, so a record whose stored extents were
    // negated or swapped still carries its normal amount of data.
    int64_t n = 1;
    for (int64_t e : t.ne) n *= e;
    // Values made and written in pieces, so even a 1 GB file needs little memory.
    auto write_values = [&](auto convert) {
        using T = decltype(convert(0.0f));
        std::vector<T> row;
        const int64_t chunk = 1 << 16;
        for (int64_t at = 0; at < n; at += chunk) {
            const int64_t m = std::min(chunk, n - at);
            row.resize(m);
            for (int64_t i = 0; i < m; ++i) {
                // Constant fill draws nothing from rng. Random fill draws once per element, for
                // F32 and F16 alike, so both types start from the same number sequence.
                row[i] = convert(spec.fill == fill_kind::constant ? spec.value : spec.scale * rng.uniform());
            }
            w.bytes(row.data(), row.size() * sizeof(T));
        }
    };
    if (stored_type == 0) {
        write_values([](float x) { return x; });
    } else if (stored_type == 1) {
        write_values([](float x) { return vorn_fp32_to_fp16(x); });
    } else {
        // Other types: zero bytes of the size the loader expects.
        size_t nbytes = n * 4;
        // An out-of-range type, or one with no size, keeps the four bytes per value set above;
        // this test must come before the size lookups, which take a valid type.
        if (stored_type >= 0 && stored_type < VORN_TYPE_COUNT && vorn_type_size((vorn_type) stored_type) > 0) {
            // Multiplies before dividing, because the size is per block: if a type packed 32
            // values into 34 bytes, 1024 values would take 1088.
            nbytes = (size_t) n * vorn_type_size((vorn_type) stored_type) / vorn_blck_size((vorn_type) stored_type);
        }
        std::vector<uint8_t> zeros(std::min<size_t>(nbytes, 1 << 20), 0);
        // The buffer is empty only when nbytes is 0, and then the loop never runs, so the step
        // cannot be zero. A size of 2.5 MiB goes out as 1, 1 and 0.5 MiB.
        for (size_t at = 0; at < nbytes; at += zeros.size()) {
            w.bytes(zeros.data(), std::min(zeros.size(), nbytes - at));
        }
    }
}

void write_record(writer & w, const model_spec & spec, const tensor_desc & t, int index, model_layout & layout,
                  xorshift & rng) {
    // index is the position in model_tensors, not in the file, so both copies of a duplicated
    // record carry the same one.
    const bool hit = spec.record == index;
    const corruption d = spec.damage;

    layout.records.push_back(w.pos());
    // Records the descriptor's name, even when the damage stores another. records, names and
    // record_data each grow by one per record written and stay parallel.
    layout.names.push_back(t.name);

    std::string name = t.name;
    // Damage is applied to these copies; t stays intact for write_data.
    std::vector<int64_t> ne = t.ne;
    int32_t n_dims   = (int32_t) ne.size();
    int32_t name_len = (int32_t) name.size();
    int32_t ttype    = t.type;

    if (hit) {
        switch (d) {
            case corruption::n_dims:            n_dims = spec.value_i; break;
            // Only the length field lies here: the real name is still written in full.
            // unknown_name below instead updates the length with the name, so that record still
            // parses.
            case corruption::name_len_negative: name_len = -1; break;
            case corruption::name_len_huge:     name_len = 0x7fffffff; break;
            case corruption::ttype:             ttype = spec.value_i; break;
            case corruption::extent_negative:   ne[0] = -ne[0]; break;
            case corruption::unknown_name:      name = "decoder.nonexistent"; name_len = (int32_t) name.size(); break;
            case corruption::wrong_shape:
                // Shows only where the two extents differ: {32, 128} becomes {128, 32}, while a
                // square matrix or a one-dimensional record comes out unchanged.
                if (ne.size() >= 2) std::swap(ne[0], ne[1]);
                break;
            default: break;
        }
    }

    w.i32(n_dims);
    w.i32(name_len);
    w.i32(ttype);
    for (int i = 0; i < (int) ne.size() && i < std::max(n_dims, 0); ++i) {
        w.i32((int32_t) ne[i]);
    }
    // When the damaged n_dims exceeds the real count, extents of 1 fill the gap so the name still
    // follows where a reader expects it: n_dims = 5 on a matrix stores its two extents and three
    // ones. The cap of 16 keeps a huge n_dims from writing billions of words.
    for (int i = (int) ne.size(); i < n_dims && i < 16; ++i) {
        w.i32(1);
    }
    w.bytes(name.data(), name.size());

    layout.record_data.push_back(w.pos());
    // A damaged type also sizes the data, so the following record starts where a reader that
    // accepts the type would look.
    write_data(w, spec, t, hit && d == corruption::ttype ? ttype : t.type, rng);
}

} // namespace

std::vector<tensor_desc> model_tensors(const model_spec & spec) {
    std::vector<tensor_desc> out;
    // An empty list makes write_model stop after the vocabulary, with the unusable sizes still in
    // the header.
    if (!sizes_usable(spec)) {
        return out;
    }
    const int32_t W = weight_type(spec.ftype);
    // Convolution kernels are F32 only beside F32 weights and F16 otherwise, the same rule
    // olvex_quantize_model applies for the loader.
    const int32_t K = W == 0 ? 0 : 1;
    const int64_t s = spec.n_audio_state;
    const int64_t t = spec.n_text_state;
    const int32_t F = 0;

    out.push_back({"encoder.positional_embedding", {s, spec.n_audio_ctx}, F});
    out.push_back({"encoder.conv1.weight", {3, spec.n_mels, s}, K});
    out.push_back({"encoder.conv1.bias", {1, s}, F});
    out.push_back({"encoder.conv2.weight", {3, s, s}, K});
    out.push_back({"encoder.conv2.bias", {1, s}, F});
    out.push_back({"encoder.ln_post.weight", {s}, F});
    out.push_back({"encoder.ln_post.bias", {s}, F});

    // Appends 15 records for an encoder block and 24 with cross attention; key has no bias. In
    // spec_unit the encoder therefore takes indices 0 to 36, and the token embedding is record 38.
    // Changing the order here shifts the meaning of spec.record.
    auto block = [&](const std::string & p, int64_t n, bool cross) {
        out.push_back({p + "mlp_ln.weight", {n}, F});
        out.push_back({p + "mlp_ln.bias", {n}, F});
        // The first extent is the row length, so this matrix takes n values to 4 * n, matching the
        // bias that follows.
        out.push_back({p + "mlp.0.weight", {n, 4 * n}, W});
        out.push_back({p + "mlp.0.bias", {4 * n}, F});
        out.push_back({p + "mlp.2.weight", {4 * n, n}, W});
        out.push_back({p + "mlp.2.bias", {n}, F});
        for (const char * a : cross ? std::vector<const char *>{"attn", "cross_attn"} : std::vector<const char *>{"attn"}) {
            const std::string q = p + a;
            out.push_back({q + "_ln.weight", {n}, F});
            out.push_back({q + "_ln.bias", {n}, F});
            out.push_back({q + ".query.weight", {n, n}, W});
            out.push_back({q + ".query.bias", {n}, F});
            out.push_back({q + ".key.weight", {n, n}, W});
            out.push_back({q + ".value.weight", {n, n}, W});
            out.push_back({q + ".value.bias", {n}, F});
            out.push_back({q + ".out.weight", {n, n}, W});
            out.push_back({q + ".out.bias", {n}, F});
        }
    };
    for (int i = 0; i < spec.n_audio_layer; ++i) {
        block("encoder.blocks." + std::to_string(i) + ".", s, false);
    }

    out.push_back({"decoder.positional_embedding", {t, spec.n_text_ctx}, F});
    out.push_back({"decoder.token_embedding.weight", {t, spec.n_vocab}, W});
    out.push_back({"decoder.ln.weight", {t}, F});
    out.push_back({"decoder.ln.bias", {t}, F});
    for (int i = 0; i < spec.n_text_layer; ++i) {
        block("decoder.blocks." + std::to_string(i) + ".", t, true);
    }
    return out;
}

model_layout write_model(const model_spec & spec, const std::function<void(const void *, size_t)> & sink) {
    model_layout layout;
    // offset counts only for truncate; otherwise the limit is never reached.
    const size_t limit = spec.damage == corruption::truncate ? spec.offset : SIZE_MAX;
    writer w(sink, limit);
    xorshift rng(spec.seed);

    w.u32(spec.damage == corruption::bad_magic ? 0x6C6D6767u : FILE_MAGIC);
    const int32_t header[] = { spec.n_vocab, spec.n_audio_ctx, spec.n_audio_state, spec.n_audio_head,
                               spec.n_audio_layer, spec.n_text_ctx, spec.n_text_state, spec.n_text_head,
                               spec.n_text_layer, spec.n_mels, spec.ftype };
    for (int32_t v : header) {
        w.i32(v);
    }

    // The magic and eleven words take 48 bytes, so this offset is 48 for any spec.
    layout.filters = w.pos();
    // The count stored here can differ from the header's n_mels, which allows files where the two
    // disagree.
    const int32_t n_mel = spec.n_mel < 0 ? spec.n_mels : spec.n_mel;
    w.i32(n_mel);
    w.i32(spec.n_fft);
    // The counts are already written, so negative or huge ones can be declared with no data behind
    // them. The 64-bit product keeps the comparison itself from overflowing.
    if (n_mel > 0 && spec.n_fft > 0 && (int64_t) n_mel * spec.n_fft <= (1 << 24)) {
        std::vector<float> row(spec.n_fft);
        for (int j = 0; j < n_mel; ++j) {
            for (int k = 0; k < spec.n_fft; ++k) {
                // a triangle per band, enough to look like a filter bank
                const float centre = (float) (j + 1) * spec.n_fft / (n_mel + 1);
                // Each band reaches less than two bins either side of its centre: with 8 bands of
                // 201 bins, band 0 centres on 22.33 and bins 21 to 24 are non-zero.
                row[k] = std::max(0.0f, 1.0f - std::abs(k - centre) / 2.0f) * 0.05f;
            }
            w.bytes(row.data(), row.size() * sizeof(float));
        }
    }

    layout.vocab = w.pos();
    // The default 51864 gives 50256 entries; a vocabulary under 1608 gives none, not a negative
    // count.
    const int32_t n_words = spec.n_words < 0 ? std::max(0, spec.n_vocab - 1608) : spec.n_words;
    w.i32(n_words);
    for (int i = 0; i < n_words; ++i) {
        const std::string text = vocab_entry(i);
        // For these two kinds spec.record is a vocabulary index. Only the length word is false;
        // the entry's bytes still follow.
        if (i == spec.record && spec.damage == corruption::entry_len_negative) {
            w.u32(0x80000000u);
        } else if (i == spec.record && spec.damage == corruption::entry_len_huge) {
            w.u32(0x7ffffff0u);
        } else {
            w.u32((uint32_t) text.size());
        }
        w.bytes(text.data(), text.size());
    }

    layout.tensors = w.pos();
    if (spec.write_tensors) {
        const auto tensors = model_tensors(spec);
        for (int i = 0; i < (int) tensors.size(); ++i) {
            // A skipped record makes no draws, so with random fill the records after it differ in
            // value from those of the full file.
            if (i == spec.record && spec.damage == corruption::missing_record) {
                continue;
            }
            write_record(w, spec, tensors[i], i, layout, rng);
            // The second copy continues the same generator, so under random fill it has the same
            // header but other values.
            if (i == spec.record && spec.damage == corruption::duplicate_record) {
                write_record(w, spec, tensors[i], i, layout, rng);
            }
        }
    }
    // A truncation point beyond the natural end leaves the file whole, and end is then its real
    // size. The other offsets are not clamped and may lie past end.
    layout.end = std::min(w.pos(), limit);
    return layout;
}

std::vector<uint8_t> model_bytes(const model_spec & spec, model_layout * layout) {
    std::vector<uint8_t> out;
    model_layout l = write_model(spec, [&](const void * data, size_t n) {
        const auto * p = static_cast<const uint8_t *>(data);
        out.insert(out.end(), p, p + n);
    });
    if (layout != nullptr) {
        *layout = std::move(l);
    }
    return out;
}

bool write_model_file(const model_spec & spec, const std::string & path, model_layout * layout) {
    std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(path.c_str(), "wb"), &fclose);
    if (!f) {
        return false;
    }
    bool ok = true;
    model_layout l = write_model(spec, [&](const void * data, size_t n) {
        // After the first short write ok stays false and fwrite is not called again, though
        // write_model runs on and still produces a full layout.
        ok = ok && fwrite(data, 1, n, f.get()) == n;
    });
    if (layout != nullptr) {
        *layout = std::move(l);
    }
    // Flushing here brings errors in buffered data into the result; the deleter's fclose runs
    // later and its return value is dropped.
    return ok && fflush(f.get()) == 0;
}

model_spec spec_unit() {
    // n_vocab keeps its default, so the token embedding has 32 * 51864 = 1659648 values, far more
    // than the 4096 of the largest block matrix.
    model_spec s;
    s.n_audio_ctx   = 24;
    s.n_audio_state = 32;
    s.n_audio_head  = 2;
    s.n_audio_layer = 2;
    s.n_text_ctx    = 16;
    s.n_text_state  = 32;
    s.n_text_head   = 2;
    s.n_text_layer  = 2;
    s.n_mels        = 8;
    s.n_fft         = 201;
    s.ftype         = 1;
    return s;
}

model_spec spec_tiny() {
    // Equals the defaults of model_spec, so changing one there changes this shape, and the others
    // wherever they don't set the field.
    return model_spec();
}

model_spec spec_base() {
    model_spec s;
    s.n_audio_state = s.n_text_state = 512;
    // Keeps 64 values per head, as 512 / 8, 768 / 12 in spec_small and the default 384 / 6 all do.
    s.n_audio_head  = s.n_text_head  = 8;
    s.n_audio_layer = s.n_text_layer = 6;
    return s;
}

model_spec spec_small() {
    model_spec s;
    s.n_audio_state = s.n_text_state = 768;
    s.n_audio_head  = s.n_text_head  = 12;
    s.n_audio_layer = s.n_text_layer = 12;
    return s;
}

} // namespace olvex_tools
