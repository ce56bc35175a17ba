// The settings text made its normal form with a value set, case by case
// against the rules (the golden files of tests/files/golden, which the
// harness's model of the rules must make too), and the one stretch that the
// writer then writes into a text in normal form.
#include "files/settings_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "files/file_change.h"
#include "fuzz/failing_output.h"
#include "fuzz/memory_file.h"
#include "harness/settings_model.h"

namespace setupvt {
namespace {

// The file a run writes for `before`, with ResbindLocation set to `value`.
std::string after_run(std::string_view before, std::string_view value = "/opt/kylix3/bin/resbind") {
  return normal_form(before, {"Options", "ResbindLocation", value});
}

// What the rules make of `before`, as the reference model has them.
std::string by_the_model(const std::string& before) {
  return model::with_value(before, "Options", "ResbindLocation", "/opt/kylix3/bin/resbind");
}

const std::string kNew = "ResbindLocation=/opt/kylix3/bin/resbind\n";

// The golden files: one small input per rule or edge case, named after it,
// with the text it must become beside it (tests/files/golden/NAME.ini and
// NAME.expected, written by hand). Each input opens with a comment that
// says what it shows, which the rules drop.
std::vector<std::string> golden_cases() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(SETUPVT_SOURCE_DIR "/tests/files/golden")) {
    if (entry.path().extension() == ".ini") names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string golden(const std::string& name, const char* extension) {
  const std::string path = SETUPVT_SOURCE_DIR "/tests/files/golden/" + name + extension;
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

class Golden : public testing::TestWithParam<std::string> {};

// The program and the model of the rules each make the expected text.
TEST_P(Golden, InputBecomesTheExpectedText) {
  const std::string input = golden(GetParam(), ".ini"), expected = golden(GetParam(), ".expected");
  EXPECT_EQ(after_run(input), expected);
  EXPECT_EQ(by_the_model(input), expected);
}

INSTANTIATE_TEST_SUITE_P(Files, Golden, testing::ValuesIn(golden_cases()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

// Lines longer than any buffer a reader might have.
TEST(NormalFormOf, LinesOfAnyLengthStandWhole) {
  const std::string value(70000, 'v'), name(70000, 'w');
  EXPECT_EQ(after_run("[S]\r\nk = " + value + "\r\n[ " + name + " ]\r\nx = 1\r\n"),
            "[S]\nk=" + value + "\n\n[" + name + "]\nx=1\n\n[Options]\n" + kNew + "\n");
}

// A long text of many sections: lines, blanks and line ends of every kind.
TEST(NormalFormOf, ALongTextIsCutLineByLine) {
  std::string before = "; many sections\r\n";
  std::string after;
  for (int i = 0; i < 400; ++i) {
    const std::string n = std::to_string(i);
    before += "[S" + n + "]\r\n key" + n + " = " + std::string(i % 70, 'v') + " \r\n\n;c\t\n" + std::string(i % 5, ' ');
    after += "[S" + n + "]\nkey" + n + "=" + std::string(i % 70, 'v') + "\n\n";
  }
  before += "[Options]\rResbindLocation=old";
  after += "[Options]\n" + kNew + "\n";
  EXPECT_EQ(after_run(before), after);
  EXPECT_EQ(after_run(after), after);
}

TEST(NormalFormOf, TakesTheValueAsItIs) {
  EXPECT_EQ(after_run("", "  /a b/=%s;\t"), "[Options]\nResbindLocation=  /a b/=%s;\t\n\n");
}

TEST(NormalFormOf, ANormalFormStays) {
  const std::string once = after_run("x\n[ S ]\r\n k = v \r\n[Options]\nA=1\n\n;c\n[T]\nplain\n");
  EXPECT_EQ(after_run(once), once);
}

// Texts in normal form and texts one rule away from it: each is in normal
// form exactly when the rules make the same bytes of it; the run makes of
// each what the rules make, and of what it made, the same again.
struct FormCase {
  const char* name;
  std::string bytes;
  bool normal;
};

void PrintTo(const FormCase& form, std::ostream* os) { *os << form.name; }

class NormalForm : public testing::TestWithParam<FormCase> {};

TEST_P(NormalForm, IsWhatTheRulesMakeAndStays) {
  const FormCase& form = GetParam();
  EXPECT_EQ(model::text_of(model::load(form.bytes)) == form.bytes, form.normal) << "the rules say otherwise";
  const std::string once = after_run(form.bytes);
  EXPECT_EQ(once, by_the_model(form.bytes));
  EXPECT_EQ(after_run(once), once);
}

// 59 bytes of key after "[a]\n": the blank before "=" is byte 63, the "="
// byte 64, of the first and the second block of 64.
const std::string kKeyToTheBlockEnd = "[a]\n" + std::string(59, 'k');

// "[a]\n", then a key line whose LF is byte `line_feed` of the text: what
// follows it starts at byte `line_feed` + 1, on either side of the end of
// the first block of 64 bytes.
std::string lines_to(std::size_t line_feed) { return "[a]\nn=" + std::string(line_feed - 6, 'n') + "\n"; }

INSTANTIATE_TEST_SUITE_P(
    Cases, NormalForm,
    testing::Values(
        FormCase{"Empty", "", true}, FormCase{"EmptySection", "[a]\n\n", true}, FormCase{"EmptyName", "[]\n\n", true},
        FormCase{"Sections", "[a]\nk=v\nplain words\n#x\n\n[b]\n\n[a]\nk=v\n\n", true},
        FormCase{"EmptyKeyAndValue", "[a]\n=x\nk=\n=\n\n", true},
        FormCase{"BlanksInsideAValue", "[a]\nk=x = y\nk=v\x01w\n\n", true},
        FormCase{"HeaderNames", "[a=b]\n\n[a = b]\n\n[a]b]\n\n", true},
        FormCase{"BracketLinesInASection", "[a]\n[x\n[x=y\n]\n[\n\n", true},
        FormCase{"HighBytesAreNoBlanks", "[\x80\xff]\n\xa0=\x80\n\x7f\n\xff\n\n", true},
        FormCase{"LongLines", "[a]\n" + std::string(70, 'k') + "=v\n" + std::string(130, 'p') + "\n\n", true},
        FormCase{"Cr", "[a]\r\n\r\n", false}, FormCase{"LoneCr", "[a]\nk=v\rw\n\n", false},
        FormCase{"Nul", std::string("[a]\nk=v\0\n\n", 10), false},
        FormCase{"ByteOrderMark", "\xEF\xBB\xBF[a]\n\n", false}, FormCase{"BlankAtALineStart", "[a]\n k=v\n\n", false},
        FormCase{"TabAtALineEnd", "[a]\nk\t\n\n", false}, FormCase{"ControlByteAtALineEnd", "[a]\nk=v\x01\n\n", false},
        FormCase{"BlankAfterAHeader", "[a] \n\n", false}, FormCase{"Comment", "[a]\n;c\n\n", false},
        FormCase{"TextBeforeTheFirstHeader", "x\n[a]\n\n", false}, FormCase{"BracketLineFirst", "[x\n\n", false},
        FormCase{"EmptyLineFirst", "\n[a]\n\n", false}, FormCase{"BlankBeforeEquals", "[a]\nk =v\n\n", false},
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
        FormCase{"BlankInsideTheBrackets", "[ a]\n\n", false}, FormCase{"BlankBeforeTheBracket", "[a ]\n\n", false},
        FormCase{"OnlyABlankInTheBrackets", "[ ]\n\n", false},
        FormCase{"NoEmptyLineBeforeAHeader", "[a]\nk=v\n[b]\n\n", false},
        FormCase{"EmptyLineInsideASection", "[a]\n\nk=v\n\n", false}, FormCase{"TwoEmptyLines", "[a]\n\n\n", false},
        FormCase{"TwoEmptyLinesBetween", "[a]\n\n\n[b]\n\n", false},
        FormCase{"NoEmptyLineAtTheEnd", "[a]\nk=v\n", false}, FormCase{"NoLineEnd", "[a]\nk=v", false},
        FormCase{"HeaderAlone", "[a]", false}, FormCase{"LineFeedAlone", "\n", false},
        // Lines longer than most of the buffers: checked as they pass.
        FormCase{"LongKeyLine", "[a]\n" + std::string(150, 'k') + "=" + std::string(150, 'v') + "\n\n", true},
        FormCase{"LongPlainLine", "[a]\n" + std::string(300, 'p') + "\n\n", true},
        FormCase{"LongHeader", "[" + std::string(300, 'h') + "]\n\n", true},
        FormCase{"LongLineBlankBeforeEquals", "[a]\n" + std::string(150, 'k') + " =v\n\n", false},
        FormCase{"LongLineBlankAfterEquals", "[a]\n" + std::string(150, 'k') + "= v\n\n", false},
        FormCase{"LongLineBlankAfterEqualsAfterALaterOne",
                 "[a]\n" + std::string(150, 'k') + "=" + std::string(150, 'v') + " =\n\n", true},
        FormCase{"LongLineBlankAtItsEnd", "[a]\n" + std::string(300, 'p') + " \n\n", false},
        FormCase{"LongLineCr", "[a]\n" + std::string(300, 'p') + "\r\n\n", false},
        FormCase{"LongLineNul", "[a]\n" + std::string(300, 'p') + std::string(1, '\0') + "\n\n", false},
        FormCase{"LongLineAtTheEnd", "[a]\n" + std::string(300, 'p'), false},
        FormCase{"LongHeaderBlankBeforeTheBracket", "[" + std::string(300, 'h') + " ]\n\n", false},
        FormCase{"LongLineOfBlanks", "[a]\n" + std::string(300, ' ') + "\n\n", false},
        FormCase{"LongCommentOnly", ";" + std::string(300, 'c') + "\n", false}),
    [](const testing::TestParamInfo<FormCase>& info) { return info.param.name; });

// One value set in a text in normal form: the run makes what the rules
// make, and the writer writes one stretch, from the first byte that differs,
// which is no earlier than where the value's edit starts: `removed` bytes at
// `at` replaced by `inserted`. Where that keeps the length, the stretch ends
// within the edit.
struct EditCase {
  const char* name;
  std::string before;
  std::uint64_t at;
  std::uint64_t removed;
  std::string inserted;
};

void PrintTo(const EditCase& edit, std::ostream* os) { *os << edit.name; }

class ValueEdit : public testing::TestWithParam<EditCase> {};

const std::string kLine = "ResbindLocation=/opt/kylix3/bin/resbind";

TEST_P(ValueEdit, IsOneStretchWritten) {
  const EditCase& edit = GetParam();
  const std::string after = after_run(edit.before);
  EXPECT_EQ(after, by_the_model(edit.before));
  EXPECT_EQ(after, edit.before.substr(0, edit.at) + edit.inserted + edit.before.substr(edit.at + edit.removed));
  fuzz::MemoryFile file;
  file.put(edit.before);
  fuzz::FailingOutput output(file.fd());
  ASSERT_TRUE(change_file(file.fd(), edit.before, after, nullptr, &output));
  EXPECT_TRUE(file.get() == after);
  if (after == edit.before) {
    EXPECT_TRUE(output.writes.empty());
    return;
  }
  ASSERT_EQ(output.writes.size(), 1u);
  const auto [offset, size] = output.writes.front();
  EXPECT_GE(offset, edit.at);
  if (after.size() == edit.before.size()) {
    EXPECT_LE(offset + size, edit.at + edit.removed);
  } else {
    EXPECT_EQ(offset + size, after.size());
  }
}

const std::string kLongLine = "Long=" + std::string(300, 'v') + "\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ValueEdit,
    testing::Values(
        EditCase{"OptionsFirst", "[Options]\nResbindLocation=/old\nRecent=a\n\n[B]\nx=1\n\n", 10, 20, kLine},
        EditCase{"OptionsInTheMiddle", "[A]\nk=v\n\n[Options]\nResbindLocation=/old\n\n[B]\n\n", 19, 20, kLine},
        EditCase{"OptionsLast", "[A]\n\n[Options]\nx=1\nResbindLocation=/old\n\n", 19, 20, kLine},
        EditCase{"KeyMissing", "[Options]\nRecent=a\nResbindLocation\nResbindLocationX=1\n\n[B]\n\n", 53, 2,
                 "\n" + kLine + "\n\n"},
        EditCase{"KeyOnlyElsewhere", "[Options]\n\n[B]\nResbindLocation=/old\n\n", 9, 2, "\n" + kLine + "\n\n"},
        EditCase{"SectionMissing", "[A]\nResbindLocation=/old\n\n", 26, 0, "[Options]\n" + kLine + "\n\n"},
        EditCase{"Empty", "", 0, 0, "[Options]\n" + kLine + "\n\n"},
        EditCase{"TwoOptionsSections",
                 "[Options]\nResbindLocation=/1\n\n[Options]\nResbindLocation=/2\nResbindLocation=/3\n\n", 59, 18,
                 kLine},
        EditCase{"KeyLineOfAnEarlierSection", "[Options]\nResbindLocation=/old\n\n[Options]\nX=y\n\n", 45, 2,
                 "\n" + kLine + "\n\n"},
        EditCase{"ValueAlreadyEqual", "[Options]\n" + kLine + "\n\n", 10, kLine.size(), kLine},
        EditCase{"AfterALongLine", "[Options]\n" + kLongLine + "ResbindLocation=/old\n\n", 316, 20, kLine},
        EditCase{"LongValue", "[Options]\nResbindLocation=" + std::string(300, 'o') + "\n\n", 10, 316, kLine}),
    [](const testing::TestParamInfo<EditCase>& info) { return info.param.name; });

}  // namespace
}  // namespace setupvt
