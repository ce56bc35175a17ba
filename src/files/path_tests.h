// The two tests the run makes of paths. A text holding a NUL byte names no
// path the system could look at, so both tests fail for it.
#pragma once

#include <string>

namespace setupvt {

// True when `path` leads, through symbolic links too, to a directory.
bool directory_test(const std::string& path);

// True when `path` leads to any existing object, as euidaccess with F_OK
// finds it for the effective user and group.
bool existence_test(const std::string& path);

}  // namespace setupvt
