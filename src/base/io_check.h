// The pending I/O error, the I/O check, and the checked statements of the
// run that rest on them. A console or text-file operation that fails leaves
// its errno as the pending I/O error; the I/O check turns it into an
// EInOutError. A checked statement is one such operation followed by the
// I/O check, in one function marked SETUPVT_CHECKED_STATEMENT that ends with
// SETUPVT_IO_CHECK(): the error it raises carries the address right after
// the call of that statement, so that each statement of the run has an
// address of its own, the same every time. The function is never inlined,
// and the program is built so that no two calls share their return address
// (src/CMakeLists.txt).
#pragma once

#include "base/errors.h"

namespace setupvt {

// Records a failure of the statement under way (the first one counts).
void set_io_error(int code);

// Raises EInOutError at `address` when a failure is pending, resetting it
// to 0.
void io_check(CodeAddress address);

#define SETUPVT_CHECKED_STATEMENT [[gnu::noinline]]
#define SETUPVT_IO_CHECK() ::setupvt::io_check(SETUPVT_CALLER_ADDRESS())

}  // namespace setupvt
