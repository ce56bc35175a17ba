// The grammar of a settings file: how its text is cut into lines and what
// the rules make of each line. Every reader of settings text uses it: the
// whole load and the check of a file in normal form, streamed.
//
// - The text ends at its first NUL byte.
// - A line ends at LF, at CR, or at CR LF, which ends one line; text after
//   the last line end is a last line of its own.
// - A line is trimmed of every byte up to 0x20 at both ends.
// - An empty line and one that starts with ";" are dropped.
// - A line that starts with "[" and ends with "]" is a section header; the
//   name is the text between them, trimmed.
// - Any other line is dropped before the first header. After it, a line
//   with "=" is a key line: its key is the text before its first "=", its
//   value the text after it, each trimmed; a line without "=" is a plain
//   line and stays as it is.
//
// So a line, once trimmed, is the text from the first byte above 0x20 after
// a line end to the last one before the next; empty lines have none. The
// cut hands out these texts; what lies between two of them is blanks and
// line ends only. (The text's end at a NUL, and a UTF-8 byte-order mark at
// the start of a file, are its readers' concern.)
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "files/line_masks.h"

namespace setupvt::settings_lines {

constexpr std::size_t kNowhere = std::string_view::npos;

inline bool is_blank(char byte) { return static_cast<unsigned char>(byte) <= 0x20; }

inline std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// The text of a line, trimmed: never empty.
struct Line {
  std::uint64_t at;  // where it starts in the whole text
  std::string_view text;
  std::size_t equals;  // where its first "=" stands, or kNowhere
  // With an "=": where the text before it ends trimmed, and where the text
  // after it starts trimmed (the text's size where that is empty).
  std::size_t key_end, value_at;
};

enum class Kind { kDropped, kHeader, kKeyLine, kPlain };

// What the rules make of `line`; `in_section` tells whether a header came
// before it.
inline Kind kind_of(const Line& line, bool in_section) {
  const std::string_view text = line.text;
  if (text.front() == ';') return Kind::kDropped;
  if (text.front() == '[' && text.back() == ']' && text.size() >= 2) return Kind::kHeader;
  if (!in_section) return Kind::kDropped;
  return line.equals != kNowhere ? Kind::kKeyLine : Kind::kPlain;
}

// The parts of a header, and of a key line, each trimmed. (Made from the
// line's bounds, which the cut has checked: substr() would check them again
// for every line.)
inline std::string_view section_name(const Line& header) {
  return trimmed({header.text.data() + 1, header.text.size() - 2});
}
inline std::string_view key_of(const Line& key_line) { return {key_line.text.data(), key_line.key_end}; }
inline std::string_view value_of(const Line& key_line) {
  return {key_line.text.data() + key_line.value_at, key_line.text.size() - key_line.value_at};
}

namespace detail {

constexpr std::size_t kChunkBlocks = 64;

// The 64 bits of a bitmap from bit `bit` on; the last 7 may be zeros that
// the bitmap does not have there.
inline std::uint64_t bits_from(const std::uint64_t* bitmap, std::size_t bit) {
  std::uint64_t word;
  std::memcpy(&word, reinterpret_cast<const char*>(bitmap) + bit / 8, sizeof word);
  return word >> (bit % 8);
}

// The line whose text starts at text[start] and ends past what the masks
// tell: found by the C library's searches.
Line long_line(std::string_view text, std::size_t start, std::uint64_t offset);

// The line whose text starts at text[start], from the masks of the 64 bytes
// from there, which tell of its end. No branch on what the line holds: the
// kinds of lines come in no order a branch predictor could learn.
inline Line short_line(std::string_view text, std::size_t start, std::uint64_t offset, std::uint64_t ends,
                       std::uint64_t above_blank, std::uint64_t equals) {
  const auto stop = static_cast<unsigned>(__builtin_ctzll(ends));
  const std::uint64_t inside = (std::uint64_t{1} << stop) - 1;
  const std::uint64_t texts = above_blank & inside;
  const auto size = static_cast<unsigned>(64 - __builtin_clzll(texts));  // bit 0 is set
  equals &= inside;
  // Around the first "=" (or bit 63, for a line without one).
  const auto first_equals = static_cast<unsigned>(__builtin_ctzll(equals | std::uint64_t{1} << 63));
  const std::uint64_t before = texts & ((std::uint64_t{1} << first_equals) - 1);
  const std::uint64_t after = texts & ~((std::uint64_t{2} << first_equals) - 1);
  return {offset + start,
          {text.data() + start, size},
          first_equals | (std::size_t{0} - (equals == 0)),  // kNowhere without one
          before != 0 ? 64 - static_cast<unsigned>(__builtin_clzll(before)) : 0,
          after != 0 ? static_cast<unsigned>(__builtin_ctzll(after)) : size};
}

// The line whose text starts at text[start], bit `bit` of the masks.
inline Line line_at(std::string_view text, std::size_t start, std::uint64_t offset, std::size_t bit,
                    const line_masks::Bitmaps& masks) {
  // The last 7 bits may be zeros of the next word: a line that ends there or
  // later is cut by the searches.
  const std::uint64_t line_ends = bits_from(masks.ends, bit) & (~std::uint64_t{0} >> 7);
  return line_ends != 0
             ? short_line(text, start, offset, line_ends, bits_from(masks.text, bit), bits_from(masks.equals, bit))
             : long_line(text, start, offset);
}

}  // namespace detail

// Where the cut stands in the masks of its chunk (line_masks.h), for the
// lines that it may pass over.
struct Window {
  const line_masks::Bitmaps& bitmaps;  // of the chunk
  std::size_t words;                   // in each bitmap, the last one after the chunk
  std::size_t bit;                     // the start of the line to cut next
  std::uint64_t at;                    // where that start stands in the whole text
};

// Cuts `text`, which starts at `offset` of the whole text and holds no NUL,
// into lines and hands each to `lines`, in order:
// - lines.chunk(bitmaps, words, before) is told the masks of each chunk
//   before its lines: word i of each bitmap tells of the 64 bytes from the
//   chunk's start + 64 * i; `before` is the byte before the chunk (an LF
//   before the text). It returns whether to ask lines.skip() in the chunk;
// - lines.skip(window), asked at a line's start, may tell how many bytes
//   from there, ending in LF, the cut passes over without a word: lines that
//   `lines` knows it need not see (0 for none);
// - lines.line(line) takes it; false stops the cut.
// Returns false when `lines` stopped it.
//
// The text goes by in chunks of 64 blocks of 64 bytes. For each block, its
// masks tell where lines start: at the first byte above 0x20 after a line
// end (a carry from each line end through the blanks and ends after it, as
// in an addition). Then each line is told by the masks of the bytes from its
// start: its end, its last byte above 0x20, its first "=" and the last and
// first such bytes on either side of it. No line waits for the one before.
// In a chunk without skip(), the starts of all its lines are listed first,
// four at a time: the loop over them ends where a branch predictor can
// foresee it, where one in each block would end after one line or two.
template <class Lines>
bool cut_lines_with_skips(std::string_view text, std::uint64_t offset, Lines& lines) {
  using detail::bits_from;
  using detail::kChunkBlocks;
  using line_masks::kBlockSize;
  constexpr std::size_t kChunk = kChunkBlocks * kBlockSize;
  // A chunk's masks, those of the block after it, and a word more for
  // bits_from().
  std::uint64_t ends[kChunkBlocks + 2], above_blank[kChunkBlocks + 2], equals[kChunkBlocks + 2];
  std::uint64_t line_feeds[kChunkBlocks + 2], opens[kChunkBlocks + 2];
  const line_masks::Bitmaps bitmaps{ends, above_blank, equals, line_feeds, opens};
  // A line starts after a line end: at most every second byte; four places
  // are written at a time.
  std::uint32_t starts[kChunk / 2 + 4];
  const line_masks::Scan scan = line_masks::chosen();
  std::uint64_t carry = 1;    // the text starts as after a line end
  std::size_t passed_to = 0;  // the cut passed over the bytes before this
  for (std::size_t chunk = 0; chunk < text.size(); chunk += kChunk) {
    const std::size_t covered = std::min(kChunk + kBlockSize, text.size() - chunk);
    std::size_t filled = covered / kBlockSize;
    scan(text.data() + chunk, filled, bitmaps);
    if (filled * kBlockSize < covered) {  // the last block, padded with line ends
      char last[kBlockSize];
      std::memset(last, '\r', sizeof last);
      std::memcpy(last, text.data() + chunk + filled * kBlockSize, covered - filled * kBlockSize);
      scan(last, 1, {ends + filled, above_blank + filled, equals + filled, line_feeds + filled, opens + filled});
      ++filled;
    }
    // Past what the masks tell of, every byte is told as a line end (not an
    // LF).
    for (std::size_t word = filled; word < std::min(filled + 2, kChunkBlocks + 2); ++word) {
      ends[word] = ~std::uint64_t{0};
      above_blank[word] = equals[word] = line_feeds[word] = opens[word] = 0;
    }
    const bool skipping = lines.chunk(bitmaps, filled + 1, chunk == 0 ? '\n' : text[chunk - 1]);
    const std::size_t blocks = std::min(kChunkBlocks, filled);
    std::size_t count = 0;  // of the starts listed, without skip()
    for (std::size_t block = 0; block < blocks; ++block) {
      const std::uint64_t blanks_and_ends = ~above_blank[block];
      std::uint64_t sum;
      const bool first_carry = __builtin_add_overflow(blanks_and_ends, ends[block], &sum);
      const bool second_carry = __builtin_add_overflow(sum, carry, &sum);
      std::uint64_t line_starts = above_blank[block] & (sum ^ blanks_and_ends ^ ends[block]);  // where a carry came in
      carry = first_carry | second_carry;
      const std::size_t block_at = chunk + block * kBlockSize;
      // Not the lines passed over.
      if (passed_to > block_at)
        line_starts &= passed_to - block_at >= 64 ? 0 : ~std::uint64_t{0} << (passed_to - block_at);
      if (!skipping) {
        while (line_starts != 0) {
          for (int i = 0; i < 4; ++i) {
            starts[count] = static_cast<std::uint32_t>(block * kBlockSize) +
                            static_cast<std::uint32_t>(__builtin_ctzll(line_starts | std::uint64_t{1} << 63));
            count += line_starts != 0;
            line_starts &= line_starts - 1;
          }
        }
        continue;
      }
      while (line_starts != 0) {
        const std::size_t bit = block * kBlockSize + static_cast<unsigned>(__builtin_ctzll(line_starts));
        line_starts &= line_starts - 1;
        const std::size_t start = chunk + bit;
        if (const std::size_t skipped = lines.skip(Window{bitmaps, filled + 1, bit, offset + start})) {
          passed_to = start + skipped;
          if (passed_to >= block_at + kBlockSize) break;
          line_starts &= ~std::uint64_t{0} << (passed_to - block_at);
          continue;
        }
        if (!lines.line(detail::line_at(text, start, offset, bit, bitmaps))) return false;
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (!lines.line(detail::line_at(text, chunk + starts[i], offset, starts[i], bitmaps))) return false;
    }
  }
  return true;
}

// The same for a visitor that takes every line: visit(line), false to stop.
template <class Visit>
bool cut_lines(std::string_view text, std::uint64_t offset, Visit&& visit) {
  struct Every {
    Visit& visit;
    bool line(const Line& line) { return visit(line); }
    static bool chunk(const line_masks::Bitmaps&, std::size_t, char) { return false; }
    static std::size_t skip(const Window&) { return 0; }
  } every{visit};
  return cut_lines_with_skips(text, offset, every);
}

}  // namespace setupvt::settings_lines
