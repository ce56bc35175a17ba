/*
 * Checks the text of a failure report by calling build_report and module_name inside the test
 * process, and compares whole strings, so a change in wording, digits or line ends shows up.
 */
#include "setup/failure_report.h"

#include <gtest/gtest.h>

#include <string>

namespace setupvt {
namespace {

// Copies the text into a string before returning, because the buffer it is built in lives only as
// long as this call.
std::string report(std::string_view class_name, std::string_view module, CodeAddress address,
                   std::string_view message) {
  char buffer[kReportLimit];
  return std::string(build_report(class_name, module, address, message, buffer));
}

// 0x40b79c comes out padded and in capitals as 0040B79C. A message that already ends in a period
// gets no second one, and an empty message gets none at all. The literals break after \xb6 because
// the hex escape would otherwise take in the following "ff".
TEST(FailureReport, TwoLinesWithAPeriodWhereNoneIs) {
  const struct {
    std::string_view class_name, module;
    CodeAddress address;
    std::string_view message, text;
  } cases[] = {
      {"EInOutError", "setupVT", 0x40b79c, "E/A-Fehler 13",
       "Exception EInOutError in Modul setupVT bei 0040B79C.\nE/A-Fehler 13.\n"},
      {"EFOpenError", "installer", 0xA1B2C3D,
       "Datei /x kann nicht ge\xc3\xb6"
       "ffnet werden. Permission denied.",
       "Exception EFOpenError in Modul installer bei 0A1B2C3D.\nDatei /x kann nicht ge\xc3\xb6"
       "ffnet werden. "
       "Permission denied.\n"},
      {"EWriteError", "", 0x1234567890ABCDEF, "", "Exception EWriteError in Modul  bei 1234567890ABCDEF.\n\n"},
      // Eight digits for as long as the address fits them, then all sixteen.
      {"EQuit", "setupVT", 0xFFFFFFFF, "x", "Exception EQuit in Modul setupVT bei FFFFFFFF.\nx.\n"},
      {"EQuit", "setupVT", 0x100000000, "x", "Exception EQuit in Modul setupVT bei 0000000100000000.\nx.\n"},
      {"EControlC", "<unknown>", 0, "100% %s %p",
       "Exception EControlC in Modul <unknown> bei 00000000.\n100% %s %p.\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(report(c.class_name, c.module, c.address, c.message), c.text) << c.message;
  }
}

// The first line takes 55 bytes with its LF, which leaves 968 for the second: 7 for the opening
// words and quote, then 961 of the 1000 p's. The final period and LF are cut off too.
TEST(FailureReport, CutAt1023Bytes) {
  const std::string path(1000, 'p');
  const std::string message = "Datei \"" + path + "\" kann nicht erstellt werden. No such file or directory";
  const std::string full = "Exception EFCreateError in Modul setupVT bei 00401000.\n" + message + ".\n";
  const std::string text = report("EFCreateError", "setupVT", 0x401000, message);
  EXPECT_EQ(text.size(), 1023u);
  EXPECT_EQ(text, full.substr(0, 1023));
  EXPECT_NE(text.back(), '\n');
}

TEST(FailureReport, ModuleIsTheProgramFileName) {
  // This test program, whatever directory it was started from.
  const std::string_view module = module_name(reinterpret_cast<CodeAddress>(&report));
  EXPECT_EQ(module.find('/'), std::string_view::npos);
  EXPECT_NE(std::string_view(testing::internal::GetArgvs()[0]).find(module), std::string_view::npos);
  // Address 1 lies in no loaded module, so the placeholder name comes back.
  EXPECT_EQ(module_name(1), "<unknown>");
}

}  // namespace
}  // namespace setupvt
