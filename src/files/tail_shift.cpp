#include "files/tail_shift.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace setupvt {

TailShift::TailShift(int fd, PositionedOutput& out, std::size_t from, std::string_view head, std::string_view replaced,
                     std::size_t old_size, std::size_t piece_size)
    : fd_(fd),
      out_(out),
      from_(from),
      head_(head),
      replaced_(replaced),
      old_size_(old_size),
      piece_size_(piece_size),
      tail_at_(from + replaced.size()),
      moved_to_(from + head.size()),
      new_size_(old_size - replaced.size() + head.size()),
      pending_at_(tail_at_),
      read_end_(tail_at_),
      written_(from),
      attempted_(from) {}

bool TailShift::run() {
  // Where the lengths are equal the tail stays where it is.
  const std::size_t end = head_.size() != replaced_.size() ? new_size_ : moved_to_;
  if (written_ < end) undo_buffer_.reset(new char[std::min(piece_size_, std::max(end, old_size_) - from_)]);
  while (written_ < end) {
    std::size_t size = std::min(piece_size_, end - written_);
    const char* bytes;
    // Old tail bytes about to be written over go to the buffer first.
    if (written_ < moved_to_) {
      size = std::min(size, moved_to_ - written_);
      if (!read_tail_to(std::min(written_ + size, old_size_))) return false;
      bytes = head_.data() + (written_ - from_);
    } else {
      if (!read_tail_to(std::min(std::max(written_, pending_at_) + size, old_size_))) return false;
      bytes = pending_.get() + pending_start_;
    }
    attempted_ = written_ + size;
    if (!out_.write_at({bytes, size}, written_)) return false;
    written_ += size;
    if (written_ > moved_to_) {  // tail bytes now in their new place
      const std::size_t moved = std::min(size, written_ - moved_to_);
      pending_start_ += moved;
      pending_at_ += moved;
    }
  }
  if (new_size_ < old_size_) {
    cut_ = true;
    if (ftruncate(fd_, static_cast<off_t>(new_size_)) != 0) return false;
  }
  return true;
}

void TailShift::undo() {
  const std::size_t end = cut_ ? old_size_ : std::min(attempted_, old_size_);
  if (end > from_ && undo_buffer_) {
    // The tail's copies in the file lie after its old place when the file
    // grew, before it when it shrank: each stretch is put back before the
    // one whose old bytes it holds.
    const bool rising = head_.size() >= replaced_.size();
    for (std::size_t done = 0; done < end - from_;) {
      const std::size_t step = std::min(piece_size_, end - from_ - done);
      const std::size_t at = rising ? from_ + done : end - done - step;
      if (!old_bytes(at, step, undo_buffer_.get()) || !out_.write_at({undo_buffer_.get(), step}, at)) break;
      done += step;
    }
  }
  if (new_size_ != old_size_) static_cast<void>(ftruncate(fd_, static_cast<off_t>(old_size_)));
}

bool TailShift::old_bytes(std::size_t at, std::size_t size, char* into) {
  const std::size_t end = at + size;
  // The stretch replaced, from memory.
  if (at < tail_at_) {
    const std::size_t part = std::min(end, tail_at_) - at;
    std::memcpy(into, replaced_.data() + (at - from_), part);
    into += part;
    at += part;
  }
  // Tail bytes in their new place.
  if (at < end && at < pending_at_) {
    const std::size_t part = std::min(end, pending_at_) - at;
    if (!read_at(into, part, at - tail_at_ + moved_to_)) return false;
    into += part;
    at += part;
  }
  // Tail bytes not yet there, from the buffer.
  if (at < end) std::memcpy(into, pending_.get() + pending_start_ + (at - pending_at_), end - at);
  return true;
}

bool TailShift::read_tail_to(std::size_t end) {
  if (end <= read_end_) return true;
  // Read ahead a piece at a time.
  end = std::min(std::max(end, read_end_ + piece_size_), old_size_);
  const std::size_t held = read_end_ - pending_at_;
  const std::size_t wanted = end - read_end_;
  if (pending_start_ + held + wanted > pending_capacity_) {
    if (2 * (held + wanted) <= pending_capacity_) {
      std::memmove(pending_.get(), pending_.get() + pending_start_, held);
    } else {
      // Room for as much again, so that moving the held bytes down costs
      // no more than reading them did.
      const std::size_t capacity = 2 * (held + wanted);
      std::unique_ptr<char[]> larger(new char[capacity]);
      if (held != 0) std::memcpy(larger.get(), pending_.get() + pending_start_, held);
      pending_ = std::move(larger);
      pending_capacity_ = capacity;
    }
    pending_start_ = 0;
  }
  if (!read_at(pending_.get() + pending_start_ + held, wanted, read_end_)) return false;
  read_end_ = end;
  return true;
}

bool TailShift::read_at(char* into, std::size_t size, std::size_t offset) const {
  while (size > 0) {
    const ssize_t got = pread(fd_, into, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // an error, or the file ends early
    into += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace setupvt
