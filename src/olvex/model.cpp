// The model file: header, filter bank, vocabulary and tensor records, read
// through a reader record into a new context. Every olvex_init_* entry point
// ends in olvex_init_with_params_no_state.
//
// The file is untrusted input: every read is checked for its byte count,
// every size is checked before anything is allocated for it, and the load
// fails with one error line, "failed to load model", and a null result.

#include "placement.h"
#include "tensor-records.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

namespace {

// Builds a context from a serialized model in one forward pass: magic, eleven header integers, mel
// filters, vocabulary, then tensor records. The entry points wrap a path, a memory block or the
// caller's callbacks in an olvex_model_loader, and init_no_state drives olvex_model_load with it
// through a byte-counting model_reader. Order matters: header values are checked before sizes are
// derived from them, and weight buffers exist before the records are read. A step that fails
// returns false or throws, after which init_no_state closes the loader and releases the partial
// context. The variants without _no_state then attach a default state.
constexpr uint32_t OLVEX_FILE_MAGIC = 0x766F726E;

// Limits far above any real model that keep every derived size (slots,
// cache elements, weight bytes) well inside 64 bits, so a damaged header
// fails here instead of in an allocation or a graph assertion.
constexpr int32_t MAX_VOCAB  = 1 << 20;
constexpr int32_t MAX_CTX    = 1 << 16;
constexpr int32_t MAX_STATE  = 1 << 16;
constexpr int32_t MAX_LAYERS = 1 << 10;
constexpr int32_t MAX_MELS   = 1 << 10;
constexpr int32_t MAX_N_FFT  = 400;       // a 400-sample frame has 201 bins; the transform writes no more
constexpr size_t  READ_CHUNK = 1 << 16;   // vocabulary texts are read in pieces of this size

// Being the largest uint64_t, it also lets a plain "size > remaining()" test pass when the length
// is not known.
constexpr uint64_t UNKNOWN_LENGTH = UINT64_MAX;

// Reads through the caller's reader, insisting on complete reads, and counts
// the bytes read so that sizes can be checked against what the file has left.
class model_reader {
public:
    // length: the file's size in bytes, or UNKNOWN_LENGTH (a caller's reader).
    model_reader(olvex_model_loader & loader, uint64_t length) : loader_(loader), length_(length) {}

    // Bytes the file holds after those read so far; UNKNOWN_LENGTH if unknown.
    uint64_t remaining() const {
        // The min keeps the subtraction from wrapping if the reader delivers more than length, as
        // when a file grows after it was measured: length 100 with 120 consumed gives 0.
        return length_ == UNKNOWN_LENGTH ? UNKNOWN_LENGTH : length_ - std::min(length_, consumed_);
    }

    // Exactly size bytes, or false after logging the truncation.
    bool read_bytes(void * dst, size_t size) {
        // An empty read succeeds without calling the reader at all. A short read is still added to
        // consumed_ before it is reported.
        const size_t got = size ? loader_.read(loader_.context, dst, size) : 0;
        consumed_ += got;
        if (got != size) {
            OLVEX_LOG_ERROR("olvex_model_load: unexpected end of model file\n");
            return false;
        }
        return true;
    }

    template <typename T>
    bool read(T & value) {
        // The bytes are stored as they come, so T must be trivially copyable and the file must use
        // the host's byte order.
        return read_bytes(&value, sizeof(value));
    }

    // The number of bytes actually delivered (0 at a clean end of file).
    size_t read_some(void * dst, size_t size) {
        // A short count is neither logged nor treated as a failure here; the caller has to compare
        // it with what it asked for.
        const size_t got = loader_.read(loader_.context, dst, size);
        consumed_ += got;
        return got;
    }

    bool eof() { return loader_.eof(loader_.context); }

    // read_bytes has logged the short read already.
    bool truncated(const char *) { return false; }

    // A text of len bytes, grown piece by piece so that a false length
    // fails at the end of the file instead of being allocated up front.
    bool read_string(std::string & out, size_t len) {
        // clear() keeps the capacity, so a caller that passes the same string for many texts
        // seldom allocates.
        out.clear();
        while (out.size() < len) {
            // A len of 150000 is read as 65536, 65536 and 18928 bytes; a len of 0 skips the loop
            // and leaves an empty text.
            const size_t piece = std::min(READ_CHUNK, len - out.size());
            const size_t at = out.size();
            // Growing may move the storage, so the address for read_bytes is taken only after the
            // resize.
            out.resize(at + piece);
            if (!read_bytes(&out[at], piece)) {
                return false;
            }
        }
        return true;
    }

private:
    // Borrowed: the loader and its context must outlive this reader, which does not close them.
    olvex_model_loader & loader_;
    uint64_t length_;
    uint64_t consumed_ = 0;
};

bool valid_ftype(int32_t ftype) {
    // Takes the type after the version digits are stripped. Values 4 to 6, anything above 28 and a
    // negative remainder are refused.
    return (ftype >= 0 && ftype <= 3) || (ftype >= 7 && ftype <= 28);
}

bool in_range(int32_t v, int32_t lo, int32_t hi) {
    return v >= lo && v <= hi;
}

// Checks the hyper-parameters the graphs and caches are built from.
bool check_hparams(const olvex_hparams & hp, const olvex_vocab & vocab, vorn_type wtype) {
    struct { const char * name; int32_t value; int32_t max; } sizes[] = {
        { "n_vocab",       hp.n_vocab,       MAX_VOCAB  },
        { "n_audio_ctx",   hp.n_audio_ctx,   MAX_CTX    },
        { "n_audio_state", hp.n_audio_state, MAX_STATE  },
        { "n_audio_head",  hp.n_audio_head,  MAX_STATE  },
        { "n_audio_layer", hp.n_audio_layer, MAX_LAYERS },
        { "n_text_ctx",    hp.n_text_ctx,    MAX_CTX    },
        { "n_text_state",  hp.n_text_state,  MAX_STATE  },
        { "n_text_head",   hp.n_text_head,   MAX_STATE  },
        { "n_text_layer",  hp.n_text_layer,  MAX_LAYERS },
        { "n_mels",        hp.n_mels,        MAX_MELS   },
    };
    // The lower bound of 1 matters as much as the caps, because the head counts are divisors in
    // the next check.
    for (const auto & s : sizes) {
        if (!in_range(s.value, 1, s.max)) {
            OLVEX_LOG_ERROR("olvex_model_load: invalid hyper-parameter %s = %d (expected 1 to %d)\n", s.name, s.value, s.max);
            return false;
        }
    }
    // Each head takes an equal slice of the width: 512 over 8 heads is 64 each, while 512 over 6
    // would leave a remainder.
    if (hp.n_audio_state % hp.n_audio_head != 0 || hp.n_text_state % hp.n_text_head != 0) {
        OLVEX_LOG_ERROR("olvex_model_load: invalid hyper-parameters: state %d / %d heads (audio), %d / %d heads (text)\n",
                        hp.n_audio_state, hp.n_audio_head, hp.n_text_state, hp.n_text_head);
        return false;
    }
    // create_weights makes the cross-attention key and value matrices t x t, so they can take the
    // encoder's output only if its width s equals t.
    if (hp.n_audio_state != hp.n_text_state) {
        OLVEX_LOG_ERROR("olvex_model_load: invalid hyper-parameters: n_audio_state %d differs from n_text_state %d\n",
                        hp.n_audio_state, hp.n_text_state);
        return false;
    }
    // vocab is the caller's copy with token_beg already shifted. Equality fails too, since ids run
    // from 0 to n_vocab - 1 and token_beg itself must be one of them.
    if (hp.n_vocab <= vocab.token_beg) {
        OLVEX_LOG_ERROR("olvex_model_load: invalid hyper-parameters: n_vocab %d leaves no room for the special tokens (beg = %d)\n",
                        hp.n_vocab, vocab.token_beg);
        return false;
    }
    // Quantised matrices store whole blocks per row.
    const int64_t blck = vorn_blck_size(wtype);
    // With a block of 32, a width of 384 makes 12 whole blocks, while 400 leaves 16 values over
    // and is refused. A type whose block size is 1 passes with any width.
    if (hp.n_audio_state % blck != 0 || hp.n_text_state % blck != 0) {
        OLVEX_LOG_ERROR("olvex_model_load: invalid hyper-parameters: widths %d, %d are not multiples of the %s block size %" PRId64 "\n",
                        hp.n_audio_state, hp.n_text_state, vorn_type_name(wtype), blck);
        return false;
    }
    return true;
}

// The bytes of the weights a header implies, at least: the products' matrices,
// the embeddings and the first convolution (no biases or norms), each term
// under the header field that scales it. Within 64 bits under the caps of
// check_hparams.
struct weight_term {
    const char * field;
    int32_t      value;
    uint64_t     bytes;
};

std::vector<weight_term> weight_bytes_at_least(const olvex_hparams & hp, vorn_type wtype) {
    // Same rule as in create_weights: convolution kernels are F16 even when the matrices are
    // quantised. If the two places differ, the estimate no longer describes the tensors that get
    // created.
    const vorn_type ktype = wtype == VORN_TYPE_F32 ? VORN_TYPE_F32 : VORN_TYPE_F16;
    const uint64_t s = (uint64_t) hp.n_audio_state;
    const uint64_t t = (uint64_t) hp.n_text_state;
    // vorn_row_size is asked for rows of whole blocks, which holds because check_hparams has
    // already tested the widths.
    auto rows = [wtype](uint64_t width, uint64_t n) { return (uint64_t) vorn_row_size(wtype, (int64_t) width) * n; };
    // a block: query, key, value and out (n x n), the MLP's n x 4n and 4n x n
    const uint64_t audio_block = 4 * rows(s, s) + rows(s, 4 * s) + rows(4 * s, s);
    // Four self-attention and four cross-attention matrices plus the MLP come to 16 * t * t
    // weights: for t = 384 at two bytes each, 4718592 bytes per layer.
    const uint64_t text_block  = 8 * rows(t, t) + rows(t, 4 * t) + rows(4 * t, t);  // with cross attention
    // Position embeddings are created as F32, hence four bytes per value. Leaving out biases,
    // norms and the second convolution keeps the sum a lower bound, so a complete file is not
    // refused.
    return {
        { "n_vocab",       hp.n_vocab,       rows(t, (uint64_t) hp.n_vocab) },
        { "n_audio_ctx",   hp.n_audio_ctx,   4 * s * (uint64_t) hp.n_audio_ctx },
        { "n_text_ctx",    hp.n_text_ctx,    4 * t * (uint64_t) hp.n_text_ctx },
        { "n_mels",        hp.n_mels,        (uint64_t) vorn_row_size(ktype, 3) * (uint64_t) hp.n_mels * s },
        { "n_audio_layer", hp.n_audio_layer, audio_block * (uint64_t) hp.n_audio_layer },
        { "n_text_layer",  hp.n_text_layer,  text_block * (uint64_t) hp.n_text_layer },
    };
}

// A header whose sizes need more weight bytes than the file has left after
// it (the filter bank and the vocabulary still to come) fails before
// anything is allocated, naming the field with the largest share.
bool check_weights_fit(const olvex_hparams & hp, vorn_type wtype, uint64_t remaining) {
    // Also taken when the context allows missing weights, because olvex_model_load then gives its
    // reader no length.
    if (remaining == UNKNOWN_LENGTH) {
        return true;
    }
    const std::vector<weight_term> terms = weight_bytes_at_least(hp, wtype);
    uint64_t total = 0;
    // The list has a fixed, non-empty set of terms and is not changed below, so the pointer stays
    // valid. On a tie the earlier term is kept.
    const weight_term * largest = &terms[0];
    for (const weight_term & term : terms) {
        total += term.bytes;
        if (term.bytes > largest->bytes) {
            largest = &term;
        }
    }
    // remaining still includes the filter bank and the vocabulary, so passing does not prove the
    // file complete; a truncated one can still fail later, at a read.
    if (total <= remaining) {
        return true;
    }
    OLVEX_LOG_ERROR("olvex_model_load: invalid hyper-parameter %s = %d: the header implies at least %" PRIu64
                    " bytes of weights (%" PRIu64 " of them from %s), but the file has %" PRIu64 " bytes after it\n",
                    largest->field, largest->value, total, largest->bytes, largest->field, remaining);
    return false;
}

// Names of ids the file's vocabulary does not store.
std::string extra_token_name(const olvex_vocab & vocab, int i) {
    // Ids past token_beg are numbered by their distance from it: token_beg + 5 becomes "[_TT_5]".
    // token_beg itself falls through to "[_BEG_]".
    if (i > vocab.token_beg) {
        return "[_TT_" + std::to_string(i - vocab.token_beg) + "]";
    }
    // These comparisons need the final ids, so read_vocab shifts the special tokens before it asks
    // for names.
    if (i == vocab.token_eot)        return "[_EOT_]";
    if (i == vocab.token_sot)        return "[_SOT_]";
    if (i == vocab.token_translate)  return "[_TRANSLATE_]";
    if (i == vocab.token_transcribe) return "[_TRANSCRIBE_]";
    if (i == vocab.token_solm)       return "[_SOLM_]";
    if (i == vocab.token_prev)       return "[_PREV_]";
    if (i == vocab.token_nosp)       return "[_NOSP_]";
    if (i == vocab.token_not)        return "[_NOT_]";
    if (i == vocab.token_beg)        return "[_BEG_]";
    // Language ids follow token_sot directly, so token_sot + 1 is language 0 and token_sot + 3 is
    // language 2.
    if (i > vocab.token_sot && i <= vocab.token_sot + vocab.num_languages()) {
        // The table has 100 entries; larger vocabularies get the generic name.
        const int lang = i - vocab.token_sot - 1;
        if (lang <= olvex_lang_max_id()) {
            // The table is keyed by language code and stores the index in the value, so finding a
            // code by index takes a linear search.
            for (const auto & kv : olvex_lang_table()) {
                if (kv.second.first == lang) {
                    return "[_LANG_" + kv.first + "]";
                }
            }
        }
    }
    // Also reached by a language id whose index the table does not hold.
    return "[_extra_token_" + std::to_string(i) + "]";
}

bool read_vocab(model_reader & reader, olvex_vocab & vocab, const olvex_hparams & hp) {
    int32_t n_words = 0;
    if (!reader.read(n_words)) {
        return false;
    }
    // Fewer words than n_vocab is normal, and the gap is filled with generated names below. More
    // would create ids outside the embedding matrix, which has n_vocab rows.
    if (n_words < 0 || n_words > hp.n_vocab) {
        OLVEX_LOG_ERROR("olvex_model_load: invalid vocabulary size %d (n_vocab = %d)\n", n_words, hp.n_vocab);
        return false;
    }

    std::string word;
    // A token's id is its position in the file; no id is stored beside the text.
    for (int i = 0; i < n_words; ++i) {
        uint32_t len = 0;
        if (!reader.read(len)) {
            return false;
        }
        if (len > (uint32_t) INT32_MAX) {
            OLVEX_LOG_ERROR("olvex_model_load: invalid vocabulary entry %d (length %d)\n", i, (int32_t) len);
            return false;
        }
        if (!reader.read_string(word, len)) {
            return false;
        }
        // If a text occurs twice, the later id wins in token_to_id, while id_to_token still has
        // the text under both ids.
        vocab.token_to_id[word] = i;
        vocab.id_to_token[i] = word;
    }

    // Set before is_multilingual is asked, in the same order as for the shifted copy in
    // olvex_model_load.
    vocab.n_vocab = hp.n_vocab;
    if (vocab.is_multilingual()) {
        // A vocabulary of 51865 gives dt = 1 and one of 51866 gives dt = 2. The end and start
        // tokens move by one in either case; the ids after the language block move by dt. These
        // are increments on the default ids, so they must be applied exactly once per vocabulary.
        const int dt = vocab.n_vocab - 51864;
        vocab.token_eot++;
        vocab.token_sot++;
        vocab.token_translate  += dt;
        vocab.token_transcribe += dt;
        vocab.token_solm       += dt;
        vocab.token_prev       += dt;
        vocab.token_nosp       += dt;
        vocab.token_not        += dt;
        // Must stay the same shift as in olvex_model_load, where check_hparams has compared this
        // id with n_vocab.
        vocab.token_beg        += dt;
    }

    if (n_words < vocab.n_vocab) {
        OLVEX_LOG_INFO("olvex_model_load: adding %d extra tokens\n", vocab.n_vocab - n_words);
        for (int i = n_words; i < vocab.n_vocab; ++i) {
            std::string name = extra_token_name(vocab, i);
            vocab.token_to_id[name] = i;
            // The name is moved only after it has served as the key of the other map.
            vocab.id_to_token[i] = std::move(name);
        }
    }

    OLVEX_LOG_INFO("olvex_model_load: n_langs       = %d\n", vocab.num_languages());
    return true;
}

// Creates every weight's metadata in loader order and registers it.
void create_weights(olvex_context & wctx, const buft_list_t & buft_list) {
    olvex_model & model = wctx.model;
    const olvex_hparams & hp = model.hparams;

    const int64_t n_audio_layer = hp.n_audio_layer;
    const int64_t n_text_layer  = hp.n_text_layer;
    // Upper bound for the metadata context. A block has 15 tensors and a decoder layer 9 more for
    // cross-attention; only 11 lie outside the layers, so the 25 leaves some spare. With 4 + 4
    // layers this reserves 181 slots for 167 tensors. A new tensor kind must be counted here.
    const size_t  n_tensors     = (size_t) (25 + 15 * n_audio_layer + 24 * n_text_layer);

    vorn_init_params params = {
        /*.mem_size   =*/ n_tensors * vorn_tensor_overhead(),
        /*.mem_buffer =*/ nullptr,
        /*.no_alloc   =*/ true,
    };
    // Tensors in tmp only describe type and shape, with no data behind them. The deleter frees
    // them on return and on throw, so the model must keep what registry.add returns and not these.
    std::unique_ptr<vorn_context, decltype(&vorn_free)> tmp(vorn_init(params), &vorn_free);
    if (!tmp) {
        throw std::runtime_error("failed to create vorn context");
    }

    weight_registry registry(model, hp, buft_list, n_tensors);

    const vorn_type wtype = wctx.wtype;
    const vorn_type ktype = wtype == VORN_TYPE_F32 ? VORN_TYPE_F32 : VORN_TYPE_F16;
    const vorn_type F32   = VORN_TYPE_F32;

    // ne lists the row width first, so {n, 4 * n} means 4n rows of n values. The number of
    // dimensions is the length of the list.
    auto make = [&](asr_tensor kind, asr_system sys, int il, vorn_type type, std::initializer_list<int64_t> ne) {
        vorn_tensor * meta = vorn_new_tensor(tmp.get(), type, (int) ne.size(), ne.begin());
        return registry.add(kind, sys, meta, il);
    };

    const int64_t s  = hp.n_audio_state;
    const int64_t t  = hp.n_text_state;
    const auto ENC   = ASR_SYSTEM_ENCODER;
    const auto DEC   = ASR_SYSTEM_DECODER;
    const auto CROSS = ASR_SYSTEM_CROSS;

    // Sized once before any weight is made, so the layer references used below are not invalidated
    // by growth.
    model.layers_encoder.resize(hp.n_audio_layer);
    model.layers_decoder.resize(hp.n_text_layer);

    model.e_pe       = make(ASR_TENSOR_ENC_POS_EMBD,   ENC, 0, F32,   {s, hp.n_audio_ctx});
    model.e_conv_1_w = make(ASR_TENSOR_CONV1_WEIGHT,   ENC, 0, ktype, {3, hp.n_mels, s});
    // Kernels are three frames wide. Only the first one depends on n_mels, as it maps bands to the
    // model width; the second maps s channels to s.
    model.e_conv_1_b = make(ASR_TENSOR_CONV1_BIAS,     ENC, 0, F32,   {1, s});
    model.e_conv_2_w = make(ASR_TENSOR_CONV2_WEIGHT,   ENC, 0, ktype, {3, s, s});
    model.e_conv_2_b = make(ASR_TENSOR_CONV2_BIAS,     ENC, 0, F32,   {1, s});
    model.e_ln_w     = make(ASR_TENSOR_LN_WEIGHT,      ENC, 0, F32,   {s});
    model.e_ln_b     = make(ASR_TENSOR_LN_POST_BIAS,   ENC, 0, F32,   {s});

    // The fifteen tensors every block has: self-attention and MLP.
    auto make_block = [&](auto & l, asr_system sys, int i, int64_t n) {
        l.mlp_ln_w    = make(ASR_TENSOR_MLP_LN_WEIGHT,     sys, i, F32,   {n});
        l.mlp_ln_b    = make(ASR_TENSOR_MLP_LN_BIAS,       sys, i, F32,   {n});
        l.mlp_0_w     = make(ASR_TENSOR_MLP_0_WEIGHT,      sys, i, wtype, {n, 4 * n});
        l.mlp_0_b     = make(ASR_TENSOR_MLP_0_BIAS,        sys, i, F32,   {4 * n});
        // The field numbered 1 goes with the tensor kinds numbered 2; both mean the projection
        // from 4n back to n.
        l.mlp_1_w     = make(ASR_TENSOR_MLP_2_WEIGHT,      sys, i, wtype, {4 * n, n});
        l.mlp_1_b     = make(ASR_TENSOR_MLP_2_BIAS,        sys, i, F32,   {n});
        l.attn_ln_0_w = make(ASR_TENSOR_ATTN_LN_WEIGHT,    sys, i, F32,   {n});
        l.attn_ln_0_b = make(ASR_TENSOR_ATTN_LN_BIAS,      sys, i, F32,   {n});
        l.attn_q_w    = make(ASR_TENSOR_ATTN_QUERY_WEIGHT, sys, i, wtype, {n, n});
        l.attn_q_b    = make(ASR_TENSOR_ATTN_QUERY_BIAS,   sys, i, F32,   {n});
        // The key projection has no bias, which makes the block fifteen tensors and not sixteen.
        l.attn_k_w    = make(ASR_TENSOR_ATTN_KEY_WEIGHT,   sys, i, wtype, {n, n});
        l.attn_v_w    = make(ASR_TENSOR_ATTN_VALUE_WEIGHT, sys, i, wtype, {n, n});
        l.attn_v_b    = make(ASR_TENSOR_ATTN_VALUE_BIAS,   sys, i, F32,   {n});
        // Despite the field name this is no layer norm: it holds the attention's n x n output
        // projection, with its bias in the next line.
        l.attn_ln_1_w = make(ASR_TENSOR_ATTN_OUT_WEIGHT,   sys, i, wtype, {n, n});
        l.attn_ln_1_b = make(ASR_TENSOR_ATTN_OUT_BIAS,     sys, i, F32,   {n});
    };

    for (int i = 0; i < hp.n_audio_layer; ++i) {
        make_block(model.layers_encoder[i], ENC, i, s);
    }

    model.d_pe   = make(ASR_TENSOR_DEC_POS_EMBD,          DEC, 0, F32,   {t, hp.n_text_ctx});
    // One row of width t per token id. This is the one tensor whose size follows n_vocab, and no
    // separate output matrix is created.
    model.d_te   = make(ASR_TENSOR_DEC_TOKEN_EMBD_WEIGHT, DEC, 0, wtype, {t, hp.n_vocab});
    model.d_ln_w = make(ASR_TENSOR_LN_WEIGHT,             DEC, 0, F32,   {t});
    model.d_ln_b = make(ASR_TENSOR_LN_BIAS,               DEC, 0, F32,   {t});

    for (int i = 0; i < hp.n_text_layer; ++i) {
        auto & l = model.layers_decoder[i];
        make_block(l, DEC, i, t);

        // The kinds repeat those of self-attention; the CROSS system is what tells the two sets
        // apart in the registry.
        l.cross_attn_ln_0_w = make(ASR_TENSOR_ATTN_LN_WEIGHT,    CROSS, i, F32,   {t});
        l.cross_attn_ln_0_b = make(ASR_TENSOR_ATTN_LN_BIAS,      CROSS, i, F32,   {t});
        l.cross_attn_q_w    = make(ASR_TENSOR_ATTN_QUERY_WEIGHT, CROSS, i, wtype, {t, t});
        l.cross_attn_q_b    = make(ASR_TENSOR_ATTN_QUERY_BIAS,   CROSS, i, F32,   {t});
        l.cross_attn_k_w    = make(ASR_TENSOR_ATTN_KEY_WEIGHT,   CROSS, i, wtype, {t, t});
        l.cross_attn_v_w    = make(ASR_TENSOR_ATTN_VALUE_WEIGHT, CROSS, i, wtype, {t, t});
        l.cross_attn_v_b    = make(ASR_TENSOR_ATTN_VALUE_BIAS,   CROSS, i, F32,   {t});
        l.cross_attn_ln_1_w = make(ASR_TENSOR_ATTN_OUT_WEIGHT,   CROSS, i, wtype, {t, t});
        l.cross_attn_ln_1_b = make(ASR_TENSOR_ATTN_OUT_BIAS,     CROSS, i, F32,   {t});
    }

    // One buffer per buffer type, allocated before any tensor data is read.
    for (const auto & [buft, ctx] : registry.contexts()) {
        vorn_backend_buffer_t buf = vorn_backend_alloc_ctx_tensors_from_buft(ctx, buft);
        if (buf == nullptr) {
            throw std::runtime_error(olvex_format("failed to allocate weight buffer (%s)", vorn_backend_buft_name(buft)));
        }
        // Recorded as soon as it is allocated, so that release_context also frees the earlier
        // buffers when a later allocation throws.
        model.buffers.push_back(buf);
        OLVEX_LOG_INFO("olvex_model_load: %12s total size = %8.2f MB\n", vorn_backend_buffer_name(buf),
                       vorn_backend_buffer_get_size(buf) / 1e6);
    }
}

// Steps after the context exists: everything read from the file (of length
// bytes, or UNKNOWN_LENGTH).
bool olvex_model_load(olvex_model_loader & loader, olvex_context & wctx, uint64_t length) {
    OLVEX_LOG_INFO("%s: loading model\n", __func__);

    const int64_t t_start_us = vorn_time_us();
    wctx.t_start_us = t_start_us;

    // A file allowed to lack its weights is shorter than its header implies, so its length is
    // withheld and check_weights_fit lets it through.
    model_reader reader(loader, wctx.params.allow_no_weights ? UNKNOWN_LENGTH : length);
    olvex_model & model = wctx.model;
    olvex_vocab & vocab = wctx.vocab;
    olvex_hparams & hp  = model.hparams;

    uint32_t magic = 0;
    if (!reader.read(magic)) {
        return false;
    }
    // Compared as a host-order integer, so a file written in the other byte order is refused here
    // as well.
    if (magic != OLVEX_FILE_MAGIC) {
        OLVEX_LOG_ERROR("%s: invalid model data (bad magic)\n", __func__);
        return false;
    }

    // The order of this list is the order of the integers in the file; swapping two entries would
    // silently swap their meanings.
    int32_t * fields[] = { &hp.n_vocab, &hp.n_audio_ctx, &hp.n_audio_state, &hp.n_audio_head, &hp.n_audio_layer,
                           &hp.n_text_ctx, &hp.n_text_state, &hp.n_text_head, &hp.n_text_layer, &hp.n_mels, &hp.ftype };
    for (int32_t * field : fields) {
        if (!reader.read(*field)) {
            return false;
        }
    }

    // The encoder's depth alone selects the type. An unlisted depth is not an error, and the load
    // goes on with MODEL_UNKNOWN.
    switch (hp.n_audio_layer) {
        case 4:  model.type = MODEL_TINY;   break;
        case 6:  model.type = MODEL_BASE;   break;
        case 12: model.type = MODEL_SMALL;  break;
        case 24: model.type = MODEL_MEDIUM; break;
        case 32: model.type = MODEL_LARGE;  break;
        default: model.type = MODEL_UNKNOWN; break;
    }

    // The header packs two numbers into ftype: 2007 splits into version 2 and type 7. The version
    // is only logged here; the type is checked and then replaces hp.ftype.
    const int32_t qntvr = hp.ftype / 1000;
    if (!valid_ftype(hp.ftype % 1000)) {
        OLVEX_LOG_ERROR("%s: invalid model (bad ftype value %d)\n", __func__, hp.ftype % 1000);
        return false;
    }
    hp.ftype %= 1000;
    // Needed before check_hparams and create_weights, which size the matrices by this type.
    wctx.wtype = vorn_ftype_to_vorn_type(hp.ftype);

    OLVEX_LOG_INFO("%s: n_vocab       = %d\n", __func__, hp.n_vocab);
    OLVEX_LOG_INFO("%s: n_audio_ctx   = %d\n", __func__, hp.n_audio_ctx);
    OLVEX_LOG_INFO("%s: n_audio_state = %d\n", __func__, hp.n_audio_state);
    OLVEX_LOG_INFO("%s: n_audio_head  = %d\n", __func__, hp.n_audio_head);
    OLVEX_LOG_INFO("%s: n_audio_layer = %d\n", __func__, hp.n_audio_layer);
    OLVEX_LOG_INFO("%s: n_text_ctx    = %d\n", __func__, hp.n_text_ctx);
    OLVEX_LOG_INFO("%s: n_text_state  = %d\n", __func__, hp.n_text_state);
    OLVEX_LOG_INFO("%s: n_text_head   = %d\n", __func__, hp.n_text_head);
    OLVEX_LOG_INFO("%s: n_text_layer  = %d\n", __func__, hp.n_text_layer);
    OLVEX_LOG_INFO("%s: n_mels        = %d\n", __func__, hp.n_mels);
    OLVEX_LOG_INFO("%s: ftype         = %d\n", __func__, hp.ftype);
    OLVEX_LOG_INFO("%s: qntvr         = %d\n", __func__, qntvr);
    OLVEX_LOG_INFO("%s: type          = %d (%s%s)\n", __func__, (int) model.type, olvex_model_type_name(model.type),
                   model.type == MODEL_LARGE && hp.n_vocab == k_olvex_n_vocab_100_languages ? " v3" : "");

    // The special ids the header implies, for the vocabulary-size check.
    olvex_vocab shifted;
    // A separate vocabulary with default ids is used because read_vocab later increments the ids
    // in the context's own; shifting those here would move them twice.
    shifted.n_vocab = hp.n_vocab;
    if (shifted.is_multilingual()) {
        // Only token_beg is adjusted, as it is the one id check_hparams reads.
        shifted.token_beg += hp.n_vocab - 51864;
    }
    // The order counts: the caps and block checks of check_hparams keep the products in
    // check_weights_fit within range. remaining() is taken right after the header, so it covers
    // the filters, vocabulary and tensors.
    if (!check_hparams(hp, shifted, wctx.wtype) || !check_weights_fit(hp, wctx.wtype, reader.remaining())) {
        return false;
    }

    // mel filter bank
    olvex_filters & filters = model.filters;
    if (!reader.read(filters.n_mel) || !reader.read(filters.n_fft)) {
        return false;
    }
    // compute refuses a bank with more bins than its frame size, so such a model fails at load and
    // not at its first spectrogram.
    if (filters.n_mel != hp.n_mels || !in_range(filters.n_fft, 1, MAX_N_FFT)) {
        OLVEX_LOG_ERROR("%s: invalid mel filter bank %d x %d (expected %d bands of at most %d bins)\n", __func__,
                        filters.n_mel, filters.n_fft, hp.n_mels, MAX_N_FFT);
        return false;
    }
    // Both factors are bounded by now: at most 1024 * 400 floats, about 1.6 MB.
    filters.data.resize((size_t) filters.n_mel * (size_t) filters.n_fft);
    if (!reader.read_bytes(filters.data.data(), filters.data.size() * sizeof(float))) {
        return false;
    }

    // Runs before create_weights, so a damaged vocabulary fails before the large weight buffers
    // are allocated.
    if (!read_vocab(reader, vocab, hp)) {
        return false;
    }

    create_weights(wctx, make_buft_list(wctx.params));

    // Relies on create_weights having registered the tensors and allocated the buffers that
    // receive the data.
    if (!olvex_records::read_tensor_records(reader, "olvex_model_load", model.tensors, model.n_loaded,
                                            wctx.params.allow_no_weights)) {
        return false;
    }

    // Reached only when the records were accepted; after a failure the buffers are about to be
    // freed and need no marking.
    for (vorn_backend_buffer_t buf : model.buffers) {
        vorn_backend_buffer_set_usage(buf, VORN_BACKEND_BUFFER_USAGE_WEIGHTS);
    }

    wctx.t_load_us = vorn_time_us() - t_start_us;
    return true;
}

// Releases what a failed or finished load made: weight contexts, buffers, maps.
void release_context(olvex_context * ctx) {
    // A load can fail before the context exists, and init_no_state then passes null.
    if (ctx == nullptr) {
        return;
    }
    for (vorn_context * c : ctx->model.ctxs) {
        vorn_free(c);
    }
    for (vorn_backend_buffer_t buf : ctx->model.buffers) {
        vorn_backend_buffer_free(buf);
    }
    // Receives null when with_default_state releases a context whose state could not be created.
    olvex_free_state(ctx->state);
    // Takes the context by reference, so it has to come before the delete. It also runs after a
    // failed load, when olvex_blas_shared_init was not called.
    olvex_blas_shared_release(*ctx);
    delete ctx;
}

// ---------------------------------------------------------------- built-in readers

struct file_reader {
    FILE * file;

    static size_t read(void * ctx, void * output, size_t read_size) {
        auto * self = static_cast<file_reader *>(ctx);
        // An element size of 1 makes fread return a byte count, so a partial read is reported
        // exactly and model_reader can see the truncation.
        return fread(output, 1, read_size, self->file);
    }
    static bool eof(void * ctx) {
        // feof turns true only after a read has run into the end, not when the last byte has just
        // been delivered. The buffer reader below differs in this.
        return feof(static_cast<file_reader *>(ctx)->file) != 0;
    }
    static void close(void * ctx) {
        fclose(static_cast<file_reader *>(ctx)->file);
    }
};

struct buffer_reader {
    // Borrowed, not copied: the caller's memory must stay valid until the init function returns.
    const uint8_t * buffer;
    size_t          size;
    size_t          offset;

    static size_t read(void * ctx, void * output, size_t read_size) {
        auto * self = static_cast<buffer_reader *>(ctx);
        // offset never passes size, because each step is capped by what is left, so the
        // subtraction cannot wrap. At the end n is 0.
        const size_t n = std::min(read_size, self->size - self->offset);
        // An empty buffer may have a null pointer, which memcpy must not be given.
        if (n > 0) {
            memcpy(output, self->buffer + self->offset, n);
        }
        self->offset += n;
        return n;
    }
    static bool eof(void * ctx) {
        auto * self = static_cast<buffer_reader *>(ctx);
        // True as soon as the last byte is consumed, without a further read.
        return self->offset >= self->size;
    }
    // The memory belongs to the caller, so there is nothing to release.
    static void close(void *) {}
};

} // namespace

const char * olvex_model_type_name(e_model type) {
    switch (type) {
        case MODEL_TINY:   return "tiny";
        case MODEL_BASE:   return "base";
        case MODEL_SMALL:  return "small";
        case MODEL_MEDIUM: return "medium";
        case MODEL_LARGE:  return "large";
        default:           return "unknown";
    }
}

namespace {

// Every load: length is the file's size in bytes when the reader is one of
// ours, UNKNOWN_LENGTH for a caller's reader.
olvex_context * init_no_state(olvex_model_loader * loader, olvex_context_params params, uint64_t length) {
    // The file and buffer entry points come through here too, and all of them log under this one
    // name.
    static const char * const INIT_NAME = "olvex_init_with_params_no_state";
    if (loader == nullptr) {
        OLVEX_LOG_ERROR("%s: no model reader\n", INIT_NAME);
        return nullptr;
    }

    // Declared outside the try block so that a context left half built by an exception can still
    // be released below.
    olvex_context * ctx = nullptr;
    bool ok = false;
    try {
        vorn_time_init();

        if (params.flash_attn && params.dtw_token_timestamps) {
            OLVEX_LOG_WARN("%s: dtw_token_timestamps is not supported with flash_attn - disabling\n", INIT_NAME);
            // params is this function's own copy, so the change reaches ctx->params but not the
            // caller's struct.
            params.dtw_token_timestamps = false;
        }

        OLVEX_LOG_INFO("%s: use gpu    = %d\n", INIT_NAME, params.use_gpu);
        OLVEX_LOG_INFO("%s: flash attn = %d\n", INIT_NAME, params.flash_attn);
        OLVEX_LOG_INFO("%s: gpu_device = %d\n", INIT_NAME, params.gpu_device);
        OLVEX_LOG_INFO("%s: dtw        = %d\n", INIT_NAME, params.dtw_token_timestamps);
        OLVEX_LOG_INFO("%s: devices    = %zu\n", INIT_NAME, vorn_backend_dev_count());
        OLVEX_LOG_INFO("%s: backends   = %zu\n", INIT_NAME, vorn_backend_reg_count());

        ctx = new olvex_context;
        ctx->params = params;
        // The caller's head list may go away after the load; later states read ours.
        if (params.dtw_aheads.heads != nullptr && params.dtw_aheads.n_heads > 0) {
            // Follows the copy of params, since copying afterwards would put the caller's pointer
            // back. The stored pointer stays good only while dtw_aheads_storage is not resized.
            ctx->dtw_aheads_storage.assign(params.dtw_aheads.heads, params.dtw_aheads.heads + params.dtw_aheads.n_heads);
            ctx->params.dtw_aheads.heads = ctx->dtw_aheads_storage.data();
        }

        ok = olvex_model_load(*loader, *ctx, length);
        // Still inside the try block, so an exception from the shared setup also fails the load
        // and releases the context.
        if (ok) {
            olvex_blas_shared_init(*ctx);
        }
    } catch (const std::exception & e) {
        OLVEX_LOG_ERROR("%s: %s\n", INIT_NAME, e.what());
        ok = false;
    } catch (...) {
        OLVEX_LOG_ERROR("%s: unknown error\n", INIT_NAME);
        ok = false;
    }

    // The single close for success and failure alike, so callers must not close the loader again.
    // Only a null loader returns before it.
    loader->close(loader->context);

    if (!ok) {
        OLVEX_LOG_ERROR("%s: failed to load model\n", INIT_NAME);
        release_context(ctx);
        return nullptr;
    }
    return ctx;
}

// The size of an open file, or UNKNOWN_LENGTH when it is not a regular file.
uint64_t file_length(FILE * file) {
    struct stat st;
    // A pipe, for example, has no meaningful size, and using its reported one could make
    // check_weights_fit refuse a good model.
    if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        return UNKNOWN_LENGTH;
    }
    return (uint64_t) st.st_size;
}

} // namespace

olvex_context * olvex_init_with_params_no_state(olvex_model_loader * loader, struct olvex_context_params params) {
    // The callbacks offer no way to ask for a length, so the weight-size check is skipped and a
    // truncated model shows up at a failing read.
    return init_no_state(loader, params, UNKNOWN_LENGTH);
}

olvex_context * olvex_init_from_file_with_params_no_state(const char * path_model, struct olvex_context_params params) {
    OLVEX_LOG_INFO("%s: loading model from '%s'\n", __func__, path_model ? path_model : "(null)");
    FILE * file = path_model ? fopen(path_model, "rb") : nullptr;
    if (file == nullptr) {
        OLVEX_LOG_ERROR("%s: failed to open '%s'\n", __func__, path_model ? path_model : "(null)");
        return nullptr;
    }

    // Both records can live on the stack because the loader is not used after init_no_state
    // returns.
    file_reader state = { file };
    olvex_model_loader loader = { &state, &file_reader::read, &file_reader::eof, &file_reader::close };

    // init_no_state closes the file whether or not the load succeeds, which is why no fclose
    // appears here.
    olvex_context * ctx = init_no_state(&loader, params, file_length(file));
    if (ctx != nullptr) {
        try {
            // Copying the path may throw, and the finished context would then leak without the
            // olvex_free in the handler.
            ctx->path_model = path_model;
        } catch (...) {
            olvex_free(ctx);
            return nullptr;
        }
    }
    return ctx;
}

olvex_context * olvex_init_from_buffer_with_params_no_state(void * buffer, size_t buffer_size, struct olvex_context_params params) {
    OLVEX_LOG_INFO("%s: loading model from buffer\n", "olvex_init_from_buffer_with_params_no_state");
    // A null pointer with size 0 passes this test; the load then fails when the magic is read.
    if (buffer == nullptr && buffer_size > 0) {
        OLVEX_LOG_ERROR("%s: null buffer of %zu bytes\n", "olvex_init_from_buffer_with_params_no_state", buffer_size);
        return nullptr;
    }

    buffer_reader state = { static_cast<const uint8_t *>(buffer), buffer_size, 0 };
    olvex_model_loader loader = { &state, &buffer_reader::read, &buffer_reader::eof, &buffer_reader::close };

    // The size is known here, so a header that implies more weights than the buffer holds is
    // refused early.
    return init_no_state(&loader, params, buffer_size);
}

// A loaded context gets its default state, or is released entirely.
static olvex_context * with_default_state(olvex_context * ctx) {
    // Passing null through lets the wrappers below nest the calls without a check of their own;
    // the load has already logged the error.
    if (ctx == nullptr) {
        return nullptr;
    }
    ctx->state = olvex_init_state(ctx);
    if (ctx->state == nullptr) {
        // The caller never sees a context that lacks the state it asked for.
        release_context(ctx);
        return nullptr;
    }
    return ctx;
}

olvex_context * olvex_init_with_params(olvex_model_loader * loader, struct olvex_context_params params) {
    return with_default_state(olvex_init_with_params_no_state(loader, params));
}

olvex_context * olvex_init_from_file_with_params(const char * path_model, struct olvex_context_params params) {
    return with_default_state(olvex_init_from_file_with_params_no_state(path_model, params));
}

olvex_context * olvex_init_from_buffer_with_params(void * buffer, size_t buffer_size, struct olvex_context_params params) {
    return with_default_state(olvex_init_from_buffer_with_params_no_state(buffer, buffer_size, params));
}

olvex_context * olvex_init(olvex_model_loader * loader) {
    return olvex_init_with_params(loader, olvex_context_default_params());
}

olvex_context * olvex_init_from_file(const char * path_model) {
    return olvex_init_from_file_with_params(path_model, olvex_context_default_params());
}

olvex_context * olvex_init_from_buffer(void * buffer, size_t buffer_size) {
    return olvex_init_from_buffer_with_params(buffer, buffer_size, olvex_context_default_params());
}

olvex_context * olvex_init_no_state(olvex_model_loader * loader) {
    return olvex_init_with_params_no_state(loader, olvex_context_default_params());
}

olvex_context * olvex_init_from_file_no_state(const char * path_model) {
    return olvex_init_from_file_with_params_no_state(path_model, olvex_context_default_params());
}

olvex_context * olvex_init_from_buffer_no_state(void * buffer, size_t buffer_size) {
    return olvex_init_from_buffer_with_params_no_state(buffer, buffer_size, olvex_context_default_params());
}

void olvex_free(olvex_context * ctx) {
    // The same teardown as after a failed load. It includes the context's default state, which
    // must not be freed separately, and accepts null.
    release_context(ctx);
}
