// The desktop entry Vorlanta.desktop in the user's desktop directory
// (files/desktop_directory.h), which starts Vorlanta through the start
// script. Placing it is a courtesy: the run discards whatever goes wrong
// inside the step, the search for the directory and a keyboard signal
// included, without a word, and goes on.
#pragma once

#include <string>

namespace setupvt {

class TextFile;

// Writes the entry through `file`, bound anew, and makes it executable.
// Only a regular file is written, and the open never waits: a path that
// leads to anything else (a FIFO, a device, a socket, a directory) fails the
// step at once, and that file gets no byte and no new mode. Raises what
// goes wrong, for the run to discard.
void write_desktop_entry(TextFile& file, const std::string& start_script_path);

}  // namespace setupvt
