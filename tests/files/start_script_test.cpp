// The start script end to end: its bytes and mode after a run, the failures
// of writing it under real conditions, and what bash makes of it when the
// paths in it are hostile to a shell. Each run is held to the model of a run
// (harness/run_model.h); a test states how its own differs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "harness/fd.h"
#include "harness/files.h"
#include "harness/private_root.h"
#include "harness/process.h"
#include "harness/report.h"
#include "harness/run_model.h"
#include "harness/sandbox.h"

namespace setupvt_test {
namespace {

using harness::Invocation;
using harness::ModeledRun;
using harness::Outcome;
using harness::Sandbox;
using harness::Step;

// Where a run of `invocation` writes the start script, for a test to lay
// out what stands there before the run.
std::string start_script_of(const Invocation& invocation) { return harness::one_run(invocation).start_script.path; }

// ---------------------------------------------------------------------------
// Bytes and mode: the three lines, then mode 0755 whatever the file-creation
// mask and whatever mode a writable startVT had before.

TEST(StartScript, HasItsThreeLinesAndMode0755) {
  const std::string old_script = "#!/bin/bash\n" + std::string(300, '#') + "\nexec ./Vorlanta.old \"$@\"\n";
  struct Existing {
    const char* name;
    std::optional<mode_t> mode;  // nullopt: no startVT before the run
  } const existing[] = {{"no startVT", std::nullopt}, {"startVT 0600", 0600}, {"startVT 0444", 0444}};
  for (const mode_t mask : {022, 077, 0}) {
    for (const Existing& e : existing) {
      if (e.mode == 0444u && geteuid() != 0) continue;  // only root writes it; told below
      SCOPED_TRACE("umask 0" + std::to_string(mask / 8 % 8) + std::to_string(mask % 8) + ", " + e.name);
      const Sandbox at;
      Invocation invocation = at.invocation();
      invocation.umask = mask;
      if (e.mode) harness::write_file(start_script_of(invocation), old_script, *e.mode);
      const ModeledRun ran = harness::run_modeled(invocation);
      EXPECT_EQ(ran.left, ran.model);
    }
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root, left out: a startVT of mode 0444, which only root may write";
}

// Root's own startVT that is a symbolic link to something other than a
// regular file: a device node of the test's own, like /dev/null, or a FIFO
// whose reader the test holds. The three lines go there as to any file, and
// it keeps its mode: the system's devices are not the run's to change.
TEST(StartScript, AnythingButARegularFileKeepsItsMode) {
  if (geteuid() != 0) GTEST_SKIP() << "the link is root's own";
  const struct {
    const char* name;
    bool fifo;
  } cases[] = {{"a device node like /dev/null", false}, {"a FIFO with a reader", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Sandbox at;
    const Invocation invocation = at.invocation();
    const std::string node = at / "node";
    harness::UniqueFd reader;
    std::string why;
    if (c.fifo) {
      harness::make_fifo(node, 0644);
      reader.reset(open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(reader);
    } else if (!harness::make_device(node, harness::MemoryDevice::kNull, why, 0666)) {
      std::printf("left out: %s\n", why.c_str());
      continue;
    }
    harness::make_symlink(node, start_script_of(invocation));
    const ModeledRun ran = harness::run_modeled(invocation);
    EXPECT_EQ(ran.left, ran.model);
    EXPECT_EQ(harness::file_mode(node), c.fifo ? 0644u : 0666u);
    if (c.fifo) {
      char bytes[4096];
      const ssize_t got = read(reader.get(), bytes, sizeof bytes);
      EXPECT_EQ(std::string(bytes, got > 0 ? static_cast<std::size_t>(got) : 0), harness::start_script_for(invocation));
    }
  }
}

// An ordinary user's startVT that has a second name is written as any other:
// through both names, mode 0755. (Root refuses such a file:
// planted_links_test.cpp.) Run by the test's own user, or by user 65534
// where that is root.
TEST(StartScript, AnOrdinaryUsersScriptWithASecondNameIsWrittenAsAnyOther) {
  const Sandbox at;
  const bool as_root = geteuid() == 0;
  Invocation invocation = at.invocation();
  invocation.unprivileged = as_root;
  const std::string script = start_script_of(invocation);
  const std::string other_name = script + ".keep";
  harness::write_file(other_name, "old\n", 0644);
  ASSERT_EQ(link(other_name.c_str(), script.c_str()), 0);
  for (const std::string& path : {at.vt(), other_name}) {
    ASSERT_TRUE(!as_root || lchown(path.c_str(), 65534, 65534) == 0) << path;
  }
  const ModeledRun ran = harness::run_modeled(invocation);
  EXPECT_EQ(ran.left, ran.model);
  const harness::FileLeft through_other_name = harness::found_at(ran.model.start_script, other_name);
  EXPECT_EQ(harness::as_it_stands(through_other_name), through_other_name);
}

// ---------------------------------------------------------------------------
// The root directory as the current directory: "/Vorlanta" and "/startVT",
// no doubled slash. Each case runs in a root directory of the test's own, so
// the machine's is never written.

TEST(StartScript, InTheRootDirectoryNamesRootPaths) {
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "current directory removed" : "current directory /");
    const harness::PrivateRoot private_root;
    if (!private_root.entered()) GTEST_SKIP() << private_root.why();
    const Sandbox at;
    Invocation from_root = at.invocation();
    from_root.cwd = "/";
    from_root.argv0 = at.program();
    // No name for a current directory that is gone: both paths are made
    // from "", as from the root directory.
    Invocation run = from_root;
    if (removed) {
      run.program = "/bin/sh";
      run.argv0.reset();
      run.args = {"-c", "mkdir /gone && cd /gone && rmdir /gone && exec " + harness::shell_word(at.program())};
    }
    const ModeledRun ran = harness::run_modeled(from_root, run);
    EXPECT_EQ(ran.left, ran.model);
    // The settings file goes beside the program, not into the current directory.
    EXPECT_FALSE(harness::path_exists("/Vorlanta.ini"));
  }
}

// ---------------------------------------------------------------------------
// Failures under real conditions: each surfaces at its statement as an
// EInOutError with the system's error number, status 1; the settings file and
// the desktop entry are not attempted.

// A device like /dev/full (every write fails with ENOSPC) of the test's own,
// so that a run that wrongly changed the mode of what startVT leads to would
// change nothing of the system's; "" where the system refuses one.
std::string full_device(const Sandbox& at) {
  const std::string path = at / "full";
  std::string why;
  return harness::make_device(path, harness::MemoryDevice::kFull, why) ? path : "";
}

// The directory that holds `path`.
std::string directory_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

TEST(StartScript, FailuresSurfaceAtTheirStatement) {
  std::string no_device;
  {
    const Sandbox probe;
    harness::make_device(probe / "full", harness::MemoryDevice::kFull, no_device);
  }
  enum Statement { kOpen, kKylixLine, kProgramLine, kClose };
  struct Case {
    const char* name;
    // Moves the current directory `cwd` (at.vt() unless moved) before the
    // run's paths are known; nullptr: it stays.
    void (*move)(std::string& cwd);
    // Lays out the case in `at` around the start script's path `script`
    // and returns the answer to type.
    std::string (*layout)(const Sandbox& at, const std::string& script);
    bool unprivileged;
    Statement statement;
    std::string message;
  } const cases[] = {
      {"the start script's directory not writable", nullptr,
       [](const Sandbox& at, const std::string& script) {
         // Its owner may not write it either, but for root.
         EXPECT_EQ(chmod(directory_of(script).c_str(), 0555), 0);
         return at.kylix();
       },
       true, kOpen, "E/A-Fehler 13."},
      {"startVT not writable", nullptr,
       [](const Sandbox& at, const std::string& script) {
         EXPECT_EQ(chmod(directory_of(script).c_str(), 0777), 0);
         harness::write_file(script, "old\n", 0444);
         return at.kylix();
       },
       true, kOpen, "E/A-Fehler 13."},
      {"a directory named startVT", nullptr,
       [](const Sandbox& at, const std::string& script) {
         harness::make_dir(script);
         return at.kylix();
       },
       false, kOpen, "E/A-Fehler 21."},
      // The three lines stay in the buffer until the close.
      {"startVT leads to a full device", nullptr,
       [](const Sandbox& at, const std::string& script) {
         harness::make_symlink(full_device(at), script);
         return at.kylix();
       },
       false, kClose, "E/A-Fehler 28."},
      // The script goes out through a buffer of 4096 bytes. An answer of
      // 4064 bytes (repeated slashes) makes the Kylix line end past it,
      // while every path below the answer stays shorter than PATH_MAX.
      {"the Kylix line fills the buffer on a full device", nullptr,
       [](const Sandbox& at, const std::string& script) {
         harness::make_symlink(full_device(at), script);
         return at.kylix() + std::string(4064 - at.kylix().size(), '/');
       },
       false, kKylixLine, "E/A-Fehler 28."},
      // A current directory of 4050 bytes does that for the program line,
      // the lines before it within the buffer.
      {"the program line fills the buffer on a full device",
       [](std::string& cwd) {
         constexpr std::size_t kLength = 4050;
         while (cwd.size() + 1 < kLength) {
           cwd += "/" + std::string(std::min<std::size_t>(250, kLength - cwd.size() - 1), 'd');
           harness::make_dir(cwd);
         }
       },
       [](const Sandbox& at, const std::string& script) {
         harness::make_symlink(full_device(at), script);
         return at.kylix();
       },
       false, kProgramLine, "E/A-Fehler 28."},
  };
  std::map<Statement, std::string> address_of;
  for (const Case& c : cases) {
    if (c.statement != kOpen && !no_device.empty()) {  // the cases of a full device
      std::printf("left out: %s: %s\n", c.name, no_device.c_str());
      continue;
    }
    for (int attempt = 1; attempt <= 2; ++attempt) {
      SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(attempt));
      const Sandbox at;
      std::string cwd = at.vt();
      if (c.move != nullptr) c.move(cwd);
      // Argument 0 and HOME name directories anyone may write to: that no
      // file appears there shows that no step tried.
      harness::make_dir(at / "prog", 0777);
      harness::make_symlink(at.program(), at / "prog/setupVT");
      ASSERT_EQ(chmod(at.desktop().c_str(), 0777), 0);
      Invocation invocation = at.invocation();
      invocation.program = at / "prog/setupVT";
      invocation.argv0 = at / "prog/setupVT";
      invocation.cwd = cwd;
      invocation.unprivileged = c.unprivileged;
      invocation.input = c.layout(at, start_script_of(invocation)) + "\n";

      // What stood at the start script's path stays as it was (a link to a
      // full device is never read through: it has no end).
      const ModeledRun ran = harness::run_modeled(invocation);
      const std::optional<harness::Report> report = harness::parse_report(ran.outcome.err);
      ASSERT_TRUE(report) << ran.outcome;
      EXPECT_EQ(ran.left, harness::ended_in(ran.model, Step::kStartScript,
                                            harness::report_text("EInOutError", "setupVT", report->address, c.message),
                                            ran.before));
      const std::string& known = address_of.emplace(c.statement, report->address).first->second;
      EXPECT_EQ(report->address, known) << "another address for the same statement";
      EXPECT_FALSE(harness::path_exists(cwd + "/Vorlanta.ini"));
    }
  }
  // Each statement has an address of its own.
  std::set<std::string> addresses;
  for (const auto& [statement, address] : address_of) addresses.insert(address);
  EXPECT_EQ(addresses.size(), no_device.empty() ? 4u : 1u) << testing::PrintToString(address_of);
}

// With few descriptors to spare, startVT is written and made executable, or
// the run ends with E/A-Fehler 24 before it changes; never a success that
// leaves it unexecutable. Run by user 65534 where the tests run as root.
// Beside the three standard streams, the smallest limit leaves one
// descriptor (the program starts with no fewer), the next two.
TEST(StartScript, FewDescriptorsNeverLeaveItWithoutItsMode) {
#ifdef SETUPVT_SANITIZED
  GTEST_SKIP() << "the sanitizers' run-time needs descriptors of its own to check the program";
#endif
  const struct {
    rlim_t limit;
    bool succeeds;
  } cases[] = {{4, false}, {5, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(c.limit));
    const Sandbox at;
    const bool as_root = geteuid() == 0;
    Invocation invocation = at.invocation();
    invocation.unprivileged = as_root;
    invocation.limits = {{RLIMIT_NOFILE, c.limit}};
    const std::string script = start_script_of(invocation);
    harness::write_file(script, "old\n", 0644);
    for (const std::string& path : {at.vt(), script, at.desktop()}) {
      ASSERT_TRUE(!as_root || lchown(path.c_str(), 65534, 65534) == 0) << path;
    }
    const ModeledRun ran = harness::run_modeled(invocation);
    if (c.succeeds) {
      EXPECT_EQ(ran.left, ran.model);
    } else {
      EXPECT_EQ(ran.left, harness::ended_in(ran.model, Step::kStartScript,
                                            harness::expected_report("EInOutError", "E/A-Fehler 24.", ran.outcome.err),
                                            ran.before));
    }
  }
}

// ---------------------------------------------------------------------------
// Quoting: a user runs startVT from the current directory of the setup, and
// bash starts Vorlanta (here a stub that records how it was started) with
// exactly the paths of the run, however hostile their names, and runs
// nothing else.

TEST(StartScript, StartsVorlantaWithExactlyItsPathsWhateverTheirNames) {
  const Sandbox at;
  harness::make_dir(at / "runs");
  const std::string record = at / "record";
  const std::string names[] = {
      "plain",         "a b", "it's", "say \"hi\"", "$(touch pwned)", "`touch pwned`",
      ";touch pwned;", "*",   "~",    "~root",      "new\nline",      "tab\there",
  };
  for (const std::string& name : names) {
    // The current directory bears the name; the Kylix directory bears it
    // typed relative to it (where a leading "~" would count) and absolute.
    // No answer can hold a line end.
    const std::string cwd = at / "runs/" + name;
    harness::make_dir(cwd);
    harness::make_dir(cwd + "/" + name);
    harness::make_dir(cwd + "/" + name + "/bin");
    harness::write_file(cwd + "/" + name + "/bin/resbind", "");
    harness::write_file(cwd + "/" + name + "/bin/libborqt-6.9-qt2.3.so", "");
    harness::write_file(cwd + "/Vorlanta",
                        "#!/bin/sh\nprintf '%s\\0%s\\0' \"$0\" \"$LD_LIBRARY_PATH\" > " + record + "\n", 0755);
    std::vector<std::string> answers = {cwd + "/" + name, name};
    if (name.find('\n') != std::string::npos) answers = {at.kylix()};
    for (const std::string& answer : answers) {
      SCOPED_TRACE(harness::quoted("directory " + name + ", answer " + answer));
      Invocation setup = at.invocation(answer + "\n");
      setup.cwd = cwd;
      const ModeledRun ran = harness::run_modeled(setup);
      ASSERT_EQ(ran.outcome.exit_status, 0) << ran.outcome;
      EXPECT_EQ(ran.left, ran.model);

      unlink(record.c_str());
      Invocation start;
      start.program = ran.model.start_script.path;
      start.cwd = cwd;
      const Outcome outcome = harness::run(start);
      EXPECT_EQ(outcome.exit_status, 0) << outcome;
      EXPECT_EQ(outcome.err, "") << outcome;
      EXPECT_EQ(harness::read_file(record), cwd + "/Vorlanta" + '\0' + answer + "/bin" + '\0')
          << harness::quoted(ran.left.start_script.bytes.value_or(""));
    }
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(at / "")) {
    EXPECT_NE(entry.path().filename(), "pwned") << entry.path();
  }
}

}  // namespace
}  // namespace setupvt_test
