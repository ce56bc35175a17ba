// The write-back writes only what changed, as users meet it: every write on
// the settings file's descriptor is seen through strace. No byte before the
// first that differs is written, and where the lengths are equal none after
// the last that differs; the writes go at rising offsets; a run that
// changes nothing writes nothing, and the file's modification time still
// moves. A write that fails leaves the old bytes and the old length.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "files/settings_fixture.h"
#include "harness/files.h"
#include "harness/process.h"
#include "harness/strace.h"

namespace {

using namespace settings_test;

// Where `before` and `after` differ: the first byte that differs, and one
// past the last (where their lengths are equal); both 0 when they are equal.
struct Span {
  std::size_t first = 0;
  std::size_t end = 0;
};
Span differing(const std::string& before, const std::string& after) {
  std::size_t first = 0;
  while (first < before.size() && first < after.size() && before[first] == after[first]) ++first;
  if (first == before.size() && first == after.size()) return {};
  if (before.size() != after.size()) return {first, after.size()};
  std::size_t end = before.size();
  while (before[end - 1] == after[end - 1]) --end;
  return {first, end};
}

class SettingsSpanTest : public SettingsFileTest {
 protected:
  void SetUp() override {
    SettingsFileTest::SetUp();
    std::string why;
    if (!harness::strace_path(&why)) GTEST_SKIP() << why;
    // Kylix directories whose resbind paths have the length of kylix/'s, one
    // of them differing from it in two bytes apart, and a longer one.
    for (const char* name : {"xylox", "kylix-of-a-longer-name"}) {
      harness::make_dir(path(name));
      harness::make_dir(path(name) + "/bin");
      harness::write_file(path(name) + "/bin/resbind", "");
      harness::write_file(path(name) + "/bin/libborqt-6.9-qt2.3.so", "");
    }
  }

  std::string log() const { return path("strace.log"); }
  std::string resbind_in(const std::string& kylix) const { return path(kylix) + "/bin/resbind"; }

  // `invocation` with its writes at an offset failing (EIO): the first one,
  // or, `later`, the one after a first that wrote half the bytes asked for
  // (the fault-injection library cuts it short). Empty where the build has
  // no such library (the sanitized one) and a later failure is asked for.
  std::optional<Invocation> failing_write(harness::Invocation invocation, bool later) const {
    std::vector<std::string> options = {"-e", "trace=pwrite64", "-e",
                                        std::string("inject=pwrite64:error=EIO:when=") + (later ? "2" : "1")};
    if (later) {
      if (harness::fault_library().empty()) return std::nullopt;
      // Preloaded into the program alone, not into strace.
      options.insert(options.end(), {"-E", "LD_PRELOAD=" + harness::fault_library()});
      invocation.env["FAULT_CALL"] = "pwrite";
      invocation.env["FAULT_NTH"] = "1";
      invocation.env["FAULT_SHORT"] = "1";
    }
    return harness::under_strace(invocation, options);
  }

  // A run answering `kylix`, every write on the settings file traced.
  ModeledRun traced_run(const std::string& kylix) const {
    harness::Invocation invocation = run_in_work();
    invocation.input = path(kylix) + "\n";
    return run_modeled(invocation,
                       harness::under_strace(
                           invocation, {"-y", "-s", "0", "-e", "trace=write,pwrite64,writev,pwritev,pwritev2"}, log()));
  }

  // A run that a processor fault (a store through a null pointer inside a
  // write of the settings file) ended with its report and by SIGSEGV: the
  // start script the model's, the rest as it was. The report names the
  // address of the instruction, which no model knows: the report is held
  // to its fixed parts.
  static void expect_processor_fault(const ModeledRun& ran) {
    EXPECT_NE(ran.outcome.err.find("Exception EAccessViolation in Modul setupVT bei "), std::string::npos)
        << ran.outcome;
    EXPECT_NE(ran.outcome.err.find("beim Zugriff auf Adresse 00000000."), std::string::npos) << ran.outcome;
    EXPECT_EQ(ran.left,
              harness::ended_by_signal(ended_in(ran.model, Step::kSettings, ran.outcome.err, ran.before), SIGSEGV));
  }
};

TEST_F(SettingsSpanTest, WritesExactlyTheBytesThatChanged) {
  // Files in their normal form, "%" standing for the value.
  struct File {
    const char* name;
    std::string text;
  } const files[] = {
      {"Options at the start", "[Options]\nResbindLocation=%\nRecent=1\n\n[A]\nx=1\n\n[B]\ny=2\n\n"},
      {"Options in the middle", "[A]\nx=1\n\n[Options]\nResbindLocation=%\nRecent=1\n\n[B]\ny=2\n\n"},
      {"Options at the end", "[A]\nx=1\n\n[B]\ny=2\n\n[Options]\nRecent=1\nResbindLocation=%\n\n"},
      {"the key missing", "[A]\nx=1\n\n[Options]\nRecent=1\n\n[B]\ny=2\n\n"},
      {"the section missing", "[A]\nx=1\n\n[B]\ny=2\n\n"},
      {"not in its normal form", "; notes\r\n[A]\r\nx = 1\r\n[Options]\r\nResbindLocation = %\r\n"},
  };
  const auto with_value = [](std::string text, const std::string& value) {
    const std::size_t at = text.find('%');
    return at == std::string::npos ? text : text.replace(at, 1, value);
  };

  for (const File& file : files) {
    // Each run loads what the one before wrote: first a value of another
    // length (or a key or section to add), then the same value, a value of
    // the same length, a longer one and a shorter one.
    harness::write_file(settings(), with_value(file.text, "/old/bin/resbind"));
    for (const char* next : {"kylix", "kylix", "xylox", "kylix-of-a-longer-name", "kylix"}) {
      SCOPED_TRACE(std::string(file.name) + ", then " + next);
      const timespec written = status_of(settings()).st_mtim;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a coarse clock would hide the change

      const ModeledRun ran = traced_run(next);
      ASSERT_EQ(ran.left, ran.model);
      const std::string before = ran.before.settings.bytes.value(), after = ran.model.settings.bytes.value();
      const Span span = differing(before, after);
      std::size_t written_end = 0;
      const std::vector<harness::WriteCall> calls = harness::writes_to(log(), settings());
      for (const harness::WriteCall& call : calls) {
        ASSERT_TRUE(call.offset) << call.name << ": not a positioned write";
        const auto offset = static_cast<std::size_t>(*call.offset);
        EXPECT_GE(offset, written_end) << call.name << ": below the write before it";
        EXPECT_GE(offset, span.first) << call.name << ": before the first byte that differs";
        written_end = offset + static_cast<std::size_t>(call.written);
        if (before.size() == after.size()) {
          EXPECT_LE(written_end, span.end) << call.name << ": past the last byte that differs";
        }
      }
      if (before == after) {
        EXPECT_TRUE(calls.empty()) << "a write where nothing changed";
      }
      const timespec now = status_of(settings()).st_mtim;
      EXPECT_TRUE(now.tv_sec != written.tv_sec || now.tv_nsec != written.tv_nsec)
          << "the modification time did not move";
    }
  }
}

// A user who may write the file but does not own it may set its times only
// both to now; a run that changes nothing still moves them.
TEST_F(SettingsSpanTest, UnchangedFileOfAnotherOwnerGetsANewModificationTime) {
  const std::string unchanged = harness::settings_text("", resbind());  // as the run leaves it
  harness::write_file(settings(), unchanged, 0666);
  harness::Invocation invocation = run_in_work();
  invocation.unprivileged = true;
  const timespec written = status_of(settings()).st_mtim;
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const ModeledRun ran = run_modeled(invocation);
  expect_success(ran);
  EXPECT_EQ(ran.left.settings.bytes, unchanged);
  const timespec now = status_of(settings()).st_mtim;
  EXPECT_TRUE(now.tv_sec != written.tv_sec || now.tv_nsec != written.tv_nsec);
}

// A write that fails in the span, at once or after half of it went, puts
// back the old bytes and the old length, whether the new text is shorter or
// longer.
TEST_F(SettingsSpanTest, FailedWriteInTheSpanLeavesTheOldBytesAndLength) {
  const OldAndNew grows = settings_without_options(3 * 1024 * 1024, resbind());
  std::string shrinks = "[Options]\r\nResbindLocation = /old/bin/resbind\r\n";
  while (shrinks.size() < 3 * 1024 * 1024) shrinks += "Note = an old note about nothing in particular\r\n";
  ASSERT_GT(grows.after.size(), grows.before.size());
  for (const std::string& before : {grows.before, shrinks}) {
    for (const bool later : {false, true}) {
      SCOPED_TRACE(std::to_string(before.size()) + " bytes, " + (later ? "after half the span" : "the first write"));
      harness::write_file(settings(), before);
      const std::optional<Invocation> failing = failing_write(run_in_work(), later);
      if (!failing) continue;
      expect_ended_by(run_modeled(run_in_work(), *failing), "EWriteError", "Stream-Schreibfehler");
    }
  }
}

// Without a journal (the user's run on a file of root's that the user may
// write, in a directory of root's, where the user can make none), a change
// that grows the file and whose writes all fail after a first that went half
// way can put back no byte, but still the old length: the file is cut to it
// again, and its bytes before the change stay.
TEST_F(SettingsSpanTest, FailedWritesWithoutAJournalLeaveTheOldLength) {
  if (harness::fault_library().empty())
    GTEST_SKIP() << "needs the fault-injection library, which the sanitized build does not have";
  const std::string before = "[Options]\nResbindLocation=/a\n\n";
  const std::size_t first = before.find("/a");
  harness::write_file(settings(), before, 0666);
  harness::Invocation invocation = run_in_work();
  invocation.unprivileged = true;
  invocation.env["FAULT_CALL"] = "pwrite";
  invocation.env["FAULT_NTH"] = "1";
  invocation.env["FAULT_SHORT"] = "1";
  const ModeledRun ran = run_modeled(
      invocation, harness::under_strace(invocation, {"-E", "LD_PRELOAD=" + harness::fault_library(), "-e",
                                                     "trace=pwrite64", "-e", "inject=pwrite64:error=EIO:when=2+"}));
  RunLeft wanted = ended_in(ran.model, Step::kSettings,
                            expected_report("EWriteError", "Stream-Schreibfehler", ran.outcome.err), ran.before);
  // No byte could be put back: the file as the failing writes left it, its
  // length and its bytes before the change checked below.
  wanted.settings.bytes = ran.left.settings.bytes;
  EXPECT_EQ(ran.left, wanted);
  EXPECT_FALSE(harness::path_exists(settings() + "-journal"));
  const std::string after = ran.left.settings.bytes.value_or("");
  EXPECT_EQ(after.size(), before.size());
  EXPECT_EQ(after.substr(0, first), before.substr(0, first));
}

// A file in its normal form whose value changes length: everything after
// the value is written again. A write that fails at once or after half the
// span went, or a processor fault halfway through it, leaves the old bytes
// and length, whether the file grows or shrinks; with no failure it holds
// the new text.
TEST_F(SettingsSpanTest, FailureWhileTheRestMovesLeavesTheOldBytesAndLength) {
  std::string rest = "[Recent]\n";
  for (int i = 0; rest.size() < 3 * 1024 * 1024; ++i) {
    rest += "File" + std::to_string(i) + "=/home/user/letters/draft" + std::to_string(i) + ".txt\n";
  }
  rest += "\n";
  const auto settings_with = [&](const std::string& value) {
    return "[Options]\nResbindLocation=" + value + "\n\n" + rest;
  };
  const std::string shorter = "/a";
  const std::string longer = "/old/" + std::string(600, 'x') + "/bin/resbind";
  ASSERT_LT(shorter.size(), resbind().size());
  ASSERT_GT(longer.size(), resbind().size());
  enum class Fault { kNone, kFirstWrite, kAfterHalf, kProcessorFault };
  for (const std::string& old_value : {shorter, longer}) {
    for (const Fault fault : {Fault::kNone, Fault::kFirstWrite, Fault::kAfterHalf, Fault::kProcessorFault}) {
      SCOPED_TRACE((old_value == shorter ? "grows, fault " : "shrinks, fault ") +
                   std::to_string(static_cast<int>(fault)));
      harness::write_file(settings(), settings_with(old_value));
      harness::Invocation invocation = run_in_work();
      if (fault == Fault::kProcessorFault) {
        if (harness::fault_library().empty()) continue;  // the sanitized build has none
        invocation.env["LD_PRELOAD"] = harness::fault_library();
        invocation.env["FAULT_CALL"] = "pwrite";
        invocation.env["FAULT_NTH"] = "1";
        invocation.env["FAULT_SEGV"] = "1";
        invocation.limits = {{RLIMIT_CORE, 0}};
        expect_processor_fault(run_modeled(invocation));
      } else if (fault == Fault::kNone) {
        const ModeledRun ran = run_modeled(invocation);
        expect_success(ran);
        std::remove(ran.model.desktop_entry.path.c_str());
      } else {
        const std::optional<Invocation> failing = failing_write(invocation, fault == Fault::kAfterHalf);
        if (!failing) continue;
        expect_ended_by(run_modeled(invocation, *failing), "EWriteError", "Stream-Schreibfehler");
      }
    }
  }
}

// A processor fault in the middle of the span (a store through a null
// pointer inside the write, after half its bytes went out) is reported as
// such, and the file keeps its old bytes and length; a file that the run
// created goes again.
TEST_F(SettingsSpanTest, ProcessorFaultInTheSpanLeavesTheOldBytesAndLength) {
  if (harness::fault_library().empty())
    GTEST_SKIP() << "needs the fault-injection library, which the sanitized build does not have";
  const OldAndNew texts = settings_without_options(3 * 1024 * 1024, resbind());
  const struct {
    const char* name;
    std::optional<std::string> before;  // none: no file
  } cases[] = {
      {"a file of 3 MB", texts.before},
      {"no file", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) {
      harness::write_file(settings(), *c.before);
    } else {
      unlink(settings().c_str());
    }
    harness::Invocation invocation = run_in_work();
    invocation.env["LD_PRELOAD"] = harness::fault_library();
    invocation.env["FAULT_CALL"] = "pwrite";
    invocation.env["FAULT_NTH"] = "1";
    invocation.env["FAULT_SEGV"] = "1";
    invocation.limits = {{RLIMIT_CORE, 0}};
    expect_processor_fault(run_modeled(invocation));
    if (!c.before) {
      EXPECT_FALSE(harness::path_exists(settings()));
    }
  }
}

}  // namespace
