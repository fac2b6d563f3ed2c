// Segment helpers: the time formatter, voice energy and voice length,
// token-level timestamps and the wrapping of long segments.

#include "decoding.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

std::string to_timestamp(int64_t t, bool comma) {
    int64_t msec = t * 10;
    const int64_t hr = msec / (1000 * 60 * 60);
    msec -= hr * (1000 * 60 * 60);
    const int64_t min = msec / (1000 * 60);
    msec -= min * (1000 * 60);
    const int64_t sec = msec / 1000;
    msec -= sec * 1000;
    char buf[64];
    snprintf(buf, sizeof(buf), "%02d:%02d:%02d%s%03d", (int) hr, (int) min, (int) sec, comma ? "," : ".", (int) msec);
    return buf;
}

namespace {

float code_point_weight(uint32_t cp) {
    switch (cp) {
        case 0x0020: case 0x3000:
            return 0.01f;
        case 0x0021: case 0x002E: case 0x003F: case 0x2026: case 0x3002: case 0xFF01: case 0xFF0E: case 0xFF1F:
            return 3.0f;
        case 0x002C: case 0x3001: case 0xFF0C: case 0xFF1A: case 0xFF1B:
            return 2.0f;
        default:
            break;
    }
    if ((cp >= 0x30 && cp <= 0x39) || (cp >= 0xFF10 && cp <= 0xFF19)) {
        return 3.0f;
    }
    return 1.0f;
}

}  // namespace

float olvex_voice_length(const std::string & text) {
    const auto * s = (const unsigned char *) text.data();
    const size_t n = text.size();
    float        total = 0.0f;
    for (size_t i = 0; i < n;) {
        const unsigned char lead = s[i];
        size_t   len = 1;
        uint32_t cp  = lead;
        if ((lead & 0xE0) == 0xC0) {
            len = 2;
            cp  = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            len = 3;
            cp  = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            len = 4;
            cp  = lead & 0x07;
        }
        bool ok = i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) {
                ok = false;
            } else {
                cp = (cp << 6) | (s[i + k] & 0x3F);
            }
        }
        if (!ok) {
            len = 1;
            cp  = lead;
        }
        total += code_point_weight(cp);
        i += len;
    }
    return total;
}

void olvex_energy_range(const float * samples, int64_t n_samples, int64_t first, int64_t last, float * out) {
    constexpr int64_t hw = 32;
    const int64_t origin = first;  // out[i - origin] is sample i's value; none outside the buffer is written
    first = std::max<int64_t>(first, 0);
    last  = std::min<int64_t>(last, n_samples);
    if (samples == nullptr || last <= first) {
        return;
    }
    // Every sum runs over its window in index order from zero, whichever
    // loop computes it, so a value never depends on the range asked for.
    // Inside, the offset loop is outermost so that the inner loop works on
    // many samples at once.
    const int64_t lo = std::min(std::max(first, hw), last);
    const int64_t hi = std::max(lo, std::min(last, n_samples - hw));
    std::fill(out + (lo - origin), out + (hi - origin), 0.0f);
    for (int64_t off = -hw; off <= hw && hi > lo; ++off) {
        const float * src = samples + lo + off;
        float *       dst = out + (lo - origin);
        for (int64_t i = 0; i < hi - lo; ++i) {
            dst[i] += std::fabs(src[i]);
        }
    }
    auto edge = [&](int64_t i) {
        float acc = 0.0f;
        for (int64_t j = i - hw; j <= i + hw; ++j) {
            if (j >= 0 && j < n_samples) {
                acc += std::fabs(samples[j]);
            }
        }
        out[i - origin] = acc;
    };
    for (int64_t i = first; i < lo; ++i) {
        edge(i);
    }
    for (int64_t i = hi; i < last; ++i) {
        edge(i);
    }
    for (int64_t i = first; i < last; ++i) {
        out[i - origin] /= 65.0f;
    }
}

void olvex_compute_energy(const float * samples, int32_t n_samples, std::vector<float> & energy) {
    energy.assign((size_t) std::max(0, n_samples), 0.0f);
    olvex_energy_range(samples, n_samples, 0, n_samples, energy.data());
}

void olvex_energy::attach(const float * samples, int64_t n) {
    samples_ = (samples != nullptr && n > 0) ? samples : nullptr;
    n_       = samples_ != nullptr ? n : 0;
    tick_    = 0;
    for (block & b : blocks_) {
        b.base = -1;
        b.used = 0;
        std::vector<float>().swap(b.values);
    }
    std::vector<float>(n_ > 0 ? (size_t) ((n_ + k_block - 1) / k_block) : 0, NAN).swap(least_);
    n_computed_ = 0;
}

float olvex_energy::operator[](int64_t i) {
    const int64_t base = i - i % k_block;
    block *       pick = &blocks_[0];
    for (block & b : blocks_) {
        if (b.base == base) {
            b.used = ++tick_;
            return b.values[(size_t) (i - base)];
        }
        if (b.used < pick->used) {
            pick = &b;
        }
    }
    pick->values.resize((size_t) k_block);
    olvex_energy_range(samples_, n_, base, base + k_block, pick->values.data());
    const int64_t count = std::min(k_block, n_ - base);
    float         least = pick->values[0];
    for (int64_t k = 1; k < count && !std::isnan(least); ++k) {
        const float v = pick->values[(size_t) k];
        least         = std::isnan(v) || v < least ? v : least;
    }
    least_[(size_t) (base / k_block)] = least;
    ++n_computed_;
    pick->base = base;
    pick->used = ++tick_;
    return pick->values[(size_t) (i - base)];
}

int64_t olvex_energy::down_while_above(int64_t k, int64_t stop, float thold) {
    while (k > stop) {
        const int64_t b = k / k_block;
        if (least_[(size_t) b] > thold) {
            k = std::max(stop, b * k_block - 1);  // the whole block is above
        } else if ((*this)[k] > thold) {
            --k;
        } else {
            break;
        }
    }
    return k;
}

int64_t olvex_energy::up_while_above(int64_t k, int64_t stop, float thold) {
    while (k < stop) {
        const int64_t b = k / k_block;
        if (least_[(size_t) b] > thold) {
            k = std::min(stop, (b + 1) * k_block);
        } else if ((*this)[k] > thold) {
            ++k;
        } else {
            break;
        }
    }
    return k;
}

size_t olvex_energy::cache_bytes() const {
    size_t bytes = least_.capacity() * sizeof(float);
    for (const block & b : blocks_) {
        bytes += b.values.capacity() * sizeof(float);
    }
    return bytes;
}

void olvex_exp_compute_token_level_timestamps(olvex_context & ctx, olvex_state & state, int i_segment,
                                              float thold_pt, float thold_ptsum) {
    olvex_segment & segment = state.result_all[(size_t) i_segment];
    auto &          tokens  = segment.tokens;

    const int32_t beg = ctx.vocab.token_beg;
    const int32_t eot = ctx.vocab.token_eot;

    const int64_t N = (int64_t) state.energy.size();
    if (N == 0) {
        olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: no signal data available\n", __func__);
        return;
    }
    const int32_t n = (int32_t) tokens.size();
    if (n == 0) {
        return;
    }
    const int64_t T0 = segment.t0;
    const int64_t T1 = segment.t1;
    if (n == 1) {
        tokens[0].t0 = T0;
        tokens[0].t1 = T1;
        return;
    }

    int64_t & t_beg    = state.t_beg;
    int64_t & t_last   = state.t_last;
    int32_t & tid_last = state.tid_last;

    for (int32_t j = 0; j < n; ++j) {
        auto & tok = tokens[(size_t) j];
        if (j == 0) {
            if (tok.id == beg) {
                tokens[0].t0 = T0;
                tokens[0].t1 = T0;
                tokens[1].t0 = T0;
                t_beg        = T0;
                t_last       = T0;
                tid_last     = beg;
            } else {
                tokens[0].t0 = t_last;
            }
        }
        const int64_t tt = t_beg + 2 * (int64_t) (tok.timestamp_id - beg);
        tok.voice_len    = olvex_voice_length(olvex_token_text(ctx, tok.id));
        if (thold_pt < tok.timestamp_p && thold_ptsum < tok.timestamp_p_sum && tok.timestamp_id > tid_last && tt <= T1) {
            if (j > 0) {
                tokens[(size_t) j - 1].t1 = tt;
            }
            tok.t0   = tt;
            tid_last = tok.timestamp_id;
        }
    }

    tokens[(size_t) n - 2].t1 = T1;
    tokens[(size_t) n - 1].t0 = T1;
    tokens[(size_t) n - 1].t1 = T1;
    t_last                    = T1;

    // Untimed tokens share the gap to the next timed one by voice length
    // (evenly when their texts have no length at all).
    for (int32_t m = 0; m < n;) {
        int32_t k = m;
        while (k < n && tokens[(size_t) k].t1 < 0) {
            ++k;
        }
        if (k == n) {
            k = n - 1;
        }
        if (k > m) {
            double S = 0.0;
            for (int32_t i = m; i <= k; ++i) {
                S += tokens[(size_t) i].voice_len;
            }
            const bool    even = !(S > 0.0);
            if (even) {
                S = (double) (k - m + 1);
            }
            const double D = (double) (tokens[(size_t) k].t1 - tokens[(size_t) m].t0);
            for (int32_t i = m; i < k; ++i) {
                const double w = even ? 1.0 : (double) tokens[(size_t) i].voice_len;
                tokens[(size_t) i].t1     = tokens[(size_t) i].t0 + (int64_t) (D * w / S);
                tokens[(size_t) i + 1].t0 = tokens[(size_t) i].t1;
            }
        }
        m = k + 1;
    }

    for (int32_t j = 1; j < n - 1; ++j) {
        if (tokens[(size_t) j - 1].t1 > tokens[(size_t) j].t0) {
            tokens[(size_t) j].t0 = tokens[(size_t) j - 1].t1;
            tokens[(size_t) j].t1 = std::max(tokens[(size_t) j].t0, tokens[(size_t) j].t1);
        }
    }

    // Snap each text token to the voiced samples around it.
    olvex_energy & energy = state.energy;
    for (int32_t j = 0; j < n; ++j) {
        auto & tok = tokens[(size_t) j];
        if (tok.id >= eot) {
            continue;
        }
        int64_t s0 = std::min(tok.t0 * 160, N - 1);
        int64_t s1 = std::max<int64_t>(std::min(tok.t1 * 160, N - 1), 0);

        const int64_t w0 = std::max<int64_t>(s0 - 2000, 0);
        const int64_t w1 = std::min<int64_t>(s1 + 2000, N);
        if (w1 <= w0) {
            continue;  // no samples around the token: keep its times
        }
        float sum = 0.0f;
        for (int64_t k = w0; k < w1; ++k) {
            sum += energy[k];
        }
        const float thold = (float) (0.5 * ((double) sum / (double) (w1 - w0)));

        s0 = std::max<int64_t>(s0, 0);
        if (j > 0 && energy[s0] > thold) {
            // Below the previous token's end the start is that end, however
            // far the voice goes back: the walk stops one sample below it,
            // so that loud audio costs no walk to the start of the input.
            const int64_t prev_t1 = tokens[(size_t) j - 1].t1;
            const int64_t floor   = prev_t1 > N / 160 ? N : std::max<int64_t>(prev_t1 * 160 - 1, 0);
            const int64_t k       = energy.down_while_above(s0, floor, thold);
            tok.t0                = std::max(k / 160, prev_t1);
            if (!(k / 160 < prev_t1)) {
                s0 = k;
            }
        } else {
            int64_t k = s0;
            while (k < s1 && energy[k] < thold) {
                ++k;
            }
            s0     = k;
            tok.t0 = k / 160;
        }

        if (energy[s1] > thold) {
            // Past the next token's start the end is that start: the walk
            // stops one centisecond after it. The last token's walk may run
            // to the end of the input, through blocks it has seen before.
            int64_t ceil = N - 1;
            if (j < n - 1 && tokens[(size_t) j + 1].t0 < N / 160) {
                ceil = std::min(ceil, (tokens[(size_t) j + 1].t0 + 1) * 160);
            }
            const int64_t k = energy.up_while_above(s1, ceil, thold);
            tok.t1 = k / 160;
            if (j < n - 1 && tok.t1 > tokens[(size_t) j + 1].t0) {
                tok.t1 = tokens[(size_t) j + 1].t0;
            }
        } else {
            int64_t k = s1;
            while (k > s0 && energy[k] < thold) {
                --k;
            }
            tok.t1 = k / 160;
        }
    }

    // A segment that does not open with the time-zero token starts its
    // tokens at the previous segment's end, which may lie well before this
    // one: a text token is never timed outside its own segment.
    for (auto & tok : tokens) {
        if (tok.id < eot) {
            tok.t0 = std::clamp(tok.t0, T0, std::max(T0, T1));
            tok.t1 = std::clamp(tok.t1, tok.t0, std::max(tok.t0, T1));
        }
    }
}

namespace {

int32_t utf8_length(const std::string & s) {
    int32_t len = 0;
    for (const char c : s) {
        len += ((unsigned char) c & 0xC0) != 0x80;
    }
    return len;
}

}  // namespace

int olvex_wrap_segment(olvex_context & ctx, olvex_state & state, int max_len, bool split_on_word) {
    if (state.result_all.empty()) {
        return 0;
    }
    const int32_t eot = ctx.vocab.token_eot;

    olvex_segment segment = state.result_all.back();
    // Pieces are cut at token start times; without them there is nowhere to cut.
    for (const auto & tok : segment.tokens) {
        if (tok.id < eot && tok.t0 < 0) {
            return 1;
        }
    }

    int32_t     n_new = 1;
    int32_t     acc   = 0;
    std::string text;

    for (size_t i = 0; i < segment.tokens.size();) {
        const olvex_token_data & tok = segment.tokens[i];
        if (tok.id >= eot) {
            ++i;
            continue;
        }
        const std::string & txt = olvex_token_text(ctx, tok.id);
        acc += utf8_length(txt);

        if (split_on_word && (txt.empty() || txt[0] != ' ')) {
            text += txt;
            ++i;
            continue;
        }

        // A piece is cut only once it holds text: a leading timestamp must
        // not leave an empty first piece.
        if (!text.empty() && acc > max_len) {
            olvex_segment & last = state.result_all.back();
            // The cut lies within the piece being cut, whatever the token's
            // own time says: no piece ends before it starts or after the
            // segment, and the pieces follow one another without gaps.
            const int64_t cut = std::clamp(tok.t0, last.t0, std::max(last.t0, segment.t1));
            last.text            = text;
            last.t1              = cut;
            last.tokens.resize(i);
            last.speaker_turn_next = false;

            olvex_segment next;
            next.t0                = cut;
            next.t1                = std::max(cut, segment.t1);
            next.no_speech_prob    = 0.0f;
            next.tokens.assign(segment.tokens.begin() + (ptrdiff_t) i, segment.tokens.end());
            next.speaker_turn_next = segment.speaker_turn_next;
            state.result_all.push_back(next);

            segment = std::move(next);
            text.clear();
            acc = 0;
            i   = 0;
            ++n_new;
            continue;
        }
        text += txt;
        ++i;
    }
    state.result_all.back().text = text;
    return n_new;
}
