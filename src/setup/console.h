// The two streams the run talks through: console output (descriptor 1) and
// console input (descriptor 0). Each output statement hands all its bytes to
// the descriptor before it returns, so nothing is ever held back. Each
// statement is a checked one (base/io_check.h): a failure is raised as an
// EInOutError at the address right after the statement's call.
#pragma once

#include <string>
#include <string_view>

#include "base/io_check.h"

namespace setupvt::console {

SETUPVT_CHECKED_STATEMENT void write_line(std::string_view text);
SETUPVT_CHECKED_STATEMENT void write_empty_line();
// The text with no line end, for the user to answer on the same line.
SETUPVT_CHECKED_STATEMENT void write_prompt(std::string_view text);

// One line of console input: the bytes before the first LF (or the end of
// input), every CR left out. The line's LF is consumed and nothing after it;
// where input is a regular file, its offset is left right behind the LF.
SETUPVT_CHECKED_STATEMENT std::string read_answer();

// The same from any descriptor, unchecked: a failure is left pending.
std::string read_line(int fd);

}  // namespace setupvt::console
