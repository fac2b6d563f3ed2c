// Plain text, WebVTT, SubRip, CSV, LRC and token score files.
#include "writers.h"

#include "../common_olvex.h"
#include "../console.h"

#include <cstdio>

// %g keeps six significant digits and drops trailing zeros: 12.50 becomes 12.5 and 1234567 becomes
// 1.23457e+06. The buffer is ample for either form.
std::string format_general(double value) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%g", value);
    return buf;
}

namespace {

// The speaker id of a segment, or an empty text when segments carry none.
std::string speaker_id(const writer_input & in, const segment_result & seg) {
    if (!has_speakers(in.params, in.pcmf32s)) {
        return std::string();
    }
    return estimate_diarization_speaker(in.pcmf32s, seg.t0, seg.t1, true);
}

// Empty exactly when speaker_id is, so a writer can put the label before the text without testing
// it.
std::string speaker_label(const writer_input & in, const segment_result & seg) {
    const std::string id = speaker_id(in, seg);
    return id.empty() ? id : "(speaker " + id + ")";
}

} // namespace

void output_txt(std::ostream & out, const writer_input & in) {
    for (const segment_result & seg : in.run.segments) {
        const std::string label = speaker_label(in, seg);
        if (!label.empty()) {
            out << label << seg.text;
        } else {
            // Only unlabelled text loses its leading spaces and tabs. A segment made of nothing
            // else gives npos, on which substr would throw, so it becomes an empty line.
            const size_t start = seg.text.find_first_not_of(" \t");
            out << (start == std::string::npos ? std::string() : seg.text.substr(start));
        }
        out << "\n";
    }
}

void output_vtt(std::ostream & out, const writer_input & in) {
    out << "WEBVTT\n\n";
    for (const segment_result & seg : in.run.segments) {
        out << to_timestamp(seg.t0) << " --> " << to_timestamp(seg.t1) << "\n";
        const std::string id = speaker_id(in, seg);
        if (!id.empty()) {
            // A voice tag left open applies to the rest of its cue, so no closing tag follows the
            // text.
            out << "<v Speaker" << id << ">";
        }
        out << seg.text << "\n\n";
    }
}

void output_srt(std::ostream & out, const writer_input & in) {
    const auto & segs = in.run.segments;
    if (segs.empty()) {
        // A SubRip file has no header: without a cue it is no subtitle file
        // at all to its readers. One empty cue at the start is.
        out << (1 + static_cast<long long>(in.params.offset_n)) << "\n"
            << to_timestamp(0, true) << " --> " << to_timestamp(0, true) << "\n\n";
        return;
    }
    for (size_t i = 0; i < segs.size(); ++i) {
        // Cues count from 1 plus the offset: the first cue with offset_n 4 is number 5. The sum is
        // made in long long so a large offset cannot overflow an int.
        out << (static_cast<long long>(i) + 1 + in.params.offset_n) << "\n";
        out << to_timestamp(segs[i].t0, true) << " --> " << to_timestamp(segs[i].t1, true) << "\n";
        out << speaker_label(in, segs[i]) << segs[i].text << "\n\n";
    }
}

void output_csv(std::ostream & out, const writer_input & in) {
    // Decided once for the whole file, so the header and every row agree on whether the speaker
    // column exists.
    const bool speakers = has_speakers(in.params, in.pcmf32s);
    out << "start,end," << (speakers ? "speaker," : "") << "text\n";
    for (const segment_result & seg : in.run.segments) {
        // Segment times are in centiseconds and the columns in milliseconds: 150 is written as
        // 1500.
        out << seg.t0 * 10 << "," << seg.t1 * 10 << ",";
        if (speakers) {
            out << speaker_id(in, seg) << ",";
        }
        out << "\"";
        // The text field is quoted, so commas and line breaks may stay as they are; a quote inside
        // it is doubled, turning a"b into a""b.
        for (char c : seg.text) {
            out << (c == '"' ? "\"\"" : std::string(1, c));
        }
        out << "\"\n";
    }
}

void output_lrc(std::ostream & out, const writer_input & in) {
    out << "[by:olvex]\n";
    for (const segment_result & seg : in.run.segments) {
        // Splits centiseconds into minutes, seconds and hundredths. 7534 gives min 1, ms 75340 -
        // 60000 = 15340, sec 15 and hundredths 34, hence [01:15.34]. Minutes are not folded into
        // hours, so 100 minutes prints as 100:00.00.
        const long long t = seg.t0;
        const long long min = t / 6000;
        const long long ms = t * 10 - min * 60000;
        const long long sec = ms / 1000;
        const long long hundredths = (ms - sec * 1000) / 10;
        char stamp[64];
        std::snprintf(stamp, sizeof(stamp), "%02lld:%02lld.%02lld", min, sec, hundredths);
        out << "[" << stamp << "]" << speaker_label(in, seg) << seg.text << "\n";
    }
}

void output_score(std::ostream & out, const writer_input & in) {
    for (const segment_result & seg : in.run.segments) {
        // Every stored token gets a line; unlike the karaoke script, nothing is filtered by token
        // id.
        for (const token_result & tok : seg.tokens) {
            out << tok.text << "\t" << format_general(tok.p) << std::endl;
        }
    }
}
