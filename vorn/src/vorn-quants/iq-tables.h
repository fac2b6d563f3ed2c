#pragma once

// The constant tables of the codebook ("iq") formats, generated into
// iq-tables.cpp by tools/gen-iq-tables.py. Read-only process constants.
//
// Grid entries are little-endian: byte i of an entry is coordinate i of the
// lattice point, the first value of the group it encodes. A compressed entry
// holds coordinate i's level in the bit field at 2i (2-bit tables) or 3i
// (3-bit tables); grid index k is entry k of the ascending compressed table.
//
// Level maps: iq2 grids 8, 25, 43; iq1s_grid -1, 0, +1; iq3xxs_grid 4, 12,
// ..., 52, 62; iq3s_grid 1, 3, ..., 15.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NGRID_IQ1S 2048
#define IQ1S_DELTA 0.125f
#define IQ1M_DELTA 0.125f

extern const uint64_t iq2xxs_grid[256];
extern const uint64_t iq2xs_grid[512];
extern const uint64_t iq2s_grid[1024];
extern const uint32_t iq3xxs_grid[256];
extern const uint32_t iq3s_grid[512];
extern const uint64_t iq1s_grid[NGRID_IQ1S];
// iq1s_grid re-encoded for the GPU: byte i holds coordinate i + 1 in its low
// nibble and coordinate i + 4 + 1 in its high nibble.
extern const uint32_t iq1s_grid_gpu[NGRID_IQ1S];

extern const uint16_t kgrid_2bit_256[256];
extern const uint16_t kgrid_2bit_512[512];
extern const uint16_t kgrid_2bit_1024[1024];
extern const uint16_t kgrid_1bit_2048[NGRID_IQ1S];
extern const uint16_t kgrid_256[256];
extern const uint16_t kgrid_512[512];

// Entry i: i with bit 7 set when i has an odd number of set bits.
extern const uint8_t ksigns_iq2xs[128];
extern const uint8_t kmask_iq2xs[8];
// ksigns_iq2xs as byte masks: 0xff where negative, else 0x00 / 0x01.
extern const uint64_t ksigns64[128];
extern const uint64_t keven_signs_q2xs[128];

extern const int8_t kvalues_iq4nl[16];

#ifdef __cplusplus
}
#endif
