// Where errors stop. An error travels from the statement that raised it to
// one of two boundaries: the run's own, which reports it and ends the
// process, and that of a step whose failures are tolerated, which discards
// it. Both take the error up, so that keyboard signals count again (they
// are ignored while an error is on its way). On its way an error may pass
// clean-ups (OnError), which put things back and let it go on.
//
// A processor fault that strikes where no error can be thrown ends the run
// where it stands (base/signal_hooks.h), as does one that meets code that
// may not throw on its way (setup/ending.h). The clean-ups it would have
// met are open then: each scope joins a chain when it starts and leaves it
// when it ends, and the end runs those still in it.
#pragma once

#include <atomic>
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

// A clean-up whose scope is open, in the chain of the open ones, the
// innermost first. Scopes end in the order opposite to their start, so the
// chain is a stack. A signal handler may look at it at any instruction:
// each change is a single store, fenced from the ones around it.
class OpenCleanup {
 public:
  OpenCleanup(const OpenCleanup&) = delete;
  OpenCleanup& operator=(const OpenCleanup&) = delete;

  // Runs the clean-up of every scope still open, the innermost first, for
  // an error that cannot travel past them. One that was running when the
  // error came runs again from its start: each puts things back as they
  // were, whatever it had done before.
  static void run_all() {
    while (OpenCleanup* innermost = innermost_) {
      innermost->run();
      innermost->leave();
    }
  }

 protected:
  OpenCleanup() = default;
  ~OpenCleanup() = default;

  // Joins the chain, once the clean-up can run.
  void join() {
    outer_ = innermost_;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    innermost_ = this;
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  // Leaves it, once the clean-up has run or is no longer needed.
  void leave() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (innermost_ == this) innermost_ = outer_;
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  virtual void run() = 0;  // raises nothing

 private:
  inline static OpenCleanup* volatile innermost_ = nullptr;
  OpenCleanup* outer_ = nullptr;
};

// Runs `cleanup` when the scope is left by an error, not when it ends as it
// should. An error that the clean-up raises itself is dropped: the first one
// goes on.
template <class Cleanup>
class OnError : private OpenCleanup {
 public:
  explicit OnError(Cleanup cleanup) : cleanup_(std::move(cleanup)) { join(); }
  ~OnError() {
    if (std::uncaught_exceptions() > errors_) run();
    leave();
  }

 private:
  void run() override {
    try {
      cleanup_();
    } catch (...) {
    }
  }

  Cleanup cleanup_;
  int errors_ = std::uncaught_exceptions();
};

}  // namespace setupvt
