// The setup dialogue end to end: what a run writes on standard output, how it
// reads the answer, the three checks of the Kylix directory, and where a
// successful run puts its files for each way of starting it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "harness/files.h"
#include "harness/process.h"
#include "harness/sandbox.h"
#include "harness/strace.h"
#include "harness/texts.h"

namespace setupvt_test {
namespace {

using namespace std::string_literals;
using harness::directory_missing;
using harness::file_missing;
using harness::Invocation;
using harness::kDialogue;
using harness::kSuccess;
using harness::new_settings;
using harness::Outcome;
using harness::plain_script;
using harness::Sandbox;

// What is at a path: nothing, or bytes and permission bits.
struct FileState {
  bool exists = false;
  std::optional<std::string> bytes;
  std::optional<mode_t> mode;
  bool operator==(const FileState& other) const {
    return exists == other.exists && bytes == other.bytes && mode == other.mode;
  }
};

FileState state_of(const std::string& path) {
  return {harness::path_exists(path), harness::read_file(path), harness::file_mode(path)};
}

std::ostream& operator<<(std::ostream& os, const FileState& state) {
  if (!state.exists) return os << "(nothing)";
  os << (state.bytes ? harness::quoted(*state.bytes) : "(unreadable)");
  if (state.mode) os << " mode 0" << std::oct << *state.mode << std::dec;
  return os;
}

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
    std::string line;  // the failure line the run ends with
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
    const Outcome outcome = harness::run(invocation);
    EXPECT_EQ(outcome.out, kDialogue + c.line + "\n") << outcome;
    EXPECT_EQ(outcome.err, "") << outcome;
    EXPECT_EQ(outcome.exit_status, 1) << outcome;
    EXPECT_FALSE(harness::path_exists(at.start_script()));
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
      const std::vector<std::string> files = {at.start_script(), at.settings_file(), at.desktop_entry()};
      if (c.unprivileged) {  // where the program could create its files
        ASSERT_EQ(chmod(at.vt().c_str(), 0777), 0);
        ASSERT_EQ(chmod(at.desktop().c_str(), 0777), 0);
      }
      if (files_there) {
        harness::write_file(files[0], "#!/bin/bash\nexec ./Vorlanta.old\n", 0700);
        harness::write_file(files[1], "[Options]\r\nResbindLocation=/old/bin/resbind\r\n", 0640);
        harness::write_file(files[2], "[Desktop Entry]\nName=Old\n", 0600);
      }
      std::vector<FileState> before;
      for (const std::string& file : files) before.push_back(state_of(file));

      Invocation invocation = at.invocation(answer + "\n");
      invocation.unprivileged = c.unprivileged;
      if (files_there) {
        harness::write_file(at / "transcript", "", 0666);
        invocation.stdout_kind = harness::Stream::Path;
        invocation.stdout_path = at / "transcript";
      }
      const Outcome outcome = harness::run(invocation);
      const std::string transcript =
          files_there ? harness::read_file(at / "transcript").value_or("(unreadable)") : outcome.out;
      EXPECT_EQ(transcript, kDialogue + c.line(at) + "\n") << outcome;
      EXPECT_EQ(outcome.err, "") << outcome;
      EXPECT_EQ(outcome.exit_status, 1) << outcome;
      for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(state_of(files[i]), before[i]) << files[i];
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
    const Outcome outcome = harness::run(invocation);
    EXPECT_EQ(outcome.out, kSuccess) << outcome;
    EXPECT_EQ(outcome.err, "") << outcome;
    EXPECT_EQ(outcome.exit_status, 0) << outcome;
    EXPECT_EQ(harness::read_file(at.start_script()), plain_script(answer + "/", at.vt()));
    EXPECT_EQ(harness::read_file(at.settings_file()), new_settings(answer + "/bin/resbind"));
    EXPECT_TRUE(harness::path_exists(at.desktop_entry()));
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
    std::string (Sandbox::*file)() const;  // nullptr: standard output, to a file
    std::string call;
  } const cases[] = {
      {"standard output", nullptr, "write"},
      {"the start script", &Sandbox::start_script, "write"},
      {"the settings file", &Sandbox::settings_file, "pwrite64"},
      {"the desktop entry", &Sandbox::desktop_entry, "write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Sandbox at;
    Invocation invocation = at.invocation();
    const std::string file = c.file != nullptr ? (at.*c.file)() : at / "out";
    if (c.file == nullptr) {
      invocation.stdout_kind = harness::Stream::Path;
      invocation.stdout_path = file;
    }
    const Outcome outcome = harness::run(harness::under_strace(
        invocation, {"-P", file, "-e", "trace=" + c.call, "-e", "inject=" + c.call + ":error=EINTR:when=1"}));
    EXPECT_EQ(c.file != nullptr ? outcome.out : harness::read_file(file), kSuccess) << outcome;
    EXPECT_EQ(outcome.err, "") << outcome;
    EXPECT_EQ(outcome.exit_status, 0) << outcome;
    EXPECT_EQ(harness::read_file(at.start_script()), plain_script(at.kylix() + "/", at.vt()));
    EXPECT_EQ(harness::read_file(at.settings_file()), new_settings(at.resbind()));
    EXPECT_EQ(harness::read_file(at.desktop_entry()), harness::desktop_entry_text(at.start_script()));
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
    const std::string cwd = c.cwd(at);
    Invocation invocation;
    invocation.program = "/bin/sh";
    invocation.args = {"-c", "exec " + c.command(at)};
    invocation.env["PATH"] = at.vt() + ":/usr/bin:/bin";
    invocation.env["HOME"] = at.home();
    invocation.cwd = cwd;
    invocation.input = at.kylix() + "\n";
    const Outcome outcome = harness::run(invocation);
    EXPECT_EQ(outcome.out, kSuccess) << outcome;
    EXPECT_EQ(outcome.err, "") << outcome;
    EXPECT_EQ(outcome.exit_status, 0) << outcome;
    EXPECT_EQ(harness::read_file(cwd + "/startVT"), plain_script(at.kylix() + "/", cwd));
    const std::string settings_directory = c.settings_directory(at);
    EXPECT_EQ(harness::read_file(settings_directory + "/Vorlanta.ini"), new_settings(at.resbind()));
    for (const std::string& elsewhere : {at.vt(), at / "work", at / "links", at.kylix() + "/bin"}) {
      if (elsewhere != settings_directory) {
        EXPECT_FALSE(harness::path_exists(elsewhere + "/Vorlanta.ini")) << elsewhere;
      }
    }
    EXPECT_TRUE(harness::path_exists(at.desktop_entry()));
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
    std::string transcript;
  } const cases[] = {
      {"a successful run", at.kylix() + "\n", lines, kSuccess},
      {"a failed check", at / "gone\r\n", lines, kDialogue + directory_missing(at / "gone/") + "\n"},
      {"an answer longer than one read", long_name + "\n", lines,
       kDialogue + directory_missing(long_name + "/") + "\n"},
      {"one byte left", at.kylix() + "\n", "X", kSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::write_file(at / "input", c.first_line + c.rest);
    Invocation invocation;
    invocation.program = "/bin/sh";
    invocation.args = {"-c", "./setupVT; cat"};
    invocation.cwd = at.vt();
    invocation.env["HOME"] = at.home();
    invocation.stdin_kind = harness::Stream::Path;
    invocation.stdin_path = at / "input";
    const Outcome outcome = harness::run(invocation);
    EXPECT_EQ(outcome.out, c.transcript + c.rest) << outcome;
    EXPECT_EQ(outcome.err, "") << outcome;
  }
}

}  // namespace
}  // namespace setupvt_test
