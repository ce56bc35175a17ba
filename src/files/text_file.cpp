#include "files/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/io_check.h"
#include "base/system_calls.h"
#include "files/safe_open.h"

namespace setupvt {
namespace {

// Opens `path` for writing and makes `copy` a copy of the descriptor; then
// empties a regular file, as O_TRUNC would (other files ignore it), unless
// root finds that it has other names too. The descriptor, or -1 with errno
// and `copy` closed.
int open_emptied(const std::string& path, int copy) {
  const int fd = safe_open(path.c_str(), O_WRONLY | O_CREAT, 0666);
  struct stat status;
  int error = 0;
  if (fd < 0) {
    error = errno;
  } else if (dup3(fd, copy, O_CLOEXEC) < 0 || fstat(fd, &status) != 0) {
    error = errno;
  } else if (geteuid() == 0 && status.st_nlink > 1) {
    error = EACCES;
  } else if (S_ISREG(status.st_mode) && ftruncate(fd, 0) != 0) {
    error = errno;
  }
  if (error == 0) return fd;
  // Neither was written through; their closes tell nothing.
  if (fd >= 0) ::close(fd);
  ::close(copy);
  errno = error;
  return -1;
}

}  // namespace

TextFile::~TextFile() {
  // A file that a failed statement left open; nothing more is written to it.
  if (fd_ >= 0) ::close(fd_);
  drop_copy();
}

void TextFile::assign(std::string path) {
  path_ = std::move(path);
  fd_ = -1;
  used_ = 0;
  drop_copy();
}

void TextFile::open_for_writing() {
  used_ = 0;
  drop_copy();
  const int reserved = ::open("/", O_PATH | O_CLOEXEC);  // the number for the copy
  if (reserved < 0) {
    set_io_error(errno);
    return;
  }
  fd_ = open_emptied(path_, reserved);
  if (fd_ < 0) {
    set_io_error(errno);
    return;
  }
  copy_ = reserved;
}

void TextFile::write_line(std::string_view text) {
  if (append(text)) append("\n");
}

void TextFile::close() {
  if (used_ > 0 && !flush()) return;
  const int fd = fd_;
  fd_ = -1;
  if (system_calls::close(fd) != 0) {
    set_io_error(errno);
    drop_copy();
  }
}

void TextFile::set_mode(mode_t mode) {
  if (copy_ < 0 || fd_ >= 0) return;
  static_cast<void>(fchmod(copy_, mode));
  drop_copy();
}

void TextFile::drop_copy() {
  if (copy_ >= 0) ::close(copy_);  // nothing was written through it
  copy_ = -1;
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

// Hands the whole buffer to the system, continuing partial writes, and
// empties it; false when a write failed.
bool TextFile::flush() {
  std::size_t done = 0;
  while (done < used_) {
    const ssize_t written = system_calls::write(fd_, buffer_.data() + done, used_ - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      set_io_error(errno);
      used_ = 0;
      return false;
    }
    done += static_cast<std::size_t>(written);
  }
  used_ = 0;
  return true;
}

}  // namespace setupvt
