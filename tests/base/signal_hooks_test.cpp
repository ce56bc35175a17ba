// The conversion of signals into errors, inside one process. The keyboard,
// the terminal and the ends of the process are tested end to end.
#include "base/signal_hooks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <regex>
#include <string>

#include "base/errors.h"
#include "base/failure_texts.h"
#include "base/held_signals.h"
#include "base/shown_address.h"
#include "base/system_calls.h"

namespace setupvt {
namespace {

class SignalHooks : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::setlocale(LC_ALL, "C");
    failure_texts::prepare();
  }
  void SetUp() override { signal_hooks::install(); }
  void TearDown() override { signal_hooks::uninstall(); }
};

// Runs `body`, which must raise; returns the error's class and message.
template <class Body>
std::string raised_by(Body body) {
  try {
    body();
  } catch (const Exception& error) {
    take_up_error();
    return std::string(error.class_name()) + ": " + std::string(error.message());
  }
  return "nothing raised";
}

// Faults on purpose; the undefined-behaviour checks must not catch them first.
[[gnu::noinline]] __attribute__((no_sanitize("undefined"))) int divide(volatile int a, volatile int b) {
  volatile int quotient = a / b;
  return quotient;
}

[[gnu::noinline]] __attribute__((no_sanitize("undefined"))) void store_through_null() {
  *static_cast<volatile int*>(nullptr) = 1;
}

TEST_F(SignalHooks, ProcessorFaultsBecomeErrorsWhereTheyHappen) {
  EXPECT_EQ(raised_by([] { divide(1, 0); }), "EDivByZero: Division durch Null");
  const std::string violation = raised_by([] { store_through_null(); });
  std::smatch match;
  ASSERT_TRUE(std::regex_match(violation, match,
                               std::regex("EAccessViolation: Zugriffsverletzung bei Adresse "
                                          "([0-9A-F]{8}) beim Zugriff auf Adresse 00000000")))
      << violation;
  // The faulting instruction, inside this program: shown as the report
  // shows the program's addresses.
  const CodeAddress store = shown_address(reinterpret_cast<CodeAddress>(&store_through_null));
  const CodeAddress instruction = std::stoull(match[1].str(), nullptr, 16);
  EXPECT_GE(instruction, store);
  EXPECT_LT(instruction, store + 256);  // the function is a few instructions long, sanitized too
  // Still hooked, and the faults left no signal blocked.
  EXPECT_EQ(raised_by([] { divide(2, 0); }), "EDivByZero: Division durch Null");
}

// An error raised where its signal arrives, inside a hold (held_signals.h),
// leaves the hold as it was, signals 32 and 33 included; the end of the hold
// puts back the mask from before.
TEST_F(SignalHooks, ErrorsRaisedInsideAHoldKeepItWhole) {
  const struct {
    const char* name;
    void (*body)();
  } cases[] = {
      {"a processor fault", [] { divide(1, 0); }},
      {"a signal that abandons a call",
       [] {
         signal_hooks::call_interruptibly(
             +[](const void*) -> long { return kill(getpid(), SIGSEGV); }, nullptr);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignalMask before = 0, held = 0, after_error = 0, after_hold = 0;
    ASSERT_EQ(change_signal_mask(SIG_SETMASK, nullptr, &before), 0);
    {
      const HeldSignals hold;
      ASSERT_EQ(change_signal_mask(SIG_SETMASK, nullptr, &held), 0);
      EXPECT_NE(raised_by(c.body), "nothing raised");
      ASSERT_EQ(change_signal_mask(SIG_SETMASK, nullptr, &after_error), 0);
    }
    ASSERT_EQ(change_signal_mask(SIG_SETMASK, nullptr, &after_hold), 0);
    EXPECT_EQ(held & 0x180000000u, 0x180000000u) << "signals 32 and 33 held";
    EXPECT_EQ(after_error, held) << std::hex << (held & ~after_error) << " let in";
    EXPECT_EQ(after_hold, before);
  }
}

TEST_F(SignalHooks, KeyboardSignalsWaitForAnInterruptionPoint) {
  ::raise(SIGQUIT);
  EXPECT_EQ(raised_by([] { signal_hooks::raise_if_pending(); }), "EQuit: Taste zum Verlassen gedr?ckt");
  EXPECT_EQ(raised_by([] { signal_hooks::raise_if_pending(); }), "nothing raised");
}

TEST_F(SignalHooks, SignalBeforeAWaitingCallAbandonsIt) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ::raise(SIGINT);  // nothing will ever arrive on the pipe
  char byte;
  EXPECT_EQ(raised_by([&] { system_calls::read(ends[0], &byte, 1); }), "EControlC: Strg+C gedr?ckt");
  close(ends[0]);
  close(ends[1]);
}

TEST_F(SignalHooks, SignalsOfTheSameErrorCarryOneAddress) {
  CodeAddress first = 0, second = 0;
  ::raise(SIGINT);
  try {
    signal_hooks::raise_if_pending();
  } catch (const Exception& e) {
    take_up_error();
    first = e.address();
  }
  ::raise(SIGQUIT);
  try {
    signal_hooks::raise_if_pending();
  } catch (const Exception& e) {
    take_up_error();
    second = e.address();
  }
  EXPECT_NE(first, 0u);
  EXPECT_EQ(first, second);
}

TEST_F(SignalHooks, RemovePutsBackWhatWasThere) {
  signal_hooks::uninstall();
  struct sigaction action;
  ASSERT_EQ(sigaction(SIGINT, nullptr, &action), 0);
  EXPECT_EQ(action.sa_handler, SIG_DFL);
  signal_hooks::install();
}

}  // namespace
}  // namespace setupvt
