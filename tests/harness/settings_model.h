// The settings file from the rules alone, as plainly as they read: what
// the tests and the fuzz targets hold the program's settings image to.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace model {

struct Section {
  std::string name;
  std::vector<std::string> lines;
};

inline bool is_blank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

inline std::string trim(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_blank(text[begin])) ++begin;
  while (end > begin && is_blank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// The content without a UTF-8 byte-order mark at its start, up to its first
// NUL, cut into lines at LF, CR and CR LF.
inline std::vector<std::string> lines_of(std::string_view content) {
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  std::vector<std::string> lines;
  std::string line;
  bool open = false;
  for (std::size_t i = 0; i < content.size() && content[i] != '\0'; ++i) {
    const char c = content[i];
    if (c == '\n' || c == '\r') {
      lines.push_back(line);
      line.clear();
      open = false;
      if (c == '\r' && i + 1 < content.size() && content[i + 1] == '\n') ++i;
    } else {
      line += c;
      open = true;
    }
  }
  if (open) lines.push_back(line);
  return lines;
}

inline std::vector<Section> load(std::string_view content) {
  std::vector<Section> sections;
  for (const std::string& raw : lines_of(content)) {
    const std::string line = trim(raw);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[' && line[line.size() - 1] == ']') {
      sections.push_back({trim(line.substr(1, line.size() - 2)), {}});
      continue;
    }
    if (sections.empty()) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
      sections.back().lines.push_back(line);
    } else {
      sections.back().lines.push_back(trim(line.substr(0, equals)) + "=" + trim(line.substr(equals + 1)));
    }
  }
  return sections;
}

inline void set(std::vector<Section>& sections, const std::string& name, const std::string& key,
                const std::string& value) {
  Section* target = nullptr;
  for (Section& section : sections) {
    if (section.name == name) target = &section;
  }
  if (target == nullptr) {
    sections.push_back({name, {}});
    target = &sections.back();
  }
  std::string* match = nullptr;
  for (std::string& line : target->lines) {
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos && line.substr(0, equals) == key) match = &line;
  }
  if (match != nullptr) {
    *match = key + "=" + value;
  } else {
    target->lines.push_back(key + "=" + value);
  }
}

inline std::string text_of(const std::vector<Section>& sections) {
  std::string text;
  for (const Section& section : sections) {
    text += "[" + section.name + "]\n";
    for (const std::string& line : section.lines) text += line + "\n";
    text += "\n";
  }
  return text;
}

// `content` as a run leaves it: loaded, `value` set under `key` in
// `section`, and written in its normal form.
inline std::string with_value(std::string_view content, const std::string& section, const std::string& key,
                              const std::string& value) {
  std::vector<Section> sections = load(content);
  set(sections, section, key, value);
  return text_of(sections);
}

}  // namespace model
