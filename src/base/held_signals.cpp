#include "base/held_signals.h"

#include <ctime>
#include <initializer_list>

namespace setupvt {

HeldSignals::HeldSignals() {
  sigset_t held;
  sigfillset(&held);
  for (const int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS}) sigdelset(&held, fault);
  sigprocmask(SIG_BLOCK, &held, &previous_);
}

HeldSignals::~HeldSignals() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

void HeldSignals::discard(int signal) {
  sigset_t pending;
  if (sigpending(&pending) != 0 || sigismember(&pending, signal) != 1) return;
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  const timespec now = {0, 0};
  static_cast<void>(sigtimedwait(&only, nullptr, &now));
}

}  // namespace setupvt
