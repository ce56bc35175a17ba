/*
 * Reads a captured failure report back into its parts and builds the text a test compares it with.
 * Parsing is the base: address_of takes one field of its result, and expected_report puts that
 * address into a newly built text, so the one part a test cannot predict comes from the output
 * itself. The I/O messages stand apart from this, in a table searched by code.
 */
#include "harness/report.h"

#include <regex>
#include <string>

namespace harness {
namespace {

// The texts of the I/O codes that have one, in UTF-8.
struct IoText {
  int code;
  const char* utf8;
};
constexpr IoText kIoTexts[] = {
    {2, "Datei nicht gefunden"},
    {3, "Ung\xC3\xBCltiger Dateiname"},
    {4,
     "Zu viele ge\xC3\xB6"
     "ffnete Dateien"},
    {5, "Dateizugriff verweigert"},
    {100, "Versuch hinter dem Dateiende zu lesen"},
    {101, "Zu wenig Speicherplatz"},
    {106, "Ung\xC3\xBCltige numerische Eingabe"},
};

// UTF-8 text as the C locale shows it: each character beyond ASCII as "?".
std::string in_c_locale(std::string_view utf8) {
  std::string shown;
  for (unsigned char c : utf8) {
    if (c < 0x80) {
      // The two bytes C3 BC thus give a single "?", and "Ung\xC3\xBCltige" becomes "Ung?ltige".
      shown += static_cast<char>(c);
    } else if (c >= 0xC0) {
      shown += '?';  // a lead byte; the continuation bytes (0x80-0xBF) go
    }
  }
  return shown;
}

}  // namespace

std::optional<Report> parse_report(std::string_view err) {
  static const std::regex kFirstLine("Exception ([A-Za-z]+) in Modul ([^\n]*) bei ([0-9A-F]{8})\\.\n");
  std::match_results<std::string_view::const_iterator> match;
  // match_continuous ties the match to the first byte, so output ahead of the report makes it no
  // report.
  if (!std::regex_search(err.begin(), err.end(), match, kFirstLine, std::regex_constants::match_continuous)) {
    return std::nullopt;
  }
  std::string_view rest = err.substr(static_cast<std::size_t>(match.length(0)));
  const std::size_t line_end = rest.find('\n');
  // The LF must be the last byte: for "Text.\n" line_end is 5 and the size 6. Anything after it,
  // even a second LF, is refused.
  const bool whole = line_end != std::string_view::npos && line_end + 1 == rest.size();
  // A missing LF is accepted only at exactly 1023 bytes; a shorter text without one is not a
  // report.
  const bool cut = line_end == std::string_view::npos && err.size() == kReportLimit;
  if (!whole && !cut) return std::nullopt;
  if (whole) rest.remove_suffix(1);
  return Report{match[1].str(), match[2].str(), match[3].str(), std::string(rest)};
}

std::string address_of(std::string_view err) {
  const std::optional<Report> report = parse_report(err);
  return report ? report->address : "";
}

std::string report_text(std::string_view class_name, std::string_view module, std::string_view address,
                        std::string_view message) {
  const bool period = !message.empty() && message.back() != '.';
  return "Exception " + std::string(class_name) + " in Modul " + std::string(module) + " bei " + std::string(address) +
         ".\n" + std::string(message) + (period ? "." : "") + "\n";
}

std::string expected_report(std::string_view class_name, std::string_view message, std::string_view err) {
  const std::string address = address_of(err);
  // The placeholder cannot match the address pattern, so the comparison fails with a readable
  // difference.
  return report_text(class_name, "setupVT", address.empty() ? "(8 upper-case hex digits)" : address, message);
}

std::string io_message(int code) {
  for (const IoText& text : kIoTexts) {
    if (text.code == code) return in_c_locale(text.utf8);
  }
  return "E/A-Fehler " + std::to_string(code);
}

}  // namespace harness
