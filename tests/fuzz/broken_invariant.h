// How a fuzz target reports a broken invariant: what was expected and what
// came, every byte visible, then abort() so that libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

// Printable ASCII as it is, every other byte as \xNN.
inline std::string shown(std::string_view bytes) {
  std::string text;
  for (const unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      text += static_cast<char>(c);
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      text += escape;
    }
  }
  return text;
}

[[noreturn]] inline void broken(const char* target, const char* what, std::string_view expected, std::string_view got) {
  std::fprintf(stderr, "%s: %s\n  expected (%zu bytes): %s\n  got (%zu bytes): %s\n", target, what, expected.size(),
               shown(expected).c_str(), got.size(), shown(got).c_str());
  std::abort();
}

}  // namespace fuzz
