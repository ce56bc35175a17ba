// What a user has before running the setup, laid out in a temporary directory:
// a Kylix 3 installation, the Vorlanta directory holding a copy of setupVT
// (the current directory of a run) and a home with a Desktop directory. With
// the console texts of a run and the start script a run writes.
#pragma once

#include <string>
#include <string_view>

#include "harness/files.h"
#include "harness/process.h"

namespace setupvt_test {

inline const std::string kBanner = "Installing Vorlanta - setup by the Vorlanta developers";
inline const std::string kPrompt = "Please enter your Kylix 3-location: ";
// Standard output of a run up to and including the prompt.
inline const std::string kHead = "\n\n" + kBanner + "\n" + kPrompt;
// Standard output of a successful run.
inline const std::string kSuccess =
    kHead + "Setup of Vorlanta was successfully.\nTo start Vorlanta execute ./startVT in a shell!\n";

// The start script for a Kylix directory (ending in "/") and a current
// directory, both made of characters that need no quoting.
inline std::string plain_script(std::string_view kylix_directory, std::string_view current_directory) {
  return "#!/bin/bash\nexport LD_LIBRARY_PATH=" + std::string(kylix_directory) + "bin\n" +
         std::string(current_directory) + "/Vorlanta\n";
}

class Installation {
  harness::TempDir dir_;  // first: the paths below are made from it

 public:
  Installation()
      : kylix(dir_ / "kylix3"), vt(dir_ / "vt"), home(dir_ / "home"), program(vt + "/setupVT") {
    harness::make_dir(kylix);
    harness::make_dir(kylix + "/bin");
    harness::write_file(resbind(), "resource binder\n", 0755);
    harness::write_file(kylix + "/bin/libborqt-6.9-qt2.3.so", "library\n", 0644);
    harness::make_dir(vt);
    const auto binary = harness::read_file(SETUPVT_BINARY);
    if (!binary) throw harness::Error("cannot read " + std::string(SETUPVT_BINARY));
    harness::write_file(program, *binary, 0755);
    harness::make_dir(home);
    harness::make_dir(home + "/Desktop");
  }

  std::string operator/(std::string_view name) const { return dir_ / name; }
  std::string resbind() const { return kylix + "/bin/resbind"; }
  std::string start_script() const { return vt + "/startVT"; }
  std::string settings() const { return vt + "/Vorlanta.ini"; }
  std::string desktop_entry() const { return home + "/Desktop/Vorlanta.desktop"; }

  // ./setupVT started in vt, `input` on standard input, HOME at home.
  harness::Invocation setup(std::string input) const {
    harness::Invocation invocation;
    invocation.program = program;
    invocation.argv0 = "./setupVT";
    invocation.cwd = vt;
    invocation.input = std::move(input);
    invocation.env["HOME"] = home;
    return invocation;
  }

  const std::string kylix;    // the installation, without a trailing "/"
  const std::string vt;       // the Vorlanta directory
  const std::string home;     // HOME
  const std::string program;  // vt + "/setupVT"
};

}  // namespace setupvt_test
