// The keyboard and the signals, end to end: the program on a real
// pseudo-terminal as on a user's console (session leader, the terminal its
// controlling terminal), Ctrl+C and Ctrl+\ typed at the prompt, and signals
// sent while the program waits inside a system call.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "harness/files.h"
#include "harness/process.h"
#include "harness/run_model.h"
#include "harness/strace.h"
#include "setup/report_fixture.h"

namespace setupvt_test {
namespace {

using harness::ended_in;
using harness::kPrompt;
using harness::ModeledRun;
using harness::Outcome;
using harness::RunLeft;

TEST(KeyboardTest, KeyAtThePromptIsReportedAtOnceAndEndsTheProcessByItsSignal) {
  const std::string address = signal_address();
  ASSERT_FALSE(address.empty());
  struct Case {
    const char* name;
    const char* key;
    const char* echo;
    const char* class_name;
    const char* message;
    int signal;
    bool ignored_at_start;
  } const cases[] = {
      {"Ctrl+C", "\x03", "^C", "EControlC", "Strg+C gedr?ckt.", SIGINT, false},
      {"Ctrl+\\", "\x1c", "^\\", "EQuit", "Taste zum Verlassen gedr?ckt.", SIGQUIT, false},
      {"Ctrl+C, SIGINT ignored at start", "\x03", "^C", "EControlC", "Strg+C gedr?ckt.", SIGINT, true},
      {"Ctrl+\\, SIGQUIT ignored at start", "\x1c", "^\\", "EQuit", "Taste zum Verlassen gedr?ckt.", SIGQUIT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Sandbox sandbox;
    const auto before = sandbox.entries();
    harness::Invocation invocation = sandbox.invocation();
    invocation.stderr_kind = harness::Stream::Terminal;
    invocation.limits = {{RLIMIT_CORE, 0}};
    if (c.ignored_at_start) invocation.ignored_signals = {c.signal};
    harness::TerminalSession session(invocation);
    session.read_until(kPrompt);
    session.type(c.key);
    const Outcome outcome = session.wait();
    // The report continues the prompt's line, right after the echoed key.
    EXPECT_EQ(outcome.out, on_screen(kDialogue + c.echo + report_text(c.class_name, "setupVT", address, c.message)))
        << outcome;
    EXPECT_EQ(outcome.signal, c.ignored_at_start ? 0 : c.signal) << outcome;
    EXPECT_EQ(outcome.exit_status, c.ignored_at_start ? 1 : -1) << outcome;
    EXPECT_EQ(sandbox.entries(), before);  // no file written, no core left
  }
}

// The key may come between the prompt and the start of the read; that moment
// is short, so the run is repeated.
TEST(KeyboardTest, CtrlCTypedAsSoonAsThePromptShowsIsNeverLost) {
  const std::string address = signal_address();
  ASSERT_FALSE(address.empty());
  const Sandbox sandbox;
  for (int attempt = 0; attempt < 50; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    harness::TerminalSession session(sandbox.invocation());
    session.read_until(kPrompt);
    session.type("\x03");
    const Outcome outcome = session.wait();
    ASSERT_EQ(outcome.signal, SIGINT) << outcome;
    ASSERT_EQ(outcome.err, report_text("EControlC", "setupVT", address, "Strg+C gedr?ckt.")) << outcome;
  }
}

// Ctrl+S stops the terminal's output, so the first closing line waits in its
// write until Ctrl+C comes; every file is written by then, or the desktop
// entry has failed and been skipped, which leaves Ctrl+C as it was.
TEST(KeyboardTest, CtrlCWhileAClosingLineWaitsIsReported) {
  const std::string address = signal_address();
  ASSERT_FALSE(address.empty());
  for (const bool desktop : {true, false}) {
    SCOPED_TRACE(desktop ? "every file written" : "no Desktop directory: the desktop entry failed");
    const Sandbox sandbox;
    if (!desktop) {
      ASSERT_EQ(rmdir(sandbox.desktop().c_str()), 0);
    }
    harness::Invocation invocation = sandbox.invocation();
    const std::string answer = invocation.input;
    const RunLeft model = harness::one_run(invocation);
    EXPECT_EQ(model.desktop_entry.mode, desktop ? std::optional<mode_t>(0755) : std::nullopt);
    harness::TerminalSession session(invocation);
    session.read_until(kPrompt);
    session.type("\x13" + answer);
    ASSERT_TRUE(harness::wait_until_blocked_in_syscall(session.pid(), SYS_write));
    session.type("\x03");
    const Outcome outcome = session.wait();
    RunLeft wanted = model;
    wanted.out = outcome.out;  // what the terminal showed around the stop is not this test's
    wanted.err = report_text("EControlC", "setupVT", address, "Strg+C gedr?ckt.");
    wanted.exit_status = -1;
    wanted.signal = SIGINT;
    EXPECT_EQ(harness::left_by(outcome, model), wanted);
  }
}

TEST(KeyboardTest, UnhookedSignalAtThePromptEndsTheProcessWithoutAReport) {
  for (int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    const Sandbox sandbox;
    const auto before = sandbox.entries();
    harness::TerminalSession session(sandbox.invocation());
    session.read_until(kPrompt);
    kill(session.pid(), signal);
    const Outcome outcome = session.wait();
    EXPECT_EQ(outcome.signal, signal) << outcome;
    EXPECT_EQ(outcome.out, on_screen(kDialogue)) << outcome;
    EXPECT_EQ(outcome.err, "") << outcome;
    EXPECT_EQ(sandbox.entries(), before);
  }
}

// Waits until process `pid`, a child of the test, has stopped; false when it
// ended instead. The stop stays to be seen by whoever waits for it next.
bool wait_until_stopped(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) harness::throw_errno("waitid");
  }
  return info.si_code == CLD_STOPPED;
}

// The signals are sent while the program waits in its read; several are sent
// while it is stopped (SIGSTOP), and come together once it goes on (SIGCONT):
// the first of them is reported, and no later one takes its place.
TEST(KeyboardTest, SignalWhileTheReadWaitsIsReportedWithoutAnyInput) {
  const std::string address = signal_address();
  ASSERT_FALSE(address.empty());
  struct Case {
    const char* name;
    std::vector<int> signals;
    const char* class_name;
    const char* message;
    int signal;  // the one that ends the process
  } const cases[] = {
      {"SIGINT", {SIGINT}, "EControlC", "Strg+C gedr?ckt.", SIGINT},
      {"SIGQUIT", {SIGQUIT}, "EQuit", "Taste zum Verlassen gedr?ckt.", SIGQUIT},
      {"SIGINT, then SIGQUIT, while stopped", {SIGINT, SIGQUIT}, "EControlC", "Strg+C gedr?ckt.", SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Sandbox sandbox;
    const auto before = sandbox.entries();
    harness::Invocation invocation = sandbox.invocation("");
    invocation.limits = {{RLIMIT_CORE, 0}};
    harness::Child child(invocation);
    ASSERT_TRUE(harness::wait_until_reading_standard_input(child.pid()));
    const bool stop = c.signals.size() > 1;
    if (stop) {
      kill(child.pid(), SIGSTOP);
      ASSERT_TRUE(wait_until_stopped(child.pid()));
    }
    for (const int signal : c.signals) kill(child.pid(), signal);
    if (stop) kill(child.pid(), SIGCONT);
    // Ends while its standard input is still open and empty.
    EXPECT_TRUE(ends_by_itself(child.pid()));
    const Outcome outcome = child.wait();
    EXPECT_EQ(outcome.out, kDialogue) << outcome;
    EXPECT_EQ(outcome.err, report_text(c.class_name, "setupVT", address, c.message)) << outcome;
    EXPECT_EQ(outcome.signal, c.signal) << outcome;
    EXPECT_EQ(sandbox.entries(), before);
  }
}

// A SIGSEGV sent while the program waits in the C library's read: the
// instruction address lies in the C library's code, which a 64-bit process
// has above 4 GiB, and the report shows it whole, in 16 digits.
TEST(KeyboardTest, AccessViolationShowsAnAddressAboveFourGiBWhole) {
  if (harness::program_is_32_bit()) GTEST_SKIP() << "an i386 program has no addresses above 4 GiB";
  const std::string address = signal_address();
  ASSERT_FALSE(address.empty());
  const Sandbox sandbox;
  harness::Invocation invocation = sandbox.invocation();
  invocation.input.clear();
  invocation.limits = {{RLIMIT_CORE, 0}};
  harness::Child child(invocation);
  ASSERT_TRUE(harness::wait_until_reading_standard_input(child.pid()));
  // The C library's code in the process's map.
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> libc_code;
  std::istringstream maps(harness::read_file("/proc/" + std::to_string(child.pid()) + "/maps").value_or(""));
  for (std::string line; std::getline(maps, line);) {
    unsigned long long begin = 0, end = 0;
    char permissions[5] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &begin, &end, permissions) == 3 && permissions[2] == 'x' &&
        std::regex_search(line, std::regex("/libc[.-][^/]*$"))) {
      libc_code.emplace_back(begin, end);
    }
  }
  ASSERT_FALSE(libc_code.empty());
  kill(child.pid(), SIGSEGV);
  const Outcome outcome = child.wait();

  std::smatch match;
  ASSERT_TRUE(std::regex_match(outcome.err, match,
                               std::regex("Exception EAccessViolation in Modul setupVT bei " + address +
                                          "\\.\nZugriffsverletzung bei Adresse ([0-9A-F]{16}) beim Zugriff auf "
                                          "Adresse 00000000\\.\n")))
      << outcome;
  const std::uintptr_t instruction = std::stoull(match[1].str(), nullptr, 16);
  EXPECT_GT(instruction, 0xFFFFFFFFu);
  bool in_libc = false;
  for (const auto& [begin, end] : libc_code) in_libc = in_libc || (instruction >= begin && instruction < end);
  EXPECT_TRUE(in_libc) << match[1];
  EXPECT_EQ(outcome.out, kDialogue) << outcome;
  EXPECT_EQ(outcome.signal, SIGSEGV) << outcome;
}

// A file of the run is a FIFO without a writer or reader, so the program
// waits in its open until the signal comes. The settings file's FIFO is one
// that the user may only read: one the user may write is opened read-write,
// which waits for nobody.
TEST(KeyboardTest, InterruptWhileAFileOpensIsReported) {
  const std::string address = signal_address();
  ASSERT_FALSE(address.empty());
  struct Case {
    const char* name;
    harness::FileLeft RunLeft::*fifo;
    harness::Step step;  // the one that the FIFO holds
    bool read_only;
  } const cases[] = {
      {"start script", &RunLeft::start_script, harness::Step::kStartScript, false},
      {"settings file", &RunLeft::settings, harness::Step::kSettings, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Sandbox sandbox;
    harness::Invocation invocation = sandbox.invocation();
    harness::make_fifo((harness::one_run(invocation).*c.fifo).path, c.read_only ? 0444 : 0644);
    if (c.read_only) {
      // Run by the unprivileged user, who may write the start script.
      Sandbox::give_to_user(sandbox.vt());
      invocation.unprivileged = true;
    }
    const RunLeft model = harness::one_run(invocation), before = harness::standing(model);
    auto expected_entries = sandbox.entries();
    if (c.step > harness::Step::kStartScript) expected_entries.insert(model.start_script.path);
    harness::Child child(invocation);
    child.write_input("");  // hands over the answer queued at the start
    ASSERT_TRUE(harness::wait_until_blocked_in_syscall(child.pid(), SYS_openat));
    kill(child.pid(), SIGINT);
    const Outcome outcome = child.wait();
    RunLeft wanted = ended_in(model, c.step, report_text("EControlC", "setupVT", address, "Strg+C gedr?ckt."), before);
    wanted.exit_status = -1;  // ended by the signal of its report
    wanted.signal = SIGINT;
    EXPECT_EQ(harness::left_by(outcome, model), wanted);
    EXPECT_EQ(sandbox.entries(), expected_entries);  // no desktop entry
  }
}

// Ctrl+C while the desktop entry opens (strace sends SIGINT as the run
// starts that open: root's run names the entry by itself in its directory)
// belongs to that step and is discarded with it: the run ends normally.
// (The entry is opened so that it never waits: a FIFO there no longer holds
// the run.)
TEST(KeyboardTest, InterruptWhileTheDesktopEntryOpensIsDiscarded) {
  std::string why;
  if (!harness::strace_path(&why)) GTEST_SKIP() << why;
  const Sandbox sandbox;
  const harness::Invocation invocation = sandbox.invocation();
  const std::string entry = harness::one_run(invocation).desktop_entry.path;
  const std::string entry_name = entry.substr(entry.rfind('/') + 1);
  const ModeledRun ran = harness::run_modeled(
      invocation, harness::under_strace(invocation, {"-P", entry_name, "-P", entry, "-e", "trace=openat", "-e",
                                                     "inject=openat:signal=SIGINT:when=1"}));
  RunLeft wanted = ran.model;
  // The step ends as soon as its file is open: the entry stays empty, its
  // mode the one it was created with.
  wanted.desktop_entry.bytes = "";
  wanted.desktop_entry.mode = 0666 & ~invocation.umask;
  EXPECT_EQ(ran.left, wanted);
}

// Ctrl+C that comes after the desktop entry's last interruption point,
// while its mode is set (strace sends SIGINT at the run's second fchmod, the
// entry's; the first is the start script's), belongs to that step and is
// discarded with it: the run ends normally.
TEST(KeyboardTest, InterruptAfterTheDesktopEntrysLastInterruptionPointIsDiscarded) {
  std::string why;
  if (!harness::strace_path(&why)) GTEST_SKIP() << why;
  const Sandbox sandbox;
  const harness::Invocation invocation = sandbox.invocation();
  const ModeledRun ran = harness::run_modeled(
      invocation,
      harness::under_strace(invocation, {"-e", "trace=fchmod", "-e", "inject=fchmod:signal=SIGINT:when=2"}));
  EXPECT_EQ(ran.left, ran.model);
}

}  // namespace
}  // namespace setupvt_test
