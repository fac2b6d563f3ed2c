// Placeholder for the voice-activity pre-filter, whose subsystem comes
// later. The driver calls it where it belongs; until its own source lands
// the pre-filter reports that it cannot run. This file is removed when
// vad.cpp defines it.

#include "olvex-impl.h"

bool olvex_vad(olvex_context * ctx, olvex_state * state, olvex_full_params params, const float * samples,
               int n_samples, std::vector<float> & filtered) {
    VORN_UNUSED(ctx);
    VORN_UNUSED(state);
    VORN_UNUSED(params);
    VORN_UNUSED(samples);
    VORN_UNUSED(n_samples);
    filtered.clear();
    olvex_log_internal(VORN_LOG_LEVEL_ERROR, "%s: voice-activity detection is not available in this build\n", __func__);
    return false;
}
