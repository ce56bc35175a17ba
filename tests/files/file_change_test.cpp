// The writer of a change, on a file in memory: it leaves the new text,
// writes only from the first byte that differs (where the lengths are
// equal, only to the last that does), writes nothing where nothing
// differs, refuses what the file-size limit would stop, and a write that
// fails at any byte leaves the old bytes and length.
#include "files/file_change.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/failing_output.h"
#include "fuzz/memory_file.h"

namespace setupvt {
namespace {

using Recorded = fuzz::FailingOutput;

struct Case {
  const char* name;
  std::string old;
  std::string now;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// 1 MiB of lines.
const std::string kLarge = [] {
  std::string text;
  for (int i = 0; text.size() < (1 << 20); ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}();

const Case kCases[] = {
    {"GrowsAtTheStart", "abcdefgh", "XYZbcdefgh"},
    {"ShrinksInTheMiddle", "abcdefgh", "abxfgh"},
    {"SameLengthPartlyEqual", "abcdefgh", "abcXeYgh"},
    {"SameLengthDiffersAtBothEnds", "abcdefgh", "Xbcdefgy"},
    {"InsertAtTheEnd", "abc", "abcdef"},
    {"RemoveTheEnd", "abcdef", "abc"},
    {"FromNothing", "", "new text"},
    {"ToNothing", "old text", ""},
    {"Same", "abcdef", "abcdef"},
    {"LargeGrowsNearItsStart", kLarge, kLarge.substr(0, 5) + std::string(1000, 'g') + kLarge.substr(6)},
    {"LargeShrinksNearItsEnd", kLarge, kLarge.substr(0, kLarge.size() - 3000) + "end"},
};

class FileChange : public testing::TestWithParam<Case> {
 protected:
  bool change(Recorded& output) {
    file_.put(GetParam().old);
    return change_file(file_.fd(), GetParam().old, GetParam().now, nullptr, &output);
  }
  fuzz::MemoryFile file_;
};

TEST_P(FileChange, LeavesTheNewTextWritingOnlyWhatDiffers) {
  const std::string& old = GetParam().old;
  const std::string& now = GetParam().now;
  std::size_t first = 0;
  while (first < old.size() && first < now.size() && old[first] == now[first]) ++first;
  std::size_t last = std::min(old.size(), now.size());  // one past the last byte that differs, where equal
  while (last > first && old[last - 1] == now[last - 1]) --last;
  Recorded output(file_.fd());
  ASSERT_TRUE(change(output));
  EXPECT_TRUE(file_.get() == now);
  if (old == now) {
    EXPECT_TRUE(output.writes.empty());
    return;
  }
  ASSERT_EQ(output.writes.size(), 1u);
  const auto [offset, size] = output.writes.front();
  EXPECT_EQ(offset, first) << "the write does not start at the first byte that differs";
  EXPECT_EQ(offset + size, old.size() == now.size() ? last : now.size());
}

TEST_P(FileChange, FailedWriteAtAnyByteLeavesTheOldBytes) {
  const std::string& now = GetParam().now;
  // Every budget where the text is small, a spread of them where it is not.
  const std::uint64_t step = now.size() < 100 ? 1 : now.size() / 37;
  for (std::uint64_t budget = 0; budget <= now.size(); budget += step) {
    SCOPED_TRACE("a write fails after " + std::to_string(budget) + " bytes");
    Recorded output(file_.fd(), budget);
    const bool done = change(output);
    if (output.failed()) {
      EXPECT_FALSE(done);
      EXPECT_TRUE(file_.get() == GetParam().old) << "the old bytes are not back";
    } else {
      EXPECT_TRUE(done);
      EXPECT_TRUE(file_.get() == now);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FileChange, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Nothing differs: no write, but the modification time moves as a rewrite
// would move it.
TEST(FileChangeOf, TheSameTextOnlySetsTheModificationTime) {
  fuzz::MemoryFile file;
  const std::string text = "[Options]\nk=v\n\n";
  file.put(text);
  const timespec long_ago[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(futimens(file.fd(), long_ago), 0);
  Recorded output(file.fd());
  EXPECT_TRUE(change_file(file.fd(), text, text, nullptr, &output));
  EXPECT_TRUE(output.writes.empty());
  struct stat status {};
  ASSERT_EQ(fstat(file.fd(), &status), 0);
  EXPECT_NE(status.st_mtim.tv_sec, 1000);
}

// The limit: a change that would write past it is refused before a byte
// changes; where the length stays, only the last byte that differs counts;
// a change that differs nowhere is no write at all.
TEST(FileChangeOf, PastTheFileSizeLimitIsRefusedBeforeAnythingChanges) {
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  const std::string old(100, 'o');
  const auto with = [&](std::size_t at, std::size_t removed, const std::string& inserted) {
    return old.substr(0, at) + inserted + old.substr(at + removed);
  };
  struct Case {
    const char* name;
    std::string now;
    bool done;
  } const cases[] = {
      {"longer", with(10, 1, "xx"), false},
      {"shorter", with(10, 2, "x"), false},  // its undo writes up to the old end
      {"same length, below the limit", with(10, 1, "x"), true},
      {"same length, past the limit", with(60, 1, "x"), false},
      {"same length, the last byte that differs at the limit", with(49, 1, "x"), true},
      {"nothing differs, past the limit", old, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fuzz::MemoryFile file;
    file.put(old);
    struct rlimit limit = before;
    limit.rlim_cur = 50;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const bool done = change_file(file.fd(), old, c.now);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    EXPECT_EQ(done, c.done);
    EXPECT_TRUE(file.get() == (done ? c.now : old));
  }
}

// Offsets past 4 GiB, which 32 bits cannot hold: texts of 4 GiB and a
// little more (mapped memory that is zeros but for a few bytes, and a
// sparse file), which first differ past the 4 GiB mark; the new one is
// longer. Then the same change with a write that fails midway, which puts
// the old bytes back. Only the bytes around the change are compared; the
// rest is a hole that nothing may touch.
TEST(FileChangeOf, OffsetsPastFourGiBStayWhole) {
  constexpr std::uint64_t kMark = std::uint64_t{4} << 30;
  constexpr std::uint64_t kSize = kMark + 64 * 1024;
  if (sizeof(std::size_t) < 8) GTEST_SKIP() << "a text of 4 GiB does not fit in this process";
  const auto mapped = [](std::size_t size) {
    void* bytes = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (bytes == MAP_FAILED) throw std::runtime_error(std::string("mmap: ") + std::strerror(errno));
    // Read where nothing was written, large pages map the zero page 512
    // times fewer times than small ones: the scan takes seconds, not a
    // minute, where page faults are dear (virtual machines).
    madvise(bytes, size, MADV_HUGEPAGE);
    return static_cast<char*>(bytes);
  };
  char* const old = mapped(kSize);
  char* const now = mapped(kSize + 3);
  std::memcpy(old + kMark + 100, "abcdefghij", 10);
  std::memcpy(old + kSize - 10, "tail bytes", 10);
  std::memcpy(now + kMark + 100, "xyzxyzdefghij", 13);
  std::memcpy(now + kSize + 3 - 10, "tail bytes", 10);
  const auto bytes_at = [](const fuzz::MemoryFile& file, std::uint64_t at, std::size_t size) {
    std::string bytes(size, '\0');
    bytes.resize(
        static_cast<std::size_t>(std::max<ssize_t>(pread(file.fd(), bytes.data(), size, static_cast<off_t>(at)), 0)));
    return bytes;
  };
  const auto sparse_file = [&](fuzz::MemoryFile& file) {
    ASSERT_EQ(ftruncate(file.fd(), static_cast<off_t>(kSize)), 0);
    for (const std::uint64_t at : {kMark + 100, kSize - 10}) {
      ASSERT_EQ(pwrite(file.fd(), old + at, 10, static_cast<off_t>(at)), 10);
    }
  };
  const std::string_view old_text(old, kSize), new_text(now, kSize + 3);

  fuzz::MemoryFile file;
  sparse_file(file);
  Recorded output(file.fd());
  ASSERT_TRUE(change_file(file.fd(), old_text, new_text, nullptr, &output));
  struct stat status {};
  ASSERT_EQ(fstat(file.fd(), &status), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(status.st_size), kSize + 3);
  EXPECT_EQ(bytes_at(file, kMark + 100, 13), "xyzxyzdefghij");
  EXPECT_EQ(bytes_at(file, kSize + 3 - 10, 10), "tail bytes");
  ASSERT_FALSE(output.writes.empty());
  EXPECT_EQ(output.writes.front().first, kMark + 100) << "the first write is not at the first byte that differs";

  fuzz::MemoryFile failing;
  sparse_file(failing);
  Recorded fails(failing.fd(), 32 * 1024);
  EXPECT_FALSE(change_file(failing.fd(), old_text, new_text, nullptr, &fails));
  ASSERT_TRUE(fails.failed());
  ASSERT_EQ(fstat(failing.fd(), &status), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(status.st_size), kSize);
  EXPECT_EQ(bytes_at(failing, kMark + 100, 10), "abcdefghij");
  EXPECT_EQ(bytes_at(failing, kSize - 10, 10), "tail bytes");
  munmap(old, kSize);
  munmap(now, kSize + 3);
}

// The way back, as a journal would take it: saved bytes at an offset past
// 4 GiB, and the old size, whichever way the file went.
TEST(PutBack, WritesTheSavedBytesAndSetsTheOldSize) {
  constexpr std::uint64_t kMark = std::uint64_t{4} << 30;
  fuzz::MemoryFile file;
  ASSERT_EQ(ftruncate(file.fd(), static_cast<off_t>(kMark + 200)), 0);
  ASSERT_EQ(pwrite(file.fd(), "new", 3, static_cast<off_t>(kMark + 197)), 3);
  ASSERT_TRUE(put_back(file.fd(), kMark + 100, "old bytes", kMark + 109));
  struct stat status {};
  ASSERT_EQ(fstat(file.fd(), &status), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(status.st_size), kMark + 109);
  std::string bytes(9, '\0');
  ASSERT_EQ(pread(file.fd(), bytes.data(), 9, static_cast<off_t>(kMark + 100)), 9);
  EXPECT_EQ(bytes, "old bytes");
}

}  // namespace
}  // namespace setupvt
