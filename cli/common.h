// General utilities of the front end.
#pragma once

#include <string>

// True when the file opens as an input stream.
bool is_file_exist(const std::string & path);
