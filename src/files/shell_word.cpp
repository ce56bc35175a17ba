/*
 * Quotes a string for bash, leaving bare only words made wholly of plain ASCII characters.
 */
#include "files/shell_word.h"

#include <algorithm>
#include <cctype>

namespace setupvt {
namespace {

bool is_safe(unsigned char byte) {
  // isalnum() follows the locale, which may count such bytes as letters.
  if (byte >= 0x80) return false;
  return std::isalnum(byte) != 0 ||
         std::string_view("_@%+=:,./-").find(static_cast<char>(byte)) != std::string_view::npos;
}

}  // namespace

std::string shell_word(std::string_view text) {
  // all_of() holds for an empty range, but empty text needs '' to remain a word.
  if (!text.empty() &&
      std::all_of(text.begin(), text.end(), [](char c) { return is_safe(static_cast<unsigned char>(c)); })) {
    return std::string(text);
  }
  std::string word = "'";
  for (char c : text) {
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  word += '\'';
  return word;
}

}  // namespace setupvt
