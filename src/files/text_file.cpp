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

TextFile::~TextFile() {
  // A file that a failed statement left open; nothing more is written to it.
  if (fd_ >= 0) ::close(fd_);
  drop_closed();
}

void TextFile::assign(std::string path) {
  path_ = std::move(path);
  fd_ = -1;
  used_ = 0;
  drop_closed();
}

void TextFile::open_for_writing() {
  used_ = 0;
  fd_ = safe_open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd_ < 0) set_io_error(errno);
}

void TextFile::write_line(std::string_view text) {
  if (append(text)) append("\n");
}

void TextFile::close() {
  if (used_ > 0 && !flush()) return;
  const int fd = fd_;
  fd_ = -1;
  drop_closed();
  closed_copy_ = dup(fd);  // without it, the mode stays as it is
  if (system_calls::close(fd) != 0) {
    set_io_error(errno);
    drop_closed();
  }
}

void TextFile::set_mode(mode_t mode) {
  if (closed_copy_ < 0) return;
  static_cast<void>(fchmod(closed_copy_, mode));
  drop_closed();
}

void TextFile::drop_closed() {
  if (closed_copy_ >= 0) ::close(closed_copy_);  // nothing was written through it
  closed_copy_ = -1;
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
