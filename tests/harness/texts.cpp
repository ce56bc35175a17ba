/*
 * Builds the expected texts by joining fixed parts with the caller's values. The values go in as
 * given, with no quoting or checking, so the caller must pass them in the form the text needs.
 */
#include "harness/texts.h"

namespace harness {

std::string directory_missing(std::string_view directory) {
  return "Directory " + std::string(directory) + " does not exist!";
}

std::string file_missing(std::string_view path) { return "Cannot find file " + std::string(path) + "!"; }

std::string on_screen(std::string_view text) {
  std::string shown;
  for (char c : text) {
    // "a\n" becomes "a\r\n"; a CR already in front of the LF is kept, giving two.
    if (c == '\n') shown += '\r';
    shown += c;
  }
  return shown;
}

std::string plain_script(std::string_view kylix_directory, std::string_view current_directory) {
  // "bin" follows directly, so "/k/" gives "/k/bin"; the current directory gets its "/" here.
  return "#!/bin/bash\nexport LD_LIBRARY_PATH=" + std::string(kylix_directory) + "bin\n" +
         std::string(current_directory) + "/Vorlanta\n";
}

std::string new_settings(std::string_view resbind_path) {
  return "[Options]\nResbindLocation=" + std::string(resbind_path) + "\n\n";
}

std::string desktop_entry_text(std::string_view exec_value) {
  return "[Desktop Entry]\nComment=Starts Vorlanta\nExec=" + std::string(exec_value) +
         "\nIcon=\nMimeType=\nName=Vorlanta\nPath=\nServiceTypes=\n"
         "SwallowExec=\nSwallowTitle=\nTerminal=\nTerminalOptions=\n"
         "Type=Application\nX-KDE-SubstituteUID=false\nX-KDE-Username=\n";
}

}  // namespace harness
