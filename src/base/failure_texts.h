// The texts that failure reports carry, in the character encoding of the
// locale. They are written here in UTF-8 and converted with iconv to the code
// set that nl_langinfo(CODESET) names; a character that code set cannot
// represent becomes "?". The fixed messages are converted once, by prepare();
// the others each time they are used.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace setupvt::failure_texts {

// Opens the converter for the locale adopted at start and converts the fixed
// messages, the out-of-memory message first and without taking memory.
// Called once, when the failure handling is armed.
void prepare();

// `utf8` converted to the locale's code set.
std::string convert(std::string_view utf8);

// The same into `out` (at most `capacity` bytes), taking no memory: for the
// failure report, which must be written even when memory has run out.
std::string_view convert_into(std::string_view utf8, char* out, std::size_t capacity);

// The message of an EInOutError with this error code.
std::string io_error_message(int code);

// The message of a refused memory request; usable at any time.
std::string_view out_of_memory_message();

// The other fixed messages, as prepared.
enum class Fixed {
  kControlC,
  kQuit,
  kDivByZero,
  kRangeError,
  kIntOverflow,
  kPrivilege,
  kStackOverflow,
  kInvalidOp,
  kZeroDivide,
  kOverflow,
  kUnderflow,
  kCount,
};
std::string_view fixed(Fixed which);

}  // namespace setupvt::failure_texts
