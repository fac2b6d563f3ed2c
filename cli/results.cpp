/*
 * Copies what the library holds about a finished or running transcription, and about the loaded
 * model, into plain structs. The per-segment walk does most of the work: for each segment it reads
 * times, text and turn flag, then its tokens. The whole-run snapshot calls that walk from segment
 * 0 and adds the language name and end-of-text id. Text pointers from the library are copied into
 * strings, with null turned into an empty string.
 */
#include "results.h"

#include "olvex.h"

std::vector<segment_result> collect_segments(olvex_context * ctx, int first) {
    std::vector<segment_result> out;
    const int n = olvex_full_n_segments(ctx);
    // A negative first starts at 0, and a first at or past n gives an empty result. With first 3
    // and n 5, segments 3 and 4 are returned.
    for (int i = first < 0 ? 0 : first; i < n; ++i) {
        segment_result seg;
        seg.t0 = olvex_full_get_segment_t0(ctx, i);
        seg.t1 = olvex_full_get_segment_t1(ctx, i);
        const char * text = olvex_full_get_segment_text(ctx, i);
        seg.text = text ? text : "";
        seg.speaker_turn_next = olvex_full_get_segment_speaker_turn_next(ctx, i);
        const int n_tokens = olvex_full_n_tokens(ctx, i);
        // A negative count cast to size_t would become a huge reservation and throw, so it is
        // clamped to 0.
        seg.tokens.reserve(static_cast<size_t>(n_tokens > 0 ? n_tokens : 0));
        for (int j = 0; j < n_tokens; ++j) {
            const olvex_token_data data = olvex_full_get_token_data(ctx, i, j);
            token_result tok;
            tok.id = data.id;
            const char * tok_text = olvex_full_get_token_text(ctx, i, j);
            tok.text = tok_text ? tok_text : "";
            tok.p = data.p;
            // The record holds the times the decoder gave, on the speech the
            // voice-activity filter kept; these accessors give them on the
            // input, as the segments' are (the same times without it).
            tok.t0 = olvex_full_get_token_t0(ctx, i, j);
            tok.t1 = olvex_full_get_token_t1(ctx, i, j);
            tok.t_dtw = data.t_dtw;
            seg.tokens.push_back(std::move(tok));
        }
        out.push_back(std::move(seg));
    }
    return out;
}

run_result collect_run(olvex_context * ctx) {
    run_result run;
    run.token_eot = olvex_token_eot(ctx);
    const char * lang = olvex_lang_str(olvex_full_lang_id(ctx));
    run.language = lang ? lang : "";
    run.segments = collect_segments(ctx, 0);
    return run;
}

model_info collect_model_info(olvex_context * ctx) {
    model_info m;
    const char * info = olvex_print_system_info();
    m.system_info = info ? info : "";
    const char * type = olvex_model_type_readable(ctx);
    m.type = type ? type : "";
    // The library answers with an integer; any nonzero value counts as true.
    m.multilingual = olvex_is_multilingual(ctx) != 0;
    m.n_vocab = olvex_model_n_vocab(ctx);
    m.audio_ctx = olvex_model_n_audio_ctx(ctx);
    m.audio_state = olvex_model_n_audio_state(ctx);
    m.audio_head = olvex_model_n_audio_head(ctx);
    m.audio_layer = olvex_model_n_audio_layer(ctx);
    m.text_ctx = olvex_model_n_text_ctx(ctx);
    m.text_state = olvex_model_n_text_state(ctx);
    m.text_head = olvex_model_n_text_head(ctx);
    m.text_layer = olvex_model_n_text_layer(ctx);
    m.n_mels = olvex_model_n_mels(ctx);
    m.ftype = olvex_model_ftype(ctx);
    return m;
}
