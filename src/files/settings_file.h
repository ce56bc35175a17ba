// The settings file Vorlanta.ini (its path: files/paths.h). The run records
// in it where the resource binder lives; every other section and key stays,
// and the file takes its normal form (files/settings_edits.h).
//
// The file is opened and locked (files/settings_load.h). A regular file is
// first checked through a small buffer: already in normal form, it takes
// the value where it lies, held in memory no more than the line that
// changes. Otherwise it is read whole and rewritten in its normal form.
// Either way the file is changed in place, only the bytes that differ are
// written, and a failure puts the old bytes back (files/file_edits.h). A
// device, FIFO or socket at the path gets the whole new text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "files/file_edits.h"
#include "files/settings_edits.h"

namespace setupvt {

// What a test may change of how a value is set; the run keeps the defaults.
struct SettingTuning {
  std::size_t check_buffer = 256 * 1024;  // the buffer a file is checked for its normal form through
  EditOutput* output = nullptr;           // where the change's writes go; null: the file
};

// Sets `value` in the settings file at `path`, raising the settings file's
// errors. `interruption_point` is asked for where a keyboard signal may stop
// the step: once the file is read and the change known, the last moment at
// which the step stops with the file untouched.
void set_value(const std::string& path, const SettingValue& value, void (*interruption_point)(),
               const SettingTuning& tuning = {});

// The step of the run: ResbindLocation in [Options] set to `resbind_path`.
void record_resbind_location(const std::string& path, std::string_view resbind_path, void (*interruption_point)());

}  // namespace setupvt
