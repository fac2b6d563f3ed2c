// Fuzz builds only: SIMDe's portable NEON layer rejects, under clang, the
// whole-width widening shift vshll_n_u16(x, 16) that real NEON accepts and
// that the tensor library uses. Included first, this keeps hedley's
// argument-range diagnostics empty for the rest of each unit.
#pragma once
#include <simde/hedley.h>
#undef HEDLEY_REQUIRE_MSG
#define HEDLEY_REQUIRE_MSG(expr, msg)
