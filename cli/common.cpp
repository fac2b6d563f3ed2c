#include "common.h"

#include <fstream>

bool is_file_exist(const std::string & path) {
    std::ifstream in(path);
    return in.good();
}
