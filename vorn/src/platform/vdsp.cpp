// Vector routines in plain loops; unit-stride runs go eight lanes at a time.
// Element results equal the scalar IEEE operations, so they do not depend on
// how the loops are vectorised.

#include "vdsp.h"

#include <math.h>
#include <string.h>

namespace {

// Eight floats in 32 bytes; arithmetic operators on it work lane by lane, so each op below can
// state the same formula for one float and for eight.
typedef float v8 __attribute__((vector_size(32)));

// Copying through memcpy lets p have any float alignment; dereferencing a v8 pointer would require
// 32-byte alignment.
inline v8 load8(const float * p) { v8 v; memcpy(&v, p, sizeof(v)); return v; }
inline void store8(float * p, v8 v) { memcpy(p, &v, sizeof(v)); }

struct op_add { static float f(float a, float b) { return a + b; } static v8 v(v8 a, v8 b) { return a + b; } };
// Operands are reversed: the first is subtracted from the second, so a = 2, b = 6 gives 4. op_div
// likewise gives b / a = 3.
struct op_sub { static float f(float a, float b) { return b - a; } static v8 v(v8 a, v8 b) { return b - a; } };
struct op_mul { static float f(float a, float b) { return a * b; } static v8 v(v8 a, v8 b) { return a * b; } };
struct op_div { static float f(float a, float b) { return b / a; } static v8 v(v8 a, v8 b) { return b / a; } };

template <typename op>
void binary(const float * A, vorn_vdsp_stride IA, const float * B, vorn_vdsp_stride IB, float * C, vorn_vdsp_stride IC, vorn_vdsp_length N) {
    // The index carries over between the loops: with unit strides and N = 19, the first covers 0
    // to 15 and the second 16 to 18. With any other stride the second does everything.
    vorn_vdsp_length i = 0;
    if (IA == 1 && IB == 1 && IC == 1) {
        for (; i + 8 <= N; i += 8) {
            // Both inputs are loaded before the store, so C may be exactly A or B. A partly
            // overlapping C could give different results here than in the one-element loop.
            store8(C + i, op::v(load8(A + i), load8(B + i)));
        }
    }
    for (; i < N; i++) {
        C[i * IC] = op::f(A[i * IA], B[i * IB]);
    }
}

// Takes b by value, so the callers read *B once, before any write to C could change it.
template <typename op>
void scalar(const float * A, vorn_vdsp_stride IA, float b, float * C, vorn_vdsp_stride IC, vorn_vdsp_length N) {
    vorn_vdsp_length i = 0;
    if (IA == 1 && IC == 1) {
        const v8 vb = { b, b, b, b, b, b, b, b };
        for (; i + 8 <= N; i += 8) {
            store8(C + i, op::v(load8(A + i), vb));
        }
    }
    for (; i < N; i++) {
        C[i * IC] = op::f(A[i * IA], b);
    }
}

} // namespace

void vorn_vdsp_vadd(const float * A, vorn_vdsp_stride IA, const float * B, vorn_vdsp_stride IB, float * C, vorn_vdsp_stride IC, vorn_vdsp_length N) { binary<op_add>(A, IA, B, IB, C, IC, N); }
void vorn_vdsp_vsub(const float * A, vorn_vdsp_stride IA, const float * B, vorn_vdsp_stride IB, float * C, vorn_vdsp_stride IC, vorn_vdsp_length N) { binary<op_sub>(A, IA, B, IB, C, IC, N); }
void vorn_vdsp_vmul(const float * A, vorn_vdsp_stride IA, const float * B, vorn_vdsp_stride IB, float * C, vorn_vdsp_stride IC, vorn_vdsp_length N) { binary<op_mul>(A, IA, B, IB, C, IC, N); }
void vorn_vdsp_vdiv(const float * A, vorn_vdsp_stride IA, const float * B, vorn_vdsp_stride IB, float * C, vorn_vdsp_stride IC, vorn_vdsp_length N) { binary<op_div>(A, IA, B, IB, C, IC, N); }

void vorn_vdsp_vsadd(const float * A, vorn_vdsp_stride IA, const float * B, float * C, vorn_vdsp_stride IC, vorn_vdsp_length N) { scalar<op_add>(A, IA, *B, C, IC, N); }
void vorn_vdsp_vsmul(const float * A, vorn_vdsp_stride IA, const float * B, float * C, vorn_vdsp_stride IC, vorn_vdsp_length N) { scalar<op_mul>(A, IA, *B, C, IC, N); }

void vorn_vdsp_maxv(const float * A, vorn_vdsp_stride IA, float * C, vorn_vdsp_length N) {
    float m = -INFINITY;
    for (vorn_vdsp_length i = 0; i < N; i++) {
        const float v = A[i * IA];
        // A NaN compares false and is skipped; with no elements the result stays -INFINITY.
        m = v > m ? v : m;
    }
    *C = m;
}

void vorn_vdsp_sve(const float * A, vorn_vdsp_stride IA, float * C, vorn_vdsp_length N) {
    float s = 0.0f;
    for (vorn_vdsp_length i = 0; i < N; i++) {
        // Adds strictly in index order; splitting the sum into lanes could change its rounding.
        s += A[i * IA];
    }
    *C = s;
}

void vorn_vdsp_measqv(const float * A, vorn_vdsp_stride IA, float * C, vorn_vdsp_length N) {
    float s = 0.0f;
    for (vorn_vdsp_length i = 0; i < N; i++) {
        const float v = A[i * IA];
        s += v * v;
    }
    *C = N > 0 ? s / (float) N : 0.0f;
}
