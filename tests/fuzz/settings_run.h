// The settings step as the fuzz targets drive it: set_value on a file in
// memory, its writes made to fail after a budget of bytes where asked, and
// what the file holds afterwards.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "files/file_edits.h"
#include "files/settings_file.h"
#include "memory_file.h"

namespace fuzz {

// Writes at offsets of a file until `budget` bytes went out; the write that
// crosses it writes half its bytes, then fails. Later writes (the undo's)
// go out whole, as they do where the failure was a passing one.
class FailingOutput : public setupvt::EditOutput {
 public:
  FailingOutput(int fd, std::uint64_t budget) : fd_(fd), budget_(budget) {}
  bool write_at(std::string_view bytes, std::uint64_t offset) override {
    const bool fails = !failed_ && bytes.size() > budget_;
    failed_ = failed_ || fails;
    if (fails) bytes = bytes.substr(0, bytes.size() / 2);
    if (pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size())) {
      std::perror("memory file");
      std::abort();
    }
    if (!failed_) budget_ -= bytes.size();
    return !fails;
  }
  bool failed() const { return failed_; }

 private:
  int fd_;
  std::uint64_t budget_;
  bool failed_ = false;
};

struct StepEnd {
  std::string file;   // what the file holds afterwards
  std::string error;  // the class of the error the step raised, or ""
  bool write_failed = false;
};

inline void no_interruption() {}

// The step on a file that holds `content`, checked through `check_buffer`
// bytes, its writes failing after `budget` bytes.
inline StepEnd run_step(MemoryFile& file, std::string_view content, const setupvt::SettingValue& value,
                        std::size_t check_buffer, std::uint64_t budget) {
  file.put(content);
  FailingOutput output(file.fd(), budget);
  StepEnd end;
  try {
    setupvt::set_value(file.path(), value, no_interruption, {check_buffer, &output});
  } catch (const setupvt::Exception& error) {
    setupvt::take_up_error();
    end.error = error.class_name();
  }
  end.write_failed = output.failed();
  end.file = file.get();
  return end;
}

}  // namespace fuzz
