// The paths of the run, formed as texts: plain concatenation, never made
// absolute, resolved or tidied. The start script and the program are looked
// for in the current directory, the settings file in the directory of the
// program as it was started.
#pragma once

#include <string>

namespace setupvt {

// `directory` with "/" appended unless it already ends in one; the empty text
// becomes "/".
std::string with_delimiter(std::string directory);

// The current directory as get_current_dir_name gives it, with "/", and
// "Vorlanta" or "startVT"; each asks for the current directory anew, and a
// current directory the call cannot give counts as the empty text.
std::string program_path();
std::string start_script_path();

// The directory part of argument 0 (up to its last "/", nothing resolved)
// and "Vorlanta.ini". A missing argument 0 counts as the empty text.
std::string settings_file_path(const char* argument0);

}  // namespace setupvt
