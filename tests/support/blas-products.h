#pragma once

// Sets where the BLAS device offers matrix products for a scope and puts the
// default back after it: tests of the BLAS path need it on whatever kernel
// OpenBLAS runs on the machine at hand.

#ifdef VORN_USE_BLAS
#include "vorn-blas.h"

class blas_products_scope {
public:
    explicit blas_products_scope(vorn_blas_products products = VORN_BLAS_PRODUCTS_ALWAYS) {
        vorn_blas_set_products(products);
    }
    ~blas_products_scope() { vorn_blas_set_products(VORN_BLAS_PRODUCTS_AUTO); }
    blas_products_scope(const blas_products_scope &) = delete;
    blas_products_scope & operator=(const blas_products_scope &) = delete;
};
#endif
