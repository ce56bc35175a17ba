/*
 * Supplies the error members that rest on the prepared failure texts, and writes code addresses as
 * the fixed-width digits of a report.
 */
#include "base/errors.h"

#include "base/failure_texts.h"

namespace setupvt {

volatile std::sig_atomic_t g_error_in_flight = 0;

EInOutError::EInOutError(int code, CodeAddress address)
    : Exception(failure_texts::io_error_message(code), address), code_(code) {}

std::string_view EOutOfMemory::message() const { return failure_texts::out_of_memory_message(); }

CodeAddress position_here() { return SETUPVT_CALLER_ADDRESS(); }

std::string_view format_address(CodeAddress address, AddressDigits& out) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const std::uint64_t value = address;
  const int count = value > 0xFFFFFFFFu ? 16 : 8;
  // The lowest four bits go into the last place: 0x8049A2C takes count 8 and gives "08049A2C".
  for (int i = 0; i < count; ++i) out[count - 1 - i] = kDigits[(value >> (4 * i)) & 0xF];
  return {out, static_cast<std::size_t>(count)};
}

}  // namespace setupvt
