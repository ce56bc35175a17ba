#include "base/signal_hooks.h"

#include <setjmp.h>
#include <signal.h>
#include <ucontext.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/errors.h"
#include "base/failure_texts.h"
#include "base/held_signals.h"
#include "base/message_template.h"
#include "base/shown_address.h"

// Where the linker puts the program's code: from the start of its file to
// the end of its text.
extern "C" const char __executable_start[];
extern "C" const char etext[];

namespace setupvt::signal_hooks {
namespace {

using failure_texts::Fixed;

// What a signal becomes.
enum class Kind : int {
  kControlC,
  kQuit,
  kAccessViolation,
  kDivByZero,
  kRangeError,
  kIntOverflow,
  kPrivilege,
  kStackOverflow,
  kInvalidOp,
  kZeroDivide,
  kOverflow,
  kUnderflow,
};

struct Arrival {
  int signal;
  Kind kind;
  std::uintptr_t instruction;    // where the run was when it arrived
  std::uintptr_t fault_address;  // the memory a faulting access touched
};

struct Hook {
  int signal;
  struct sigaction previous;
  bool installed;
};

Hook g_hooks[] = {
    {SIGINT, {}, false}, {SIGFPE, {}, false}, {SIGSEGV, {}, false},
    {SIGILL, {}, false}, {SIGBUS, {}, false}, {SIGQUIT, {}, false},
};

// Not a hook: SIGXFSZ is ignored from arming on, so that a write past the
// file-size limit fails (EFBIG) as any failed write does, in the step that
// made it, instead of ending the process with a file cut short.
struct sigaction g_file_size_previous;
bool g_file_size_ignored = false;

// The one signal waiting to be raised. The handler fills it only while
// g_pending_signal is 0 and sets that last; the run copies it, then clears it.
volatile std::sig_atomic_t g_pending_signal = 0;
volatile Arrival g_pending = {};

volatile std::sig_atomic_t g_converting_stopped = 0;

// Open while a call that may wait runs; the handler then jumps back to the
// start of call_interruptibly, abandoning the call. The jump leaves the mask
// alone: call_interruptibly puts its own back (held_signals.h tells why not
// through siglongjmp).
volatile std::sig_atomic_t g_window_open = 0;
sigjmp_buf g_window;

#if defined(__x86_64__)
constexpr int kInstructionRegister = REG_RIP;
#elif defined(__i386__)
constexpr int kInstructionRegister = REG_EIP;
#endif

// The x86 trap number of a fault, or -1 where the context has none.
long trap_number([[maybe_unused]] const ucontext_t& context) {
#if defined(__x86_64__) || defined(__i386__)
  return static_cast<long>(context.uc_mcontext.gregs[REG_TRAPNO]);
#else
  return -1;
#endif
}

std::uintptr_t instruction_address([[maybe_unused]] const ucontext_t& context) {
#if defined(__x86_64__) || defined(__i386__)
  return static_cast<std::uintptr_t>(context.uc_mcontext.gregs[kInstructionRegister]);
#else
  return 0;
#endif
}

// True when the processor raised the fault signal at the instruction where
// the process stands: its siginfo code names a fault; or it is SI_KERNEL,
// as for a general-protection fault (x86 trap 13). Any other SI_KERNEL
// signal the kernel only sent (for a tracer, as a system call returns),
// with no fault behind it, as a process sends one with kill (code 0 or
// below).
bool raised_by_the_processor(const siginfo_t& info, const ucontext_t& context) {
  return info.si_code > 0 && (info.si_code != SI_KERNEL || trap_number(context) == 13);
}

// The kind of a fault signal. For one the processor raised, the siginfo code
// tells the floating-point and integer faults apart, and the x86 trap number
// those that share SIGSEGV or SIGBUS (bound range 5, overflow 4, stack
// segment 12). One only sent carries no fault and is told by its number
// alone.
Kind fault_kind(int signal, const siginfo_t& info, const ucontext_t& context) {
  const bool from_processor = raised_by_the_processor(info, context);
  const long trap = from_processor ? trap_number(context) : -1;
  switch (signal) {
    case SIGFPE:
      switch (from_processor ? info.si_code : 0) {
        case FPE_INTDIV:
          return Kind::kDivByZero;
        case FPE_INTOVF:
          return Kind::kIntOverflow;
        case FPE_FLTDIV:
          return Kind::kZeroDivide;
        case FPE_FLTOVF:
          return Kind::kOverflow;
        case FPE_FLTUND:
          return Kind::kUnderflow;
        default:
          return Kind::kInvalidOp;
      }
    case SIGILL:
      return Kind::kPrivilege;
    default:  // SIGSEGV, SIGBUS
      if (trap == 5) return Kind::kRangeError;
      if (trap == 4) return Kind::kIntOverflow;
      if (trap == 12) return Kind::kStackOverflow;
      return Kind::kAccessViolation;
  }
}

Arrival describe(int signal, const siginfo_t& info, const ucontext_t& context) {
  Arrival arrival{signal, Kind::kControlC, instruction_address(context), 0};
  if (signal == SIGINT) return arrival;
  if (signal == SIGQUIT) {
    arrival.kind = Kind::kQuit;
    return arrival;
  }
  arrival.kind = fault_kind(signal, info, context);
  if (raised_by_the_processor(info, context) && (signal == SIGSEGV || signal == SIGBUS)) {
    arrival.fault_address = reinterpret_cast<std::uintptr_t>(info.si_addr);
  }
  return arrival;
}

std::string access_violation_message(const Arrival& arrival) {
  AddressDigits instruction, fault;
  return fill_template(
      failure_texts::convert("Zugriffsverletzung bei Adresse %p beim Zugriff auf Adresse %p"),
      {format_address(shown_address(arrival.instruction), instruction), format_address(arrival.fault_address, fault)});
}

// Where a processor fault that cannot travel is ended (install()).
Outlet g_outlet = nullptr;

// `error` raised where the run was, or, `in_place`, handed to the outlet.
template <class Error>
[[noreturn]] void deliver(Error&& error, bool in_place) {
  if (in_place) {
    g_outlet(error);
    __builtin_unreachable();
  }
  raise_error(std::forward<Error>(error));
}

// The conversion routine: makes the error of a signal and raises it, or,
// `in_place`, ends it there. Every such error has the same address, a
// position in here.
[[noreturn]] void convert(const Arrival& arrival, bool in_place) {
  const CodeAddress here = position_here();
  const int signal = arrival.signal;
  auto text = [](Fixed which) { return std::string(failure_texts::fixed(which)); };
  switch (arrival.kind) {
    case Kind::kControlC:
      deliver(EControlC(text(Fixed::kControlC), here, signal), in_place);
    case Kind::kQuit:
      deliver(EQuit(text(Fixed::kQuit), here, signal), in_place);
    case Kind::kAccessViolation:
      deliver(EAccessViolation(access_violation_message(arrival), here, signal), in_place);
    case Kind::kDivByZero:
      deliver(EDivByZero(text(Fixed::kDivByZero), here, signal), in_place);
    case Kind::kRangeError:
      deliver(ERangeError(text(Fixed::kRangeError), here, signal), in_place);
    case Kind::kIntOverflow:
      deliver(EIntOverflow(text(Fixed::kIntOverflow), here, signal), in_place);
    case Kind::kPrivilege:
      deliver(EPrivilege(text(Fixed::kPrivilege), here, signal), in_place);
    case Kind::kStackOverflow:
      deliver(EStackOverflow(text(Fixed::kStackOverflow), here, signal), in_place);
    case Kind::kInvalidOp:
      deliver(EInvalidOp(text(Fixed::kInvalidOp), here, signal), in_place);
    case Kind::kZeroDivide:
      deliver(EZeroDivide(text(Fixed::kZeroDivide), here, signal), in_place);
    case Kind::kOverflow:
      deliver(EOverflow(text(Fixed::kOverflow), here, signal), in_place);
    case Kind::kUnderflow:
      deliver(EUnderflow(text(Fixed::kUnderflow), here, signal), in_place);
  }
  __builtin_unreachable();
}

// True when code at `instruction` was built to raise errors from any
// instruction: the program's own file (built with -fnon-call-exceptions),
// not the C library or another shared object.
bool in_the_programs_code(std::uintptr_t instruction) {
  return instruction >= reinterpret_cast<std::uintptr_t>(__executable_start) &&
         instruction < reinterpret_cast<std::uintptr_t>(etext);
}

void on_signal(int signal, siginfo_t* info, void* raw_context) {
  const int saved_errno = errno;
  const auto& context = *static_cast<const ucontext_t*>(raw_context);
  const bool keyboard = signal == SIGINT || signal == SIGQUIT;
  if (keyboard && (g_error_in_flight || g_converting_stopped)) return;

  const Arrival arrival = describe(signal, *info, context);
  if (!keyboard && raised_by_the_processor(*info, context)) {
    // A processor fault: returning would run the faulting instruction again.
    g_window_open = 0;
    g_error_in_flight = 1;
    // Struck outside the program's own code (in the C library, in another
    // shared object): no error can leave from there. The outlet runs the
    // clean-ups still open and ends the run, here, with the hooks' mask
    // held.
    if (!in_the_programs_code(arrival.instruction) && g_outlet != nullptr) convert(arrival, true);
    // Struck in the program's own code: raised there, through the signal
    // frame, with the interrupted mask.
    SignalMask interrupted;
    std::memcpy(&interrupted, &context.uc_sigmask, sizeof interrupted);  // the kernel's part of it
    change_signal_mask(SIG_SETMASK, &interrupted, nullptr);
    convert(arrival, false);
  }
  // A keyboard signal, or a fault signal only sent: it waits for the next
  // interruption point.
  if (g_pending_signal == 0) {
    g_pending.signal = arrival.signal;
    g_pending.kind = arrival.kind;
    g_pending.instruction = arrival.instruction;
    g_pending.fault_address = arrival.fault_address;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_pending_signal = signal;
  }
  if (g_window_open) {
    g_window_open = 0;
    siglongjmp(g_window, 1);
  }
  errno = saved_errno;
}

}  // namespace

void install(Outlet outlet) {
  g_outlet = outlet;
  for (Hook& hook : g_hooks) {
    struct sigaction action = {};
    action.sa_sigaction = on_signal;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGQUIT);
    if (sigaction(hook.signal, &action, &hook.previous) != 0) {
      raise_error(Exception(failure_texts::convert("sigaction-Aufruf fehlgeschlagen"), position_here()));
    }
    hook.installed = true;
  }
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGXFSZ, &ignore, &g_file_size_previous) != 0) {
    raise_error(Exception(failure_texts::convert("sigaction-Aufruf fehlgeschlagen"), position_here()));
  }
  g_file_size_ignored = true;
}

void uninstall() {
  for (Hook& hook : g_hooks) {
    if (!hook.installed) continue;
    struct sigaction current;
    if (sigaction(hook.signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
        current.sa_sigaction == on_signal) {
      sigaction(hook.signal, &hook.previous, nullptr);
    }
    hook.installed = false;
  }
  struct sigaction current;
  if (g_file_size_ignored && sigaction(SIGXFSZ, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
    sigaction(SIGXFSZ, &g_file_size_previous, nullptr);
  }
  g_file_size_ignored = false;
}

void raise_if_pending() {
  if (g_pending_signal == 0) return;
  const Arrival arrival{g_pending.signal, g_pending.kind, g_pending.instruction, g_pending.fault_address};
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_pending_signal = 0;
  convert(arrival, false);
}

void stop_converting() { g_converting_stopped = 1; }

long call_interruptibly(long (*call)(const void* args), const void* args) {
  SignalMask mask;
  change_signal_mask(SIG_SETMASK, nullptr, &mask);
  if (sigsetjmp(g_window, 0) != 0) {  // abandoned by a signal, in its handler's mask
    change_signal_mask(SIG_SETMASK, &mask, nullptr);
    raise_if_pending();
  }
  g_window_open = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (g_pending_signal != 0) {
    g_window_open = 0;
    raise_if_pending();
  }
  const long result = call(args);
  const int saved_errno = errno;
  g_window_open = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  raise_if_pending();
  errno = saved_errno;
  return result;
}

}  // namespace setupvt::signal_hooks
