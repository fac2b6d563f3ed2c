// The JSON document: system and model information, parameters, language and
// the timed transcription, with per-token detail on request.
#include "writers.h"

#include "../common_olvex.h"
#include "../console.h"

#include <cmath>
#include <cstdio>

namespace {

// Appends text as the body of a JSON string: quotes, backslashes and every
// control byte escaped, and bytes that are not valid UTF-8 replaced by
// U+FFFD, so the document always parses.
void append_json_escaped(std::string & out, const std::string & text) {
    const size_t n = text.size();
    // The loop header has no increment because each branch advances i by what it consumed: one
    // byte for ASCII or a bad byte, len for a valid sequence.
    for (size_t i = 0; i < n;) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':  out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\t': out += "\\t"; break;
                case '\r': out += "\\r"; break;
                default:
                    if (c < 0x20 || c == 0x7f) {
                        char buf[8];
                        std::snprintf(buf, sizeof(buf), "\\u%04x", c);
                        out += buf;
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        // Length and smallest code point of the sequence this lead byte opens.
        size_t len = 0;
        uint32_t cp = 0, min = 0;
        // The high bits of the lead byte give the length and the remaining bits start the code
        // point. A stray continuation byte, or one from 0xF8 up, matches no case and leaves len at
        // 0, which marks it invalid.
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
        // Checked before any continuation byte is read, so a sequence cut off by the end of the
        // text is rejected without indexing past it.
        bool valid = len > 0 && i + len <= n;
        for (size_t k = 1; valid && k < len; ++k) {
            const unsigned char cc = static_cast<unsigned char>(text[i + k]);
            valid = (cc & 0xC0) == 0x80;
            // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Rejects overlong forms, surrogates and values beyond Unicode. C0 AF decodes to 0x2F,
        // below the two-byte minimum of 0x80, so it fails here.
        valid = valid && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (valid) {
            out.append(text, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Skips only the bad byte, so a valid character right after it is still found; a
            // sequence cut to two bytes therefore yields two replacement characters.
            ++i;
        }
    }
}

// A number as the stream prints a float; JSON has no NaN or infinity.
std::string json_number(float value) {
    return std::isfinite(value) ? format_general(value) : std::string("null");
}

// Streams indented JSON straight to out_, holding nothing but the nesting depth. It can't know
// whether another member follows, so callers pass last to decide the comma, and must pair each
// open with a close. The stream must outlive the writer.
class json_writer {
public:
    explicit json_writer(std::ostream & out) : out_(out) {}

    void start_line() {
        for (int i = 0; i < indent_; ++i) {
            out_ << "\t";
        }
    }
    void end(bool last) { out_ << (last ? "\n" : ",\n"); }

    // Both name and raw_value go out unescaped, so raw_value must already be valid JSON; arbitrary
    // text belongs in string_member.
    void value_member(const char * name, const std::string & raw_value, bool last) {
        start_line();
        out_ << "\"" << name << "\": " << raw_value;
        end(last);
    }
    void string_member(const char * name, const std::string & text, bool last) {
        std::string body = "\"";
        append_json_escaped(body, text);
        body += "\"";
        value_member(name, body, last);
    }
    void int_member(const char * name, int64_t value, bool last) { value_member(name, std::to_string(value), last); }
    void bool_member(const char * name, bool value, bool last) { value_member(name, value ? "true" : "false", last); }

    // Without a name this opens the root or an array element; inside an object a name is required.
    void open_object(const char * name = nullptr) {
        start_line();
        if (name) {
            out_ << "\"" << name << "\": ";
        }
        out_ << "{\n";
        ++indent_;
    }
    void close_object(bool last) {
        // Lowered before the indent is written, so the brace lines up with the line that opened
        // the object.
        --indent_;
        start_line();
        out_ << (last ? "}\n" : "},\n");
    }
    void open_array(const char * name) {
        start_line();
        out_ << "\"" << name << "\": [\n";
        ++indent_;
    }
    void close_array(bool last) {
        --indent_;
        start_line();
        out_ << (last ? "]\n" : "],\n");
    }

    // Writes the same span twice, as formatted text and as integers. Both objects end with a
    // comma, so the caller must write another member afterwards.
    void times_members(int64_t t0, int64_t t1) {
        open_object("timestamps");
        string_member("from", to_timestamp(t0, true), false);
        string_member("to", to_timestamp(t1, true), true);
        close_object(false);
        open_object("offsets");
        // Centiseconds to milliseconds: a t0 of 150 is written as 1500.
        int_member("from", t0 * 10, false);
        int_member("to", t1 * 10, true);
        close_object(false);
    }

private:
    std::ostream & out_;
    int indent_ = 0;
};

// Writes the tokens of one segment, a character split over several tokens
// joined into one entry.
void write_tokens(json_writer & w, const segment_result & seg) {
    const auto & toks = seg.tokens;
    size_t j = 0;
    while (j < toks.size()) {
        const token_result & first = toks[j];
        std::string text = first.text;
        int64_t end_time = first.t1;
        ++j;
        // Keeps appending tokens while the text ends in an incomplete character. If the segment
        // runs out first, the partial bytes stay and the escaping replaces them.
        while (utf8_trailing_bytes_needed(text) > 0 && j < toks.size()) {
            text += toks[j].text;
            // An untimed continuation token leaves the end time at the last known one.
            if (toks[j].t1 >= 0) {
                end_time = toks[j].t1;
            }
            ++j;
        }
        w.open_object();
        w.string_member("text", text, false);
        // Timing is left out of the entry unless both ends are known; the members after it are
        // written either way, which keeps the commas right.
        if (first.t0 >= 0 && end_time >= 0) {
            w.times_members(first.t0, end_time);
        }
        // A joined entry takes its id, probability and t_dtw from its first token; only the text
        // and the end time draw on the others.
        w.int_member("id", first.id, false);
        w.value_member("p", json_number(first.p), false);
        w.value_member("t_dtw", json_number(static_cast<float>(first.t_dtw)), true);
        // j already points past the joined group, so this is true exactly for the final entry,
        // even when that entry used several tokens.
        w.close_object(j == toks.size());
    }
}

} // namespace

// Writes the document in one pass, top to bottom, from the run snapshot, the model information and
// the parameters. Optional members follow the flags, so whether an earlier member is the last one
// has to be worked out from those same flags.
void output_json(std::ostream & out, const writer_input & in, const model_info & model) {
    const olvex_params & params = in.params;
    const bool speakers = has_speakers(params, in.pcmf32s);
    json_writer w(out);
    w.open_object();
    w.string_member("systeminfo", model.system_info, false);
    w.open_object("model");
    w.string_member("type", model.type, false);
    w.bool_member("multilingual", model.multilingual, false);
    w.int_member("vocab", model.n_vocab, false);
    w.open_object("audio");
    w.int_member("ctx", model.audio_ctx, false);
    w.int_member("state", model.audio_state, false);
    w.int_member("head", model.audio_head, false);
    w.int_member("layer", model.audio_layer, true);
    w.close_object(false);
    w.open_object("text");
    w.int_member("ctx", model.text_ctx, false);
    w.int_member("state", model.text_state, false);
    w.int_member("head", model.text_head, false);
    w.int_member("layer", model.text_layer, true);
    w.close_object(false);
    w.int_member("mels", model.n_mels, false);
    w.int_member("ftype", model.ftype, true);
    w.close_object(false);
    w.open_object("params");
    w.string_member("model", params.model, false);
    // This is the language as set in the parameters; the one under "result" comes from the run, so
    // the two can differ.
    w.string_member("language", params.language, false);
    w.bool_member("translate", params.translate, true);
    w.close_object(false);
    w.open_object("result");
    w.string_member("language", in.run.language, true);
    w.close_object(false);
    w.open_array("transcription");
    const auto & segs = in.run.segments;
    for (size_t i = 0; i < segs.size(); ++i) {
        const segment_result & seg = segs[i];
        w.open_object();
        w.times_members(seg.t0, seg.t1);
        // Text ends the object only when no optional member follows. With output_json_full set,
        // for example, it gets a comma because the tokens array comes next. A new optional member
        // must be added to this condition.
        w.string_member("text", seg.text, !speakers && !params.tinydiarize && !params.output_json_full);
        if (params.output_json_full) {
            w.open_array("tokens");
            write_tokens(w, seg);
            w.close_array(!speakers && !params.tinydiarize);
        }
        if (speakers) {
            w.string_member("speaker", estimate_diarization_speaker(in.pcmf32s, seg.t0, seg.t1, true), true);
        }
        if (params.tinydiarize) {
            w.bool_member("speaker_turn_next", seg.speaker_turn_next, true);
        }
        // The last segment gets no comma; with no segments the loop is skipped and the array is
        // written empty.
        w.close_object(i + 1 == segs.size());
    }
    w.close_array(true);
    w.close_object(true);
}
