// The addresses fetched ahead over a range of bytes: between them, every
// cache line the range touches, and nothing outside the range, at every
// start within a line. (An address every 64 bytes from the start alone
// missed the last line of a one-column tile's 544-byte q8_0 chunks, and of
// its 288-byte q4_0 ones, for about half the starts.)

#include "vorn-cpu/arch/lines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

TEST(CpuLines, EveryLineOfARangeIsNamedAtEveryStart) {
    struct range_case {
        size_t bytes;
        const char * what;
    };
    const range_case cases[] = {
        {1, "one byte"},
        {64, "one line's length"},
        {65, "a line and a byte"},
        {288, "sixteen q4_0 or iq4_nl blocks"},
        {544, "sixteen q8_0 blocks"},
        {576, "nine whole lines"},
    };
    alignas(64) static char buf[64 * 16];
    for (const range_case & rc : cases) {
        for (size_t start = 0; start < 64; start++) {
            SCOPED_TRACE(std::string(rc.what) + ", start " + std::to_string(start));
            const char * p = buf + start;
            std::set<size_t> named;
            vorn_each_line(p, rc.bytes, [&](const char * q) {
                ASSERT_GE(q, p);
                ASSERT_LT(q, p + rc.bytes);
                named.insert((size_t) (q - buf) / 64);
            });
            std::set<size_t> touched;
            for (size_t b = start; b < start + rc.bytes; b++) touched.insert(b / 64);
            EXPECT_EQ(named, touched);
        }
    }
}
