// The bytes a settings text is cut by, found 64 at a time: bit i of a mask
// tells of byte i of a block. Two forms give the same masks: a plain loop,
// and one on the processor's 256-bit registers (AVX2), used where the
// processor has them and chosen once. The i386 build, and any build with
// SETUPVT_PLAIN_SCANS, has the plain form alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace setupvt::line_masks {

constexpr std::size_t kBlockSize = 64;

// The masks of the blocks of one stretch of text, a bitmap each.
struct Bitmaps {
  std::uint64_t* ends;        // LF, CR or NUL
  std::uint64_t* text;        // above 0x20 (unsigned)
  std::uint64_t* equals;      // "="
  std::uint64_t* line_feeds;  // LF
  std::uint64_t* opens;       // "[" or ";", which may open a header or a comment
};

// Fills word i of each bitmap with the masks of the block at
// text + 64 * i, for `blocks` blocks, every one of them 64 bytes long.
using Scan = void (*)(const char* text, std::size_t blocks, const Bitmaps& out);

void scan_plain(const char* text, std::size_t blocks, const Bitmaps& out);
// The form on AVX2 registers; null in a build without it.
extern const Scan scan_avx2;

// The form this processor runs: scan_avx2 where it has AVX2, else
// scan_plain.
Scan chosen();

}  // namespace setupvt::line_masks
