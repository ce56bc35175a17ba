// The start script startVT: puts the Kylix bin directory on the library
// search path and starts Vorlanta. Written through the run's text file,
// every statement checked, then made executable.
#pragma once

#include <string>
#include <string_view>

namespace setupvt {

class TextFile;

void write_start_script(TextFile& file, std::string_view kylix_directory, std::string_view program_path,
                        const std::string& script_path);

}  // namespace setupvt
