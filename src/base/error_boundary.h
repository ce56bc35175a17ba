// Where errors stop. An error travels from the statement that raised it to
// one of two boundaries: the run's own, which reports it and ends the
// process, and that of a step whose failures are tolerated, which discards
// it. Both take the error up, so that keyboard signals count again (they
// are ignored while an error is on its way). On its way an error may pass
// clean-ups (OnError), which put things back and let it go on.
#pragma once

#include <exception>
#include <utility>

#include "base/errors.h"
#include "base/signal_hooks.h"

namespace setupvt {

// Runs `run`; an error that leaves it is taken up and handed to `report`,
// which does not return.
template <class Run, class Report>
void reporting_errors(Run&& run, Report&& report) {
  try {
    run();
  } catch (const Exception& error) {
    take_up_error();
    report(error);
  }
}

// Runs a step whose failures are tolerated: whatever it raises, a keyboard
// signal that came during it included, is discarded without a word.
template <class Step>
void discarding_errors(Step&& step) {
  try {
    step();
    signal_hooks::raise_if_pending();  // a signal that came during the step belongs to it
  } catch (...) {
    take_up_error();
  }
}

// Runs `cleanup` when the scope is left by an error, not when it ends as it
// should. An error that the clean-up raises itself is dropped: the first one
// goes on.
template <class Cleanup>
class OnError {
 public:
  explicit OnError(Cleanup cleanup) : cleanup_(std::move(cleanup)) {}
  OnError(const OnError&) = delete;
  OnError& operator=(const OnError&) = delete;
  ~OnError() {
    if (std::uncaught_exceptions() <= errors_) return;
    try {
      cleanup_();
    } catch (...) {
    }
  }

 private:
  Cleanup cleanup_;
  int errors_ = std::uncaught_exceptions();
};

}  // namespace setupvt
