// The byte scans of the settings text: bit masks of the bytes its rules look
// at, 64 bytes at a time, and the runs of blanks and of line text. Every scan
// comes twice with the same results, `simd` (SSE2 where the build has it)
// and `plain` (byte by byte); `chosen` is the one the program uses, plain
// when built with SETUPVT_PLAIN_SCANS. A block scan reads exactly
// kBlockSize bytes from where it is given; bit i of a mask tells of byte i.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

// The block scans stand inside the loops that call them.
#define SETUPVT_SCAN inline __attribute__((always_inline))

namespace setupvt::byte_scans {

constexpr std::size_t kBlockSize = 64;

// What walking the lines of a text needs.
struct LineMasks {
  std::uint64_t ends;    // LF, CR or NUL
  std::uint64_t text;    // above 0x20 (unsigned), or NUL: where a walk over blanks stops
  std::uint64_t equals;  // "="
};

// What checking a text against its normal form needs.
struct FormMasks {
  std::uint64_t line_feed;
  std::uint64_t stray;    // CR or NUL
  std::uint64_t blank;    // 0x20 or below (unsigned), LF among them
  std::uint64_t equals;   // "="
  std::uint64_t special;  // "[" or ";"
  std::uint64_t marked;   // the byte `marked`
};

namespace plain {

inline bool is_blank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

inline LineMasks line_masks(const char* block) {
  LineMasks masks{};
  for (std::size_t i = 0; i < kBlockSize; ++i) {
    const char c = block[i];
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (c == '\n' || c == '\r' || c == '\0') masks.ends |= bit;
    if (!is_blank(c) || c == '\0') masks.text |= bit;
    if (c == '=') masks.equals |= bit;
  }
  return masks;
}

inline FormMasks form_masks(const char* block, char marked) {
  FormMasks masks{};
  for (std::size_t i = 0; i < kBlockSize; ++i) {
    const char c = block[i];
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (c == '\n') masks.line_feed |= bit;
    if (c == '\r' || c == '\0') masks.stray |= bit;
    if (is_blank(c)) masks.blank |= bit;
    if (c == '=') masks.equals |= bit;
    if (c == '[' || c == ';') masks.special |= bit;
    if (c == marked) masks.marked |= bit;
  }
  return masks;
}

// The first byte in [at, end) above 0x20 or NUL, or `end`.
const char* skip_blanks(const char* at, const char* end);

// The first LF, CR or NUL in [at, end), or `end`; `equals` becomes the first
// "=" before it, or null.
const char* line_end(const char* at, const char* end, const char*& equals);

}  // namespace plain

namespace simd {

#if defined(__SSE2__)

namespace detail {

SETUPVT_SCAN __m128i load(const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }

// The mask of a compare of 16 bytes, put at bit `shift`.
SETUPVT_SCAN std::uint64_t bits(__m128i compared, int shift) {
  return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(compared))) << shift;
}

// Bytes up to 0x20 and above it, compared unsigned: the signed compare of
// SSE2 would count 0x80..0xFF as below.
SETUPVT_SCAN __m128i blanks(__m128i bytes) { return _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x20)), bytes); }
SETUPVT_SCAN __m128i texts(__m128i bytes) { return _mm_cmpeq_epi8(_mm_max_epu8(bytes, _mm_set1_epi8(0x21)), bytes); }
SETUPVT_SCAN __m128i equal(__m128i bytes, char c) { return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(c)); }

SETUPVT_SCAN void add_line_masks(const char* at, int shift, LineMasks& masks) {
  const __m128i bytes = load(at);
  const __m128i nul = _mm_cmpeq_epi8(bytes, _mm_setzero_si128());
  masks.ends |= bits(_mm_or_si128(_mm_or_si128(equal(bytes, '\n'), equal(bytes, '\r')), nul), shift);
  masks.text |= bits(_mm_or_si128(texts(bytes), nul), shift);
  masks.equals |= bits(equal(bytes, '='), shift);
}

SETUPVT_SCAN void add_form_masks(const char* at, int shift, char marked, FormMasks& masks) {
  const __m128i bytes = load(at);
  masks.line_feed |= bits(equal(bytes, '\n'), shift);
  masks.blank |= bits(blanks(bytes), shift);
  masks.equals |= bits(equal(bytes, '='), shift);
  masks.special |= bits(_mm_or_si128(equal(bytes, '['), equal(bytes, ';')), shift);
  masks.marked |= bits(equal(bytes, marked), shift);
}

SETUPVT_SCAN __m128i strays(const char* at) {
  const __m128i bytes = load(at);
  return _mm_or_si128(equal(bytes, '\r'), _mm_cmpeq_epi8(bytes, _mm_setzero_si128()));
}

}  // namespace detail

SETUPVT_SCAN LineMasks line_masks(const char* block) {
  LineMasks masks{};
  detail::add_line_masks(block, 0, masks);
  detail::add_line_masks(block + 16, 16, masks);
  detail::add_line_masks(block + 32, 32, masks);
  detail::add_line_masks(block + 48, 48, masks);
  return masks;
}

SETUPVT_SCAN FormMasks form_masks(const char* block, char marked) {
  FormMasks masks{};
  detail::add_form_masks(block, 0, marked, masks);
  detail::add_form_masks(block + 16, 16, marked, masks);
  detail::add_form_masks(block + 32, 32, marked, masks);
  detail::add_form_masks(block + 48, 48, marked, masks);
  // A CR or NUL is rare: one test for all 64 bytes, and their places only
  // when there is one.
  const __m128i a = detail::strays(block), b = detail::strays(block + 16);
  const __m128i c = detail::strays(block + 32), d = detail::strays(block + 48);
  if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) {
    masks.stray = detail::bits(a, 0) | detail::bits(b, 16) | detail::bits(c, 32) | detail::bits(d, 48);
  }
  return masks;
}

#else

SETUPVT_SCAN LineMasks line_masks(const char* block) { return plain::line_masks(block); }
SETUPVT_SCAN FormMasks form_masks(const char* block, char marked) { return plain::form_masks(block, marked); }

#endif

const char* skip_blanks(const char* at, const char* end);
const char* line_end(const char* at, const char* end, const char*& equals);

}  // namespace simd

// The form scan on wider registers, for processors that have them: each
// compiled for its instruction set alone and used only where the processor
// reports it (wide::kind()).
namespace wide {

enum class Kind { kNone, kAvx2, kAvx512 };

#if defined(__x86_64__) && defined(__GNUC__) && !defined(SETUPVT_PLAIN_SCANS)

// What this processor offers, asked once.
Kind kind();

#define SETUPVT_AVX2_SCAN __attribute__((target("avx2"), always_inline)) inline

namespace detail {

SETUPVT_AVX2_SCAN std::uint64_t bits(__m256i low, __m256i high) {
  return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(low))} |
         std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(high))} << 32;
}
SETUPVT_AVX2_SCAN __m256i equal(__m256i bytes, char c) { return _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(c)); }
// Up to 0x20, compared unsigned.
SETUPVT_AVX2_SCAN __m256i blanks(__m256i bytes) {
  return _mm256_cmpeq_epi8(_mm256_min_epu8(bytes, _mm256_set1_epi8(0x20)), bytes);
}
SETUPVT_AVX2_SCAN __m256i specials(__m256i bytes) { return _mm256_or_si256(equal(bytes, '['), equal(bytes, ';')); }
SETUPVT_AVX2_SCAN __m256i strays(__m256i bytes) { return _mm256_or_si256(equal(bytes, '\r'), equal(bytes, '\0')); }

}  // namespace detail

SETUPVT_AVX2_SCAN FormMasks form_masks_avx2(const char* block, char marked) {
  const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
  const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
  FormMasks masks;
  masks.line_feed = detail::bits(detail::equal(low, '\n'), detail::equal(high, '\n'));
  masks.stray = detail::bits(detail::strays(low), detail::strays(high));
  masks.blank = detail::bits(detail::blanks(low), detail::blanks(high));
  masks.equals = detail::bits(detail::equal(low, '='), detail::equal(high, '='));
  masks.special = detail::bits(detail::specials(low), detail::specials(high));
  masks.marked = detail::bits(detail::equal(low, marked), detail::equal(high, marked));
  return masks;
}

#undef SETUPVT_AVX2_SCAN

__attribute__((target("avx512bw"), always_inline)) inline FormMasks form_masks_avx512(const char* block, char marked) {
  const __m512i bytes = _mm512_loadu_si512(block);
  FormMasks masks;
  masks.line_feed = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('\n'));
  masks.stray = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('\r')) | _mm512_testn_epi8_mask(bytes, bytes);
  masks.blank = _mm512_cmple_epu8_mask(bytes, _mm512_set1_epi8(0x20));  // unsigned
  masks.equals = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('='));
  masks.special =
      _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('[')) | _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(';'));
  masks.marked = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(marked));
  return masks;
}

#else

inline Kind kind() { return Kind::kNone; }

#endif

}  // namespace wide

#if defined(SETUPVT_PLAIN_SCANS)
namespace chosen = plain;
#else
namespace chosen = simd;
#endif

}  // namespace setupvt::byte_scans
