// Death tests in a fresh process (re-executed) where the program can be
// executed again, so a child never inherits another thread's held lock; the
// cross build runs under an emulator that cannot re-execute, and forks
// instead. There a child inherits what earlier tests of its batch set up
// once per process: a test whose child needs a fresh process is named in
// its program's OWN_PROCESS list (tests/CMakeLists.txt).
#pragma once

#include <gtest/gtest.h>

inline void death_style_reexec_where_possible() {
#ifdef VORN_TEST_BACKEND_DIR
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#else
    GTEST_FLAG_SET(death_test_style, "fast");
#endif
}
