// The settings file Vorlanta.ini (its path: files/paths.h). The run records
// in it where the resource binder lives; every other section and key stays,
// and the file takes its normal form (files/settings_text.h).
//
// The file is opened and locked (files/settings_load.h) and read whole; a
// regular file is then changed in place, only the bytes that differ from
// its new text written, and a failure puts the old bytes back
// (files/file_change.h). A device, FIFO or socket at the path gets the
// whole new text.
#pragma once

#include <string>
#include <string_view>

#include "files/file_change.h"
#include "files/settings_text.h"

namespace setupvt {

// Sets `value` in the settings file at `path`, raising the settings file's
// errors. `interruption_point` is asked for where a keyboard signal may stop
// the step: once the file is read and the change known, the last moment at
// which the step stops with the file untouched. The change's writes go to
// `output` where a test gives one.
void set_value(const std::string& path, const SettingValue& value, void (*interruption_point)(),
               ChangeOutput* output = nullptr);

// The step of the run: ResbindLocation in [Options] set to `resbind_path`.
void record_resbind_location(const std::string& path, std::string_view resbind_path, void (*interruption_point)());

}  // namespace setupvt
