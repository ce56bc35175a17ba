// What the run makes of a settings text, as edits of it (files/file_edits.h):
// the text in its normal form, with one value set. A pass over the text's
// lines, cut by the grammar (files/settings_lines.h), hands out the edits
// in order; a text already in normal form gets none but the value's.
//
// The normal form: per section "[" name "]", its kept lines, then one empty
// line; every line ended by one LF; key lines as key "=" value. Nothing
// else: no byte-order mark, no dropped line, nothing after a NUL byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "files/file_edits.h"
#include "files/settings_lines.h"

namespace setupvt {

// A value to set: the line "key=value" goes into the last section named
// `section`, in place of its last key line with that key or else at the
// end of that section; where there is no such section, a new one goes at the
// end of the text. The value is taken as it is.
class SettingValue {
 public:
  SettingValue(std::string_view section, std::string_view key, std::string_view value);

  std::string_view section() const { return std::string_view(text_).substr(1, section_size_); }
  std::string_view key() const { return line().substr(0, key_size_); }
  std::string_view line() const { return line_with_end().substr(0, line_size_); }
  std::string_view line_with_end() const { return std::string_view(text_).substr(section_size_ + 3, line_size_ + 1); }
  // "[" section "]" LF key "=" value LF LF
  std::string_view new_section() const { return text_; }

 private:
  std::string text_;  // the new section; the other texts are parts of it
  std::size_t section_size_, key_size_, line_size_;
};

// Where the value goes in a text, as a pass over it found; offsets in the
// text, or kNowhere.
struct ValuePlace {
  static constexpr std::uint64_t kNowhere = ~std::uint64_t{0};

  std::uint64_t header = kNowhere;         // the last header with the section's name
  std::uint64_t key_line = kNowhere;       // the text of its last key line with the key
  std::uint64_t after_key_line = kNowhere;  // where the line after that one starts
  std::uint64_t section_end = kNowhere;    // where the empty line that ends the section belongs
};

class NormalFormEdits {
 public:
  // Without a place, the pass finds it and sets no value; with one, the
  // value is set there. `value` must outlive the pass. With
  // `step_over_plain_lines` false, every line goes through the cut (the
  // plain twin of the pass, for tests).
  NormalFormEdits(const SettingValue& value, const ValuePlace* place, bool step_over_plain_lines = true);

  // The text's next lines, from `offset` on; each piece but the text's last
  // ends at a line end. The edits go to `sink`; false once it stopped them.
  bool feed(std::string_view piece, std::uint64_t offset, EditSink& sink);
  // The text ends at `size`.
  bool finish(std::uint64_t size, EditSink& sink);

  // What the pass found, once finished.
  const ValuePlace& place() const { return place_; }

 private:
  class Lines;
  bool line(const settings_lines::Line& line, EditSink& sink);
  bool close_section(std::uint64_t at, EditSink& sink);
  bool drop_gap(std::uint64_t at, EditSink& sink);
  bool line_edits(const settings_lines::Line& line, settings_lines::Kind kind, EditSink& sink);

  const SettingValue& value_;
  const bool finding_;
  const bool step_over_plain_lines_;
  ValuePlace place_;
  bool in_section_ = false;
  bool in_named_ = false;   // the section is the value's (finding: by its name; setting: the place's)
  bool after_key_line_wanted_ = false;
  bool ended_ = false;      // a NUL ended the text
  // The dropped lines since the last kept one or header: where they start,
  // and whether they are one empty line ended by LF, the normal form of a
  // section's end.
  std::uint64_t gap_ = ValuePlace::kNowhere;
  bool gap_is_empty_line_ = false;
};

// The one edit that sets the value in a text of `size` bytes that is in its
// normal form already, where a pass over it found `place`.
Edit value_edit_in_normal_form(const ValuePlace& place, const SettingValue& value, std::uint64_t size);

}  // namespace setupvt
