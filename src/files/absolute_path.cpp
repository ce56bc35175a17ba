/*
 * Normalises a path as text: splits it at each "/" into a stack of segments, which "." leaves
 * alone and ".." pops, then joins what is left.
 */
#include "files/absolute_path.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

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

  std::vector<std::string_view> segments;
  // The segments are views into `joined`, which must stay unchanged until the result is built.
  std::string_view rest = joined;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // At the root ".." has no effect: "/../a" gives "/a".
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string result;
  for (std::string_view segment : segments) result.append(1, '/').append(segment);
  return result.empty() ? "/" : result;
}

}  // namespace setupvt
