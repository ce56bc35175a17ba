/*
 * Encodes the path in two passes whose order matters: quoting first, then the string escapes over
 * the quoted result, so that backslashes added by the first are doubled by the second.
 */
#include "files/exec_value.h"

namespace setupvt {
namespace {

constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

}  // namespace

std::string exec_value(std::string_view path) {
  std::string argument;
  // A percent sign alone does not call for quotes: /a%b becomes /a%%b.
  if (path.find_first_of(kReserved) == std::string_view::npos) {
    argument = path;
  } else {
    argument = '"';
    for (char c : path) {
      // For example, /a$b becomes "/a\$b" here and "/a\\$b" after the second pass.
      if (kEscapedInQuotes.find(c) != std::string_view::npos) argument += '\\';
      argument += c;
    }
    argument += '"';
  }
  std::string value;
  value.reserve(argument.size());
  for (char c : argument) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      case '%':
        value += "%%";
        break;
      default:
        value += c;
    }
  }
  return value;
}

}  // namespace setupvt
