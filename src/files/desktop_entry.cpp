#include "files/desktop_entry.h"

#include "base/errors.h"
#include "base/io_check.h"
#include "base/signal_hooks.h"
#include "files/desktop_directory.h"
#include "files/exec_value.h"
#include "files/paths.h"
#include "files/text_file.h"

namespace setupvt {
namespace {

void write_entry(TextFile& file, const std::string& start_script_path) {
  const std::string path = with_delimiter(desktop_directory()) + "Vorlanta.desktop";
  file.assign(path);
  file.open_for_writing();
  io_check();
  file.write_line("[Desktop Entry]");
  io_check();
  file.write_line("Comment=Starts Vorlanta");
  io_check();
  file.write_line("Exec=" + exec_value(start_script_path));
  io_check();
  file.write_line("Icon=");
  io_check();
  file.write_line("MimeType=");
  io_check();
  file.write_line("Name=Vorlanta");
  io_check();
  file.write_line("Path=");
  io_check();
  file.write_line("ServiceTypes=");
  io_check();
  file.write_line("SwallowExec=");
  io_check();
  file.write_line("SwallowTitle=");
  io_check();
  file.write_line("Terminal=");
  io_check();
  file.write_line("TerminalOptions=");
  io_check();
  file.write_line("Type=Application");
  io_check();
  file.write_line("X-KDE-SubstituteUID=false");
  io_check();
  file.write_line("X-KDE-Username=");
  io_check();
  file.close();
  io_check();
  file.set_mode(0755);  // a failure leaves the mode as it was
  // A keyboard signal that came during the step belongs to it.
  signal_hooks::raise_if_pending();
}

}  // namespace

void write_desktop_entry(TextFile& file, const std::string& start_script_path) {
  try {
    write_entry(file, start_script_path);
  } catch (...) {
    take_up_error();
  }
}

}  // namespace setupvt
