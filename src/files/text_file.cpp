#include "files/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/io_check.h"
#include "base/system_calls.h"
#include "files/path_access.h"

namespace setupvt {
namespace {

// Clears O_NONBLOCK of the open file `fd`, so that its writes wait as those
// of any other open do; false with errno.
bool clear_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Opens `path` for writing, as `accepts` tells, and makes `copy` a copy of
// the descriptor; then empties a regular file, as O_TRUNC would (other files
// ignore it), unless root finds that it has other names too. The
// descriptor, or an empty one with errno; `regular` tells whether it is a
// regular file's.
FileDescriptor open_emptied(const std::string& path, int copy, TextFile::Accepts accepts, bool& regular) {
  const bool regular_only = accepts == TextFile::Accepts::kRegularFile;
  const int flags = O_WRONLY | O_CREAT | (regular_only ? O_NONBLOCK | O_NOCTTY : 0);
  FileDescriptor file(safe_open(path.c_str(), flags, 0666));
  struct stat status;
  int error = 0;
  if (!file) {
    error = errno;
  } else if (dup3(file.get(), copy, O_CLOEXEC) < 0 || fstat(file.get(), &status) != 0) {
    error = errno;
  } else if (regular_only && !S_ISREG(status.st_mode)) {
    error = EINVAL;
  } else if (geteuid() == 0 && status.st_nlink > 1) {
    error = EACCES;
  } else if (regular_only && !clear_nonblocking(file.get())) {
    error = errno;
  } else if (S_ISREG(status.st_mode) && ftruncate(file.get(), 0) != 0) {
    error = errno;
  }
  if (error == 0) {
    regular = S_ISREG(status.st_mode);
    return file;
  }
  errno = error;
  return FileDescriptor();  // nothing was written through it
}

}  // namespace

void TextFile::assign(std::string path) {
  path_ = std::move(path);
  // A file that a failed statement left open stays open until the process
  // ends; nothing more is written to it.
  static_cast<void>(file_.release());
  used_ = 0;
  copy_.reset();
  regular_ = false;
}

void TextFile::open_for_writing(Accepts accepts) {
  used_ = 0;
  regular_ = false;
  copy_.reset(reserve_descriptor());  // the number for the copy
  if (!copy_) {
    set_io_error(errno);
  } else if (file_ = open_emptied(path_, copy_.get(), accepts, regular_); !file_) {
    set_io_error(errno);
    copy_.reset();
  }
  SETUPVT_IO_CHECK();
}

void TextFile::write_line(std::string_view text) {
  if (append(text)) append("\n");
  SETUPVT_IO_CHECK();
}

void TextFile::close() {
  if ((used_ == 0 || flush()) && file_.close() != 0) {
    set_io_error(errno);
    copy_.reset();
  }
  SETUPVT_IO_CHECK();
}

void TextFile::set_mode(mode_t mode) {
  if (!copy_ || file_) return;
  // Root's own link may lead anywhere, a device too: the bytes went there,
  // but a device's mode is the system's.
  if (regular_) static_cast<void>(fchmod(copy_.get(), mode));
  copy_.reset();  // nothing was written through it
}

bool TextFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    if (used_ == buffer_.size() && !flush()) return false;
    const std::size_t taken = std::min(bytes.size(), buffer_.size() - used_);
    std::memcpy(buffer_.data() + used_, bytes.data(), taken);
    used_ += taken;
    bytes.remove_prefix(taken);
  }
  return true;
}

// Hands the whole buffer to the system and empties it; false when a write
// failed.
bool TextFile::flush() {
  const std::size_t used = std::exchange(used_, 0);
  if (system_calls::write_fully(file_.get(), {buffer_.data(), used}, system_calls::Interruption::kPoint)) return true;
  set_io_error(errno);
  return false;
}

}  // namespace setupvt
