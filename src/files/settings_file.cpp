#include "files/settings_file.h"

#include "base/error_boundary.h"
#include "files/settings_in_place.h"
#include "files/settings_load.h"
#include "files/settings_write.h"

namespace setupvt {

std::string settings_file_path(const char* argument0) {
  const std::string_view name = argument0 != nullptr ? argument0 : "";
  const std::size_t slash = name.rfind('/');
  std::string path(slash == std::string_view::npos ? std::string_view() : name.substr(0, slash + 1));
  return path.append("Vorlanta.ini");
}

void record_resbind_location(const std::string& path, std::string_view resbind_path, void (*interruption_point)()) {
  LoadedSettings loaded = open_settings(path);
  // Whatever stops the step, a signal included: a file this run made goes
  // again.
  const OnError give_up([&] { give_up_created(loaded, path); });
  if (const auto change = plan_in_place(loaded, "Options", "ResbindLocation", resbind_path)) {
    interruption_point();
    write_in_place(loaded, *change, path);
    return;
  }
  read_settings(loaded);
  loaded.image.set_string("Options", "ResbindLocation", resbind_path);
  interruption_point();
  write_back(loaded, path);
}

}  // namespace setupvt
