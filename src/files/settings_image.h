// The settings image: the in-memory copy of an INI-format settings file, an
// ordered list of sections, each an ordered list of lines. The bytes it was
// loaded from are its only copy of the file: nothing is stored per line or
// per section. Setting a value finds the place it goes in one pass over those
// bytes, which also sums the size of the normal form and tells whether the
// bytes are in it already; the normal form is made in one more pass, with
// the values set put in their places, and handed out piece by piece. Bytes
// in normal form with one value set are the text but for one stretch: the
// edit that as_edit() tells.
//
// Parsing: a UTF-8 byte-order mark at the start is skipped, the content ends
// at its first NUL byte and is split into lines at LF, CR and CR LF. Each
// line is trimmed of bytes up to 0x20 at both ends; empty lines and lines
// starting with ";" are skipped; "[...]" starts a new section named by the
// trimmed text between the brackets; other lines before the first section
// are skipped; a line with "=" is a key line, its key and value (split at
// the first "=") each trimmed; any other line is kept as it stands. Section
// names and keys match byte for byte; a look-up finds the last match.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/settings_normal_form.h"

namespace setupvt {

// A block of bytes read from a file.
struct Bytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;

  std::string_view view() const { return {data.get(), size}; }
};

class SettingsImage {
 public:
  // Where the normal form goes, piece by piece and in order.
  class Output {
   public:
    virtual ~Output() = default;
    // Takes the next piece; false stops the writing.
    virtual bool take(std::string_view piece) = 0;
  };

  // The new text as the loaded bytes with one stretch replaced:
  // content()[at, at + removed) becomes `inserted`.
  using Edit = TextEdit;

  SettingsImage() = default;
  explicit SettingsImage(Bytes content);

  // Sets `key` in the last section named `section` (appending the section
  // when there is none): replaces the last line with that key in place, or
  // appends "key=value" to the section. The value is taken as it is.
  void set_string(std::string_view section, std::string_view key, std::string_view value);

  // The image as a file: per section "[name]", its lines, an empty line;
  // every line ended by one LF. No byte-order mark.
  std::string normalised_text() const;

  // The same text handed to `out` in pieces of at most `buffer_size` bytes
  // gathered in `buffer`, except that a long stretch of the loaded bytes
  // that stands in the text as it is (a long line, or most of a file in
  // normal form) may come as a piece of its own, straight from them.
  // Allocates nothing. False when `out` stopped it.
  bool write_normalised(Output& out, char* buffer, std::size_t buffer_size) const;

  // The size of that text, found without making it: at once when a value
  // has been set, else in a pass over the loaded bytes.
  std::size_t normalised_size() const;

  // The text as an edit of the loaded bytes, when they are in normal form
  // and exactly one value has been set (which may leave them as they are);
  // else none.
  const std::optional<Edit>& as_edit() const { return edit_; }

  // The bytes the image was loaded from, all of them.
  std::string_view content() const { return content_.view(); }

 private:
  // A loaded line whose text was set: `offset` is where its trimmed text
  // starts in the content.
  struct Replacement {
    std::size_t offset;
    std::string line;
  };
  // Lines set after loading at the end of a section: a loaded one, known by
  // the offset of its header's "[", or one appended to the image.
  struct Additions {
    std::size_t header;
    std::vector<std::string> lines;
  };
  struct NewSection {
    std::string name;
    std::vector<std::string> lines;
  };

  // What a pass over the loaded bytes finds for set_string().
  struct Place;
  Place survey(std::string_view section, std::string_view key) const;

  template <class Sink>
  void emit(Sink& sink) const;

  Bytes content_;
  std::string_view parsed_;            // the content without a byte-order mark; it ends at its first NUL
  std::vector<Replacement> replaced_;  // by offset
  std::vector<Additions> added_;       // by header offset
  std::vector<NewSection> appended_;   // in their order
  std::size_t values_set_ = 0;
  std::size_t size_ = 0;  // of the normal form, once a value is set
  std::optional<Edit> edit_;
};

}  // namespace setupvt
