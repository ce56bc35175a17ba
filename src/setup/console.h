// The two streams the run talks through: console output (descriptor 1) and
// console input (descriptor 0). Each output statement hands all its bytes to
// the descriptor before it returns, so nothing is ever held back. A failure
// is left as the pending I/O error, for the I/O check that follows.
#pragma once

#include <string>
#include <string_view>

namespace setupvt::console {

void write_line(std::string_view text);
void write_empty_line();
// The text with no line end, for the user to answer on the same line.
void write_prompt(std::string_view text);

// One line of console input: the bytes before the first LF (or the end of
// input), every CR left out. The line's LF is consumed and nothing after it;
// where input is a regular file, its offset is left right behind the LF.
std::string read_answer();

// The same from any descriptor.
std::string read_line(int fd);

}  // namespace setupvt::console
