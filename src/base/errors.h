// The errors of a run. A failure travels as an error object, thrown as a C++
// exception, from the statement that raised it to the one outlet in main()
// (or to the desktop-entry step, which discards whatever it raises). Every
// error carries its class name, its message and the code address at which it
// was raised; the failure report shows all three.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace setupvt {

using CodeAddress = std::uintptr_t;

class Exception {
 public:
  Exception(std::string message, CodeAddress address) : message_(std::move(message)), address_(address) {}
  virtual ~Exception() = default;

  virtual const char* class_name() const { return "Exception"; }
  virtual std::string_view message() const { return message_; }
  CodeAddress address() const { return address_; }

 private:
  std::string message_;
  CodeAddress address_;
};

#define SETUPVT_ERROR_CLASS(Name, Base)                       \
  class Name : public Base {                                  \
   public:                                                    \
    using Base::Base;                                         \
    const char* class_name() const override { return #Name; } \
  }

// A failed console or text-file statement; the code is the errno it left.
class EInOutError : public Exception {
 public:
  EInOutError(int code, CodeAddress address);
  const char* class_name() const override { return "EInOutError"; }
  int code() const { return code_; }

 private:
  int code_;
};

SETUPVT_ERROR_CLASS(EHeapException, Exception);

// A refused memory request. Copying it takes no memory: its message is the
// text prepared when the failure handling was armed.
class EOutOfMemory : public EHeapException {
 public:
  explicit EOutOfMemory(CodeAddress address) : EHeapException({}, address) {}
  const char* class_name() const override { return "EOutOfMemory"; }
  std::string_view message() const override;
};

// Base of the errors made from a hooked signal. `signal` is 0 for one that
// was not made from a signal.
class EExternal : public Exception {
 public:
  EExternal(std::string message, CodeAddress address, int signal)
      : Exception(std::move(message), address), signal_(signal) {}
  const char* class_name() const override { return "EExternal"; }
  int signal() const { return signal_; }

 private:
  int signal_;
};

SETUPVT_ERROR_CLASS(EControlC, EExternal);
SETUPVT_ERROR_CLASS(EQuit, EExternal);
SETUPVT_ERROR_CLASS(EAccessViolation, EExternal);
SETUPVT_ERROR_CLASS(EPrivilege, EExternal);
SETUPVT_ERROR_CLASS(EStackOverflow, EExternal);
SETUPVT_ERROR_CLASS(EIntError, EExternal);
SETUPVT_ERROR_CLASS(EDivByZero, EIntError);
SETUPVT_ERROR_CLASS(ERangeError, EIntError);
SETUPVT_ERROR_CLASS(EIntOverflow, EIntError);
SETUPVT_ERROR_CLASS(EMathError, EExternal);
SETUPVT_ERROR_CLASS(EInvalidOp, EMathError);
SETUPVT_ERROR_CLASS(EZeroDivide, EMathError);
SETUPVT_ERROR_CLASS(EOverflow, EMathError);
SETUPVT_ERROR_CLASS(EUnderflow, EMathError);

// The settings file's errors.
SETUPVT_ERROR_CLASS(EStreamError, Exception);
SETUPVT_ERROR_CLASS(EFileStreamError, EStreamError);
SETUPVT_ERROR_CLASS(EFOpenError, EFileStreamError);
SETUPVT_ERROR_CLASS(EFCreateError, EFileStreamError);
SETUPVT_ERROR_CLASS(EFilerError, EStreamError);
SETUPVT_ERROR_CLASS(EWriteError, EFilerError);
SETUPVT_ERROR_CLASS(EReadError, EFilerError);

#undef SETUPVT_ERROR_CLASS

// Set while an error is on its way and not yet taken up by the place that
// catches it; the signal handler ignores keyboard signals meanwhile.
extern volatile std::sig_atomic_t g_error_in_flight;

// Throws `error` as what it is. Every error of the run is raised here.
template <class Error>
[[noreturn]] void raise_error(Error&& error) {
  g_error_in_flight = 1;
  throw std::forward<Error>(error);
}

// Called by the place that catches an error: from now on it is handled.
inline void take_up_error() { g_error_in_flight = 0; }

// `address` as the report shows it, in upper-case hexadecimal digits with
// leading zeros: eight where it fits 32 bits, else sixteen, the whole of it.
// Returns the digits, which it writes into `out`.
using AddressDigits = char[16];
std::string_view format_address(CodeAddress address, AddressDigits& out);

// Inside a function: the code address right after the call of that
// function. The program is built with -fno-optimize-sibling-calls, so each
// call site has its own.
#define SETUPVT_CALLER_ADDRESS() (reinterpret_cast<::setupvt::CodeAddress>(__builtin_return_address(0)))

// The code address right after the call of this function: a fixed position
// in the function that calls it, where that function raises an error.
[[gnu::noinline]] CodeAddress position_here();

}  // namespace setupvt
