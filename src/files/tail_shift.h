// Replacing a stretch of a regular file in place, where the new bytes may be
// longer or shorter than the old: the bytes after the stretch (the tail)
// then move with it, read back from the file through a small buffer rather
// than held in memory. The writes go forward from the stretch; every old
// byte is always in the file (in its old place or its new one), in the
// buffer or among the bytes replaced, so a failure midway can put them all
// back.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "files/changed_span.h"

namespace setupvt {

class TailShift {
 public:
  // The file open at `fd` (read through it) holds `old_size` bytes, and at
  // `from` the bytes `replaced`; they become `head`. Writes go to `out`, in
  // pieces of at most `piece_size` bytes, at rising offsets.
  TailShift(int fd, PositionedOutput& out, std::size_t from, std::string_view head, std::string_view replaced,
            std::size_t old_size, std::size_t piece_size);

  // The writes, and the cut to the new length where the file shrinks. False
  // when a write, a read of the tail or the cut failed (the tail ends early
  // when another process cut the file meanwhile).
  bool run();

  // After run() failed or was stopped midway: the old bytes back where they
  // were written over, and the old length. Best effort: a write that fails
  // here leaves the rest. Allocates nothing, so that it may run while an
  // error unwinds.
  void undo();

 private:
  // What the file held at [at, at + size), gathered from where it is now.
  bool old_bytes(std::size_t at, std::size_t size, char* into);
  bool read_tail_to(std::size_t end);
  bool read_at(char* into, std::size_t size, std::size_t offset) const;

  const int fd_;
  PositionedOutput& out_;
  const std::size_t from_;
  const std::string_view head_;
  const std::string_view replaced_;
  const std::size_t old_size_;
  const std::size_t piece_size_;
  const std::size_t tail_at_;   // where the tail starts in the old file
  const std::size_t moved_to_;  // where it starts in the new one
  const std::size_t new_size_;

  // The tail bytes read but not yet written in their new place: the old
  // bytes [pending_at_, read_end_), from pending_[pending_start_] on.
  std::unique_ptr<char[]> undo_buffer_;  // made before the first write
  std::unique_ptr<char[]> pending_;
  std::size_t pending_capacity_ = 0;
  std::size_t pending_start_ = 0;
  std::size_t pending_at_;
  std::size_t read_end_;

  std::size_t written_;    // the new bytes before this are in the file
  std::size_t attempted_;  // a write may have reached this far
  bool cut_ = false;       // the cut to the new length was tried
};

}  // namespace setupvt
