// How the harness reports trouble: it throws harness::Error, which GoogleTest
// turns into a failure of the running test with the error's text.
#pragma once

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace harness {

// The harness could not do what a test asked: a system call failed, a child
// hung, text never appeared on a terminal.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws Error with "what: <strerror(errno)>".
[[noreturn]] inline void throw_errno(const std::string& what) { throw Error(what + ": " + std::strerror(errno)); }

// Bytes as a C-like quoted string for messages: "ab\r\n\x03".
inline std::string quoted(std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s = "\"";
  for (unsigned char c : bytes) {
    switch (c) {
      case '\n':
        s += "\\n";
        break;
      case '\r':
        s += "\\r";
        break;
      case '\t':
        s += "\\t";
        break;
      case '"':
        s += "\\\"";
        break;
      case '\\':
        s += "\\\\";
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          s += "\\x";
          s += kHex[c >> 4];
          s += kHex[c & 0xf];
        } else {
          s += static_cast<char>(c);
        }
    }
  }
  return s + "\"";
}

}  // namespace harness
