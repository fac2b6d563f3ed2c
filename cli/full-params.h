// What a transcription run gets from the command line: the library's
// parameters made from the parsed options, with the front end's callbacks.
#pragma once

#include "console.h"
#include "olvex.h"
#include "options.h"

// The run's parameters for params; user_data (kept by the caller for the
// run) goes to the live-transcript and progress callbacks, and a result
// written to standard output (is_stdout) gets no live transcript.
olvex_full_params make_full_params(const olvex_params & params, print_user_data & user_data, bool is_stdout);
