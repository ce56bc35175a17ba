// Fuzzes the parser and the writer: the normal form with a value set in
// any section and key, and the change of a file from its text to that one.
//
// The input: its first byte n is the length of the value (cut to what
// follows); the second picks the section and key to set (below); the n
// bytes after these two are the value, and the rest is the content.
//
// Beyond what the sanitizers catch, each input must hold:
// - the parser makes of the content, with the value set, what the
//   reference model (harness/settings_model.h) makes of it; a content that the model
//   keeps as it is with the value set comes out byte for byte the same;
// - the writer leaves that text in a file that held the content, writing
//   one stretch from the first byte that differs; with its write failing
//   halfway, the content as it was.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "broken_invariant.h"
#include "failing_output.h"
#include "files/file_change.h"
#include "files/settings_text.h"
#include "harness/settings_model.h"
#include "memory_file.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view expected, std::string_view got) {
  fuzz::broken("normal_form_fuzz", what, expected, got);
}

void expect_equal(const char* what, std::string_view expected, std::string_view got) {
  if (expected != got) fail(what, expected, got);
}

std::string number(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// The section and key to set, as `pick` says: those of the program, those
// of a section and key line of the content (so that they are found), empty
// ones, or any bytes from the value.
void choose(unsigned pick, std::string_view content, const std::string& value, std::string& section, std::string& key) {
  switch (pick & 3) {
    case 0:
      section = "Options";
      key = "ResbindLocation";
      return;
    case 1: {
      const std::vector<model::Section> sections = model::load(content);
      if (sections.empty()) break;
      const model::Section& chosen = sections[(pick >> 2) % sections.size()];
      section = chosen.name;
      for (std::size_t i = 0; i < chosen.lines.size(); ++i) {
        const std::string& line = chosen.lines[(i + (pick >> 4)) % chosen.lines.size()];
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos) {
          key = line.substr(0, equals);
          return;
        }
      }
      key = "k";
      return;
    }
    case 2:
      break;
    default:
      section = value.substr(0, value.size() / 2);
      key = value.substr(value.size() / 2);
      return;
  }
  section.clear();
  key.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t value_size = std::min<std::size_t>(data[0], size - 2);
  const std::string value(reinterpret_cast<const char*>(data) + 2, value_size);
  const std::string content(reinterpret_cast<const char*>(data) + 2 + value_size, size - 2 - value_size);
  std::string section, key;
  choose(data[1], content, value, section, key);
  std::uint64_t seed = size;
  for (std::size_t i = 0; i < size; ++i) seed = seed * 31 + data[i];

  std::vector<model::Section> sections = model::load(content);
  model::set(sections, section, key, value);
  const std::string expected = model::text_of(sections);
  const std::string made = setupvt::normal_form(content, {section, key, value});
  expect_equal("the parser makes the model's text", expected, made);

  static fuzz::MemoryFile file;
  file.put(content);
  fuzz::FailingOutput output(file.fd());
  if (!setupvt::change_file(file.fd(), content, made, nullptr, &output)) fail("the change failed", made, "");
  expect_equal("the file holds the new text", made, file.get());
  std::size_t first = 0;
  while (first < content.size() && first < made.size() && content[first] == made[first]) ++first;
  if (content == made ? !output.writes.empty() : output.writes.size() != 1 || output.writes.front().first != first) {
    fail("one stretch written from the first byte that differs", number(first),
         output.writes.empty() ? "none" : number(output.writes.front().first));
  }

  file.put(content);
  fuzz::FailingOutput failing(file.fd(), (seed >> 8) % (made.size() + 1));
  const bool done = setupvt::change_file(file.fd(), content, made, nullptr, &failing);
  if (failing.failed()) {
    if (done) fail("a failed write reported as done", content, file.get());
    expect_equal("a failed write leaves the old bytes", content, file.get());
  } else {
    expect_equal("the file holds the new text", made, file.get());
  }
  return 0;
}
