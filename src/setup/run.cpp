#include "setup/run.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/io_check.h"
#include "base/message_template.h"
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

// A failed check: its one line, then the end with status 1. Inlined, so that
// each check's line is a statement of its own.
[[gnu::always_inline]] [[noreturn]] inline void fail_check(std::string_view message_template,
                                                           std::string_view value) {
  console::write_line(fill_template(message_template, {value}));
  io_check();
  std::exit(1);
}

}  // namespace

void run_setup(const char* argument0) {
  console::write_empty_line();
  io_check();
  console::write_empty_line();
  io_check();
  console::write_line(kBanner);
  io_check();
  console::write_prompt(kPrompt);
  io_check();
  std::string answer = console::read_answer();
  io_check();

  const std::string kylix_directory = with_delimiter(std::move(answer));
  if (!path_is_directory(kylix_directory)) fail_check("Directory %s does not exist!", kylix_directory);
  const std::string resbind_path = kylix_directory + "bin/resbind";
  if (!path_exists(resbind_path)) fail_check("Cannot find file %s!", resbind_path);
  {
    const std::string qt_library_path = kylix_directory + "bin/libborqt-6.9-qt2.3.so";
    if (!path_exists(qt_library_path)) fail_check("Cannot find file %s!", qt_library_path);
  }

  const std::string program_path = with_delimiter(current_directory_text()) + "Vorlanta";
  const std::string start_script_path = with_delimiter(current_directory_text()) + "startVT";
  TextFile text_file;
  write_start_script(text_file, kylix_directory, program_path, start_script_path);
  record_resbind_location(settings_file_path(argument0), resbind_path);
  write_desktop_entry(text_file, start_script_path);

  console::write_line("Setup of Vorlanta was successfully.");
  io_check();
  console::write_line("To start Vorlanta execute ./startVT in a shell!");
  io_check();
}

}  // namespace setupvt
