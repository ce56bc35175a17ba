// Holding signals back while a file is changed in place, so that none of
// them can end the process between the first byte that changes and the last
// of the new bytes (or of the old ones put back). Every signal is held but SIGKILL and
// SIGSTOP, which cannot be, and the processor faults (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE), which the signal hooks turn into errors at once. A signal
// that arrives meanwhile takes effect when the hold ends: one whose action
// ends the process ends it then, with the file whole; a keyboard signal
// reaches its hook, to be raised at the next interruption point.
//
// A hold may let the keyboard signals in: they still become errors of the
// run at its interruption points, while every other signal waits.
//
// The hold takes in all 64 signals of the kernel, 32 and 33 too, which the C
// library keeps for itself: its sigfillset leaves them out, and its
// sigprocmask, like a siglongjmp that puts a saved mask back, drops them
// from every mask it sets. So the mask is set through change_signal_mask,
// and every change of it while a hold may be open must be.
#pragma once

#include <cstdint>

namespace setupvt {

// The signal mask as the kernel keeps it: bit n-1 for signal n.
using SignalMask = std::uint64_t;

// rt_sigprocmask(how, mask, old) on the kernel's mask, without the C
// library; `mask` or `old` may be null. 0, or -1 with errno.
int change_signal_mask(int how, const SignalMask* mask, SignalMask* old);

// Which signals a hold lets in: none that can be held, or the keyboard's
// (SIGINT, SIGQUIT), whose hooks turn them into errors of the run.
enum class LetIn { kNothing, kKeyboard };

class HeldSignals {
 public:
  explicit HeldSignals(LetIn let_in = LetIn::kNothing);
  ~HeldSignals();  // lets the held signals in
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  SignalMask previous_ = 0;
  bool held_ = false;
};

}  // namespace setupvt
