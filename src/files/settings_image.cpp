#include "files/settings_image.h"

#include <cstring>
#include <functional>

namespace setupvt {
namespace {

bool is_blank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

std::string_view trimmed_start(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size() && is_blank(text[begin])) ++begin;
  return text.substr(begin);
}

std::string_view trimmed_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && is_blank(text[end - 1])) --end;
  return text.substr(0, end);
}

std::string_view trimmed(std::string_view text) { return trimmed_end(trimmed_start(text)); }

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

// The key of a line, split at its first "=" and trimmed; false for a plain
// line.
bool key_of(std::string_view line, std::string_view& key) {
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return false;
  key = trimmed_end(line.substr(0, equals));
  return true;
}

// Appends a loaded line in its normal form.
void append_normal(std::string& out, std::string_view line) {
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) {
    out.append(line);
    return;
  }
  out.append(trimmed_end(line.substr(0, equals))).append(1, '=').append(trimmed_start(line.substr(equals + 1)));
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
    } else if (current != nullptr) {
      current->lines.push_back(line);
    }
  }
}

bool SettingsImage::is_loaded(std::string_view line) const {
  const std::less<const char*> before;
  const char* begin = content_.data.get();
  return !before(line.data(), begin) && before(line.data(), begin + content_.size);
}

void SettingsImage::set_string(std::string_view section, std::string_view key, std::string_view value) {
  Section* target = nullptr;
  for (auto it = sections_.rbegin(); it != sections_.rend() && target == nullptr; ++it) {
    if (it->name == section) target = &*it;
  }
  if (target == nullptr) target = &sections_.emplace_back(Section{made_.emplace_back(section), {}});

  std::string& made = made_.emplace_back();
  made.reserve(key.size() + 1 + value.size());
  const std::string_view line = made.append(key).append(1, '=').append(value);
  for (auto it = target->lines.rbegin(); it != target->lines.rend(); ++it) {
    std::string_view line_key;
    if (key_of(*it, line_key) && line_key == key) {
      *it = line;
      return;
    }
  }
  target->lines.push_back(line);
}

std::string SettingsImage::normalised_text() const {
  std::size_t most = 0;  // normal forms are never longer than the lines
  for (const Section& section : sections_) {
    most += section.name.size() + 4;
    for (std::string_view line : section.lines) most += line.size() + 1;
  }
  std::string text;
  text.reserve(most);
  for (const Section& section : sections_) {
    text.append(1, '[').append(section.name).append("]\n");
    for (std::string_view line : section.lines) {
      if (is_loaded(line)) {
        append_normal(text, line);
      } else {
        text.append(line);
      }
      text.append(1, '\n');
    }
    text.append(1, '\n');
  }
  return text;
}

}  // namespace setupvt
