#include "files/settings_normal_form.h"

#include <cstring>

namespace setupvt {
namespace {

namespace scans = byte_scans::chosen;
using byte_scans::kBlockSize;

constexpr std::size_t kNowhere = NormalFormSurvey::kNowhere;

bool is_blank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Bits below bit `n` (n < 64).
std::uint64_t below(unsigned n) { return (std::uint64_t{1} << n) - 1; }

}  // namespace

// The pass. The bytes go by in blocks of 64, each told by its masks; most
// rules are checks of the masks and their neighbours in the block before,
// and only the lines that start with "[", ";" or the key's first byte, and
// the "=" signs that stand beside a blank, are looked at one by one. Offsets
// within the pass are the piece's; the survey's are the text's.
NormalFormPass::NormalFormPass(std::string_view section, std::string_view key)
    : section_(section),
      key_(key),
      // A key with "=" or LF is the key of no line.
      key_usable_(key.find_first_of("=\n") == std::string_view::npos),
      key_first_(key.empty() ? '=' : key.front()) {}

bool NormalFormPass::feed(std::string_view piece) {
  if (failed_ || piece.empty()) return !failed_;
  piece_ = piece;
  settled_until_ = 0;
  const std::size_t size = piece.size();
  failed_ = base_ == 0 && piece[0] != '[';
  // Whole blocks with a byte after them; the last block, whole or not, from
  // a copy.
  Carry carry = carry_;
  std::size_t at = 0;
  if (!failed_) failed_ = !whole_blocks_pass(at, carry);
  if (!failed_) {
    char tail[kBlockSize];
    std::memset(tail, 'x', sizeof tail);
    std::memcpy(tail, piece.data() + at, size - at);
    failed_ = !block_passes(at, scans::form_masks(tail, key_first_), static_cast<unsigned>(size - at), carry);
  }
  if (failed_) return false;
  carry_ = carry;
  second_last_ = size >= 2 ? piece[size - 2] : last_;
  last_ = piece[size - 1];
  base_ += size;
  return true;
}

NormalFormSurvey NormalFormPass::finish() const {
  if (failed_) return before_;
  if (base_ == 0) {  // the empty text
    NormalFormSurvey empty = now_;
    empty.normal = true;
    return empty;
  }
  // The last section's empty line ends the text.
  if (base_ < 2 || last_ != '\n' || second_last_ != '\n') return before_;
  NormalFormSurvey survey = now_;
  survey.normal = true;
  survey.resume = base_;
  return survey;
}

__attribute__((always_inline)) inline bool NormalFormPass::block_passes(std::size_t at,
                                                                        const byte_scans::FormMasks& masks,
                                                                        unsigned valid_bytes, Carry& carry) {
  const std::uint64_t valid = ~std::uint64_t{0} >> (kBlockSize - valid_bytes);
  const unsigned top = valid_bytes - 1;  // the last valid bit
  const std::uint64_t line_feed = masks.line_feed & valid;
  const std::uint64_t other_blank = masks.blank & ~line_feed & valid;
  const std::uint64_t starts = ((line_feed << 1) | carry.line_feed) & valid;
  const std::uint64_t empty = line_feed & ((line_feed << 1) | carry.line_feed);  // an empty line's LF
  const std::uint64_t after_empty = ((empty << 1) | carry.empty) & valid;
  const std::uint64_t blank_before = (other_blank << 1) | carry.other_blank;
  // (What follows the block is not known here: an "=" at its end is looked
  // at one by one.)
  const std::uint64_t blank_after = (other_blank >> 1) | (std::uint64_t{1} << 63);

  // A CR or NUL; a blank at either end of a line; after an empty line,
  // anything but a header or the end.
  const std::uint64_t wrong =
      (masks.stray & valid) | (starts & other_blank) | (line_feed & blank_before) | (after_empty & ~masks.special);
  // Lines to look at: headers, comments, and in the section named, those
  // that may be the key's.
  std::uint64_t line_heads = starts & (masks.special | (masks.marked & key_heads_));
  const std::uint64_t equals_by_blank = masks.equals & valid & (blank_before | blank_after);
  std::uint64_t todo = line_heads | equals_by_blank;
  if ((todo | wrong) != 0) {
    const std::uint64_t before_wrong = wrong != 0 ? below(static_cast<unsigned>(__builtin_ctzll(wrong))) : ~wrong;
    for (todo &= before_wrong; todo != 0;) {
      const auto bit = static_cast<unsigned>(__builtin_ctzll(todo));
      const std::uint64_t one = std::uint64_t{1} << bit;
      todo &= todo - 1;
      if ((line_heads & one) != 0) {
        const std::uint64_t key_heads = key_heads_;
        if (!line_head_passes(at, bit, line_feed)) return false;
        // A header that enters or leaves the section named changes which
        // of the lines after it are to be looked at.
        if (key_heads_ != key_heads) {
          line_heads = starts & (masks.special | (masks.marked & key_heads_));
          todo = (todo | (line_heads & before_wrong)) & ~(one | (one - 1));
        }
      }
      if ((equals_by_blank & one) != 0 && !equals_passes(at + bit)) return false;
    }
    if (wrong != 0) return false;
  }

  if (end_wanted_) {
    std::uint64_t ends = empty;
    if (end_wanted_after_ >= base_ + at) {
      const auto bit = static_cast<unsigned>(end_wanted_after_ - base_ - at);
      ends &= bit < 63 ? ~below(bit + 1) : 0;
    }
    if (ends != 0) {
      now_.section_end = base_ + at + static_cast<unsigned>(__builtin_ctzll(ends));
      end_wanted_ = false;
    }
  }
  carry.line_feed = (line_feed >> top) & 1;
  carry.other_blank = (other_blank >> top) & 1;
  carry.empty = (empty >> top) & 1;
  return true;
}

// The blocks of the piece from `at` on that have a byte after them, each
// scanned on the widest registers the processor has; `at` ends at the first
// one left.
bool NormalFormPass::whole_blocks_pass(std::size_t& at, Carry& carry) {
  switch (byte_scans::wide::kind()) {
    case byte_scans::wide::Kind::kAvx512:
      return whole_blocks_pass_avx512(at, carry);
    case byte_scans::wide::Kind::kAvx2:
      return whole_blocks_pass_avx2(at, carry);
    case byte_scans::wide::Kind::kNone:
      break;
  }
  Carry kept = carry;
  const char* const data = piece_.data();
  const std::size_t size = piece_.size();
  for (; size - at > kBlockSize; at += kBlockSize) {
    if (!block_passes(at, scans::form_masks(data + at, key_first_), kBlockSize, kept)) return false;
  }
  carry = kept;
  return true;
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(SETUPVT_PLAIN_SCANS)

// The same loop, once per instruction set: a scan compiled for one can be
// inlined only into a function compiled for it.
__attribute__((target("avx2"))) bool NormalFormPass::whole_blocks_pass_avx2(std::size_t& at, Carry& carry) {
  // In registers through the loop.
  Carry kept = carry;
  const char* const data = piece_.data();
  const std::size_t size = piece_.size();
  for (; size - at > kBlockSize; at += kBlockSize) {
    if (!block_passes(at, byte_scans::wide::form_masks_avx2(data + at, key_first_), kBlockSize, kept)) return false;
  }
  carry = kept;
  return true;
}

__attribute__((target("avx512bw"))) bool NormalFormPass::whole_blocks_pass_avx512(std::size_t& at, Carry& carry) {
  // In registers through the loop.
  Carry kept = carry;
  const char* const data = piece_.data();
  const std::size_t size = piece_.size();
  for (; size - at > kBlockSize; at += kBlockSize) {
    if (!block_passes(at, byte_scans::wide::form_masks_avx512(data + at, key_first_), kBlockSize, kept)) return false;
  }
  carry = kept;
  return true;
}

#else

bool NormalFormPass::whole_blocks_pass_avx2(std::size_t&, Carry&) { return true; }
bool NormalFormPass::whole_blocks_pass_avx512(std::size_t&, Carry&) { return true; }

#endif

// The line starting at bit `bit` of the block at `at` starts with "[", ";"
// or the key's first byte.
__attribute__((noinline)) bool NormalFormPass::line_head_passes(std::size_t at, unsigned bit, std::uint64_t line_feed) {
  const std::size_t start = at + bit;
  const char first = piece_[start];
  // Whether the line before this one is empty (the text's first line counts
  // as after one).
  const bool after_empty = start >= 2 ? piece_[start - 2] == '\n' : start == 1 || base_ == 0 || carry_.empty != 0;
  bool header = false;
  if (first == '[') {
    if (!header_passes(at, bit, line_feed, after_empty, header)) return false;
  } else if (after_empty || first == ';') {
    return false;
  }
  if (!header && first == key_first_ && in_section_named_ && key_usable_ && piece_.size() - start > key_.size() &&
      piece_.substr(start, key_.size()) == key_ && piece_[start + key_.size()] == '=') {
    now_.key_line = base_ + start;
    const void* line_feed_at = std::memchr(piece_.data() + start, '\n', piece_.size() - start);
    now_.key_line_end = line_feed_at != nullptr
                            ? base_ + static_cast<std::size_t>(static_cast<const char*>(line_feed_at) - piece_.data())
                            : kNowhere;
  }
  return true;
}

// A line starting with "[": a header exactly where an empty line ends the
// section before, with a trimmed name.
bool NormalFormPass::header_passes(std::size_t at, unsigned bit, std::uint64_t line_feed, bool after_empty,
                                   bool& header) {
  const std::size_t start = at + bit;
  const std::size_t end = line_end(at, bit, line_feed);
  if (end == kNowhere) return false;
  header = end - start >= 2 && piece_[end - 1] == ']';
  if (header != after_empty) return false;
  if (!header) return true;
  if (end - start > 2 && (is_blank(piece_[start + 1]) || is_blank(piece_[end - 2]))) return false;

  // Whole sections end here.
  before_ = now_;
  before_.resume = base_ + start;
  const std::string_view name = piece_.substr(start + 1, end - start - 2);
  in_section_named_ = name == section_;
  key_heads_ = in_section_named_ && key_usable_ ? ~std::uint64_t{0} : 0;
  now_.last_section_matches = in_section_named_;
  if (in_section_named_) {
    now_.header = base_ + start;
    now_.key_line = kNowhere;
    now_.key_line_end = kNowhere;
    now_.section_end = kNowhere;
    end_wanted_ = true;
    end_wanted_after_ = base_ + start;
  }
  return true;
}

// An "=" that may stand beside a blank (one at the end of a block is
// looked at whatever follows it): where it does, it must not be the one that
// ends a key, or it stands in a header. Each line is walked at most once: a
// line found to have its first "=" before, or to be a header, is settled to
// its end.
__attribute__((noinline)) bool NormalFormPass::equals_passes(std::size_t at) {
  const auto other_blank = [](char c) { return is_blank(c) && c != '\n'; };
  // The byte before a piece is an LF.
  const bool beside_blank =
      (at > 0 && other_blank(piece_[at - 1])) || (at + 1 < piece_.size() && other_blank(piece_[at + 1]));
  if (!beside_blank || at < settled_until_) return true;
  const void* line_feed = memrchr(piece_.data(), '\n', at);
  const std::size_t start =
      line_feed != nullptr ? static_cast<std::size_t>(static_cast<const char*>(line_feed) - piece_.data()) + 1 : 0;
  const bool earlier_equals = std::memchr(piece_.data() + start, '=', at - start) != nullptr;
  if (!earlier_equals && piece_[start] != '[') return false;
  const void* end = std::memchr(piece_.data() + at, '\n', piece_.size() - at);
  const std::size_t line_end =
      end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - piece_.data()) : piece_.size();
  if (!earlier_equals && piece_[line_end - 1] != ']') return false;
  settled_until_ = line_end;
  return true;
}

// The LF after bit `bit` of the block at `at`, or kNowhere.
std::size_t NormalFormPass::line_end(std::size_t at, unsigned bit, std::uint64_t line_feed) const {
  const std::uint64_t later = bit < 63 ? line_feed & ~below(bit + 1) : 0;
  if (later != 0) return at + static_cast<unsigned>(__builtin_ctzll(later));
  const std::size_t from = at + kBlockSize;
  if (from >= piece_.size()) return kNowhere;
  const void* found = std::memchr(piece_.data() + from, '\n', piece_.size() - from);
  return found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - piece_.data()) : kNowhere;
}

TextEdit edit_in_normal_form(const NormalFormSurvey& survey, std::size_t size, std::string_view section,
                             std::string_view line) {
  if (survey.header == kNowhere) {
    std::string text;
    text.reserve(section.size() + line.size() + 5);
    text.append(1, '[').append(section).append("]\n").append(line).append("\n\n");
    return {size, 0, std::move(text)};
  }
  if (survey.key_line != kNowhere) return {survey.key_line, survey.key_line_end - survey.key_line, std::string(line)};
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).append(1, '\n');
  return {survey.section_end, 0, std::move(text)};
}

NormalFormSurvey survey_normal_form(std::string_view bytes, std::string_view section, std::string_view key) {
  NormalFormPass pass(section, key);
  pass.feed(bytes);
  return pass.finish();
}

bool is_normal_form(std::string_view bytes) { return survey_normal_form(bytes, {}, {}).normal; }

}  // namespace setupvt
