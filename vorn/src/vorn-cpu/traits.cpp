// Per-type CPU routines (row producers, dot products and their partner
// types), the plain row conversions and the processor feature queries.

#include "cpu-impl.h"
#include "simd.h"
#include "vec.h"

#if defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#endif

// ---------------------------------------------------------------- row conversions

void vorn_cpu_fp32_to_fp32(const float * x, float * y, int64_t n) {
    if (n > 0) {
        memcpy(y, x, (size_t) n * sizeof(float));
    }
}

void vorn_cpu_fp32_to_i32(const float * x, int32_t * y, int64_t n) {
    for (int64_t i = 0; i < n; i++) {
        y[i] = vorn_f32_to_i32_sat(x[i]);
    }
}

void vorn_cpu_fp32_to_fp16(const float * x, vorn_fp16_t * y, int64_t n) {
    int64_t i = 0;
#if defined(__F16C__) && defined(__AVX2__)
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT);
        // The hardware keeps NaN payloads; every NaN here becomes 0x7E00 with its sign.
        const __m256 nan = _mm256_cmp_ps(v, v, _CMP_UNORD_Q);
        if (_mm256_movemask_ps(nan) != 0) {
            const __m128i sign = _mm_and_si128(_mm_packs_epi32(
                _mm256_castsi256_si128(_mm256_srai_epi32(_mm256_castps_si256(v), 16)),
                _mm256_extracti128_si256(_mm256_srai_epi32(_mm256_castps_si256(v), 16), 1)), _mm_set1_epi16((short) 0x8000));
            const __m128i qnan = _mm_or_si128(sign, _mm_set1_epi16(0x7e00));
            const __m128i m = _mm_packs_epi32(_mm256_castsi256_si128(_mm256_castps_si256(nan)),
                                              _mm256_extracti128_si256(_mm256_castps_si256(nan), 1));
            h = _mm_blendv_epi8(h, qnan, m);
        }
        _mm_storeu_si128((__m128i *) (y + i), h);
    }
#elif defined(__ARM_NEON) && defined(__aarch64__)
    for (; i + 4 <= n; i += 4) {
        const float32x4_t v = vld1q_f32(x + i);
        uint16x4_t h = vreinterpret_u16_f16(vcvt_f16_f32(v));
        const uint16x4_t nan = vmovn_u32(vmvnq_u32(vceqq_f32(v, v)));
        const uint16x4_t sign = vand_u16(vshrn_n_u32(vreinterpretq_u32_f32(v), 16), vdup_n_u16(0x8000));
        h = vbsl_u16(nan, vorr_u16(sign, vdup_n_u16(0x7e00)), h);
        vst1_u16(y + i, h);
    }
#endif
    for (; i < n; i++) {
        y[i] = vorn_cpu_f32_to_f16(x[i]);
    }
}

void vorn_cpu_fp16_to_fp32(const vorn_fp16_t * x, float * y, int64_t n) {
    int64_t i = 0;
#if defined(__F16C__)
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(y + i, _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (x + i))));
    }
#elif defined(__ARM_NEON) && defined(__aarch64__)
    for (; i + 4 <= n; i += 4) {
        vst1q_f32(y + i, vcvt_f32_f16(vreinterpret_f16_u16(vld1_u16(x + i))));
    }
#endif
    for (; i < n; i++) {
        y[i] = vorn_cpu_f16_to_f32(x[i]);
    }
}

void vorn_cpu_fp32_to_bf16(const float * x, vorn_bf16_t * y, int64_t n) {
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const uint32x4_t w = vreinterpretq_u32_f32(vld1q_f32(x + i));
        const uint32x4_t odd = vandq_u32(vshrq_n_u32(w, 16), vdupq_n_u32(1));
        const uint32x4_t rounded = vshrq_n_u32(vaddq_u32(vaddq_u32(w, vdupq_n_u32(0x7fff)), odd), 16);
        const uint32x4_t quiet = vorrq_u32(vshrq_n_u32(w, 16), vdupq_n_u32(0x40));
        const uint32x4_t nan = vcgtq_u32(vandq_u32(w, vdupq_n_u32(0x7fffffffu)), vdupq_n_u32(0x7f800000u));
        vst1_u16((uint16_t *) (y + i), vmovn_u32(vbslq_u32(nan, quiet, rounded)));
    }
    for (; i < n; i++) {
        y[i] = vorn_cpu_f32_to_bf16(x[i]);
    }
}

void vorn_cpu_bf16_to_fp32(const vorn_bf16_t * x, float * y, int64_t n) {
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        vst1q_f32(y + i, vreinterpretq_f32_u32(vshll_n_u16(vld1_u16((const uint16_t *) (x + i)), 16)));
    }
    for (; i < n; i++) {
        y[i] = vorn_cpu_bf16_to_f32(x[i]);
    }
}

// ---------------------------------------------------------------- type traits

static void vorn_from_float_fp16(const float * x, void * y, int64_t n) { vorn_cpu_fp32_to_fp16(x, (vorn_fp16_t *) y, n); }
static void vorn_from_float_bf16(const float * x, void * y, int64_t n) { vorn_cpu_fp32_to_bf16(x, (vorn_bf16_t *) y, n); }
static void vorn_from_float_fp32(const float * x, void * y, int64_t n) { vorn_cpu_fp32_to_fp32(x, (float *) y, n); }
static void vorn_from_float_i32 (const float * x, void * y, int64_t n) { vorn_cpu_fp32_to_i32(x, (int32_t *) y, n); }

// Quantised rows name their partner types now; their routines arrive with
// the quantised kernels and stay null until then.
static const struct vorn_type_traits_cpu type_traits_cpu[VORN_TYPE_COUNT] = {
    /* F32     */ { vorn_from_float_fp32, vorn_vec_dot_f32,  VORN_TYPE_F32,  1 },
    /* F16     */ { vorn_from_float_fp16, vorn_vec_dot_f16,  VORN_TYPE_F16,  1 },
    /* Q4_0    */ { nullptr, nullptr, VORN_TYPE_Q8_0, 2 },
    /* Q4_1    */ { nullptr, nullptr, VORN_TYPE_Q8_1, 2 },
    /* 4       */ { nullptr, nullptr, VORN_TYPE_F32,  0 },
    /* 5       */ { nullptr, nullptr, VORN_TYPE_F32,  0 },
    /* Q5_0    */ { nullptr, nullptr, VORN_TYPE_Q8_0, 1 },
    /* Q5_1    */ { nullptr, nullptr, VORN_TYPE_Q8_1, 1 },
    /* Q8_0    */ { nullptr, nullptr, VORN_TYPE_Q8_0, 2 },
    /* Q8_1    */ { nullptr, nullptr, VORN_TYPE_Q8_1, 1 },
    /* Q2_K    */ { nullptr, nullptr, VORN_TYPE_Q8_K, 1 },
    /* Q3_K    */ { nullptr, nullptr, VORN_TYPE_Q8_K, 1 },
    /* Q4_K    */ { nullptr, nullptr, VORN_TYPE_Q8_K, 2 },
    /* Q5_K    */ { nullptr, nullptr, VORN_TYPE_Q8_K, 1 },
    /* Q6_K    */ { nullptr, nullptr, VORN_TYPE_Q8_K, 2 },
    /* Q8_K    */ { nullptr, nullptr, VORN_TYPE_F32,  0 },
    /* IQ2_XXS */ { nullptr, nullptr, VORN_TYPE_Q8_K, 1 },
    /* IQ2_XS  */ { nullptr, nullptr, VORN_TYPE_Q8_K, 1 },
    /* IQ3_XXS */ { nullptr, nullptr, VORN_TYPE_Q8_K, 1 },
    /* IQ1_S   */ { nullptr, nullptr, VORN_TYPE_Q8_K, 1 },
    /* IQ4_NL  */ { nullptr, nullptr, VORN_TYPE_Q8_0, 1 },
    /* IQ3_S   */ { nullptr, nullptr, VORN_TYPE_Q8_K, 1 },
    /* IQ2_S   */ { nullptr, nullptr, VORN_TYPE_Q8_K, 1 },
    /* IQ4_XS  */ { nullptr, nullptr, VORN_TYPE_Q8_K, 1 },
    /* I8      */ { nullptr, nullptr, VORN_TYPE_F32,  0 },
    /* I16     */ { nullptr, nullptr, VORN_TYPE_F32,  0 },
    /* I32     */ { vorn_from_float_i32, nullptr, VORN_TYPE_F32, 0 },
    /* I64     */ { nullptr, nullptr, VORN_TYPE_F32,  0 },
    /* F64     */ { nullptr, nullptr, VORN_TYPE_F32,  0 },
    /* IQ1_M   */ { nullptr, nullptr, VORN_TYPE_Q8_K, 1 },
    /* BF16    */ { vorn_from_float_bf16, vorn_vec_dot_bf16, VORN_TYPE_BF16, 1 },
    /* 31      */ { nullptr, nullptr, VORN_TYPE_F32,  0 },
    /* 32      */ { nullptr, nullptr, VORN_TYPE_F32,  0 },
    /* 33      */ { nullptr, nullptr, VORN_TYPE_F32,  0 },
    /* TQ1_0   */ { nullptr, nullptr, VORN_TYPE_Q8_K, 1 },
    /* TQ2_0   */ { nullptr, nullptr, VORN_TYPE_Q8_K, 1 },
    /* 36      */ { nullptr, nullptr, VORN_TYPE_F32,  0 },
    /* 37      */ { nullptr, nullptr, VORN_TYPE_F32,  0 },
    /* 38      */ { nullptr, nullptr, VORN_TYPE_F32,  0 },
    /* MXFP4   */ { nullptr, nullptr, VORN_TYPE_Q8_0, 1 },
    /* NVFP4   */ { nullptr, nullptr, VORN_TYPE_Q8_0, 1 },
    /* Q1_0    */ { nullptr, nullptr, VORN_TYPE_Q8_0, 1 },
    /* Q2_0    */ { nullptr, nullptr, VORN_TYPE_Q8_0, 1 },
};

const struct vorn_type_traits_cpu * vorn_get_type_traits_cpu(enum vorn_type type) {
    return &type_traits_cpu[type];
}

// ---------------------------------------------------------------- feature queries

// Each answers for what this build was compiled for; the Arm ones also ask
// the processor, since a build may run on a core without an extension.
#if defined(__aarch64__) && defined(__linux__)
static bool vorn_hwcap(unsigned long cap, int which) {
    const unsigned long bits = getauxval(which == 2 ? AT_HWCAP2 : AT_HWCAP);
    return (bits & cap) != 0;
}
#define VORN_HWCAP(name)  vorn_hwcap(HWCAP_##name, 1)
#define VORN_HWCAP2(name) vorn_hwcap(HWCAP2_##name, 2)
#else
#define VORN_HWCAP(name)  true
#define VORN_HWCAP2(name) true
#endif

int vorn_cpu_has_sse3(void) {
#if defined(__SSE3__)
    return 1;
#else
    return 0;
#endif
}

int vorn_cpu_has_ssse3(void) {
#if defined(__SSSE3__)
    return 1;
#else
    return 0;
#endif
}

int vorn_cpu_has_avx(void) {
#if defined(__AVX__)
    return 1;
#else
    return 0;
#endif
}

int vorn_cpu_has_avx_vnni(void) {
#if defined(__AVXVNNI__)
    return 1;
#else
    return 0;
#endif
}

int vorn_cpu_has_avx2(void) {
#if defined(__AVX2__)
    return 1;
#else
    return 0;
#endif
}

int vorn_cpu_has_bmi2(void) {
#if defined(__BMI2__)
    return 1;
#else
    return 0;
#endif
}

int vorn_cpu_has_f16c(void) {
#if defined(__F16C__)
    return 1;
#else
    return 0;
#endif
}

int vorn_cpu_has_fma(void) {
#if defined(__FMA__) && (defined(__x86_64__) || defined(__i386__))
    return 1;
#else
    return 0;
#endif
}

int vorn_cpu_has_avx512(void) {
#if defined(__AVX512F__)
    return 1;
#else
    return 0;
#endif
}

int vorn_cpu_has_avx512_vbmi(void) {
#if defined(__AVX512VBMI__)
    return 1;
#else
    return 0;
#endif
}

int vorn_cpu_has_avx512_vnni(void) {
#if defined(__AVX512VNNI__)
    return 1;
#else
    return 0;
#endif
}

int vorn_cpu_has_avx512_bf16(void) {
#if defined(__AVX512BF16__)
    return 1;
#else
    return 0;
#endif
}

int vorn_cpu_has_amx_int8(void) {
#if defined(__AMX_INT8__)
    return 1;
#else
    return 0;
#endif
}

int vorn_cpu_has_neon(void) {
#if defined(__ARM_NEON) && defined(__aarch64__)
    return VORN_HWCAP(ASIMD) ? 1 : 0;
#else
    return 0;
#endif
}

int vorn_cpu_has_arm_fma(void) {
#if defined(__ARM_FEATURE_FMA) && defined(__aarch64__)
    return VORN_HWCAP(ASIMD) ? 1 : 0;
#else
    return 0;
#endif
}

int vorn_cpu_has_fp16_va(void) {
#if defined(__ARM_FEATURE_FP16_VECTOR_ARITHMETIC) && defined(__aarch64__)
    return VORN_HWCAP(ASIMDHP) ? 1 : 0;
#else
    return 0;
#endif
}

int vorn_cpu_has_dotprod(void) {
#if defined(__ARM_FEATURE_DOTPROD) && defined(__aarch64__)
    return VORN_HWCAP(ASIMDDP) ? 1 : 0;
#else
    return 0;
#endif
}

int vorn_cpu_has_matmul_int8(void) {
#if defined(__ARM_FEATURE_MATMUL_INT8) && defined(__aarch64__)
    return VORN_HWCAP2(I8MM) ? 1 : 0;
#else
    return 0;
#endif
}

int vorn_cpu_has_sve(void) {
#if defined(__ARM_FEATURE_SVE)
    return VORN_HWCAP(SVE) ? 1 : 0;
#else
    return 0;
#endif
}

int vorn_cpu_get_sve_cnt(void) {
    return 0;
}

int vorn_cpu_has_sme(void) {
#if defined(__ARM_FEATURE_SME)
    return VORN_HWCAP2(SME) ? 1 : 0;
#else
    return 0;
#endif
}

int vorn_cpu_has_sme2(void) {
#if defined(__ARM_FEATURE_SME2)
    return VORN_HWCAP2(SME2) ? 1 : 0;
#else
    return 0;
#endif
}

int vorn_cpu_has_riscv_v(void)   { return 0; }
int vorn_cpu_get_rvv_vlen(void)  { return 0; }
int vorn_cpu_has_vsx(void)       { return 0; }
int vorn_cpu_has_vxe(void)       { return 0; }
int vorn_cpu_has_wasm_simd(void) { return 0; }
int vorn_cpu_has_kerntiles(void) { return 0; }
