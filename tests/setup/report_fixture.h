// What the end-to-end tests of the failure report and of the keyboard share
// beyond the harness: the address every keyboard signal's report names, and
// whether a run ends by itself.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "harness/fd.h"
#include "harness/process.h"
#include "harness/report.h"
#include "harness/sandbox.h"
#include "harness/texts.h"

namespace setupvt_test {

using harness::kDialogue;
using harness::on_screen;
using harness::report_text;
using harness::Sandbox;

// True once process `pid` has ended (not reaped), false when it still runs
// after `timeout`. Lets a test see that the program ends by itself while its
// standard input stays open.
inline bool ends_by_itself(pid_t pid, std::chrono::milliseconds timeout = harness::kHang) {
  const harness::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) harness::throw_errno("pidfd_open");
  pollfd ready = {pidfd.get(), POLLIN, 0};
  int polled;
  do {
    polled = poll(&ready, 1, static_cast<int>(timeout.count()));
  } while (polled < 0 && errno == EINTR);
  return polled > 0;
}

// The address of the report of a SIGINT that comes while the program waits
// for the answer: one fixed position for every signal. Empty when the report
// does not have the program's form.
inline std::string signal_address() {
  const Sandbox sandbox;
  harness::Invocation invocation = sandbox.invocation("");
  harness::Child child(invocation);
  if (!harness::wait_until_reading_standard_input(child.pid())) return "";
  kill(child.pid(), SIGINT);
  return harness::address_of(child.wait().err);
}

}  // namespace setupvt_test
