// One writer at a time: runs of the built program on the same settings file
// at once, a lock held from outside as `flock Vorlanta.ini ...` holds it, the
// file replaced or created while a run waits, and Ctrl+C while it waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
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

// Whether /proc/locks shows process `pid` with a lock on the file
// `inode`: holding it, or, `waiting`, waiting for it (a line with "->").
bool lock_seen(pid_t pid, ino_t inode, bool waiting) {
  const std::string who = std::to_string(pid);
  const std::string which = ":" + std::to_string(inode);
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, advisory, mode, holder, file;
    fields >> number >> kind;
    const bool waiter = kind == "->";
    if (waiter) fields >> kind;
    fields >> advisory >> mode >> holder >> file;
    if (waiter == waiting && holder == who && file.size() > which.size() &&
        file.compare(file.size() - which.size(), which.size(), which) == 0) {
      return true;
    }
  }
  return false;
}

// True once `seen` holds; false when process `pid` ends first or it is not
// seen within the time a hung run is given.
bool seen_while_running(pid_t pid, const std::function<bool()>& seen) {
  const auto give_up = std::chrono::steady_clock::now() + harness::kHang;
  while (std::chrono::steady_clock::now() < give_up) {
    if (seen()) return true;
    if (has_ended(pid)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// True once process `pid` waits for a lock on the file `inode`.
bool waits_for_lock(pid_t pid, ino_t inode) {
  return seen_while_running(pid, [&] { return lock_seen(pid, inode, true); });
}

// True when process `pid` holds a lock on the file `inode` now.
bool holds_lock(pid_t pid, ino_t inode) { return lock_seen(pid, inode, false); }

void overwrite(int fd, const std::string& bytes) {
  if (ftruncate(fd, 0) != 0 || pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
    harness::throw_errno("overwrite");
}

class SettingsLockTest : public SettingsFileTest {
 protected:
  // Runs at once each get a current directory of their own, where each
  // writes its start script.
  std::string own_directory(int run) {
    const std::string directory = path("work" + std::to_string(run));
    if (!harness::path_exists(directory)) harness::make_dir(directory);
    return directory;
  }
  Invocation run_in_own_directory(int run) { return started(path("vt/setupVT"), own_directory(run)); }
  // What one of runs at once from directories of their own (their models
  // `models`) must have left, where it left `left`: its `model`, but for the
  // desktop entry they share, which holds the start script of whichever run
  // wrote it last, as that run's model has it.
  static RunLeft left_at_once(const std::vector<RunLeft>& models, const RunLeft& model, const RunLeft& left) {
    RunLeft wanted = model;
    for (const RunLeft& other : models) {
      if (left.desktop_entry == other.desktop_entry) wanted.desktop_entry = left.desktop_entry;
    }
    return wanted;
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
  const ModeledRun alone = run_modeled(run_in_work());
  const auto one_run_took = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(alone.left, alone.model);
  const std::optional<std::string> one_result = alone.left.settings.bytes;

  // Six runs, their starts spread over one run's time. Each alone would
  // leave what its model says; the later ones load what the earlier wrote,
  // which is the same text.
  constexpr int kRuns = 6;
  for (int trial = 0; trial < 4; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    harness::write_file(settings(), old_bytes);
    std::vector<RunLeft> models;
    for (int i = 0; i < kRuns; ++i) models.push_back(harness::one_run(run_in_own_directory(i)));
    std::vector<std::unique_ptr<harness::Child>> runs;
    for (int i = 0; i < kRuns; ++i) {
      if (i > 0) std::this_thread::sleep_for(one_run_took / kRuns);
      runs.push_back(std::make_unique<harness::Child>(run_in_own_directory(i)));
      runs.back()->write_input("");
    }
    std::vector<Outcome> outcomes;
    for (int i = 0; i < kRuns; ++i) outcomes.push_back(runs[i]->wait());
    for (int i = 0; i < kRuns; ++i) {
      const RunLeft left = harness::left_by(outcomes[i], models[i]);
      EXPECT_EQ(left, left_at_once(models, models[i], left)) << "run " << i;
    }
    ASSERT_EQ(harness::read_file(settings()), one_result);
  }
}

// The run's lock is exclusive: it waits for a reader's shared lock too.
TEST_F(SettingsLockTest, RunWaitsForAnOutsideLockAndLoadsTheChange) {
  const std::string changed = "[General]\r\nLanguage = de\r\n";
  for (const int operation : {LOCK_EX, LOCK_SH}) {
    SCOPED_TRACE(operation == LOCK_EX ? "flock" : "flock -s");
    harness::write_file(settings(), "[General]\nLanguage=en\n");
    const RunLeft model = harness::one_run(run_in_work());
    HeldLock lock(settings(), operation);
    harness::Child run(run_in_work());
    run.write_input("");
    ASSERT_TRUE(waits_for_lock(run.pid(), lock.inode()));
    overwrite(lock.fd(), changed);  // changed in place while the run waits
    lock.release();
    RunLeft wanted = model;
    // The run loads the text as it was changed.
    wanted.settings.bytes = harness::settings_text(changed, resbind());
    EXPECT_EQ(harness::left_by(run.wait(), model), wanted);
  }
}

// While the run waits for the lock, the file it opened leaves the path: an
// editor saves by writing a new file and renaming it over the old one, or
// the user removes it. The run loads what the path holds then, and where it
// holds nothing makes a new file.
TEST_F(SettingsLockTest, FileReplacedOrRemovedWhileTheRunWaitsIsLoadedAgain) {
  const struct {
    const char* name;
    std::optional<std::string> replacement;  // none: removed
    mode_t mode;                             // the file's after the run
  } cases[] = {
      {"replaced by a rename", "[New]\r\nkept = yes\r\n", 0640},
      {"removed", std::nullopt, 0666 & ~run_in_work().umask},  // a new file's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness::write_file(settings(), "[Old]\nkept=no\n");
    const RunLeft model = harness::one_run(run_in_work());
    HeldLock lock(settings());
    harness::Child run(run_in_work());
    run.write_input("");
    ASSERT_TRUE(waits_for_lock(run.pid(), lock.inode()));
    if (c.replacement) {
      const std::string saved = settings() + ".new";
      harness::write_file(saved, *c.replacement, 0640);
      ASSERT_EQ(rename(saved.c_str(), settings().c_str()), 0);
    } else {
      ASSERT_EQ(unlink(settings().c_str()), 0);
    }
    lock.release();
    RunLeft wanted = model;
    // The run loads what the path holds once it has the lock.
    wanted.settings.bytes = harness::settings_text(c.replacement.value_or(""), resbind());
    wanted.settings.mode = c.mode;
    EXPECT_EQ(harness::left_by(run.wait(), model), wanted);
    unlink(desktop_entry().c_str());
  }
}

// Another process that replaces the file each time the run has opened it
// does not keep the run loading for ever: after 32 loads it gives up with
// the file as that process left it.
TEST_F(SettingsLockTest, FileThatKeepsBeingReplacedEndsTheRunAfterThirtyTwoLoads) {
  const auto version = [](int number) { return "[S]\nversion=" + std::to_string(number) + "\n"; };
  harness::write_file(settings(), version(0));
  const RunLeft model = harness::one_run(run_in_work()), before = harness::standing(model);
  auto lock = std::make_unique<HeldLock>(settings());
  harness::Child run(run_in_work());
  run.write_input("");
  for (int number = 1; number <= 32; ++number) {
    SCOPED_TRACE("replacement " + std::to_string(number));
    ASSERT_TRUE(waits_for_lock(run.pid(), lock->inode()));
    const std::string next = directory_of(settings()) + "/next";
    harness::write_file(next, version(number));
    auto next_lock = std::make_unique<HeldLock>(next);
    ASSERT_EQ(rename(next.c_str(), settings().c_str()), 0);
    lock = std::move(next_lock);  // lets the run have the replaced file's lock
  }
  const Outcome outcome = run.wait();
  RunLeft wanted = ended_in(
      model, Step::kSettings,
      expected_report("EFOpenError", cannot_open(settings(), "Resource temporarily unavailable"), outcome.err), before);
  // The file as the last replacement left it.
  wanted.settings.bytes = version(32);
  EXPECT_EQ(harness::left_by(outcome, model), wanted);
}

TEST_F(SettingsLockTest, CtrlCWhileTheRunWaitsEndsItAndTouchesNothing) {
  const std::string old_bytes = "; mine\r\n[Options]\r\nResbindLocation=/old/bin/resbind\r\n";
  harness::write_file(settings(), old_bytes);
  const Invocation modeled = run_in_work();
  const RunLeft model = harness::one_run(modeled), before = harness::standing(model);
  HeldLock lock(settings());
  Invocation invocation = modeled;
  invocation.input.clear();
  harness::TerminalSession session(invocation);
  session.read_until(harness::kPrompt);
  session.type(modeled.input);
  ASSERT_TRUE(waits_for_lock(session.pid(), lock.inode()));
  session.type("\x03");
  const Outcome outcome = session.wait();
  RunLeft wanted =
      harness::ended_by_signal(ended_in(model, Step::kSettings, control_c_report(outcome), before), SIGINT);
  // The terminal shows the answer typed and the key.
  wanted.out = harness::on_screen(wanted.out + modeled.input) + "^C";
  EXPECT_EQ(harness::left_by(outcome, model), wanted);
}

TEST_F(SettingsLockTest, NewFileRacedByTwoRunsHoldsOneResult) {
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    unlink(settings().c_str());
    const std::vector<RunLeft> models = {harness::one_run(run_in_own_directory(1)),
                                         harness::one_run(run_in_own_directory(2))};
    harness::Child first(run_in_own_directory(1));
    harness::Child second(run_in_own_directory(2));
    first.write_input("");
    second.write_input("");
    const Outcome outcomes[] = {first.wait(), second.wait()};
    for (std::size_t i = 0; i < 2; ++i) {
      const RunLeft left = harness::left_by(outcomes[i], models[i]);
      ASSERT_EQ(left, left_at_once(models, models[i], left)) << "run " << i;
    }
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
    for (const std::string& made : {path("work/target.ini"), settings(), desktop_entry()}) unlink(made.c_str());
    harness::make_symlink("../work/target.ini", settings());
    const ModeledRun ran = run_modeled(run_in_work(), invocation);
    if (c.succeeds) {
      expect_success(ran);
    } else {
      RunLeft wanted = ended_in(ran.model, Step::kSettings,
                                expected_report("EWriteError", "Stream-Schreibfehler", ran.outcome.err), ran.before);
      // The target made through the link stays, empty.
      wanted.settings.bytes = "";
      wanted.settings.mode = ran.model.settings.mode;
      EXPECT_EQ(ran.left, wanted);
    }
    EXPECT_EQ(harness::read_file(path("work/target.ini")), ran.left.settings.bytes);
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
  } cases[] = {
      {"a new file", std::nullopt, false},
      {"a new file, the write fails", std::nullopt, true},
      {"an old file, the write fails", old_bytes, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(settings().c_str());
    unlink(desktop_entry().c_str());
    if (c.before) harness::write_file(settings(), *c.before);
    std::vector<std::string> options = {
        "-P", settings(), "-e", "trace=flock,pwrite64", "-e", "inject=flock:error=ENOLCK"};
    if (c.write_fails) options.insert(options.end(), {"-e", "inject=pwrite64:error=ENOSPC"});
    const ModeledRun ran = run_modeled(run_in_work(), harness::under_strace(run_in_work(), options));
    if (c.write_fails) {
      expect_ended_by(ran, "EWriteError", "Stream-Schreibfehler");
    } else {
      expect_success(ran);
    }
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
  std::vector<RunLeft> models = {harness::one_run(run_in_own_directory(1))};
  harness::Child first(harness::under_strace(
      run_in_own_directory(1), {"-e", "trace=pwrite64", "-e", "inject=pwrite64:signal=SIGSTOP:when=1"}, log));
  first.write_input("");
  const pid_t first_program = harness::stopped_program(log, first.pid());
  ASSERT_GT(first_program, 0) << "the first run never stopped";
  const ino_t target = inode_of(path("work/target.ini"));
  EXPECT_TRUE(holds_lock(first_program, target)) << "the first run wrote without its lock";
  harness::Invocation longer = run_in_own_directory(2);
  longer.input = path("kylix-of-a-longer-name") + "\n";
  models.push_back(harness::one_run(longer));
  harness::Child second(longer);
  second.write_input("");
  EXPECT_TRUE(waits_for_lock(second.pid(), target));
  ASSERT_EQ(kill(first_program, SIGCONT), 0);
  const Outcome first_outcome = first.wait();
  const Outcome second_outcome = second.wait();
  const RunLeft first_left = harness::left_by(first_outcome, models[0]);
  RunLeft first_wanted = left_at_once(models, models[0], first_left);
  // The second run loaded what the first wrote and wrote its own text.
  first_wanted.settings = models[1].settings;
  EXPECT_EQ(first_left, first_wanted);
  const RunLeft second_left = harness::left_by(second_outcome, models[1]);
  EXPECT_EQ(second_left, left_at_once(models, models[1], second_left));
  EXPECT_EQ(harness::read_file(path("work/target.ini")), models[1].settings.bytes);
  EXPECT_TRUE(S_ISLNK(status_of(settings()).st_mode));
}

// Ctrl+C that arrives between creating the new file and locking it: the
// file is the run's, still empty, and goes again; so it does in a directory
// of root's that a user may search and write but not read (mode 0733).
TEST_F(SettingsRaceTest, SignalBeforeTheLockLeavesNoFile) {
  for (const bool users_run : {false, true}) {
    SCOPED_TRACE(users_run ? "a user's run in a directory they may not read" : "root's run");
    if (users_run && geteuid() != 0) continue;  // needs root, to own a directory that another user runs in
    ASSERT_EQ(chmod(path("vt").c_str(), users_run ? 0733 : 0755), 0);
    Invocation invocation = run_in_work();
    invocation.unprivileged = users_run;
    unlink(harness::paths_of(invocation).start_script.c_str());  // root's, from the row before
    const ModeledRun ran = run_modeled(
        invocation,
        harness::under_strace(invocation, {"-e", "trace=flock", "-e", "inject=flock:signal=SIGINT:when=1"}));
    EXPECT_EQ(ran.left, harness::ended_by_signal(
                            ended_in(ran.model, Step::kSettings, control_c_report(ran.outcome), ran.before), SIGINT));
    EXPECT_FALSE(harness::path_exists(settings()));
  }
}

// Another process locks the new file in the moment between this run's
// making it and locking it (strace stops the run, SIGSTOP, as its exclusive
// create returns; flock(1) opens the file that is then there and locks it,
// and the run goes on, SIGCONT): the file is that process's. Ctrl+C while
// the run waits for the lock ends the run with its report, SIGTERM ends it
// by that signal (no signal is held back while the run waits for another's
// lock), and the file stays for the process that holds it.
TEST_F(SettingsRaceTest, NewFileThatAnotherProcessLockedFirstIsNeverRemoved) {
  const std::string flock_tool = "/usr/bin/flock";
  if (access(flock_tool.c_str(), X_OK) != 0) GTEST_SKIP() << "needs flock(1) (package util-linux)";
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    unlink(settings().c_str());
    const RunLeft model = harness::one_run(run_in_work()), before = harness::standing(model);
    // The create names the file by itself in its directory, where root's
    // walk has led, or by the whole path.
    const std::string log = path("run.strace");
    harness::Child run(harness::under_strace(run_in_work(),
                                             {"-P", name_of(settings()), "-P", settings(), "-e", "trace=openat", "-e",
                                              "inject=openat:signal=SIGSTOP:when=1"},
                                             log));
    run.write_input("");
    const pid_t program = harness::stopped_program(log, run.pid());
    ASSERT_GT(program, 0) << run.wait();
    Invocation holder;
    holder.program = flock_tool;
    holder.args = {settings(), "sleep", "1000"};
    harness::Child outside(holder);
    ASSERT_TRUE(seen_while_running(outside.pid(), [&] { return holds_lock(outside.pid(), inode_of(settings())); }))
        << "flock(1) never locked the new file";
    ASSERT_EQ(kill(program, SIGCONT), 0);
    ASSERT_TRUE(waits_for_lock(program, inode_of(settings())));
    kill(program, signal);
    const Outcome outcome = run.wait();
    RunLeft wanted = harness::ended_by_signal(
        ended_in(model, Step::kSettings, signal == SIGINT ? control_c_report(outcome) : "", before), signal);
    // The new file stays, empty, for the process that locked it.
    wanted.settings.bytes = "";
    wanted.settings.mode = model.settings.mode;
    EXPECT_EQ(harness::left_by(outcome, model), wanted);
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
    unlink(desktop_entry().c_str());
    const RunLeft model = harness::one_run(run_in_work()), before = harness::standing(model);
    // Stopped as its exclusive create returns, as above, while the winner
    // takes the lock.
    const std::string log = path("run.strace");
    std::vector<std::string> options = {"-P", name_of(settings()),     "-P", settings(),
                                        "-e", "trace=openat,pwrite64", "-e", "inject=openat:signal=SIGSTOP:when=1"};
    options.insert(options.end(), c.faults.begin(), c.faults.end());
    harness::Child run(harness::under_strace(run_in_work(), options, log));
    run.write_input("");
    const pid_t program = harness::stopped_program(log, run.pid());
    ASSERT_GT(program, 0) << run.wait();
    {
      HeldLock winner(settings());
      overwrite(winner.fd(), winners);
      ASSERT_EQ(kill(program, SIGCONT), 0);
      ASSERT_TRUE(waits_for_lock(program, winner.inode()));
    }
    const Outcome outcome = run.wait();
    RunLeft wanted = c.succeeds ? model
                                : ended_in(model, Step::kSettings,
                                           expected_report("EWriteError", "Stream-Schreibfehler", outcome.err), before);
    // The run loads the winner's text in the file that it made; a failed
    // write puts that text back.
    wanted.settings.bytes = c.succeeds ? harness::settings_text(winners, resbind()) : winners;
    wanted.settings.mode = model.settings.mode;
    EXPECT_EQ(harness::left_by(outcome, model), wanted);
  }
}

// Another process that ignores the lock writes into the new file after the
// run has read it empty (strace stops the run, SIGSTOP, as that read
// returns), and Ctrl+C comes before the run writes (sent while it is
// stopped, then SIGCONT): the file is that process's now and stays with its
// bytes. Where nobody wrote, the empty file is the run's and goes again.
TEST_F(SettingsRaceTest, NewFileWrittenByAnotherProcessAfterTheLoadIsNeverRemoved) {
  const std::string theirs = "[Mine]\nx=1\n\n";
  for (const bool written : {true, false}) {
    SCOPED_TRACE(written ? "another process wrote into it" : "nobody wrote into it");
    unlink(settings().c_str());
    const RunLeft model = harness::one_run(run_in_work()), before = harness::standing(model);
    const std::string log = path("run.strace");
    harness::Child run(harness::under_strace(
        run_in_work(),
        {"-P", settings(), "-e", "trace=read,pread64", "-e", "inject=read,pread64:signal=SIGSTOP:when=1"}, log));
    run.write_input("");
    const pid_t program = harness::stopped_program(log, run.pid());
    ASSERT_GT(program, 0) << run.wait();
    ASSERT_EQ(status_of(settings()).st_size, 0);
    if (written) harness::write_file(settings(), theirs, 0644);
    ASSERT_EQ(kill(program, SIGINT), 0);
    ASSERT_EQ(kill(program, SIGCONT), 0);
    const Outcome outcome = run.wait();
    RunLeft wanted =
        harness::ended_by_signal(ended_in(model, Step::kSettings, control_c_report(outcome), before), SIGINT);
    if (written) {  // the file is that process's, with its bytes
      wanted.settings.bytes = theirs;
      wanted.settings.mode = 0644;
    }
    EXPECT_EQ(harness::left_by(outcome, model), wanted);
    if (!written) {
      EXPECT_FALSE(harness::path_exists(settings()));
    }
  }
}

// The file is replaced by a rename once the run holds its lock and has
// found it at the path, in the moment between the run's two looks at its
// name in the directory that holds it: the walk there, and the check of
// what the name names (strace stops the run, SIGSTOP, as the first
// returns). The name no longer names the locked file, so the run loads
// again and changes the file that the path holds now.
TEST_F(SettingsRaceTest, FileReplacedBetweenTheLooksAtItsNameIsLoadedAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the program as another user";
  const std::string replacement = "[New]\nkept=yes\n\n";
  harness::write_file(settings(), "[Old]\nkept=no\n\n");
  harness::Sandbox::give_to_user(settings());
  ASSERT_EQ(chmod(path("vt").c_str(), 0777), 0);
  Invocation invocation = run_in_work();
  invocation.unprivileged = true;
  const RunLeft model = harness::one_run(invocation);
  // The looks are made relative to the directory, open: the first call on
  // it (an i386 program makes it with statx).
  const std::string directory = settings().substr(0, settings().rfind('/'));
  const std::string log = path("run.strace");
  harness::Child run(harness::under_strace(invocation,
                                           {"-P", directory, "-e", "trace=newfstatat,fstatat64,statx", "-e",
                                            "inject=newfstatat,fstatat64,statx:signal=SIGSTOP:when=1"},
                                           log));
  run.write_input("");
  const pid_t program = harness::stopped_program(log, run.pid());
  ASSERT_GT(program, 0) << run.wait();
  const std::string saved = path("vt/Vorlanta.ini.new");
  harness::write_file(saved, replacement, 0640);
  harness::Sandbox::give_to_user(saved);
  ASSERT_EQ(rename(saved.c_str(), settings().c_str()), 0);
  ASSERT_EQ(kill(program, SIGCONT), 0);
  RunLeft wanted = model;
  wanted.settings.bytes = harness::settings_text(replacement, resbind());
  wanted.settings.mode = 0640;
  EXPECT_EQ(harness::left_by(run.wait(), model), wanted);
}

// Another process that ignores the lock writes into the new file before
// the run reads it (strace stops the run, SIGSTOP, as it takes the lock),
// and SIGTERM comes while the run is stopped, then SIGCONT: once the run
// has read the file, it is that process's, nothing holds the signal back
// any longer, and the run ends by it before it writes. The file keeps that
// process's bytes.
TEST_F(SettingsRaceTest, NewFileWrittenByAnotherProcessBeforeTheLoadIsLeftToIt) {
  const std::string theirs = "[Mine]\nx=1\n\n";
  unlink(settings().c_str());
  const RunLeft model = harness::one_run(run_in_work()), before = harness::standing(model);
  const std::string log = path("run.strace");
  harness::Child run(harness::under_strace(
      run_in_work(), {"-P", settings(), "-e", "trace=flock", "-e", "inject=flock:signal=SIGSTOP:when=1"}, log));
  run.write_input("");
  const pid_t program = harness::stopped_program(log, run.pid());
  ASSERT_GT(program, 0) << run.wait();
  const int fd = open(settings().c_str(), O_WRONLY | O_CLOEXEC);  // in place: the run holds this file
  ASSERT_GE(fd, 0) << std::strerror(errno);
  overwrite(fd, theirs);
  close(fd);
  ASSERT_EQ(kill(program, SIGTERM), 0);
  ASSERT_EQ(kill(program, SIGCONT), 0);
  const Outcome outcome = run.wait();
  RunLeft wanted = harness::ended_by_signal(ended_in(model, Step::kSettings, "", before), SIGTERM);
  wanted.settings.bytes = theirs;
  wanted.settings.mode = model.settings.mode;
  EXPECT_EQ(harness::left_by(outcome, model), wanted);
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
  harness::write_file(path("work/setupVT"), built_program(), 0755);
  Invocation invocation = started("./setupVT", path("work"));
  const harness::RunPaths paths = harness::paths_of(invocation);
  // strace names a path that it must resolve on its standard error.
  const std::string settings = harness::reported_path(paths.settings);
  const std::string roots = path("roots.ini");
  const std::optional<std::string> program = harness::read_file("/bin/sleep");
  ASSERT_TRUE(program);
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
    unlink(paths.start_script.c_str());
    unlink(paths.desktop_entry.c_str());
    harness::write_file(roots, old_bytes, 0644);
    c.before();
    harness::Sandbox::give_to_user(settings);
    const struct stat settings_before = status_of(settings);
    Invocation busy;
    busy.program = settings;
    busy.args = {"30"};
    std::unique_ptr<harness::Child> running;
    if (!c.unprivileged) running = std::make_unique<harness::Child>(busy);

    invocation.unprivileged = c.unprivileged;
    const RunLeft model = harness::one_run(invocation), before = harness::standing(model);
    // The first lseek of the settings file, whatever else the process seeks
    // (an i386 program calls it _llseek; an emulator seeks files of its own).
    const std::string log = path("strace.log");
    harness::Child run(harness::under_strace(
        invocation, {"-P", settings, "-e", "trace=lseek,_llseek", "-e", "inject=lseek,_llseek:signal=SIGSTOP:when=1"},
        log));
    run.write_input("");
    const pid_t program = harness::stopped_program(log, run.pid());
    ASSERT_GT(program, 0) << run.wait();
    c.meanwhile();
    const harness::FileLeft swapped = harness::as_it_stands(model.settings);
    ASSERT_EQ(kill(program, SIGCONT), 0);
    const Outcome outcome = run.wait();

    RunLeft wanted = ended_in(model, Step::kSettings,
                              expected_report("EFCreateError", cannot_create(settings, c.reason), outcome.err), before);
    // Whatever the user put at the path stays as it was put.
    wanted.settings = swapped;
    EXPECT_EQ(harness::left_by(outcome, model), wanted);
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
  // A run from its own current directory, answering with `kylix`.
  Invocation answering(int run, const std::string& kylix) {
    Invocation invocation = run_in_own_directory(run);
    invocation.input = kylix + "\n";
    return invocation;
  }
  // That run under strace, whose flock of the file fails with ENOLCK and
  // which runs `more` besides; its log goes to `log`.
  Invocation without_locks(const Invocation& run, const std::vector<std::string>& more = {},
                           const std::string& log = "") const {
    std::vector<std::string> options = {
        "-P", settings(), "-P", directory_of(settings()), "-e", "inject=flock:error=ENOLCK"};
    options.insert(options.end(), more.begin(), more.end());
    return harness::under_strace(run, options, log);
  }
  // The run that the journal, found without a lock, ended.
  RunLeft refused(const RunLeft& model, const Outcome& outcome, const RunLeft& before) const {
    return ended_in(model, Step::kSettings,
                    expected_report("EFOpenError", cannot_open(journal(), "No locks available"), outcome.err), before);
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
  const std::optional<std::string> kept = harness::read_file(journal());
  ASSERT_TRUE(kept) << "no journal left";

  const Invocation first = answering(1, sandbox_.kylix());
  const ModeledRun ran = run_modeled(first, without_locks(first));
  EXPECT_EQ(ran.left, refused(ran.model, ran.outcome, ran.before));
  EXPECT_EQ(harness::read_file(journal()), kept);

  unlink(desktop_entry().c_str());
  const ModeledRun with_locks = run_modeled(run_in_work());
  RunLeft wanted = with_locks.model;
  // The journal is put back first: the change is made to the text the
  // killed run found.
  wanted.settings.bytes = harness::settings_text(before_, resbind());
  EXPECT_EQ(with_locks.left, wanted);
  EXPECT_FALSE(harness::path_exists(journal()));
}

// Without locks, where no journal can be made (a directory of root's that
// the user may not write, around root's file that the user may): the change
// is made without one, as where locks work. Only a journal that stands
// where the run would make its own ends the run.
TEST_F(SettingsWithoutLocksTest, ChangeWhereNoJournalCanBeMadeGoesOnWithoutOne) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to own a directory that another user runs in";
  harness::write_file(settings(), before_, 0666);
  ASSERT_EQ(chmod(path("vt").c_str(), 0755), 0);
  Invocation invocation = run_in_work();
  invocation.unprivileged = true;
  const ModeledRun ran = run_modeled(invocation, without_locks(invocation));
  EXPECT_EQ(ran.left, ran.model);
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
    const Invocation first_run = answering(1, first_kylix), second_run = answering(2, second_kylix);
    const RunLeft first_model = harness::one_run(first_run), first_before = harness::standing(first_model);
    harness::Child first(without_locks(first_run, {"-e", c.stop}, log));
    first.write_input("");
    const pid_t first_program = harness::stopped_program(log, first.pid());
    ASSERT_GT(first_program, 0) << "the first run never stopped";
    const ModeledRun second = run_modeled(second_run, without_locks(second_run));
    ASSERT_EQ(kill(first_program, SIGCONT), 0);
    const Outcome first_outcome = first.wait();
    const RunLeft first_left = harness::left_by(first_outcome, first_model);

    // The file holds the whole result of the run that said it succeeded.
    if (c.first_succeeds) {
      EXPECT_EQ(first_left, first_model);
      EXPECT_EQ(second.left, refused(second.model, second.outcome, second.before));
    } else {
      EXPECT_EQ(second.left, second.model);
      RunLeft first_wanted = refused(first_model, first_outcome, first_before);
      // The second run wrote its files while the first was held.
      first_wanted.settings = second.left.settings;
      first_wanted.desktop_entry = second.left.desktop_entry;
      EXPECT_EQ(first_left, first_wanted);
    }
    EXPECT_EQ(harness::read_file(settings()),
              harness::settings_text(before_, (c.first_succeeds ? first_kylix : second_kylix) + "/bin/resbind"));
    EXPECT_FALSE(harness::path_exists(journal()));
  }
}

}  // namespace
