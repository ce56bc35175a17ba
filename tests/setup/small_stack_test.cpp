// The program under a small stack limit (64 KiB, as `prlimit --stack=65536`
// gives it) with a small environment: the whole run, and the failure
// reports, a keyboard signal's on a real terminal included.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>

#include "harness/files.h"
#include "harness/process.h"
#include "harness/run_model.h"
#include "setup/report_fixture.h"

namespace setupvt_test {
namespace {

using harness::Invocation;
using harness::ModeledRun;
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
  const ModeledRun ran = harness::run_modeled(with_small_stack(sandbox.invocation()));
  EXPECT_EQ(ran.left, ran.model);
}

TEST(SmallStackTest, FailuresAreReported) {
  {
    SCOPED_TRACE("a directory named startVT");
    const Sandbox sandbox;
    const Invocation invocation = with_small_stack(sandbox.invocation());
    harness::make_dir(harness::one_run(invocation).start_script.path);
    const ModeledRun ran = harness::run_modeled(invocation);
    const std::string address = harness::address_of(ran.outcome.err);
    ASSERT_FALSE(address.empty()) << ran.outcome;
    EXPECT_EQ(ran.left,
              harness::ended_in(ran.model, harness::Step::kStartScript,
                                report_text("EInOutError", "setupVT", address, "E/A-Fehler 21."), ran.before));
  }
  {
    SCOPED_TRACE("Ctrl+C at the prompt");
    const std::string address = signal_address();
    ASSERT_FALSE(address.empty());
    const Sandbox sandbox;
    harness::TerminalSession session(with_small_stack(sandbox.invocation()));
    session.read_until(harness::kPrompt);
    session.type("\x03");
    const Outcome outcome = session.wait();
    EXPECT_EQ(outcome.err, report_text("EControlC", "setupVT", address, "Strg+C gedr?ckt.")) << outcome;
    EXPECT_EQ(outcome.signal, SIGINT) << outcome;
  }
}

}  // namespace
}  // namespace setupvt_test
