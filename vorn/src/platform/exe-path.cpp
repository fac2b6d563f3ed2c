// Stand-in for the query of the running executable's path: the proc
// filesystem's link to it. The link's length is not known in advance, so a
// buffer the whole path filled is reported as too small.

#include "platform.h"

#include <unistd.h>

int vorn_platform_executable_path(char * buf, unsigned int * bufsize) {
    const ssize_t n = readlink("/proc/self/exe", buf, *bufsize);
    if (n < 0) {
        return -1;
    }
    if ((size_t) n >= *bufsize) {
        *bufsize *= 2;
        return -1;
    }
    buf[n] = '\0';
    return 0;
}
