#include "files/settings_file.h"

#include "base/signal_hooks.h"
#include "files/settings_load.h"
#include "files/settings_write.h"

namespace setupvt {

std::string settings_file_path(const char* argument0) {
  const std::string_view name = argument0 != nullptr ? argument0 : "";
  const std::size_t slash = name.rfind('/');
  std::string path(slash == std::string_view::npos ? std::string_view() : name.substr(0, slash + 1));
  return path.append("Vorlanta.ini");
}

void record_resbind_location(const std::string& path, std::string_view resbind_path) {
  LoadedSettings loaded = open_settings(path);
  try {
    read_settings(loaded);
    loaded.image.set_string("Options", "ResbindLocation", resbind_path);
    write_back(loaded, path);
  } catch (...) {
    // Whatever stopped the step, a signal included: a file this run made
    // goes again.
    give_up_created(loaded, path);
    throw;
  }
  // A keyboard signal that came while the file was written is raised now
  // that it is whole, before the next step.
  signal_hooks::raise_if_pending();
}

}  // namespace setupvt
