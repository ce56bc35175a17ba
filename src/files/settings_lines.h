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
// (A UTF-8 byte-order mark at the start of a file is its reader's concern,
// not the grammar's.)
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

enum class LineEnd : unsigned char { kLf, kCr, kCrLf, kNul, kNone /* the text ends */ };

// One line, as the cut left it.
struct Line {
  std::uint64_t at;       // where it starts in the whole text
  std::string_view raw;   // its bytes, without the line end
  LineEnd end;
  std::string_view text;  // `raw`, trimmed
  std::size_t equals;     // where the first "=" of `text` stands, or kNowhere

  // The line end's size in bytes (a NUL ends the text: it is not the line's).
  std::size_t end_size() const { return end == LineEnd::kCrLf ? 2 : end == LineEnd::kLf || end == LineEnd::kCr; }
};

enum class Kind { kDropped, kHeader, kKeyLine, kPlain };

// What the rules make of `line`; `in_section` tells whether a header came
// before it.
inline Kind kind_of(const Line& line, bool in_section) {
  const std::string_view text = line.text;
  if (text.empty() || text.front() == ';') return Kind::kDropped;
  if (text.front() == '[' && text.back() == ']' && text.size() >= 2) return Kind::kHeader;
  if (!in_section) return Kind::kDropped;
  return line.equals != kNowhere ? Kind::kKeyLine : Kind::kPlain;
}

// The parts of a header, and of a key line, each trimmed.
inline std::string_view section_name(const Line& header) {
  return trimmed(header.text.substr(1, header.text.size() - 2));
}
inline std::string_view key_of(const Line& key_line) { return trimmed(key_line.text.substr(0, key_line.equals)); }
inline std::string_view value_of(const Line& key_line) { return trimmed(key_line.text.substr(key_line.equals + 1)); }

namespace detail {

constexpr std::size_t kChunkBlocks = 64;

// The 64 bits of a bitmap from bit `bit` on; the last 7 may be zeros that
// the bitmap does not have there.
inline std::uint64_t bits_from(const std::uint64_t* bitmap, std::size_t bit) {
  std::uint64_t word;
  std::memcpy(&word, reinterpret_cast<const char*>(bitmap) + bit / 8, sizeof word);
  return word >> (bit % 8);
}

// How the line that stops at text[stop] ends.
inline LineEnd end_at(std::string_view text, std::size_t stop) {
  if (stop == text.size()) return LineEnd::kNone;
  switch (text[stop]) {
    case '\n':
      return LineEnd::kLf;
    case '\0':
      return LineEnd::kNul;
    default:
      return stop + 1 < text.size() && text[stop + 1] == '\n' ? LineEnd::kCrLf : LineEnd::kCr;
  }
}

// The line at text[start] whose end lies beyond what the bitmaps tell:
// found by the C library's searches.
Line long_line(std::string_view text, std::size_t start, std::uint64_t offset);

// The line at text[start], from the masks of the 64 bytes from there, which
// tell of its end.
inline Line short_line(std::string_view text, std::size_t start, std::uint64_t offset, std::uint64_t ends,
                       const std::uint64_t* above_blank_bitmap, const std::uint64_t* equals_bitmap, std::size_t bit) {
  const auto length = static_cast<unsigned>(__builtin_ctzll(ends));
  const std::uint64_t inside = (std::uint64_t{1} << length) - 1;
  const char* const begin = text.data() + start;
  Line line{offset + start, {begin, length}, end_at(text, start + length), {begin, length}, kNowhere};
  unsigned first = 0;
  // Mostly a line has no blank at either end.
  if (length == 0 || is_blank(begin[0]) || is_blank(begin[length - 1])) {
    const std::uint64_t above_blank = bits_from(above_blank_bitmap, bit) & inside;
    if (above_blank == 0) {
      line.text = {begin, 0};
      return line;
    }
    first = static_cast<unsigned>(__builtin_ctzll(above_blank));
    const auto last = static_cast<unsigned>(63 - __builtin_clzll(above_blank));
    line.text = {begin + first, last + 1 - first};
  }
  const std::uint64_t equals = bits_from(equals_bitmap, bit) & inside;
  if (equals != 0) line.equals = static_cast<unsigned>(__builtin_ctzll(equals)) - first;
  return line;
}

}  // namespace detail

// Where the cut stands in the masks of its chunk (line_masks.h), for the
// lines that it may pass over.
struct Window {
  const line_masks::Bitmaps& bitmaps;  // of the chunk
  std::size_t words;                   // in each bitmap, the last one after the chunk
  std::size_t bit;                     // the start of the line to cut next
};

// Cuts `text`, which starts at `offset` of the whole text, into lines and
// hands each to `lines`, in order, up to and with the one a NUL ends:
// - lines.line(line) takes it; false stops the cut;
// - lines.chunk(bitmaps, words) is told the masks of each chunk before its
//   lines: word i of each bitmap tells of the 64 bytes from the line where
//   the chunk starts + 64 * i;
// - lines.skip(window), asked at a line's start, may tell how many bytes
//   from there, ending in LF, the cut passes over without a word: lines that
//   `lines` knows it need not see (0 for none).
// Returns where the cut stopped: the size of `text`, or the place of that
// NUL, or of the line where `lines` stopped it.
template <class Lines>
std::size_t cut_lines_with_skips(std::string_view text, std::uint64_t offset, Lines& lines) {
  using detail::bits_from;
  using detail::kChunkBlocks;
  using line_masks::kBlockSize;
  constexpr std::size_t kChunk = kChunkBlocks * kBlockSize;
  // A chunk's masks, those of the block after it, and a word more for
  // bits_from(); past the text's end every byte is told as a line end, which
  // end_at() takes for the end.
  std::uint64_t ends[kChunkBlocks + 2], above_blank[kChunkBlocks + 2], equals[kChunkBlocks + 2];
  std::uint64_t line_feeds[kChunkBlocks + 2], opens[kChunkBlocks + 2];
  const line_masks::Bitmaps bitmaps{ends, above_blank, equals, line_feeds, opens};
  const line_masks::Scan scan = line_masks::chosen();
  std::size_t start = 0;
  // Each chunk starts where a line does.
  for (std::size_t chunk = 0; start < text.size(); chunk = start) {
    const std::size_t covered = std::min(kChunk + kBlockSize, text.size() - chunk);
    std::size_t filled = covered / kBlockSize;
    scan(text.data() + chunk, filled, bitmaps);
    if (filled * kBlockSize < covered) {
      char last[kBlockSize] = {};
      std::memcpy(last, text.data() + chunk + filled * kBlockSize, covered - filled * kBlockSize);
      scan(last, 1, {ends + filled, above_blank + filled, equals + filled, line_feeds + filled, opens + filled});
      ++filled;
    }
    ends[filled] = ~std::uint64_t{0};  // the word after, which bits_from() may read
    above_blank[filled] = equals[filled] = line_feeds[filled] = opens[filled] = 0;
    lines.chunk(bitmaps, filled + 1);
    const std::size_t chunk_end = std::min(chunk + kChunk, text.size());
    while (start < chunk_end) {
      const std::size_t bit = start - chunk;
      if (const std::size_t skipped = lines.skip(Window{bitmaps, filled + 1, bit})) {
        start += skipped;
        continue;
      }
      // The last 7 bits may be zeros of the next word: a line that ends there
      // or later is cut by the searches.
      const std::uint64_t line_ends = bits_from(ends, bit) & (~std::uint64_t{0} >> 7);
      const Line line = line_ends != 0 ? detail::short_line(text, start, offset, line_ends, above_blank, equals, bit)
                                       : detail::long_line(text, start, offset);
      if (!lines.line(line)) return start;
      if (line.end == LineEnd::kNul) return start + line.raw.size();
      start += line.raw.size() + line.end_size();
    }
  }
  return text.size();
}

// The same for a visitor that takes every line: visit(line), false to stop.
template <class Visit>
std::size_t cut_lines(std::string_view text, std::uint64_t offset, Visit&& visit) {
  struct Every {
    Visit& visit;
    bool line(const Line& line) { return visit(line); }
    static void chunk(const line_masks::Bitmaps&, std::size_t) {}
    static std::size_t skip(const Window&) { return 0; }
  } every{visit};
  return cut_lines_with_skips(text, offset, every);
}

}  // namespace setupvt::settings_lines
