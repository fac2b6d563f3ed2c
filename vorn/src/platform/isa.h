#pragma once

// What this build was compiled for, as plain 0/1 values: the one place that
// reads the compiler's target-feature macros (besides the feature queries'
// own table, features.cpp, which reports each of them). The CPU backend's
// instruction-set folders guard their sources with these, and the GPU
// stand-in (platform/metal) chooses its context switch and its faster
// conversions by them; it lives here, below both, so that neither reaches
// into the other.

// 1 when the macro is defined as 1 (as the compilers define every target
// feature macro), 0 when it is not defined; usable in #if and in C++.
#define VORN_ARG_PLACEHOLDER_1 0,
#define VORN_SECOND_ARG(ignored, value, ...) value
#define VORN_BUILT_FOR(macro) VORN_BUILT_FOR_1(macro)
#define VORN_BUILT_FOR_1(value) VORN_BUILT_FOR_2(VORN_ARG_PLACEHOLDER_##value)
#define VORN_BUILT_FOR_2(arg_or_junk) VORN_SECOND_ARG(arg_or_junk 1, 0, 0)

#define VORN_ISA_X86_64   VORN_BUILT_FOR(__x86_64__)
#define VORN_ISA_X86      (VORN_ISA_X86_64 || VORN_BUILT_FOR(__i386__))
#define VORN_ISA_AARCH64  VORN_BUILT_FOR(__aarch64__)
#define VORN_ISA_LINUX    VORN_BUILT_FOR(__linux__)

// 64-bit Arm with its vector unit: the single-precision forms.
#define VORN_ISA_ARM_NEON (VORN_ISA_AARCH64 && VORN_BUILT_FOR(__ARM_NEON))
// ... with half-precision vector arithmetic: the half-precision forms.
#define VORN_ISA_ARM_FP16 (VORN_ISA_ARM_NEON && VORN_BUILT_FOR(__ARM_FEATURE_FP16_VECTOR_ARITHMETIC))
// 64-bit Arm's scalar half type, for single conversions.
#define VORN_ISA_ARM_HALF (VORN_ISA_AARCH64 && VORN_BUILT_FOR(__ARM_FP16_FORMAT_IEEE))
// x86 with 256-bit fused multiply-add and half conversions: its forms need all three.
#define VORN_ISA_X86_AVX2 (VORN_BUILT_FOR(__AVX2__) && VORN_BUILT_FOR(__FMA__) && VORN_BUILT_FOR(__F16C__))
// x86 half conversions alone, for single conversions.
#define VORN_ISA_X86_F16C VORN_BUILT_FOR(__F16C__)
// x86 256-bit registers with fused multiply-add, whatever else the build has.
#define VORN_ISA_X86_FMA256 (VORN_BUILT_FOR(__AVX__) && VORN_BUILT_FOR(__FMA__))
// ... with the signed 8-bit dot-product and matrix-multiply instructions: the
// quantised dot products. Elsewhere those forms compile through the NEON
// translation layer (for tests), and the table holds the portable forms.
#define VORN_ISA_ARM_DOTPROD (VORN_ISA_AARCH64 && VORN_BUILT_FOR(__ARM_FEATURE_DOTPROD))
#define VORN_ISA_ARM_I8MM    (VORN_ISA_AARCH64 && VORN_BUILT_FOR(__ARM_FEATURE_MATMUL_INT8))
#define VORN_ISA_ARM_QDOT    (VORN_ISA_ARM_NEON && VORN_ISA_ARM_DOTPROD && VORN_ISA_ARM_I8MM)
#define VORN_QDOT_ARM_FORMS (VORN_ISA_ARM_QDOT || !VORN_ISA_AARCH64)
// x86 with AVX-512 Foundation throughout (not this project's build, which
// runs the AVX-512 forms after a run-time test).
#define VORN_ISA_X86_AVX512F VORN_BUILT_FOR(__AVX512F__)
