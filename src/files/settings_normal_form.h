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
  std::size_t header = kNowhere;        // the "[" of the section's header
  std::size_t key_line = kNowhere;      // the first byte of the key line
  std::size_t key_line_end = kNowhere;  // its LF
  std::size_t section_end = kNowhere;   // the section's empty line (`normal` only)
  bool last_section_matches = false;    // the last section before `resume` is that section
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
  // What a block leaves for the next: its last byte is an LF, a blank other
  // than LF, an empty line's LF (1) or not (0).
  struct Carry {
    std::uint64_t line_feed = 1;  // the start of the text is a line start
    std::uint64_t other_blank = 0;
    std::uint64_t empty = 0;
  };

  bool whole_blocks_pass(std::size_t& at, Carry& carry);
  bool whole_blocks_pass_avx2(std::size_t& at, Carry& carry);
  bool whole_blocks_pass_avx512(std::size_t& at, Carry& carry);
  bool block_passes(std::size_t at, const byte_scans::FormMasks& masks, unsigned valid_bytes, Carry& carry);
  bool line_head_passes(std::size_t at, unsigned bit, std::uint64_t line_feed);
  bool header_passes(std::size_t at, unsigned bit, std::uint64_t line_feed, bool after_empty, bool& header);
  bool equals_passes(std::size_t at);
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
  std::uint64_t key_heads_ = 0;  // all ones in that section, where a key line may be its key's
  bool end_wanted_ = false;      // the section named has not met its empty line
  std::size_t end_wanted_after_ = 0;

  Carry carry_;  // of the pieces before
  // Of the text: its last two bytes (0 for none).
  char last_ = 0;
  char second_last_ = 0;
  // In the piece: up to here, "=" signs belong to a line whose first "="
  // comes earlier (or to a header).
  std::size_t settled_until_ = 0;
};

}  // namespace setupvt
