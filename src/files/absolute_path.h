// The absolute form of a path, as the settings file's error messages show
// it.
#pragma once

#include <string>
#include <string_view>

namespace setupvt {

// A relative `path` is put behind the current directory (getcwd) and "/";
// then "." segments are dropped, a ".." segment goes together with the one
// before it, and runs of "/" become one. Only the text changes: nothing is
// resolved.
std::string absolute_form(std::string_view path);

// The same with `current_directory` in place of getcwd's answer.
std::string absolute_form(std::string_view path, std::string_view current_directory);

}  // namespace setupvt
