// Making a file that holds some old bytes hold a new text by writing only
// the bytes that differ. The new text comes in pieces, in order from its
// start; each is compared with the old bytes at the same offset until the
// first difference. Where the lengths are equal, exactly the bytes from the
// first difference through the last are written; otherwise everything from
// the first difference to the new end (the file is then cut or grown to the
// new length by the caller).
#pragma once

#include <cstddef>
#include <string_view>

#include "files/settings_image.h"

namespace setupvt {

// Where the bytes go: `bytes` at `offset` of the file.
class PositionedOutput {
 public:
  virtual ~PositionedOutput() = default;
  // False stops the writing.
  virtual bool write_at(std::string_view bytes, std::size_t offset) = 0;
};

class ChangedSpan : public SettingsImage::Output {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  ChangedSpan(std::string_view old_bytes, std::size_t new_size, PositionedOutput& out)
      : old_(old_bytes), new_size_(new_size), out_(out) {}

  // The next piece of the new text. False once a write failed.
  bool take(std::string_view piece) override;

  // Where the first byte that differs stands, or kNone while none does (the
  // two texts are then equal, or the new one has not yet passed the old
  // one's end).
  std::size_t first() const { return first_; }
  // The end of what has been written, or was being written when a write
  // failed or was stopped; first() when nothing has.
  std::size_t written_end() const { return written_; }
  // True when the texts differ anywhere, their lengths included.
  bool differs() const { return first_ != kNone || new_size_ != old_.size(); }

 private:
  bool take_after_first(std::string_view piece, std::size_t offset);

  std::string_view old_;
  std::size_t new_size_;
  PositionedOutput& out_;
  std::size_t offset_ = 0;  // where the next piece goes
  std::size_t first_ = kNone;
  std::size_t written_ = 0;
  bool failed_ = false;
};

// Where two runs of `size` bytes first differ, or `size`.
std::size_t first_difference(const char* a, const char* b, std::size_t size);
// Where two runs of `size` bytes last differ, or kNone.
std::size_t last_difference(const char* a, const char* b, std::size_t size);

}  // namespace setupvt
