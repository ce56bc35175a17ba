#include "files/settings_text.h"

#include <algorithm>
#include <cstdint>

#include "base/out_of_memory.h"

namespace setupvt {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_blank(char byte) { return static_cast<unsigned char>(byte) <= 0x20; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// The line at the start of `text`, without its line end; `text` is left
// after that end.
std::string_view next_line(std::string_view& text) {
  std::size_t end = 0;
  while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
  const std::string_view line = text.substr(0, end);
  if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
  text.remove_prefix(std::min(end + 1, text.size()));
  return line;
}

// Where in the normal form the value's line goes: the last section with
// the value's name, and in it the last key line with its key.
struct Place {
  static constexpr std::size_t kNone = std::string::npos;
  std::size_t key_line = kNone;  // where that key line starts
  std::size_t key_line_end = 0;  // and where it ends, its LF included
  std::size_t section_end = kNone;
};

}  // namespace

std::string normal_form(std::string_view text, const SettingValue& value) {
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
  text = text.substr(0, std::min(text.size(), text.find('\0')));

  // The normal form is at most the text, a byte more for each header (the
  // empty line that closes its section), a last line end, and the value's
  // line in a section of its own: asked for at once, it never moves.
  const std::string_view line_of_value[] = {value.key, "=", value.value, "\n"};
  std::size_t value_size = 0;
  for (const std::string_view part : line_of_value) value_size += part.size();
  std::string out;
  const std::uint64_t room = std::uint64_t{text.size()} +
                             static_cast<std::size_t>(std::count(text.begin(), text.end(), '[')) + 1 +
                             value.section.size() + 4 + value_size;
  out.reserve(memory_size(room, out.max_size()));

  Place place, in_section;
  bool section_open = false, named = false;
  const auto close_section = [&] {
    if (named) {
      place = in_section;
      place.section_end = out.size();
    }
    out += '\n';
  };
  while (!text.empty()) {
    const std::string_view line = trimmed(next_line(text));
    if (line.empty() || line.front() == ';') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      if (section_open) close_section();
      const std::string_view name = trimmed(line.substr(1, line.size() - 2));
      out.append("[").append(name).append("]\n");
      section_open = true;
      named = name == value.section;
      in_section = Place();
      continue;
    }
    if (!section_open) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      out.append(line).append("\n");
      continue;
    }
    const std::string_view key = trimmed(line.substr(0, equals));
    if (named && key == value.key) in_section.key_line = out.size();
    out.append(key).append("=").append(trimmed(line.substr(equals + 1))).append("\n");
    if (named && key == value.key) in_section.key_line_end = out.size();
  }
  if (section_open) close_section();

  // The value's line, in place of the key line or at the end of its section,
  // or a section of its own at the end.
  std::string line;
  line.reserve(value_size);
  for (const std::string_view part : line_of_value) line.append(part);
  if (place.key_line != Place::kNone) {
    out.replace(place.key_line, place.key_line_end - place.key_line, line);
  } else if (place.section_end != Place::kNone) {
    out.insert(place.section_end, line);
  } else {
    out.append("[").append(value.section).append("]\n").append(line).append("\n");
  }
  return out;
}

}  // namespace setupvt
