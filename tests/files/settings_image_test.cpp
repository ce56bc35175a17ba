#include "files/settings_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace setupvt {
namespace {

Bytes bytes_of(std::string_view text) {
  Bytes bytes{std::unique_ptr<char[]>(new char[text.size() + 1]), text.size()};
  std::memcpy(bytes.data.get(), text.data(), text.size());
  return bytes;
}

// The file a run writes for `before`, with ResbindLocation set to `value`.
std::string after_run(std::string_view before, std::string_view value = "/opt/kylix3/bin/resbind") {
  SettingsImage image(bytes_of(before));
  image.set_string("Options", "ResbindLocation", value);
  return image.normalised_text();
}

struct Case {
  const char* name;
  std::string before;
  std::string after;
};

const std::string kNew = "ResbindLocation=/opt/kylix3/bin/resbind\n";

class SettingsRun : public testing::TestWithParam<Case> {};

TEST_P(SettingsRun, WritesTheNormalForm) { EXPECT_EQ(after_run(GetParam().before), GetParam().after); }

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsRun,
    testing::Values(
        Case{"Missing", "", "[Options]\n" + kNew + "\n"},
        Case{"NoSectionHeader", "a=b\nplain\n; note\n", "[Options]\n" + kNew + "\n"},
        Case{"CrLfCommentsAndBlanks",
             "; last saved by hand\r\n\r\n[General]\r\n  Language = de\r\n[ Options ]\r\n"
             "ResbindLocation = /usr/local/kylix3/bin/resbind\r\nRecent=/home/user/a.txt\r\n",
             "[General]\nLanguage=de\n\n[Options]\n" + kNew + "Recent=/home/user/a.txt\n\n"},
        Case{"LoneCrEndsALine", "[Options]\rA=1\rB=2", "[Options]\nA=1\nB=2\n" + kNew + "\n"},
        Case{"LfCrIsTwoEnds", "[X]\n\rA=1\n\r", "[X]\nA=1\n\n[Options]\n" + kNew + "\n"},
        Case{"SectionCaseDiffers", "[options]\nResbindLocation=old\n",
             "[options]\nResbindLocation=old\n\n[Options]\n" + kNew + "\n"},
        Case{"KeyCaseDiffers", "[Options]\nresbindlocation=old\n",
             "[Options]\nresbindlocation=old\n" + kNew + "\n"},
        Case{"LastOfTwoSections", "[Options]\nResbindLocation=1\n[Options]\nResbindLocation=2\nX=y\n",
             "[Options]\nResbindLocation=1\n\n[Options]\n" + kNew + "X=y\n\n"},
        Case{"LastOfTwoKeys", "[Options]\nResbindLocation=1\nA=b\nResbindLocation=2\n",
             "[Options]\nResbindLocation=1\nA=b\n" + kNew + "\n"},
        Case{"HeaderBeforeSplit", "[a=b]\nk=v\n", "[a=b]\nk=v\n\n[Options]\n" + kNew + "\n"},
        Case{"SplitAtFirstEquals", "[Options]\nResbindLocation=x=y\n", "[Options]\n" + kNew + "\n"},
        Case{"ValueMayHoldEquals", "[S]\nk = x = y \n", "[S]\nk=x = y\n\n[Options]\n" + kNew + "\n"},
        Case{"EmptyKeyNeverMatches", "[Options]\n=x\n", "[Options]\n=x\n" + kNew + "\n"},
        Case{"EmptyValueKept", "[S]\nk =\n", "[S]\nk=\n\n[Options]\n" + kNew + "\n"},
        Case{"HashAndPlainLinesKept", "[S]\n  # not a comment \n just words\t\n",
             "[S]\n# not a comment\njust words\n\n[Options]\n" + kNew + "\n"},
        Case{"SemicolonOnlyFirst", "[S]\na=b ; c\n[T] ; note\n", "[S]\na=b ; c\n[T] ; note\n\n[Options]\n" + kNew + "\n"},
        Case{"EmptySectionName", "[]\nk=v\n[ \t]\n", "[]\nk=v\n\n[]\n\n[Options]\n" + kNew + "\n"},
        Case{"BlanksAndTabsInBrackets", "[\t Options \t]\nX=1\n", "[Options]\nX=1\n" + kNew + "\n"},
        Case{"ControlBytesTrimmed", "[S]\n\x01\x1f k \x7f= v\x02\n", "[S]\nk \x7f=v\n\n[Options]\n" + kNew + "\n"},
        Case{"NulEndsTheContent", std::string("[S]\nk=v\n[T]\0[U]\nx=1\n", 20),
             "[S]\nk=v\n\n[T]\n\n[Options]\n" + kNew + "\n"},
        Case{"NoFinalLineEnd", "[S]\nk=v", "[S]\nk=v\n\n[Options]\n" + kNew + "\n"},
        Case{"SameValueStillRewritten", "[Options]\r\nResbindLocation=/opt/kylix3/bin/resbind\r\n",
             "[Options]\n" + kNew + "\n"}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(SettingsImage, TakesTheValueAsItIs) {
  EXPECT_EQ(after_run("", "  /a b/=%s;\t"), "[Options]\nResbindLocation=  /a b/=%s;\t\n\n");
}

TEST(SettingsImage, NormalFormIsAFixedPoint) {
  const std::string once = after_run("x\n[ S ]\r\n k = v \r\n[Options]\nA=1\n\n;c\n[T]\nplain\n");
  EXPECT_EQ(after_run(once), once);
}

TEST(SettingsImage, KeepsAllBytesItWasParsedFrom) {
  const std::string before("[S]\nk=v\0tail after NUL\r\n", 24);
  const SettingsImage image(bytes_of(before));
  EXPECT_EQ(image.content(), before);
}

}  // namespace
}  // namespace setupvt
