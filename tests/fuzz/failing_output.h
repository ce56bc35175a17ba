// Where the writer of a change writes, in the tests and fuzz targets: a file,
// whose writes can be made to fail after a budget of bytes.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "files/file_change.h"

namespace fuzz {

// Writes at offsets of a file until `budget` bytes went out; the write that
// crosses it writes half its bytes, then fails. Later writes (the undo's)
// go out whole, as they do where the failure was a passing one. Each write
// is recorded: where it went, how many bytes.
class FailingOutput : public setupvt::ChangeOutput {
 public:
  explicit FailingOutput(int fd, std::uint64_t budget = ~std::uint64_t{0}) : fd_(fd), budget_(budget) {}
  bool write_at(std::string_view bytes, std::uint64_t offset) override {
    const bool fails = !failed_ && bytes.size() > budget_;
    failed_ = failed_ || fails;
    if (fails) bytes = bytes.substr(0, bytes.size() / 2);
    if (pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size())) {
      std::perror("memory file");
      std::abort();
    }
    if (!failed_) budget_ -= bytes.size();
    writes.emplace_back(offset, bytes.size());
    return !fails;
  }
  bool failed() const { return failed_; }

  std::vector<std::pair<std::uint64_t, std::size_t>> writes;

 private:
  int fd_;
  std::uint64_t budget_;
  bool failed_ = false;
};

}  // namespace fuzz
