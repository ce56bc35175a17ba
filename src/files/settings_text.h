// The text of a settings file: what the run makes of it, its normal form
// with one value set. One plain pass over the text in memory.
//
// - A UTF-8 byte-order mark at the start is skipped; the text ends at its
//   first NUL byte.
// - A line ends at LF, at CR, or at CR LF, which ends one line; text after
//   the last line end is a last line of its own.
// - A line is trimmed of every byte up to 0x20 at both ends.
// - An empty line and one that starts with ";" are dropped.
// - A line that starts with "[" and ends with "]" is a section header; the
//   name is the text between them, trimmed.
// - Any other line is dropped before the first header. After it, a line
//   with "=" is a key line: its key is the text before its first "=", its
//   value the text after it, each trimmed; a line without "=" is a plain
//   line and stays as it is.
//
// The normal form: per section "[" name "]", its kept lines, then one empty
// line; every line ended by one LF; key lines as key "=" value. Nothing
// else: no byte-order mark, no dropped line, nothing after a NUL byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace setupvt {

// A value to set: the line "key=value" goes into the last section named
// `section`, in place of its last key line with that key or else at the
// end of that section; where there is no such section, a new one goes at
// the end of the text. Names, keys and the value are taken as they are.
struct SettingValue {
  std::string_view section;
  std::string_view key;
  std::string_view value;
};

// `text` in its normal form, with `value` set. A text already in normal
// form, with the value already set, comes out byte for byte the same. The
// room for the new text is taken at once, at the old text's size and a
// little more: on a text that loses much in its normal form, the address
// space it takes can come near the old text's, though it fills only the
// new text's.
std::string normal_form(std::string_view text, const SettingValue& value);

}  // namespace setupvt
