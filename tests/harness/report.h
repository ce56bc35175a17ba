// The failure report as tests read and expect it: two lines on standard
// error, "Exception <class> in Modul <module> bei <address>.\n<message>\n",
// the address in 8 upper-case hexadecimal digits, the whole cut at 1,023
// bytes. Also the messages of the I/O errors.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace harness {

inline constexpr std::size_t kReportLimit = 1023;

struct Report {
  std::string class_name, module, address;
  std::string message;  // the second line as shown, its final "." included
};

// The report that `err` is, whole or cut at kReportLimit bytes (then the
// message is what is left of it); nullopt when `err` is anything else.
std::optional<Report> parse_report(std::string_view err);

// The address of the report that `err` is; "" when it is none.
std::string address_of(std::string_view err);

// The report as it must read. A final "." is added to a message that has
// none, as the program does.
std::string report_text(std::string_view class_name, std::string_view module, std::string_view address,
                        std::string_view message);

// The report of module setupVT at the address that `err` shows, for a test
// that does not know the address in advance: `err` itself when it is this
// report, something else otherwise (a placeholder stands for the address
// where `err` has none). A report cut at kReportLimit bytes is compared
// whole: cut the result as well.
std::string expected_report(std::string_view class_name, std::string_view message, std::string_view err);

// The message of an EInOutError with I/O code `code` in the C locale's code
// set, where each letter beyond ASCII shows as "?": "Datei nicht gefunden"
// (2), ..., "E/A-Fehler <code>" for a code without a text of its own.
std::string io_message(int code);

}  // namespace harness
