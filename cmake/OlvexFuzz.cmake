# Fuzz targets. Each target is one source defining LLVMFuzzerTestOneInput.
# Every build compiles it with a small replay driver and runs it as a test
# over its seeds and the inputs that once broke it, so that every
# configuration (sanitizers and the Arm emulator included) checks them. A
# clang build with -DOLVEX_FUZZ=ON also makes the real libFuzzer program,
# named after the target, for fuzzing by hand or by tools/run-fuzz.sh (see
# tests/support/fuzz/README.md).
#
# olvex_add_fuzz_target(<name>
#     SOURCES <file>...              the harness and anything it needs
#     [LIBRARIES <lib>...]
#     [INCLUDE_DIRECTORIES <dir>...]
#     [SEEDS <file-or-folder>...]    replayed by the test, in order
#     [PREPARE <shell command>])     run first in the test's folder (e.g. to write
#                                    generated seeds); ${OLVEX_FUZZ_RUN} before a
#                                    program of the build runs it under the emulator
#
# The replay test is named Fuzz.<name> and labelled fuzz; a build with
# OLVEX_TEST_LABELS set makes it only when that list holds fuzz.

include_guard(GLOBAL)

option(OLVEX_FUZZ "Also build the libFuzzer programs of the fuzz targets (clang only)" OFF)
if(OLVEX_FUZZ AND (NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT VORN_SANITIZE))
    message(FATAL_ERROR "OLVEX_FUZZ needs clang and -DVORN_SANITIZE=ON (e.g. CC=clang-14 CXX=clang++-14)")
endif()

# Programs of the build run under the emulator in a cross build.
# A cache entry, so that every folder sees it whichever included this first.
string(JOIN " " olvex_fuzz_run ${CMAKE_CROSSCOMPILING_EMULATOR})
set(OLVEX_FUZZ_RUN "${olvex_fuzz_run}" CACHE INTERNAL "Runs a program of the build (under the emulator in a cross build)")

# Every libFuzzer program (and what their prepare commands run) joins the
# target fuzz-programs: what tools/run-fuzz.sh needs built.
if(OLVEX_FUZZ AND NOT TARGET fuzz-programs)
    add_custom_target(fuzz-programs)
endif()

function(olvex_add_fuzz_target name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREPARE" "SOURCES;LIBRARIES;INCLUDE_DIRECTORIES;SEEDS")
    # With the libFuzzer programs, the target's sources compile once, with
    # the fuzzer's coverage hooks, for both programs: the replay gets the
    # hooks' empty defaults from the sanitizer runtime (as every test does
    # for the library's instrumented parsers), and the harness compiled
    # twice had cost about 20 s of the address-checked build.
    set(sources ${arg_SOURCES})
    if(OLVEX_FUZZ)
        add_library(${name}-objects OBJECT ${arg_SOURCES})
        target_compile_options(${name}-objects PRIVATE -fsanitize=fuzzer-no-link)
        target_link_libraries(${name}-objects PRIVATE ${arg_LIBRARIES})
        target_include_directories(${name}-objects PRIVATE ${arg_INCLUDE_DIRECTORIES})
        set(sources $<TARGET_OBJECTS:${name}-objects>)
        add_executable(${name} ${sources})
        add_dependencies(fuzz-programs ${name})
        target_link_options(${name} PRIVATE -fsanitize=fuzzer)
        target_link_libraries(${name} PRIVATE ${arg_LIBRARIES})
        # What tools/run-fuzz.sh needs to fuzz the target: one file per target,
        # lines "program <path>", "seed <path>" (relative: to the folder the
        # prepare command ran in) and "prepare <shell command>".
        set(manifest "program $<TARGET_FILE:${name}>\n")
        foreach(seed IN LISTS arg_SEEDS)
            string(APPEND manifest "seed ${seed}\n")
        endforeach()
        if(arg_PREPARE)
            string(APPEND manifest "prepare ${arg_PREPARE}\n")
        endif()
        file(GENERATE OUTPUT ${olvex_BINARY_DIR}/fuzz-targets/${name}.txt CONTENT "${manifest}")
    endif()
    if(OLVEX_TEST_LABELS AND NOT "fuzz" IN_LIST OLVEX_TEST_LABELS)
        return()
    endif()
    # The replay driver is the same for every target: compiled once.
    if(NOT TARGET olvex_fuzz_replay_main)
        add_library(olvex_fuzz_replay_main STATIC EXCLUDE_FROM_ALL ${olvex_SOURCE_DIR}/tests/support/fuzz/replay-main.cpp)
    endif()
    set(replay ${name}-replay)
    add_executable(${replay} ${sources})
    target_link_libraries(${replay} PRIVATE olvex_fuzz_replay_main ${arg_LIBRARIES})
    target_include_directories(${replay} PRIVATE ${arg_INCLUDE_DIRECTORIES})
    add_dependencies(test-programs ${replay})
    if(arg_PREPARE)
        set(command sh -c "${arg_PREPARE} && exec ${OLVEX_FUZZ_RUN} \"$0\" \"$@\"" $<TARGET_FILE:${replay}> ${arg_SEEDS})
    else()
        # named as a target, so that a cross build runs it under the emulator
        set(command ${replay} ${arg_SEEDS})
    endif()
    add_test(NAME Fuzz.${name} COMMAND ${command} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(Fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT ${OLVEX_TEST_TIMEOUT}
                         ENVIRONMENT "VORN_NO_BACKTRACE=1;ASAN_OPTIONS=allocator_may_return_null=1")
endfunction()
