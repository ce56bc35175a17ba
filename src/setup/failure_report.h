// The failure report: two lines on standard error that name the error's
// class, the program, the address at which it was raised and its message.
//
//   Exception <class> in Modul <module> bei <address>.
//   <message>[.]
#pragma once

#include <cstddef>
#include <string_view>

#include "base/errors.h"

namespace setupvt {

constexpr std::size_t kReportLimit = 1023;

// The report for these values, built into `out` and cut at kReportLimit
// bytes. Takes no memory.
std::string_view build_report(std::string_view class_name, std::string_view module, CodeAddress address,
                              std::string_view message, char (&out)[kReportLimit]);

// The module that holds `address`, as dladdr names it: the file name after
// its last "/", at most 4,095 bytes; "<unknown>" when dladdr knows none.
std::string_view module_name(CodeAddress address);

// Writes the report for `error` to descriptor 2, in one write whose result
// is not looked at. The module is the one that holds the error's address;
// the address is shown as base/shown_address.h tells.
void write_failure_report(const Exception& error);

}  // namespace setupvt
