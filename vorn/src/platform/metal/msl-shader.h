#pragma once

// What the shader text compiled as C++ includes, after every other header:
// the language's library and its address-space words.

#include "msl.h"

#define device
#define constant const
#define thread
#define threadgroup
#define kernel
