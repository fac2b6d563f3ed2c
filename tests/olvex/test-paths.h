#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace olvex_test {

// dir followed by the parts. Built by appending to one string: GCC 12 at -O1
// warns falsely (-Warray-bounds) on chains of std::string operator+.
inline std::string path_in(const char * dir, std::initializer_list<std::string_view> parts) {
    std::string path(dir);
    for (std::string_view p : parts) {
        path.append(p);
    }
    return path;
}

}  // namespace olvex_test
