// Processor feature queries: one row a feature, saying what this build was
// compiled for and, on 64-bit Arm Linux, which bit of the processor's
// capability words must also be set (a build may run on a core without an
// extension).

#include "features.h"
#include "vorn-cpu.h"
#include "platform/isa.h"

#if VORN_ISA_AARCH64 && VORN_ISA_LINUX
#include <sys/auxv.h>
#endif

namespace {

// Capability words and bits of the Linux kernel's interface.
struct cap {
    // processor_has reads every nonzero value other than 2 as AT_HWCAP, so a further capability
    // word would need its own branch there.
    int word;           // 0: none needed, 1: AT_HWCAP, 2: AT_HWCAP2
    // A mask rather than a bit index, since it is ANDed directly with the word; unsigned long
    // matches what getauxval returns.
    unsigned long bit;
};

// Word 0 skips the lookup, so a row with NONE is decided by its build condition alone.
constexpr cap NONE    = {0, 0};
// The rows name these constants on every platform, so they stand outside the platform condition;
// only 64-bit Arm Linux reads them.
constexpr cap ASIMD   = {1, 1ul << 1};
constexpr cap ASIMDHP = {1, 1ul << 10};
constexpr cap ASIMDDP = {1, 1ul << 20};
constexpr cap SVE     = {1, 1ul << 22};
// Word and bit belong together: bit 13 of AT_HWCAP reports a different extension.
constexpr cap I8MM    = {2, 1ul << 13};
constexpr cap SME     = {2, 1ul << 23};
constexpr cap SME2    = {2, 1ul << 37};

// Judges the running processor, not the build.
bool processor_has(cap c) {
#if VORN_ISA_AARCH64 && VORN_ISA_LINUX
    if (c.word != 0) {
        // For I8MM this reads AT_HWCAP2 and masks it with 0x2000. getauxval returns 0 for an entry
        // the kernel does not supply, so an unreported extension counts as absent.
        return (getauxval(c.word == 2 ? AT_HWCAP2 : AT_HWCAP) & c.bit) != 0;
    }
#endif
    (void) c;
    // Reached for NONE and on all other platforms, where the build condition alone then decides
    // the answer.
    return true;
}

// Values of the kind column, stored in the count field of each table row. The generated queries
// ignore them.
constexpr bool FLAG = false, COUNT = true;

// Both conditions must hold. A build with dot products on a core whose bit 20 is clear gives 0,
// and so does a capable core when the build left them out; in that second case the capability word
// is not even read.
int answer(bool built, cap c) {
    // The result is only ever 0 or 1, so a query returning a real vector length could not go
    // through here.
    return built && processor_has(c) ? 1 : 0;
}

} // namespace

// query, registry name, flag or count, compiled for, capability bit
#define VORN_CPU_FEATURE_LIST(X) \
    X(has_sse3,        "SSE3",        FLAG,  VORN_BUILT_FOR(__SSE3__),                                       NONE)    \
    X(has_ssse3,       "SSSE3",       FLAG,  VORN_BUILT_FOR(__SSSE3__),                                      NONE)    \
    X(has_avx,         "AVX",         FLAG,  VORN_BUILT_FOR(__AVX__),                                        NONE)    \
    X(has_avx_vnni,    "AVX_VNNI",    FLAG,  VORN_BUILT_FOR(__AVXVNNI__),                                    NONE)    \
    X(has_avx2,        "AVX2",        FLAG,  VORN_BUILT_FOR(__AVX2__),                                       NONE)    \
    X(has_f16c,        "F16C",        FLAG,  VORN_BUILT_FOR(__F16C__),                                       NONE)    \
    X(has_fma,         "FMA",         FLAG,  VORN_BUILT_FOR(__FMA__) && VORN_ISA_X86,                        NONE)    \
    X(has_bmi2,        "BMI2",        FLAG,  VORN_BUILT_FOR(__BMI2__),                                       NONE)    \
    X(has_avx512,      "AVX512",      FLAG,  VORN_BUILT_FOR(__AVX512F__),                                    NONE)    \
    X(has_avx512_vbmi, "AVX512_VBMI", FLAG,  VORN_BUILT_FOR(__AVX512VBMI__),                                 NONE)    \
    X(has_avx512_vnni, "AVX512_VNNI", FLAG,  VORN_BUILT_FOR(__AVX512VNNI__),                                 NONE)    \
    X(has_avx512_bf16, "AVX512_BF16", FLAG,  VORN_BUILT_FOR(__AVX512BF16__),                                 NONE)    \
    X(has_amx_int8,    "AMX_INT8",    FLAG,  VORN_BUILT_FOR(__AMX_INT8__),                                   NONE)    \
    X(has_neon,        "NEON",        FLAG,  VORN_ISA_ARM_NEON,                                              ASIMD)   \
    X(has_arm_fma,     "ARM_FMA",     FLAG,  VORN_BUILT_FOR(__ARM_FEATURE_FMA) && VORN_ISA_AARCH64,          ASIMD)   \
    X(has_fp16_va,     "FP16_VA",     FLAG,  VORN_ISA_ARM_FP16,                                              ASIMDHP) \
    X(has_matmul_int8, "MATMUL_INT8", FLAG,  VORN_BUILT_FOR(__ARM_FEATURE_MATMUL_INT8) && VORN_ISA_AARCH64,  I8MM)    \
    X(has_sve,         "SVE",         FLAG,  VORN_BUILT_FOR(__ARM_FEATURE_SVE),                              SVE)     \
    X(has_dotprod,     "DOTPROD",     FLAG,  VORN_BUILT_FOR(__ARM_FEATURE_DOTPROD) && VORN_ISA_AARCH64,      ASIMDDP) \
    X(get_sve_cnt,     "SVE_CNT",     COUNT, false,                                                          NONE)    \
    X(has_sme,         "SME",         FLAG,  VORN_BUILT_FOR(__ARM_FEATURE_SME),                              SME)     \
    X(has_sme2,        "SME2",        FLAG,  VORN_BUILT_FOR(__ARM_FEATURE_SME2),                             SME2)    \
    X(has_riscv_v,     "RISCV_V",     FLAG,  false,                                                          NONE)    \
    X(get_rvv_vlen,    "RVV_VLEN",    COUNT, false,                                                          NONE)    \
    X(has_vsx,         "VSX",         FLAG,  false,                                                          NONE)    \
    X(has_vxe,         "VXE",         FLAG,  false,                                                          NONE)    \
    X(has_wasm_simd,   "WASM_SIMD",   FLAG,  false,                                                          NONE)    \
    X(has_kerntiles,   "KERNTILES",   FLAG,  false,                                                          NONE)

// The two vector-length queries answer 0: neither vector extension is built in.
#define VORN_CPU_FEATURE_QUERY(fn, name, kind, built, capability) \
    int vorn_cpu_##fn(void) { return answer(built, capability); }
// Defines one function per row, the has_sse3 row becoming vorn_cpu_has_sse3. The table below
// expands the same list, so a new row yields both the query and its entry, and the order of rows
// is the order of the table.
VORN_CPU_FEATURE_LIST(VORN_CPU_FEATURE_QUERY)
#undef VORN_CPU_FEATURE_QUERY

#define VORN_CPU_FEATURE_ROW(fn, name, kind, built, capability) \
    { name, vorn_cpu_##fn, kind },
const vorn_cpu_feature vorn_cpu_features[] = {
    VORN_CPU_FEATURE_LIST(VORN_CPU_FEATURE_ROW)
};
#undef VORN_CPU_FEATURE_ROW

// Must be computed here, where the array's size is known: the header declares the array without a
// bound, so sizeof would not compile in other files. The extern declaration there also gives this
// const external linkage.
const size_t vorn_cpu_feature_count = sizeof(vorn_cpu_features) / sizeof(vorn_cpu_features[0]);
