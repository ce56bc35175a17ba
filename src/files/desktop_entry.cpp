/*
 * Writes a fixed desktop entry line by line through the caller's TextFile; only its path and the
 * Exec value are worked out at run time.
 */
#include "files/desktop_entry.h"

#include "files/desktop_directory.h"
#include "files/exec_value.h"
#include "files/paths.h"
#include "files/text_file.h"

namespace setupvt {

void write_desktop_entry(TextFile& file, const std::string& start_script_path) {
  // With HOME unset this comes to /Desktop/Vorlanta.desktop.
  const std::string path = with_delimiter(desktop_directory()) + "Vorlanta.desktop";
  file.assign(path);
  file.open_for_writing(TextFile::Accepts::kRegularFile);  // no FIFO, no device
  file.write_line("[Desktop Entry]");
  file.write_line("Comment=Starts Vorlanta");
  // A % in the path is doubled, since a single one would start a field code: /opt/a%b becomes
  // /opt/a%%b.
  file.write_line("Exec=" + exec_value(start_script_path));
  file.write_line("Icon=");
  file.write_line("MimeType=");
  file.write_line("Name=Vorlanta");
  file.write_line("Path=");
  file.write_line("ServiceTypes=");
  file.write_line("SwallowExec=");
  file.write_line("SwallowTitle=");
  file.write_line("Terminal=");
  file.write_line("TerminalOptions=");
  file.write_line("Type=Application");
  file.write_line("X-KDE-SubstituteUID=false");
  file.write_line("X-KDE-Username=");
  file.close();
  // Comes last, so an entry whose writing raised gets no new mode.
  file.set_mode(0755);  // a failure leaves the mode as it was
}

}  // namespace setupvt
