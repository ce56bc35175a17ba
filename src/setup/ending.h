// The end of the process, after the run or after its failure report.
#pragma once

#include "base/errors.h"

namespace setupvt {

// Removes the signal hooks; for an error made from a signal, sends that
// signal to the process, which ends by it unless it was ignored at the
// start; then exits with `status`.
[[noreturn]] void end_process(int status, const Exception* error = nullptr);

// The outlet of every error that the run does not catch: the failure
// report, then the end with status 1. Once an end is under way, an error
// raised on its way (a fault in the report's own calls) ends the process as
// that end would, without a second report.
[[noreturn]] void report_and_end(const Exception& error);

// The end of an error that cannot travel on, where it stands: the
// clean-ups still open on its way run first (base/error_boundary.h), then
// its end is report_and_end's. Once an end is under way, it goes on
// instead: a fault in a clean-up ends the process as the first error
// would. The outlet of the signal hooks, and the end std::terminate comes
// to (below).
[[noreturn]] void end_where_it_stands(const Exception& error);

// Set first in main: the end of an error that cannot travel on, which the
// C++ run-time hands to std::terminate.
//
// - A processor fault in the program's own code is thrown from there
//   (base/signal_hooks.h). Where its way out meets code that may not throw
//   (a destructor, a noexcept function), the run-time finds no way on and
//   calls std::terminate with the error in flight. That error is reported
//   and ends the process by its signal, as it would have at the end of its
//   way; the clean-ups still open on that way run first
//   (base/error_boundary.h). So it ends the desktop entry's step too,
//   which cannot discard what never reaches it.
// - Where it cannot make an exception object (memory has run out, its
//   emergency reserve with it), it calls std::terminate with no error in
//   flight: that end becomes the out-of-memory report and status 1.
//
// Sound, because the run-time calls std::terminate from within the throw:
// nothing returns to the faulting instruction, and nothing of the stack
// above the fault runs again. The compiler's tables are true for the
// program's own code, so the clean-ups that did run on the way were the
// right ones, and those that did not are still in the chain. The end does
// what the report of any error does: a report built without memory, the
// clean-ups (plain system calls, each catching what it raises), the end.
// Standard error gets the report alone: the run-time's own handler, which
// writes its words and aborts (SIGABRT), is kept for what is no error of
// the run.
void report_errors_that_cannot_travel();

}  // namespace setupvt
