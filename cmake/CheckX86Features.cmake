# The x86-64 build uses AVX2, FMA and F16C everywhere. A processor without
# them would stop every test with an illegal instruction, so a native build
# checks the build machine first and says so plainly.
include_guard(GLOBAL)

function(olvex_check_x86_features)
    if(CMAKE_CROSSCOMPILING OR DEFINED CACHE{OLVEX_X86_FEATURES_OK})
        return()
    endif()
    set(probe ${CMAKE_BINARY_DIR}/CMakeFiles/x86-features.c)
    file(WRITE ${probe} [[
#include <cpuid.h>
#include <stdio.h>
/* cpuid itself, not __builtin_cpu_supports: clang 14 knows no "f16c" there. */
int main(void) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    const char * missing[3];
    int n = 0;
    unsigned ecx1 = 0, ebx7 = 0;
    if (__get_cpuid(1, &a, &b, &c, &d)) ecx1 = c;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) ebx7 = b;
    if (!(ebx7 & bit_AVX2)) missing[n++] = "AVX2";
    if (!(ecx1 & bit_FMA))  missing[n++] = "FMA";
    if (!(ecx1 & bit_F16C)) missing[n++] = "F16C";
    for (int i = 0; i < n; i++) printf("%s%s", i ? " " : "", missing[i]);
    return n;
}
]])
    try_run(run_result compile_result ${CMAKE_BINARY_DIR} ${probe}
            COMPILE_OUTPUT_VARIABLE compile_output RUN_OUTPUT_VARIABLE missing)
    if(NOT compile_result)
        message(FATAL_ERROR "Could not compile the x86 feature probe:\n${compile_output}")
    endif()
    if(NOT run_result EQUAL 0)
        message(FATAL_ERROR
            "This processor lacks ${missing}. The x86-64 build needs AVX2, FMA and F16C "
            "(Intel Haswell, AMD Zen or later). Build on such a machine, or cross-build "
            "for Arm with -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake.")
    endif()
    set(OLVEX_X86_FEATURES_OK ON CACHE INTERNAL "The build machine has AVX2, FMA and F16C")
    message(STATUS "x86 features: AVX2, FMA and F16C present")
endfunction()
