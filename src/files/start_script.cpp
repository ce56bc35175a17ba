#include "files/start_script.h"

#include "base/io_check.h"
#include "files/shell_word.h"
#include "files/text_file.h"

namespace setupvt {

void write_start_script(TextFile& file, std::string_view kylix_directory, std::string_view program_path,
                        const std::string& script_path) {
  file.assign(script_path);
  file.open_for_writing();
  io_check();
  file.write_line("#!/bin/bash");
  io_check();
  std::string library_directory(kylix_directory);
  library_directory += "bin";
  file.write_line("export LD_LIBRARY_PATH=" + shell_word(library_directory));
  io_check();
  file.write_line(shell_word(program_path));
  io_check();
  file.close();
  io_check();
  file.set_mode(0755);  // a failure leaves the mode as it was
}

}  // namespace setupvt
