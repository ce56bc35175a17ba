#include "files/settings_image.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "files/large_pages.h"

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

// How often `byte` stands in `text`, which is not empty.
std::size_t count_of(char byte, std::string_view text) {
  std::size_t count = 0;
  for (const char* at = text.data(), *end = at + text.size();
       (at = static_cast<const char*>(std::memchr(at, byte, static_cast<std::size_t>(end - at)))) != nullptr; ++at) {
    ++count;
  }
  return count;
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
  if (rest.empty()) return;
  if (const void* nul = std::memchr(rest.data(), '\0', rest.size())) {
    rest = rest.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - rest.data()));
  }
  // One slot for every line there can be: no line array is ever copied.
  const std::size_t most_lines = count_of('\n', rest) + count_of('\r', rest) + 1;
  loaded_.reserve(most_lines);
  advise_large_pages(loaded_.data(), most_lines * sizeof(std::string_view));

  Section* current = nullptr;
  while (!rest.empty()) {
    const std::string_view line = trimmed(next_line(rest));
    if (line.empty() || line.front() == ';') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      current = &sections_.emplace_back();
      current->name = trimmed(line.substr(1, line.size() - 2));
      current->first = loaded_.size();
    } else if (current != nullptr) {
      loaded_.push_back(line);
      ++current->count;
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
  if (target == nullptr) {
    target = &sections_.emplace_back();
    target->name = made_.emplace_back(section);
  }

  std::string& made = made_.emplace_back();
  made.reserve(key.size() + 1 + value.size());
  const std::string_view line = made.append(key).append(1, '=').append(value);
  auto matches = [key](std::string_view candidate) {
    std::string_view candidate_key;
    return key_of(candidate, candidate_key) && candidate_key == key;
  };
  // The last line with the key: among the added lines, else the loaded ones.
  const auto added = std::find_if(target->added.rbegin(), target->added.rend(), matches);
  if (added != target->added.rend()) {
    *added = line;
    return;
  }
  const auto first = loaded_.begin() + static_cast<std::ptrdiff_t>(target->first);
  const auto loaded = std::find_if(std::make_reverse_iterator(first + static_cast<std::ptrdiff_t>(target->count)),
                                   std::make_reverse_iterator(first), matches);
  if (loaded != std::make_reverse_iterator(first)) {
    *loaded = line;
    return;
  }
  target->added.push_back(line);
}

std::string SettingsImage::normalised_text() const {
  std::size_t most = 0;  // normal forms are never longer than the lines
  for (const Section& section : sections_) {
    most += section.name.size() + 4;
    for (std::string_view line : section.added) most += line.size() + 1;
  }
  for (std::string_view line : loaded_) most += line.size() + 1;
  std::string text;
  text.reserve(most);
  advise_large_pages(text.data(), most);
  for (const Section& section : sections_) {
    text.push_back('[');
    text.append(section.name).append("]\n");
    for (std::size_t i = section.first; i < section.first + section.count; ++i) {
      const std::string_view line = loaded_[i];
      if (is_loaded(line)) {
        append_normal(text, line);
      } else {
        text.append(line);  // set in its place
      }
      text.push_back('\n');
    }
    for (std::string_view line : section.added) text.append(line).push_back('\n');
    text.push_back('\n');
  }
  return text;
}

}  // namespace setupvt
