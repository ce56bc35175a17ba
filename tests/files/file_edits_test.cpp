// The writer of edits, on a file in memory, with the old bytes held by the
// caller and without: it leaves the edited bytes, writes at rising offsets
// and none outside the bytes that differ, writes nothing where nothing
// differs, refuses what the file-size limit would stop, and a write that
// fails at any byte leaves the old bytes and length.
#include "files/file_edits.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/failing_output.h"
#include "fuzz/memory_file.h"

namespace setupvt {
namespace {

struct Edits : EditSource {
  std::vector<Edit> edits;
  bool run(EditSink& sink) const override {
    for (const Edit& edit : edits) {
      if (!sink.take(edit)) return false;
    }
    return true;
  }
};

std::string applied(std::string_view old, const std::vector<Edit>& edits) {
  std::string text;
  std::size_t at = 0;
  for (const Edit& edit : edits) {
    text.append(old.substr(at, edit.at - at)).append(edit.inserted);
    at = edit.at + edit.removed;
  }
  return text.append(old.substr(at));
}

using Recorded = fuzz::FailingOutput;

struct Case {
  const char* name;
  std::string old;
  std::vector<Edit> edits;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// 1 MiB of lines, so that what moves goes through the window in pieces.
const std::string kLarge = [] {
  std::string text;
  for (int i = 0; text.size() < (1 << 20); ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}();

const std::string kThousand(1000, 'g');

const Case kCases[] = {
    {"GrowsAtTheStart", "abcdefgh", {{0, 1, "XYZ"}}},
    {"ShrinksInTheMiddle", "abcdefgh", {{2, 3, "x"}}},
    {"SameLengthPartlyEqual", "abcdefgh", {{2, 4, "cXeY"}}},
    {"GrowsThenShrinks", "0123456789", {{1, 1, "aaaa"}, {6, 3, ""}}},
    {"ShrinksThenGrows", "0123456789", {{1, 3, ""}, {6, 1, "bbbbbb"}}},
    {"LengthsCancelOut", "0123456789", {{1, 1, "xy"}, {8, 2, "z"}}},
    {"TwoAtOneOffset", "abcdef", {{2, 0, "x"}, {2, 1, "y"}}},
    {"InsertAtTheEnd", "abc", {{3, 0, "def"}}},
    {"RemoveTheEnd", "abcdef", {{3, 3, ""}}},
    {"FromNothing", "", {{0, 0, "new text"}}},
    {"ToNothing", "old text", {{0, 8, ""}}},
    {"InsertedAsTheOldBytes", "abcdef", {{1, 2, "bc"}}},
    {"LargeGrowsNearItsStart", kLarge, {{5, 1, kThousand}, {kLarge.size() / 2, 0, "middle"}}},
    {"LargeShrinksNearItsStart", kLarge, {{5, 3000, "s"}, {kLarge.size() - 10, 2, "end"}}},
};

class FileEdits : public testing::TestWithParam<Case> {
 protected:
  // The change on a file that holds the case's old bytes, which `in_memory`
  // the caller holds too.
  EditResult change(bool in_memory, Recorded& output) {
    file_.put(GetParam().old);
    Edits edits;
    edits.edits = GetParam().edits;
    const std::string_view old = in_memory ? std::string_view(GetParam().old) : std::string_view();
    return edit_file(file_.fd(), GetParam().old.size(), old, edits, &output);
  }
  fuzz::MemoryFile file_;
};

TEST_P(FileEdits, LeaveTheEditedBytesWritingOnlyWhatDiffers) {
  const std::string& old = GetParam().old;
  const std::string expected = applied(old, GetParam().edits);
  std::size_t first = 0;
  while (first < old.size() && first < expected.size() && old[first] == expected[first]) ++first;
  std::size_t last = std::min(old.size(), expected.size());  // one past the last byte that differs, where equal
  while (last > first && old[last - 1] == expected[last - 1]) --last;
  for (const bool in_memory : {true, false}) {
    SCOPED_TRACE(in_memory ? "the old bytes in memory" : "the old bytes read from the file");
    Recorded output(file_.fd());
    ASSERT_EQ(change(in_memory, output), EditResult::kDone);
    EXPECT_TRUE(file_.get() == expected);
    std::uint64_t end = 0;
    for (const auto& [offset, size] : output.writes) {
      EXPECT_GE(offset, end) << "a write below the one before";
      EXPECT_GE(offset, first) << "a write before the first byte that differs";
      if (old.size() == expected.size()) {
        EXPECT_LE(offset + size, last) << "a write after the last that differs";
      }
      end = offset + size;
    }
    if (old == expected) {
      EXPECT_TRUE(output.writes.empty());
    }
  }
}

TEST_P(FileEdits, FailedWriteAtAnyByteLeavesTheOldBytes) {
  const std::string expected = applied(GetParam().old, GetParam().edits);
  // Every budget where the text is small, a spread of them where it is not.
  const std::uint64_t step = expected.size() < 100 ? 1 : expected.size() / 37;
  for (const bool in_memory : {true, false}) {
    SCOPED_TRACE(in_memory ? "the old bytes in memory" : "the old bytes read from the file");
    for (std::uint64_t budget = 0; budget <= expected.size(); budget += step) {
      SCOPED_TRACE("a write fails after " + std::to_string(budget) + " bytes");
      Recorded output(file_.fd(), budget);
      const EditResult result = change(in_memory, output);
      if (output.failed()) {
        EXPECT_EQ(result, EditResult::kFailed);
        EXPECT_TRUE(file_.get() == GetParam().old) << "the old bytes are not back";
      } else {
        EXPECT_EQ(result, EditResult::kDone);
        EXPECT_TRUE(file_.get() == expected);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FileEdits, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Nothing differs: no write, but the modification time moves as a rewrite
// would move it.
TEST(FileEdit, ThatChangesNothingOnlySetsTheModificationTime) {
  fuzz::MemoryFile file;
  file.put("[Options]\nk=v\n\n");
  const timespec long_ago[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(futimens(file.fd(), long_ago), 0);
  Edits edits;
  edits.edits = {{10, 3, "k=v"}};
  Recorded output(file.fd());
  EXPECT_EQ(edit_file(file.fd(), 15, {}, edits, &output), EditResult::kDone);
  EXPECT_TRUE(output.writes.empty());
  struct stat status {};
  ASSERT_EQ(fstat(file.fd(), &status), 0);
  EXPECT_NE(status.st_mtim.tv_sec, 1000);
}

// The limit: a change that would write past it is refused before a byte
// changes; where the length stays, only the end of the last edit counts;
// a change that differs nowhere is no write at all.
TEST(FileEdit, PastTheFileSizeLimitIsRefusedBeforeAnythingChanges) {
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  const std::string old(100, 'o');
  struct Case {
    const char* name;
    Edit edit;
    EditResult result;
  } const cases[] = {
      {"longer", {10, 1, "xx"}, EditResult::kTooLarge},
      {"shorter", {10, 2, "x"}, EditResult::kTooLarge},  // its undo writes up to the old end
      {"same length, below the limit", {10, 1, "x"}, EditResult::kDone},
      {"same length, past the limit", {60, 1, "x"}, EditResult::kTooLarge},
      {"nothing differs, past the limit", {90, 1, "o"}, EditResult::kDone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fuzz::MemoryFile file;
    file.put(old);
    struct rlimit limit = before;
    limit.rlim_cur = 50;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    Edits edits;
    edits.edits = {c.edit};
    const EditResult result = edit_file(file.fd(), old.size(), old, edits);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    EXPECT_EQ(result, c.result);
    EXPECT_TRUE(file.get() == (result == EditResult::kDone ? applied(old, edits.edits) : old));
  }
}

// Offsets past 4 GiB, which 32 bits cannot hold, in a sparse file of 4 GiB
// and a little more whose old bytes are read from it: one edit ends at the
// 4 GiB mark, the next, past it, makes the file longer, so that what follows
// moves. Then the same change with a write that fails midway, which puts
// the old bytes back. Only the bytes around the edits are compared; the
// rest is a hole that nothing may touch.
TEST(FileEdit, OffsetsPastFourGiBStayWhole) {
  constexpr std::uint64_t kMark = std::uint64_t{4} << 30;
  constexpr std::uint64_t kSize = kMark + 64 * 1024;
  const auto bytes_at = [](const fuzz::MemoryFile& file, std::uint64_t at, std::size_t size) {
    std::string bytes(size, '\0');
    bytes.resize(
        static_cast<std::size_t>(std::max<ssize_t>(pread(file.fd(), bytes.data(), size, static_cast<off_t>(at)), 0)));
    return bytes;
  };
  const auto sparse_file = [&](fuzz::MemoryFile& file) {
    ASSERT_EQ(ftruncate(file.fd(), static_cast<off_t>(kSize)), 0);
    for (const auto& [at, text] : {std::pair<std::uint64_t, std::string_view>{kMark - 10, "0123456789"},
                                   {kMark + 100, "abcdefghij"},
                                   {kSize - 10, "tail bytes"}}) {
      ASSERT_EQ(pwrite(file.fd(), text.data(), text.size(), static_cast<off_t>(at)), static_cast<ssize_t>(text.size()));
    }
  };
  Edits edits;
  edits.edits = {{kMark - 5, 5, "ABCDE"}, {kMark + 100, 3, "xyzxyz"}};

  fuzz::MemoryFile file;
  sparse_file(file);
  Recorded output(file.fd());
  ASSERT_EQ(edit_file(file.fd(), kSize, {}, edits, &output), EditResult::kDone);
  struct stat status {};
  ASSERT_EQ(fstat(file.fd(), &status), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(status.st_size), kSize + 3);
  EXPECT_EQ(bytes_at(file, kMark - 10, 10), "01234ABCDE");
  EXPECT_EQ(bytes_at(file, kMark + 100, 13), "xyzxyzdefghij");
  EXPECT_EQ(bytes_at(file, kSize + 3 - 10, 10), "tail bytes");
  ASSERT_FALSE(output.writes.empty());
  EXPECT_EQ(output.writes.front().first, kMark - 5) << "the first write is not at the first byte that differs";

  fuzz::MemoryFile failing;
  sparse_file(failing);
  Recorded fails(failing.fd(), 32 * 1024);
  EXPECT_EQ(edit_file(failing.fd(), kSize, {}, edits, &fails), EditResult::kFailed);
  ASSERT_TRUE(fails.failed());
  ASSERT_EQ(fstat(failing.fd(), &status), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(status.st_size), kSize);
  EXPECT_EQ(bytes_at(failing, kMark - 10, 10), "0123456789");
  EXPECT_EQ(bytes_at(failing, kMark + 100, 10), "abcdefghij");
  EXPECT_EQ(bytes_at(failing, kSize - 10, 10), "tail bytes");
}

}  // namespace
}  // namespace setupvt
