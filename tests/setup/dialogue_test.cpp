// The setup dialogue end to end: what a run writes on standard output, how it
// reads the answer, the three checks of the Kylix directory, and where a
// successful run puts its files for each way of starting it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "harness/files.h"
#include "harness/process.h"
#include "harness/run_model.h"
#include "harness/sandbox.h"
#include "harness/strace.h"
#include "harness/texts.h"

namespace setupvt_test {
namespace {

using namespace std::string_literals;
using harness::directory_missing;
using harness::file_missing;
using harness::FileLeft;
using harness::Invocation;
using harness::kDialogue;
using harness::ModeledRun;
using harness::run_modeled;
using harness::RunLeft;
using harness::Sandbox;

// ---------------------------------------------------------------------------
// Reading the answer: each input shows, through the failure line it leads to,
// which Kylix directory the program made of it.

TEST(ReadingTheAnswer, TakesTheFirstLineByteForByte) {
  const Sandbox at;
  // HOME holds a complete installation, so an expanded tilde would pass;
  // the directory "~" in the current directory holds none.
  harness::make_dir(at.vt() + "/~");
  const std::string gone = at / "gone";
  const std::string missing = directory_missing(gone + "/");
  const std::string long_name = at / std::string(6000, 'a');
  const std::string longer_than_a_read = at / std::string(70000, 'b');
  // The answer whose failure line has `length` bytes without its LF.
  const auto line_of = [&](std::size_t length) {
    return at / std::string(length - directory_missing(at / "/").size(), 'd');
  };
  struct Case {
    const char* name;
    std::string input;
    std::string line;  // the failure line that the model, and so the run, ends with
  } const cases[] = {
      {"LF ends the line", gone + "\n", missing},
      {"CR LF ends the line", gone + "\r\n", missing},
      {"a lone CR is dropped", at / "go\rne\r\r\n", missing},
      {"a CR at the end of input is dropped", gone + "\r", missing},
      {"end of input without LF", gone, missing},
      {"only the first of several lines", gone + "\n" + at.kylix() + "\n" + at.kylix() + "\n", missing},
      {"empty input gives /", "", file_missing("/bin/resbind")},
      {"Enter alone gives /", "\n", file_missing("/bin/resbind")},
      {"blanks and tabs kept at both ends", " \t" + gone + "\t \n", directory_missing(" \t" + gone + "\t /")},
      {"a trailing slash is not doubled", gone + "/\n", missing},
      {"two trailing slashes are kept", gone + "//\n", directory_missing(gone + "//")},
      {"a long answer stands whole", long_name + "\n", directory_missing(long_name + "/")},
      // The console's line buffer holds 4,096 bytes, the LF included.
      {"a line of 4,095 bytes and its LF", line_of(4095) + "\n", directory_missing(line_of(4095) + "/")},
      {"a line of 4,096 bytes and its LF", line_of(4096) + "\n", directory_missing(line_of(4096) + "/")},
      {"an answer longer than one read stands whole", longer_than_a_read + "\r\n",
       directory_missing(longer_than_a_read + "/")},
      {"percent signs stand unchanged", at / "100%s%d%n%%\n", directory_missing(at / "100%s%d%n%%/")},
      {"a tilde is not expanded", "~\n", file_missing("~/bin/resbind")},
      {"a NUL byte fails the directory test", at.kylix() + "\0\n"s, directory_missing(at.kylix() + "\0/"s)},
  };
  const bool root_has_resbind = harness::path_exists("/bin/resbind");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (root_has_resbind && c.line.find(" /bin/resbind") != std::string::npos) continue;
    Invocation invocation = at.invocation(c.input);
    invocation.env["HOME"] = at.kylix();
    const ModeledRun ran = run_modeled(invocation);
    EXPECT_EQ(ran.model.out, kDialogue + c.line + "\n");
    EXPECT_EQ(ran.left, ran.model);
    EXPECT_FALSE(ran.left.start_script.mode) << "a start script made";
  }
  if (root_has_resbind) GTEST_SKIP() << "the cases of an empty answer need a machine without /bin/resbind";
}

// ---------------------------------------------------------------------------
// A failed check: its one line after the prompt, status 1, and no file
// created or changed.

// Lays out what the case needs and returns the answer to type.
using Layout = std::function<std::string(const Sandbox&)>;

TEST(FailedCheck, WritesItsLineAndTouchesNoFile) {
  struct Case {
    const char* name;
    Layout layout;
    std::function<std::string(const Sandbox&)> line;
    bool unprivileged = false;
  } const cases[] = {
      {"no such directory", [](const Sandbox& at) { return at / "kylix3"; },
       [](const Sandbox& at) { return directory_missing(at / "kylix3/"); }},
      {"a regular file", [](const Sandbox& at) { return at.resbind(); },
       [](const Sandbox& at) { return directory_missing(at.resbind() + "/"); }},
      {"a directory that may not be searched",
       [](const Sandbox& at) {
         harness::make_dir(at / "locked", 0700);
         harness::make_dir(at / "locked/kylix3");
         chmod((at / "locked").c_str(), 0);  // its owner may not search it either, but for root
         return at / "locked/kylix3";
       },
       [](const Sandbox& at) { return directory_missing(at / "locked/kylix3/"); }, true},
      // The Qt library is missing too: its check is not made.
      {"no resbind",
       [](const Sandbox& at) {
         unlink(at.resbind().c_str());
         unlink(at.qt_library().c_str());
         return at.kylix();
       },
       [](const Sandbox& at) { return file_missing(at.resbind()); }},
      {"a dangling link at resbind",
       [](const Sandbox& at) {
         unlink(at.resbind().c_str());
         harness::make_symlink("resbind.gone", at.resbind());
         return at.kylix();
       },
       [](const Sandbox& at) { return file_missing(at.resbind()); }},
      {"no Qt library",
       [](const Sandbox& at) {
         unlink(at.qt_library().c_str());
         return at.kylix() + "/";
       },
       [](const Sandbox& at) { return file_missing(at.qt_library()); }},
  };
  for (const Case& c : cases) {
    // Once with none of the files there and standard output a pipe, once
    // with all three there and standard output a regular file.
    for (const bool files_there : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (files_there ? ", files there" : ", no files"));
      const Sandbox at;
      const std::string answer = c.layout(at);
      if (c.unprivileged) {  // where the program could create its files
        ASSERT_EQ(chmod(at.vt().c_str(), 0777), 0);
        ASSERT_EQ(chmod(at.desktop().c_str(), 0777), 0);
      }
      Invocation invocation = at.invocation(answer + "\n");
      invocation.unprivileged = c.unprivileged;
      if (files_there) {
        const RunLeft where = harness::one_run(invocation);
        harness::write_file(where.start_script.path, "#!/bin/bash\nexec ./Vorlanta.old\n", 0700);
        harness::write_file(where.settings.path, "[Options]\r\nResbindLocation=/old/bin/resbind\r\n", 0640);
        harness::write_file(where.desktop_entry.path, "[Desktop Entry]\nName=Old\n", 0600);
        harness::write_file(at / "transcript", "", 0666);
        invocation.stdout_kind = harness::Stream::Path;
        invocation.stdout_path = at / "transcript";
      }
      const ModeledRun ran = run_modeled(invocation);
      EXPECT_EQ(ran.model.out, kDialogue + c.line(at) + "\n");
      RunLeft wanted = ran.model;
      if (files_there) {
        wanted.out = "";  // standard output is the transcript, which must hold the model's
        EXPECT_EQ(harness::read_file(at / "transcript"), ran.model.out);
      }
      EXPECT_EQ(ran.left, wanted);
      EXPECT_EQ(harness::standing(ran.model), ran.before) << "a file created or changed";
    }
  }
}

// ---------------------------------------------------------------------------
// Checks that pass: the whole transcript, status 0, and the start script made
// from the answer as typed (nothing resolved).

TEST(PassedChecks, LeadToTheSetup) {
  struct Case {
    const char* name;
    Layout layout;
    bool unprivileged = false;
  } const cases[] = {
      {"the installation", [](const Sandbox& at) { return at.kylix(); }},
      {"a symbolic link to the installation",
       [](const Sandbox& at) {
         harness::make_symlink(at.kylix(), at / "kylix-link");
         return at / "kylix-link";
       }},
      {"a relative answer", [](const Sandbox&) { return "../kylix"s; }},
      {"a directory at bin/resbind",
       [](const Sandbox& at) {
         unlink(at.resbind().c_str());
         harness::make_dir(at.resbind(), 0700);
         return at.kylix();
       }},
      // Only the root user could read or run this resbind; its existence is
      // what counts.
      {"a resbind without any permission",
       [](const Sandbox& at) {
         EXPECT_EQ(chmod(at.resbind().c_str(), 0), 0);
         EXPECT_EQ(chmod(at.vt().c_str(), 0777), 0);
         EXPECT_EQ(chmod(at.desktop().c_str(), 0777), 0);
         return at.kylix();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Sandbox at;
    const std::string answer = c.layout(at);
    Invocation invocation = at.invocation(answer + "\n");
    invocation.unprivileged = c.unprivileged;
    const ModeledRun ran = run_modeled(invocation);
    EXPECT_EQ(ran.left, ran.model);
  }
}

// ---------------------------------------------------------------------------
// A write that a signal cut short before any byte went (strace makes the
// first write to one file fail with EINTR) is made again: the run ends as
// any successful run does, the stream written at its end and the settings
// file at an offset alike.

TEST(InterruptedWrite, IsMadeAgain) {
  std::string why;
  if (!harness::strace_path(&why)) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    FileLeft RunLeft::*file;  // nullptr: standard output, to a file
    std::string call;
  } const cases[] = {
      {"standard output", nullptr, "write"},
      {"the start script", &RunLeft::start_script, "write"},
      {"the settings file", &RunLeft::settings, "pwrite64"},
      {"the desktop entry", &RunLeft::desktop_entry, "write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Sandbox at;
    Invocation invocation = at.invocation();
    const std::string file = c.file != nullptr ? (harness::one_run(invocation).*c.file).path : at / "out";
    if (c.file == nullptr) {
      invocation.stdout_kind = harness::Stream::Path;
      invocation.stdout_path = file;
    }
    const ModeledRun ran =
        run_modeled(invocation, harness::under_strace(invocation, {"-P", file, "-e", "trace=" + c.call, "-e",
                                                                   "inject=" + c.call + ":error=EINTR:when=1"}));
    RunLeft wanted = ran.model;
    if (c.file == nullptr) {
      wanted.out = "";  // standard output is the file, which must hold the model's
      EXPECT_EQ(harness::read_file(file), ran.model.out);
    }
    EXPECT_EQ(ran.left, wanted);
  }
}

// ---------------------------------------------------------------------------
// The ways a user starts the program, each through a shell: the settings file
// goes to the directory that argument 0 names (nothing resolved), the start
// script to the current directory.

TEST(ArgumentZero, PlacesTheSettingsFileInItsDirectory) {
  struct Case {
    const char* name;
    std::function<std::string(const Sandbox&)> command, cwd, settings_directory;
  } const cases[] = {
      {"./setupVT", [](const Sandbox&) { return "./setupVT"s; }, [](const Sandbox& at) { return at.vt(); },
       [](const Sandbox& at) { return at.vt(); }},
      {"an absolute path", [](const Sandbox& at) { return at.program(); },
       [](const Sandbox& at) { return at / "work"; }, [](const Sandbox& at) { return at.vt(); }},
      {"a bare name found through PATH", [](const Sandbox&) { return "setupVT"s; },
       [](const Sandbox& at) { return at / "work"; }, [](const Sandbox& at) { return at / "work"; }},
      {"a symbolic link", [](const Sandbox& at) { return at / "links/setupVT"; },
       [](const Sandbox& at) { return at / "work"; }, [](const Sandbox& at) { return at / "links"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Sandbox at;
    harness::make_dir(at / "work");
    harness::make_dir(at / "links");
    harness::make_symlink(at.program(), at / "links/setupVT");
    // The run as the shell starts it: argument 0 the command as typed.
    Invocation started = at.invocation();
    started.argv0 = c.command(at);
    started.cwd = c.cwd(at);
    started.env["PATH"] = at.vt() + ":/usr/bin:/bin";
    Invocation typed = started;
    typed.program = "/bin/sh";
    typed.argv0.reset();
    typed.args = {"-c", "exec " + c.command(at)};
    const ModeledRun ran = run_modeled(started, typed);
    EXPECT_EQ(ran.left, ran.model);
    const std::string settings = harness::settings_path_named(started);
    const std::string settings_directory = settings.substr(0, settings.rfind('/'));
    const std::string settings_name = settings.substr(settings.rfind('/') + 1);
    EXPECT_EQ(settings_directory, c.settings_directory(at));
    for (const std::string& elsewhere : {at.vt(), at / "work", at / "links", at.kylix() + "/bin"}) {
      if (elsewhere != settings_directory) {
        EXPECT_FALSE(harness::path_exists(elsewhere + "/" + settings_name)) << elsewhere;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Standard input from a regular file: the program takes its line and leaves
// the rest of the file to whoever reads the same input next.

TEST(StandardInputFile, KeepsTheRestForTheNextReader) {
  const Sandbox at;
  const std::string long_name = at / std::string(70000, 'c');
  const std::string lines = "second line\nthird\n";
  struct Case {
    const char* name;
    std::string first_line;
    std::string rest;
  } const cases[] = {
      {"a successful run", at.kylix() + "\n", lines},
      {"a failed check", at / "gone\r\n", lines},
      {"an answer longer than one read", long_name + "\n", lines},
      {"one byte left", at.kylix() + "\n", "X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::write_file(at / "input", c.first_line + c.rest);
    Invocation alone = at.invocation();
    alone.input.clear();
    alone.stdin_kind = harness::Stream::Path;
    alone.stdin_path = at / "input";
    Invocation then_cat = alone;
    then_cat.program = "/bin/sh";
    then_cat.argv0.reset();
    then_cat.args = {"-c", "./setupVT; cat"};
    const ModeledRun ran = run_modeled(alone, then_cat);
    RunLeft wanted = ran.model;
    wanted.out += c.rest;    // what cat read after the run
    wanted.exit_status = 0;  // the shell's, which is cat's
    EXPECT_EQ(ran.left, wanted);
  }
}

}  // namespace
}  // namespace setupvt_test
