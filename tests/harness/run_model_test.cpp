// The model of a run holds for runs of the program in the scenarios that
// tests start from: each way of starting it, each place of the current
// directory, the desktop directory and the settings file, and each check
// that fails. Where the model and the program part, one of them is wrong,
// and the tests built on the model would be too.
#include "harness/run_model.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "harness/files.h"
#include "harness/process.h"
#include "harness/report.h"
#include "harness/sandbox.h"

namespace harness {
namespace {

using namespace std::string_literals;

// A run to compare with the model: the sandbox's layout, then what is laid
// out in it and how the run is shaped.
struct Scenario {
  const char* name;
  Sandbox::Options layout;
  std::function<void(const Sandbox&, Invocation&)> shape;
};

TEST(RunModelTest, GivesWhatARunLeaves) {
  const Scenario cases[] = {
      {"a first run from the program's directory", {}, [](const Sandbox&, Invocation&) {}},
      {"from another directory, by the program's path", {"vt", "work"}, [](const Sandbox&, Invocation&) {}},
      {"an old settings file of mode 0600, another umask",
       {},
       [](const Sandbox& at, Invocation& run) {
         write_file(at.settings_file(), "; mine\r\n[Options]\r\nResbindLocation = /old\r\n[Recent]\r\nA=1\r\n", 0600);
         run.umask = 077;
       }},
      {"a relative answer with a trailing slash",
       {},
       [](const Sandbox&, Invocation& run) { run.input = "../kylix/\n"; }},
      {"a current directory reached through a link, PWD naming it",
       {"vt", "work"},
       [](const Sandbox& at, Invocation& run) {
         make_symlink(at.work(), at / "linked");
         run.cwd = at / "linked";
         run.env["PWD"] = at / "linked";
       }},
      {"a current directory whose name needs quoting", {"vt", "it's here"}, [](const Sandbox&, Invocation&) {}},
      {"the desktop directory that user-dirs.dirs names",
       {},
       [](const Sandbox& at, Invocation&) {
         make_dir(at.home() + "/.config");
         make_dir(at.home() + "/Schreibtisch");
         write_file(at.home() + "/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
       }},
      {"a user-directories file that the user may not read",
       {"vt", "work", "home", true},
       [](const Sandbox& at, Invocation& run) {
         make_dir(at.home() + "/.config");
         make_dir(at.home() + "/Schreibtisch", 0777);
         write_file(at.home() + "/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", 0200);
         Sandbox::give_to_user(at.vt());
         run.unprivileged = true;
       }},
      {"no desktop directory", {}, [](const Sandbox& at, Invocation&) { ASSERT_EQ(rmdir(at.desktop().c_str()), 0); }},
      {"the user's run",
       {"vt", "work", "home", true},
       [](const Sandbox& at, Invocation& run) {
         Sandbox::give_to_user(at.vt());
         run.unprivileged = true;
       }},
      {"no such Kylix directory", {}, [](const Sandbox& at, Invocation& run) { run.input = at / "gone\n"; }},
      {"no resbind", {}, [](const Sandbox& at, Invocation&) { ASSERT_EQ(unlink(at.resbind().c_str()), 0); }},
      {"no Qt library", {}, [](const Sandbox& at, Invocation&) { ASSERT_EQ(unlink(at.qt_library().c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Sandbox at(c.layout);
    Invocation invocation = at.invocation();
    c.shape(at, invocation);
    const RunLeft expected = one_run(invocation);
    const Outcome outcome = run(invocation);
    EXPECT_EQ(left_by(outcome, expected), expected);
  }
}

// The settings file's path as the model names it is the one its report
// shows, for each form of argument 0 and a current directory reached
// through a link: the run's user may not read the file.
TEST(RunModelTest, NamesTheSettingsFileAsItsReportDoes) {
  const Scenario cases[] = {
      {"./setupVT", {"vt", "", "home", true}, [](const Sandbox&, Invocation&) {}},
      {"the program's path", {"vt", "work", "home", true}, [](const Sandbox&, Invocation&) {}},
      {"a path with . and .. segments and doubled slashes",
       {"vt", "work", "home", true},
       [](const Sandbox&, Invocation& run) { run.argv0 = "..//./work/../vt/setupVT"; }},
      {"a bare name", {"vt", "", "home", true}, [](const Sandbox&, Invocation& run) { run.argv0 = "setupVT"; }},
      {"a current directory reached through a link, PWD naming it",
       {"vt", "", "home", true},
       [](const Sandbox& at, Invocation& run) {
         make_symlink(at.vt(), at / "linked");
         run.cwd = at / "linked";
         run.env["PWD"] = at / "linked";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Sandbox at(c.layout);
    Invocation invocation = at.invocation();
    invocation.unprivileged = true;
    c.shape(at, invocation);
    write_file(one_run(invocation).settings.path, "[Options]\n", 0200);
    const Outcome outcome = run(invocation);
    EXPECT_EQ(outcome.err, expected_report("EFOpenError",
                                           "Datei " + settings_path_named(invocation) +
                                               " kann nicht ge?ffnet werden. Permission denied",
                                           outcome.err));
  }
}

}  // namespace
}  // namespace harness
