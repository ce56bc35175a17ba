/*
 * Holds the scans that run over a range of any length, and the choice of the wide instruction set.
 * The simd versions test 16 bytes at a time while that many remain and leave the rest to the plain
 * ones, so no load reaches past `end`.
 */
#include "files/byte_scans.h"

namespace setupvt::byte_scans {

namespace plain {

const char* skip_blanks(const char* at, const char* end) {
  while (at != end && *at != '\0' && is_blank(*at)) ++at;
  return at;
}

const char* line_end(const char* at, const char* end, const char*& equals) {
  equals = nullptr;
  for (; at != end && *at != '\n' && *at != '\r' && *at != '\0'; ++at) {
    if (*at == '=' && equals == nullptr) equals = at;
  }
  return at;
}

}  // namespace plain

namespace simd {

#if defined(__SSE2__)

const char* skip_blanks(const char* at, const char* end) {
  // Mostly the LF (or CR LF) that ends the line before, then its text.
  for (int i = 0; i < 3 && at != end; ++i, ++at) {
    // is_blank counts NUL as blank, so the stop at NUL needs its own test.
    if (*at == '\0' || !plain::is_blank(*at)) return at;
  }
  for (; end - at >= 16; at += 16) {
    const __m128i block = detail::load(at);
    const int stops = _mm_movemask_epi8(_mm_or_si128(detail::texts(block), _mm_cmpeq_epi8(block, _mm_setzero_si128())));
    // Bit i stands for byte i, so the lowest set bit is the first stop.
    if (stops != 0) return at + __builtin_ctz(static_cast<unsigned>(stops));
  }
  return plain::skip_blanks(at, end);
}

const char* line_end(const char* at, const char* end, const char*& equals) {
  equals = nullptr;
  const __m128i line_feed = _mm_set1_epi8('\n');
  const __m128i carriage_return = _mm_set1_epi8('\r');
  const __m128i equals_sign = _mm_set1_epi8('=');
  for (; end - at >= 16; at += 16) {
    const __m128i block = detail::load(at);
    const auto ends = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, line_feed), _mm_cmpeq_epi8(block, carriage_return)),
                     _mm_cmpeq_epi8(block, _mm_setzero_si128()))));
    auto equal_signs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, equals_sign)));
    // Drops each "=" behind the line end: with the first end at byte 5 the mask is 0x1F, which
    // keeps bytes 0 to 4.
    if (ends != 0) equal_signs &= (1u << __builtin_ctz(ends)) - 1;
    if (equals == nullptr && equal_signs != 0) equals = at + __builtin_ctz(equal_signs);
    if (ends != 0) return at + __builtin_ctz(ends);
  }
  const char* tail_equals;
  const char* stop = plain::line_end(at, end, tail_equals);
  // An "=" found in an earlier block comes first and is kept; plain::line_end sees only the tail.
  if (equals == nullptr) equals = tail_equals;
  return stop;
}

#else

const char* skip_blanks(const char* at, const char* end) { return plain::skip_blanks(at, end); }
const char* line_end(const char* at, const char* end, const char*& equals) { return plain::line_end(at, end, equals); }

#endif

}  // namespace simd

#if defined(__x86_64__) && defined(__GNUC__) && !defined(SETUPVT_PLAIN_SCANS)

wide::Kind wide::kind() {
  static const Kind found = [] {
    __builtin_cpu_init();
    // The widest set is asked for first, because a processor with AVX-512BW has AVX2 as well and
    // would otherwise stop at that.
    if (__builtin_cpu_supports("avx512bw")) return Kind::kAvx512;
    if (__builtin_cpu_supports("avx2")) return Kind::kAvx2;
    return Kind::kNone;
  }();
  return found;
}

#endif

}  // namespace setupvt::byte_scans
