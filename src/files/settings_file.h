// The settings file Vorlanta.ini, in the directory that argument 0 names.
// The run records in it where the resource binder lives; every other section
// and key stays. The file is read whole, changed in memory and written back
// whole in its normal form.
//
// A setup must never cost the user the settings this file keeps: nothing is
// written unless the whole file was read, and a write-back that fails puts
// back what the file held (or removes the file it created) before it raises.
#pragma once

#include <string>
#include <string_view>

#include "files/settings_image.h"

namespace setupvt {

// The directory part of argument 0 (up to its last "/", nothing resolved)
// and "Vorlanta.ini". A missing argument 0 counts as the empty text.
std::string settings_file_path(const char* argument0);

// The file as an image, empty when it does not exist. Raises EFOpenError
// when it exists but cannot be opened, EReadError when it cannot be read.
struct LoadedSettings {
  SettingsImage image;
  bool existed = false;
};
LoadedSettings load_settings(const std::string& path);

// Writes the image's normal form over the file. Raises EFCreateError when
// the file cannot be opened for writing (nothing changed), EWriteError when
// the text could not be written whole (the file put back as `loaded` found
// it).
void write_back(const LoadedSettings& loaded, const std::string& path);

// The step of the run: ResbindLocation in [Options] set to `resbind_path`.
void record_resbind_location(const std::string& path, std::string_view resbind_path);

}  // namespace setupvt
