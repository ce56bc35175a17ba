// An open file descriptor, and the one owner that closes it. Going out of
// scope closes it without looking at the result: a descriptor only read
// through, or one given up after a failure, has nothing to tell by its
// close. A file just written is closed with close(), whose result counts.
#pragma once

#include <utility>

namespace setupvt {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    reset(other.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the one held, if any, and holds `fd`.
  void reset(int fd = -1);
  // Closes it as a statement of the run: an interruption point, and its
  // result counts. The descriptor is closed whatever the result, as Linux
  // closes it. 0, or -1 with errno.
  int close();

 private:
  int fd_ = -1;
};

}  // namespace setupvt
