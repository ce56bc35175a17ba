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

constexpr std::size_t kChunkBlocks = 32;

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
                       std::uint64_t above_blank, std::uint64_t equals) {
  const auto length = static_cast<unsigned>(__builtin_ctzll(ends));
  const std::uint64_t inside = (std::uint64_t{1} << length) - 1;
  above_blank &= inside;
  Line line{offset + start, text.substr(start, length), end_at(text, start + length), {}, kNowhere};
  if (above_blank == 0) {
    line.text = line.raw.substr(0, 0);
    return line;
  }
  const auto first = static_cast<unsigned>(__builtin_ctzll(above_blank));
  const auto last = static_cast<unsigned>(63 - __builtin_clzll(above_blank));
  line.text = line.raw.substr(first, last + 1 - first);
  equals &= inside & ~((std::uint64_t{1} << first) - 1);
  if (equals != 0) line.equals = static_cast<unsigned>(__builtin_ctzll(equals)) - first;
  return line;
}

}  // namespace detail

// Cuts `text`, which starts at `offset` of the whole text, into lines and
// calls visit(line) for each, in order, up to and with the one a NUL ends;
// `visit` returns false to stop. Returns where the cut stopped: the size of
// `text`, or the place of that NUL, or of the line where `visit` stopped.
template <class Visit>
std::size_t cut_lines(std::string_view text, std::uint64_t offset, Visit&& visit) {
  using detail::kChunkBlocks;
  using line_masks::kBlockSize;
  constexpr std::size_t kChunk = kChunkBlocks * kBlockSize;
  // A chunk's masks and those of the block after it; past the text's end
  // every byte is told as a line end, which end_at() takes for the end.
  std::uint64_t ends[kChunkBlocks + 1], above_blank[kChunkBlocks + 1], equals[kChunkBlocks + 1];
  const line_masks::Bitmaps bitmaps{ends, above_blank, equals};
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
      scan(last, 1, {ends + filled, above_blank + filled, equals + filled});
      ++filled;
    }
    for (; filled <= kChunkBlocks; ++filled) {
      ends[filled] = ~std::uint64_t{0};
      above_blank[filled] = equals[filled] = 0;
    }
    const std::size_t chunk_end = std::min(chunk + kChunk, text.size());
    while (start < chunk_end) {
      // The last 7 bits may be zeros of the next word: a line that ends there
      // or later is cut by the searches.
      const std::size_t bit = start - chunk;
      const std::uint64_t line_ends = detail::bits_from(ends, bit) & (~std::uint64_t{0} >> 7);
      const Line line = line_ends != 0 ? detail::short_line(text, start, offset, line_ends,
                                                            detail::bits_from(above_blank, bit),
                                                            detail::bits_from(equals, bit))
                                       : detail::long_line(text, start, offset);
      if (!visit(line)) return start;
      if (line.end == LineEnd::kNul) return start + line.raw.size();
      start += line.raw.size() + line.end_size();
    }
  }
  return text.size();
}

}  // namespace setupvt::settings_lines
