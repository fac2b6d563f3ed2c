// Token timing by dynamic time warping. Once a window's segments are cut,
// its text is decoded again in one batch while the decoder keeps the
// cross-attention weights of the alignment heads; a small graph normalises
// them per token, filters them along time and averages the heads into a
// cost matrix, and the cheapest monotonic path through that matrix times
// each text token where the path first reaches it.

#include "dtw.h"
#include "decoding.h"

#include "vorn-cpu.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

namespace {

constexpr const char * k_fn            = "olvex_dtw_timestamps";
constexpr int32_t      k_filter_width  = 7;
constexpr int64_t      k_window_frames = 3000;

// Compare-exchange: a gets the smaller value. Written with `<` so that the
// network picks the same value a sort with `<` would when there is no NaN.
inline void cmp_swap(float & a, float & b) {
    const float lo = b < a ? b : a;
    const float hi = b < a ? a : b;
    a              = lo;
    b              = hi;
}

// Middle of seven values: an optimal sorting network, branch-free.
inline float median7(const float * v) {
    float a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6];
    cmp_swap(a, g); cmp_swap(c, d); cmp_swap(e, f);
    cmp_swap(a, c); cmp_swap(b, e); cmp_swap(d, g);
    cmp_swap(a, b); cmp_swap(c, f); cmp_swap(d, e);
    cmp_swap(b, c); cmp_swap(e, g);
    cmp_swap(c, d); cmp_swap(e, f);
    cmp_swap(b, c); cmp_swap(d, e); cmp_swap(f, g);
    return d;
}

// Middle of any odd count, by insertion sort of a copy.
float median_any(const float * v, int width, float * scratch) {
    for (int i = 0; i < width; ++i) {
        const float x = v[i];
        int         k = i;
        while (k > 0 && x < scratch[k - 1]) {
            scratch[k] = scratch[k - 1];
            --k;
        }
        scratch[k] = x;
    }
    return scratch[width / 2];
}

void warn_skip(int64_t seek, const std::string & why) {
    olvex_log_internal(VORN_LOG_LEVEL_WARN, "%s: no DTW token times for the window at %s: %s\n", k_fn,
                       to_timestamp(seek).c_str(), why.c_str());
}

struct context_deleter {
    void operator()(vorn_context * c) const { vorn_free(c); }
};
struct backend_deleter {
    void operator()(vorn_backend * b) const { vorn_backend_free(b); }
};
struct aligned_deleter {
    void operator()(void * p) const { std::free(p); }
};

// Adds the step's time to the state's counters on every exit path.
class dtw_timer {
public:
    explicit dtw_timer(olvex_state & s) : s_(s), t0_(vorn_time_us()) {}
    ~dtw_timer() {
        s_.t_dtw_us += vorn_time_us() - t0_;
        s_.n_dtw++;
    }
    dtw_timer(const dtw_timer &)             = delete;
    dtw_timer & operator=(const dtw_timer &) = delete;

private:
    olvex_state & s_;
    int64_t       t0_;
};

}  // namespace

void median_filter(vorn_tensor * dst, const vorn_tensor * a, int ith, int nth, void * userdata) {
    VORN_UNUSED(nth);
    if (ith != 0) {
        return;
    }
    const int filter_width = *(const int32_t *) userdata;
    OLVEX_ASSERT(filter_width < a->ne[2]);
    OLVEX_ASSERT(filter_width % 2);
    OLVEX_ASSERT(vorn_n_dims(a) == 3);
    OLVEX_ASSERT(a->type == VORN_TYPE_F32);
    OLVEX_ASSERT(dst->type == VORN_TYPE_F32 && vorn_is_contiguous(dst) && vorn_are_same_shape(dst, a));

    const int64_t n    = a->ne[2];
    const int64_t half = filter_width / 2;
    const int64_t e    = n - 1;
    // One line of a with `half` reflected values on each side: index −o is
    // read at o, index e + o at e − o, so the edge value is not repeated.
    std::vector<float> line((size_t) (n + 2 * half));
    std::vector<float> scratch((size_t) filter_width);

    float * out = (float *) dst->data;
    for (int64_t i1 = 0; i1 < a->ne[1]; ++i1) {
        for (int64_t i0 = 0; i0 < a->ne[0]; ++i0) {
            const char * src = (const char *) a->data + i0 * a->nb[0] + i1 * a->nb[1];
            for (int64_t k = 0; k < n; ++k) {
                line[(size_t) (half + k)] = *(const float *) (src + k * a->nb[2]);
            }
            for (int64_t o = 1; o <= half; ++o) {
                line[(size_t) (half - o)]     = line[(size_t) (half + o)];
                line[(size_t) (half + e + o)] = line[(size_t) (half + e - o)];
            }
            float * d = out + i0 + i1 * a->ne[0];
            const int64_t step = a->ne[0] * a->ne[1];
            if (filter_width == 7) {
                for (int64_t k = 0; k < n; ++k) {
                    d[k * step] = median7(line.data() + k);
                }
            } else {
                for (int64_t k = 0; k < n; ++k) {
                    d[k * step] = median_any(line.data() + k, filter_width, scratch.data());
                }
            }
        }
    }
}

std::vector<olvex_dtw_step> olvex_dtw_path(const float * x, int64_t n, int64_t m,
                                           const std::vector<olvex_dtw_band> * bands) {
    if (n <= 0 || m <= 0) {
        return {};
    }
    if (bands != nullptr && (int64_t) bands->size() != n) {
        bands = nullptr;
    }
    const int64_t      w   = m + 1;
    const float        inf = std::numeric_limits<float>::infinity();
    std::vector<float>  D((size_t) ((n + 1) * w), inf);
    std::vector<int8_t> T((size_t) ((n + 1) * w), -1);
    D[0] = 0.0f;

    // Each cell needs only its upper, left and upper-left neighbours, so
    // walking rows gives the same cells as walking frames, with the matrix
    // read in its own order.
    for (int64_t i = 1; i <= n; ++i) {
        const float * xr = x + (i - 1) * m;
        // The diagonal and downward steps enter row i − 1 at frame j − 1.
        int64_t enter_lo = 0, enter_hi = m - 1;
        if (bands != nullptr && i > 1) {
            enter_lo = (*bands)[(size_t) (i - 1)].first;
            enter_hi = (*bands)[(size_t) (i - 1)].second;
        }
        for (int64_t j = 1; j <= m; ++j) {
            const bool  enter = j - 1 >= enter_lo && j - 1 <= enter_hi;
            const float c0    = enter ? D[(size_t) ((i - 1) * w + j - 1)] : inf;
            const float c1    = enter ? D[(size_t) ((i - 1) * w + j)] : inf;
            const float c2    = D[(size_t) (i * w + j - 1)];
            float  c;
            int8_t t;
            if (c0 < c1 && c0 < c2) {
                c = c0;
                t = 0;
            } else if (c1 < c0 && c1 < c2) {
                c = c1;
                t = 1;
            } else {
                c = c2;
                t = 2;
            }
            D[(size_t) (i * w + j)] = xr[j - 1] + c;
            T[(size_t) (i * w + j)] = t;
        }
    }
    if (bands != nullptr && !(D[(size_t) (n * w + m)] < inf)) {
        return olvex_dtw_path(x, n, m, nullptr);  // the bands leave no way through
    }
    for (int64_t j = 0; j <= m; ++j) {
        T[(size_t) j] = 2;
    }
    for (int64_t i = 0; i <= n; ++i) {
        T[(size_t) (i * w)] = 1;
    }

    // Ties and NaN can send the trace down the first column, so the path
    // may be one longer than n + m − 1: it grows as needed.
    std::vector<olvex_dtw_step> path;
    path.reserve((size_t) (n + m));
    int64_t i = n, j = m;
    while (i > 0 || j > 0) {
        path.emplace_back((int32_t) (i - 1), (int32_t) (j - 1));
        switch (T[(size_t) (i * w + j)]) {
            case 0: --i; --j; break;
            case 1: --i; break;
            default: --j; break;  // 2: every cell but (0, 0) holds 0, 1 or 2
        }
    }
    std::reverse(path.begin(), path.end());
    return path;
}

std::vector<olvex_dtw_band> olvex_dtw_segment_bands(const std::vector<olvex_segment> & segments, size_t first,
                                                    int64_t seek, int64_t m, olvex_token eot) {
    std::vector<olvex_dtw_band> bands = {{0, m - 1}};
    for (size_t s = first; s < segments.size(); ++s) {
        const olvex_segment & seg = segments[s];
        // Frames f with t0 <= seek + 2f <= t1.
        const int64_t d0 = seg.t0 - seek, d1 = seg.t1 - seek;
        const int64_t lo = d0 <= 0 ? 0 : (d0 + 1) / 2;
        const int64_t hi = std::min<int64_t>(m - 1, d1 < 0 ? -1 : d1 / 2);
        for (const olvex_token_data & t : seg.tokens) {
            if (t.id < eot) {
                bands.emplace_back(lo, hi);
            }
        }
    }
    return bands;
}

int olvex_dtw_assign_times(std::vector<olvex_segment> & segments, size_t first,
                           const std::vector<olvex_dtw_step> & path, int64_t seek, olvex_token eot) {
    size_t  s = first, k = 0;
    // The cursor rests on the next text token, or at s = size when none is left.
    auto settle = [&]() {
        while (s < segments.size()) {
            const auto & toks = segments[s].tokens;
            while (k < toks.size() && toks[k].id >= eot) {
                ++k;
            }
            if (k < toks.size()) {
                return;
            }
            ++s;
            k = 0;
        }
    };
    settle();
    int     timed = 0;
    int32_t prev  = 0;
    for (const olvex_dtw_step & e : path) {
        if (e.first != prev) {
            if (s >= segments.size()) {
                break;
            }
            segments[s].tokens[k].t_dtw = seek + 2 * (int64_t) std::max<int32_t>(0, e.second);
            ++timed;
            ++k;
            settle();
        }
        prev = e.first;
    }
    return timed;
}

size_t olvex_dtw_mem_needed(int64_t tokens, int64_t n_audio_tokens, int64_t n_heads) {
    const auto pad = [](uint64_t b) { return (b + VORN_MEM_ALIGN - 1) / VORN_MEM_ALIGN * VORN_MEM_ALIGN; };
    const uint64_t w    = pad((uint64_t) tokens * (uint64_t) n_audio_tokens * (uint64_t) n_heads * sizeof(float));
    const uint64_t cost = pad((uint64_t) tokens * (uint64_t) n_audio_tokens * sizeof(float));
    // Weights, their normalisation and the filtered copy; the mean and its
    // negation; records of those and of the five views; the graph.
    const uint64_t bytes = 3 * w + 2 * cost + 10 * (vorn_tensor_overhead() + VORN_MEM_ALIGN) + vorn_graph_overhead() +
                           VORN_MEM_ALIGN;
    return (size_t) std::min<uint64_t>(bytes, std::numeric_limits<size_t>::max());
}

bool olvex_dtw_timestamps(olvex_context & ctx, olvex_state & state, const olvex_full_params & params,
                          int64_t seek, int64_t seek_delta, int64_t seek_end, int n_segments) {
    dtw_timer timer(state);
    const olvex_hparams & hp    = ctx.model.hparams;
    const olvex_vocab &   vocab = ctx.vocab;

    if (n_segments <= 0 || (size_t) n_segments > state.result_all.size()) {
        return true;
    }
    const size_t first = state.result_all.size() - (size_t) n_segments;

    if (!ctx.params.dtw_token_timestamps || ctx.params.dtw_aheads_preset == OLVEX_AHEADS_NONE) {
        warn_skip(seek, "no alignment heads are selected");
        return false;
    }

    const int64_t n_frames    = std::min({seek_delta, seek_end - seek, k_window_frames});
    const int32_t n_audio_ctx = state.exp_n_audio_ctx > 0 ? state.exp_n_audio_ctx : hp.n_audio_ctx;
    if (n_frames > 2 * (int64_t) n_audio_ctx) {
        warn_skip(seek, olvex_format("%lld frames exceed twice the audio context of %d", (long long) n_frames,
                                     n_audio_ctx));
        return false;
    }
    const int64_t n_audio_tokens = n_frames / 2;
    if (n_audio_tokens <= k_filter_width) {
        warn_skip(seek, olvex_format("%lld frames are too few for the median filter (at least %d)",
                                     (long long) n_frames, 2 * (k_filter_width + 1)));
        return false;
    }

    // Start tokens, the no-timestamps token, the text, end-of-text.
    std::vector<olvex_token> tokens = {vocab.token_sot};
    if (vocab.is_multilingual()) {
        const int lang_id = olvex_lang_id(params.language);
        if (lang_id < 0 || lang_id >= vocab.num_languages()) {
            warn_skip(seek, olvex_format("language '%s' is not one of the model's",
                                         params.language ? params.language : "(null)"));
            return false;
        }
        state.lang_id = lang_id;
        tokens.push_back(vocab.token_sot + 1 + lang_id);
    }
    const int64_t sot_len = (int64_t) tokens.size();
    tokens.push_back(vocab.token_not);
    for (size_t s = first; s < state.result_all.size(); ++s) {
        for (const olvex_token_data & t : state.result_all[s].tokens) {
            if (t.id < vocab.token_eot) {
                tokens.push_back(t.id);
            }
        }
    }
    tokens.push_back(vocab.token_eot);
    const int64_t n_tokens = (int64_t) tokens.size();
    if (n_tokens == sot_len + 2) {
        return true;  // no text token to time
    }
    if (n_tokens > hp.n_text_ctx || n_tokens > (int64_t) state.kv_self.size) {
        warn_skip(seek, olvex_format("%lld tokens exceed the text context of %d", (long long) n_tokens,
                                     std::min<int>(hp.n_text_ctx, (int) state.kv_self.size)));
        return false;
    }

    int64_t n_heads = 0;
    for (const vorn_tensor * m : state.aheads_masks.m) {
        n_heads += m != nullptr ? m->ne[1] : 0;
    }
    if (n_heads == 0) {
        warn_skip(seek, "no alignment heads are selected");
        return false;
    }
    const size_t needed = olvex_dtw_mem_needed(n_tokens, n_audio_tokens, n_heads);
    if (needed > ctx.params.dtw_mem_size) {
        warn_skip(seek, olvex_format("it needs %zu bytes, more than dtw_mem_size (%zu)", needed,
                                     ctx.params.dtw_mem_size));
        return false;
    }

    // The alignment decode; only its attention weights are used.
    olvex_kv_cache_clear(state.kv_self);
    olvex_batch_prep_legacy(state.batch, tokens.data(), (int) n_tokens, 0, 0);
    state.aheads_cross_QKs = nullptr;
    if (!olvex_decode_internal(ctx, state, state.batch, params.n_threads, true, nullptr, nullptr)) {
        warn_skip(seek, "the alignment decode failed");
        return false;
    }
    const vorn_tensor * qks = state.aheads_cross_QKs;
    state.aheads_cross_QKs  = nullptr;  // its record dies with the next graph
    if (qks == nullptr || qks->type != VORN_TYPE_F32 || !vorn_is_contiguous(qks) || qks->ne[0] != n_tokens ||
        qks->ne[1] < n_audio_tokens || qks->ne[2] != n_heads ||
        state.aheads_cross_QKs_data.size() != (size_t) vorn_nelements(qks)) {
        warn_skip(seek, "the decoder kept no alignment-head weights");
        return false;
    }
    const int64_t qks_ne1 = qks->ne[1];

    std::unique_ptr<void, aligned_deleter> pool(std::aligned_alloc(64, (needed + 63) / 64 * 64));
    if (!pool) {
        warn_skip(seek, olvex_format("%zu bytes could not be allocated", needed));
        return false;
    }
    vorn_init_params ip = {needed, pool.get(), false};
    std::unique_ptr<vorn_context, context_deleter> c0(vorn_init(ip));

    vorn_tensor * w = vorn_new_tensor_3d(c0.get(), VORN_TYPE_F32, n_tokens, n_audio_tokens, n_heads);
    {
        const float * src = state.aheads_cross_QKs_data.data();
        float *       dst = (float *) w->data;
        for (int64_t h = 0; h < n_heads; ++h) {
            for (int64_t j = 0; j < n_audio_tokens; ++j) {
                std::memcpy(dst + (h * n_audio_tokens + j) * n_tokens, src + (h * qks_ne1 + j) * n_tokens,
                            (size_t) n_tokens * sizeof(float));
            }
        }
    }

    int32_t       width = k_filter_width;
    vorn_tensor * x     = vorn_norm(c0.get(), w, 1e-9f);
    x = vorn_permute(c0.get(), vorn_permute(c0.get(), x, 2, 1, 0, 3), 0, 2, 1, 3);  // [heads, tokens, frames]
    x = vorn_map_custom1(c0.get(), x, median_filter, 1, &width);
    x = vorn_scale(c0.get(), vorn_mean(c0.get(), x), -1.0f);
    x = vorn_reshape_2d(c0.get(), x, x->ne[1], x->ne[2]);
    // The no-timestamps token and the text: start tokens and end-of-text dropped.
    const int64_t n_rows = n_tokens - 1 - sot_len;
    x = vorn_view_2d(c0.get(), x, n_rows, x->ne[1], x->nb[1], (size_t) sot_len * x->nb[0]);

    vorn_cgraph * gf = vorn_new_graph(c0.get());
    vorn_build_forward_expand(gf, x);

    std::unique_ptr<vorn_backend, backend_deleter> cpu(vorn_backend_init_by_type(VORN_BACKEND_DEVICE_TYPE_CPU, nullptr));
    if (!cpu) {
        warn_skip(seek, "no CPU backend could be made");
        return false;
    }
    vorn_backend_cpu_set_n_threads(cpu.get(), std::max(1, params.n_threads));
    if (vorn_backend_graph_compute(cpu.get(), gf) != VORN_STATUS_SUCCESS) {
        warn_skip(seek, "the cost graph failed");
        return false;
    }

    // Cost of text position i at frame j, row by row.
    const int64_t      n_cols = x->ne[1];
    std::vector<float> cost((size_t) (n_rows * n_cols));
    for (int64_t i = 0; i < n_rows; ++i) {
        for (int64_t j = 0; j < n_cols; ++j) {
            cost[(size_t) (i * n_cols + j)] = *(const float *) ((const char *) x->data + i * x->nb[0] + j * x->nb[1]);
        }
    }
    // Each token is timed inside its own segment: the path may enter a
    // token's row only within the segment's frames, so a token is not timed
    // in the silence before or after it.
    const std::vector<olvex_dtw_band> bands =
        olvex_dtw_segment_bands(state.result_all, first, seek, n_cols, vocab.token_eot);
    const std::vector<olvex_dtw_step> path = olvex_dtw_path(cost.data(), n_rows, n_cols, &bands);
    olvex_dtw_assign_times(state.result_all, first, path, seek, vocab.token_eot);
    return true;
}
