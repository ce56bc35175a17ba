// Quoting for the start script, which bash runs.
#pragma once

#include <string>
#include <string_view>

namespace setupvt {

// `text` as one bash word that stands for exactly these bytes: unchanged when
// it is made only of A-Z a-z 0-9 _ @ % + = : , . / -, otherwise in single
// quotes, each ' inside written as '\''.
std::string shell_word(std::string_view text);

}  // namespace setupvt
