#include "files/changed_span.h"

#include <algorithm>
#include <cstring>

namespace setupvt {
namespace {

// Runs are compared this many bytes at a time by memcmp, which is fast;
// only the run that differs is looked at byte by byte.
constexpr std::size_t kStride = 256;

}  // namespace

std::size_t first_difference(const char* a, const char* b, std::size_t size) {
  if (a == b) return size;
  std::size_t at = 0;
  while (at < size) {
    const std::size_t run = std::min(kStride, size - at);
    if (std::memcmp(a + at, b + at, run) != 0) {
      while (a[at] == b[at]) ++at;
      return at;
    }
    at += run;
  }
  return size;
}

std::size_t last_difference(const char* a, const char* b, std::size_t size) {
  if (a == b) return ChangedSpan::kNone;
  std::size_t end = size;
  while (end > 0) {
    const std::size_t run = std::min(kStride, end);
    if (std::memcmp(a + end - run, b + end - run, run) != 0) {
      while (a[end - 1] == b[end - 1]) --end;
      return end - 1;
    }
    end -= run;
  }
  return ChangedSpan::kNone;
}

bool ChangedSpan::take(std::string_view piece) {
  if (failed_) return false;
  const std::size_t offset = offset_;
  offset_ += piece.size();
  if (first_ != kNone) return take_after_first(piece, offset);

  const std::size_t overlap = offset < old_.size() ? std::min(piece.size(), old_.size() - offset) : 0;
  const std::size_t same = first_difference(piece.data(), old_.data() + offset, overlap);
  if (same == piece.size()) return true;
  first_ = offset + same;
  written_ = first_;
  return take_after_first(piece.substr(same), first_);
}

bool ChangedSpan::take_after_first(std::string_view piece, std::size_t offset) {
  // written_ covers what a write is about to change before it starts, so
  // that a write stopped midway, by a processor fault too, is put back.
  if (new_size_ != old_.size()) {
    // Everything behind the first difference has moved: all of it goes.
    written_ = offset + piece.size();
    failed_ = !out_.write_at(piece, offset);
    return !failed_;
  }
  // Equal lengths: up to the last byte of the piece that differs. The bytes
  // between the last one written and this piece are the same in both texts.
  const std::size_t last = last_difference(piece.data(), old_.data() + offset, piece.size());
  if (last == kNone) return true;
  const std::size_t from = written_;
  written_ = offset + last + 1;
  if (from < offset) failed_ = !out_.write_at(old_.substr(from, offset - from), from);
  if (!failed_) failed_ = !out_.write_at(piece.substr(0, last + 1), offset);
  return !failed_;
}

}  // namespace setupvt
