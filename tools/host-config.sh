# Sourced by tools/setup-and-run.sh and tools/run-tests.sh: the host build's
# configuration, stated once, so that the tests reuse what the set-up built
# instead of compiling the libraries again with other flags. Line tables
# (-g1) are all a backtrace or a sanitizer report needs, and compile faster
# than full debug information.
host_config=(
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
    -DVORN_SANITIZE=OFF -DVORN_TSAN=OFF
    -DOLVEX_TEST_LABELS= -DOLVEX_TEST_SKIP_LABELS=
    -DVORN_BUILD_BENCH=ON
)
