// Path texts as the run forms them: plain concatenation, never made absolute,
// resolved or tidied.
#pragma once

#include <string>

namespace setupvt {

// `directory` with "/" appended unless it already ends in one; the empty text
// becomes "/".
std::string with_delimiter(std::string directory);

// The current directory as get_current_dir_name gives it; the empty text
// when it gives none.
std::string current_directory_text();

}  // namespace setupvt
