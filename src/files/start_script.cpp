/*
 * Writes a three-line bash script through the caller's text file, then makes it executable.
 */
#include "files/start_script.h"

#include "files/shell_word.h"
#include "files/text_file.h"

namespace setupvt {

void write_start_script(TextFile& file, std::string_view kylix_directory, std::string_view program_path,
                        const std::string& script_path) {
  file.assign(script_path);
  file.open_for_writing();
  file.write_line("#!/bin/bash");
  std::string library_directory(kylix_directory);
  // No slash is added, so the directory must end in one: /opt/k/ gives /opt/k/bin.
  library_directory += "bin";
  file.write_line("export LD_LIBRARY_PATH=" + shell_word(library_directory));
  file.write_line(shell_word(program_path));
  // set_mode() does nothing while the file is open.
  file.close();
  file.set_mode(0755);  // a failure leaves the mode as it was
}

}  // namespace setupvt
