// The settings file's errors, with the messages a report shows. Each is
// raised at `address`, the position in the step where it was found.
#pragma once

#include <string>

#include "base/errors.h"

namespace setupvt {

// "Datei <absolute path> kann nicht geöffnet werden. <system's text>"
[[noreturn]] void raise_open_error(const std::string& path, int error, CodeAddress address);
// "Datei "<absolute path>" kann nicht erstellt werden. <system's text>"
[[noreturn]] void raise_create_error(const std::string& path, int error, CodeAddress address);
// "Stream-Lesefehler"
[[noreturn]] void raise_read_error(CodeAddress address);
// "Stream-Schreibfehler"
[[noreturn]] void raise_write_error(CodeAddress address);

}  // namespace setupvt
