# Test programs. Every suite builds its GoogleTest programs through
# olvex_add_gtest(), so that they all get the same GoogleTest, the same
# compile-time savings, the same per-test timeouts and the labels the test
# script selects by:
#
#   threaded  the test runs code on several threads; the ThreadSanitizer
#             build compiles and runs only these
#   heavy     the test takes long (whole-model runs); it gets a longer
#             timeout, starts before the short tests of a parallel run, and
#             is left out under the Arm emulator and ThreadSanitizer
#   variant   a heavy whole-model run that repeats a transcription on another
#             backend, weight format or weight layout; the sanitizer builds
#             leave it out, since the kernels and buffers it reaches are each
#             tested directly there by the suites under tests/vorn/
#
# olvex_add_gtest(<name>
#     SOURCES <file>...              test sources, each declaring tests
#     [SUPPORT <file>...]            shared sources without tests, compiled once
#     [THREADED <path>...]           sources (or folders, ending in /) labelled threaded
#     [HEAVY <path>...]              sources (or folders, ending in /) labelled heavy
#     [VARIANT <path>...]            sources labelled variant (and heavy)
#     [LABELS <label>...]            labels for every test of the suite
#     [LIBRARIES <lib>...]           linked to the test programs
#     [INCLUDE_DIRECTORIES <dir>...]
#     [COMPILE_DEFINITIONS <def>...]
#     [ENVIRONMENT <VAR=value>...]   set for every test
#     [DEPENDS <target>...]          built before the tests run (helper libraries, data)
#     [NO_UNITY <path>...]           sources that cannot share a unity file
#     [OWN_PROCESS <pattern>...]     GoogleTest filters of tests that must start
#                                    their process (see OLVEX_TEST_BATCHED)
#     [APART <pattern>...])          filters of tests that share a process only
#                                    with the other tests of their filter
#
# Paths in THREADED, HEAVY and NO_UNITY are relative to the calling folder
# and must each name at least one of SOURCES, so that a renamed file cannot
# silently lose its label. Sources with the same set of labels form one
# program: <name> for the unlabelled ones, <name>_threaded, <name>_heavy,
# <name>_heavy_threaded, <name>_heavy_variant. The variable <name>_PROGRAMS in
# the caller's scope lists the programs made. A build with OLVEX_TEST_LABELS
# set makes only the programs that carry one of those labels, and one with
# OLVEX_TEST_SKIP_LABELS set makes none that carries one of those: a
# configuration compiles no test it would not run.
#
# Every program joins the target `test-programs`, which the test script
# builds in the checking configurations.
#
# Each test runs in a process of its own, as CTest test <Suite>.<Name>. A
# build with OLVEX_TEST_BATCHED on runs each program instead as a few
# processes, CTest tests <program>.batchNN, each one of GoogleTest's shards:
# under the sanitizers and the emulator starting a process costs about a
# tenth of a second, and the first run of the code every test shares (the
# emulator's translation, the runtime's set-up and its leak scan at exit)
# more, which together made up a third to half of those test steps. Each
# batch writes its results to <build>/test-results/<program>.batchNN.xml,
# which the test script counts and names tests by. Tests matching OWN_PROCESS
# still get a process each: they check what a process sets up once, such as
# the backend registry's list of devices. Tests matching an APART filter run
# in batches of their own (two shards per filter): they need what a process
# sets up once to be set up their way, such as the GPU stand-in's device in
# that list, and agree among themselves.

include_guard(GLOBAL)
include(GoogleTest)

set(OLVEX_TEST_LABELS "" CACHE STRING
    "Build only the test programs carrying one of these labels (a ;-list); empty builds every one")
set(OLVEX_TEST_SKIP_LABELS "" CACHE STRING
    "Build none of the test programs carrying one of these labels (a ;-list)")
# Sanitizers and the emulator run the same test several times slower.
if(VORN_SANITIZE OR VORN_TSAN OR CMAKE_CROSSCOMPILING)
    set(OLVEX_TEST_TIMEOUT 300 CACHE STRING "Seconds a test may run")
else()
    set(OLVEX_TEST_TIMEOUT 180 CACHE STRING "Seconds a test may run")
endif()
set(OLVEX_HEAVY_TEST_TIMEOUT 600 CACHE STRING "Seconds a test labelled heavy may run")
option(OLVEX_TEST_UNITY "Compile each test program's sources as a few unity files" ON)
option(OLVEX_TEST_BATCHED "Run each test program as a few processes of many tests, not one process per test" OFF)
set(OLVEX_TEST_BATCH_SOURCES 2 CACHE STRING "Test sources per batch process (OLVEX_TEST_BATCHED)")
set(OLVEX_TEST_UNITY_BATCH 8 CACHE STRING "Test sources per unity file")
option(OLVEX_GTEST_FROM_SOURCE "Build GoogleTest from /usr/src/googletest even where the prebuilt one fits" OFF)

# Precompiling the GoogleTest header saves parsing it in every unity file;
# ccache, without extra settings, would stop caching those files, so the
# header is left alone when the compiler runs through ccache.
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set(olvex_pch_default OFF)
else()
    set(olvex_pch_default ON)
endif()
option(OLVEX_TEST_PCH "Precompile the GoogleTest header for test programs" ${olvex_pch_default})

# GoogleTest. Debian's prebuilt libraries suit the host build and the
# AddressSanitizer one (ASan checks our code; GoogleTest needs no
# instrumentation for that). The cross build needs an Arm copy, and
# ThreadSanitizer must see every synchronisation GoogleTest does, so those
# build it from Debian's source package, once per build folder.
if(CMAKE_CROSSCOMPILING OR VORN_TSAN OR OLVEX_GTEST_FROM_SOURCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    message(STATUS "GoogleTest: built from /usr/src/googletest")
else()
    find_package(GTest CONFIG REQUIRED)
    message(STATUS "GoogleTest: prebuilt, ${GTest_DIR}")
endif()

if(NOT TARGET test-programs)
    add_custom_target(test-programs)
endif()

# Whether this build makes a test program with these labels: one of
# OLVEX_TEST_LABELS when that is set, and none of OLVEX_TEST_SKIP_LABELS.
function(olvex_test_labels_wanted out labels)
    set(wanted TRUE)
    if(OLVEX_TEST_LABELS)
        set(wanted FALSE)
        foreach(label ${OLVEX_TEST_LABELS})
            if(label IN_LIST labels)
                set(wanted TRUE)
            endif()
        endforeach()
    endif()
    foreach(label ${OLVEX_TEST_SKIP_LABELS})
        if(label IN_LIST labels)
            set(wanted FALSE)
        endif()
    endforeach()
    set(${out} ${wanted} PARENT_SCOPE)
endfunction()

# Source paths matching one pattern list (files or folders ending in /).
function(olvex_match_sources out what sources)
    set(matched)
    foreach(pattern ${ARGN})
        set(hit FALSE)
        foreach(src ${sources})
            file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${src})
            if(pattern MATCHES "/$")
                string(FIND "${rel}" "${pattern}" at)
                if(at EQUAL 0)
                    list(APPEND matched ${src})
                    set(hit TRUE)
                endif()
            elseif(rel STREQUAL pattern)
                list(APPEND matched ${src})
                set(hit TRUE)
            endif()
        endforeach()
        if(NOT hit)
            message(FATAL_ERROR "${what} '${pattern}' names none of the test sources in ${CMAKE_CURRENT_SOURCE_DIR}")
        endif()
    endforeach()
    set(${out} ${matched} PARENT_SCOPE)
endfunction()

function(olvex_add_gtest name)
    cmake_parse_arguments(PARSE_ARGV 1 arg ""
        ""
        "SOURCES;SUPPORT;THREADED;HEAVY;VARIANT;LABELS;LIBRARIES;INCLUDE_DIRECTORIES;COMPILE_DEFINITIONS;ENVIRONMENT;DEPENDS;NO_UNITY;OPTIMISED;OWN_PROCESS;APART")
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "olvex_add_gtest(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
    endif()
    if(NOT arg_SOURCES)
        message(FATAL_ERROR "olvex_add_gtest(${name}): no SOURCES")
    endif()

    set(sources)
    foreach(src ${arg_SOURCES})
        get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
        list(APPEND sources ${abs})
    endforeach()
    olvex_match_sources(threaded "THREADED" "${sources}" ${arg_THREADED})
    olvex_match_sources(heavy "HEAVY" "${sources}" ${arg_HEAVY})
    olvex_match_sources(variant "VARIANT" "${sources}" ${arg_VARIANT})
    list(APPEND heavy ${variant})
    olvex_match_sources(no_unity "NO_UNITY" "${sources}" ${arg_NO_UNITY})
    olvex_match_sources(optimised "OPTIMISED" "${sources}" ${arg_OPTIMISED})
    olvex_test_optimised_sources("${optimised}")

    # One program per set of labels.
    # Group keys are the program name's suffix; "base" stands for none.
    set(groups)
    foreach(src ${sources})
        set(group "")
        if(src IN_LIST heavy)
            string(APPEND group "_heavy")
        endif()
        if(src IN_LIST threaded)
            string(APPEND group "_threaded")
        endif()
        if(src IN_LIST variant)
            string(APPEND group "_variant")
        endif()
        if(group STREQUAL "")
            set(group base)
        endif()
        list(APPEND group_${group}_sources ${src})
        if(NOT group IN_LIST groups)
            list(APPEND groups ${group})
        endif()
    endforeach()

    set(programs)
    set(support_lib)
    foreach(group IN LISTS groups)
        set(labels ${arg_LABELS})
        if(group MATCHES "_heavy")
            list(APPEND labels heavy)
            set(timeout ${OLVEX_HEAVY_TEST_TIMEOUT})
        else()
            set(timeout ${OLVEX_TEST_TIMEOUT})
        endif()
        if(group MATCHES "_threaded")
            list(APPEND labels threaded)
        endif()
        if(group MATCHES "_variant")
            list(APPEND labels variant)
        endif()

        olvex_test_labels_wanted(wanted "${labels}")
        if(NOT wanted)
            continue()
        endif()

        # Shared sources without tests: one static library for all programs.
        if(arg_SUPPORT AND NOT support_lib)
            set(support_lib ${name}_support)
            add_library(${support_lib} STATIC ${arg_SUPPORT})
            target_include_directories(${support_lib} PUBLIC ${arg_INCLUDE_DIRECTORIES})
            target_compile_definitions(${support_lib} PUBLIC ${arg_COMPILE_DEFINITIONS})
            target_link_libraries(${support_lib} PUBLIC ${arg_LIBRARIES} GTest::gtest)
            olvex_test_compile_options(${support_lib})
            target_compile_options(${support_lib} PRIVATE $<$<CONFIG:RelWithDebInfo,Debug>:-O1>)
        endif()

        if(group STREQUAL "base")
            set(program ${name})
        else()
            set(program ${name}${group})
        endif()
        add_executable(${program} ${group_${group}_sources})
        target_include_directories(${program} PRIVATE ${arg_INCLUDE_DIRECTORIES})
        target_compile_definitions(${program} PRIVATE ${arg_COMPILE_DEFINITIONS})
        target_link_libraries(${program} PRIVATE ${support_lib} ${arg_LIBRARIES} GTest::gtest GTest::gtest_main)
        olvex_test_compile_options(${program})
        if(OLVEX_TEST_UNITY)
            olvex_test_unity_groups(${program} "${group_${group}_sources}" "${no_unity}")
        endif()
        if(OLVEX_TEST_PCH)
            olvex_test_pch_donor(donor)
            target_precompile_headers(${program} REUSE_FROM ${donor})
        endif()
        if(arg_DEPENDS)
            add_dependencies(${program} ${arg_DEPENDS})
        endif()
        add_dependencies(test-programs ${program})

        set(properties)
        if(labels)
            string(APPEND properties " LABELS [==[${labels}]==]")
        endif()
        # CTest starts the costliest tests first: the long ones then run
        # beside the many short ones instead of alone at the end.
        if("heavy" IN_LIST labels)
            string(APPEND properties " COST 1000")
        endif()
        if(OLVEX_TEST_BATCHED)
            list(LENGTH group_${group}_sources n_sources)
            olvex_add_test_batches(${program} ${n_sources} ${timeout} "${properties}" "${arg_ENVIRONMENT}"
                                   "${arg_OWN_PROCESS}" "${arg_APART}")
        else()
            olvex_discover_tests(${program} ${program} "" ${timeout} "${properties}" "${arg_ENVIRONMENT}")
        endif()
        list(APPEND programs ${program})
    endforeach()
    set(${name}_PROGRAMS ${programs} PARENT_SCOPE)
endfunction()

# Test code needs at most line tables (olvex_test_debug below). In the sanitizer
# build the library keeps both sanitizers, while the tests keep
# AddressSanitizer only: the undefined-behaviour checks are there for the
# library's arithmetic, and on GoogleTest's expanded assertions they cost
# more compile time than the address checks and the optimiser together.
# Outside the emulator (the host and both sanitizer builds) the test code
# compiles unoptimised: the tests spend their time in the library, which
# keeps its own flags, and the optimiser over GoogleTest's assertions was
# most of their compile time (clang with address checks: four fifths; with
# thread checks about 240 -> 89 CPU-s, its test step no slower; the host's
# GCC: 559 -> 483 CPU-s for the test programs, no change in the test step
# beyond the machine's noise). Under the emulator every instruction of the
# test code costs many times more, so there it is optimised for debugging
# (-Og): unoptimised, the Arm test programs compiled in about 85 CPU-s less
# and the test step took 60 s longer on two cores; at -O1 its largest dozen
# unity files took 112 CPU-s against 78 at -Og, and the test step ran no
# faster (two cores: 239 s against 219 s, 404 against 428 CPU-s, within
# the machine's noise). The few sources whose tests
# spend their time in their own arithmetic (a reference transform, millions
# of random draws) are named OPTIMISED; they and the suite's support library
# keep -O1 everywhere.
if(CMAKE_CROSSCOMPILING)
    set(olvex_test_opt -Og)
else()
    set(olvex_test_opt -O0)
endif()
# Line tables in test code serve a sanitizer's report, which names the test's
# frames by file and line. Elsewhere nothing reads them: the tests run with
# VORN_NO_BACKTRACE (no debugger is started on a fatal error) and name their
# failures by __FILE__ and __LINE__. Without them the host's test programs
# compile in about 15 % less time (olvex_tests' largest unity file, GCC -O0:
# 21.7 against 18.4 CPU-s).
if(VORN_SANITIZE OR VORN_TSAN)
    set(olvex_test_debug -g1)
else()
    set(olvex_test_debug -g0)
endif()

function(olvex_test_compile_options target)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Debug>:${olvex_test_opt} ${olvex_test_debug}>)
    if(VORN_SANITIZE)
        target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
    endif()
endfunction()

# Every test program of the build takes one precompiled header, made by a
# target of its own with the test code's flags and nothing else: a header
# made by a suite's program would carry that suite's definitions, which
# GCC and clang refuse in a program that lacks them, so each suite had
# compiled the same header again (six times in the host build, five
# seconds each).
function(olvex_test_pch_donor out)
    set(donor olvex_test_pch)
    if(NOT TARGET ${donor})
        set(source ${CMAKE_BINARY_DIR}/olvex-test-pch.cpp)
        file(WRITE ${source} "// The test programs' precompiled header is made with this empty file.\n")
        add_library(${donor} OBJECT EXCLUDE_FROM_ALL ${source})
        target_link_libraries(${donor} PRIVATE GTest::gtest)
        olvex_test_compile_options(${donor})
        target_precompile_headers(${donor} PRIVATE
            <gtest/gtest.h> <cmath> <cstdint> <cstring> <functional> <memory> <string> <vector>)
    endif()
    set(${out} ${donor} PARENT_SCOPE)
endfunction()

# An optimised source cannot take the test programs' unoptimised precompiled
# header (clang refuses a header built with another optimisation level).
# CMake leaves a source with options of its own out of its unity file, so
# the other files keep the batches they have in every build.
function(olvex_test_optimised_sources sources)
    if(NOT olvex_test_opt STREQUAL "-O1" AND sources)
        set_source_files_properties(${sources} PROPERTIES
            COMPILE_OPTIONS $<$<CONFIG:RelWithDebInfo,Debug>:-O1>
            SKIP_PRECOMPILE_HEADERS ON)
    endif()
endfunction()

# Unity files join the sources of one folder only (files of a folder tend to
# share their helpers' names and namespaces less than they share headers),
# in groups of about OLVEX_TEST_UNITY_BATCH. Sources in `apart` compile alone.
function(olvex_test_unity_groups program sources apart)
    set(folders)
    foreach(src ${sources})
        if(src IN_LIST apart)
            continue()
        endif()
        get_filename_component(dir ${src} DIRECTORY)
        file(RELATIVE_PATH dir ${CMAKE_CURRENT_SOURCE_DIR} ${dir})
        string(MAKE_C_IDENTIFIER "dir_${dir}" key)
        list(APPEND folder_${key} ${src})
        if(NOT key IN_LIST folders)
            list(APPEND folders ${key})
        endif()
    endforeach()
    foreach(key ${folders})
        list(LENGTH folder_${key} n)
        math(EXPR n_groups "(${n} + ${OLVEX_TEST_UNITY_BATCH} - 1) / ${OLVEX_TEST_UNITY_BATCH}")
        set(i 0)
        foreach(src ${folder_${key}})
            math(EXPR g "${i} * ${n_groups} / ${n}")
            set_source_files_properties(${src} PROPERTIES UNITY_GROUP "${key}_${g}")
            math(EXPR i "${i} + 1")
        endforeach()
    endforeach()
    set_target_properties(${program} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    # Tests with fixtures in an anonymous namespace warn once their file is
    # included into a unity file; compiled alone they would not.
    target_compile_options(${program} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# Every test of PROGRAM matching FILTER (all when empty) as a CTest test of
# its own, listed when CTest runs. A script CTest includes after that listing
# gives them PROPERTIES and ENVIRONMENT (list values do not pass through the
# discovery's own property arguments); LIST names the variable that listing
# fills.
function(olvex_discover_tests program list filter timeout properties environment)
    set(filter_args)
    if(filter)
        set(filter_args TEST_FILTER ${filter})
    endif()
    gtest_discover_tests(${program} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
        TEST_LIST ${list}_TESTS PROPERTIES TIMEOUT ${timeout} ${filter_args})
    if(environment)
        string(APPEND properties " ENVIRONMENT [==[${environment}]==]")
    endif()
    if(properties)
        set(script ${CMAKE_CURRENT_BINARY_DIR}/${list}_properties.cmake)
        file(WRITE ${script}
            "if(${list}_TESTS)\n"
            "    set_tests_properties(\${${list}_TESTS} PROPERTIES${properties})\n"
            "endif()\n")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
    endif()
endfunction()

# PROGRAM as GoogleTest shards, one per OLVEX_TEST_BATCH_SOURCES of its
# N_SOURCES sources (shards split a program's tests round-robin, so the slow
# tests of one file spread out); the tests matching OWN_PROCESS apart, one
# process each; the others matching each APART filter in two shards of their
# own.
# A batch may run as long as all its tests together could.
function(olvex_add_test_batches program n_sources timeout properties environment own_process apart)
    math(EXPR n_batches "(${n_sources} + ${OLVEX_TEST_BATCH_SOURCES} - 1) / ${OLVEX_TEST_BATCH_SOURCES}")
    set(rest ${own_process} ${apart})
    set(filter "*")
    if(rest)
        list(JOIN rest ":" rest_filter)
        set(filter "-${rest_filter}")
    endif()
    if(own_process)
        list(JOIN own_process ":" own_filter)
        olvex_discover_tests(${program} ${program}_own_process "${own_filter}" ${timeout} "${properties}"
                             "${environment}")
    endif()
    set(first 0)
    olvex_add_shards(${program} "${filter}" ${first} ${n_batches} ${timeout} "${properties}" "${environment}")
    math(EXPR first "${first} + ${n_batches}")
    foreach(pattern IN LISTS apart)
        set(apart_filter ${pattern})
        if(own_process)
            set(apart_filter "${pattern}-${own_filter}")
        endif()
        olvex_add_shards(${program} "${apart_filter}" ${first} 2 ${timeout} "${properties}" "${environment}")
        math(EXPR first "${first} + 2")
    endforeach()
endfunction()

# N GoogleTest shards of PROGRAM's tests matching FILTER, as CTest tests
# <program>.batchNN numbered from FIRST.
function(olvex_add_shards program filter first n timeout properties environment)
    set(results ${CMAKE_BINARY_DIR}/test-results)
    math(EXPR last "${n} - 1")
    math(EXPR batch_timeout "${timeout} * 3")
    foreach(i RANGE ${last})
        math(EXPR number "${first} + ${i}")
        if(number LESS 10)
            set(name ${program}.batch0${number})
        else()
            set(name ${program}.batch${number})
        endif()
        add_test(NAME ${name}
                 COMMAND ${program} --gtest_filter=${filter} --gtest_output=xml:${results}/${name}.xml)
        set_tests_properties(${name} PROPERTIES TIMEOUT ${batch_timeout}
            ENVIRONMENT "${environment};GTEST_TOTAL_SHARDS=${n};GTEST_SHARD_INDEX=${i}")
        if(properties)
            cmake_language(EVAL CODE "set_tests_properties(${name} PROPERTIES${properties})")
        endif()
    endforeach()
endfunction()
