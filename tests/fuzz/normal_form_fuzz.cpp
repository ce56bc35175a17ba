// Fuzzes the normal-form check, the edit that a file in normal form takes
// for a value, and the byte scans under both.
//
// The input: its first byte n is the length of the value (cut to what
// follows); the second picks the section and key to set (below) and the
// byte the form scan marks; the n bytes after these two are the value, and
// the rest is the content.
//
// Beyond what the sanitizers catch, each input must hold:
// - is_normal_form(content) exactly when the reference model
//   (settings_model.h) makes the content itself of it, with nothing set;
// - with nothing set, the image's size is the model's text's, and it
//   offers no edit;
// - with one value set, the image's text and size are the model's; it
//   offers an edit exactly when the content is in normal form, and the
//   content with the edit applied is that text; written through a small
//   buffer, the pieces make that text;
// - with two values set, no edit, and the text is the model's;
// - through a file, read through a buffer of a few bytes: the in-place path
//   takes the file exactly when it is in normal form, and its writes, in
//   pieces of a few bytes, leave the model's text; made to fail after some
//   bytes (the last write going out half), its undo leaves the old bytes;
// - every byte scan gives the same in its simd and plain variants, from
//   every place of the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "broken_invariant.h"
#include "memory_file.h"
#include "files/byte_scans.h"
#include "files/settings_image.h"
#include "files/settings_in_place.h"
#include "files/settings_normal_form.h"
#include "files/tail_shift.h"
#include "settings_model.h"

namespace {

namespace scans = setupvt::byte_scans;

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

setupvt::Bytes bytes_of(std::string_view text) {
  setupvt::Bytes bytes{std::unique_ptr<char[]>(new char[text.size()]), text.size()};
  if (!text.empty()) std::memcpy(bytes.data.get(), text.data(), text.size());
  return bytes;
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

struct Pieces : setupvt::SettingsImage::Output {
  std::string text;
  bool take(std::string_view piece) override {
    text.append(piece);
    return true;
  }
};

// Writes at offsets of a file until `budget` bytes went out; the write that
// crosses it writes half its bytes, then fails. Later writes (the undo's)
// go out whole, as they do where the failure was a passing one.
class FailingOutput : public setupvt::PositionedOutput {
 public:
  FailingOutput(int fd, std::size_t budget) : fd_(fd), budget_(budget) {}
  bool write_at(std::string_view bytes, std::size_t offset) override {
    const bool fails = !failed_ && bytes.size() > budget_;
    failed_ = failed_ || fails;
    if (fails) bytes = bytes.substr(0, bytes.size() / 2);
    if (pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size())) {
      std::perror("memory file");
      std::abort();
    }
    if (!failed_) budget_ -= bytes.size();
    return !fails;
  }

 private:
  int fd_;
  std::size_t budget_;
  bool failed_ = false;
};

// The in-place path on a file holding `content`, its sizes taken from
// `seed`: once to the end, once failing midway.
void check_in_place(const std::string& content, const std::string& section, const std::string& key,
                    const std::string& value, bool normal, const std::string& expected, std::size_t seed) {
  static fuzz::MemoryFile file;
  const std::size_t buffer_size = 1 + seed % 11;
  const std::size_t piece_size = 1 + (seed >> 4) % 5;
  for (const bool failing : {false, true}) {
    file.put(content);
    setupvt::LoadedSettings loaded = setupvt::open_settings(file.path());
    const auto change = setupvt::plan_in_place(loaded, section, key, value, buffer_size);
    if (change.has_value() != normal) {
      fail(normal ? "in place: a file in normal form refused" : "in place: a file not in normal form taken", expected,
           content);
    }
    if (!change) return;
    const setupvt::ChangedStretch stretch = setupvt::changed_stretch(*change);
    const std::size_t new_size = content.size() - stretch.replaced.size() + stretch.written.size();
    const std::size_t span = (stretch.written.size() == stretch.replaced.size() ? stretch.from + stretch.written.size()
                                                                                 : new_size) - stretch.from;
    const std::size_t budget = failing ? (seed >> 8) % (span + 1) : span;
    FailingOutput out(loaded.file.get(), budget);
    setupvt::TailShift shift(loaded.file.get(), out, stretch.from, stretch.written, stretch.replaced, content.size(),
                             piece_size);
    if (shift.run()) {
      expect_equal("in place: the file holds the text", expected, file.get());
    } else {
      if (!failing || budget >= span) fail("in place: a write failed within its budget", expected, file.get());
      shift.undo();
      expect_equal("in place: the undo leaves the old bytes", content, file.get());
    }
  }
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(SETUPVT_PLAIN_SCANS)
__attribute__((target("avx2"))) scans::FormMasks avx2_form_masks(const char* block, char marked) {
  return scans::wide::form_masks_avx2(block, marked);
}
__attribute__((target("avx512bw"))) scans::FormMasks avx512_form_masks(const char* block, char marked) {
  return scans::wide::form_masks_avx512(block, marked);
}
#endif

// The form scans on wider registers, where this processor has them.
void check_wide_form_masks(const char* block, char marked, const scans::FormMasks& plain) {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(SETUPVT_PLAIN_SCANS)
  const auto check = [&](const scans::FormMasks& got) {
    const std::uint64_t got_masks[] = {got.line_feed, got.stray, got.blank, got.equals, got.special, got.marked};
    const std::uint64_t expected[] = {plain.line_feed, plain.stray, plain.blank, plain.equals, plain.special,
                                      plain.marked};
    for (std::size_t i = 0; i < 6; ++i) {
      if (got_masks[i] != expected[i]) fail("wide form masks", number(expected[i]), number(got_masks[i]));
    }
  };
  if (scans::wide::kind() != scans::wide::Kind::kNone) check(avx2_form_masks(block, marked));
  if (scans::wide::kind() == scans::wide::Kind::kAvx512) check(avx512_form_masks(block, marked));
#else
  static_cast<void>(block);
  static_cast<void>(marked);
  static_cast<void>(plain);
#endif
}

void check_scans(const std::uint8_t* data, std::size_t size, char marked) {
  // Room for a block scan from every place; the bytes past the input are
  // the same for both variants.
  std::vector<char> bytes(data, data + size);
  bytes.resize(size + scans::kBlockSize, '\x80');
  const char* const text = bytes.data();
  for (std::size_t at = 0; at < size; ++at) {
    const scans::LineMasks line_simd = scans::simd::line_masks(text + at);
    const scans::LineMasks line_plain = scans::plain::line_masks(text + at);
    const std::uint64_t line_got[] = {line_simd.ends, line_simd.text, line_simd.equals};
    const std::uint64_t line_expected[] = {line_plain.ends, line_plain.text, line_plain.equals};
    for (std::size_t i = 0; i < 3; ++i) {
      if (line_got[i] != line_expected[i]) fail("line masks", number(line_expected[i]), number(line_got[i]));
    }
    const scans::FormMasks form_simd = scans::simd::form_masks(text + at, marked);
    const scans::FormMasks form_plain = scans::plain::form_masks(text + at, marked);
    const std::uint64_t form_got[] = {form_simd.line_feed, form_simd.stray, form_simd.blank, form_simd.equals,
                                      form_simd.special, form_simd.marked};
    const std::uint64_t form_expected[] = {form_plain.line_feed, form_plain.stray, form_plain.blank, form_plain.equals,
                                           form_plain.special, form_plain.marked};
    for (std::size_t i = 0; i < 6; ++i) {
      if (form_got[i] != form_expected[i]) fail("form masks", number(form_expected[i]), number(form_got[i]));
    }
    check_wide_form_masks(text + at, marked, form_plain);
    // Ends near and far, so that every head and tail of a block is met.
    const char* const end = text + std::min(size, at + 200);
    const char* const skipped = scans::simd::skip_blanks(text + at, end);
    if (skipped != scans::plain::skip_blanks(text + at, end)) {
      fail("skip_blanks", number(static_cast<std::uint64_t>(scans::plain::skip_blanks(text + at, end) - text)),
           number(static_cast<std::uint64_t>(skipped - text)));
    }
    const char* equals_simd;
    const char* equals_plain;
    const char* const stop_simd = scans::simd::line_end(text + at, end, equals_simd);
    const char* const stop_plain = scans::plain::line_end(text + at, end, equals_plain);
    if (stop_simd != stop_plain || equals_simd != equals_plain) {
      fail("line_end", number(static_cast<std::uint64_t>(stop_plain - text)),
           number(static_cast<std::uint64_t>(stop_simd - text)));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_scans(data, size, size > 1 ? static_cast<char>(data[1]) : '[');
  if (size < 2) return 0;
  const std::size_t value_size = std::min<std::size_t>(data[0], size - 2);
  const std::string value(reinterpret_cast<const char*>(data) + 2, value_size);
  const std::string content(reinterpret_cast<const char*>(data) + 2 + value_size, size - 2 - value_size);
  std::string section, key;
  choose(data[1], content, value, section, key);

  const std::string loaded_form = model::text_of(model::load(content));
  const bool normal = loaded_form == content;
  if (setupvt::is_normal_form(content) != normal) {
    fail(normal ? "is_normal_form: false on a text in normal form" : "is_normal_form: true on a text not in it",
         loaded_form, content);
  }
  {
    const setupvt::SettingsImage image(bytes_of(content));
    if (image.normalised_size() != loaded_form.size())
      fail("nothing set: the size", loaded_form, image.normalised_text());
    if (image.as_edit()) fail("nothing set: an edit offered", "", content);
  }

  std::vector<model::Section> sections = model::load(content);
  model::set(sections, section, key, value);
  const std::string expected = model::text_of(sections);
  setupvt::SettingsImage image(bytes_of(content));
  image.set_string(section, key, value);
  expect_equal("one value set: the text", expected, image.normalised_text());
  if (image.normalised_size() != expected.size()) fail("one value set: the size", expected, image.normalised_text());
  const auto edit = image.as_edit();
  if (edit.has_value() != normal) fail(normal ? "no edit offered in normal form" : "an edit offered", "", content);
  if (edit) {
    if (edit->at > content.size() || edit->removed > content.size() - edit->at) {
      fail("the edit lies outside the content", content, edit->inserted);
    }
    const std::string edited = content.substr(0, edit->at) + edit->inserted + content.substr(edit->at + edit->removed);
    expect_equal("the content with the edit applied", expected, edited);
  }
  std::size_t seed = size;
  for (std::size_t i = 0; i < size; ++i) seed = seed * 31 + data[i];
  check_in_place(content, section, key, value, normal, expected, seed);

  char buffer[7];
  Pieces pieces;
  if (!image.write_normalised(pieces, buffer, sizeof buffer)) fail("write_normalised stopped", expected, pieces.text);
  expect_equal("written through a small buffer", expected, pieces.text);

  const std::string again = value + "2";
  model::set(sections, section, key, again);
  image.set_string(section, key, again);
  if (image.as_edit()) fail("two values set: an edit offered", "", content);
  const std::string twice = model::text_of(sections);
  expect_equal("two values set: the text", twice, image.normalised_text());
  if (image.normalised_size() != twice.size()) fail("two values set: the size", twice, image.normalised_text());
  return 0;
}
