// The memory a run needs for a large settings file, whatever the shape of
// its content: the built program under an address-space limit of the file,
// its normal form and 8 MiB, beyond what a run with a tiny file needs, on
// the shapes that cost the most per byte; and a file larger than any memory
// it may have.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "files/settings_fixture.h"
#include "harness/emulation.h"
#include "harness/fd.h"
#include "harness/files.h"
#include "harness/process.h"

namespace {

using namespace settings_test;

constexpr std::size_t kSize = 8u << 20;
// What a run may need beyond the file and its normal form.
constexpr rlim_t kSlack = 8u << 20;

// Bytes of about kSize: `head` once, then `unit` as often as it fits.
std::string repeated(const std::string& head, const std::string& unit) {
  std::string bytes = head;
  bytes.reserve(kSize);
  while (bytes.size() + unit.size() <= kSize) bytes += unit;
  return bytes;
}

// Sections of key lines, comments and blank lines, CR LF and LF ends,
// blanks around some "=": a settings file as people keep them.
std::string mixed() {
  std::string bytes = "; settings\r\n\r\n";
  for (int section = 0; bytes.size() < kSize - 4096; ++section) {
    bytes += "[Section" + std::to_string(section) + "]\r\n";
    for (int key = 0; key < 20; ++key) {
      bytes += key % 3 == 0 ? "; a note\n" : "";
      bytes += "Key" + std::to_string(key) + (key % 2 == 0 ? " = " : "=") + "/usr/share/vorlanta/value" +
               std::to_string(section * 20 + key) + (key % 2 == 0 ? "\r\n" : "\n");
    }
    bytes += "\n";
  }
  return bytes;
}

class SettingsMemoryTest : public SettingsFileTest {
 protected:
  // A run with the settings file holding `bytes` under the limit; true when
  // it left what the model says.
  bool runs_within(const std::string& bytes, rlim_t limit) {
    harness::write_file(settings(), bytes);
    unlink(desktop_entry().c_str());
    Invocation invocation = run_in_work();
    invocation.limits = {{RLIMIT_AS, limit}};
    try {
      const ModeledRun ran = run_modeled(invocation);
      return ran.left == ran.model;
    } catch (const harness::Error&) {
      return false;  // not even started under this limit
    }
  }

  // A run on a settings file of gigabytes, more than the test may read: its
  // model and the disk before it are taken before the file is made, and
  // the run must end with the report of the memory it was refused, every
  // file as it was. The settings file itself the test checks on its own.
  struct RunOnAHugeFile {
    RunLeft model, before;
  };
  RunOnAHugeFile before_a_huge_file(const Invocation& invocation) const {
    unlink(settings().c_str());
    const RunLeft model = harness::one_run(invocation);
    return {model, harness::standing(model)};
  }
  static void expect_refused_as_memory(const RunOnAHugeFile& run, const Outcome& outcome) {
    const RunLeft left = {outcome.out,
                          outcome.err,
                          outcome.exit_status,
                          outcome.signal,
                          harness::as_it_stands(run.model.start_script),
                          run.before.settings,
                          harness::as_it_stands(run.model.desktop_entry)};
    EXPECT_EQ(left, ended_in(run.model, Step::kSettings,
                             expected_report("EOutOfMemory", "Zu wenig Arbeitsspeicher.", outcome.err), run.before));
  }

  // The smallest limit (to 64 KiB) under which a run with a tiny file works.
  rlim_t tiny_run_needs() {
    const std::string tiny = "[General]\r\nLanguage = de\r\n";
    rlim_t works = 1u << 30;
    rlim_t fails = 0;
    if (!runs_within(tiny, works)) return 0;
    while (works - fails > (64u << 10)) {
      const rlim_t middle = fails + (works - fails) / 2;
      (runs_within(tiny, middle) ? works : fails) = middle;
    }
    return works;
  }
};

TEST_F(SettingsMemoryTest, EveryShapeFitsInItsSizeAndItsNormalForm) {
#ifdef SETUPVT_SANITIZED
  GTEST_SKIP() << "address-space limits and the sanitizers' shadow memory do not mix";
#endif
  if (harness::program_is_emulated()) GTEST_SKIP() << harness::kEmulatorHoldsTheLimit;
  const rlim_t tiny = tiny_run_needs();
  ASSERT_GT(tiny, 0u) << "no tiny run worked";
  struct Shape {
    const char* name;
    std::function<std::string()> make;
  } const shapes[] = {
      {"many empty sections", [] { return repeated("", "[]\n"); }},
      {"many one-character lines", [] { return repeated("[S]\n", "a\n"); }},
      {"very long lines", [] { return repeated("[S]\n", "k=" + std::string(1 << 20, 'v') + "\r\n"); }},
      {"no line end at all", [] { return "[" + std::string(kSize - 2, 'x') + "]"; }},
      {"mixed", mixed},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const std::string bytes = shape.make();
    // The limit: the file, its normal form, the slack and a tiny run's need.
    const rlim_t limit = bytes.size() + harness::settings_text(bytes, resbind()).size() + kSlack + tiny;
    EXPECT_TRUE(runs_within(bytes, limit)) << "a run with " << bytes.size() << " bytes does not fit in " << limit
                                           << " bytes of address space (a tiny run needs " << tiny << ")";
  }
}

// Settings files far larger than the memory the run may have, sparse: 2 GiB
// and 4 GiB, and a byte more, past what 31 and 32 bits can count. The run
// reports the memory it was refused, the file keeps every byte, and the
// other files are not written. (A file of 2 GiB or more that could not
// even be opened would be EFOpenError.)
TEST_F(SettingsMemoryTest, FileBeyondTheMemoryLeftIsRefusedAsMemoryAndKept) {
#ifdef SETUPVT_SANITIZED
  GTEST_SKIP() << "address-space limits and the sanitizers' shadow memory do not mix";
#endif
  const std::string& file = settings();
  const std::string head = "[Options]\nResbindLocation=/old/bin/resbind\n";
  const std::string tail = "\n[Last]\nk=v\n";
  Invocation invocation = run_in_work();
  harness::limit_address_space(invocation, 256u << 20);
  for (const std::uint64_t size : {(std::uint64_t{2} << 30) + 1, (std::uint64_t{4} << 30) + 1}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    const RunOnAHugeFile run = before_a_huge_file(invocation);
    harness::write_file(file, head);
    ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(size - tail.size())), 0);
    {
      const harness::UniqueFd fd(open(file.c_str(), O_WRONLY | O_APPEND));
      ASSERT_EQ(write(fd.get(), tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
    }
    const struct stat before = status_of(file);
    if (before.st_blocks > 1024) GTEST_SKIP() << "the file system here keeps no holes";

    expect_refused_as_memory(run, harness::run(invocation));

    const struct stat after = status_of(file);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_blocks, before.st_blocks) << "bytes were written into the hole";
    EXPECT_TRUE(after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec);
    std::string ends(head.size() + tail.size(), '\0');
    const harness::UniqueFd fd(open(file.c_str(), O_RDONLY));
    ASSERT_EQ(pread(fd.get(), ends.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(pread(fd.get(), ends.data() + head.size(), tail.size(), static_cast<off_t>(size - tail.size())),
              static_cast<ssize_t>(tail.size()));
    EXPECT_EQ(ends, head + tail);
  }
}

// On i386 a string of the C++ library holds at most 1 GiB: a settings file
// whose text is longer (no NUL in it, which would end the text) leaves no
// room for its normal form, and the run reports the memory it was refused,
// as for any other; never an end through the C++ run-time. The file keeps
// every byte. (A 64-bit build's strings hold more than the test can write.)
TEST_F(SettingsMemoryTest, TextLongerThanAStringHoldsIsRefusedAsMemoryAndKept) {
  if (!harness::program_is_32_bit()) GTEST_SKIP() << "a 64-bit program's strings hold far more";
  constexpr std::uint64_t kSize = (std::uint64_t{1} << 30) + 4096;
  const std::string& file = settings();
  struct statvfs space {};
  if (statvfs(directory_of(file).c_str(), &space) != 0 || std::uint64_t{space.f_bavail} * space.f_frsize < 2 * kSize)
    GTEST_SKIP() << "no room here for a file of " << kSize << " bytes";
  const RunOnAHugeFile run = before_a_huge_file(run_in_work());
  {
    const harness::UniqueFd fd(open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    std::string block = "[Options]\nResbindLocation=/old/bin/resbind\n\n[Recent]\n";
    for (int i = 0; block.size() < (1u << 20); ++i) block += "File" + std::to_string(i) + "=/home/user/a.txt\n";
    for (std::uint64_t written = 0; written < kSize;) {
      const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), kSize - written));
      ASSERT_EQ(write(fd.get(), block.data(), part), static_cast<ssize_t>(part));
      written += part;
    }
  }
  const struct stat before = status_of(file);
  expect_refused_as_memory(run, harness::run(run_in_work()));
  const struct stat after = status_of(file);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_TRUE(after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec);
  unlink(file.c_str());
}

}  // namespace
