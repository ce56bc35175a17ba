// Fuzzes the check of the normal form through small buffers, the change of
// a file in any section and key, and the masks under both.
//
// The input: its first byte n is the length of the value (cut to what
// follows); the second picks the section and key to set (below); the n
// bytes after these two are the value, and the rest is the content.
//
// Beyond what the sanitizers catch, each input must hold:
// - checked through a buffer of a few bytes, the content is in normal form
//   exactly when the reference model (settings_model.h) makes the content
//   itself of it, with nothing set;
// - the value set by the step, checked through such a buffer, leaves the
//   model's text; with its writes failing after some bytes, EWriteError
//   and the content as it was;
// - the pass that steps over plain lines by their masks makes the same
//   edits and finds the same place as its plain twin, which cuts every line,
//   and the same text where it sets the value; the pass that only measures
//   finds that place and the size of the normal form;
// - the masks of the chosen form from every place of the input are those
//   of the plain form.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "broken_invariant.h"
#include "files/line_masks.h"
#include "files/settings_edits.h"
#include "files/settings_stream.h"
#include "memory_file.h"
#include "settings_model.h"
#include "settings_run.h"

namespace {

namespace masks = setupvt::line_masks;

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

void check_masks(const std::uint8_t* data, std::size_t size) {
  const masks::Scan chosen = masks::chosen();
  if (chosen == masks::scan_plain) return;
  // Room for a block from every place; the bytes past the input are the
  // same for both forms.
  std::vector<char> bytes(size + masks::kBlockSize, '\x80');
  if (size != 0) std::copy(data, data + size, bytes.begin());
  for (std::size_t at = 0; at < size; ++at) {
    std::uint64_t plain[5], got[5];
    masks::scan_plain(bytes.data() + at, 1, {&plain[0], &plain[1], &plain[2], &plain[3], &plain[4]});
    chosen(bytes.data() + at, 1, {&got[0], &got[1], &got[2], &got[3], &got[4]});
    for (int i = 0; i < 5; ++i) {
      if (got[i] != plain[i]) fail("the chosen masks", number(plain[i]), number(got[i]));
    }
  }
}

// Every edit, as text, in order; and the text they make of `old`.
struct Recorded : setupvt::EditSink {
  explicit Recorded(std::string_view old) : old(old) {}
  bool take(const setupvt::Edit& edit) override {
    edits += number(edit.at) + "+" + number(edit.removed) + ":" + std::string(edit.inserted) + "\n";
    made.append(old.substr(done, edit.at - done)).append(edit.inserted);
    done = edit.at + edit.removed;
    return true;
  }
  std::string result() const { return made + std::string(old.substr(done)); }

  std::string_view old;
  std::string edits, made;
  std::size_t done = 0;
};

std::string place_of(const setupvt::ValuePlace& place) {
  return number(place.header) + " " + number(place.key_line) + " " + number(place.key_line_size) + " " +
         number(place.key_line_normal) + " " + number(place.section_end);
}

// The pass that steps over plain lines by their masks gives what its plain
// twin gives: finding, the same edits line by line and the same place;
// setting the value, the same text. A pass that only measures finds the
// place and the size of the text the edits make.
void check_twins(std::string_view content, const setupvt::SettingValue& setting) {
  Recorded stepping(content), plain(content);
  setupvt::NormalFormEdits fast(setting, nullptr, true), slow(setting, nullptr, false);
  fast.feed(content, 0, stepping);
  fast.finish(content.size(), stepping);
  slow.feed(content, 0, plain);
  slow.finish(content.size(), plain);
  expect_equal("stepping over plain lines: the edits", plain.edits, stepping.edits);
  expect_equal("stepping over plain lines: the place", place_of(slow.place()), place_of(fast.place()));
  for (const bool step : {false, true}) {
    Recorded none(content);
    setupvt::NormalFormEdits measure = setupvt::NormalFormEdits::measuring(setting, step);
    measure.feed(content, 0, none);
    measure.finish(content.size(), none);
    expect_equal("measuring: no edits", "", none.edits);
    expect_equal("measuring: the size", number(plain.result().size()), number(measure.size()));
    expect_equal("measuring: the place", place_of(slow.place()), place_of(measure.place()));
  }
  const setupvt::ValuePlace place = slow.place();
  Recorded set_stepping(content), set_plain(content);
  setupvt::NormalFormEdits fast_set(setting, &place, true), slow_set(setting, &place, false);
  fast_set.feed(content, 0, set_stepping);
  fast_set.finish(content.size(), set_stepping);
  slow_set.feed(content, 0, set_plain);
  slow_set.finish(content.size(), set_plain);
  expect_equal("stepping over plain lines: the text with the value set", set_plain.result(), set_stepping.result());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_masks(data, size);
  if (size < 2) return 0;
  const std::size_t value_size = std::min<std::size_t>(data[0], size - 2);
  const std::string value(reinterpret_cast<const char*>(data) + 2, value_size);
  const std::string content(reinterpret_cast<const char*>(data) + 2 + value_size, size - 2 - value_size);
  std::string section, key;
  choose(data[1], content, value, section, key);
  const setupvt::SettingValue setting(section, key, value);
  std::uint64_t seed = size;
  for (std::size_t i = 0; i < size; ++i) seed = seed * 31 + data[i];
  const std::size_t buffer = 1 + seed % 11;

  check_twins(content, setting);
  static fuzz::MemoryFile file;
  const bool normal = model::text_of(model::load(content)) == content;
  {
    file.put(content);
    setupvt::NormalFormEdits pass(setting, nullptr);
    std::uint64_t read = 0;
    const setupvt::NormalFormCheck check = setupvt::check_normal_form(file.fd(), pass, buffer, 2, read);
    if ((check == setupvt::NormalFormCheck::kNormal) != normal) {
      fail(normal ? "a text in normal form not taken for one" : "a text not in normal form taken for one",
           model::text_of(model::load(content)), content);
    }
    if (normal && read != content.size()) fail("the check read less than the file", content, "");
  }

  std::vector<model::Section> sections = model::load(content);
  model::set(sections, section, key, value);
  const std::string expected = model::text_of(sections);
  const fuzz::StepEnd end = fuzz::run_step(file, content, setting, buffer, ~std::uint64_t{0});
  if (!end.error.empty()) fail("the step failed", expected, end.error);
  expect_equal("the file holds the model's text", expected, end.file);

  const fuzz::StepEnd failing = fuzz::run_step(file, content, setting, buffer, (seed >> 8) % (expected.size() + 1));
  if (failing.write_failed) {
    expect_equal("a failed write raises EWriteError", "EWriteError", failing.error);
    expect_equal("a failed write leaves the old bytes", content, failing.file);
  } else {
    expect_equal("the file holds the model's text", expected, failing.file);
  }
  return 0;
}
