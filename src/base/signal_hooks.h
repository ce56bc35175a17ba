// The signal hooks: SIGINT, SIGQUIT and the four processor fault signals
// become errors of the run.
//
// The handler does as little as it can. A keyboard signal is recorded, and
// raised as its error at the next interruption point of the run: every
// system call that may wait (through call_interruptibly) and the explicit
// points where the run asks for it (raise_if_pending). A signal that arrives
// while such a call waits, or just before it starts, abandons the call at
// once. So is a fault signal that was only sent, with no fault behind it:
// by a process (kill), or by the kernel as a system call returns (for a
// tracer: strace's -e inject). The process stands after a finished
// instruction then, and going on from there is sound.
//
// A processor fault cannot wait: returning to the faulting instruction
// would fault again. Where it struck decides its way on:
//
// - In the program's own file. Its code is built with -fnon-call-exceptions,
//   so the compiler's tables tell, for every instruction that may fault,
//   which clean-ups lie between it and the place that takes an error up.
//   The error is thrown from the handler, through the signal frame, as if
//   the faulting instruction had raised it, and travels as any error does:
//   to the report, or to the desktop entry's step, which discards it. Where
//   it meets code that may not throw (a destructor, a noexcept function),
//   the C++ run-time ends it through std::terminate (setup/ending.h). (The
//   C++ run-time linked into the file counts as its code: built for calls
//   that throw, its tables are true but for a fault inside its own
//   instructions, which only memory the run has already broken can give.)
// - Anywhere else: in the C library, or in another shared object. An error
//   could leave from there only through the program's call of that code,
//   and the C library declares most of its functions to throw nothing: for
//   the return address of such a call the tables tell nothing true. A throw
//   ends in std::terminate there, or runs the clean-ups of another stretch
//   of the caller (the destructor of an object it has not made yet). So
//   nothing is thrown. The handler hands the error to the outlet that
//   install() was given, which runs the clean-ups still open
//   (base/error_boundary.h, OpenCleanup), the innermost first: those that
//   the error would have met on its way out. It then writes the report and
//   ends the process by the signal, with the keyboard's signals held. It
//   never returns. Such an error is not discarded by the desktop entry's step.
//   (Should the fault have struck inside the allocator, whose memory is
//   broken then, the clean-ups may not get through; the report takes no
//   memory.)
//
// Either way the report is the error's, the end is by its signal, and the
// faulting instruction never runs again.
//
// While the hooks are in, SIGXFSZ is ignored too: a write past the file-size
// limit then fails with EFBIG, and each step handles that failure as any
// other failed write.
#pragma once

#include <sys/types.h>

namespace setupvt {
class Exception;
}

namespace setupvt::signal_hooks {

// Where a processor fault that cannot be thrown ends (the run's outlet,
// setup/ending.h): runs the clean-ups still open, reports the error and
// ends the process; never returns.
using Outlet = void (*)(const Exception& error);

// Installs the six hooks in their order, then ignores SIGXFSZ, saving the
// actions they replace. Raises Exception("sigaction-Aufruf fehlgeschlagen")
// when one is refused. Without an `outlet` every processor fault is thrown.
void install(Outlet outlet = nullptr);

// Puts the saved actions back, for each hook whose handler is still ours and
// for SIGXFSZ while it is still ignored.
void uninstall();

// An interruption point: raises the error of a signal that has arrived.
void raise_if_pending();

// From now on keyboard signals are ignored: the run is over and is being
// reported or ended. One that arrived before stays pending.
void stop_converting();

// Runs `call(args)` as an interruption point that a signal abandons even
// while the call waits. Returns what `call` returned, with its errno.
long call_interruptibly(long (*call)(const void* args), const void* args);

}  // namespace setupvt::signal_hooks
