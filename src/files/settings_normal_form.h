// Whether a settings text is already what writing its own image back makes
// of it (the rules are in settings_image.h), told in one pass over its
// bytes. The same pass notes where a value set in the text would go, so
// that a file in normal form takes a value as an edit of a few bytes.
//
// In normal form every line ends in LF, and the text is sections
// "[" name "]" LF, (line LF)*, LF: no CR, NUL or byte-order mark, no comment
// line, no blank (0x20 or below) at either end of a line, of a name or of
// the "=" that ends a key; the empty text is in normal form too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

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
  std::size_t section_end = kNowhere;  // the section's empty line (`normal` only)
  bool last_section_matches = false;   // the last section before `resume` is that section
};

NormalFormSurvey survey_normal_form(std::string_view bytes, std::string_view section, std::string_view key);

}  // namespace setupvt
