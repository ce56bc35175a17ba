// The two checks the run makes of the Kylix directory's paths, by the
// system's own look-up. A text holding a NUL byte names no path the system
// could look at, so both fail for it (errno ENOENT).
#pragma once

#include <string>

namespace setupvt {

// True when `path` leads, through symbolic links too, to a directory (stat).
bool path_is_directory(const std::string& path);

// True when `path` leads to any existing object, as euidaccess with F_OK
// finds it for the effective user and group; false with errno.
bool path_exists(const std::string& path);

}  // namespace setupvt
