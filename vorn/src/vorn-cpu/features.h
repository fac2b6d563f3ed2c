#pragma once

// The processor feature queries as one table, in the order the CPU
// registry lists them.

#include <stddef.h>

struct vorn_cpu_feature {
    const char * name;      // the registry's name
    int (*query)(void);     // the public query
    bool count;             // a number (a vector length), listed when above 0
};

extern const vorn_cpu_feature vorn_cpu_features[];
extern const size_t vorn_cpu_feature_count;
