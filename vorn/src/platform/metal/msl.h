#pragma once

// The shading language's standard library, as far as our shader source uses
// it, for compiling that source as C++ and running it on the stand-in GPU's
// executor. What it accepts:
//
// - scalars bool, char, uchar, short, ushort, int, uint, long, ulong, float,
//   half and bfloat (the last two stored as 16 bits, every operation rounded
//   to nearest even as the GPU does; subnormals kept);
// - vectors T2, T3, T4 of every scalar and packed_T2..4 (three-element
//   vectors take four elements' room and alignment, packed ones do not);
//   components x y z w, indexing, every two-element swizzle, the three- and
//   four-element swizzles xyz, yzw, xyzw and wzyx (readable; assignable
//   when no component repeats); constructors from a scalar (broadcast), from
//   any mix of scalars, vectors and swizzles that gives the right count
//   (float4(a.xy, b.xy)), and explicit conversion between element types;
//   element-wise arithmetic, comparisons (giving bool vectors), bit
//   operations on integers, with a scalar on either side;
// - column-major matrices float/half/bfloat 2x4 and 4x4: columns by index,
//   a scalar on the diagonal, conversion between element types;
// - math: abs fabs min max clamp fmin fmax sqrt rsqrt exp exp2 log log2 sin
//   cos tan tanh sinh cosh atan pow powr floor ceil round rint trunc fract
//   fmod fma mix step sign dot isnan isinf select any all, also as
//   precise:: and fast:: (both precise here), as_type;
// - atomics: atomic_int atomic_uint atomic_float with the *_explicit
//   functions load, store, exchange, fetch_add, fetch_sub, fetch_max,
//   fetch_min, compare_exchange_weak, relaxed order;
// - simd_sum simd_product simd_max simd_min simd_prefix_inclusive_sum
//   simd_prefix_exclusive_sum simd_shuffle simd_shuffle_down simd_shuffle_up
//   simd_shuffle_xor simd_broadcast simd_broadcast_first simd_any simd_all
//   simdgroup_barrier threadgroup_barrier;
// - 8x8 simdgroup matrices of float, half and bfloat: make_filled_simdgroup_matrix,
//   simdgroup_load, simdgroup_store, simdgroup_multiply,
//   simdgroup_multiply_accumulate. Each lane holds two elements, as on the
//   GPU (lane l: row l/4, columns 2(l%4) and 2(l%4)+1); a product is
//   computed once for all lanes, deferred until they meet (exec.h);
// - 2-D tensors over device or threadgroup memory (dextents, tensor_inline,
//   slice, bounds-checked reads) and the tensor unit's matrix product
//   mpp::tensor_ops::matmul2d on execution_simdgroups<N> into a float
//   cooperative tensor, stored with its own bounds check (section below);
// - the address spaces device, constant (read-only), thread, threadgroup and
//   the word kernel, as macros in msl-shader.h (shader text only).
//   Attributes in [[...]], function constants and literal suffixes h/H are
//   rewritten by the shader build step, not here.

#include "exec.h"
#include "platform/isa.h"

#include <math.h>
#include <stdint.h>
#if VORN_ISA_X86_F16C || VORN_ISA_X86_FMA256
#include <immintrin.h>
#endif
#include <string.h>
#include <sys/types.h>

#include <type_traits>
#include <utility>

namespace metal {

typedef unsigned char uchar;
typedef unsigned long ulong;
using ::uint;
using ::ushort;

// ---------------------------------------------------------------- half, bfloat

namespace detail {

inline uint32_t f32_bits(float f) { uint32_t u; memcpy(&u, &f, 4); return u; }
inline float bits_f32(uint32_t u) { float f; memcpy(&f, &u, 4); return f; }

// Round to nearest even, subnormals kept, overflow to infinity, NaN stays a
// quiet NaN with its sign and top payload bits.
inline uint16_t f32_to_f16(float f) {
    const uint32_t u = f32_bits(f);
#if VORN_ISA_X86_F16C
    // The instruction rounds finite values by the same rule (subnormals
    // kept, overflow to infinity) in a fraction of the time; NaNs and
    // infinities keep the path below, which fixes the NaN's bits.
    if ((u & 0x7f800000u) != 0x7f800000u) {
        return static_cast<uint16_t>(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT));
    }
#endif
    const uint32_t sign = (u >> 16) & 0x8000u;
    const uint32_t exp = (u >> 23) & 0xffu;
    uint32_t man = u & 0x7fffffu;
    if (exp == 0xff) {
        return static_cast<uint16_t>(sign | 0x7c00u | (man ? (0x200u | (man >> 13)) : 0u));
    }
    const int e = static_cast<int>(exp) - 127 + 15;
    if (e >= 31) {
        return static_cast<uint16_t>(sign | 0x7c00u);
    }
    if (e <= 0) {
        if (e < -10) {
            return static_cast<uint16_t>(sign);  // below half the smallest subnormal
        }
        man |= 0x800000u;
        const int shift = 14 - e;                // 14..24
        const uint32_t kept = man >> shift;
        const uint32_t rest = man & ((1u << shift) - 1);
        const uint32_t half_ulp = 1u << (shift - 1);
        uint32_t r = kept + ((rest > half_ulp || (rest == half_ulp && (kept & 1u))) ? 1u : 0u);
        return static_cast<uint16_t>(sign | r);
    }
    uint32_t r = (static_cast<uint32_t>(e) << 10) | (man >> 13);
    const uint32_t rest = man & 0x1fffu;
    if (rest > 0x1000u || (rest == 0x1000u && (r & 1u))) {
        r += 1;  // may carry into the exponent, up to infinity: still right
    }
    return static_cast<uint16_t>(sign | r);
}

inline float f16_to_f32(uint16_t h) {
#if VORN_ISA_X86_F16C
    // exact either way; a NaN keeps the path below, which leaves a
    // signalling NaN signalling where the instruction would quiet it (the
    // check on the result is shorter than one on the bits)
    const float f = _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(h)));
    if (__builtin_expect(f == f, 1)) {
        return f;
    }
#endif
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t exp = (h >> 10) & 0x1fu;
    const uint32_t man = h & 0x3ffu;
    if (exp == 0) {
        // zero or subnormal: exact as a float product
        const float v = static_cast<float>(man) * 5.9604644775390625e-08f;  // 2^-24
        return bits_f32(f32_bits(v) | sign);
    }
    if (exp == 31) {
        return bits_f32(sign | 0x7f800000u | (man << 13));
    }
    return bits_f32(sign | ((exp + 112) << 23) | (man << 13));
}

inline uint16_t f32_to_bf16(float f) {
    uint32_t u = f32_bits(f);
    if ((u & 0x7fffffffu) > 0x7f800000u) {
        return static_cast<uint16_t>((u >> 16) | 0x40u);  // quiet NaN
    }
    u += 0x7fffu + ((u >> 16) & 1u);
    return static_cast<uint16_t>(u >> 16);
}

inline float bf16_to_f32(uint16_t b) { return bits_f32(static_cast<uint32_t>(b) << 16); }

} // namespace detail

// A 16-bit float whose every operation is done in float and rounded once: for
// + - * / and sqrt that is the correctly rounded result.
#define VORN_MSL_SMALL_FLOAT(NAME, TO, FROM)                                                   \
    struct NAME {                                                                              \
        uint16_t bits;                                                                         \
        NAME() = default;                                                                      \
        NAME(float f) : bits(detail::TO(f)) {}                                                 \
        NAME(double f) : bits(detail::TO(static_cast<float>(f))) {}                            \
        NAME(int i) : bits(detail::TO(static_cast<float>(i))) {}                               \
        NAME(uint i) : bits(detail::TO(static_cast<float>(i))) {}                              \
        NAME(long i) : bits(detail::TO(static_cast<float>(i))) {}                              \
        NAME(ulong i) : bits(detail::TO(static_cast<float>(i))) {}                             \
        NAME(short i) : bits(detail::TO(static_cast<float>(i))) {}                             \
        NAME(ushort i) : bits(detail::TO(static_cast<float>(i))) {}                            \
        NAME(char i) : bits(detail::TO(static_cast<float>(i))) {}                              \
        NAME(uchar i) : bits(detail::TO(static_cast<float>(i))) {}                             \
        operator float() const { return detail::FROM(bits); }                                  \
        static NAME from_bits(uint16_t b) { NAME h; h.bits = b; return h; }                   \
        NAME operator-() const { return from_bits(static_cast<uint16_t>(bits ^ 0x8000u)); }    \
        NAME operator+() const { return *this; }                                               \
        NAME & operator+=(NAME o) { return *this = NAME(float(*this) + float(o)); }            \
        NAME & operator-=(NAME o) { return *this = NAME(float(*this) - float(o)); }            \
        NAME & operator*=(NAME o) { return *this = NAME(float(*this) * float(o)); }            \
        NAME & operator/=(NAME o) { return *this = NAME(float(*this) / float(o)); }            \
    };                                                                                         \
    inline NAME operator+(NAME a, NAME b) { return NAME(float(a) + float(b)); }                \
    inline NAME operator-(NAME a, NAME b) { return NAME(float(a) - float(b)); }                \
    inline NAME operator*(NAME a, NAME b) { return NAME(float(a) * float(b)); }                \
    inline NAME operator/(NAME a, NAME b) { return NAME(float(a) / float(b)); }                \
    inline float operator+(NAME a, float b) { return float(a) + b; }                           \
    inline float operator-(NAME a, float b) { return float(a) - b; }                           \
    inline float operator*(NAME a, float b) { return float(a) * b; }                           \
    inline float operator/(NAME a, float b) { return float(a) / b; }                           \
    inline float operator+(float a, NAME b) { return a + float(b); }                           \
    inline float operator-(float a, NAME b) { return a - float(b); }                           \
    inline float operator*(float a, NAME b) { return a * float(b); }                           \
    inline float operator/(float a, NAME b) { return a / float(b); }                           \
    inline NAME operator+(NAME a, int b) { return a + NAME(b); }                               \
    inline NAME operator-(NAME a, int b) { return a - NAME(b); }                               \
    inline NAME operator*(NAME a, int b) { return a * NAME(b); }                               \
    inline NAME operator/(NAME a, int b) { return a / NAME(b); }                               \
    inline NAME operator+(int a, NAME b) { return NAME(a) + b; }                               \
    inline NAME operator-(int a, NAME b) { return NAME(a) - b; }                               \
    inline NAME operator*(int a, NAME b) { return NAME(a) * b; }                               \
    inline NAME operator/(int a, NAME b) { return NAME(a) / b; }

VORN_MSL_SMALL_FLOAT(half, f32_to_f16, f16_to_f32)
VORN_MSL_SMALL_FLOAT(bfloat, f32_to_bf16, bf16_to_f32)
#undef VORN_MSL_SMALL_FLOAT

// ---------------------------------------------------------------- vectors

template <typename T, int N, bool P = false> struct vec;

namespace detail {

template <typename X> struct vec_traits { static constexpr int n = 0; using elem = X; };

template <typename X> constexpr int count_of() {
    return vec_traits<std::remove_cv_t<std::remove_reference_t<X>>>::n == 0
               ? 1 : vec_traits<std::remove_cv_t<std::remove_reference_t<X>>>::n;
}

// Storage length: three elements take four elements' room unless packed.
template <int N, bool P> constexpr int storage_len() { return (N == 3 && !P) ? 4 : N; }

template <typename T, int N, bool P> constexpr size_t vec_align() {
    return P ? alignof(T) : sizeof(T) * static_cast<size_t>(storage_len<N, P>());
}

// A swizzle: a view of the storage through a list of components.
template <typename T, int S, int... I> struct swz {
    T v[S];
    static constexpr int n = sizeof...(I);
    static constexpr bool distinct() {
        constexpr int idx[] = {I...};
        for (int a = 0; a < n; ++a) for (int b = a + 1; b < n; ++b) if (idx[a] == idx[b]) return false;
        return true;
    }
    T get(int k) const { constexpr int idx[] = {I...}; return v[idx[k]]; }
    operator vec<T, sizeof...(I)>() const { return vec<T, sizeof...(I)>(v[I]...); }
    template <bool P>
    swz & operator=(const vec<T, sizeof...(I), P> & o) {
        static_assert(distinct(), "a swizzle with a repeated component cannot be assigned");
        int k = 0;
        ((v[I] = o[k++]), ...);
        return *this;
    }
    swz & operator=(const swz & o) { return *this = vec<T, sizeof...(I)>(o); }
    template <int S2, int... J, typename = std::enable_if_t<sizeof...(J) == sizeof...(I)>>
    swz & operator=(const swz<T, S2, J...> & o) { return *this = vec<T, sizeof...(I)>(o); }
    swz & operator=(const T & s) { return *this = vec<T, sizeof...(I)>(s); }
    template <typename U, typename = std::enable_if_t<std::is_arithmetic_v<U> || std::is_class_v<U>>>
    swz & operator+=(const U & o) { return *this = vec<T, sizeof...(I)>(*this) + o; }
    template <typename U> swz & operator-=(const U & o) { return *this = vec<T, sizeof...(I)>(*this) - o; }
    template <typename U> swz & operator*=(const U & o) { return *this = vec<T, sizeof...(I)>(*this) * o; }
    template <typename U> swz & operator/=(const U & o) { return *this = vec<T, sizeof...(I)>(*this) / o; }
};

template <typename T, int S, int... I> struct vec_traits<swz<T, S, I...>> {
    static constexpr int n = sizeof...(I);
    using elem = T;
};

// Component k (0-based over the flattened arguments) of a constructor argument.
template <typename T, typename X> T component(const X & x, int k) {
    if constexpr (vec_traits<X>::n == 0) {
        (void) k;
        return static_cast<T>(x);
    } else if constexpr (requires { x.get(k); }) {
        return static_cast<T>(x.get(k));
    } else {
        return static_cast<T>(x[k]);
    }
}

#define VORN_SWZ2(S, A, B, NA, NB) swz<T, S, A, B> NA##NB;
#define VORN_SWZ2_ROW(S, A, NA)                                                                  \
    VORN_SWZ2(S, A, 0, NA, x) VORN_SWZ2(S, A, 1, NA, y)
#define VORN_SWZ2_ROW3(S, A, NA) VORN_SWZ2_ROW(S, A, NA) VORN_SWZ2(S, A, 2, NA, z)
#define VORN_SWZ2_ROW4(S, A, NA) VORN_SWZ2_ROW3(S, A, NA) VORN_SWZ2(S, A, 3, NA, w)

template <typename T, int N, bool P> struct vec_storage;

template <typename T, bool P> struct vec_storage<T, 2, P> {
    union {
        T v[2];
        struct { T x, y; };
        VORN_SWZ2_ROW(2, 0, x) VORN_SWZ2_ROW(2, 1, y)
    };
};

template <typename T, bool P> struct vec_storage<T, 3, P> {
    static constexpr int S = storage_len<3, P>();
    union {
        T v[S];
        struct { T x, y, z; };
        VORN_SWZ2_ROW3(S, 0, x) VORN_SWZ2_ROW3(S, 1, y) VORN_SWZ2_ROW3(S, 2, z)
        swz<T, S, 0, 1, 2> xyz;
        swz<T, S, 2, 1, 0> zyx;
    };
};

template <typename T, bool P> struct vec_storage<T, 4, P> {
    union {
        T v[4];
        struct { T x, y, z, w; };
        VORN_SWZ2_ROW4(4, 0, x) VORN_SWZ2_ROW4(4, 1, y) VORN_SWZ2_ROW4(4, 2, z) VORN_SWZ2_ROW4(4, 3, w)
        swz<T, 4, 0, 1, 2> xyz;
        swz<T, 4, 1, 2, 3> yzw;
        swz<T, 4, 0, 1, 2, 3> xyzw;
        swz<T, 4, 3, 2, 1, 0> wzyx;
    };
};

#undef VORN_SWZ2
#undef VORN_SWZ2_ROW
#undef VORN_SWZ2_ROW3
#undef VORN_SWZ2_ROW4

} // namespace detail

template <typename T, int N, bool P>
struct alignas(detail::vec_align<T, N, P>()) vec : detail::vec_storage<T, N, P> {
    using element_type = T;
    static constexpr int size = N;

    vec() = default;
    vec(const vec &) = default;
    // The swizzle members make the union's own assignment unusable.
    vec & operator=(const vec & o) {
        for (int i = 0; i < N; ++i) this->v[i] = o.v[i];
        return *this;
    }

    // A scalar fills every element.
    template <typename U, typename = std::enable_if_t<detail::vec_traits<U>::n == 0 &&
                                                      std::is_convertible_v<U, T>>>
    vec(const U & s) {
        for (int i = 0; i < N; ++i) this->v[i] = static_cast<T>(s);
    }

    // Any mix of scalars, vectors and swizzles giving N components.
    template <typename A, typename B, typename... R,
              typename = std::enable_if_t<(detail::count_of<A>() + detail::count_of<B>() +
                                           (0 + ... + detail::count_of<R>())) == N>>
    vec(const A & a, const B & b, const R &... r) {
        int k = 0;
        fill(k, a);
        fill(k, b);
        (fill(k, r), ...);
    }

    // The same elements, packed or not: implicit, as the language allows.
    template <bool Q, typename = std::enable_if_t<Q != P>>
    vec(const vec<T, N, Q> & o) {
        for (int i = 0; i < N; ++i) this->v[i] = o.v[i];
    }

    // Other element types convert only when asked.
    template <typename U, bool Q, typename = std::enable_if_t<!std::is_same_v<U, T>>>
    explicit vec(const vec<U, N, Q> & o) {
        for (int i = 0; i < N; ++i) this->v[i] = static_cast<T>(o.v[i]);
    }

    // From a swizzle of N components.
    template <int S, int... I, typename = std::enable_if_t<sizeof...(I) == N>>
    vec(const detail::swz<T, S, I...> & s) {
        for (int i = 0; i < N; ++i) this->v[i] = s.get(i);
    }

    T & operator[](int i) { return this->v[i]; }
    const T & operator[](int i) const { return this->v[i]; }

  private:
    template <typename X> void fill(int & k, const X & x) {
        constexpr int n = detail::count_of<X>();
        for (int i = 0; i < n; ++i) this->v[k++] = detail::component<T>(x, i);
    }
};

namespace detail {
template <typename T, int N, bool P> struct vec_traits<vec<T, N, P>> {
    static constexpr int n = N;
    using elem = T;
};
template <typename X> constexpr bool is_vecish = vec_traits<std::remove_cv_t<std::remove_reference_t<X>>>::n != 0;

// The vector type an operand stands for (scalars broadcast to the other side).
template <typename A, typename B> struct op_result {
    using VA = vec_traits<A>;
    using VB = vec_traits<B>;
    static constexpr int n = VA::n ? VA::n : VB::n;
    using elem = std::conditional_t<VA::n != 0, typename VA::elem, typename VB::elem>;
    using type = vec<elem, n>;
};

template <typename T, int N, typename X> vec<T, N> widen(const X & x) {
    if constexpr (vec_traits<X>::n == 0) {
        return vec<T, N>(static_cast<T>(x));
    } else {
        vec<T, N> r;
        for (int i = 0; i < N; ++i) r.v[i] = static_cast<T>(component<T>(x, i));
        return r;
    }
}
} // namespace detail

#define VORN_MSL_VEC_BINOP(OP)                                                                  \
    template <typename A, typename B, typename = std::enable_if_t<detail::is_vecish<A> || detail::is_vecish<B>>> \
    auto operator OP(const A & a, const B & b) {                                                \
        using R = typename detail::op_result<A, B>::type;                                       \
        using T = typename R::element_type;                                                     \
        const R x = detail::widen<T, R::size>(a), y = detail::widen<T, R::size>(b);             \
        R r;                                                                                    \
        for (int i = 0; i < R::size; ++i) r.v[i] = static_cast<T>(x.v[i] OP y.v[i]);           \
        return r;                                                                               \
    }                                                                                           \
    template <typename T, int N, bool P, typename B>                                            \
    vec<T, N, P> & operator OP##=(vec<T, N, P> & a, const B & b) {                              \
        const vec<T, N> y = detail::widen<T, N>(b);                                             \
        for (int i = 0; i < N; ++i) a.v[i] = static_cast<T>(a.v[i] OP y.v[i]);                  \
        return a;                                                                               \
    }

VORN_MSL_VEC_BINOP(+)
VORN_MSL_VEC_BINOP(-)
VORN_MSL_VEC_BINOP(*)
VORN_MSL_VEC_BINOP(/)
VORN_MSL_VEC_BINOP(%)
VORN_MSL_VEC_BINOP(&)
VORN_MSL_VEC_BINOP(|)
VORN_MSL_VEC_BINOP(^)
VORN_MSL_VEC_BINOP(<<)
VORN_MSL_VEC_BINOP(>>)
#undef VORN_MSL_VEC_BINOP

#define VORN_MSL_VEC_CMP(OP)                                                                    \
    template <typename A, typename B, typename = std::enable_if_t<detail::is_vecish<A> || detail::is_vecish<B>>> \
    auto operator OP(const A & a, const B & b) {                                                \
        using R = typename detail::op_result<A, B>::type;                                       \
        using T = typename R::element_type;                                                     \
        const R x = detail::widen<T, R::size>(a), y = detail::widen<T, R::size>(b);             \
        vec<bool, R::size> r;                                                                   \
        for (int i = 0; i < R::size; ++i) r.v[i] = x.v[i] OP y.v[i];                            \
        return r;                                                                               \
    }

VORN_MSL_VEC_CMP(==)
VORN_MSL_VEC_CMP(!=)
VORN_MSL_VEC_CMP(<)
VORN_MSL_VEC_CMP(<=)
VORN_MSL_VEC_CMP(>)
VORN_MSL_VEC_CMP(>=)
#undef VORN_MSL_VEC_CMP

template <typename T, int N, bool P> vec<T, N> operator-(const vec<T, N, P> & a) {
    vec<T, N> r;
    for (int i = 0; i < N; ++i) r.v[i] = static_cast<T>(-a.v[i]);
    return r;
}
template <typename T, int N, bool P> vec<T, N> operator~(const vec<T, N, P> & a) {
    vec<T, N> r;
    for (int i = 0; i < N; ++i) r.v[i] = static_cast<T>(~a.v[i]);
    return r;
}
template <int N, bool P> vec<bool, N> operator!(const vec<bool, N, P> & a) {
    vec<bool, N> r;
    for (int i = 0; i < N; ++i) r.v[i] = !a.v[i];
    return r;
}

#define VORN_MSL_VEC_TYPES(T)                                                                   \
    typedef vec<T, 2> T##2;                                                                     \
    typedef vec<T, 3> T##3;                                                                     \
    typedef vec<T, 4> T##4;                                                                     \
    typedef vec<T, 2, true> packed_##T##2;                                                      \
    typedef vec<T, 3, true> packed_##T##3;                                                      \
    typedef vec<T, 4, true> packed_##T##4;

VORN_MSL_VEC_TYPES(float)
VORN_MSL_VEC_TYPES(half)
VORN_MSL_VEC_TYPES(bfloat)
VORN_MSL_VEC_TYPES(int)
VORN_MSL_VEC_TYPES(uint)
VORN_MSL_VEC_TYPES(short)
VORN_MSL_VEC_TYPES(ushort)
VORN_MSL_VEC_TYPES(char)
VORN_MSL_VEC_TYPES(uchar)
VORN_MSL_VEC_TYPES(long)
VORN_MSL_VEC_TYPES(ulong)
VORN_MSL_VEC_TYPES(bool)
#undef VORN_MSL_VEC_TYPES

// Column-major C x R matrices (C columns of R-vectors), as far as the block
// conversions use them: m[c] is column c, m[c][r] one element; a scalar
// fills the diagonal; element types convert only when asked.
template <typename T, int C, int R> struct matrix {
    vec<T, R> columns[C];
    matrix() = default;
    explicit matrix(T s) {
        for (int c = 0; c < C; ++c) for (int r = 0; r < R; ++r) columns[c][r] = static_cast<T>(c == r ? s : T(0));
    }
    template <typename... V, typename = std::enable_if_t<sizeof...(V) == C && C != 1>>
    matrix(const V &... cols) : columns{vec<T, R>(cols)...} {}
    template <typename U, typename = std::enable_if_t<!std::is_same_v<U, T>>>
    explicit matrix(const matrix<U, C, R> & o) {
        for (int c = 0; c < C; ++c) columns[c] = vec<T, R>(o.columns[c]);
    }
    vec<T, R> & operator[](int c) { return columns[c]; }
    const vec<T, R> & operator[](int c) const { return columns[c]; }
};
#define VORN_MSL_MAT_TYPES(T)                                                                   \
    typedef matrix<T, 2, 4> T##2x4;                                                             \
    typedef matrix<T, 4, 4> T##4x4;
VORN_MSL_MAT_TYPES(float)
VORN_MSL_MAT_TYPES(half)
VORN_MSL_MAT_TYPES(bfloat)
#undef VORN_MSL_MAT_TYPES

// ---------------------------------------------------------------- math

namespace detail {
template <typename X> struct swz_vec { using type = X; };
template <typename T, int S, int... I> struct swz_vec<swz<T, S, I...>> { using type = vec<T, sizeof...(I)>; };

template <typename F, typename A> auto map1(F f, const A & a) {
    if constexpr (is_vecish<A>) {
        using V = typename swz_vec<A>::type;
        const V x = a;
        vec<decltype(f(x.v[0])), V::size> r;
        for (int i = 0; i < V::size; ++i) r.v[i] = f(x.v[i]);
        return r;
    } else {
        return f(a);
    }
}
template <typename F, typename A, typename B> auto map2(F f, const A & a, const B & b) {
    if constexpr (is_vecish<A> || is_vecish<B>) {
        using R = typename op_result<A, B>::type;
        using T = typename R::element_type;
        const R x = widen<T, R::size>(a), y = widen<T, R::size>(b);
        vec<decltype(f(x.v[0], y.v[0])), R::size> r;
        for (int i = 0; i < R::size; ++i) r.v[i] = f(x.v[i], y.v[i]);
        return r;
    } else {
        return f(a, b);
    }
}
template <typename F, typename A, typename B, typename C> auto map3(F f, const A & a, const B & b, const C & c) {
    if constexpr (is_vecish<A> || is_vecish<B> || is_vecish<C>) {
        constexpr int n = vec_traits<A>::n ? vec_traits<A>::n : vec_traits<B>::n ? vec_traits<B>::n : vec_traits<C>::n;
        using T = typename std::conditional_t<is_vecish<A>, vec_traits<A>,
                  std::conditional_t<is_vecish<B>, vec_traits<B>, vec_traits<C>>>::elem;
        const vec<T, n> x = widen<T, n>(a), y = widen<T, n>(b), z = widen<T, n>(c);
        vec<decltype(f(x.v[0], y.v[0], z.v[0])), n> r;
        for (int i = 0; i < n; ++i) r.v[i] = f(x.v[i], y.v[i], z.v[i]);
        return r;
    } else {
        return f(a, b, c);
    }
}

// Scalar kernels: float computes in float, half and bfloat round the float result.
template <typename T> using fcalc = std::conditional_t<std::is_floating_point_v<T>, T, float>;
} // namespace detail

#define VORN_MSL_UNARY(NAME, EXPR)                                                              \
    template <typename A> auto NAME(const A & a) {                                              \
        return detail::map1([](auto x) {                                                        \
            using X = decltype(x);                                                              \
            const detail::fcalc<X> v = static_cast<detail::fcalc<X>>(x);                        \
            return static_cast<X>(EXPR);                                                        \
        }, a);                                                                                  \
    }

VORN_MSL_UNARY(sqrt, ::sqrtf(v))
VORN_MSL_UNARY(rsqrt, 1.0f / ::sqrtf(v))
VORN_MSL_UNARY(exp, ::expf(v))
VORN_MSL_UNARY(exp2, ::exp2f(v))
VORN_MSL_UNARY(log, ::logf(v))
VORN_MSL_UNARY(log2, ::log2f(v))
VORN_MSL_UNARY(sin, ::sinf(v))
VORN_MSL_UNARY(cos, ::cosf(v))
VORN_MSL_UNARY(tan, ::tanf(v))
VORN_MSL_UNARY(tanh, ::tanhf(v))
VORN_MSL_UNARY(sinh, ::sinhf(v))
VORN_MSL_UNARY(cosh, ::coshf(v))
VORN_MSL_UNARY(atan, ::atanf(v))
VORN_MSL_UNARY(floor, ::floorf(v))
VORN_MSL_UNARY(ceil, ::ceilf(v))
VORN_MSL_UNARY(round, ::roundf(v))
VORN_MSL_UNARY(rint, ::rintf(v))
VORN_MSL_UNARY(trunc, ::truncf(v))
VORN_MSL_UNARY(fract, ::fminf(v - ::floorf(v), 0x1.fffffep-1f))
VORN_MSL_UNARY(fabs, ::fabsf(v))
VORN_MSL_UNARY(sign, (v > 0 ? 1.0f : v < 0 ? -1.0f : v == v ? 0.0f * v : 0.0f))
#undef VORN_MSL_UNARY

template <typename A> auto abs(const A & a) {
    return detail::map1([](auto x) {
        using X = decltype(x);
        if constexpr (std::is_integral_v<X>) {
            return static_cast<X>(x < 0 ? -x : x);
        } else {
            return static_cast<X>(::fabsf(static_cast<float>(x)));
        }
    }, a);
}

template <typename A> auto isnan(const A & a) { return detail::map1([](auto x) { return x != x; }, a); }
template <typename A> auto isinf(const A & a) {
    return detail::map1([](auto x) { return ::isinf(static_cast<float>(x)) != 0; }, a);
}

#define VORN_MSL_BINARY(NAME, EXPR)                                                             \
    template <typename A, typename B> auto NAME(const A & a, const B & b) {                     \
        return detail::map2([](auto x, auto y) {                                                \
            using X = std::common_type_t<decltype(x), decltype(y)>;                             \
            using C = detail::fcalc<X>;                                                         \
            const C u = static_cast<C>(x), v = static_cast<C>(y);                               \
            (void) u; (void) v;                                                                 \
            return static_cast<X>(EXPR);                                                        \
        }, a, b);                                                                               \
    }

VORN_MSL_BINARY(pow, ::powf(u, v))
VORN_MSL_BINARY(powr, ::powf(u, v))
VORN_MSL_BINARY(fmod, ::fmodf(u, v))
VORN_MSL_BINARY(atan2, ::atan2f(u, v))
VORN_MSL_BINARY(fmin, ::fminf(u, v))
VORN_MSL_BINARY(fmax, ::fmaxf(u, v))
VORN_MSL_BINARY(step, (v < u ? 0.0f : 1.0f))
#undef VORN_MSL_BINARY

// min and max keep integers integral; for floats a NaN operand gives the other.
template <typename A, typename B> auto min(const A & a, const B & b) {
    return detail::map2([](auto x, auto y) {
        using X = std::common_type_t<decltype(x), decltype(y)>;
        if constexpr (std::is_integral_v<X>) {
            return static_cast<X>(x < y ? x : y);
        } else {
            return static_cast<X>(::fminf(static_cast<float>(x), static_cast<float>(y)));
        }
    }, a, b);
}
template <typename A, typename B> auto max(const A & a, const B & b) {
    return detail::map2([](auto x, auto y) {
        using X = std::common_type_t<decltype(x), decltype(y)>;
        if constexpr (std::is_integral_v<X>) {
            return static_cast<X>(x > y ? x : y);
        } else {
            return static_cast<X>(::fmaxf(static_cast<float>(x), static_cast<float>(y)));
        }
    }, a, b);
}
template <typename A, typename B, typename C> auto clamp(const A & a, const B & lo, const C & hi) {
    return min(max(a, lo), hi);
}
template <typename A, typename B, typename C> auto fma(const A & a, const B & b, const C & c) {
    return detail::map3([](auto x, auto y, auto z) {
        using X = decltype(x);
        using F = detail::fcalc<X>;
        return static_cast<X>(::fmaf(static_cast<F>(x), static_cast<F>(y), static_cast<F>(z)));
    }, a, b, c);
}
template <typename A, typename B, typename C> auto mix(const A & a, const B & b, const C & t) {
    return detail::map3([](auto x, auto y, auto z) {
        using X = decltype(x);
        using F = detail::fcalc<X>;
        const F fx = static_cast<F>(x), fy = static_cast<F>(y), fz = static_cast<F>(z);
        return static_cast<X>(fx + (fy - fx) * fz);
    }, a, b, t);
}
// select(a, b, c): b where c is true, else a.
template <typename A, typename B, typename C> auto select(const A & a, const B & b, const C & c) {
    if constexpr (detail::is_vecish<C>) {
        using V = typename detail::swz_vec<A>::type;
        const V x = a, y = b;
        const typename detail::swz_vec<C>::type m = c;
        V r;
        for (int i = 0; i < V::size; ++i) r.v[i] = m.v[i] ? y.v[i] : x.v[i];
        return r;
    } else {
        return c ? b : a;
    }
}
template <int N, bool P> bool any(const vec<bool, N, P> & a) {
    for (int i = 0; i < N; ++i) if (a.v[i]) return true;
    return false;
}
template <int N, bool P> bool all(const vec<bool, N, P> & a) {
    for (int i = 0; i < N; ++i) if (!a.v[i]) return false;
    return true;
}
inline bool any(bool a) { return a; }
inline bool all(bool a) { return a; }

// dot in element order, each product rounded before the sum (no fused step).
template <typename A, typename B> auto dot(const A & a, const B & b) {
    using V = typename detail::swz_vec<A>::type;
    const V x = a, y = b;
    using T = typename V::element_type;
    detail::fcalc<T> s = 0;
    for (int i = 0; i < V::size; ++i) s = s + static_cast<detail::fcalc<T>>(x.v[i]) * static_cast<detail::fcalc<T>>(y.v[i]);
    return static_cast<T>(s);
}

template <typename To, typename From> To as_type(const From & f) {
    static_assert(sizeof(To) == sizeof(From), "as_type needs types of one size");
    To t;
    memcpy(static_cast<void *>(&t), &f, sizeof(To));
    return t;
}

namespace precise { using metal::sqrt; using metal::rsqrt; using metal::exp; using metal::exp2; using metal::log;
    using metal::log2; using metal::sin; using metal::cos; using metal::tanh; using metal::pow; using metal::powr;
    using metal::fmin; using metal::fmax; using metal::fmod; using metal::fabs; using metal::floor; using metal::ceil; }
namespace fast { using namespace metal::precise; }

// ---------------------------------------------------------------- atomics

enum memory_order { memory_order_relaxed };

template <typename T> struct atomic { T value; };
typedef atomic<int> atomic_int;
typedef atomic<uint> atomic_uint;
typedef atomic<float> atomic_float;

template <typename T> T atomic_load_explicit(const volatile atomic<T> * p, memory_order) {
    return __atomic_load_n(const_cast<T *>(&p->value), __ATOMIC_RELAXED);
}
template <typename T, typename U> void atomic_store_explicit(volatile atomic<T> * p, U v, memory_order) {
    __atomic_store_n(const_cast<T *>(&p->value), static_cast<T>(v), __ATOMIC_RELAXED);
}
template <typename T, typename U> T atomic_exchange_explicit(volatile atomic<T> * p, U v, memory_order) {
    return __atomic_exchange_n(const_cast<T *>(&p->value), static_cast<T>(v), __ATOMIC_RELAXED);
}
template <typename T, typename U>
bool atomic_compare_exchange_weak_explicit(volatile atomic<T> * p, T * expected, U desired, memory_order, memory_order) {
    return __atomic_compare_exchange_n(const_cast<T *>(&p->value), expected, static_cast<T>(desired), true,
                                       __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

namespace detail {
template <typename T, typename F> T atomic_update(volatile atomic<T> * p, F f) {
    T * q = const_cast<T *>(&p->value);
    T old = __atomic_load_n(q, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(q, &old, f(old), true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    return old;
}
} // namespace detail

template <typename T, typename U> T atomic_fetch_add_explicit(volatile atomic<T> * p, U v, memory_order) {
    return detail::atomic_update(p, [v](T o) { return static_cast<T>(o + static_cast<T>(v)); });
}
template <typename T, typename U> T atomic_fetch_sub_explicit(volatile atomic<T> * p, U v, memory_order) {
    return detail::atomic_update(p, [v](T o) { return static_cast<T>(o - static_cast<T>(v)); });
}
template <typename T, typename U> T atomic_fetch_max_explicit(volatile atomic<T> * p, U v, memory_order) {
    return detail::atomic_update(p, [v](T o) { return o > static_cast<T>(v) ? o : static_cast<T>(v); });
}
template <typename T, typename U> T atomic_fetch_min_explicit(volatile atomic<T> * p, U v, memory_order) {
    return detail::atomic_update(p, [v](T o) { return o < static_cast<T>(v) ? o : static_cast<T>(v); });
}

// ---------------------------------------------------------------- function constants

namespace detail {
// The running pipeline's constant at `index`; zero when it has none.
template <typename T> T function_constant(int index) {
    int32_t v = 0;
    int type = 0;
    if (!vorn_gpu::constant_value(index, &v, &type)) return T();
    return static_cast<T>(v);
}
} // namespace detail

// ---------------------------------------------------------------- simdgroups

enum class mem_flags { mem_none = 0, mem_device = 1, mem_threadgroup = 2, mem_texture = 4 };
inline mem_flags operator|(mem_flags a, mem_flags b) { return mem_flags(int(a) | int(b)); }

inline void threadgroup_barrier(mem_flags) { vorn_gpu::threadgroup_barrier(); }
inline void simdgroup_barrier(mem_flags) { vorn_gpu::simd_meet(vorn_gpu::SIMD_OP_BARRIER, nullptr, 0); }

namespace detail {
template <typename T> T slot(const vorn_gpu::simd_view & v, int lane) {
    T t;
    memcpy(static_cast<void *>(&t), v.slots + lane * vorn_gpu::SIMD_SLOT_BYTES, sizeof(T));
    return t;
}
template <typename T> vorn_gpu::simd_view meet(vorn_gpu::simd_op op, const T & x) {
    static_assert(sizeof(T) <= vorn_gpu::SIMD_SLOT_BYTES, "value too large for a simdgroup function");
    return vorn_gpu::simd_meet(op, &x, sizeof(T));
}
// Pairwise over the 32 lanes in a fixed tree, absent lanes left out: every
// lane gets the same bits, so the first lane works the tree out and the
// others copy it.
template <typename T, typename F> T reduce(const vorn_gpu::simd_view & v, F f) {
    static_assert(sizeof(T) <= vorn_gpu::SIMD_SLOT_BYTES, "value too large for a simdgroup function");
    if (*v.result_ready) {
        T t;
        memcpy(static_cast<void *>(&t), v.result, sizeof(T));
        return t;
    }
    T val[vorn_gpu::SIMD_WIDTH];
    bool has[vorn_gpu::SIMD_WIDTH];
    for (int i = 0; i < vorn_gpu::SIMD_WIDTH; ++i) {
        has[i] = (v.active >> i) & 1u;
        if (has[i]) val[i] = slot<T>(v, i);
    }
    for (int step = 1; step < vorn_gpu::SIMD_WIDTH; step *= 2) {
        for (int i = 0; i + step < vorn_gpu::SIMD_WIDTH; i += 2 * step) {
            if (has[i + step]) {
                val[i] = has[i] ? static_cast<T>(f(val[i], val[i + step])) : val[i + step];
                has[i] = true;
            }
        }
    }
    memcpy(v.result, static_cast<const void *>(&val[0]), sizeof(T));
    *v.result_ready = true;
    return val[0];
}
} // namespace detail

template <typename T> T simd_sum(T x) {
    return detail::reduce<T>(detail::meet(vorn_gpu::SIMD_OP_SUM, x), [](const T & a, const T & b) { return a + b; });
}
template <typename T> T simd_product(T x) {
    return detail::reduce<T>(detail::meet(vorn_gpu::SIMD_OP_PRODUCT, x), [](const T & a, const T & b) { return a * b; });
}
template <typename T> T simd_max(T x) {
    return detail::reduce<T>(detail::meet(vorn_gpu::SIMD_OP_MAX, x), [](const T & a, const T & b) { return max(a, b); });
}
template <typename T> T simd_min(T x) {
    return detail::reduce<T>(detail::meet(vorn_gpu::SIMD_OP_MIN, x), [](const T & a, const T & b) { return min(a, b); });
}
// Prefix sums in lane order over the lanes that take part.
template <typename T> T simd_prefix_inclusive_sum(T x) {
    const vorn_gpu::simd_view v = detail::meet(vorn_gpu::SIMD_OP_PREFIX_INCL, x);
    T s = T(0);
    for (uint32_t i = 0; i <= v.lane; ++i) if ((v.active >> i) & 1u) s = static_cast<T>(s + detail::slot<T>(v, i));
    return s;
}
template <typename T> T simd_prefix_exclusive_sum(T x) {
    const vorn_gpu::simd_view v = detail::meet(vorn_gpu::SIMD_OP_PREFIX_EXCL, x);
    T s = T(0);
    for (uint32_t i = 0; i < v.lane; ++i) if ((v.active >> i) & 1u) s = static_cast<T>(s + detail::slot<T>(v, i));
    return s;
}
namespace detail {
// A lane outside the simdgroup or not taking part gives the caller's own value.
template <typename T> T lane_or_own(const vorn_gpu::simd_view & v, long src, const T & own) {
    if (src < 0 || src >= vorn_gpu::SIMD_WIDTH || !((v.active >> src) & 1u)) return own;
    return slot<T>(v, static_cast<int>(src));
}
} // namespace detail
template <typename T, typename I> T simd_shuffle(T x, I lane) {
    const vorn_gpu::simd_view v = detail::meet(vorn_gpu::SIMD_OP_SHUFFLE, x);
    return detail::lane_or_own(v, static_cast<long>(lane), x);
}
template <typename T, typename I> T simd_shuffle_down(T x, I delta) {
    const vorn_gpu::simd_view v = detail::meet(vorn_gpu::SIMD_OP_SHUFFLE_DOWN, x);
    return detail::lane_or_own(v, static_cast<long>(v.lane) + static_cast<long>(delta), x);
}
template <typename T, typename I> T simd_shuffle_up(T x, I delta) {
    const vorn_gpu::simd_view v = detail::meet(vorn_gpu::SIMD_OP_SHUFFLE_UP, x);
    return detail::lane_or_own(v, static_cast<long>(v.lane) - static_cast<long>(delta), x);
}
template <typename T, typename I> T simd_shuffle_xor(T x, I mask) {
    const vorn_gpu::simd_view v = detail::meet(vorn_gpu::SIMD_OP_SHUFFLE_XOR, x);
    return detail::lane_or_own(v, static_cast<long>(v.lane ^ static_cast<uint32_t>(mask)), x);
}
template <typename T, typename I> T simd_broadcast(T x, I lane) {
    const vorn_gpu::simd_view v = detail::meet(vorn_gpu::SIMD_OP_BROADCAST, x);
    return detail::lane_or_own(v, static_cast<long>(lane), x);
}
template <typename T> T simd_broadcast_first(T x) {
    const vorn_gpu::simd_view v = detail::meet(vorn_gpu::SIMD_OP_BROADCAST_FIRST, x);
    return detail::slot<T>(v, __builtin_ctz(v.active));
}
inline bool simd_any(bool x) {
    const vorn_gpu::simd_view v = detail::meet(vorn_gpu::SIMD_OP_ANY, x);
    for (int i = 0; i < vorn_gpu::SIMD_WIDTH; ++i) if (((v.active >> i) & 1u) && detail::slot<bool>(v, i)) return true;
    return false;
}
inline bool simd_all(bool x) {
    const vorn_gpu::simd_view v = detail::meet(vorn_gpu::SIMD_OP_ALL, x);
    for (int i = 0; i < vorn_gpu::SIMD_WIDTH; ++i) if (((v.active >> i) & 1u) && !detail::slot<bool>(v, i)) return false;
    return true;
}

// ---------------------------------------------------------------- 8x8 matrices

// Lane l holds elements (l/4, 2(l%4)) and (l/4, 2(l%4)+1); the other lanes'
// elements are reached only when the simdgroup's products are computed. A
// product is deferred (exec.h): whatever reads or writes a matrix's elements
// first settles the products that may read or write them, as does the end
// of its life.
template <typename T, int R, int C> struct simdgroup_matrix {
    static_assert(R == 8 && C == 8, "only 8x8 simdgroup matrices");
    T e[2];
    simdgroup_matrix() = default;
    simdgroup_matrix(const simdgroup_matrix & o) {
        o.settle();
        e[0] = o.e[0];
        e[1] = o.e[1];
    }
    simdgroup_matrix & operator=(const simdgroup_matrix & o) {
        settle();
        o.settle();
        e[0] = o.e[0];
        e[1] = o.e[1];
        return *this;
    }
    ~simdgroup_matrix() { settle(); }
    void settle() const { vorn_gpu::settle_matrix_at(this, sizeof(*this)); }
    vec<T, 2> thread_elements() const {
        settle();
        return vec<T, 2>(e[0], e[1]);
    }
};
typedef simdgroup_matrix<float, 8, 8> simdgroup_float8x8;
typedef simdgroup_matrix<half, 8, 8> simdgroup_half8x8;
typedef simdgroup_matrix<bfloat, 8, 8> simdgroup_bfloat8x8;

namespace detail {
inline int mrow(uint32_t lane) { return static_cast<int>(lane / 4); }
inline int mcol(uint32_t lane, int k) { return static_cast<int>(2 * (lane % 4)) + k; }
// Where element k of the lane stands in a row-major matrix of
// `elements_per_row` whose 8x8 block starts at `origin` (column, row), or in
// its transpose.
inline ulong block_offset(uint32_t lane, int k, ulong elements_per_row, ulong2 origin, bool transpose) {
    const ulong r = static_cast<ulong>(mrow(lane)), c = static_cast<ulong>(mcol(lane, k));
    return transpose ? (origin.y + c) * elements_per_row + origin.x + r : (origin.y + r) * elements_per_row + origin.x + c;
}
} // namespace detail

// The extents are the language's (make_filled_simdgroup_matrix<float, 8>); only 8x8 exists.
template <typename T, int C = 8, int R = C> simdgroup_matrix<T, 8, 8> make_filled_simdgroup_matrix(T value) {
    static_assert(R == 8 && C == 8, "only 8x8 simdgroup matrices");
    simdgroup_matrix<T, 8, 8> m;
    m.e[0] = m.e[1] = value;
    return m;
}

// Loads the 8x8 block at `origin` (column, row) of a row-major matrix with
// `elements_per_row` elements per row, or its transpose.
template <typename T, typename S>
void simdgroup_load(simdgroup_matrix<T, 8, 8> & m, const S * src, ulong elements_per_row = 8,
                    ulong2 origin = ulong2(0ul, 0ul), bool transpose = false) {
    m.settle();
    const uint32_t lane = vorn_gpu::current_lane().thread_index_in_simdgroup;
    for (int k = 0; k < 2; ++k) m.e[k] = static_cast<T>(src[detail::block_offset(lane, k, elements_per_row, origin, transpose)]);
}

template <typename T, typename D>
void simdgroup_store(const simdgroup_matrix<T, 8, 8> & m, D * dst, ulong elements_per_row = 8,
                     ulong2 origin = ulong2(0ul, 0ul), bool transpose = false) {
    m.settle();
    const uint32_t lane = vorn_gpu::current_lane().thread_index_in_simdgroup;
    for (int k = 0; k < 2; ++k) dst[detail::block_offset(lane, k, elements_per_row, origin, transpose)] = static_cast<D>(m.e[k]);
}

namespace detail {
// One deferred product of the simdgroup: the operands are in p row-major
// (lane l's elements at 2l and 2l + 1), the addends and results in the
// lanes' own matrices, which may be the same.
template <typename D, typename C> void run_matrix_product(const vorn_gpu::matrix_product & p) {
    float c[8][8];
    for (uint32_t l = 0; l < vorn_gpu::SIMD_WIDTH; ++l) {
        const simdgroup_matrix<C, 8, 8> * cl = ((p.active >> l) & 1u) ? static_cast<const simdgroup_matrix<C, 8, 8> *>(p.c[l]) : nullptr;
        for (int k = 0; k < 2; ++k) c[mrow(l)][mcol(l, k)] = cl ? static_cast<float>(cl->e[k]) : 0.0f;
    }
    const float (*a)[8] = reinterpret_cast<const float (*)[8]>(p.a);
    const float (*b)[8] = reinterpret_cast<const float (*)[8]>(p.b);
    // Each element is fused step by step in k order from c. The whole
    // product at once runs the eight columns of a row side by side, one
    // fused step each: the same operations, a few times faster.
    float d[8][8];
#if VORN_ISA_X86_FMA256
    for (int r = 0; r < 8; ++r) {
        __m256 acc = _mm256_loadu_ps(c[r]);
        for (int i = 0; i < 8; ++i) acc = _mm256_fmadd_ps(_mm256_set1_ps(a[r][i]), _mm256_loadu_ps(b[i]), acc);
        _mm256_storeu_ps(d[r], acc);
    }
#else
    for (int r = 0; r < 8; ++r) {
        for (int col = 0; col < 8; ++col) {
            float s = c[r][col];
            for (int i = 0; i < 8; ++i) s = ::fmaf(a[r][i], b[i][col], s);
            d[r][col] = s;
        }
    }
#endif
    for (uint32_t l = 0; l < vorn_gpu::SIMD_WIDTH; ++l) {
        if (!((p.active >> l) & 1u)) continue;
        simdgroup_matrix<D, 8, 8> * dl = static_cast<simdgroup_matrix<D, 8, 8> *>(p.d[l]);
        for (int k = 0; k < 2; ++k) dl->e[k] = static_cast<D>(d[mrow(l)][mcol(l, k)]);
    }
}

template <typename D, typename A, typename B, typename C>
void defer_product(simdgroup_matrix<D, 8, 8> & d, const simdgroup_matrix<A, 8, 8> & a,
                   const simdgroup_matrix<B, 8, 8> & b, const simdgroup_matrix<C, 8, 8> * c) {
    // operands that are results still deferred are settled first
    a.settle();
    b.settle();
    const float av[2] = {static_cast<float>(a.e[0]), static_cast<float>(a.e[1])};
    const float bv[2] = {static_cast<float>(b.e[0]), static_cast<float>(b.e[1])};
    constexpr size_t bytes = sizeof(d) > sizeof(*c) ? sizeof(d) : sizeof(*c);
    vorn_gpu::defer_matrix_product(av, bv, c, &d, bytes, run_matrix_product<D, C>);
}
} // namespace detail

// d = a b + c, fused per step in k order from c.
template <typename D, typename A, typename B, typename C>
void simdgroup_multiply_accumulate(simdgroup_matrix<D, 8, 8> & d, const simdgroup_matrix<A, 8, 8> & a,
                                   const simdgroup_matrix<B, 8, 8> & b, const simdgroup_matrix<C, 8, 8> & c) {
    detail::defer_product(d, a, b, &c);
}

template <typename D, typename A, typename B>
void simdgroup_multiply(simdgroup_matrix<D, 8, 8> & d, const simdgroup_matrix<A, 8, 8> & a,
                        const simdgroup_matrix<B, 8, 8> & b) {
    detail::defer_product(d, a, b, static_cast<const simdgroup_matrix<D, 8, 8> *>(nullptr));
}

} // namespace metal


// ---------------------------------------------------------------- tensors and the tensor unit

// A 2-D tensor is a view of memory: element (i0, i1) at data[i0*stride0 +
// i1*stride1], extent 0 the fastest (a row-major matrix of R rows by C
// columns has extents (C, R)). Reads outside the extents give zero, as the
// GPU's bounds-checked tensor reads do.
//
// The tensor unit: matmul2d<matmul2d_descriptor(M, N, K, transpose_left,
// transpose_right, relaxed, mode), execution_simdgroups<S>> multiplies a
// left M x K operand by a right K x N operand into an M x N float
// cooperative tensor spread over the first 32*S threads of the threadgroup.
// A left operand not transposed is a row-major M x K matrix (extents (K,
// M)), transposed it is stored K-major (extents (M, K)); a right operand not
// transposed is a row-major K x N matrix (extents (N, K)), transposed it is
// stored as N rows of K (extents (K, N)). Destination element (m, n) goes to
// tensor element (n, m) on store. With a dynamic K the longer operand's K
// extent is used, the shorter one reading zeros.
//
// The recipe fixed here: thread t of the group owns destination elements
// t, t + 32*S, t + 64*S ... (row-major, m = e / N); each element is summed
// in float with one fused multiply-add per k, in k order, starting from the
// element's value (mode multiply_accumulate) or zero (mode multiply). A
// thread reads only the operands, so run() needs no meeting: the caller
// orders the operands' writes with its barriers, as on the GPU.

namespace metal {

constexpr int dynamic_extent = -1;

template <typename I, int R> struct dextents {
    static_assert(R == 2, "only 2-D tensors");
    I e[2] = {0, 0};
    constexpr dextents() = default;
    constexpr dextents(I e0, I e1) : e{e0, e1} {}
    constexpr I extent(int d) const { return e[d]; }
};

struct tensor_inline {};
struct tensor_handle {};

// How a tensor arrives in a buffer binding: its data, extents and strides
// in elements.
struct tensor_binding {
    void *  data;
    int32_t extents[2];
    int64_t strides[2];
};

template <typename T, typename E, typename K = tensor_handle> struct tensor {
    using element_type = std::remove_cv_t<T>;
    T * data = nullptr;
    int ext[2] = {0, 0};
    long str[2] = {1, 0};

    tensor() = default;
    tensor(T * p, E e) : data(p), ext{static_cast<int>(e.e[0]), static_cast<int>(e.e[1])}, str{1, static_cast<long>(e.e[0])} {}
    tensor(T * p, E e, E strides)
        : data(p), ext{static_cast<int>(e.e[0]), static_cast<int>(e.e[1])},
          str{static_cast<long>(strides.e[0]), static_cast<long>(strides.e[1])} {}
    template <typename K2> tensor(const tensor<T, E, K2> & o) : data(o.data), ext{o.ext[0], o.ext[1]}, str{o.str[0], o.str[1]} {}

    static tensor from_binding(const void * b) {
        tensor t;
        if (!b) return t;
        const tensor_binding * d = static_cast<const tensor_binding *>(b);
        t.data = static_cast<T *>(d->data);
        t.ext[0] = d->extents[0];
        t.ext[1] = d->extents[1];
        t.str[0] = static_cast<long>(d->strides[0]);
        t.str[1] = static_cast<long>(d->strides[1]);
        return t;
    }

    int get_extent(int d) const { return d == 0 ? ext[0] : ext[1]; }

    // The part from (o0, o1) on; an origin past the end leaves an empty view.
    tensor<T, E, tensor_inline> slice(int o0, int o1) const {
        tensor<T, E, tensor_inline> t;
        t.ext[0] = o0 < ext[0] ? ext[0] - o0 : 0;
        t.ext[1] = o1 < ext[1] ? ext[1] - o1 : 0;
        t.str[0] = str[0];
        t.str[1] = str[1];
        t.data = t.ext[0] > 0 && t.ext[1] > 0 ? data + o0 * str[0] + o1 * str[1] : data;
        return t;
    }

    float read(int i0, int i1) const {
        if (i0 < 0 || i1 < 0 || i0 >= ext[0] || i1 >= ext[1]) return 0.0f;
        return static_cast<float>(data[i0 * str[0] + i1 * str[1]]);
    }
    bool write(int i0, int i1, float v) const {
        if (i0 < 0 || i1 < 0 || i0 >= ext[0] || i1 >= ext[1]) return false;
        data[i0 * str[0] + i1 * str[1]] = static_cast<element_type>(v);
        return true;
    }
};

namespace detail {
template <typename X> struct is_tensor : std::false_type {};
template <typename T, typename E, typename K> struct is_tensor<tensor<T, E, K>> : std::true_type {};
} // namespace detail

} // namespace metal

namespace mpp {
namespace tensor_ops {

struct matmul2d_descriptor {
    enum class mode : int { multiply = 0, multiply_accumulate = 1 };
    int m, n, k;
    bool transpose_left, transpose_right, relaxed_precision;
    mode matmul_mode;
    constexpr matmul2d_descriptor(int m_, int n_, int k_ = metal::dynamic_extent, bool tl = false, bool tr = false,
                                  bool relaxed = false, mode md = mode::multiply)
        : m(m_), n(n_), k(k_), transpose_left(tl), transpose_right(tr), relaxed_precision(relaxed), matmul_mode(md) {}
};

template <int S> struct execution_simdgroups {
    static_assert(S >= 1, "at least one simdgroup");
    static constexpr int simdgroups = S;
};

// The destination of a matmul2d: this thread's share of an M x N matrix.
template <typename V, int M, int N, int THREADS> struct cooperative_tensor {
    static_assert(M > 0 && N > 0, "static destination extents");
    static constexpr int PER_THREAD = (M * N + THREADS - 1) / THREADS;
    V v[PER_THREAD];

    // The element index of this thread's i-th value, or -1 past the matrix
    // or for a thread outside the execution group.
    static int element(int i) {
        const uint32_t t = vorn_gpu::current_lane().thread_index_in_threadgroup;
        if (t >= static_cast<uint32_t>(THREADS)) return -1;
        const int e = static_cast<int>(t) + i * THREADS;
        return e < M * N ? e : -1;
    }
    void fill(V x) {
        for (int i = 0; i < PER_THREAD; ++i) v[i] = x;
    }
    // Element (m, n) to tensor element (n, m), skipped outside its extents.
    template <typename T, typename E, typename K> void store(const metal::tensor<T, E, K> & dst) const {
        for (int i = 0; i < PER_THREAD; ++i) {
            const int e = element(i);
            if (e >= 0) dst.write(e % N, e / N, static_cast<float>(v[i]));
        }
    }
};

template <matmul2d_descriptor D, typename X> struct matmul2d {
    static_assert(D.m > 0 && D.n > 0, "the destination extents are static");
    static constexpr int THREADS = 32 * X::simdgroups;
    using destination = cooperative_tensor<float, D.m, D.n, THREADS>;

    template <typename Self, typename L, typename R, typename V> static cooperative_tensor<V, D.m, D.n, THREADS> get_destination_cooperative_tensor() {
        static_assert(std::is_same_v<V, float>, "the tensor unit accumulates in float");
        cooperative_tensor<V, D.m, D.n, THREADS> c;
        c.fill(V(0));
        return c;
    }

    template <typename L, typename R, typename C> void run(const L & left, const R & right, C & dst) const {
        const int kl = D.transpose_left ? left.get_extent(1) : left.get_extent(0);
        const int kr = D.transpose_right ? right.get_extent(0) : right.get_extent(1);
        const int k = D.k != metal::dynamic_extent ? D.k : (kl > kr ? kl : kr);
        for (int i = 0; i < C::PER_THREAD; ++i) {
            const int e = C::element(i);
            if (e < 0) continue;
            const int m = e / D.n, n = e % D.n;
            float s = D.matmul_mode == matmul2d_descriptor::mode::multiply_accumulate ? static_cast<float>(dst.v[i]) : 0.0f;
            for (int q = 0; q < k; ++q) {
                const float a = D.transpose_left ? left.read(m, q) : left.read(q, m);
                const float b = D.transpose_right ? right.read(q, n) : right.read(n, q);
                s = ::fmaf(a, b, s);
            }
            dst.v[i] = s;
        }
    }
};

} // namespace tensor_ops
} // namespace mpp
