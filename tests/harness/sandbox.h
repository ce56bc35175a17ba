// What a user has before running the setup, laid out in a fresh temporary
// directory, and a run of the built program in it:
//
//   kylix/bin/resbind, kylix/bin/libborqt-6.9-qt2.3.so   a Kylix 3 installation
//   vt/setupVT     a link to the built program; its settings file goes beside it
//   vt/ or work/   the current directory of a run, where startVT goes
//   home/Desktop/  HOME and its desktop directory
//
// The names vt/, work/ and home/ can be chosen. Every directory is root's
// with mode 0755, except where Options::for_user gives the current
// directory, the home and its Desktop to the unprivileged user, who can then
// run the setup there (Invocation::unprivileged) and write every file of it
// but a new settings file in a vt/ apart from the current directory.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "harness/files.h"
#include "harness/process.h"

namespace harness {

class Sandbox {
 public:
  struct Options {
    std::string vt = "vt";      // holds setupVT, below the sandbox
    std::string work;           // the current directory; empty: vt
    std::string home = "home";  // HOME
    bool for_user = false;
  };

  Sandbox() : Sandbox(Options()) {}
  explicit Sandbox(Options options);

  const std::string& root() const { return dir_.path(); }
  std::string operator/(std::string_view name) const { return dir_ / name; }
  std::string path(std::string_view name) const { return dir_ / name; }

  std::string kylix() const { return path("kylix"); }  // no final "/"
  std::string resbind() const { return kylix() + "/bin/resbind"; }
  std::string qt_library() const { return kylix() + "/bin/libborqt-6.9-qt2.3.so"; }
  std::string vt() const { return path(options_.vt); }
  std::string program() const { return vt() + "/setupVT"; }
  std::string work() const { return path(options_.work); }
  std::string home() const { return path(options_.home); }
  std::string desktop() const { return home() + "/Desktop"; }
  std::string start_script() const { return work() + "/startVT"; }
  std::string settings_file() const { return vt() + "/Vorlanta.ini"; }
  std::string desktop_entry() const { return desktop() + "/Vorlanta.desktop"; }

  // A run from the current directory, started as a user types it there:
  // ./setupVT, or the program's full path when it lies elsewhere; `input`
  // on standard input (by default the Kylix directory and LF), HOME at home.
  Invocation invocation(std::string input) const;
  Invocation invocation() const { return invocation(kylix() + "\n"); }

  // Every path below the sandbox, to compare before and after a run.
  std::set<std::string> entries() const;

  // Gives the entry at `path` itself (not what a link there leads to) to the
  // unprivileged user; does nothing where the tests do not run as root.
  static void give_to_user(const std::string& path);

 private:
  TempDir dir_;  // first: the paths are made from it
  Options options_;
};

}  // namespace harness
