// The value of the desktop entry's Exec key for a program path.
#pragma once

#include <string>
#include <string_view>

namespace setupvt {

// `path` as the Exec value that starts exactly that program: as it stands
// when it holds no reserved character, otherwise one double-quoted argument
// with " ` $ \ escaped; then the string escapes of the format (\\ \n \t \r),
// and every % written as %%.
std::string exec_value(std::string_view path);

}  // namespace setupvt
