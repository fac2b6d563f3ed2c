// Command-line front of the model writer:
//   olvex-make-model [options] -o FILE
//   olvex-make-model --corpus DIR      (small damaged and intact files for the fuzz target)
//   olvex-make-model --vad-corpus DIR  (the same for the voice-activity model loader)
// Options: --shape unit|tiny|base|small, --NAME VALUE for any header field
// (n_vocab, n_audio_ctx, ..., ftype, n_mel, n_fft, n_words), --fill random|constant,
// --value F, --seed N, --damage KIND, --record N, --value-i N, --offset N.

#include "olvex-model-writer.h"
#include "olvex-vad-writer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

using namespace olvex_tools;

namespace {

// Spellings accepted by --damage. A kind without an entry here cannot be chosen on the command
// line, and an unlisted word ends in the usage text.
const std::map<std::string, corruption> k_damage = {
    {"none", corruption::none},
    {"bad_magic", corruption::bad_magic},
    {"truncate", corruption::truncate},
    {"n_dims", corruption::n_dims},
    {"name_len_negative", corruption::name_len_negative},
    {"name_len_huge", corruption::name_len_huge},
    {"entry_len_negative", corruption::entry_len_negative},
    {"entry_len_huge", corruption::entry_len_huge},
    {"ttype", corruption::ttype},
    {"extent_negative", corruption::extent_negative},
    {"duplicate_record", corruption::duplicate_record},
    {"missing_record", corruption::missing_record},
    {"unknown_name", corruption::unknown_name},
    {"wrong_shape", corruption::wrong_shape},
};

// Returns the exit status so that callers can write return usage(...) or exit(usage(...)). Status
// 2 marks bad arguments, while 1 marks a file that could not be written.
int usage(const char * argv0) {
    fprintf(stderr, "usage: %s [--shape unit|tiny|base|small] [--FIELD VALUE ...] [--fill random|constant] [--value F]\n"
                    "          [--seed N] [--damage KIND] [--record N] [--value-i N] [--offset N] -o FILE\n"
                    "       %s --corpus DIR\n"
                    "       %s --vad-corpus DIR\n", argv0, argv0, argv0);
    return 2;
}

// Intact and damaged variants of a small model, one file each.
int write_corpus(const std::string & dir) {
    // As small as a valid model gets: the 51864-row token embedding dominates.
    model_spec base = spec_unit();
    base.n_audio_state = base.n_text_state = 8;
    base.n_audio_layer = base.n_text_layer = 1;
    base.n_audio_ctx = base.n_text_ctx = 8;
    base.n_mels = 4;
    base.n_fft = 10;
    base.n_words = 400;
    model_layout layout;
    // Only the section and record offsets are wanted here, so the returned bytes are dropped. This
    // must follow the last change to base: the truncation cases below cut at these offsets, and a
    // later change would move the sections.
    model_bytes(base, &layout);

    std::vector<std::pair<std::string, model_spec>> files;
    files.emplace_back("intact", base);
    // Each variant starts from a fresh copy of base, so no damage carries over to the next file.
    // value_i and offset stay 0 for kinds that are given neither.
    auto with = [&](const char * name, corruption d, int record, int32_t value_i = 0, size_t offset = 0) {
        model_spec s = base;
        s.damage = d;
        s.record = record;
        s.value_i = value_i;
        s.offset = offset;
        files.emplace_back(name, s);
    };
    with("bad-magic", corruption::bad_magic, 0);
    with("trunc-header", corruption::truncate, 0, 0, 30);
    with("trunc-filters", corruption::truncate, 0, 0, layout.filters + 100);
    with("trunc-vocab", corruption::truncate, 0, 0, layout.vocab + 1000);
    // Cuts three bytes into the data of the first tensor, so the file ends inside an element and
    // not between two. The record cut below falls six bytes after the fourth record begins, which
    // needs a model with at least four records.
    with("trunc-data-first", corruption::truncate, 0, 0, layout.record_data[0] + 3);
    with("trunc-record", corruption::truncate, 0, 0, layout.records[3] + 6);
    with("trunc-data", corruption::truncate, 0, 0, layout.record_data.back() + 10);
    with("n-dims-0", corruption::n_dims, 2, 0);
    with("n-dims-5", corruption::n_dims, 2, 5);
    with("name-len-negative", corruption::name_len_negative, 1);
    with("name-len-huge", corruption::name_len_huge, 1);
    with("entry-len-negative", corruption::entry_len_negative, 300);
    with("entry-len-huge", corruption::entry_len_huge, 300);
    with("trunc-last-record", corruption::truncate, 0, 0, layout.end - 3);
    with("ttype-f32-for-f16", corruption::ttype, 1, 0);
    with("ttype-bf16-for-f16", corruption::ttype, 1, 30);
    with("ttype-out-of-range", corruption::ttype, 2, 99);
    with("extent-negative", corruption::extent_negative, 2);
    with("duplicate", corruption::duplicate_record, 4);
    with("missing", corruption::missing_record, 4);
    with("unknown-name", corruption::unknown_name, 4);
    with("wrong-shape", corruption::wrong_shape, 0);
    {
        // These variants are inconsistent by their header values, not through a damage kind. s is
        // reset to base each time so that one change does not leak into the next; with 3 heads, a
        // state of 8 leaves a remainder of 2.
        model_spec s = base; s.n_audio_head = 0; files.emplace_back("zero-heads", s);
        s = base; s.n_audio_head = 3; files.emplace_back("heads-not-dividing", s);
        s = base; s.n_mel = base.n_mels + 1; files.emplace_back("filters-vs-n-mels", s);
        // With 51864 tokens this asks for 51865 words, one too many. The mismatch lies ahead of
        // the tensors, so they are left out to keep the file small.
        s = base; s.n_words = base.n_vocab + 1; s.write_tensors = false; files.emplace_back("n-words-over-n-vocab", s);
        s = base; s.n_text_ctx = -5; files.emplace_back("negative-ctx", s);
        // Tensors must be off here, since an embedding with 2147483647 rows could not reasonably
        // be written. Ten words keep the vocabulary section short too.
        s = base; s.n_vocab = 0x7fffffff; s.write_tensors = false; s.n_words = 10; files.emplace_back("huge-vocab", s);
        s = base; s.ftype = 5; files.emplace_back("bad-ftype", s);
    }

    // Stops at the first failure and leaves the files already written in place. Names must be
    // unique, as each one becomes a file name.
    for (const auto & [name, spec] : files) {
        const std::string path = dir + "/" + name + ".bin";
        if (!write_model_file(spec, path)) {
            fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    printf("wrote %zu files to %s\n", files.size(), dir.c_str());
    return 0;
}

// Intact and damaged voice-activity model files, one each.
int write_vad_corpus(const std::string & dir) {
    const auto variants = vad_variants(vad_random(1));
    for (const auto & [name, bytes] : variants) {
        const std::string path = dir + "/vad-" + name + ".bin";
        FILE * f = fopen(path.c_str(), "wb");
        const bool ok = f != nullptr && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        // The null test comes first so that fclose is not called without a file. fclose stands
        // before !ok so that the file is closed even after a short write, and its result counts
        // because buffered data may fail only then.
        if (f == nullptr || fclose(f) != 0 || !ok) {
            fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    printf("wrote %zu files to %s\n", variants.size(), dir.c_str());
    return 0;
}

} // namespace

int main(int argc, char ** argv) {
    model_spec spec = spec_tiny();
    std::string out;

    // The pointers lead into spec and stay valid when --shape assigns a whole new value to it.
    // That assignment also overwrites every earlier setting, so --shape belongs first: --n_mels 40
    // --shape base loses the 40, the reverse order keeps it.
    std::map<std::string, int32_t *> fields = {
        {"n_vocab", &spec.n_vocab}, {"n_audio_ctx", &spec.n_audio_ctx}, {"n_audio_state", &spec.n_audio_state},
        {"n_audio_head", &spec.n_audio_head}, {"n_audio_layer", &spec.n_audio_layer}, {"n_text_ctx", &spec.n_text_ctx},
        {"n_text_state", &spec.n_text_state}, {"n_text_head", &spec.n_text_head}, {"n_text_layer", &spec.n_text_layer},
        {"n_mels", &spec.n_mels}, {"ftype", &spec.ftype}, {"n_mel", &spec.n_mel}, {"n_fft", &spec.n_fft},
        {"n_words", &spec.n_words},
    };

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the following argument whatever it looks like, so --value-i -5 works, and moves i
        // on so that the loop does not read the value as an option. If nothing follows, the
        // program exits with status 2.
        auto next = [&]() -> const char * {
            if (i + 1 >= argc) {
                fprintf(stderr, "%s needs a value\n", arg.c_str());
                exit(usage(argv[0]));
            }
            return argv[++i];
        };
        if (arg == "-o") {
            out = next();
        } else if (arg == "--corpus") {
            // Returns at once: options given before it have no effect on the corpus, and those
            // after it are not read.
            return write_corpus(next());
        } else if (arg == "--vad-corpus") {
            return write_vad_corpus(next());
        } else if (arg == "--shape") {
            const std::string v = next();
            if (v == "unit") spec = spec_unit();
            else if (v == "tiny") spec = spec_tiny();
            else if (v == "base") spec = spec_base();
            else if (v == "small") spec = spec_small();
            else return usage(argv[0]);
        } else if (arg == "--fill") {
            const std::string v = next();
            // Any word other than constant selects random, without an error.
            spec.fill = v == "constant" ? fill_kind::constant : fill_kind::random;
        } else if (arg == "--value") {
            spec.value = strtof(next(), nullptr);
        } else if (arg == "--seed") {
            spec.seed = (uint32_t) strtoul(next(), nullptr, 10);
        } else if (arg == "--damage") {
            const auto it = k_damage.find(next());
            if (it == k_damage.end()) return usage(argv[0]);
            spec.damage = it->second;
        } else if (arg == "--record") {
            spec.record = atoi(next());
        } else if (arg == "--value-i") {
            spec.value_i = atoi(next());
        } else if (arg == "--offset") {
            spec.offset = strtoull(next(), nullptr, 10);
        } else if (arg.rfind("--", 0) == 0 && fields.count(arg.substr(2))) {
            *fields[arg.substr(2)] = atoi(next());
        } else {
            // A --NAME whose name is not a key of fields also ends up here, so a misspelt header
            // field stops the run instead of being ignored.
            fprintf(stderr, "unknown argument %s\n", arg.c_str());
            return usage(argv[0]);
        }
    }
    if (out.empty()) {
        return usage(argv[0]);
    }
    model_layout layout;
    if (!write_model_file(spec, out, &layout)) {
        fprintf(stderr, "cannot write %s\n", out.c_str());
        return 1;
    }
    printf("%s: %zu bytes, %zu tensor records\n", out.c_str(), layout.end, layout.records.size());
    return 0;
}
