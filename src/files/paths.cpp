#include "files/paths.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace setupvt {

std::string with_delimiter(std::string directory) {
  if (directory.empty() || directory.back() != '/') directory.push_back('/');
  return directory;
}

std::string current_directory_text() {
  const std::unique_ptr<char, decltype(&std::free)> text(get_current_dir_name(), &std::free);
  return text != nullptr ? std::string(text.get()) : std::string();
}

}  // namespace setupvt
