#include "base/held_signals.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace setupvt {
namespace {

constexpr SignalMask bit(int signal) { return SignalMask{1} << (signal - 1); }

constexpr SignalMask kHeld =
    ~(bit(SIGKILL) | bit(SIGSTOP) | bit(SIGSEGV) | bit(SIGBUS) | bit(SIGILL) | bit(SIGFPE));

}  // namespace

int change_signal_mask(int how, const SignalMask* mask, SignalMask* old) {
  // The kernel takes exactly its own mask's size; glibc's sigset_t is larger.
  return static_cast<int>(syscall(SYS_rt_sigprocmask, how, mask, old, sizeof(SignalMask)));
}

HeldSignals::HeldSignals() : held_(change_signal_mask(SIG_BLOCK, &kHeld, &previous_) == 0) {}

HeldSignals::~HeldSignals() {
  if (held_) change_signal_mask(SIG_SETMASK, &previous_, nullptr);
}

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
