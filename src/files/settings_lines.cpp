#include "files/settings_lines.h"

#include <algorithm>

namespace setupvt::settings_lines::detail {
namespace {

// The first of `byte` in `text` from `from`, or the size of `text`.
std::size_t find(std::string_view text, std::size_t from, char byte) {
  const void* found = std::memchr(text.data() + from, byte, text.size() - from);
  return found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) : text.size();
}

}  // namespace

Line long_line(std::string_view text, std::size_t start, std::uint64_t offset) {
  // The first LF; a CR can only end the line before it.
  std::size_t stop = find(text, start, '\n');
  stop = find(text.substr(0, stop), start, '\r');
  std::size_t end = stop;
  while (is_blank(text[end - 1])) --end;  // stops at text[start], which is no blank
  const std::string_view line = text.substr(start, end - start);
  const std::size_t equals = line.find('=');
  std::size_t key_end = 0, value_at = line.size();
  if (equals != kNowhere) {
    for (key_end = equals; key_end > 0 && is_blank(line[key_end - 1]);) --key_end;
    for (value_at = equals + 1; value_at < line.size() && is_blank(line[value_at]);) ++value_at;
  }
  return {offset + start, line, equals, key_end, value_at};
}

}  // namespace setupvt::settings_lines::detail
