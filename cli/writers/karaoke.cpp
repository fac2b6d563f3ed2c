// The karaoke video script: an ffmpeg command that shows each segment while
// it is spoken and highlights and underlines the token being spoken.
//
// Token texts come from the audio and paths from the user, so everything is
// escaped for each layer that reads it: the shell (inside the double-quoted
// filter list), ffmpeg's filter-graph and option parsers, and drawtext's own
// expansion of '%' and '\'. Ordinary words and paths come out unchanged.
#include "writers.h"

#include "../common_olvex.h"
#include "../console.h"

#include <cstdio>

namespace {

// Bytes that need no quoting anywhere in a shell word.
bool shell_safe(const std::string & text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        std::string("_./+-,=@%").find(c) != std::string::npos;
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::string shell_word(const std::string & text) {
    return shell_safe(text) ? text : shell_quote(text);
}

// Escapes for the shell inside double quotes.
std::string in_double_quotes(const std::string & text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"' || c == '$' || c == '`') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// A token's text as it appears inside text='...' in the filter list: the
// apostrophe becomes U+2019 (a quote cannot appear inside the quoted value);
// '\' and '%' are escaped for drawtext and then, like ':', for the option
// parser; '\', '"', '$' and '`' are escaped for the shell.
std::string drawtext_token(const std::string & text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\'': out += "\xE2\x80\x99"; break;
            case '\\': out += "\\\\\\\\\\\\\\\\"; break;
            case '%':  out += "\\\\\\\\%"; break;
            case ':':  out += "\\:"; break;
            case '"':  out += "\\\""; break;
            case '$':  out += "\\$"; break;
            case '`':  out += "\\`"; break;
            default:   out += c;
        }
    }
    return out;
}

// The font path inside fontfile='...': escaped for the option parser, a
// quote closing and reopening the quoted value, then for the shell.
std::string drawtext_path(const std::string & path) {
    std::string level1;
    for (char c : path) {
        if (c == '\\' || c == ':' || c == '\'') {
            level1 += '\\';
        }
        level1 += c;
    }
    std::string quoted;
    for (char c : level1) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return in_double_quotes(quoted);
}

// echo "<prefix><path>", the path quoted apart when it needs quoting.
std::string echo_line(const std::string & prefix, const std::string & path) {
    if (shell_safe(path)) {
        return "echo \"" + prefix + path + "\"";
    }
    return "echo \"" + prefix + "\"" + shell_quote(path);
}

std::string seconds(int64_t centiseconds) {
    return format_general(static_cast<double>(centiseconds) / 100.0);
}

std::string repeat(const std::string & unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += unit;
    }
    return out;
}

} // namespace

bool output_wts(std::ostream & out, const writer_input & in, const std::string & input_path, size_t n_samples) {
    const std::string & font_path = in.params.font_path;
    if (FILE * f = std::fopen(font_path.c_str(), "rb")) {
        std::fclose(f);
    } else {
        std::fprintf(stderr, "%s: font not found at '%s', please specify a monospace font with -fp\n", "output_wts",
                     font_path.c_str());
        return false;
    }
    const std::string font = drawtext_path(font_path);
    const std::string input = shell_word(input_path);
    const std::string video = shell_word(input_path + ".mp4");
    const float duration = static_cast<float>(n_samples + 1000) / COMMON_SAMPLE_RATE;
    const int32_t eot = in.run.token_eot;

    out << "#!/bin/bash" << "\n" << "\n";
    out << "ffmpeg -i " << input << " -f lavfi -i color=size=1200x120:duration=" << format_general(duration)
        << ":rate=25:color=black -vf \"";

    const auto & segs = in.run.segments;
    for (size_t i = 0; i < segs.size(); ++i) {
        const segment_result & seg = segs[i];
        const std::string t0 = seconds(seg.t0);
        const std::string t1 = seconds(seg.t1);
        if (i > 0) {
            out << ",";
        }
        out << "drawtext=fontfile='" << font << "':fontsize=24:fontcolor=gray:x=(w-text_w)/2:y=h/2:text='':enable='between(t,"
            << t0 << "," << t0 << ")'";

        const std::string speaker = has_speakers(in.params, in.pcmf32s)
                                        ? estimate_diarization_speaker(in.pcmf32s, seg.t0, seg.t1)
                                        : std::string();
        bool first_token = true;
        for (size_t j = 0; j < seg.tokens.size(); ++j) {
            if (seg.tokens[j].id >= eot) {
                continue;
            }
            std::string background = speaker + "> ";
            std::string highlight = speaker + "> ";
            std::string underline = (speaker.empty() ? std::string() : repeat("\\ ", 11)) + "\\ \\ ";
            for (size_t k = 0; k < seg.tokens.size(); ++k) {
                const token_result & tok = seg.tokens[k];
                if (tok.id >= eot) {
                    continue;
                }
                const std::string shown = drawtext_token(tok.text);
                background += shown;
                if (k == j) {
                    highlight += shown + "|";
                    underline += repeat("_", tok.text.size());
                } else {
                    highlight += repeat("\\ ", tok.text.size());
                    underline += repeat("\\ ", tok.text.size());
                }
            }
            if (first_token) {
                out << ",drawtext=fontfile='" << font
                    << "':fontsize=24:fontcolor=gray:x=(w-text_w)/2:y=h/2:text='" << background
                    << "':enable='between(t," << t0 << "," << t1 << ")'";
                first_token = false;
            }
            const token_result & tok = seg.tokens[j];
            const std::string tt0 = seconds(tok.t0), tt1 = seconds(tok.t1);
            out << ",drawtext=fontfile='" << font
                << "':fontsize=24:fontcolor=lightgreen:x=(w-text_w)/2+8:y=h/2:text='" << highlight
                << "':enable='between(t," << tt0 << "," << tt1 << ")'";
            out << ",drawtext=fontfile='" << font
                << "':fontsize=24:fontcolor=lightgreen:x=(w-text_w)/2+8:y=h/2+16:text='" << underline
                << "':enable='between(t," << tt0 << "," << tt1 << ")'";
        }
    }

    if (segs.empty()) {
        // An empty filter list is an ffmpeg error: silence still makes its
        // (blank) video, so the script's closing line tells the truth.
        out << "null";
    }
    out << "\"" << " -c:v libx264 -pix_fmt yuv420p -y " << video << "\n";
    out << "\n\n";
    out << echo_line("Your video has been saved to ", input_path + ".mp4") << "\n";
    out << "\n";
    out << echo_line("  ffplay ", input_path + ".mp4") << "\n";
    out << "\n";
    return true;
}
