/*
 * Checks absolute_form against fixed pairs of path and current directory, then checks that its
 * one-argument form agrees with the directory getcwd reports.
 */
#include "files/absolute_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace setupvt {
namespace {

TEST(AbsoluteForm, TidiesTheTextOnly) {
  // With cwd /home/user/other, "../vt/./x/../Vorlanta.ini" first climbs to /home/user, then enters
  // vt, and "x/.." cancels out, which leaves /home/user/vt/Vorlanta.ini.
  const struct {
    std::string_view path, cwd, absolute;
  } cases[] = {
      {"/opt/vt/Vorlanta.ini", "/elsewhere", "/opt/vt/Vorlanta.ini"},
      {"./Vorlanta.ini", "/home/user/vt", "/home/user/vt/Vorlanta.ini"},
      {"Vorlanta.ini", "/", "/Vorlanta.ini"},
      {"../vt/./x/../Vorlanta.ini", "/home/user/other", "/home/user/vt/Vorlanta.ini"},
      {"//opt///vt//Vorlanta.ini", "/", "/opt/vt/Vorlanta.ini"},
      {"/../../Vorlanta.ini", "/", "/Vorlanta.ini"},
      {"a b/%s/Vorlanta.ini", "/c d", "/c d/a b/%s/Vorlanta.ini"},
      {"Vorlanta.ini", "", "/Vorlanta.ini"},
      // No "/" at the end, one at the start, and nothing above the root.
      {"/opt/vt/", "/elsewhere", "/opt/vt"},
      {"vt/x/..", "/home/user", "/home/user/vt"},
      {"//", "/elsewhere", "/"},
      {"///", "/elsewhere", "/"},
      {"/..", "/elsewhere", "/"},
      {"..", "/", "/"},
      {"", "/home/user", "/home/user"},
      {".", "/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(absolute_form(c.path, c.cwd), c.absolute) << c.path;
}

TEST(AbsoluteForm, UsesTheCurrentDirectory) {
  char cwd[4096];
  // Must be an ASSERT: after a failure the buffer holds no usable string for the next line.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The joined path already starts with "/", so the empty second argument does not affect the
  // expected value.
  EXPECT_EQ(absolute_form("./x/../Vorlanta.ini"), absolute_form(std::string(cwd) + "/Vorlanta.ini", ""));
}

}  // namespace
}  // namespace setupvt
