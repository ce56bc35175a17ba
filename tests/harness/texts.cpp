/*
 * Builds failure lines around the path exactly as given, and the screen form of a text.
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
    // A CR already there stays: "a\r\n" becomes "a\r\r\n".
    if (c == '\n') shown += '\r';
    shown += c;
  }
  return shown;
}

}  // namespace harness
