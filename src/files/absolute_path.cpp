#include "files/absolute_path.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace setupvt {

std::string absolute_form(std::string_view path) {
  if (!path.empty() && path.front() == '/') return absolute_form(path, "");
  const std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
  // If getcwd fails, the path is taken from the root: "a/b" gives "/a/b".
  return absolute_form(path, cwd != nullptr ? cwd.get() : "");
}

std::string absolute_form(std::string_view path, std::string_view current_directory) {
  std::string joined;
  if (path.empty() || path.front() != '/') joined.append(current_directory).append(1, '/');
  joined.append(path);
  // lexically_normal() keeps a "/" at the end ("a/.." gives "a/") and a path
  // of slashes alone as "//", which the absolute form has neither of.
  std::string normal = std::filesystem::path(joined).lexically_normal().string();
  if (normal.find_first_not_of('/') == std::string::npos) return "/";
  if (normal.back() == '/') normal.pop_back();
  return normal;
}

}  // namespace setupvt
