#pragma once

// The cache lines of a range of bytes, for fetches ahead: one address a
// line is enough, and an address every 64 bytes from the range's start
// misses the line of its last bytes whenever the range starts further
// into a line than its length past whole lines leaves room for (a 544-byte
// chunk starting 40 bytes into a line ends in the tenth line, and the ninth
// address is in the ninth).

#include <cstddef>

// Calls each(q) for addresses q in [p, p + bytes) that lie, between them,
// in every 64-byte line the range touches: p and every 64 bytes after it,
// then the last byte (a line may be named twice). bytes > 0.
template <typename F>
inline __attribute__((always_inline)) void vorn_each_line(const char * p, size_t bytes, F && each) {
#pragma GCC unroll 16
    for (size_t o = 0; o < bytes; o += 64) each(p + o);
    each(p + bytes - 1);
}
