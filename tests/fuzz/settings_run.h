// The settings step as the fuzz targets drive it: set_value on a file in
// memory, its writes made to fail after a budget of bytes where asked, and
// what the file holds afterwards.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "failing_output.h"
#include "files/settings_file.h"
#include "memory_file.h"

namespace fuzz {

struct StepEnd {
  std::string file;   // what the file holds afterwards
  std::string error;  // the class of the error the step raised, or ""
  bool write_failed = false;
};

inline void no_interruption() {}

// The step on a file that holds `content`, its writes failing after
// `budget` bytes.
inline StepEnd run_step(MemoryFile& file, std::string_view content, const setupvt::SettingValue& value,
                        std::uint64_t budget) {
  file.put(content);
  FailingOutput output(file.fd(), budget);
  StepEnd end;
  try {
    setupvt::set_value(file.path(), value, no_interruption, &output);
  } catch (const setupvt::Exception& error) {
    setupvt::take_up_error();
    end.error = error.class_name();
  }
  end.write_failed = output.failed();
  end.file = file.get();
  return end;
}

}  // namespace fuzz
