/*
 * Builds the paths as text, without looking whether anything is there. Two start from the current
 * directory, the settings file's from the directory part of argument 0.
 */
#include "files/paths.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace setupvt {
namespace {

std::string current_directory_text() {
  // The text comes from malloc, hence free as the deleter.
  const std::unique_ptr<char, decltype(&std::free)> text(get_current_dir_name(), &std::free);
  return text != nullptr ? std::string(text.get()) : std::string();
}

}  // namespace

std::string with_delimiter(std::string directory) {
  if (directory.empty() || directory.back() != '/') directory.push_back('/');
  return directory;
}

std::string program_path() { return with_delimiter(current_directory_text()) + "Vorlanta"; }

std::string start_script_path() { return with_delimiter(current_directory_text()) + "startVT"; }

std::string settings_file_path(const char* argument0) {
  const std::string_view name = argument0 != nullptr ? argument0 : "";
  const std::size_t slash = name.rfind('/');
  // "./bin/setup" gives "./bin/Vorlanta.ini"; "setup", having no slash, gives the bare file name.
  std::string path(slash == std::string_view::npos ? std::string_view() : name.substr(0, slash + 1));
  return path.append("Vorlanta.ini");
}

}  // namespace setupvt
