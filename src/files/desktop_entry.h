// The desktop entry Vorlanta.desktop in the user's desktop directory
// (files/desktop_directory.h), which starts Vorlanta through the start
// script. Placing it is a courtesy: whatever goes wrong inside the step, the
// search for the directory and a keyboard signal included, is discarded
// without a word and the run goes on.
#pragma once

#include <string>

namespace setupvt {

class TextFile;

// Writes the entry through `file`, bound anew, and makes it executable.
// Never fails.
void write_desktop_entry(TextFile& file, const std::string& start_script_path);

}  // namespace setupvt
