// The program under a small stack limit (64 KiB, as `prlimit --stack=65536`
// gives it) with a small environment: the whole run, and the failure
// reports, a keyboard signal's on a real terminal included.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>

#include "harness/files.h"
#include "harness/process.h"
#include "setup/report_fixture.h"

namespace setupvt_test {
namespace {

using harness::Invocation;
using harness::Outcome;

// In bytes: 64 * 1024 = 65536, the same figure as in the `prlimit` command above.
constexpr rlim_t kStack = 64 * 1024;

Invocation with_small_stack(Invocation invocation) {
  // The assignment replaces the whole limits list, so a limit set earlier on the invocation is
  // lost. The zero core limit keeps a crash, such as a stack overflow, from leaving a core file.
  invocation.limits = {{RLIMIT_STACK, kStack}, {RLIMIT_CORE, 0}};
  return invocation;
}

TEST(SmallStackTest, WholeRunWritesEveryFile) {
  const Sandbox sandbox;
  const Outcome outcome = harness::run(with_small_stack(sandbox.invocation()));
  EXPECT_EQ(outcome.out, kDialogue + kClosingLines) << outcome;
  EXPECT_EQ(outcome.err, "") << outcome;
  EXPECT_EQ(outcome.exit_status, 0) << outcome;
  EXPECT_EQ(harness::file_mode(sandbox.start_script()), 0755u);
  EXPECT_EQ(harness::read_file(sandbox.settings_file()), harness::new_settings(sandbox.resbind()));
  EXPECT_EQ(harness::file_mode(sandbox.desktop_entry()), 0755u);
}

TEST(SmallStackTest, FailuresAreReported) {
  {
    SCOPED_TRACE("a directory named startVT");
    const Sandbox sandbox;
    // The directory occupies the script's path, so the program cannot open a regular file there
    // for writing.
    harness::make_dir(sandbox.start_script());
    const Outcome outcome = harness::run(with_small_stack(sandbox.invocation()));
    // The address comes from this run's own report, so the comparison below checks the text around
    // it, not its value.
    const std::string address = harness::address_of(outcome.err);
    ASSERT_FALSE(address.empty()) << outcome;
    EXPECT_EQ(outcome.err, report_text("EInOutError", "setupVT", address, "E/A-Fehler 21.")) << outcome;
    EXPECT_EQ(outcome.exit_status, 1) << outcome;
  }
  {
    SCOPED_TRACE("Ctrl+C at the prompt");
    // Here the expected address is obtained before the session starts, independently of its
    // output.
    const std::string address = signal_address();
    ASSERT_FALSE(address.empty());
    const Sandbox sandbox;
    harness::TerminalSession session(with_small_stack(sandbox.invocation()));
    // Typing only after the prompt appears ensures that the interrupt hits a program already
    // waiting for input.
    session.read_until(harness::kPrompt);
    session.type("\x03");
    const Outcome outcome = session.wait();
    EXPECT_EQ(outcome.err, report_text("EControlC", "setupVT", address, "Strg+C gedr?ckt.")) << outcome;
    // The program must die from SIGINT itself, not exit with a status.
    EXPECT_EQ(outcome.signal, SIGINT) << outcome;
  }
}

}  // namespace
}  // namespace setupvt_test
