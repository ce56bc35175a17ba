// The settings file Vorlanta.ini, in the directory that argument 0 names.
// The run records in it where the resource binder lives; every other section
// and key stays. The file is opened under its lock (files/settings_load.h).
// Already in its normal form, it is checked and changed where it lies
// (files/settings_in_place.h); otherwise it is loaded whole, changed in
// memory (files/settings_image.h) and written back in its normal form. Either
// way only the bytes that differ are written (files/settings_write.h).
#pragma once

#include <string>
#include <string_view>

namespace setupvt {

// The directory part of argument 0 (up to its last "/", nothing resolved)
// and "Vorlanta.ini". A missing argument 0 counts as the empty text.
std::string settings_file_path(const char* argument0);

// The step of the run: ResbindLocation in [Options] set to `resbind_path`.
// `interruption_point` is asked for where a keyboard signal may stop the
// step: once the file is read and the value set, the last moment at which
// the step stops with the file untouched.
void record_resbind_location(const std::string& path, std::string_view resbind_path, void (*interruption_point)());

}  // namespace setupvt
