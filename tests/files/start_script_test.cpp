// The start script end to end: its bytes and mode after a run, the failures
// of writing it under real conditions, and what bash makes of it when the
// paths in it are hostile to a shell.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "harness/fd.h"
#include "harness/files.h"
#include "harness/process.h"
#include "harness/report.h"
#include "harness/sandbox.h"
#include "harness/texts.h"

namespace setupvt_test {
namespace {

using namespace std::string_literals;
using harness::Invocation;
using harness::kDialogue;
using harness::kSuccess;
using harness::Outcome;
using harness::plain_script;
using harness::Sandbox;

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
      if (e.mode) harness::write_file(at.start_script(), old_script, *e.mode);
      Invocation invocation = at.invocation(at.kylix() + "\n");
      invocation.umask = mask;
      const Outcome outcome = harness::run(invocation);
      EXPECT_EQ(outcome.out, kSuccess) << outcome;
      EXPECT_EQ(outcome.err, "") << outcome;
      EXPECT_EQ(outcome.exit_status, 0) << outcome;
      EXPECT_EQ(harness::read_file(at.start_script()),
                "#!/bin/bash\nexport LD_LIBRARY_PATH=" + at.kylix() + "/bin\n" + at.vt() + "/Vorlanta\n");
      EXPECT_EQ(harness::file_mode(at.start_script()), 0755u);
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
    harness::make_symlink(node, at.start_script());
    const Outcome outcome = harness::run(at.invocation());
    EXPECT_EQ(outcome.out, kSuccess) << outcome;
    EXPECT_EQ(outcome.err, "") << outcome;
    EXPECT_EQ(outcome.exit_status, 0) << outcome;
    EXPECT_EQ(harness::file_mode(node), c.fifo ? 0644u : 0666u);
    if (c.fifo) {
      char bytes[4096];
      const ssize_t got = read(reader.get(), bytes, sizeof bytes);
      EXPECT_EQ(std::string(bytes, got > 0 ? static_cast<std::size_t>(got) : 0),
                plain_script(at.kylix() + "/", at.vt()));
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
  const std::string other_name = at.vt() + "/startVT.keep";
  harness::write_file(other_name, "old\n", 0644);
  ASSERT_EQ(link(other_name.c_str(), at.start_script().c_str()), 0);
  for (const std::string& path : {at.vt(), other_name}) {
    ASSERT_TRUE(!as_root || lchown(path.c_str(), 65534, 65534) == 0) << path;
  }
  Invocation invocation = at.invocation(at.kylix() + "\n");
  invocation.unprivileged = as_root;
  const Outcome outcome = harness::run(invocation);
  EXPECT_EQ(outcome.out, kSuccess) << outcome;
  EXPECT_EQ(outcome.exit_status, 0) << outcome;
  EXPECT_EQ(harness::read_file(other_name), plain_script(at.kylix() + "/", at.vt()));
  EXPECT_EQ(harness::file_mode(other_name), 0755u);
}

// ---------------------------------------------------------------------------
// The root directory as the current directory: "/Vorlanta" and "/startVT",
// no doubled slash. The run happens in a throwaway mount namespace, chrooted
// into a sandbox that sees the system's programs through read-only bind
// mounts, so the real root directory is never written.

// Removes nothing itself; makes sure none of the bind mounts outlived the
// namespace before the sandbox below them is removed.
class BindMountGuard {
 public:
  void add(std::string path, std::string system_dir) { mounts_.emplace_back(std::move(path), std::move(system_dir)); }
  ~BindMountGuard() {
    for (const auto& [path, system_dir] : mounts_) {
      if (!same_directory(path, system_dir)) continue;
      umount2(path.c_str(), MNT_DETACH);
      if (same_directory(path, system_dir)) std::abort();  // removing the sandbox would remove the system's files
    }
  }

 private:
  static bool same_directory(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  std::vector<std::pair<std::string, std::string>> mounts_;
};

bool mount_namespaces_work() {
  Invocation probe;
  probe.program = "/usr/bin/unshare";
  probe.args = {"--mount", "--propagation", "private", "/bin/true"};
  try {
    return access("/usr/sbin/chroot", X_OK) == 0 && harness::run(probe).exit_status == 0;
  } catch (const harness::Error&) {
    return false;
  }
}

TEST(StartScript, InTheRootDirectoryNamesRootPaths) {
#ifdef SETUPVT_SANITIZED
  GTEST_SKIP() << "the sanitizers' run-time needs /proc, which the chroot lacks";
#endif
  if (!mount_namespaces_work()) GTEST_SKIP() << "needs unshare --mount and chroot";
  struct Case {
    const char* name;
    std::string command;  // run by sh inside the sandbox
  } const cases[] = {
      {"current directory /", "cd / && exec /prog/setupVT"},
      // No name for the current directory: both paths are made from "".
      {"current directory removed", "mkdir /gone && cd /gone && rmdir /gone && exec /prog/setupVT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const harness::TempDir root;
    BindMountGuard guard;
    std::string script = "set -e\n";
    for (const char* system_dir : {"usr", "bin", "lib", "lib32", "lib64", "sbin"}) {
      const std::string host = "/"s + system_dir;
      struct stat st;
      if (lstat(host.c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n = readlink(host.c_str(), target, sizeof target);
        ASSERT_GT(n, 0);
        harness::make_symlink(std::string(target, static_cast<size_t>(n)), root / system_dir);
      } else {
        harness::make_dir(root / system_dir);
        guard.add(root / system_dir, host);
        script += "mount -o bind,ro " + host + " " + (root / system_dir) + "\n";
      }
    }
    harness::make_dir(root / "prog");
    harness::write_file(root / "prog/setupVT", harness::read_file(harness::program_under_test()).value(), 0755);
    harness::make_dir(root / "k");
    harness::make_dir(root / "k/bin");
    harness::write_file(root / "k/bin/resbind", "");
    harness::write_file(root / "k/bin/libborqt-6.9-qt2.3.so", "");
    harness::make_dir(root / "home");
    harness::make_dir(root / "home/Desktop");
    script += "exec /usr/sbin/chroot " + root.path() + " /bin/sh -c '" + c.command + "'\n";

    Invocation invocation;
    invocation.program = "/usr/bin/unshare";
    invocation.args = {"--mount", "--propagation", "private", "/bin/sh", "-c", script};
    invocation.env["HOME"] = "/home";
    invocation.input = "/k\n";
    const Outcome outcome = harness::run(invocation);
    EXPECT_EQ(outcome.out, kSuccess) << outcome;
    EXPECT_EQ(outcome.err, "") << outcome;
    EXPECT_EQ(outcome.exit_status, 0) << outcome;
    EXPECT_EQ(harness::read_file(root / "startVT"), "#!/bin/bash\nexport LD_LIBRARY_PATH=/k/bin\n/Vorlanta\n");
    EXPECT_EQ(harness::file_mode(root / "startVT"), 0755u);
    // The settings file goes beside the program, not into the current directory.
    EXPECT_EQ(harness::read_file(root / "prog/Vorlanta.ini"), "[Options]\nResbindLocation=/k/bin/resbind\n\n");
    EXPECT_FALSE(harness::path_exists(root / "Vorlanta.ini"));
    EXPECT_NE(harness::read_file(root / "home/Desktop/Vorlanta.desktop").value_or("").find("\nExec=/startVT\n"),
              std::string::npos);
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

TEST(StartScript, FailuresSurfaceAtTheirStatement) {
  std::string no_device;
  {
    const Sandbox probe;
    harness::make_device(probe / "full", harness::MemoryDevice::kFull, no_device);
  }
  enum Statement { kOpen, kKylixLine, kProgramLine, kClose };
  struct Case {
    const char* name;
    // Lays out the case in `at`, may move the current directory `cwd`
    // (at.vt() unless moved) and returns the answer to type.
    std::string (*layout)(const Sandbox& at, std::string& cwd);
    bool unprivileged;
    Statement statement;
    std::string message;
  } const cases[] = {
      {"current directory not writable",
       [](const Sandbox& at, std::string& cwd) {
         EXPECT_EQ(chmod(cwd.c_str(), 0555), 0);  // its owner may not write it either, but for root
         return at.kylix();
       },
       true, kOpen, "E/A-Fehler 13."},
      {"startVT not writable",
       [](const Sandbox& at, std::string& cwd) {
         EXPECT_EQ(chmod(cwd.c_str(), 0777), 0);
         harness::write_file(cwd + "/startVT", "old\n", 0444);
         return at.kylix();
       },
       true, kOpen, "E/A-Fehler 13."},
      {"a directory named startVT",
       [](const Sandbox& at, std::string& cwd) {
         harness::make_dir(cwd + "/startVT");
         return at.kylix();
       },
       false, kOpen, "E/A-Fehler 21."},
      // The three lines stay in the buffer until the close.
      {"startVT leads to a full device",
       [](const Sandbox& at, std::string& cwd) {
         harness::make_symlink(full_device(at), cwd + "/startVT");
         return at.kylix();
       },
       false, kClose, "E/A-Fehler 28."},
      // Repeated slashes make the Kylix line long enough to fill the buffer.
      {"the Kylix line fills the buffer on a full device",
       [](const Sandbox& at, std::string& cwd) {
         harness::make_symlink(full_device(at), cwd + "/startVT");
         return at.kylix() + std::string(4064 - at.kylix().size(), '/');
       },
       false, kKylixLine, "E/A-Fehler 28."},
      // A current directory of 4050 bytes does that for the program line.
      {"the program line fills the buffer on a full device",
       [](const Sandbox& at, std::string& cwd) {
         constexpr std::size_t kLength = 4050;
         while (cwd.size() + 1 < kLength) {
           cwd += "/" + std::string(std::min<std::size_t>(250, kLength - cwd.size() - 1), 'd');
           harness::make_dir(cwd);
         }
         harness::make_symlink(full_device(at), cwd + "/startVT");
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
      const std::string answer = c.layout(at, cwd);
      const std::string script = cwd + "/startVT";
      // Argument 0 and HOME name directories anyone may write to: that no
      // file appears there shows that no step tried.
      harness::make_dir(at / "prog", 0777);
      harness::make_symlink(at.program(), at / "prog/setupVT");
      ASSERT_EQ(chmod(at.desktop().c_str(), 0777), 0);
      // Never read through a link to a full device: it has no end.
      const bool kept = c.statement == kOpen;  // what was there stays as it was
      const bool script_existed = harness::path_exists(script);
      const std::optional<std::string> old_bytes = kept ? harness::read_file(script) : std::nullopt;
      const std::optional<mode_t> old_mode = harness::file_mode(script);

      Invocation invocation = at.invocation(answer + "\n");
      invocation.program = at / "prog/setupVT";
      invocation.argv0 = at / "prog/setupVT";
      invocation.cwd = cwd;
      invocation.unprivileged = c.unprivileged;
      const Outcome outcome = harness::run(invocation);
      EXPECT_EQ(outcome.out, kDialogue) << outcome;
      EXPECT_EQ(outcome.exit_status, 1) << outcome;
      const std::optional<harness::Report> report = harness::parse_report(outcome.err);
      ASSERT_TRUE(report) << outcome;
      EXPECT_EQ(outcome.err, harness::report_text("EInOutError", "setupVT", report->address, c.message));
      const std::string& known = address_of.emplace(c.statement, report->address).first->second;
      EXPECT_EQ(report->address, known) << "another address for the same statement";

      EXPECT_FALSE(harness::path_exists(at / "prog/Vorlanta.ini"));
      EXPECT_FALSE(harness::path_exists(cwd + "/Vorlanta.ini"));
      EXPECT_FALSE(harness::path_exists(at.desktop_entry()));
      EXPECT_EQ(harness::path_exists(script), script_existed);
      EXPECT_EQ(harness::file_mode(script), old_mode);
      if (kept) {
        EXPECT_EQ(harness::read_file(script), old_bytes);
      }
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
    harness::write_file(at.start_script(), "old\n", 0644);
    for (const std::string& path : {at.vt(), at.start_script(), at.desktop()}) {
      ASSERT_TRUE(!as_root || lchown(path.c_str(), 65534, 65534) == 0) << path;
    }
    Invocation invocation = at.invocation(at.kylix() + "\n");
    invocation.unprivileged = as_root;
    invocation.limits = {{RLIMIT_NOFILE, c.limit}};
    const Outcome outcome = harness::run(invocation);
    if (!c.succeeds) {
      EXPECT_EQ(outcome.out, kDialogue) << outcome;
      EXPECT_EQ(outcome.err, harness::expected_report("EInOutError", "E/A-Fehler 24.", outcome.err));
      EXPECT_EQ(outcome.exit_status, 1) << outcome;
      EXPECT_EQ(harness::read_file(at.start_script()), "old\n");
      EXPECT_EQ(harness::file_mode(at.start_script()), 0644u);
      EXPECT_FALSE(harness::path_exists(at.settings_file()));
      EXPECT_FALSE(harness::path_exists(at.desktop_entry()));
      continue;
    }
    EXPECT_EQ(outcome.out, kSuccess) << outcome;
    EXPECT_EQ(outcome.exit_status, 0) << outcome;
    EXPECT_EQ(harness::read_file(at.start_script()), plain_script(at.kylix() + "/", at.vt()));
    EXPECT_EQ(harness::file_mode(at.start_script()), 0755u);
    EXPECT_EQ(harness::file_mode(at.desktop_entry()), 0755u);
  }
}

// ---------------------------------------------------------------------------
// Quoting: a user runs ./startVT in the current directory of the setup, and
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
      const Outcome setup_outcome = harness::run(setup);
      ASSERT_EQ(setup_outcome.exit_status, 0) << setup_outcome;
      if (name == "plain") {
        EXPECT_EQ(harness::read_file(cwd + "/startVT"), plain_script(answer + "/", cwd));
      }

      unlink(record.c_str());
      Invocation start;
      start.program = cwd + "/startVT";
      start.argv0 = "./startVT";
      start.cwd = cwd;
      const Outcome outcome = harness::run(start);
      EXPECT_EQ(outcome.exit_status, 0) << outcome;
      EXPECT_EQ(outcome.err, "") << outcome;
      EXPECT_EQ(harness::read_file(record), cwd + "/Vorlanta" + '\0' + answer + "/bin" + '\0')
          << harness::quoted(harness::read_file(cwd + "/startVT").value_or(""));
    }
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(at / "")) {
    EXPECT_NE(entry.path().filename(), "pwned") << entry.path();
  }
}

}  // namespace
}  // namespace setupvt_test
