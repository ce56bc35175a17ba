// The end of the process, after the run or after its failure report.
#pragma once

#include "base/errors.h"

namespace setupvt {

// Removes the signal hooks; for an error made from a signal, sends that
// signal to the process, which ends by it unless it was ignored at the
// start; then exits with `status`.
[[noreturn]] void end_process(int status, const Exception* error = nullptr);

// The outlet of every error that the run does not catch: the failure
// report, then the end with status 1.
[[noreturn]] void report_and_end(const Exception& error);

// Set first in main. Where the C++ run-time cannot make an exception object
// (memory has run out, its emergency reserve with it), it ends the process
// through std::terminate with no exception active: that end becomes the
// out-of-memory report and status 1. Any other call keeps the run-time's own
// handler.
void report_errors_that_cannot_be_made();

}  // namespace setupvt
