#pragma once

// Quantises the weight matrices of a model file: every two-dimensional
// ".weight" tensor (the layers' projections and the token embedding), F32,
// F16 or BF16, is converted to the chosen block type with vorn_quantize_chunk; the convolution kernels become F16 (as the
// loader reads them from a quantised file) when they are F32; everything
// else (biases, norms, embeddings of positions, the mel filter bank and the
// vocabulary) is copied unchanged, and the header's file type names the new
// weight type.

#include "vorn.h"

#include <cstdint>
#include <string>
#include <vector>

// The model file's type code of a weight type, or -1 when it has none.
int olvex_ftype_of(vorn_type type);

// Converts the model file bytes in `in` into `out`. Returns false with a
// reason in *err for a file that does not parse, a type that has no file
// code or needs an importance matrix, a matrix already of another type (a
// quantised model), a matrix whose rows are not whole blocks of the type, a
// weight that is not finite (in F16, for a kernel) or too large for the
// type's scales. `out` is only valid after true.
bool olvex_quantize_model(const std::vector<uint8_t> & in, vorn_type type, std::vector<uint8_t> & out, std::string * err);

// The same from one file into another, through a scratch file of this
// process's own beside out_path; false with *err on any failure (out_path
// and every other file are then as they were).
bool olvex_quantize_model_file(const std::string & in_path, const std::string & out_path, vorn_type type, std::string * err);
