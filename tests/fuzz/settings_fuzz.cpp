// Fuzzes the settings file: loading, setting ResbindLocation in [Options]
// and the write-back, both on the image in memory and through the file.
//
// The input: its first byte n is the length of the value (cut to what
// follows); when the second byte is "L", a comment line longer than the
// loader's first read (64 KiB) goes in front of the content; the n bytes
// after these two are the value, and the rest is the content of the file.
//
// Beyond what the sanitizers catch, each input must hold:
// - the text written is what the reference model (settings_model.h),
//   written straight from the rules of the file, makes of the same content
//   and value; so every section and key line that the rules keep is in it,
//   in its order; so is the text after two more values are set: the same
//   key again, and a key "k" in a section named by the value's first bytes;
// - its size stays within twice the content's, plus the value and a little;
// - the normal form is a fixed point: loading the text written, setting the
//   same value again and writing back gives the same text, byte for byte
//   (where the value has no CR, LF or NUL, which would make other lines of
//   it); without setting anything, too, where the value is also trimmed;
// - loading and writing back a real file that held the content leaves it
//   holding the same bytes as the image wrote (only the bytes that differ
//   are written: the old ones with that span applied must be the new text),
//   the loaded image keeps every byte of the file, and writing back what
//   they wrote changes nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "broken_invariant.h"
#include "memory_file.h"
#include "files/settings_load.h"
#include "files/settings_write.h"
#include "files/settings_image.h"
#include "settings_model.h"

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

setupvt::Bytes bytes_of(std::string_view text) {
  setupvt::Bytes bytes{std::unique_ptr<char[]>(new char[text.size()]), text.size()};
  if (!text.empty()) std::memcpy(bytes.data.get(), text.data(), text.size());
  return bytes;
}

std::string after_run(std::string_view content, std::string_view value) {
  setupvt::SettingsImage image(bytes_of(content));
  image.set_string(kSection, kKey, value);
  return image.normalised_text();
}

std::string normal_form(std::string_view content) { return setupvt::SettingsImage(bytes_of(content)).normalised_text(); }

// The step of the run on a file that holds `content`; returns what it wrote.
std::string run_on_file(fuzz::MemoryFile& file, std::string_view content, std::string_view value) {
  file.put(content);
  setupvt::LoadedSettings loaded = setupvt::open_settings(file.path());
  if (loaded.created || !loaded.file) fail("open_settings did not find the file", "existed", "missing");
  setupvt::read_settings(loaded);
  expect_equal("the loaded image keeps every byte of the file", content, loaded.image.content());
  loaded.image.set_string(kSection, kKey, value);
  setupvt::write_back(loaded, file.path());
  return file.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t value_size = std::min<std::size_t>(data[0], size - 2);
  const std::string value(reinterpret_cast<const char*>(data) + 2, value_size);
  std::string content;
  if (data[1] == 'L') content.append(";").append(kLongComment, '-').append("\r\n");
  content.append(reinterpret_cast<const char*>(data) + 2 + value_size, size - 2 - value_size);

  const std::string written = after_run(content, value);
  std::vector<model::Section> expected = model::load(content);
  model::set(expected, std::string(kSection), std::string(kKey), value);
  expect_equal("the text written is the model's", model::text_of(expected), written);
  {
    setupvt::SettingsImage image(bytes_of(content));
    const std::string again = value + "2";
    const std::string section = value.substr(0, 3);
    std::vector<model::Section> sections = model::load(content);
    model::set(sections, std::string(kSection), std::string(kKey), value);
    model::set(sections, std::string(kSection), std::string(kKey), again);
    model::set(sections, section, "k", value);
    image.set_string(kSection, kKey, value);
    image.set_string(kSection, kKey, again);
    image.set_string(section, "k", value);
    expect_equal("three values set: the text written is the model's", model::text_of(sections),
                 image.normalised_text());
  }
  if (written.size() > 2 * content.size() + value.size() + 64) {
    fail("the text written grew beyond its bound", content, written);
  }

  // The normal form is a fixed point.
  const std::string loaded_form = normal_form(content);
  expect_equal("loading the normal form changes nothing", loaded_form, normal_form(loaded_form));
  const bool one_line_value = value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
  if (one_line_value) {
    expect_equal("a second run over the text written changes nothing", written, after_run(written, value));
    if (model::trim(value) == value) {
      expect_equal("the text written is in its normal form", written, normal_form(written));
    }
  }

  // The same through a file.
  static fuzz::MemoryFile file;
  const std::string on_disk = run_on_file(file, content, value);
  expect_equal("the file holds what the image wrote", written, on_disk);
  if (one_line_value) {
    expect_equal("writing back what a write-back wrote changes nothing", on_disk,
                 run_on_file(file, on_disk, value));
  }
  return 0;
}
