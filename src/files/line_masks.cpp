/*
 * Turns text into five bitmaps, one 64-bit word for each block of 64 bytes. A plain loop and an
 * AVX2 form fill the same words, and chosen() settles on its first call which of them the
 * processor gets. Both read whole blocks only and carry nothing from one block to the next.
 */
#include "files/line_masks.h"

// x86-64 only: the i386 build keeps the plain loop, which its tests (run
// in-process on this machine's build) already hold the other form to.
#if defined(__x86_64__) && !defined(SETUPVT_PLAIN_SCANS)
#include <immintrin.h>
#define SETUPVT_AVX2 1
#endif

namespace setupvt::line_masks {

void scan_plain(const char* text, std::size_t blocks, const Bitmaps& out) {
  for (std::size_t block = 0; block < blocks; ++block) {
    std::uint64_t ends = 0, above_blank = 0, equals = 0, line_feeds = 0, opens = 0;
    for (std::size_t i = 0; i < kBlockSize; ++i) {
      // Unsigned, so that 0xE9 counts as above 0x20; as a signed char it would be negative.
      const auto byte = static_cast<unsigned char>(text[block * kBlockSize + i]);
      // The one must be 64 bits wide, since i reaches 63.
      const std::uint64_t bit = std::uint64_t{1} << i;
      if (byte == '\n' || byte == '\r' || byte == '\0') ends |= bit;
      if (byte > 0x20) above_blank |= bit;
      if (byte == '=') equals |= bit;
      if (byte == '\n') line_feeds |= bit;
      if (byte == '[' || byte == ';') opens |= bit;
    }
    out.ends[block] = ends;
    out.text[block] = above_blank;
    out.equals[block] = equals;
    out.line_feeds[block] = line_feeds;
    out.opens[block] = opens;
  }
}

#if defined(SETUPVT_AVX2)

namespace {

#define SETUPVT_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

// The step through uint32_t stops sign extension: a match at byte 31 alone must give 0x80000000,
// not set the upper 32 bits too.
SETUPVT_AVX2_INLINE std::uint64_t bits(__m256i low, __m256i high) {
  return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(low))} |
         std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(high))} << 32;
}
SETUPVT_AVX2_INLINE __m256i equal(__m256i bytes, char c) { return _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(c)); }
SETUPVT_AVX2_INLINE __m256i line_ends(__m256i bytes) {
  return _mm256_or_si256(_mm256_or_si256(equal(bytes, '\n'), equal(bytes, '\r')), equal(bytes, '\0'));
}
// Above 0x20, compared unsigned: the largest of the byte and 0x21 is the byte.
SETUPVT_AVX2_INLINE __m256i above_blank(__m256i bytes) {
  // AVX2 compares bytes for "greater" only as signed. Here 0x20 becomes 0x21 and differs, while
  // 0xE9 stays itself and matches.
  return _mm256_cmpeq_epi8(_mm256_max_epu8(bytes, _mm256_set1_epi8(0x21)), bytes);
}

// The target attribute allows AVX2 instructions in this function whatever the build's flags, so it
// may run only after the processor check in chosen().
__attribute__((target("avx2"))) void scan_with_avx2(const char* text, std::size_t blocks, const Bitmaps& out) {
  for (std::size_t block = 0; block < blocks; ++block) {
    const char* const at = text + block * kBlockSize;
    // An unaligned load, so the text may start at any address.
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32));
    out.ends[block] = bits(line_ends(low), line_ends(high));
    out.text[block] = bits(above_blank(low), above_blank(high));
    out.equals[block] = bits(equal(low, '='), equal(high, '='));
    out.line_feeds[block] = bits(equal(low, '\n'), equal(high, '\n'));
    out.opens[block] =
        bits(_mm256_or_si256(equal(low, '['), equal(low, ';')), _mm256_or_si256(equal(high, '['), equal(high, ';')));
  }
}

}  // namespace

const Scan scan_avx2 = scan_with_avx2;

Scan chosen() {
  static const Scan scan = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? scan_avx2 : scan_plain;
  }();
  return scan;
}

#else

const Scan scan_avx2 = nullptr;

Scan chosen() { return scan_plain; }

#endif

}  // namespace setupvt::line_masks
