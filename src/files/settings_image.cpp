#include "files/settings_image.h"

#include <cstring>

namespace setupvt {
namespace {

bool is_blank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

std::string_view trimmed(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_blank(text[begin])) ++begin;
  while (end > begin && is_blank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// The key of a line in its normal form; false for a line without one.
bool key_of(std::string_view line, std::string_view& key) {
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return false;
  key = line.substr(0, equals);
  return true;
}

// Cuts the next line off the front of `rest`: up to LF, CR or CR LF.
std::string_view next_line(std::string_view& rest) {
  const auto* lf = static_cast<const char*>(std::memchr(rest.data(), '\n', rest.size()));
  std::size_t end = lf != nullptr ? static_cast<std::size_t>(lf - rest.data()) : rest.size();
  const auto* cr = static_cast<const char*>(std::memchr(rest.data(), '\r', end));
  std::size_t after = end + (lf != nullptr ? 1 : 0);
  if (cr != nullptr) {
    end = static_cast<std::size_t>(cr - rest.data());
    after = end + (end + 1 < rest.size() && rest[end + 1] == '\n' ? 2 : 1);
  }
  const std::string_view line = rest.substr(0, end);
  rest.remove_prefix(after);
  return line;
}

}  // namespace

SettingsImage::SettingsImage(Bytes content) : content_(std::move(content)) {
  std::string_view rest = content_.view();
  if (const void* nul = std::memchr(rest.data(), '\0', rest.size())) {
    rest = rest.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - rest.data()));
  }
  Section* current = nullptr;
  while (!rest.empty()) {
    const std::string_view line = trimmed(next_line(rest));
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      current = &sections_.emplace_back(Section{trimmed(line.substr(1, line.size() - 2)), {}});
      continue;
    }
    if (current == nullptr) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      current->lines.push_back(line);
      continue;
    }
    const std::string_view key = trimmed(line.substr(0, equals));
    const std::string_view value = trimmed(line.substr(equals + 1));
    if (key.size() == equals && value.data() == line.data() + equals + 1) {
      current->lines.push_back(line);  // already "key=value"
    } else {
      std::string normal;
      normal.reserve(key.size() + 1 + value.size());
      normal.append(key).append(1, '=').append(value);
      current->lines.push_back(keep(std::move(normal)));
    }
  }
}

std::string_view SettingsImage::keep(std::string text) { return made_.emplace_back(std::move(text)); }

void SettingsImage::set_string(std::string_view section, std::string_view key, std::string_view value) {
  Section* target = nullptr;
  for (auto it = sections_.rbegin(); it != sections_.rend() && target == nullptr; ++it) {
    if (it->name == section) target = &*it;
  }
  if (target == nullptr) target = &sections_.emplace_back(Section{keep(std::string(section)), {}});

  std::string line;
  line.reserve(key.size() + 1 + value.size());
  line.append(key).append(1, '=').append(value);
  const std::string_view kept = keep(std::move(line));
  for (auto it = target->lines.rbegin(); it != target->lines.rend(); ++it) {
    std::string_view line_key;
    if (key_of(*it, line_key) && line_key == key) {
      *it = kept;
      return;
    }
  }
  target->lines.push_back(kept);
}

std::string SettingsImage::normalised_text() const {
  std::size_t size = 0;
  for (const Section& section : sections_) {
    size += section.name.size() + 4;
    for (std::string_view line : section.lines) size += line.size() + 1;
  }
  std::string text;
  text.reserve(size);
  for (const Section& section : sections_) {
    text.append(1, '[').append(section.name).append("]\n");
    for (std::string_view line : section.lines) text.append(line).append(1, '\n');
    text.append(1, '\n');
  }
  return text;
}

}  // namespace setupvt
