// The pending I/O error and the I/O check. A console or text-file statement
// that fails leaves its errno as the pending I/O error; the I/O check that
// follows every such statement turns it into an EInOutError raised from that
// statement.
#pragma once

namespace setupvt {

// Records a failure of the statement under way (the first one counts).
void set_io_error(int code);

// Raises EInOutError when a failure is pending, resetting it to 0. The
// error's address is the one right after this call, so each statement that
// is checked has its own.
[[gnu::noinline]] void io_check();

}  // namespace setupvt
