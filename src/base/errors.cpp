#include "base/errors.h"

#include "base/failure_texts.h"

namespace setupvt {

volatile std::sig_atomic_t g_error_in_flight = 0;

EInOutError::EInOutError(int code, CodeAddress address)
    : Exception(failure_texts::io_error_message(code), address), code_(code) {}

std::string_view EOutOfMemory::message() const {
  return failure_texts::out_of_memory_message();
}

CodeAddress position_here() { return SETUPVT_CALLER_ADDRESS(); }

void format_address(CodeAddress address, char (&out)[9]) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  auto value = static_cast<std::uint32_t>(address);
  for (int i = 7; i >= 0; --i) {
    out[i] = kDigits[value & 0xF];
    value >>= 4;
  }
  out[8] = '\0';
}

}  // namespace setupvt
