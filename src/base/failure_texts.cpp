/*
 * Turns German UTF-8 texts into the locale's code set through one shared converter. prepare()
 * opens it and fills the storage that the fixed messages are read from later; before that, fixed()
 * and the listed I/O codes give empty texts. Every conversion runs through convert_into(), which
 * writes into the caller's buffer, and convert() wraps it with a string of its own.
 */
#include "base/failure_texts.h"

#include <iconv.h>
#include <langinfo.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "base/message_template.h"

namespace setupvt::failure_texts {
namespace {

constexpr std::string_view kOutOfMemoryUtf8 = "Zu wenig Arbeitsspeicher";

// In the order of Fixed, whose values index both this table and g_fixed.
constexpr std::array<std::string_view, static_cast<std::size_t>(Fixed::kCount)> kFixedUtf8 = {
    "Strg+C gedrückt",
    "Taste zum Verlassen gedrückt",
    "Division durch Null",
    "Fehler bei Bereichsprüfung",
    "Integerüberlauf",
    "Privilegierte Anweisung",
    "Stack-Überlauf",
    "Ungültige Gleitkommaoperation",
    "Gleitkommadivision durch Null",
    "Gleitkommaüberlauf",
    "Gleitkommaunterlauf",
};

struct IoMessage {
  int code;
  std::string_view utf8;
};
constexpr std::array<IoMessage, 7> kIoMessagesUtf8 = {{
    {2, "Datei nicht gefunden"},
    {3, "Ungültiger Dateiname"},
    {4, "Zu viele geöffnete Dateien"},
    {5, "Dateizugriff verweigert"},
    {100, "Versuch hinter dem Dateiende zu lesen"},
    {101, "Zu wenig Speicherplatz"},
    {106, "Ungültige numerische Eingabe"},
}};

// The value iconv_open returns on failure, so "not yet opened" and "could not be opened" are
// handled alike.
iconv_t g_converter = reinterpret_cast<iconv_t>(-1);
// Until prepare() has converted it, the message stands as written (ASCII).
char g_out_of_memory[64] = "Zu wenig Arbeitsspeicher";
std::size_t g_out_of_memory_size = kOutOfMemoryUtf8.size();
std::array<std::string, kFixedUtf8.size()> g_fixed;
std::array<std::string, kIoMessagesUtf8.size()> g_io_messages;

// Length of the UTF-8 sequence that starts with `lead`, 1 for a stray byte.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

void prepare() {
  g_converter = iconv_open(nl_langinfo(CODESET), "UTF-8");
  g_out_of_memory_size = convert_into(kOutOfMemoryUtf8, g_out_of_memory, sizeof g_out_of_memory).size();
  for (std::size_t i = 0; i < kFixedUtf8.size(); ++i) g_fixed[i] = convert(kFixedUtf8[i]);
  for (std::size_t i = 0; i < kIoMessagesUtf8.size(); ++i) {
    g_io_messages[i] = convert(kIoMessagesUtf8[i].utf8);
  }
}

std::string_view convert_into(std::string_view utf8, char* out, std::size_t capacity) {
  const bool have_converter = g_converter != reinterpret_cast<iconv_t>(-1);
  // Returns the converter to its initial shift state, which an earlier text may have left changed.
  if (have_converter) iconv(g_converter, nullptr, nullptr, nullptr, nullptr);
  char* in = const_cast<char*>(utf8.data());
  std::size_t in_left = utf8.size();
  char* next = out;
  std::size_t out_left = capacity;
  while (in_left > 0 && out_left > 0) {
    // Even when it fails, iconv moves the pointers and counts past what it has converted, so the
    // code below deals only with the character it stopped at, and the loop then resumes behind it.
    if (have_converter && iconv(g_converter, &in, &in_left, &next, &out_left) != static_cast<std::size_t>(-1)) {
      break;
    }
    // The output is full: the text is cut here, not marked with "?".
    if (have_converter && errno == E2BIG) break;
    // A character the code set lacks (or, without a converter, any character
    // beyond ASCII) becomes "?". Without a converter ASCII passes unchanged.
    const auto lead = static_cast<unsigned char>(*in);
    // Skipping the whole sequence gives one "?" per character: "ü" is C3 BC, so skip is 2.
    std::size_t skip = sequence_length(lead);
    if (!have_converter && lead < 0x80) {
      *next = *in;
    } else {
      *next = '?';
    }
    ++next;
    --out_left;
    // A sequence cut off at the end of the text would otherwise make in_left wrap around.
    if (skip > in_left) skip = in_left;
    in += skip;
    in_left -= skip;
  }
  // Writes whatever a stateful code set needs to end in its initial state; for others it adds
  // nothing.
  if (have_converter) iconv(g_converter, nullptr, nullptr, &next, &out_left);
  return {out, static_cast<std::size_t>(next - out)};
}

std::string convert(std::string_view utf8) {
  // No character grows beyond four bytes in any code set iconv knows here
  // but for stateful ones; leave room for their shift sequences.
  std::string result(utf8.size() * 4 + 16, '\0');
  result.resize(convert_into(utf8, result.data(), result.size()).size());
  return result;
}

std::string io_error_message(int code) {
  for (std::size_t i = 0; i < kIoMessagesUtf8.size(); ++i) {
    // Both tables share the index. Code 2 gives its prepared text; 13 is not listed and gives
    // "E/A-Fehler 13".
    if (kIoMessagesUtf8[i].code == code) return g_io_messages[i];
  }
  char number[16];
  const int length = std::snprintf(number, sizeof number, "%d", code);
  return fill_template(convert("E/A-Fehler %d"), {{number, static_cast<std::size_t>(length)}});
}

std::string_view out_of_memory_message() { return {g_out_of_memory, g_out_of_memory_size}; }

std::string_view fixed(Fixed which) { return g_fixed[static_cast<std::size_t>(which)]; }

}  // namespace setupvt::failure_texts
