#include "files/settings_normal_form.h"

#include <cstring>

#include "files/byte_scans.h"

namespace setupvt {
namespace {

namespace scans = byte_scans::chosen;
using byte_scans::kBlockSize;

constexpr std::size_t kNowhere = NormalFormSurvey::kNowhere;

bool is_blank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Bits below bit `n` (n < 64).
std::uint64_t below(unsigned n) { return (std::uint64_t{1} << n) - 1; }

// The pass. The bytes go by in blocks of 64, each told by its masks; most
// rules are checks of the masks and their neighbours in the block before,
// and only the lines that start with "[", ";" or the key's first byte, and
// the "=" signs that stand beside a blank, are looked at one by one.
class Pass {
 public:
  Pass(std::string_view bytes, std::string_view section, std::string_view key)
      : bytes_(bytes),
        section_(section),
        key_(key),
        // A key with "=" or LF is the key of no line.
        key_usable_(key.find_first_of("=\n") == std::string_view::npos),
        key_first_(key.empty() ? '=' : key.front()) {}

  NormalFormSurvey run() {
    const std::size_t size = bytes_.size();
    if (size == 0) {
      now_.normal = true;
      return now_;
    }
    if (bytes_[0] != '[') return before_;
    // Whole blocks with a byte after them; the last block, whole or not,
    // from a copy.
    std::size_t at = 0;
    for (; size - at > kBlockSize; at += kBlockSize) {
      if (!block_passes(at, scans::form_masks(bytes_.data() + at, key_first_), ~std::uint64_t{0})) return before_;
    }
    {
      char tail[kBlockSize];
      std::memset(tail, 'x', sizeof tail);
      std::memcpy(tail, bytes_.data() + at, size - at);
      const std::uint64_t valid = ~std::uint64_t{0} >> (kBlockSize - (size - at));
      if (!block_passes(at, scans::form_masks(tail, key_first_), valid)) {
        return before_;
      }
    }
    // The last section's empty line ends the text.
    if (size < 2 || bytes_[size - 1] != '\n' || bytes_[size - 2] != '\n') return before_;
    now_.normal = true;
    now_.resume = size;
    return now_;
  }

 private:
  __attribute__((always_inline)) bool block_passes(std::size_t at, const byte_scans::FormMasks& masks,
                                                   std::uint64_t valid) {
    const std::uint64_t line_feed = masks.line_feed & valid;
    const std::uint64_t blank = masks.blank & valid;
    const std::uint64_t equals = masks.equals & valid;
    const std::uint64_t other_blank = blank & ~line_feed;
    const std::uint64_t starts = ((line_feed << 1) | last_line_feed_) & valid;
    const std::uint64_t empty = line_feed & ((line_feed << 1) | last_line_feed_);  // an empty line's LF
    const std::uint64_t after_empty = ((empty << 1) | last_empty_) & valid;
    const std::uint64_t blank_before = (other_blank << 1) | last_other_blank_;
    const char next = at + kBlockSize < bytes_.size() ? bytes_[at + kBlockSize] : 'x';
    const bool next_is_blank = is_blank(next) & (next != '\n');
    const std::uint64_t blank_after = (other_blank >> 1) | (std::uint64_t{next_is_blank} << 63);

    // A CR or NUL; a blank at either end of a line; after an empty line,
    // anything but a header or the end.
    const std::uint64_t wrong =
        (masks.stray & valid) | (starts & other_blank) | (line_feed & blank_before) | (after_empty & ~masks.special);
    const std::uint64_t line_heads = starts & masks.special;
    const std::uint64_t equals_by_blank = equals & (blank_before | blank_after);
    std::uint64_t todo = line_heads | equals_by_blank;
    if (wrong != 0) todo &= below(static_cast<unsigned>(__builtin_ctzll(wrong)));
    for (; todo != 0; todo &= todo - 1) {
      const auto bit = static_cast<unsigned>(__builtin_ctzll(todo));
      const std::uint64_t one = std::uint64_t{1} << bit;
      if ((line_heads & one) != 0 && !line_head_passes(at, bit, line_feed)) return false;
      if ((equals_by_blank & one) != 0 && !equals_passes(at, bit, line_feed, equals)) return false;
    }
    if (wrong != 0) return false;

    if (end_wanted_) {
      std::uint64_t ends = empty;
      if (end_wanted_after_ >= at) {
        const auto bit = static_cast<unsigned>(end_wanted_after_ - at);
        ends &= bit < 63 ? ~below(bit + 1) : 0;
      }
      if (ends != 0) {
        now_.section_end = at + static_cast<unsigned>(__builtin_ctzll(ends));
        end_wanted_ = false;
      }
    }
    last_line_feed_ = line_feed >> 63;
    last_other_blank_ = other_blank >> 63;
    last_empty_ = empty >> 63;
    if (line_feed != 0) {
      const auto last = static_cast<unsigned>(63 - __builtin_clzll(line_feed));
      line_start_ = at + last + 1;
      line_has_equals_ = ((equals >> last) >> 1) != 0;
    } else {
      line_has_equals_ = line_has_equals_ || equals != 0;
    }
    return true;
  }

  // The line starting at bit `bit` of the block at `at` starts with "[",
  // ";" or the key's first byte.
  __attribute__((noinline)) bool line_head_passes(std::size_t at, unsigned bit, std::uint64_t line_feed) {
    const std::size_t start = at + bit;
    const char first = bytes_[start];
    // (The first byte is "[", so any other line start is 2 or more.)
    const bool after_empty = start == 0 || bytes_[start - 2] == '\n';
    bool header = false;
    if (first == '[') {
      if (!header_passes(at, bit, line_feed, after_empty, header)) return false;
    } else if (after_empty || first == ';') {
      return false;
    }
    if (!header && first == key_first_ && in_section_named_ && key_usable_ && bytes_.size() - start > key_.size() &&
        bytes_.substr(start, key_.size()) == key_ && bytes_[start + key_.size()] == '=') {
      now_.key_line = start;
    }
    return true;
  }

  // A line starting with "[": a header exactly where an empty line ends
  // the section before, with a trimmed name.
  bool header_passes(std::size_t at, unsigned bit, std::uint64_t line_feed, bool after_empty, bool& header) {
    const std::size_t start = at + bit;
    const std::size_t end = line_end(at, bit, line_feed);
    if (end == kNowhere) return false;
    header = end - start >= 2 && bytes_[end - 1] == ']';
    if (header != after_empty) return false;
    if (!header) return true;
    if (end - start > 2 && (is_blank(bytes_[start + 1]) || is_blank(bytes_[end - 2]))) return false;

    // Whole sections end here.
    before_ = now_;
    before_.resume = start;
    const std::string_view name = bytes_.substr(start + 1, end - start - 2);
    in_section_named_ = name == section_;
    now_.last_section_matches = in_section_named_;
    if (in_section_named_) {
      now_.header = start;
      now_.key_line = kNowhere;
      now_.section_end = kNowhere;
      end_wanted_ = true;
      end_wanted_after_ = start;
    }
    return true;
  }

  // An "=" beside a blank: not the one that ends a key, or in a header.
  __attribute__((noinline)) bool equals_passes(std::size_t at, unsigned bit, std::uint64_t line_feed,
                                               std::uint64_t equals) {
    const std::uint64_t earlier_ends = line_feed & below(bit);
    std::size_t start = line_start_;
    bool earlier_equals = line_has_equals_ || (equals & below(bit)) != 0;
    if (earlier_ends != 0) {
      const auto first = static_cast<unsigned>(64 - __builtin_clzll(earlier_ends));
      start = at + first;
      earlier_equals = (equals & below(bit) & ~below(first)) != 0;
    }
    if (earlier_equals) return true;
    if (bytes_[start] != '[') return false;
    const std::size_t end = line_end(at, bit, line_feed);
    return end != kNowhere && bytes_[end - 1] == ']';
  }

  // The LF after bit `bit` of the block at `at`, or kNowhere.
  std::size_t line_end(std::size_t at, unsigned bit, std::uint64_t line_feed) const {
    const std::uint64_t later = bit < 63 ? line_feed & ~below(bit + 1) : 0;
    if (later != 0) return at + static_cast<unsigned>(__builtin_ctzll(later));
    const std::size_t from = at + kBlockSize;
    if (from >= bytes_.size()) return kNowhere;
    const void* found = std::memchr(bytes_.data() + from, '\n', bytes_.size() - from);
    return found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - bytes_.data()) : kNowhere;
  }

  const std::string_view bytes_;
  const std::string_view section_;
  const std::string_view key_;
  const bool key_usable_;
  const char key_first_;

  NormalFormSurvey now_;     // of the bytes passed
  NormalFormSurvey before_;  // of the bytes before the last header passed
  bool in_section_named_ = false;
  bool end_wanted_ = false;  // the section named has not met its empty line
  std::size_t end_wanted_after_ = 0;

  // Of the block before: its last byte is an LF, a blank other than LF, an
  // empty line's LF; where its last line starts, and whether that line has
  // an "=" there.
  std::uint64_t last_line_feed_ = 1;  // the start of the text is a line start
  std::uint64_t last_other_blank_ = 0;
  std::uint64_t last_empty_ = 0;
  std::size_t line_start_ = 0;
  bool line_has_equals_ = false;
};

}  // namespace

NormalFormSurvey survey_normal_form(std::string_view bytes, std::string_view section, std::string_view key) {
  return Pass(bytes, section, key).run();
}

bool is_normal_form(std::string_view bytes) { return Pass(bytes, {}, {}).run().normal; }

}  // namespace setupvt
