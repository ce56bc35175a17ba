// Whether a settings text is already what writing its own image back makes
// of it (the rules are in settings_image.h), told in one pass over its
// bytes, which may come piece by piece. The same pass notes where a value
// set in the text would go, so that a file in normal form takes a value as
// an edit of a few bytes.
//
// In normal form every line ends in LF, and the text is sections
// "[" name "]" LF, (line LF)*, LF: no CR, NUL or byte-order mark, no comment
// line, no blank (0x20 or below) at either end of a line, of a name or of
// the "=" that ends a key; the empty text is in normal form too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "files/byte_scans.h"

namespace setupvt {

// True when `bytes` are the normal form of their own image.
bool is_normal_form(std::string_view bytes);

// What the pass finds of the last section named `section` and, in it, of
// the last key line with key `key`: offsets in the bytes, or kNowhere.
struct NormalFormSurvey {
  static constexpr std::size_t kNowhere = SIZE_MAX;

  bool normal = false;
  // The bytes before `resume` are whole sections in normal form (all the
  // bytes, when `normal`), and what follows tells of them alone; where they
  // are not normal, a walk by the rules goes on from `resume`, the "[" of a
  // header (0: from the start).
  std::size_t resume = 0;
  std::size_t header = kNowhere;       // the "[" of the section's header
  std::size_t key_line = kNowhere;     // the first byte of the key line
  std::size_t key_line_end = kNowhere; // its LF
  std::size_t section_end = kNowhere;  // the section's empty line (`normal` only)
  bool last_section_matches = false;   // the last section before `resume` is that section
};

NormalFormSurvey survey_normal_form(std::string_view bytes, std::string_view section, std::string_view key);

// A text with one stretch replaced: [at, at + removed) becomes `inserted`.
struct TextEdit {
  std::size_t at;
  std::size_t removed;
  std::string inserted;
};

// Bytes of `size` in normal form, which `survey` told of, with the line
// `line` ("key=value") set: the edit that makes the new normal form. The
// last key line of the section is replaced; else the line goes before the
// section's empty line; else the section is appended.
TextEdit edit_in_normal_form(const NormalFormSurvey& survey, std::size_t size, std::string_view section,
                             std::string_view line);

// The same pass over a text that comes in pieces: each but the last ends in
// LF, so that no line is split.
class NormalFormPass {
 public:
  NormalFormPass(std::string_view section, std::string_view key);

  // Takes the next piece. False once the text is known not to be in normal
  // form: the rest need not come.
  bool feed(std::string_view piece);

  // What the pass found, once every piece came.
  NormalFormSurvey finish() const;

  // What it found so far, in normal form or not.
  const NormalFormSurvey& so_far() const { return now_; }

 private:
  bool block_passes(std::size_t at, const byte_scans::FormMasks& masks, unsigned valid_bytes);
  bool line_head_passes(std::size_t at, unsigned bit, std::uint64_t line_feed);
  bool header_passes(std::size_t at, unsigned bit, std::uint64_t line_feed, bool after_empty, bool& header);
  bool equals_passes(std::size_t at, unsigned bit, std::uint64_t line_feed, std::uint64_t equals);
  std::size_t line_end(std::size_t at, unsigned bit, std::uint64_t line_feed) const;

  const std::string_view section_;
  const std::string_view key_;
  const bool key_usable_;
  const char key_first_;

  std::string_view piece_;  // the piece being passed
  std::size_t base_ = 0;    // its offset in the text
  bool failed_ = false;

  NormalFormSurvey now_;     // of the bytes passed
  NormalFormSurvey before_;  // of the bytes before the last header passed
  bool in_section_named_ = false;
  bool end_wanted_ = false;  // the section named has not met its empty line
  std::size_t end_wanted_after_ = 0;

  // Of the bytes before: the last one is an LF, a blank other than LF, an
  // empty line's LF; the line before the current one is empty; the last two
  // bytes of the text (0 for none); where the current line starts in the
  // piece, and whether it has an "=" there.
  std::uint64_t last_line_feed_ = 1;  // the start of the text is a line start
  std::uint64_t last_other_blank_ = 0;
  std::uint64_t last_empty_ = 0;
  bool line_before_empty_ = true;  // the first line must be a header, as after an empty line
  char last_ = 0;
  char second_last_ = 0;
  std::size_t line_start_ = 0;
  bool line_has_equals_ = false;
};

}  // namespace setupvt
