// Stand-in for the system control queries by name: answers the keys the
// library asks from what Linux offers, and fails on any other key as the
// original call does (-1 with errno ENOENT).

#include "platform.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace {

// The value of the processor's "model name" line, without the label.
bool read_cpu_brand(char * out, size_t cap) {
    FILE * f = fopen("/proc/cpuinfo", "r");
    if (f == nullptr) {
        return false;
    }
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof(line), f) != nullptr) {
        if (strncmp(line, "model name", 10) != 0) {
            continue;
        }
        const char * colon = strchr(line, ':');
        if (colon == nullptr) {
            continue;
        }
        const char * value = colon + 1;
        while (*value == ' ' || *value == '\t') {
            value++;
        }
        size_t len = strcspn(value, "\n");
        if (len + 1 > cap) {
            len = cap - 1;
        }
        memcpy(out, value, len);
        out[len] = '\0';
        found = len > 0;
    }
    fclose(f);
    return found;
}

} // namespace

int vorn_platform_sysctlbyname(const char * name, void * oldp, size_t * oldlenp, const void * newp, size_t newlen) {
    (void) newp;
    (void) newlen;
    if (name != nullptr && strcmp(name, "machdep.cpu.brand_string") == 0) {
        char brand[256];
        if (!read_cpu_brand(brand, sizeof(brand))) {
            errno = ENOENT;
            return -1;
        }
        const size_t need = strlen(brand) + 1;
        if (oldp == nullptr) {
            *oldlenp = need;
            return 0;
        }
        if (*oldlenp < need) {
            errno = ENOMEM;
            return -1;
        }
        memcpy(oldp, brand, need);
        *oldlenp = need;
        return 0;
    }
    errno = ENOENT;
    return -1;
}
