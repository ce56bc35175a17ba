// A processor fault in the program's own code, in a build of its failure
// handling made for the test (own_fault.cpp): thrown where it strikes, it
// travels as any error, and a step whose failures are discarded discards
// it. Where it strikes inside a destructor, which may not throw, the C++
// run-time ends it through std::terminate: the clean-ups still open on its
// way run, and it ends with its report and by its signal, never with the
// run-time's own words and SIGABRT, in such a step too.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <regex>
#include <string>

#include "harness/process.h"

namespace {

TEST(OwnFaultTest, FaultInsideADestructorEndsInItsReportAfterTheCleanUps) {
  const std::regex report(
      "Exception EAccessViolation in Modul own_fault bei [0-9A-F]{8}\\.\n"
      "Zugriffsverletzung bei Adresse [0-9A-F]{8} beim Zugriff auf Adresse 00000000\\.\n");
  for (const char* where : {"in-a-destructor", "discarded-destructor"}) {
    SCOPED_TRACE(where);
    harness::Invocation invocation;
    invocation.program = OWN_FAULT;
    invocation.args = {where};
    invocation.limits = {{RLIMIT_CORE, 0}};
    const harness::Outcome outcome = harness::run(invocation);
    EXPECT_TRUE(std::regex_match(outcome.err, report)) << outcome;
    EXPECT_EQ(outcome.out, "cleaned up\n") << outcome;
    EXPECT_EQ(outcome.signal, SIGSEGV) << outcome;
  }
}

TEST(OwnFaultTest, FaultThatCanTravelIsDiscardedByAStepThatDiscards) {
  harness::Invocation invocation;
  invocation.program = OWN_FAULT;
  invocation.args = {"discarded"};
  const harness::Outcome outcome = harness::run(invocation);
  EXPECT_EQ(outcome.err, "") << outcome;
  EXPECT_EQ(outcome.out, "went on\n") << outcome;
  EXPECT_EQ(outcome.exit_status, 0) << outcome;
}

}  // namespace
