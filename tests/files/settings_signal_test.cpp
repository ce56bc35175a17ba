// Signals during the write-back, end to end: a signal that ends the process
// cannot cut a regular settings file (it takes effect once the text is
// whole), and Ctrl+C still stops a write-back that waits on a FIFO.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "files/settings_fixture.h"
#include "harness/emulation.h"
#include "harness/files.h"
#include "harness/process.h"
#include "harness/strace.h"

namespace {

using namespace settings_test;

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Waits (yielding) until the file at `path` is modified after `before`;
// false when the run ends first or the time a hung run is given passes.
bool wait_until_modified(const std::string& path, const timespec& before, pid_t pid) {
  const auto give_up = std::chrono::steady_clock::now() + harness::kHang;
  while (std::chrono::steady_clock::now() < give_up) {
    const struct stat now = status_of(path);
    if (!same_time(now.st_mtim, before)) return true;
    if (kill(pid, 0) != 0) return false;
    sched_yield();
  }
  return false;
}

class SettingsSignalTest : public SettingsFileTest {
 protected:
  // A run that `signal` ended once the settings file was written, with the
  // report `report` or none: the start script and the settings file the
  // model's, no desktop entry, no closing lines.
  static RunLeft ended_once_written(const ModeledRun& ran, int signal, const std::string& report) {
    return harness::ended_by_signal(ended_in(ran.model, Step::kDesktopEntry, report, ran.before), signal);
  }
};

// SIGHUP (the terminal closed) and SIGTERM are sent the moment the file's
// bytes begin to change (strace stops the run, SIGSTOP, as its first write
// returns, so that the change is still under way; the signal is sent while
// it is stopped, then SIGCONT): the process ends by that signal and the
// file holds its old bytes or the whole new text, nothing between.
TEST_F(SettingsSignalTest, HangUpOrTerminateDuringTheWriteBackLeavesTheFileWhole) {
  if (!harness::strace_path()) GTEST_SKIP() << "needs strace (package strace) to hold a write back";
  const std::string old_bytes = settings_without_options(24 * 1024 * 1024, resbind()).before;
  for (const int signal : {SIGHUP, SIGTERM, SIGHUP, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    unlink(desktop_entry().c_str());
    harness::write_file(settings(), old_bytes);
    const RunLeft model = harness::one_run(run_in_work()), before = harness::standing(model);
    const timespec written = status_of(settings()).st_mtim;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a coarse clock would hide the change
    const std::string log = path("run.strace");
    harness::Child run(harness::under_strace(
        run_in_work(), {"-e", "trace=pwrite64", "-e", "inject=pwrite64:signal=SIGSTOP:when=1"}, log));
    run.write_input("");
    const pid_t program = harness::stopped_program(log, run.pid());
    ASSERT_GT(program, 0) << run.wait();
    ASSERT_TRUE(wait_until_modified(settings(), written, program));
    ASSERT_EQ(kill(program, signal), 0);
    ASSERT_EQ(kill(program, SIGCONT), 0);
    const RunLeft left = harness::left_by(run.wait(), model);
    RunLeft wanted = harness::ended_by_signal(ended_in(model, Step::kDesktopEntry, "", before), signal);
    // The signal came while the bytes changed: the file holds its old bytes
    // or the whole new text, nothing between.
    if (left.settings == before.settings) wanted.settings = before.settings;
    EXPECT_EQ(left, wanted);
  }
}

// Every other signal whose action ends the process, sent by strace as the
// write begins: the process ends by it once the file holds the whole new
// text, cut to its size where it is shorter. Among them the two that the C
// library keeps for itself (32 and 33) and those of faults the process did
// not make (SIGTRAP, SIGSYS).
TEST_F(SettingsSignalTest, EveryOtherEndingSignalWaitsUntilTheFileIsWhole) {
  const std::string strace = "/usr/bin/strace";
  if (access(strace.c_str(), X_OK) != 0) GTEST_SKIP() << "needs strace (package strace) to send a signal at a write";
  // The normal form of a file with comments, and a file already in normal
  // form whose value gets longer or shorter, so that the rest of it moves.
  const std::string loaded_whole = settings_without_options(1024 * 1024, resbind()).before;
  const std::string rest = loaded_whole.substr(loaded_whole.find("[Recent]"));
  const std::string longer = "[Options]\nResbindLocation=/old/bin/resbind\n\n" + rest;
  const std::string shorter = "[Options]\nResbindLocation=/" + std::string(300, 'o') + "/bin/resbind\n\n" + rest;
  for (const int signal : {SIGTRAP, SIGSYS, 32, 33, SIGUSR1, SIGALRM}) {
    for (const auto& [name, before] : {std::pair<const char*, const std::string*>{"loaded whole", &loaded_whole},
                                       {"a longer value", &longer},
                                       {"a shorter value", &shorter}}) {
      SCOPED_TRACE("signal " + std::to_string(signal) + ", " + name);
      if (harness::program_is_emulated() && (signal == 32 || signal == 33)) continue;  // kSignalKeptByTheEmulator
      unlink(desktop_entry().c_str());
      harness::write_file(settings(), *before);
      Invocation invocation = run_in_work();
      invocation.program = strace;
      invocation.args = {"-qq",
                         "-o",
                         harness::unread_log(),
                         "-e",
                         "trace=pwrite64",
                         "-e",
                         "inject=pwrite64:signal=" + std::to_string(signal) + ":when=1",
                         path("vt/setupVT")};
      invocation.limits = {{RLIMIT_CORE, 0}};
      const ModeledRun ran = run_modeled(run_in_work(), invocation);
      RunLeft wanted = ended_once_written(ran, signal, "");
      // strace ends as the program did: by the same signal, or, where that
      // cannot end strace itself (32 and 33, which its C library keeps), with
      // status 128 + the signal.
      if (ran.outcome.signal == 0) {
        wanted.signal = 0;
        wanted.exit_status = 128 + signal;
      }
      EXPECT_EQ(ran.left, wanted);
    }
  }
}

// No settings file before the run: a signal whose action ends the process,
// sent at any call between the create and the first write, waits until the
// new file holds its text. The run then ends by it, and never leaves an
// empty file behind. One that was ignored at the start stays ignored.
TEST_F(SettingsSignalTest, EndingSignalNeverLeavesANewFileEmpty) {
  std::string why;
  if (!harness::strace_path(&why)) GTEST_SKIP() << why;
  for (const int signal : {SIGTERM, SIGHUP, SIGUSR1}) {
    // (An i386 program seeks with _llseek.)
    for (const char* const call : {"flock", "lseek,_llseek", "read", "pwrite64"}) {
      for (const bool ignored : {false, true}) {
        SCOPED_TRACE(std::string(strsignal(signal)) + " at " + call + (ignored ? ", ignored at the start" : ""));
        for (const std::string& made : {settings(), desktop_entry()}) unlink(made.c_str());
        // Only the calls on the settings file count (-P), by its whole path
        // or by the name that root's walk opens in its directory.
        Invocation invocation = harness::under_strace(
            run_in_work(), {"-P", settings(), "-P", name_of(settings()), "-e",
                            std::string("inject=") + call + ":signal=" + std::to_string(signal) + ":when=1"});
        if (ignored) invocation.ignored_signals = {signal};
        const ModeledRun ran = run_modeled(run_in_work(), invocation);
        if (ignored) {
          expect_success(ran);
        } else {
          EXPECT_EQ(ran.left, ended_once_written(ran, signal, ""));
        }
      }
    }
  }
}

// Ctrl+C that arrives while the settings file is written (strace sends
// SIGINT at the first write to it) waits until the file is whole, then ends
// the run with its report and by SIGINT: no closing lines, no desktop entry.
// A new file, one loaded whole, and one in normal form whose value changes
// length, so that the rest of it moves.
TEST_F(SettingsSignalTest, CtrlCWhileTheFileIsWrittenEndsTheRunOnceTheFileIsWhole) {
  std::string why;
  if (!harness::strace_path(&why)) GTEST_SKIP() << why;
  const std::string rest = "[Recent]\nFile=/home/user/a.txt\n\n";
  const struct {
    const char* name;
    std::optional<std::string> before;
  } cases[] = {
      {"a new file", std::nullopt},
      {"a file loaded whole", "; mine\r\n" + rest + "[Options]\r\nResbindLocation = /old\r\n"},
      {"a file in normal form", "[Options]\nResbindLocation=/old\n\n" + rest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(settings().c_str());
    if (c.before) harness::write_file(settings(), *c.before);
    const ModeledRun ran =
        run_modeled(run_in_work(), harness::under_strace(run_in_work(), {"-P", settings(), "-e", "trace=pwrite64", "-e",
                                                                         "inject=pwrite64:signal=SIGINT:when=1"}));
    EXPECT_EQ(ran.left, ended_once_written(ran, SIGINT, control_c_report(ran.outcome)));
  }
}

// The FIFO's buffer is full and nobody drains it, so the write-back waits
// in its write until Ctrl+C; what the FIFO held stays.
TEST_F(SettingsSignalTest, CtrlCWhileTheWriteBackWaitsOnAFifoIsReported) {
  const std::string& fifo = settings();
  harness::make_fifo(fifo);
  const int held = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(held, 0) << std::strerror(errno);
  const int capacity = fcntl(held, F_SETPIPE_SZ, 4096);
  ASSERT_GT(capacity, 0) << std::strerror(errno);
  const std::string filling(static_cast<std::size_t>(capacity), 'f');
  ASSERT_EQ(write(held, filling.data(), filling.size()), capacity);

  const Invocation modeled = run_in_work();
  const RunLeft model = harness::one_run(modeled), before = harness::standing(model);
  Invocation invocation = modeled;
  invocation.input.clear();
  harness::TerminalSession session(invocation);
  session.read_until(harness::kPrompt);
  session.type(modeled.input);
  // Blocked in the write to the full pipe.
  const std::string wchan = "/proc/" + std::to_string(session.pid()) + "/wchan";
  const auto give_up = std::chrono::steady_clock::now() + harness::kHang;
  std::string waits_in;
  while (waits_in.find("pipe_write") == std::string::npos && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    waits_in = harness::read_file(wchan).value_or("");
  }
  ASSERT_NE(waits_in.find("pipe_write"), std::string::npos) << waits_in;
  session.type("\x03");
  const Outcome outcome = session.wait();
  RunLeft wanted =
      harness::ended_by_signal(ended_in(model, Step::kSettings, control_c_report(outcome), before), SIGINT);
  // The terminal shows the answer typed and the key.
  wanted.out = harness::on_screen(wanted.out + modeled.input) + "^C";
  EXPECT_EQ(harness::left_by(outcome, model), wanted);
  std::string left(filling.size() + 1, '\0');
  EXPECT_EQ(read(held, left.data(), left.size()), capacity);
  left.resize(filling.size());
  EXPECT_EQ(left, filling);
  close(held);
}

}  // namespace
