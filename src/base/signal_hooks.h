// The signal hooks: SIGINT, SIGQUIT and the four processor fault signals
// become errors of the run.
//
// The handler does as little as it can. A keyboard signal is recorded, and
// raised as its error at the next interruption point of the run: every
// system call that may wait (through call_interruptibly) and the explicit
// points where the run asks for it (raise_if_pending). A signal that arrives
// while such a call waits, or just before it starts, abandons the call at
// once. A processor fault cannot wait for that: its error is thrown from the
// handler, at the faulting instruction (the program is built with
// -fnon-call-exceptions for it).
//
// While the hooks are in, SIGXFSZ is ignored too: a write past the file-size
// limit then fails with EFBIG, and each step handles that failure as any
// other failed write.
#pragma once

#include <sys/types.h>

namespace setupvt::signal_hooks {

// Installs the six hooks in their order, then ignores SIGXFSZ, saving the
// actions they replace. Raises Exception("sigaction-Aufruf fehlgeschlagen")
// when one is refused.
void install();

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
