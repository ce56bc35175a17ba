#include "files/settings_image.h"

#include <gtest/gtest.h>

#include <algorithm>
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
        Case{"ByteOrderMarkSkipped", "\xEF\xBB\xBF[Options]\r\nA = 1\r\n", "[Options]\nA=1\n" + kNew + "\n"},
        Case{"ByteOrderMarkOnlyAtTheStart", "[S]\n\xEF\xBB\xBFk=v\n\xEF\xBB\xBF[T]\n",
             "[S]\n\xEF\xBB\xBFk=v\n\xEF\xBB\xBF[T]\n\n[Options]\n" + kNew + "\n"},
        Case{"NameElsewhereIsNoHeader", "; [Options]\n[S]\nk=[Options]\n[Options] x\nOptions\n",
             "[S]\nk=[Options]\n[Options] x\nOptions\n\n[Options]\n" + kNew + "\n"},
        Case{"SameValueStillRewritten", "[Options]\r\nResbindLocation=/opt/kylix3/bin/resbind\r\n",
             "[Options]\n" + kNew + "\n"}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Values set one after another: each finds what the ones before it set.
TEST(SettingsImage, SettingAgainFindsWhatWasSet) {
  SettingsImage image(bytes_of("[A]\r\nk = 1\r\n[B]\nx=1\n[A]\nk=2\nm=3\n"));
  image.set_string("A", "k", "set");        // the last A's k, in place
  image.set_string("A", "k", "again");      // the same line
  image.set_string("B", "n", "added");      // at the end of B
  image.set_string("B", "n", "replaced");   // that added line
  image.set_string("C", "c", "new");        // a new section
  image.set_string("C", "c", "renewed");
  image.set_string("C", "d", "more");
  image.set_string("", "e", "empty name");  // another new section
  image.set_string("", "e", "found");
  EXPECT_EQ(image.normalised_text(),
            "[A]\nk=1\n\n[B]\nx=1\nn=replaced\n\n[A]\nk=again\nm=3\n\n[C]\nc=renewed\nd=more\n\n[]\ne=found\n\n");
  EXPECT_EQ(image.normalised_size(), image.normalised_text().size());
}

// The text in pieces no larger than the buffer, except a long line's parts,
// which come straight from the loaded bytes; the pieces make the text.
TEST(SettingsImage, WritesThroughASmallBuffer) {
  struct Pieces : SettingsImage::Output {
    std::string text;
    std::size_t largest = 0;
    bool take(std::string_view piece) override {
      text.append(piece);
      largest = std::max(largest, piece.size());
      return true;
    }
  };
  const std::string long_value(100, 'v');
  SettingsImage image(bytes_of("[S]\nshort = 1\nlong = " + long_value + "\n[T]\r\n" + long_value + "\n"));
  image.set_string("Options", "ResbindLocation", "/opt/kylix3/bin/resbind");
  char buffer[16];
  Pieces pieces;
  ASSERT_TRUE(image.write_normalised(pieces, buffer, sizeof buffer));
  EXPECT_EQ(pieces.text, image.normalised_text());
  EXPECT_EQ(pieces.largest, long_value.size());

  struct Refusing : SettingsImage::Output {
    int taken = 0;
    bool take(std::string_view) override { return ++taken < 2; }
  } refusing;
  EXPECT_FALSE(image.write_normalised(refusing, buffer, sizeof buffer));
  EXPECT_EQ(refusing.taken, 2);
}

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
