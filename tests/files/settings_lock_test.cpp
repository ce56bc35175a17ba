// One writer at a time: runs of the built program on the same settings file
// at once, a lock held from outside as `flock Vorlanta.ini ...` holds it, the
// file replaced or created while a run waits, and Ctrl+C while it waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files/settings_fixture.h"
#include "harness/files.h"
#include "harness/process.h"
#include "harness/settings_model.h"
#include "harness/strace.h"

namespace {

using namespace settings_test;

// A lock on a file, held as flock(1) holds it, until released: exclusive,
// or shared (LOCK_SH) as `flock -s` holds it.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path, int operation = LOCK_EX) : fd_(open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    if (fd_ < 0 || flock(fd_, operation) != 0) harness::throw_errno("lock " + path);
  }
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  int fd() const { return fd_; }
  ino_t inode() const {
    struct stat status {};
    if (fstat(fd_, &status) != 0) harness::throw_errno("fstat");
    return status.st_ino;
  }
  void release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// True when process `pid` has ended (a zombie not yet reaped, or gone).
bool has_ended(pid_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat_file, line)) return true;
  const std::size_t name_end = line.rfind(')');
  return name_end == std::string::npos || line.compare(name_end, 3, ") Z") == 0;
}

// True once process `pid` waits for a lock on the file `inode`, as
// /proc/locks shows a waiter ("->"); false when it is not seen waiting
// within the time a hung run is given.
bool waits_for_lock(pid_t pid, ino_t inode) {
  const auto give_up = std::chrono::steady_clock::now() + harness::kHang;
  const std::string who = std::to_string(pid);
  const std::string which = ":" + std::to_string(inode);
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      std::istringstream fields(line);
      std::string number, arrow, kind, advisory, mode, holder, file;
      fields >> number >> arrow >> kind >> advisory >> mode >> holder >> file;
      if (arrow == "->" && holder == who && file.size() > which.size() &&
          file.compare(file.size() - which.size(), which.size(), which) == 0) {
        return true;
      }
    }
    if (has_ended(pid)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// True when process `pid` holds a lock on the file `inode` now, as
// /proc/locks shows a holder (a line without "->").
bool holds_lock(pid_t pid, ino_t inode) {
  const std::string who = std::to_string(pid);
  const std::string which = ":" + std::to_string(inode);
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, advisory, mode, holder, file;
    fields >> number >> kind >> advisory >> mode >> holder >> file;
    if (kind != "->" && holder == who && file.size() > which.size() &&
        file.compare(file.size() - which.size(), which.size(), which) == 0) {
      return true;
    }
  }
  return false;
}

void overwrite(int fd, const std::string& bytes) {
  if (ftruncate(fd, 0) != 0 || pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
    harness::throw_errno("overwrite");
}

class SettingsLockTest : public SettingsFileTest {
 protected:
  std::string settings() const { return path("vt/Vorlanta.ini"); }
  Invocation run_in_work() const { return started(path("vt/setupVT"), path("work")); }
  // Runs at once each get a current directory of their own, where each
  // writes its start script.
  std::string own_directory(int run) {
    const std::string directory = path("work" + std::to_string(run));
    if (!harness::path_exists(directory)) harness::make_dir(directory);
    return directory;
  }
};

TEST_F(SettingsLockTest, RunsAtOnceEachLoadWhatTheOneBeforeWrote) {
  // 3 MB in [Recent], CR LF ends, and the old value in [Options] at the end.
  std::string old_bytes = "; mine\r\n[Recent]\r\n";
  for (int i = 0; old_bytes.size() < 3 * 1024 * 1024; ++i) {
    old_bytes += "File" + std::to_string(i) + " = /home/user/letters/draft" + std::to_string(i) + ".txt\r\n";
  }
  old_bytes += "[ Options ]\r\nResbindLocation = /old/bin/resbind\r\n";
  harness::write_file(settings(), old_bytes);
  const auto began = std::chrono::steady_clock::now();
  expect_success(harness::run(run_in_work()), path("work"));
  const auto one_run = std::chrono::steady_clock::now() - began;
  const std::optional<std::string> one_result = harness::read_file(settings());
  ASSERT_TRUE(one_result);
  ASSERT_NE(one_result->find("[Options]\nResbindLocation=" + resbind() + "\n"), std::string::npos);

  // Six runs, their starts spread over one run's time.
  constexpr int kRuns = 6;
  for (int trial = 0; trial < 4; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    harness::write_file(settings(), old_bytes);
    std::vector<std::unique_ptr<harness::Child>> runs;
    for (int i = 0; i < kRuns; ++i) {
      if (i > 0) std::this_thread::sleep_for(one_run / kRuns);
      runs.push_back(std::make_unique<harness::Child>(started(path("vt/setupVT"), own_directory(i))));
      runs.back()->write_input("");
    }
    for (int i = 0; i < kRuns; ++i) expect_success(runs[i]->wait(), own_directory(i));
    ASSERT_EQ(harness::read_file(settings()), one_result);
  }
}

// The run's lock is exclusive: it waits for a reader's shared lock too.
TEST_F(SettingsLockTest, RunWaitsForAnOutsideLockAndLoadsTheChange) {
  for (const int operation : {LOCK_EX, LOCK_SH}) {
    SCOPED_TRACE(operation == LOCK_EX ? "flock" : "flock -s");
    harness::write_file(settings(), "[General]\nLanguage=en\n");
    HeldLock lock(settings(), operation);
    harness::Child run(run_in_work());
    run.write_input("");
    ASSERT_TRUE(waits_for_lock(run.pid(), lock.inode()));
    overwrite(lock.fd(), "[General]\r\nLanguage = de\r\n");  // changed in place while the run waits
    lock.release();
    expect_success(run.wait(), path("work"));
    EXPECT_EQ(harness::read_file(settings()), "[General]\nLanguage=de\n\n" + example_a());
  }
}

// While the run waits for the lock, the file it opened leaves the path: an
// editor saves by writing a new file and renaming it over the old one, or
// the user removes it. The run loads what the path holds then, and where it
// holds nothing makes a new file.
TEST_F(SettingsLockTest, FileReplacedOrRemovedWhileTheRunWaitsIsLoadedAgain) {
  const struct {
    const char* name;
    bool removed;
    std::string left;  // the settings file after the run
    mode_t mode;
  } cases[] = {
      {"replaced by a rename", false, "[New]\nkept=yes\n\n" + example_a(), 0640},
      {"removed", true, example_a(), 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness::write_file(settings(), "[Old]\nkept=no\n");
    HeldLock lock(settings());
    harness::Child run(run_in_work());
    run.write_input("");
    ASSERT_TRUE(waits_for_lock(run.pid(), lock.inode()));
    if (c.removed) {
      ASSERT_EQ(unlink(settings().c_str()), 0);
    } else {
      harness::write_file(path("vt/Vorlanta.ini.new"), "[New]\r\nkept = yes\r\n", 0640);
      ASSERT_EQ(rename(path("vt/Vorlanta.ini.new").c_str(), settings().c_str()), 0);
    }
    lock.release();
    expect_success(run.wait(), path("work"));
    EXPECT_EQ(harness::read_file(settings()), c.left);
    EXPECT_EQ(harness::file_mode(settings()), c.mode);
    unlink(desktop_entry().c_str());
  }
}

// Another process that replaces the file each time the run has opened it
// does not keep the run loading for ever: after 32 loads it gives up with
// the file as that process left it.
TEST_F(SettingsLockTest, FileThatKeepsBeingReplacedEndsTheRunAfterThirtyTwoLoads) {
  harness::write_file(settings(), "[S]\nversion=0\n");
  auto lock = std::make_unique<HeldLock>(settings());
  harness::Child run(run_in_work());
  run.write_input("");
  for (int version = 1; version <= 32; ++version) {
    SCOPED_TRACE("replacement " + std::to_string(version));
    ASSERT_TRUE(waits_for_lock(run.pid(), lock->inode()));
    const std::string next = path("vt/next");
    harness::write_file(next, "[S]\nversion=" + std::to_string(version) + "\n");
    auto next_lock = std::make_unique<HeldLock>(next);
    ASSERT_EQ(rename(next.c_str(), settings().c_str()), 0);
    lock = std::move(next_lock);  // lets the run have the replaced file's lock
  }
  const Outcome outcome = run.wait();
  expect_ended_by(
      outcome, path("work"),
      expected_report("EFOpenError",
                      "Datei " + settings() + " kann nicht ge?ffnet werden. Resource temporarily unavailable",
                      outcome.err));
  EXPECT_EQ(harness::read_file(settings()), "[S]\nversion=32\n");
}

TEST_F(SettingsLockTest, CtrlCWhileTheRunWaitsEndsItAndTouchesNothing) {
  const std::string old_bytes = "; mine\r\n[Options]\r\nResbindLocation=/old/bin/resbind\r\n";
  harness::write_file(settings(), old_bytes);
  HeldLock lock(settings());
  Invocation invocation = run_in_work();
  const std::string answer = invocation.input;
  invocation.input.clear();
  harness::TerminalSession session(invocation);
  session.read_until(harness::kPrompt);
  session.type(answer);
  ASSERT_TRUE(waits_for_lock(session.pid(), lock.inode()));
  session.type("\x03");
  const Outcome outcome = session.wait();
  EXPECT_EQ(outcome.err, expected_report("EControlC", "Strg+C gedr?ckt", outcome.err)) << outcome;
  EXPECT_EQ(outcome.signal, SIGINT) << outcome;
  EXPECT_EQ(harness::read_file(settings()), old_bytes);
  EXPECT_FALSE(harness::path_exists(path("home/Desktop/Vorlanta.desktop")));
}

TEST_F(SettingsLockTest, NewFileRacedByTwoRunsHoldsOneResult) {
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    unlink(settings().c_str());
    harness::Child first(started(path("vt/setupVT"), own_directory(1)));
    harness::Child second(started(path("vt/setupVT"), own_directory(2)));
    first.write_input("");
    second.write_input("");
    expect_success(first.wait(), own_directory(1));
    expect_success(second.wait(), own_directory(2));
    ASSERT_EQ(harness::read_file(settings()), example_a());
    ASSERT_EQ(harness::file_mode(settings()), 0644u);
  }
}

// A dangling symbolic link at the path: its target is created through it,
// locked like any file, and kept, and the link stays, even where the
// write-back fails (strace makes it fail as on a full disk).
TEST_F(SettingsLockTest, DanglingLinkGetsItsTargetCreated) {
  const struct {
    const char* name;
    std::vector<std::string> faults;  // strace's options; none: no strace
    bool succeeds;
  } cases[] = {
      {"the write-back succeeds", {}, true},
      {"the write-back fails", {"-e", "trace=pwrite64", "-e", "inject=pwrite64:error=ENOSPC"}, false},
  };
  std::string no_strace;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Invocation invocation = run_in_work();
    if (!c.faults.empty()) {
      if (!harness::strace_path(&no_strace)) continue;
      invocation = harness::under_strace(invocation, c.faults);
    }
    for (const char* name : {"work/target.ini", "vt/Vorlanta.ini", "home/Desktop/Vorlanta.desktop"}) {
      unlink(path(name).c_str());
    }
    harness::make_symlink("../work/target.ini", settings());
    const Outcome outcome = harness::run(invocation);
    if (c.succeeds) {
      expect_success(outcome, path("work"));
      EXPECT_EQ(harness::read_file(path("work/target.ini")), example_a());
    } else {
      expect_ended_by(outcome, path("work"), expected_report("EWriteError", "Stream-Schreibfehler", outcome.err));
      EXPECT_EQ(harness::read_file(path("work/target.ini")), "");
    }
    EXPECT_TRUE(S_ISLNK(status_of(settings()).st_mode));
  }
  if (!no_strace.empty()) GTEST_SKIP() << "the failed write-back was left out: " << no_strace;
}

// A file system that refuses locks (strace makes each flock of the file
// fail with ENOLCK): the run goes on without one, and a new file is its own
// all the same: a write that fails (ENOSPC) leaves no file, where an old
// file gets its bytes back.
TEST_F(SettingsLockTest, WithoutLocksANewFileIsStillTheRunsOwn) {
  std::string why;
  if (!harness::strace_path(&why)) GTEST_SKIP() << why;
  const std::string old_bytes = "; mine\r\n[Options]\r\nResbindLocation=/old/bin/resbind\r\n";
  const struct {
    const char* name;
    std::optional<std::string> before;
    bool write_fails;
    std::optional<std::string> after;  // nullopt: no file
  } cases[] = {
      {"a new file", std::nullopt, false, example_a()},
      {"a new file, the write fails", std::nullopt, true, std::nullopt},
      {"an old file, the write fails", old_bytes, true, old_bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(settings().c_str());
    unlink(desktop_entry().c_str());
    if (c.before) harness::write_file(settings(), *c.before);
    std::vector<std::string> options = {
        "-P", settings(), "-e", "trace=flock,pwrite64", "-e", "inject=flock:error=ENOLCK"};
    if (c.write_fails) options.insert(options.end(), {"-e", "inject=pwrite64:error=ENOSPC"});
    const Outcome outcome = harness::run(harness::under_strace(run_in_work(), options));
    if (c.write_fails) {
      expect_ended_by(outcome, path("work"), expected_report("EWriteError", "Stream-Schreibfehler", outcome.err));
    } else {
      expect_success(outcome, path("work"));
    }
    EXPECT_EQ(harness::read_file(settings()), c.after);
    EXPECT_EQ(harness::path_exists(settings()), c.after.has_value());
  }
}

// ---------------------------------------------------------------------------
// The moments between opening and locking, held open with strace.

class SettingsRaceTest : public SettingsLockTest {
 protected:
  void SetUp() override {
    SettingsLockTest::SetUp();
    std::string why;
    if (!harness::strace_path(&why)) GTEST_SKIP() << why;
    harness::make_dir(path("kylix-of-a-longer-name"));
    harness::make_dir(path("kylix-of-a-longer-name/bin"));
    harness::write_file(path("kylix-of-a-longer-name/bin/resbind"), "");
    harness::write_file(path("kylix-of-a-longer-name/bin/libborqt-6.9-qt2.3.so"), "");
  }

  // Waits until something stands at `file`; false when the run `pid` ends
  // first or the time a hung run is given passes.
  static bool wait_for_file(const std::string& file, pid_t pid) {
    const auto give_up = std::chrono::steady_clock::now() + harness::kHang;
    while (!harness::path_exists(file)) {
      if (has_ended(pid) || std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  static ino_t inode_of(const std::string& file) {
    struct stat status {};
    if (stat(file.c_str(), &status) != 0) harness::throw_errno("stat " + file);
    return status.st_ino;
  }
};

// Two runs through a dangling link: the first creates the target, locks it
// and writes its text, and is then held there, the lock still its own:
// strace stops it (SIGSTOP) after its first write. The second, with a longer
// answer, is seen waiting for that lock before the first goes on (SIGCONT),
// and loads what the first wrote, so the file is the second's text, whole.
// Each wait is for a state (a stop in strace's log, a waiter in /proc/locks),
// none for a time, so that a loaded machine cannot reorder the runs.
TEST_F(SettingsRaceTest, DanglingLinkIsWrittenUnderTheLock) {
  harness::make_symlink("../work/target.ini", settings());
  const std::string log = path("first.strace");
  harness::Child first(harness::under_strace(started(path("vt/setupVT"), own_directory(1)),
                                             {"-e", "trace=pwrite64", "-e", "inject=pwrite64:signal=SIGSTOP:when=1"},
                                             log));
  first.write_input("");
  ASSERT_TRUE(harness::wait_until_stopped(log, first.pid())) << "the first run never stopped";
  const pid_t first_program = harness::traced_program(first.pid());
  ASSERT_GT(first_program, 0);
  const ino_t target = inode_of(path("work/target.ini"));
  EXPECT_TRUE(holds_lock(first_program, target)) << "the first run wrote without its lock";
  harness::Invocation longer = started(path("vt/setupVT"), own_directory(2));
  longer.input = path("kylix-of-a-longer-name") + "\n";
  harness::Child second(longer);
  second.write_input("");
  EXPECT_TRUE(waits_for_lock(second.pid(), target));
  ASSERT_EQ(kill(first_program, SIGCONT), 0);
  const Outcome first_outcome = first.wait();
  const Outcome second_outcome = second.wait();
  EXPECT_EQ(first_outcome.exit_status, 0) << first_outcome;
  EXPECT_EQ(second_outcome.exit_status, 0) << second_outcome;
  EXPECT_EQ(harness::read_file(path("work/target.ini")),
            harness::new_settings(path("kylix-of-a-longer-name") + "/bin/resbind"));
  EXPECT_TRUE(S_ISLNK(status_of(settings()).st_mode));
}

// Ctrl+C that arrives between creating the new file and locking it: the
// file is the run's, still empty, and goes again.
TEST_F(SettingsRaceTest, SignalBeforeTheLockLeavesNoFile) {
  const Outcome outcome = harness::run(
      harness::under_strace(run_in_work(), {"-e", "trace=flock", "-e", "inject=flock:signal=SIGINT:when=1"}));
  EXPECT_EQ(outcome.err, expected_report("EControlC", "Strg+C gedr?ckt", outcome.err)) << outcome;
  EXPECT_EQ(outcome.signal, SIGINT) << outcome;
  EXPECT_FALSE(harness::path_exists(settings()));
}

// Another process locks the new file in the moment between this run's
// making it and locking it (strace holds the run at the end of its
// exclusive create, while flock(1) opens the file that is then there and
// locks it): the file is that process's. Ctrl+C while the run waits for the
// lock ends the run with its report, SIGTERM ends it by that signal (no
// signal is held back while the run waits for another's lock), and the
// file stays for the process that holds it.
TEST_F(SettingsRaceTest, NewFileThatAnotherProcessLockedFirstIsNeverRemoved) {
  const std::string flock_tool = "/usr/bin/flock";
  if (access(flock_tool.c_str(), X_OK) != 0) GTEST_SKIP() << "needs flock(1) (package util-linux)";
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    unlink(settings().c_str());
    // The create names the file by itself in its directory, where root's
    // walk has led, or by the whole path.
    harness::Child run(
        harness::under_strace(run_in_work(), {"-P", "Vorlanta.ini", "-P", settings(), "-e", "trace=openat", "-e",
                                              "inject=openat:delay_exit=1500000:when=1"}));
    run.write_input("");
    ASSERT_TRUE(wait_for_file(settings(), run.pid()));
    Invocation holder;
    holder.program = flock_tool;
    holder.args = {settings(), "sleep", "1000"};
    harness::Child outside(holder);
    const pid_t program = harness::traced_program(run.pid());
    ASSERT_TRUE(waits_for_lock(program, inode_of(settings())));
    kill(program, signal);
    const Outcome outcome = run.wait();
    EXPECT_EQ(outcome.err, signal == SIGINT ? expected_report("EControlC", "Strg+C gedr?ckt", outcome.err) : "")
        << outcome;
    EXPECT_EQ(outcome.signal, signal) << outcome;
    EXPECT_EQ(harness::read_file(settings()), "");
  }
}

// Another run opens and locks the new file before this one could: the file
// is that run's. This run waits, loads what the other wrote and, should its
// own write fail, puts that text back and never removes the file.
TEST_F(SettingsRaceTest, RunThatLosesTheRaceForANewFileKeepsTheWinnersText) {
  const std::string winners = "[Winner]\r\nx = 1\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    bool succeeds;
  } const cases[] = {
      {"the run succeeds", {}, true},
      {"the run's write fails", {"-e", "inject=pwrite64:error=EIO"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(settings().c_str());
    unlink(path("home/Desktop/Vorlanta.desktop").c_str());
    std::vector<std::string> options = {"-e", "trace=flock,pwrite64", "-e", "inject=flock:delay_enter=1000000:when=1"};
    options.insert(options.end(), c.faults.begin(), c.faults.end());
    harness::Child run(harness::under_strace(run_in_work(), options));
    run.write_input("");
    ASSERT_TRUE(wait_for_file(settings(), run.pid()));
    {
      HeldLock winner(settings());
      overwrite(winner.fd(), winners);
      ASSERT_TRUE(waits_for_lock(harness::traced_program(run.pid()), winner.inode()));
    }
    const Outcome outcome = run.wait();
    if (c.succeeds) {
      expect_success(outcome, path("work"));
      EXPECT_EQ(harness::read_file(settings()), "[Winner]\nx=1\n\n" + example_a());
    } else {
      expect_ended_by(outcome, path("work"), expected_report("EWriteError", "Stream-Schreibfehler", outcome.err));
      EXPECT_EQ(harness::read_file(settings()), winners);
    }
  }
}

// Another process that ignores the lock writes into the new file after the
// run has read it empty (strace holds the run at the end of that read), and
// Ctrl+C comes before the run writes: the file is that process's now and
// stays with its bytes. Where nobody wrote, the empty file is the run's and
// goes again.
TEST_F(SettingsRaceTest, NewFileWrittenByAnotherProcessAfterTheLoadIsNeverRemoved) {
  const std::string theirs = "[Mine]\nx=1\n\n";
  for (const bool written : {true, false}) {
    SCOPED_TRACE(written ? "another process wrote into it" : "nobody wrote into it");
    unlink(settings().c_str());
    harness::Child run(harness::under_strace(run_in_work(), {"-P", settings(), "-e", "trace=read,pread64", "-e",
                                                             "inject=read,pread64:delay_exit=2000000:when=1"}));
    run.write_input("");
    const pid_t program = harness::traced_program(run.pid());
    ASSERT_TRUE(harness::wait_until_blocked_in_syscall_on(program, {SYS_read, SYS_pread64}, settings())) << run.wait();
    ASSERT_EQ(status_of(settings()).st_size, 0);
    if (written) harness::write_file(settings(), theirs);
    kill(program, SIGINT);
    const Outcome outcome = run.wait();
    EXPECT_EQ(outcome.err, expected_report("EControlC", "Strg+C gedr?ckt", outcome.err)) << outcome;
    EXPECT_EQ(outcome.signal, SIGINT) << outcome;
    if (written) {
      EXPECT_EQ(harness::read_file(settings()), theirs);
    } else {
      EXPECT_FALSE(harness::path_exists(settings()));
    }
  }
}

// A file the run could open only for reading is never opened a second
// time, to write: whatever stands at the path by then, the run refuses it
// with the reason its first open gave, and nothing changes. Between the read
// and the write-back, the user puts another file at the path: root's,
// through a hard link renamed over a settings file that runs as a program
// (ETXTBSY); or the same file, made writable. The run is held there by a
// stop (strace sends SIGSTOP as its first lseek of the file returns), which
// the test waits for, and goes on (SIGCONT) once the file is swapped: a
// state, not a time, so that a loaded machine cannot let the run pass first.
TEST_F(SettingsRaceTest, FileOpenedOnlyForReadingIsNeverOpenedAgain) {
  const std::string old_bytes = "[Options]\nResbindLocation=/old/bin/resbind\n\n";
  const std::string settings = path("work/Vorlanta.ini");
  const std::string roots = path("roots.ini");
  const std::optional<std::string> program = harness::read_file("/bin/sleep");
  ASSERT_TRUE(program);
  harness::write_file(path("work/setupVT"), built_program(), 0755);
  struct Case {
    const char* name;
    bool unprivileged;
    std::function<void()> before, meanwhile;
    std::string reason;
  } const cases[] = {
      {"root; a running program, then a hard link to root's file renamed over it", false,
       [&] { harness::write_file(settings, *program, 0755); },
       [&] {
         ASSERT_EQ(link(roots.c_str(), path("work/swap").c_str()), 0);
         ASSERT_EQ(rename(path("work/swap").c_str(), settings.c_str()), 0);
       },
       "Text file busy"},
      {"user 65534; a file it may only read, then made writable", true,
       [&] { harness::write_file(settings, old_bytes, 0444); }, [&] { ASSERT_EQ(chmod(settings.c_str(), 0644), 0); },
       "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.unprivileged && geteuid() != 0) continue;
    unlink(path("work/startVT").c_str());
    unlink(desktop_entry().c_str());
    harness::write_file(roots, old_bytes, 0644);
    c.before();
    harness::Sandbox::give_to_user(settings);
    const struct stat settings_before = status_of(settings);
    Invocation busy;
    busy.program = settings;
    busy.args = {"30"};
    std::unique_ptr<harness::Child> running;
    if (!c.unprivileged) running = std::make_unique<harness::Child>(busy);

    Invocation invocation = started("./setupVT", path("work"));
    invocation.unprivileged = c.unprivileged;
    // The first lseek of the settings file, whatever else the process seeks
    // (an i386 program calls it _llseek; an emulator seeks files of its own).
    // The log is one that strace may write, whoever it runs as.
    const std::string log = path("strace.log");
    harness::write_file(log, "", 0666);
    harness::Child run(harness::under_strace(
        invocation, {"-P", settings, "-e", "trace=lseek,_llseek", "-e", "inject=lseek,_llseek:signal=SIGSTOP:when=1"},
        log));
    run.write_input("");
    ASSERT_TRUE(harness::wait_until_stopped(log, run.pid())) << run.wait();
    const pid_t program = harness::traced_program(run.pid());
    ASSERT_GT(program, 0);
    c.meanwhile();
    ASSERT_EQ(kill(program, SIGCONT), 0);
    const Outcome outcome = run.wait();

    expect_ended_by(outcome, path("work"),
                    expected_report("EFCreateError",
                                    "Datei \"" + settings + "\" kann nicht erstellt werden. " + c.reason, outcome.err));
    EXPECT_EQ(harness::read_file(roots), old_bytes);
    if (c.unprivileged) {
      EXPECT_EQ(harness::read_file(settings), old_bytes);
      EXPECT_EQ(status_of(settings).st_ino, settings_before.st_ino);
    }
  }
}

// ---------------------------------------------------------------------------
// A file system that refuses locks (strace fails each flock with ENOLCK):
// no run can tell a journal that a run at work is keeping from one that a
// crash left, so none is ever put back, and none made over another's.

class SettingsWithoutLocksTest : public SettingsRaceTest {
 protected:
  std::string journal() const { return settings() + "-journal"; }
  // A run from its own current directory, answering with `kylix`, under
  // strace, whose flock of the file fails with ENOLCK and which runs
  // `more` besides; its log goes to `log`.
  Invocation without_locks(int run, const std::string& kylix, const std::vector<std::string>& more = {},
                           const std::string& log = "") {
    Invocation invocation = started(path("vt/setupVT"), own_directory(run));
    invocation.input = kylix + "\n";
    std::vector<std::string> options = {"-P", settings(), "-P", path("vt"), "-e", "inject=flock:error=ENOLCK"};
    options.insert(options.end(), more.begin(), more.end());
    return harness::under_strace(invocation, options, log);
  }
  std::string refused(const Outcome& outcome) const {
    return expected_report("EFOpenError", "Datei " + journal() + " kann nicht ge?ffnet werden. No locks available",
                           outcome.err);
  }

  const std::string before_ = "[Options]\nResbindLocation=/old/bin/resbind\n\n[Recent]\nFile=/home/user/a.txt\n\n";
};

// A journal that a killed run left, met without a lock: the run ends with
// the report on the journal's path and the system's reason, and changes
// nothing; a run where locks work then puts it back and makes its change.
TEST_F(SettingsWithoutLocksTest, JournalFoundIsNeverPutBack) {
  harness::write_file(settings(), before_);
  const Outcome killed = harness::run(harness::under_strace(
      run_in_work(), {"-P", settings(), "-e", "trace=pwrite64", "-e", "inject=pwrite64:signal=SIGKILL:when=1"}));
  ASSERT_EQ(killed.signal, SIGKILL) << killed;
  const std::optional<std::string> text = harness::read_file(settings()), kept = harness::read_file(journal());
  ASSERT_TRUE(kept) << "no journal left";

  const Outcome outcome = harness::run(without_locks(1, sandbox_.kylix()));
  expect_ended_by(outcome, own_directory(1), refused(outcome));
  EXPECT_EQ(harness::read_file(settings()), text);
  EXPECT_EQ(harness::read_file(journal()), kept);

  unlink(desktop_entry().c_str());
  expect_success(harness::run(run_in_work()), path("work"));
  EXPECT_EQ(harness::read_file(settings()), harness::settings_text(before_, sandbox_.resbind()));
  EXPECT_FALSE(harness::path_exists(journal()));
}

// Two runs at once without locks. The first is held once its change is on
// the disk, its journal still there, and the second, started then, ends with
// the report and changes nothing; the first then commits. Or the first is
// held between reading the file and making its journal, and the second runs
// whole meanwhile: the first then finds the file changed under its journal
// and ends with the report. Each time the file holds one run's whole result,
// that of the run that said it succeeded, and no journal is left. Each wait
// is for a state (a stop in strace's log), none for a time.
TEST_F(SettingsWithoutLocksTest, RunsAtOnceNeverBothReportSuccessOverAnotherText) {
  const struct {
    const char* name;
    std::string stop;  // where the first run is held
    bool first_succeeds;
  } cases[] = {
      {"held with its change on the disk", "inject=fdatasync:signal=SIGSTOP:when=1", true},
      {"held between its read and its journal", "inject=read:signal=SIGSTOP:when=2", false},
  };
  const std::string first_kylix = sandbox_.kylix(), second_kylix = path("kylix-of-a-longer-name");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness::write_file(settings(), before_);
    unlink(desktop_entry().c_str());
    const std::string log = path("first.strace");
    unlink(log.c_str());
    harness::Child first(without_locks(1, first_kylix, {"-e", c.stop}, log));
    first.write_input("");
    ASSERT_TRUE(harness::wait_until_stopped(log, first.pid())) << "the first run never stopped";
    const pid_t first_program = harness::traced_program(first.pid());
    ASSERT_GT(first_program, 0);
    const Outcome second = harness::run(without_locks(2, second_kylix));
    ASSERT_EQ(kill(first_program, SIGCONT), 0);
    const Outcome first_outcome = first.wait();

    const Outcome& succeeded = c.first_succeeds ? first_outcome : second;
    const Outcome& ended = c.first_succeeds ? second : first_outcome;
    EXPECT_EQ(succeeded.out, harness::kSuccess) << succeeded;
    EXPECT_EQ(succeeded.exit_status, 0) << succeeded;
    EXPECT_EQ(ended.err, refused(ended)) << ended;
    EXPECT_EQ(ended.exit_status, 1) << ended;
    EXPECT_EQ(harness::read_file(settings()),
              harness::settings_text(before_, (c.first_succeeds ? first_kylix : second_kylix) + "/bin/resbind"));
    EXPECT_FALSE(harness::path_exists(journal()));
  }
}

}  // namespace
