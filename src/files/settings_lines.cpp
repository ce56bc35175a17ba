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
  // The first LF; a CR or NUL can only end the line before it.
  std::size_t stop = find(text, start, '\n');
  const std::string_view before = text.substr(0, stop);
  stop = std::min({stop, find(before, start, '\r'), find(before, start, '\0')});
  Line line{offset + start, text.substr(start, stop - start), end_at(text, stop), {}, kNowhere};
  line.text = trimmed(line.raw);
  line.equals = line.text.find('=');
  return line;
}

}  // namespace setupvt::settings_lines::detail
