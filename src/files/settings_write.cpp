#include "files/settings_write.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/error_boundary.h"
#include "base/held_signals.h"
#include "base/system_calls.h"
#include "files/changed_span.h"
#include "files/settings_errors.h"
#include "files/tail_shift.h"

namespace setupvt {
namespace {

constexpr std::size_t kWriteBuffer = 256 * 1024;

// Writes bytes at an offset of a regular file, continuing short writes.
class FileAt : public PositionedOutput {
 public:
  explicit FileAt(int fd) : fd_(fd) {}
  bool write_at(std::string_view bytes, std::size_t offset) override {
    while (!bytes.empty()) {
      const ssize_t written = pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(written));
      offset += static_cast<std::size_t>(written);
    }
    return true;
  }

 private:
  int fd_;
};

// Writes to a device, FIFO or socket: a write that waits is an interruption
// point.
class StreamWriter : public SettingsImage::Output {
 public:
  explicit StreamWriter(int fd) : fd_(fd) {}
  bool take(std::string_view piece) override {
    while (!piece.empty()) {
      const ssize_t written = system_calls::write(fd_, piece.data(), piece.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return false;
      piece.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  }

 private:
  int fd_;
};

// True when the soft file-size limit lets a regular file reach `end`: the
// writes of the change, and the old bytes put back, stay below it.
bool within_size_limit(std::size_t end) {
  struct rlimit limit;
  return getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || end <= limit.rlim_cur;
}

// A file whose bytes are already the new text: its modification time is set
// as a rewrite would set it. A writer who does not own the file may only set
// both times to now. A failure changes nothing that matters.
void touch(int fd) {
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  if (futimens(fd, times) != 0 && errno == EPERM) static_cast<void>(futimens(fd, nullptr));
}

// After a failed write-back to a regular file that held `old`: the old bytes
// of [from, to) written back and the old length put back.
void put_back(int fd, std::string_view old, std::size_t from, std::size_t to, bool length_changed) {
  FileAt out(fd);
  if (to > from && !out.write_at(old.substr(from, to - from), from)) return;
  if (length_changed) static_cast<void>(ftruncate(fd, static_cast<off_t>(old.size())));
}

// How far a change may reach, which the file-size limit must let through:
// the end of the file, old or new; but where the length stays, the end of
// the stretch that changes (`edit_end`), so that a file larger than the
// limit can still be changed below it.
std::size_t reach_of_change(std::size_t old_size, std::size_t new_size, std::size_t edit_end) {
  return new_size == old_size ? edit_end : std::max(old_size, new_size);
}

// Runs `change`; where it fails, or a processor fault stops it midway,
// `undo` puts back what it changed. True when the change is whole.
template <class Change, class Undo>
bool change_or_undo(Change change, Undo undo) {
  bool failed;
  {
    const OnError undo_on_fault(undo);
    failed = !change();
  }
  if (failed) undo();
  return !failed;
}

// A file this run created goes again, emptied first: there was none.
bool give_up_own(LoadedSettings& loaded, const std::string& path) {
  if (!loaded.created) return false;
  static_cast<void>(ftruncate(loaded.file.get(), 0));
  give_up_created(loaded, path);
  return true;
}

// Makes a regular file's bytes the image's normal form, writing only what
// differs, and knows enough to put the old bytes back should that fail, a
// processor fault midway included.
class Rewrite {
 public:
  // `before` is what the file held when it was loaded.
  Rewrite(int fd, std::string_view before, std::size_t new_size)
      : fd_(fd), out_(fd), before_(before), span_(before, new_size, out_), new_size_(new_size) {}

  // The writes and the cut to the new length; false when one failed.
  bool run(const SettingsImage& image) {
    if (!(image.as_edit() ? take_edit(*image.as_edit()) : take_normal_form(image))) return false;
    if (new_size_ < before_.size()) {
      cut_ = true;
      if (ftruncate(fd_, static_cast<off_t>(new_size_)) != 0) return false;
    }
    if (!span_.differs()) touch(fd_);
    return true;
  }

  // Bytes in normal form: the new text is the loaded bytes but for one
  // stretch, handed over as three pieces; the first and, where the lengths
  // are equal, the last are the loaded bytes in their places, which the span
  // passes at once.
  bool take_edit(const SettingsImage::Edit& edit) {
    return span_.take(before_.substr(0, edit.at)) && span_.take(edit.inserted) &&
           span_.take(before_.substr(edit.at + edit.removed));
  }

  bool take_normal_form(const SettingsImage& image) {
    const std::unique_ptr<char[]> buffer(new char[kWriteBuffer]);
    return image.write_normalised(span_, buffer.get(), kWriteBuffer);
  }

  // The file as the load found it: the old bytes of the stretch that
  // changed, and the old length; or, for the file this run created, none.
  void undo(LoadedSettings& loaded, const std::string& path) const {
    if (give_up_own(loaded, path)) return;
    const std::size_t old_size = before_.size();
    const std::size_t from = span_.first() != ChangedSpan::kNone ? span_.first() : std::min(new_size_, old_size);
    const std::size_t to = cut_ ? old_size : std::min(span_.written_end(), old_size);
    put_back(fd_, before_, from, to, new_size_ != old_size);
  }

 private:
  int fd_;
  FileAt out_;
  std::string_view before_;
  ChangedSpan span_;
  std::size_t new_size_;
  bool cut_ = false;
};

// A device, FIFO or socket holds no bytes to protect: the whole text goes.
void write_stream(LoadedSettings& loaded) {
  StreamWriter out(loaded.file.get());
  const std::unique_ptr<char[]> buffer(new char[kWriteBuffer]);
  if (!loaded.image.write_normalised(out, buffer.get(), kWriteBuffer)) raise_write_error(position_here());
  loaded.file.reset();
}

}  // namespace

void write_back(LoadedSettings& loaded, const std::string& path) {
  // A file the load could only open for reading is not written: any other
  // open of it could reach another file, put at the path meanwhile.
  if (!loaded.writable()) raise_create_error(path, loaded.write_error, position_here());
  if (!loaded.regular) {
    write_stream(loaded);
    return;
  }
  const SettingsImage& image = loaded.image;
  const std::string_view old = image.content();
  const std::size_t new_size = image.normalised_size();
  // An edit leaves the rest of the file as it is; one that changes nothing
  // reaches no byte.
  const auto& edit = image.as_edit();
  const bool unchanged = edit && old.substr(edit->at, edit->removed) == edit->inserted;
  const std::size_t edit_end = edit ? edit->at + edit->removed : old.size();
  if (!unchanged && !within_size_limit(reach_of_change(old.size(), new_size, edit_end))) {
    raise_write_error(position_here());
  }

  bool failed = false;
  {
    // From the first byte written until the text is whole, or the old one
    // put back.
    const HeldSignals held;
    Rewrite rewrite(loaded.file.get(), old, new_size);
    failed = !change_or_undo([&] { return rewrite.run(image); }, [&] { rewrite.undo(loaded, path); });
    loaded.file.reset();
  }
  if (failed) raise_write_error(position_here());
}

void write_in_place(LoadedSettings& loaded, const InPlaceChange& change, const std::string& path) {
  const ChangedStretch stretch = changed_stretch(change);
  const std::size_t new_size = change.old_size - change.removed.size() + change.edit.inserted.size();
  const std::size_t edit_end = change.edit.at + change.removed.size();
  const bool unchanged = stretch.written.empty() && stretch.replaced.empty();
  if (!unchanged && !within_size_limit(reach_of_change(change.old_size, new_size, edit_end))) {
    raise_write_error(position_here());
  }

  bool failed = false;
  {
    // From the first byte written until the text is whole, or the old one
    // put back.
    const HeldSignals held;
    const int fd = loaded.file.get();
    FileAt out(fd);
    TailShift shift(fd, out, stretch.from, stretch.written, stretch.replaced, change.old_size, kWriteBuffer);
    failed = !change_or_undo([&] { return shift.run(); },
        [&] {
          if (!give_up_own(loaded, path)) shift.undo();
        });
    if (!failed && unchanged) touch(fd);
    loaded.file.reset();
  }
  if (failed) raise_write_error(position_here());
}

}  // namespace setupvt
