#include "setup/run.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error_boundary.h"
#include "base/message_template.h"
#include "base/signal_hooks.h"
#include "files/desktop_entry.h"
#include "files/path_checks.h"
#include "files/paths.h"
#include "files/settings_file.h"
#include "files/start_script.h"
#include "files/text_file.h"
#include "setup/console.h"

namespace setupvt {
namespace {

constexpr std::string_view kBanner = "Installing Vorlanta - setup by the Vorlanta developers";
constexpr std::string_view kPrompt = "Please enter your Kylix 3-location: ";

}  // namespace

// Every console and text-file statement below checks itself, at an address
// of its own (base/io_check.h): each failed check's line, too, is a
// statement of its own, not one shared through a helper.
void run_setup(const char* argument0) {
  console::write_empty_line();
  console::write_empty_line();
  console::write_line(kBanner);
  console::write_prompt(kPrompt);
  std::string answer = console::read_answer();

  // A failed check: its one line, then the end with status 1.
  const std::string kylix_directory = with_delimiter(std::move(answer));
  if (!path_is_directory(kylix_directory)) {
    console::write_line(fill_template("Directory %s does not exist!", {kylix_directory}));
    std::exit(1);
  }
  const std::string resbind_path = kylix_directory + "bin/resbind";
  if (!path_exists(resbind_path)) {
    console::write_line(fill_template("Cannot find file %s!", {resbind_path}));
    std::exit(1);
  }
  {
    const std::string qt_library_path = kylix_directory + "bin/libborqt-6.9-qt2.3.so";
    if (!path_exists(qt_library_path)) {
      console::write_line(fill_template("Cannot find file %s!", {qt_library_path}));
      std::exit(1);
    }
  }

  // The file steps. A keyboard signal stops them at an interruption point:
  // an interruptible call, a point the settings step asks for, the end of
  // the settings step; the desktop entry's step discards it with the rest.
  const std::string program = program_path();
  const std::string start_script = start_script_path();
  TextFile text_file;
  write_start_script(text_file, kylix_directory, program, start_script);
  record_resbind_location(settings_file_path(argument0), resbind_path, signal_hooks::raise_if_pending);
  signal_hooks::raise_if_pending();
  discarding_errors([&] { write_desktop_entry(text_file, start_script); });

  console::write_line("Setup of Vorlanta was successfully.");
  console::write_line("To start Vorlanta execute ./startVT in a shell!");
}

}  // namespace setupvt
