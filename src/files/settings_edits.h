// What the run makes of a settings text, as edits of it (files/file_edits.h):
// the text in its normal form, with one value set. A pass over the text's
// lines, cut by the grammar (files/settings_lines.h), hands out the edits
// in order; a text already in normal form gets none but the value's. The
// rules are written once, in what the pass makes of each line: the bytes
// that stand between two texts, and each text's normal form. Three passes
// take them: finding the value's place, as the smallest edits (which a text
// in normal form has none of); measuring, which only sums the sizes; and
// setting the value, which writes the normal form out.
//
// The normal form: per section "[" name "]", its kept lines, then one empty
// line; every line ended by one LF; key lines as key "=" value. Nothing
// else: no byte-order mark, no dropped line, nothing after a NUL byte. So
// between the texts of two kept lines of a section stands one LF, before a
// header two (one where it is the first: nothing), and after the last line
// two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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
  std::string_view line() const { return ending_a_section().substr(1, line_size_); }
  // LF key "=" value LF LF: what closes a section that takes the line.
  std::string_view ending_a_section() const { return std::string_view(text_).substr(section_size_ + 2); }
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

  std::uint64_t header = kNowhere;       // the last header with the section's name
  std::uint64_t key_line = kNowhere;     // the text of its last key line with the key
  std::uint64_t key_line_size = 0;       // the size of that text
  std::uint64_t key_line_normal = 0;     // and of its normal form
  std::uint64_t section_end = kNowhere;  // where that section's last kept text ends
};

class NormalFormEdits {
 public:
  // Without a place, the pass finds it and sets no value; with one, the
  // value is set there. `value` must outlive the pass. With
  // `step_over_plain_lines` false, every line goes through the cut (the
  // plain twin of the pass, for tests).
  NormalFormEdits(const SettingValue& value, const ValuePlace* place, bool step_over_plain_lines = true);

  // A pass that finds the place and only sums the size of the text's normal
  // form (size()): no edits, so nothing goes to the sink (not for
  // feed_shortened). What the edits of a finding pass come to, where only
  // the size counts, for less than the edits cost.
  static NormalFormEdits measuring(const SettingValue& value, bool step_over_plain_lines = true);
  std::uint64_t size() const { return size_; }

  // The text's next lines, from `offset` on; each piece but the text's last
  // ends at an LF. The edits go to `sink`; false once it stopped them.
  // Setting the value, they hold the normal form written out, stretch by
  // stretch (the bytes of one may be gone once the next edit is taken).
  bool feed(std::string_view piece, std::uint64_t offset, EditSink& sink);
  // Finding: one line of `length` bytes, its LF included, too long to hand over
  // whole: `shortened` is its first bytes, its first "=" with the byte on
  // either side, its last two bytes and its line end (files/settings_stream.h).
  bool feed_shortened(std::string_view shortened, std::uint64_t offset, std::uint64_t length, EditSink& sink);
  // The text ends at `size`.
  bool finish(std::uint64_t size, EditSink& sink);

  // What the pass found, once finished.
  const ValuePlace& place() const { return place_; }

 private:
  class Lines;

  bool line(const settings_lines::Line& line, EditSink& sink);
  bool close_section(std::uint64_t at, EditSink& sink);
  bool gap_holds(std::uint64_t at, std::string_view expected) const;
  void keep_tail();
  bool gap(std::uint64_t at, std::string_view expected, EditSink& sink);
  bool text(const settings_lines::Line& line, settings_lines::Kind kind, EditSink& sink);
  bool inner_edits(const settings_lines::Line& line, settings_lines::Kind kind, EditSink& sink);
  bool make_room(std::size_t most, EditSink& sink);
  void stepped_over(std::uint64_t end);
  bool put(std::string_view bytes);
  void put_text(std::string_view text);

  const SettingValue& value_;
  const bool finding_;
  bool measuring_ = false;
  std::uint64_t size_ = 0;  // measuring: of the normal form so far
  const bool step_over_plain_lines_;
  ValuePlace place_;
  bool in_section_ = false;
  bool in_named_ = false;  // the section is the value's (finding: by its name; setting: the place's)
  bool ended_ = false;     // a NUL ended the text
  // Where the bytes between the last kept text and the next start.
  std::uint64_t kept_end_ = 0;
  // The piece cut last (its bytes may be gone once it is cut: only the
  // last two of them are sure, before `tail_end_`), for what stands between
  // two texts across pieces.
  std::string_view piece_;
  std::uint64_t piece_at_ = 0;
  char tail_[2] = {};
  std::uint64_t tail_end_ = 0;
  // Setting the value, the pass writes the normal form out, a stretch of up
  // to kStretch bytes at a time, each going to the sink as one edit in place
  // of the old bytes it comes from: the text at hand is whole, and one loaded
  // whole is far from normal form, or it would have been changed in place.
  // Lines it steps over stay as they are; a line too long for a stretch goes
  // as the edits of its bytes.
  static constexpr std::size_t kStretch = 64 * 1024;
  std::unique_ptr<char[]> stretch_;  // none while finding
  std::size_t stretch_size_ = 0;
  std::uint64_t stretch_from_ = 0, stretch_end_ = 0;  // the old bytes the stretch takes the place of
  bool writing_out_ = false;                          // the line at hand goes into the stretch
};

// What the edits that set the value at `place` come to, in a text of
// `size` bytes whose edits, found by the pass that found the place, came to
// `found` (by themselves).
EditOutline outline_with_value(const EditOutline& found, const ValuePlace& place, const SettingValue& value,
                               std::uint64_t size);

// The one edit that sets the value in a text of `size` bytes that is in its
// normal form already, where a pass over it found `place`.
Edit value_edit_in_normal_form(const ValuePlace& place, const SettingValue& value, std::uint64_t size);

}  // namespace setupvt
