#include "base/held_signals.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace setupvt {
namespace {

constexpr SignalMask bit(int signal) { return SignalMask{1} << (signal - 1); }

constexpr SignalMask kHeld = ~(bit(SIGKILL) | bit(SIGSTOP) | bit(SIGSEGV) | bit(SIGBUS) | bit(SIGILL) | bit(SIGFPE));
constexpr SignalMask kHeldButTheKeyboard = kHeld & ~(bit(SIGINT) | bit(SIGQUIT));

}  // namespace

int change_signal_mask(int how, const SignalMask* mask, SignalMask* old) {
  // The kernel takes exactly its own mask's size; glibc's sigset_t is larger.
  return static_cast<int>(syscall(SYS_rt_sigprocmask, how, mask, old, sizeof(SignalMask)));
}

HeldSignals::HeldSignals(LetIn let_in)
    : held_(change_signal_mask(SIG_BLOCK, let_in == LetIn::kKeyboard ? &kHeldButTheKeyboard : &kHeld, &previous_) ==
            0) {}

HeldSignals::~HeldSignals() {
  if (held_) change_signal_mask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace setupvt
