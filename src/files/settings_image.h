// The settings image: the in-memory copy of an INI-format settings file, an
// ordered list of sections, each an ordered list of lines. It keeps the bytes
// it was parsed from; a loaded line is a view of its trimmed text there, and
// a key line takes its normal form ("key=value", no blanks around the "=")
// only when the image is written out. Nothing is copied per line.
//
// Parsing: the content ends at its first NUL byte and is split into lines at
// LF, CR and CR LF. Each line is trimmed of bytes up to 0x20 at both ends;
// empty lines and lines starting with ";" are skipped; "[...]" starts a new
// section named by the trimmed text between the brackets; other lines before
// the first section are skipped; a line with "=" is a key line, its key and
// value (split at the first "=") each trimmed; any other line is kept as it
// stands. Section names and keys match byte for byte; a look-up finds the
// last match.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace setupvt {

// A block of bytes read from a file.
struct Bytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;

  std::string_view view() const { return {data.get(), size}; }
};

class SettingsImage {
 public:
  SettingsImage() = default;
  explicit SettingsImage(Bytes content);

  // Sets `key` in the last section named `section` (appending the section
  // when there is none): replaces the last line with that key in place, or
  // appends "key=value" to the section. The value is taken as it is.
  void set_string(std::string_view section, std::string_view key, std::string_view value);

  // The image as a file: per section "[name]", its lines, an empty line;
  // every line ended by one LF.
  std::string normalised_text() const;

  // The bytes the image was parsed from, all of them.
  std::string_view content() const { return content_.view(); }

 private:
  struct Section {
    std::string_view name;
    std::size_t first = 0;  // its loaded lines: loaded_[first, first + count)
    std::size_t count = 0;
    std::vector<std::string_view> added;  // lines set after loading, behind them
  };

  bool is_loaded(std::string_view line) const;

  Bytes content_;
  std::vector<std::string_view> loaded_;  // every section's loaded lines, in order
  std::vector<Section> sections_;
  std::deque<std::string> made_;  // set lines and new section names; never move
};

}  // namespace setupvt
