// What the end-to-end tests of the failure report and of the keyboard share:
// the program's fixed console texts, the report as it must read, and a
// sandbox in which a run can get as far as every one of its files.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>

#include "harness/fd.h"
#include "harness/files.h"
#include "harness/process.h"

namespace setupvt_test {

// Standard output up to and including the prompt.
inline const std::string kToPrompt =
    "\n\nInstalling Vorlanta - setup by the Vorlanta developers\n"
    "Please enter your Kylix 3-location: ";
inline const std::string kClosingLines =
    "Setup of Vorlanta was successfully.\n"
    "To start Vorlanta execute ./startVT in a shell!\n";

// The report as it must read; `message` is its second line as shown,
// final "." included.
inline std::string report(std::string_view class_name, std::string_view module,
                          std::string_view address, std::string_view message) {
  return "Exception " + std::string(class_name) + " in Modul " + std::string(module) + " bei " +
         std::string(address) + ".\n" + std::string(message) + "\n";
}

// The address of `text` when it is one whole report of the program's form
// (eight upper-case hexadecimal digits); nullopt otherwise.
inline std::optional<std::string> address_in(const std::string& text) {
  static const std::regex kReport("Exception [A-Za-z]+ in Modul [^\n]* bei ([0-9A-F]{8})\\.\n[^\n]*\n");
  std::smatch match;
  if (!std::regex_match(text, match, kReport)) return std::nullopt;
  return match[1].str();
}

// Text as a terminal shows it: every LF as CR LF.
inline std::string on_screen(std::string_view text) {
  std::string shown;
  for (char c : text) {
    if (c == '\n') shown += '\r';
    shown += c;
  }
  return shown;
}

// True once process `pid` has ended (not reaped), false when it still runs
// after `timeout`. Lets a test see that the program ends by itself while its
// standard input stays open.
inline bool ends_by_itself(pid_t pid, std::chrono::milliseconds timeout = harness::kHang) {
  const harness::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) harness::throw_errno("pidfd_open");
  pollfd ready = {pidfd.get(), POLLIN, 0};
  int polled;
  do {
    polled = poll(&ready, 1, static_cast<int>(timeout.count()));
  } while (polled < 0 && errno == EINTR);
  return polled > 0;
}

// A Kylix installation, the program (a symbolic link to the built one) in
// the directory that is also the current directory and holds its settings
// file, and a home with a Desktop directory:
//
//   kylix/bin/resbind, kylix/bin/libborqt-6.9-qt2.3.so
//   vt/setupVT -> the built program
//   home/Desktop/
class Sandbox {
 public:
  Sandbox() {
    harness::make_dir(dir_ / "kylix");
    harness::make_dir(dir_ / "kylix/bin");
    harness::write_file(dir_ / "kylix/bin/resbind", "");
    harness::write_file(dir_ / "kylix/bin/libborqt-6.9-qt2.3.so", "");
    harness::make_dir(vt());
    harness::make_symlink(harness::program_path(), vt() + "/setupVT");
    harness::make_dir(dir_ / "home");
    harness::make_dir(dir_ / "home/Desktop");
  }

  std::string path(std::string_view name) const { return dir_ / name; }
  std::string vt() const { return dir_ / "vt"; }
  std::string start_script() const { return vt() + "/startVT"; }
  std::string settings_file() const { return vt() + "/Vorlanta.ini"; }
  std::string desktop_entry() const { return dir_ / "home/Desktop/Vorlanta.desktop"; }

  // A run started as <vt>/setupVT from <vt>, the Kylix directory as its
  // input (which a TerminalSession leaves for the test to type).
  harness::Invocation invocation() const {
    harness::Invocation invocation;
    invocation.program = vt() + "/setupVT";
    invocation.cwd = vt();
    invocation.env["HOME"] = dir_ / "home";
    invocation.input = (dir_ / "kylix") + "\n";
    return invocation;
  }

  // Every path below the sandbox, to compare before and after a run.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path()))
      names.insert(entry.path().string());
    return names;
  }

 private:
  harness::TempDir dir_;
};

// The address of the report of a SIGINT that comes while the program waits
// for the answer: one fixed position for every signal. Empty when the report
// does not have the program's form.
inline std::string signal_address() {
  const Sandbox sandbox;
  harness::Invocation invocation = sandbox.invocation();
  invocation.input.clear();
  harness::Child child(invocation);
  if (!harness::wait_until_blocked_in_syscall(child.pid(), SYS_read)) return "";
  kill(child.pid(), SIGINT);
  return address_in(child.wait().err).value_or("");
}

}  // namespace setupvt_test
