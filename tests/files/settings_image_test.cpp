/*
 * Checks how a settings text is loaded, changed and written back: it goes through bytes_of into a
 * SettingsImage, set_string changes values in it, and the result is compared byte for byte with
 * literal text. The image also serves as the measure for is_normal_form, which must say yes
 * exactly when normalising leaves the bytes alone. A change offered by as_edit must lead to the
 * same text as a full write. The last tests hold the block scans against simple loops over the
 * bytes, so that a wrong mask shows apart from the parsing. No real file is read or written.
 */
#include "files/settings_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "files/byte_scans.h"
#include "files/settings_normal_form.h"

namespace setupvt {
namespace {

// Copies the text to a buffer of its own, which the result owns, so the caller's string may go
// away. The buffer has one byte more than the size tells; that byte is left unset. Copying by
// length keeps NUL bytes inside the text.
Bytes bytes_of(std::string_view text) {
  Bytes bytes{std::unique_ptr<char[]>(new char[text.size() + 1]), text.size()};
  std::memcpy(bytes.data.get(), text.data(), text.size());
  return bytes;
}

// The file a run writes for `before`, with ResbindLocation set to `value`.
std::string after_run(std::string_view before, std::string_view value = "/opt/kylix3/bin/resbind") {
  // Each call loads its text afresh, so one run can be fed the output of another to see whether it
  // stays the same.
  SettingsImage image(bytes_of(before));
  image.set_string("Options", "ResbindLocation", value);
  return image.normalised_text();
}

// Both texts are std::string so that a case can hold a NUL, given with an explicit length. The
// name becomes part of the test's name, so it must be unique in the list and made of letters and
// digits.
struct Case {
  const char* name;
  std::string before;
  std::string after;
};

// The line holds the default value of after_run; change one and the other must follow. Its own LF
// is included, so a further "\n" after it in an expected text is the empty line that closes the
// section.
const std::string kNew = "ResbindLocation=/opt/kylix3/bin/resbind\n";

class SettingsRun : public testing::TestWithParam<Case> {};

TEST_P(SettingsRun, WritesTheNormalForm) { EXPECT_EQ(after_run(GetParam().before), GetParam().after); }

// The expected texts show the normal form: comments, blank lines and text before the first header
// are gone, blanks around a line and its first "=" are trimmed, and an empty line closes each
// section. Names match by case, and the last matching section and the last matching key in it win;
// a missing key goes to the section's end, a missing section to the end of the text.
// NulEndsTheContent needs its length of 20, since a plain literal would stop at the NUL after
// "[T]", 11 bytes in.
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
             "[Options]\n" + kNew + "\n"},
        // In normal form up to a later section, or up to the one named, or
        // but for the last empty line: the key found before, or after.
        Case{"NormalUntilALaterSection", "[Options]\nResbindLocation=old\n\n[B]\r\nx = 1\r\n",
             "[Options]\n" + kNew + "\n[B]\nx=1\n\n"},
        Case{"NormalUntilTheSectionNamed", "[A]\nk=v\n\n[Options]\nResbindLocation=old\n;c\nx=1\n\n",
             "[A]\nk=v\n\n[Options]\n" + kNew + "x=1\n\n"},
        Case{"NormalButTheLastEmptyLine", "[Options]\nResbindLocation=old\n\n[Options]\nk=v\n",
             "[Options]\nResbindLocation=old\n\n[Options]\nk=v\n" + kNew + "\n"},
        Case{"NormalButAHeaderInASection", "[Options]\nResbindLocation=old\n[B]\n\n",
             "[Options]\n" + kNew + "\n[B]\n\n"}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Values set one after another: each finds what the ones before it set.
TEST(SettingsImage, SettingAgainFindsWhatWasSet) {
  // Section A stands here twice, so the first one's k=1 must come through every call unchanged
  // except for its blanks. The order of the calls matters: each second call with the same names
  // has to replace what the first one left, not add a second line.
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
  // The size must also count the lines and sections that were added after loading, not just the
  // loaded bytes.
  EXPECT_EQ(image.normalised_size(), image.normalised_text().size());
}

// The text in pieces no larger than the buffer, except a long line's parts,
// which come straight from the loaded bytes; the pieces make the text.
TEST(SettingsImage, WritesThroughASmallBuffer) {
  // Collects the pieces and remembers the longest. Returning true asks for the next piece.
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
  // The long value stands once after a key and once as a line of its own, so both a part of a line
  // and a whole line outgrow the 16-byte buffer. The blanks around "=" and the CR force the writer
  // to join separate stretches of the loaded bytes.
  SettingsImage image(bytes_of("[S]\nshort = 1\nlong = " + long_value + "\n[T]\r\n" + long_value + "\n"));
  image.set_string("Options", "ResbindLocation", "/opt/kylix3/bin/resbind");
  char buffer[16];
  Pieces pieces;
  ASSERT_TRUE(image.write_normalised(pieces, buffer, sizeof buffer));
  EXPECT_EQ(pieces.text, image.normalised_text());
  // Exactly 100 bytes: the long value arrives in one piece and without its key, as "long=" in
  // front would make it 105 and a line feed behind it 101.
  EXPECT_EQ(pieces.largest, long_value.size());

  // Accepts the first piece and refuses the second.
  struct Refusing : SettingsImage::Output {
    int taken = 0;
    bool take(std::string_view) override { return ++taken < 2; }
  } refusing;
  EXPECT_FALSE(image.write_normalised(refusing, buffer, sizeof buffer));
  // A count of 2 shows that the writer stops at the refusal: a third call, even one to flush what
  // the buffer still holds, would make it 3.
  EXPECT_EQ(refusing.taken, 2);
}

// A text of many blocks and chunks: lines, blanks and line ends across
// every boundary the walk meets.
TEST(SettingsImage, WalksALongTextLineByLine) {
  std::string before = "; many sections\r\n";
  std::string after;
  // Value lengths run from 0 to 69 and the blanks before the next header from 0 to 4, so the line
  // ends keep shifting against any fixed block size. For i = 71 the value is one "v" and one blank
  // precedes "[S72]"; the text expected is "[S71]", "key71=v" and an empty line. For i = 0 the
  // value is empty and "key0=" remains.
  for (int i = 0; i < 400; ++i) {
    const std::string n = std::to_string(i);
    before += "[S" + n + "]\r\n key" + n + " = " + std::string(i % 70, 'v') + " \r\n\n;c\t\n" + std::string(i % 5, ' ');
    after += "[S" + n + "]\nkey" + n + "=" + std::string(i % 70, 'v') + "\n\n";
  }
  // The text ends with a lone CR as a line end and a last line without any, so the value replaced
  // lies at the very end of the bytes.
  before += "[Options]\rResbindLocation=old";
  after += "[Options]\n" + kNew + "\n";
  EXPECT_EQ(after_run(before), after);
  // The expected text is itself in normal form and already holds the new value, so a second run
  // must give it back unchanged, over the same length.
  EXPECT_EQ(after_run(after), after);
}

// Blanks at the ends of a value are trimmed when it is loaded but not when it is set. The "=", the
// "%s" and the ";" must also come out as they went in.
TEST(SettingsImage, TakesTheValueAsItIs) {
  EXPECT_EQ(after_run("", "  /a b/=%s;\t"), "[Options]\nResbindLocation=  /a b/=%s;\t\n\n");
}

// The first run drops the "x" before any header, the comment and the stray blanks, and adds the
// key at the end of Options, before [T]. The second run finds that key and sets the same value, so
// nothing may move.
TEST(SettingsImage, NormalFormIsAFixedPoint) {
  const std::string once = after_run("x\n[ S ]\r\n k = v \r\n[Options]\nA=1\n\n;c\n[T]\nplain\n");
  EXPECT_EQ(after_run(once), once);
}

// The NUL is byte 7 of 24. Parsing ends there, but content() must still return the tail behind it,
// so it can be compared with the bytes that were loaded.
TEST(SettingsImage, KeepsAllBytesItWasParsedFrom) {
  const std::string before("[S]\nk=v\0tail after NUL\r\n", 24);
  const SettingsImage image(bytes_of(before));
  EXPECT_EQ(image.content(), before);
}

// The normal-form check, rule by rule: each case is in normal form exactly
// when the image makes the same bytes of it.
struct FormCase {
  // The flag is the answer expected of both the check and the image.
  const char* name;
  std::string bytes;
  bool normal;
};

class NormalForm : public testing::TestWithParam<FormCase> {};

TEST_P(NormalForm, TellsTheTextsThatAreTheirOwnNormalForm) {
  const FormCase& form = GetParam();
  EXPECT_EQ(is_normal_form(form.bytes), form.normal);
  // No value is set, so any difference comes from normalising alone. "[a]" by itself, for example,
  // becomes "[a]" with a line feed and an empty line, and so is not in normal form. Testing both
  // against the flag keeps the check and the writer from drifting apart.
  EXPECT_EQ(SettingsImage(bytes_of(form.bytes)).normalised_text() == form.bytes, form.normal);
}

// 59 bytes of key after "[a]\n": the blank before "=" is byte 63, the "="
// byte 64, of the first and the second block of 64.
const std::string kKeyToTheBlockEnd = "[a]\n" + std::string(59, 'k');

// "[a]\n", then a key line whose LF is byte `line_feed` of the text: what
// follows it starts at byte `line_feed` + 1, on either side of the end of
// the first block of 64 bytes.
std::string lines_to(std::size_t line_feed) { return "[a]\nn=" + std::string(line_feed - 6, 'n') + "\n"; }

// The cases at bytes 63 and 64 put a rule's two halves in different blocks. With lines_to(62) the
// key line's LF is byte 62 and the empty line's is byte 63, so what follows opens the second
// block: a header there is fine, a key line is not. OneBlockExactly fills 4 + 58 + 2 = 64 bytes
// and leaves no rest to scan. A line that starts with "[" but lacks the closing "]" is an ordinary
// line inside a section, so the rules for blanks beside "=" hold for it too.
INSTANTIATE_TEST_SUITE_P(
    Cases, NormalForm,
    testing::Values(
        FormCase{"Empty", "", true},
        FormCase{"EmptySection", "[a]\n\n", true},
        FormCase{"EmptyName", "[]\n\n", true},
        FormCase{"Sections", "[a]\nk=v\nplain words\n#x\n\n[b]\n\n[a]\nk=v\n\n", true},
        FormCase{"EmptyKeyAndValue", "[a]\n=x\nk=\n=\n\n", true},
        FormCase{"BlanksInsideAValue", "[a]\nk=x = y\nk=v\x01w\n\n", true},
        FormCase{"HeaderNames", "[a=b]\n\n[a = b]\n\n[a]b]\n\n", true},
        FormCase{"BracketLinesInASection", "[a]\n[x\n[x=y\n]\n[\n\n", true},
        FormCase{"HighBytesAreNoBlanks", "[\x80\xff]\n\xa0=\x80\n\x7f\n\xff\n\n", true},
        FormCase{"LongLines", "[a]\n" + std::string(70, 'k') + "=v\n" + std::string(130, 'p') + "\n\n", true},
        FormCase{"Cr", "[a]\r\n\r\n", false},
        FormCase{"LoneCr", "[a]\nk=v\rw\n\n", false},
        FormCase{"Nul", std::string("[a]\nk=v\0\n\n", 10), false},
        FormCase{"ByteOrderMark", "\xEF\xBB\xBF[a]\n\n", false},
        FormCase{"BlankAtALineStart", "[a]\n k=v\n\n", false},
        FormCase{"TabAtALineEnd", "[a]\nk\t\n\n", false},
        FormCase{"ControlByteAtALineEnd", "[a]\nk=v\x01\n\n", false},
        FormCase{"BlankAfterAHeader", "[a] \n\n", false},
        FormCase{"Comment", "[a]\n;c\n\n", false},
        FormCase{"TextBeforeTheFirstHeader", "x\n[a]\n\n", false},
        FormCase{"BracketLineFirst", "[x\n\n", false},
        FormCase{"EmptyLineFirst", "\n[a]\n\n", false},
        FormCase{"BlankBeforeEquals", "[a]\nk =v\n\n", false},
        FormCase{"BlankAfterEquals", "[a]\nk= v\n\n", false},
        FormCase{"BlankBesideEqualsInABracketLine", "[a]\n[x =y\n\n", false},
        FormCase{"BlankBeforeEqualsAcrossBlocks", kKeyToTheBlockEnd + " =v\n\n", false},
        FormCase{"BlankAfterEqualsAcrossBlocks", kKeyToTheBlockEnd + "= v\n\n", false},
        FormCase{"EqualsAtABlockEnd", kKeyToTheBlockEnd + "=v\n\n", true},
        FormCase{"OneBlockExactly", "[a]\n" + std::string(58, 'k') + "\n\n", true},
        FormCase{"OneBlockExactlyWithoutTheEmptyLine", "[a]\n" + std::string(59, 'k') + "\n", false},
        FormCase{"HeaderAtByte63", lines_to(61) + "\n[b]\n\n", true},
        FormCase{"EmptyLineAtByte63", lines_to(62) + "\n[b]\n\n", true},
        FormCase{"EmptyLineAtByte64", lines_to(63) + "\n[b]\n\n", true},
        FormCase{"KeyLineAtByte64", lines_to(63) + "k=v\n\n", true},
        FormCase{"EmptyLineAtByte63InsideASection", lines_to(62) + "\nk=v\n\n", false},
        FormCase{"EmptyLineAtByte64InsideASection", lines_to(63) + "\nk=v\n\n", false},
        FormCase{"EmptyLinesAtBytes63And64", lines_to(62) + "\n\n", false},
        FormCase{"CommentAtByte64", lines_to(63) + ";c\n\n", false},
        FormCase{"BlankAtALineStartAtByte64", lines_to(63) + " k=v\n\n", false},
        FormCase{"BlankBeforeALineFeedAtByte64", "[a]\n" + std::string(59, 'k') + " \n\n", false},
        FormCase{"BlankInsideTheBrackets", "[ a]\n\n", false},
        FormCase{"BlankBeforeTheBracket", "[a ]\n\n", false},
        FormCase{"OnlyABlankInTheBrackets", "[ ]\n\n", false},
        FormCase{"NoEmptyLineBeforeAHeader", "[a]\nk=v\n[b]\n\n", false},
        FormCase{"EmptyLineInsideASection", "[a]\n\nk=v\n\n", false},
        FormCase{"TwoEmptyLines", "[a]\n\n\n", false},
        FormCase{"TwoEmptyLinesBetween", "[a]\n\n\n[b]\n\n", false},
        FormCase{"NoEmptyLineAtTheEnd", "[a]\nk=v\n", false},
        FormCase{"NoLineEnd", "[a]\nk=v", false},
        FormCase{"HeaderAlone", "[a]", false},
        FormCase{"LineFeedAlone", "\n", false}),
    [](const testing::TestParamInfo<FormCase>& info) { return info.param.name; });

// One value set in a text in normal form: the text is an edit of the loaded
// bytes, which written through a small buffer too gives the new text.
struct EditCase {
  // The offsets count bytes of the text before the change: `removed` bytes from `at` on give way
  // to `inserted`. With `removed` 0 it is a pure insertion.
  const char* name;
  std::string before;
  std::size_t at;
  std::size_t removed;
  std::string inserted;
};

class SettingsEdit : public testing::TestWithParam<EditCase> {};

// Unlike kNew this has no line feed, because replacing a line keeps the LF already there. A case
// that inserts a whole line adds its own.
const std::string kLine = "ResbindLocation=/opt/kylix3/bin/resbind";

TEST_P(SettingsEdit, IsTheLoadedBytesWithOneStretchReplaced) {
  const EditCase& edit = GetParam();
  SettingsImage image(bytes_of(edit.before));
  image.set_string("Options", "ResbindLocation", "/opt/kylix3/bin/resbind");
  const std::string text = image.normalised_text();
  const auto offered = image.as_edit();
  // Must stop the test when there is no edit, as the lines below read through the optional.
  ASSERT_TRUE(offered.has_value());
  EXPECT_EQ(offered->at, edit.at);
  EXPECT_EQ(offered->removed, edit.removed);
  EXPECT_EQ(offered->inserted, edit.inserted);
  // Carries out the edit on a copy of the loaded bytes. Its result has to equal the full text,
  // which checks the offsets by their effect as well as by their numbers.
  std::string edited = edit.before;
  edited.replace(offered->at, offered->removed, offered->inserted);
  EXPECT_EQ(edited, text);
  EXPECT_EQ(image.normalised_size(), text.size());

  struct Pieces : SettingsImage::Output {
    std::string text;
    bool take(std::string_view piece) override {
      text.append(piece);
      return true;
    }
  } pieces;
  // Smaller than the 39 bytes of the new line, so the inserted stretch cannot pass through the
  // buffer in one go.
  char buffer[16];
  ASSERT_TRUE(image.write_normalised(pieces, buffer, sizeof buffer));
  EXPECT_EQ(pieces.text, text);
}

// OptionsFirst: the header line takes bytes 0 to 9, so the key line starts at 10, and
// "ResbindLocation=/old" is 20 bytes without its LF. KeyMissing: 10 + 9 + 16 + 19 = 54 is the
// place of the section's closing empty line, before which the new line goes; neither the line
// without "=" nor the longer key counts as a match. TwoOptionsSections picks the last key of the
// last section, at 59. An equal value still gives an edit, with the same bytes put back.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsEdit,
    testing::Values(
        EditCase{"OptionsFirst", "[Options]\nResbindLocation=/old\nRecent=a\n\n[B]\nx=1\n\n", 10, 20, kLine},
        EditCase{"OptionsInTheMiddle", "[A]\nk=v\n\n[Options]\nResbindLocation=/old\n\n[B]\n\n", 19, 20, kLine},
        EditCase{"OptionsLast", "[A]\n\n[Options]\nx=1\nResbindLocation=/old\n\n", 19, 20, kLine},
        EditCase{"KeyMissing", "[Options]\nRecent=a\nResbindLocation\nResbindLocationX=1\n\n[B]\n\n", 54, 0,
                 kLine + "\n"},
        EditCase{"KeyOnlyElsewhere", "[Options]\n\n[B]\nResbindLocation=/old\n\n", 10, 0, kLine + "\n"},
        EditCase{"SectionMissing", "[A]\nResbindLocation=/old\n\n", 26, 0, "[Options]\n" + kLine + "\n\n"},
        EditCase{"Empty", "", 0, 0, "[Options]\n" + kLine + "\n\n"},
        EditCase{"TwoOptionsSections",
                 "[Options]\nResbindLocation=/1\n\n[Options]\nResbindLocation=/2\nResbindLocation=/3\n\n", 59, 18,
                 kLine},
        EditCase{"ValueAlreadyEqual", "[Options]\n" + kLine + "\n\n", 10, kLine.size(), kLine}),
    [](const testing::TestParamInfo<EditCase>& info) { return info.param.name; });

TEST(SettingsEdit, OnlyForOneValueSetInNormalForm) {
  SettingsImage unset(bytes_of("[Options]\nk=v\n\n"));
  // Nothing has been set, so there is no change to offer, although the text is in normal form.
  EXPECT_FALSE(unset.as_edit());
  SettingsImage loose(bytes_of("[Options]\r\nk=v\r\n"));
  loose.set_string("Options", "k", "w");
  // The CRs keep the loaded text out of normal form, so other lines would have to change too and
  // one replaced stretch is not enough.
  EXPECT_FALSE(loose.as_edit());
  SettingsImage twice(bytes_of("[Options]\nk=v\n\n"));
  twice.set_string("Options", "k", "w");
  twice.set_string("Options", "k", "x");
  // A second set withdraws the edit even though it touches the same line. The full text remains
  // the way to write the result, as the next check shows.
  EXPECT_FALSE(twice.as_edit());
  EXPECT_EQ(twice.normalised_text(), "[Options]\nk=x\n\n");
}

// The scans of both variants on every byte value, from every place: the
// masks as the rules read the bytes (blanks are 0x20 and below, unsigned).
TEST(ByteScans, BothVariantsReadEveryByteAsTheRulesDo) {
  // Two rounds of all 256 values make 512 bytes. The last start is 255 and a block is 64 bytes, so
  // the furthest read ends at byte 318, inside the string.
  std::string bytes;
  for (int round = 0; round < 2; ++round) {
    for (int c = 0; c < 256; ++c) bytes.push_back(static_cast<char>(c));
  }
  // Pointers to the four scans of one variant, so that both go through the very same checks.
  struct Variant {
    const char* name;
    byte_scans::LineMasks (*line_masks)(const char*);
    byte_scans::FormMasks (*form_masks)(const char*, char);
    const char* (*skip_blanks)(const char*, const char*);
    const char* (*line_end)(const char*, const char*, const char*&);
  };
  const Variant variants[] = {
      {"plain", byte_scans::plain::line_masks, byte_scans::plain::form_masks, byte_scans::plain::skip_blanks,
       byte_scans::plain::line_end},
      {"simd", byte_scans::simd::line_masks, byte_scans::simd::form_masks, byte_scans::simd::skip_blanks,
       byte_scans::simd::line_end},
  };
  const char* const text = bytes.data();
  const char* const end = text + 256;
  for (const Variant& variant : variants) {
    SCOPED_TRACE(variant.name);
    // Moving the start through all 256 places brings each byte value to each of the 64 positions
    // in the block. "=" is 61, for example: it is bit 61 from start 0, bit 0 from start 61 and bit
    // 63 from start 254, where it comes from the second round.
    for (std::size_t at = 0; at < 256; ++at) {
      const byte_scans::LineMasks lines = variant.line_masks(text + at);
      const byte_scans::FormMasks form = variant.form_masks(text + at, 'k');
      std::uint64_t ends = 0, texts = 0, equals = 0, line_feeds = 0, strays = 0, blanks = 0, specials = 0, marked = 0;
      for (unsigned i = 0; i < 64; ++i) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // pass for blanks.
        const auto c = static_cast<unsigned char>(text[at + i]);
        // Bit i stands for byte i of the block, the lowest bit for the first byte.
        const std::uint64_t bit = std::uint64_t{1} << i;
        ends |= c == '\n' || c == '\r' || c == 0 ? bit : 0;
        // NUL counts as text here and as a blank in the form mask below, so the two masks are not
        // each other's complement.
        texts |= c > 0x20 || c == 0 ? bit : 0;
        equals |= c == '=' ? bit : 0;
        line_feeds |= c == '\n' ? bit : 0;
        // LF is left out: it is the one line end that the normal form allows.
        strays |= c == '\r' || c == 0 ? bit : 0;
        blanks |= c <= 0x20 ? bit : 0;
        specials |= c == '[' || c == ';' ? bit : 0;
        marked |= c == 'k' ? bit : 0;
      }
      ASSERT_EQ(lines.ends, ends) << at;
      ASSERT_EQ(lines.text, texts) << at;
      ASSERT_EQ(lines.equals, equals) << at;
      ASSERT_EQ(form.line_feed, line_feeds) << at;
      ASSERT_EQ(form.stray, strays) << at;
      ASSERT_EQ(form.blank, blanks) << at;
      ASSERT_EQ(form.equals, equals) << at;
      ASSERT_EQ(form.special, specials) << at;
      ASSERT_EQ(form.marked, marked) << at;

      // From here to the end of the first round: the NUL at 256 stops both.
      const char* stop = text + at;
      while (stop != end && *stop != '\0' && static_cast<unsigned char>(*stop) <= 0x20) ++stop;
      // From start 1 the blanks run through 0x20, LF and CR among them, and the scan stops at 33.
      // From start 0 it does not move, since a NUL is not skipped.
      ASSERT_EQ(variant.skip_blanks(text + at, end), stop) << at;
      const char* first_equals = nullptr;
      for (stop = text + at; stop != end && *stop != '\n' && *stop != '\r' && *stop != '\0'; ++stop) {
        if (*stop == '=' && first_equals == nullptr) first_equals = stop;
      }
      // Left unset on purpose of the check: the scan has to write it in every case, with null when
      // the line has no "=". From start 14 the line runs to the end at 256 and the first "=" is at
      // 61; from start 1 it ends at the LF, byte 10, with none.
      const char* equals_found;
      ASSERT_EQ(variant.line_end(text + at, end, equals_found), stop) << at;
      ASSERT_EQ(equals_found, first_equals) << at;
    }
  }
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(SETUPVT_PLAIN_SCANS)
// The attribute lets this one function use AVX2 while the rest of the file keeps the ordinary
// target. Call it only once kind() has shown that the processor has these instructions; elsewhere
// they would end the program.
__attribute__((target("avx2"))) byte_scans::FormMasks avx2_form_masks(const char* block, char marked) {
  return byte_scans::wide::form_masks_avx2(block, marked);
}
// The same for AVX-512BW, and only when kind() is kAvx512.
__attribute__((target("avx512bw"))) byte_scans::FormMasks avx512_form_masks(const char* block, char marked) {
  return byte_scans::wide::form_masks_avx512(block, marked);
}

// The form scans on wider registers, where this processor has them, read
// every byte as the plain one does.
TEST(ByteScans, WideFormScansReadEveryByteAsThePlainOne) {
  using byte_scans::wide::Kind;
  // Any kind other than kNone is taken to include AVX2, as the AVX2 scan below runs without a
  // further question.
  if (byte_scans::wide::kind() == Kind::kNone) GTEST_SKIP() << "this processor has neither AVX2 nor AVX-512BW";
  std::string bytes;
  for (int round = 0; round < 2; ++round) {
    for (int c = 0; c < 256; ++c) bytes.push_back(static_cast<char>(c));
  }
  for (std::size_t at = 0; at < 256; ++at) {
    // The plain scan can serve as the measure because the test before this one holds it against
    // the rules byte by byte.
    const byte_scans::FormMasks plain = byte_scans::plain::form_masks(bytes.data() + at, 'k');
    std::vector<byte_scans::FormMasks> wide = {avx2_form_masks(bytes.data() + at, 'k')};
    // On a processor with AVX-512BW both wide scans are compared, so the narrower one is not left
    // out there.
    if (byte_scans::wide::kind() == Kind::kAvx512) wide.push_back(avx512_form_masks(bytes.data() + at, 'k'));
    for (const byte_scans::FormMasks& form : wide) {
      ASSERT_EQ(form.line_feed, plain.line_feed) << at;
      ASSERT_EQ(form.stray, plain.stray) << at;
      ASSERT_EQ(form.blank, plain.blank) << at;
      ASSERT_EQ(form.equals, plain.equals) << at;
      ASSERT_EQ(form.special, plain.special) << at;
      ASSERT_EQ(form.marked, plain.marked) << at;
    }
  }
}
#endif

}  // namespace
}  // namespace setupvt
