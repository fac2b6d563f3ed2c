#pragma once

// What the host and the kernels share: the kernel-argument records (filled
// field by field on the host, read by the kernels), the function-constant
// bases and the shader constants. Written in the common subset of C++ and
// the shading language: the same text is part of the embedded shader source.

#define N_SIMDWIDTH 32

#define FC_UNARY 1200
#define FC_BIN   1300

#define OP_BIN_ADD 0
#define OP_BIN_SUB 1
#define OP_BIN_MUL 2
#define OP_BIN_DIV 3

typedef struct {
    int32_t  ne00;
    int32_t  ne01;
    int32_t  ne02;
    int32_t  ne03;
    uint64_t nb00;
    uint64_t nb01;
    uint64_t nb02;
    uint64_t nb03;
    int32_t  ne10;
    int32_t  ne11;
    int32_t  ne12;
    int32_t  ne13;
    uint64_t nb10;
    uint64_t nb11;
    uint64_t nb12;
    uint64_t nb13;
    int32_t  ne0;
    int32_t  ne1;
    int32_t  ne2;
    int32_t  ne3;
    uint64_t nb0;
    uint64_t nb1;
    uint64_t nb2;
    uint64_t nb3;
    uint64_t offs;
    uint64_t o1[8];
} vorn_metal_kargs_bin;

typedef struct {
    int32_t  ne00;
    int32_t  ne00_t;
    uint64_t nb1;
    uint64_t nb2;
    uint64_t nb3;
    float    eps;
    int32_t  nef1[3];
    int32_t  nef2[3];
    int32_t  nef3[3];
    uint64_t nbf1[3];
    uint64_t nbf2[3];
    uint64_t nbf3[3];
} vorn_metal_kargs_norm;
