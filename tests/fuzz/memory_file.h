// A file in memory for the fuzz targets, reached by a path as the program
// reaches its own.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

// Holds one memfd: put replaces its bytes, other code works on them through path or fd, and get
// reads back the result; a failed system call aborts the process.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("Vorlanta.ini", 0)), path_("/proc/self/fd/" + std::to_string(fd_)) {
    if (fd_ < 0) {
      std::perror("memfd_create");
      std::abort();
    }
  }
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

  void put(std::string_view bytes) {
    // Emptying the file first keeps the tail of a longer earlier content from surviving a shorter
    // one.
    if (ftruncate(fd_, 0) != 0 || pwrite(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
      std::perror("memory file");
      std::abort();
    }
  }
  std::string get() const {
    std::string bytes;
    char block[65536];
    for (off_t at = 0;;) {
      // Reads by explicit offset, so the descriptor's own position neither matters nor moves.
      const ssize_t got = pread(fd_, block, sizeof block, at);
      if (got < 0) {
        std::perror("memory file");
        std::abort();
      }
      if (got == 0) return bytes;
      bytes.append(block, static_cast<std::size_t>(got));
      at += got;
    }
  }

 private:
  // Must stay declared before path_, whose initialiser uses this number.
  int fd_;
  std::string path_;
};

}  // namespace fuzz
