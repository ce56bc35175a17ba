// Holding signals back while a file is rewritten in place, so that none of
// them can end the process between the truncation and the last byte of the
// new text (or of the old one put back). Every signal is held except the
// processor faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS), which
// cannot wait. A signal that arrives meanwhile takes effect when the hold
// ends: one whose default action ends the process ends it then, with the
// file whole; a keyboard signal reaches its hook, to be raised at the next
// interruption point.
#pragma once

#include <signal.h>

namespace setupvt {

class HeldSignals {
 public:
  HeldSignals();
  ~HeldSignals();  // lets the held signals in
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

  // Drops `signal` if it is pending, so that the end of the hold does not
  // deliver it (SIGXFSZ after a write stopped at the file-size limit).
  void discard(int signal);

 private:
  sigset_t previous_;
};

}  // namespace setupvt
