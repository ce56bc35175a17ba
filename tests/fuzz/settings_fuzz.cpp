// Fuzzes the settings step: ResbindLocation set in [Options] of a file in
// memory, as the run sets it.
//
// The input: its first byte n is the length of the value (cut to what
// follows); when the second byte is "L", a comment line longer than the
// loader's first read (64 KiB) goes in front of the content; the n bytes
// after these two are the value, and the rest is the content of the file.
//
// Beyond what the sanitizers catch, each input must hold:
// - the file holds what the reference model (harness/settings_model.h), written
//   straight from the rules of the file, makes of the same content and
//   value; its size stays within twice the content's, plus the value and a
//   little;
// - a second step over what the first wrote, with the same value, leaves
//   the same bytes (where the value has no CR, LF or NUL, which would make
//   other lines of it);
// - the step with its writes failing after some bytes raises EWriteError
//   and leaves the content as it was.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "broken_invariant.h"
#include "harness/settings_model.h"
#include "memory_file.h"
#include "settings_run.h"

namespace {

constexpr std::string_view kSection = "Options";
constexpr std::string_view kKey = "ResbindLocation";
constexpr std::size_t kLongComment = 64 * 1024;

[[noreturn]] void fail(const char* what, std::string_view expected, std::string_view got) {
  fuzz::broken("settings_fuzz", what, expected, got);
}

void expect_equal(const char* what, std::string_view expected, std::string_view got) {
  if (expected != got) fail(what, expected, got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t value_size = std::min<std::size_t>(data[0], size - 2);
  const std::string value(reinterpret_cast<const char*>(data) + 2, value_size);
  std::string content;
  if (data[1] == 'L') content.append(";").append(kLongComment, '-').append("\r\n");
  content.append(reinterpret_cast<const char*>(data) + 2 + value_size, size - 2 - value_size);

  std::vector<model::Section> sections = model::load(content);
  model::set(sections, std::string(kSection), std::string(kKey), value);
  const std::string expected = model::text_of(sections);
  const setupvt::SettingValue setting{kSection, kKey, value};

  static fuzz::MemoryFile file;
  const fuzz::StepEnd end = fuzz::run_step(file, content, setting, ~std::uint64_t{0});
  if (!end.error.empty()) fail("the step failed", expected, end.error);
  expect_equal("the file holds the model's text", expected, end.file);
  if (end.file.size() > 2 * content.size() + value.size() + 64)
    fail("the text grew beyond its bound", content, end.file);

  if (value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos) {
    const fuzz::StepEnd again = fuzz::run_step(file, end.file, setting, ~std::uint64_t{0});
    expect_equal("a second step over the text written changes nothing", end.file, again.file);
  }

  std::uint64_t budget = size;
  for (std::size_t i = 0; i < size; ++i) budget = budget * 31 + data[i];
  budget %= expected.size() + 1;
  const fuzz::StepEnd failing = fuzz::run_step(file, content, setting, budget);
  if (failing.write_failed) {
    expect_equal("a failed write raises EWriteError", "EWriteError", failing.error);
    expect_equal("a failed write leaves the old bytes", content, failing.file);
  } else {
    expect_equal("the file holds the model's text", expected, failing.file);
  }
  return 0;
}
