#include "files/file_edits.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/error_boundary.h"
#include "base/held_signals.h"
#include "base/out_of_memory.h"
#include "base/system_calls.h"

namespace setupvt {
namespace {

using system_calls::Interruption;

// The most written, read or compared at once.
constexpr std::size_t kPiece = 256 * 1024;
constexpr std::uint64_t kNone = ~std::uint64_t{0};

// ---------------------------------------------------------------------------
// What the edits come to, learnt by running them once.

struct Outline {
  std::uint64_t new_size = 0;
  std::uint64_t reach = 0;    // the end of the last edit: where lengths stay, no write goes further
  std::uint64_t removed = 0;  // bytes the edits remove, all told
  std::uint64_t growth = 0;   // how far the bytes after an edit move forward, at most
  std::uint64_t shrink = 0;   // how far they move back, at most
  bool differs = false;       // an edit changes its bytes
  bool in_order = true;       // each edit at or after the end of the one before, inside the file
};

// The old bytes at [at, at + size) where the caller holds them, or as read
// from the file into `scratch`; false when the file cannot be read.
bool old_bytes_at(int fd, std::string_view old, std::uint64_t at, std::size_t size, char* scratch,
                  std::string_view& bytes) {
  if (!old.empty() || size == 0) {
    bytes = old.substr(static_cast<std::size_t>(at), size);
    return true;
  }
  const ssize_t got = system_calls::read_fully_at(fd, scratch, size, at, Interruption::kNone);
  if (got != static_cast<ssize_t>(size)) return false;
  bytes = {scratch, size};
  return true;
}

class Measure : public EditSink {
 public:
  Measure(int fd, std::uint64_t old_size, std::string_view old, char* scratch)
      : fd_(fd), old_size_(old_size), old_(old), scratch_(scratch) {}

  bool take(const Edit& edit) override {
    if (edit.at < end_ || edit.removed > old_size_ || edit.at > old_size_ - edit.removed) {
      outline_.in_order = false;
      return false;
    }
    end_ = edit.at + edit.removed;
    outline_.reach = end_;
    outline_.removed += edit.removed;
    shift_ += static_cast<std::int64_t>(edit.inserted.size()) - static_cast<std::int64_t>(edit.removed);
    if (shift_ > 0) outline_.growth = std::max(outline_.growth, static_cast<std::uint64_t>(shift_));
    if (shift_ < 0) outline_.shrink = std::max(outline_.shrink, static_cast<std::uint64_t>(-shift_));
    if (!outline_.differs) outline_.differs = !same_bytes(edit);
    return !failed_;
  }

  // What the edits came to; false when the file could not be read.
  bool finish(Outline& outline) {
    outline_.new_size = static_cast<std::uint64_t>(static_cast<std::int64_t>(old_size_) + shift_);
    outline = outline_;
    return !failed_;
  }

 private:
  bool same_bytes(const Edit& edit) {
    if (edit.inserted.size() != edit.removed) return false;
    for (std::size_t done = 0; done < edit.inserted.size(); done += kPiece) {
      const std::size_t size = std::min(kPiece, edit.inserted.size() - done);
      std::string_view removed;
      if (!old_bytes_at(fd_, old_, edit.at + done, size, scratch_, removed)) {
        failed_ = true;
        return true;
      }
      if (removed != edit.inserted.substr(done, size)) return false;
    }
    return true;
  }

  int fd_;
  std::uint64_t old_size_;
  std::string_view old_;
  char* scratch_;
  Outline outline_;
  std::uint64_t end_ = 0;
  std::int64_t shift_ = 0;
  bool failed_ = false;
};

// True when the soft file-size limit lets a file reach `end`.
bool within_size_limit(std::uint64_t end) {
  struct rlimit limit;
  return getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || end <= limit.rlim_cur;
}

// The modification time set as a rewrite would set it. A writer who does
// not own the file may only set both times to now. A failure changes
// nothing that matters.
void touch(int fd) {
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  if (futimens(fd, times) != 0 && errno == EPERM) static_cast<void>(futimens(fd, nullptr));
}

// ---------------------------------------------------------------------------
// The file's bytes as they were, read before a write covers them.

// A window on the file: the bytes [begin, end) as they were before any write
// covered them. Before a write covers bytes at `end` or later, those up to
// the write's end are read into it; a byte is kept until released. A byte
// at or after `end` is read from the file, where nothing covered it yet.
class Window {
 public:
  Window(int fd, std::uint64_t file_size, char* buffer, std::size_t capacity)
      : fd_(fd), file_size_(file_size), buffer_(buffer), capacity_(capacity) {}

  // The bytes below `offset` need not be kept: they are where they belong,
  // or safe elsewhere.
  void release_below(std::uint64_t offset) {
    if (offset <= begin_) return;
    if (offset >= end_) {
      begin_ = end_ = offset;
      start_ = 0;
      return;
    }
    start_ += static_cast<std::size_t>(offset - begin_);
    begin_ = offset;
  }

  // A write is about to cover the bytes below `to`. False when a read fails
  // or the window is too small.
  bool before_write(std::uint64_t to) {
    to = std::min(to, file_size_);
    if (to <= end_) return true;
    const auto held = static_cast<std::size_t>(end_ - begin_);
    const auto size = static_cast<std::size_t>(to - end_);
    if (start_ + held + size > capacity_) {
      if (held + size > capacity_) return false;
      std::memmove(buffer_, buffer_ + start_, held);
      start_ = 0;
    }
    if (system_calls::read_fully_at(fd_, buffer_ + start_ + held, size, end_, Interruption::kNone) !=
        static_cast<ssize_t>(size)) {
      return false;
    }
    end_ = to;
    return true;
  }

  // The bytes [at, at + size) into `into`; false when a read fails or the
  // file ends early (another process cut it).
  bool copy(std::uint64_t at, std::size_t size, char* into) const {
    if (holds(at)) {
      const std::size_t part = std::min(size, static_cast<std::size_t>(end_ - at));
      std::memcpy(into, held(at).data(), part);
      into += part;
      at += part;
      size -= part;
    }
    return size == 0 ||
           system_calls::read_fully_at(fd_, into, size, at, Interruption::kNone) == static_cast<ssize_t>(size);
  }

  bool holds(std::uint64_t at) const { return at >= begin_ && at < end_; }
  std::uint64_t end() const { return end_; }
  // The kept bytes from `at`, which the window holds.
  std::string_view held(std::uint64_t at) const {
    return {buffer_ + start_ + static_cast<std::size_t>(at - begin_), static_cast<std::size_t>(end_ - at)};
  }

 private:
  int fd_;
  std::uint64_t file_size_;
  char* buffer_;
  std::size_t capacity_;
  std::uint64_t begin_ = 0, end_ = 0;
  std::size_t start_ = 0;  // where begin_ lies in the buffer
};

// ---------------------------------------------------------------------------
// Writing at rising offsets.

class FileOutput : public EditOutput {
 public:
  explicit FileOutput(int fd) : fd_(fd) {}
  bool write_at(std::string_view bytes, std::uint64_t offset) override {
    return system_calls::write_fully_at(fd_, bytes, offset, Interruption::kNone);
  }

 private:
  int fd_;
};

// Gathers bytes bound for consecutive offsets and writes them out. Where it
// has a window, every write first has the window read what it covers, and
// the window is released up to the old bytes whose copies are all written
// (mark()).
class Gather {
 public:
  Gather(EditOutput& output, char* buffer, std::size_t capacity, Window* window)
      : output_(output), buffer_(buffer), capacity_(capacity), window_(window) {}

  bool put(std::uint64_t at, std::string_view bytes) {
    if (bytes.empty()) return true;
    if (bytes.size() >= capacity_ / 2) return flush() && write(at, bytes);
    while (!bytes.empty()) {
      std::size_t size = bytes.size();
      char* const into = room(at, size);
      if (into == nullptr) return false;
      std::memcpy(into, bytes.data(), size);
      commit(size);
      at += size;
      bytes.remove_prefix(size);
    }
    return true;
  }

  // Room for at most `size` bytes that go at `at`: fill them, then commit().
  char* room(std::uint64_t at, std::size_t& size) {
    if (used_ != 0 && (at != at_ + used_ || used_ == capacity_) && !flush()) return nullptr;
    if (used_ == 0) at_ = at;
    size = std::min(size, capacity_ - used_);
    return buffer_ + used_;
  }
  void commit(std::size_t size) { used_ += size; }

  // The bytes put so far come from the old bytes before `source`: once they
  // are written, those need not be kept.
  void mark(std::uint64_t source) {
    source_ = source;
    if (used_ == 0) confirm();
  }

  bool flush() {
    const std::size_t size = std::exchange(used_, 0);
    if (!write(at_, {buffer_, size})) return false;
    confirm();
    return true;
  }

  std::uint64_t first() const { return first_; }          // the lowest offset written to, or kNone
  std::uint64_t tried_end() const { return tried_end_; }  // a write may have reached this far
  std::uint64_t confirmed() const { return confirmed_; }  // the old bytes before it that moved are written

 private:
  bool write(std::uint64_t at, std::string_view bytes) {
    if (bytes.empty()) return true;
    if (window_ != nullptr && !window_->before_write(at + bytes.size())) return false;
    first_ = std::min(first_, at);
    tried_end_ = std::max(tried_end_, at + bytes.size());
    return output_.write_at(bytes, at);
  }
  void confirm() {
    confirmed_ = source_;
    if (window_ != nullptr) window_->release_below(confirmed_);
  }

  EditOutput& output_;
  char* buffer_;
  std::size_t capacity_;
  Window* window_;
  std::uint64_t at_ = 0;
  std::size_t used_ = 0;
  std::uint64_t source_ = 0, confirmed_ = 0;
  std::uint64_t first_ = kNone;
  std::uint64_t tried_end_ = 0;
};

// Where the first and the last byte that differ stand in `a` and `b`, which
// have the same size; both a.size() when none does.
void differences(std::string_view a, std::string_view b, std::size_t& first, std::size_t& last) {
  first = last = a.size();
  std::size_t from = 0;
  while (from < a.size()) {
    const std::size_t run = std::min<std::size_t>(256, a.size() - from);
    if (std::memcmp(a.data() + from, b.data() + from, run) != 0) break;
    from += run;
  }
  if (from == a.size()) return;
  while (a[from] == b[from]) ++from;
  first = from;
  last = a.size() - 1;
  while (a[last] == b[last]) --last;
}

// The change: the new bytes at rising offsets, from the first that differs.
class Forward : public EditSink {
 public:
  Forward(int fd, std::uint64_t old_size, std::uint64_t new_size, std::string_view old, Gather& out, Window* window,
          char* scratch, char* saved)
      : fd_(fd),
        old_size_(old_size),
        new_size_(new_size),
        old_(old),
        out_(out),
        window_(window),
        scratch_(scratch),
        saved_(saved) {}

  bool take(const Edit& edit) override {
    if (!stretch(edit.at)) return false;
    std::string_view removed;
    if (window_ != nullptr) {
      // What comes before the edit is written first, so that the window need
      // keep nothing before the bytes the edit removes; those go to `saved`.
      if (!out_.flush()) return false;
      if (!window_->copy(edit.at, static_cast<std::size_t>(edit.removed), saved_ + saved_used_)) return false;
      removed = {saved_ + saved_used_, static_cast<std::size_t>(edit.removed)};
      saved_used_ += static_cast<std::size_t>(edit.removed);
      ++saved_edits_;
    } else {
      removed = old_.substr(static_cast<std::size_t>(edit.at), static_cast<std::size_t>(edit.removed));
    }
    source_ = edit.at + edit.removed;
    out_.mark(source_);
    return place(edit.inserted, removed);
  }

  // The rest of the file after the last edit; the file cut to its new size.
  bool finish() {
    if (!stretch(old_size_) || !out_.flush() || at_ != new_size_) return false;
    if (new_size_ < old_size_) {
      cut_ = true;
      if (ftruncate(fd_, static_cast<off_t>(new_size_)) != 0) return false;
    }
    return true;
  }

  bool cut() const { return cut_; }
  std::size_t saved_edits() const { return saved_edits_; }

 private:
  // The old bytes from source_ up to `end` come next, unchanged.
  bool stretch(std::uint64_t end) {
    if (at_ == source_) {  // in their own place already
      at_ = source_ = end;
      out_.mark(source_);
      return true;
    }
    while (source_ < end) {
      std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(end - source_, kPiece));
      if (window_ == nullptr) {
        if (!place(old_.substr(static_cast<std::size_t>(source_), size), {})) return false;
      } else if (writes_all()) {
        char* const room = out_.room(at_, size);  // straight into the gathered bytes
        if (room == nullptr || !window_->copy(source_, size, room)) return false;
        out_.commit(size);
        at_ += size;
      } else {
        if (!window_->copy(source_, size, scratch_) || !place({scratch_, size}, {})) return false;
      }
      source_ += size;
      out_.mark(source_);
    }
    return true;
  }

  // Once a byte differs where the lengths do not stay, every byte after it
  // is written.
  bool writes_all() const { return differs_ && new_size_ != old_size_; }

  // `bytes` go at at_: of those, only from the first that differs from the
  // old byte there, and where the lengths stay, only through the last that
  // does. `removed`, where an edit puts them, are the old bytes they replace.
  bool place(std::string_view bytes, std::string_view removed) {
    const std::uint64_t at = at_;
    at_ += bytes.size();
    if (writes_all()) return out_.put(at, bytes);
    for (std::size_t done = 0; done < bytes.size();) {
      const std::string_view piece = bytes.substr(done, kPiece);
      const std::uint64_t here = at + done;
      const std::size_t overlap =
          here < old_size_ ? static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), old_size_ - here)) : 0;
      std::string_view old;
      if (here + overlap <= at + removed.size() && at == source_ - removed.size()) {
        old = removed.substr(static_cast<std::size_t>(here - at), overlap);  // nothing moved: the old bytes are those
      } else if (!old_bytes_at(fd_, old_, here, overlap, scratch_ + kPiece, old)) {
        return false;
      }
      std::size_t first, last;
      differences(piece.substr(0, overlap), old, first, last);
      if (overlap < piece.size()) last = piece.size() - 1;  // past the old end every byte differs
      if (first < piece.size()) {
        differs_ = true;
        if (writes_all()) return out_.put(here + first, bytes.substr(done + first));
        if (!out_.put(here + first, piece.substr(first, last + 1 - first))) return false;
      }
      done += piece.size();
    }
    return true;
  }

  int fd_;
  std::uint64_t old_size_, new_size_;
  std::string_view old_;
  Gather& out_;
  Window* window_;
  char* scratch_;  // two pieces: the bytes of a stretch, and the old bytes they are compared with
  char* saved_;    // the bytes the edits remove, one edit's after the other's
  std::size_t saved_used_ = 0;
  std::size_t saved_edits_ = 0;
  std::uint64_t at_ = 0;      // where the next new byte goes
  std::uint64_t source_ = 0;  // where the next old byte to come stands
  bool differs_ = false;
  bool cut_ = false;
};

// ---------------------------------------------------------------------------
// The undo: the old bytes back over all that a write may have covered, and
// the old length. Old bytes that moved and whose copies are written lie in
// the file where they moved to; the rest of those covered are in the
// forward window, and those the edits removed in `saved`.

class Undo : public EditSink {
 public:
  Undo(std::uint64_t from, std::uint64_t to, std::uint64_t confirmed, const Window& forward, const char* saved,
       std::size_t saved_edits, Gather& out, Window& reads)
      : from_(from),
        to_(to),
        confirmed_(confirmed),
        forward_(forward),
        saved_(saved),
        saved_edits_(saved_edits),
        out_(out),
        reads_(reads) {}

  bool take(const Edit& edit) override {
    if (!stretch(edit.at)) return false;
    const std::uint64_t end = edit.at + edit.removed;
    shift_ += static_cast<std::int64_t>(edit.inserted.size()) - static_cast<std::int64_t>(edit.removed);
    // No byte the file holds now before the new place of the next old byte
    // is wanted any more.
    reads_.release_below(moved(end));
    if (edits_ < saved_edits_) {
      const std::uint64_t begin = std::max(edit.at, from_), stop = std::min(end, to_);
      if (begin < stop &&
          !out_.put(begin, {saved_ + saved_used_ + (begin - edit.at), static_cast<std::size_t>(stop - begin)})) {
        return false;
      }
    } else if (!unwritten(edit.at, end)) {
      return false;
    }
    ++edits_;
    saved_used_ += static_cast<std::size_t>(edit.removed);
    source_ = end;
    return source_ < to_;
  }

  bool finish() { return stretch(to_) && out_.flush(); }

 private:
  // The old bytes [source_, end), which moved by shift_.
  bool stretch(std::uint64_t end) {
    const std::uint64_t begin = std::max(source_, from_), stop = std::min(end, to_);
    source_ = std::max(source_, end);
    if (begin >= stop || shift_ == 0) return true;
    // Those before confirmed_ from where they moved to.
    for (std::uint64_t at = begin; at < std::min(stop, confirmed_);) {
      std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(std::min(stop, confirmed_) - at, kPiece));
      const std::uint64_t now = moved(at);
      reads_.release_below(now);
      char* const room = out_.room(at, size);
      if (room == nullptr || !reads_.copy(now, size, room)) return false;
      out_.commit(size);
      at += size;
    }
    reads_.release_below(moved(stop));
    return unwritten(std::max(begin, confirmed_), stop);
  }

  // Where the old byte at `at` of a stretch stands in the new bytes.
  std::uint64_t moved(std::uint64_t at) const {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(at) + shift_);
  }

  // The old bytes [begin, end), none of them written in its new place: in
  // the forward window where a write covered them, else untouched.
  bool unwritten(std::uint64_t begin, std::uint64_t end) {
    begin = std::max(begin, from_);
    end = std::min({end, to_, forward_.end()});
    if (begin >= end) return true;
    if (!forward_.holds(begin)) return false;
    return out_.put(begin, forward_.held(begin).substr(0, static_cast<std::size_t>(end - begin)));
  }

  std::uint64_t from_, to_, confirmed_;
  const Window& forward_;
  const char* saved_;
  std::size_t saved_edits_;
  std::size_t saved_used_ = 0;
  std::size_t edits_ = 0;
  Gather& out_;
  Window& reads_;
  std::uint64_t source_ = 0;
  std::int64_t shift_ = 0;
};

}  // namespace

EditResult edit_file(int fd, std::uint64_t old_size, std::string_view old, const EditSource& source, EditOutput* output,
                     const EditOutline* known) {
  FileOutput file(fd);
  EditOutput& writes = output != nullptr ? *output : file;
  const bool in_memory = old.size() == old_size;
  if (!in_memory) old = {};
  const std::unique_ptr<char[]> scratch(new char[2 * kPiece]);
  Outline outline;
  if (known != nullptr && in_memory) {
    outline.new_size = known->new_size;
    outline.reach = known->reach;
    outline.differs = known->differs;
  } else {
    Measure measure(fd, old_size, old, scratch.get());
    source.run(measure);
    if (!measure.finish(outline) || !outline.in_order) return EditResult::kFailed;
  }
  if (!outline.differs) {
    touch(fd);
    return EditResult::kDone;
  }
  const std::uint64_t furthest = outline.new_size != old_size ? std::max(old_size, outline.new_size) : outline.reach;
  if (!within_size_limit(furthest)) return EditResult::kTooLarge;

  // Everything the change and its undo use, made before the first write.
  // Without the old bytes in memory, the ones the edits remove are kept
  // there, and so are those a move holds up: more than the process can
  // address (i386) is memory refused.
  const std::uint64_t window_bytes = in_memory ? 0 : 2 * kPiece + outline.growth;
  const std::uint64_t undo_window_bytes = in_memory ? 0 : 2 * kPiece + outline.shrink;
  const std::uint64_t saved_bytes = in_memory ? 0 : outline.removed;
  const std::unique_ptr<char[]> buffers(
      new char[memory_size(2 * kPiece + window_bytes + undo_window_bytes + saved_bytes)]);
  const auto window_size = static_cast<std::size_t>(window_bytes);  // each part fits where the whole does
  const auto undo_window_size = static_cast<std::size_t>(undo_window_bytes);
  char* const gather_buffer = buffers.get();
  char* const undo_gather_buffer = gather_buffer + kPiece;
  char* const window_buffer = undo_gather_buffer + kPiece;
  char* const undo_window_buffer = window_buffer + window_size;
  char* const saved = undo_window_buffer + undo_window_size;

  Window window(fd, old_size, window_buffer, window_size);
  Gather out(writes, gather_buffer, kPiece, in_memory ? nullptr : &window);
  Forward forward(fd, old_size, outline.new_size, old, out, in_memory ? nullptr : &window, scratch.get(), saved);
  const auto undo = [&] {
    if (out.first() != kNone) {
      const std::uint64_t to = forward.cut() ? old_size : std::min(out.tried_end(), old_size);
      Window reads(fd, std::max(old_size, out.tried_end()), undo_window_buffer, undo_window_size);
      Gather back(writes, undo_gather_buffer, kPiece, in_memory ? nullptr : &reads);
      if (in_memory) {
        static_cast<void>(back.put(out.first(), old.substr(static_cast<std::size_t>(out.first()),
                                                           static_cast<std::size_t>(to - std::min(to, out.first())))) &&
                          back.flush());
      } else {
        Undo sink(out.first(), to, out.confirmed(), window, saved, forward.saved_edits(), back, reads);
        source.run(sink);  // stops once past `to`
        static_cast<void>(sink.finish());
      }
    }
    if (outline.new_size != old_size) static_cast<void>(ftruncate(fd, static_cast<off_t>(old_size)));
  };

  // From the first byte written until the new bytes are all there, or the
  // old ones back.
  const HeldSignals held;
  bool done;
  {
    const OnError undo_on_fault(undo);
    done = source.run(forward) && forward.finish();
  }
  if (!done) {
    undo();
    return EditResult::kFailed;
  }
  if (out.first() == kNone) touch(fd);
  return EditResult::kDone;
}

bool write_edited(int fd, std::string_view old, const EditSource& source) {
  // The new bytes, gathered into pieces of kPiece.
  class Stream : public EditSink {
   public:
    Stream(int fd, std::string_view old, char* buffer) : fd_(fd), old_(old), buffer_(buffer) {}
    bool take(const Edit& edit) override {
      const bool taken = put(old_.substr(at_, static_cast<std::size_t>(edit.at) - at_)) && put(edit.inserted);
      at_ = static_cast<std::size_t>(edit.at + edit.removed);
      return taken;
    }
    bool finish() { return put(old_.substr(at_)) && flush(); }

   private:
    bool put(std::string_view bytes) {
      if (bytes.empty()) return true;
      if (bytes.size() >= kPiece / 2) return flush() && write(bytes);
      if (bytes.size() > kPiece - used_ && !flush()) return false;
      std::memcpy(buffer_ + used_, bytes.data(), bytes.size());
      used_ += bytes.size();
      return true;
    }
    bool flush() { return write({buffer_, std::exchange(used_, 0)}); }
    bool write(std::string_view bytes) {
      return bytes.empty() || system_calls::write_fully(fd_, bytes, Interruption::kPoint);
    }

    int fd_;
    std::string_view old_;
    char* buffer_;
    std::size_t used_ = 0;
    std::size_t at_ = 0;
  };
  const std::unique_ptr<char[]> buffer(new char[kPiece]);
  Stream stream(fd, old, buffer.get());
  return source.run(stream) && stream.finish();
}

}  // namespace setupvt
