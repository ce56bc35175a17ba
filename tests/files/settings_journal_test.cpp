// The undo journal beside the settings file, as users meet it: a run killed
// (SIGKILL, sent by strace at one exact system call) anywhere between the
// journal's creation and its removal leaves the file whole, or a journal
// from which the next run makes it whole; a run whose writes keep failing
// leaves its journal, which the next run puts back before anything else;
// and a journal that cannot be written is done without.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "files/settings_fixture.h"
#include "fuzz/journal_bytes.h"
#include "fuzz/settings_model.h"
#include "harness/files.h"
#include "harness/process.h"
#include "harness/strace.h"

namespace {

using namespace settings_test;

// ---------------------------------------------------------------------------
// The settings files.

// How a file stands before the run: not in its normal form (a comment, CR LF
// line ends, blanks around "="), so that everything from its first byte is
// written anew; or in its normal form with a ResbindLocation that the run's
// value replaces by one as long, a longer or a shorter one, so that only the
// value changes or the rest of the file moves.
enum class Shape { kNotNormal, kEqualLength, kLonger, kShorter };

const char* name_of(Shape shape) {
  switch (shape) {
    case Shape::kNotNormal:
      return "not in its normal form";
    case Shape::kEqualLength:
      return "a value of equal length";
    case Shape::kLonger:
      return "a longer value";
    case Shape::kShorter:
      return "a shorter value";
  }
  return "?";
}

// A settings file of about `size` bytes in `shape`, for the new value
// `value`: a section of recent files, the Options section, another section
// of recent files. The value stands in the middle: the bytes before it,
// which a change leaves, and the bytes after it both run to half the file.
std::string settings_text(std::size_t size, Shape shape, const std::string& value) {
  const bool normal = shape != Shape::kNotNormal;
  const std::string end = normal ? "\n" : "\r\n";
  const std::string equals = normal ? "=" : " = ";
  std::size_t old_length = value.size();
  if (shape == Shape::kLonger) old_length -= 7;
  if (shape == Shape::kShorter) old_length += 7;
  std::string old_value = "/old/bin/resbind";
  old_value.resize(old_length, 'x');
  const std::string options = "[Options]" + end + "ResbindLocation" + equals + old_value + end + (normal ? "\n" : "");
  std::string halves[2];
  for (int half = 0; half < 2; ++half) {
    std::string& text = halves[half];
    text = std::string(half == 0 ? "[Recent]" : "[Older]") + end;
    for (int i = 0; text.size() + options.size() / 2 < size / 2; ++i) {
      text += "File" + std::to_string(i) + equals + "/home/user/letters/draft" + std::to_string(i) + ".txt" + end;
    }
    if (normal) text += "\n";
  }
  return (normal ? "" : "; my settings" + end) + halves[0] + options + halves[1];
}

// What one run that answers with the Kylix directory whose resbind is
// `resbind` leaves of `before`.
std::string after_a_run(const std::string& before, const std::string& resbind) {
  std::vector<model::Section> sections = model::load(before);
  model::set(sections, "Options", "ResbindLocation", resbind);
  return model::text_of(sections);
}

// ---------------------------------------------------------------------------
// The system calls between the journal's creation and its removal.

// One system call of a run, as strace names it and counts it for
// inject=...:when=: the nth of its name among the calls it traces; and the
// file of its descriptor, as -y shows it.
struct KillPoint {
  std::string call;
  int nth = 0;
  std::string file;
};

std::string describe(const KillPoint& point) { return point.call + " #" + std::to_string(point.nth); }

// The calls on the files of `log` (written with -f and -y) from the
// journal's openat to the directory's fsync that follows the journal's
// unlinkat, those of them that change something on the disk.
std::vector<KillPoint> kill_points(const std::string& log) {
  static const std::set<std::string> kChanging = {"openat",    "write",     "pwrite64",    "fsync",
                                                  "fdatasync", "ftruncate", "ftruncate64", "unlinkat"};
  std::ifstream lines(log);
  if (!lines) throw harness::Error("cannot read the strace log " + log);
  std::map<std::string, int> counted;
  std::vector<KillPoint> points;
  bool made = false, removed = false;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t start = line.find_first_not_of("0123456789 ");  // the process id, with -f
    const std::size_t open = line.find('(', start);
    if (start == std::string::npos || open == std::string::npos || line.compare(start, 4, "<...") == 0) continue;
    const std::string call = line.substr(start, open - start);
    const int nth = ++counted[call];
    const bool on_journal = line.find("\"Vorlanta.ini-journal\"") != std::string::npos;
    made = made || (call == "openat" && on_journal);
    if (!made || kChanging.count(call) == 0) continue;
    const std::size_t file = line.find_first_not_of("0123456789", open + 1);
    const std::size_t file_end = line.find('>', file);
    points.push_back({call, nth, line[file] == '<' ? line.substr(file + 1, file_end - file - 1) : ""});
    if (removed && call == "fsync") break;
    removed = removed || (call == "unlinkat" && on_journal);
  }
  return points;
}

// What a power cut would find amiss in the order of `points`, the calls on
// `file`, its `journal` and their `directory`; "" where nothing is. Before
// the file's first byte changes, the journal and then the directory that
// names it must be on the disk; before the journal goes, the file's new
// text.
std::string power_cut_hazard(const std::vector<KillPoint>& points, const std::string& file, const std::string& journal,
                             const std::string& directory) {
  bool journal_synced = false, named = false, file_synced = true;
  for (const KillPoint& point : points) {
    const bool sync = point.call == "fsync" || point.call == "fdatasync";
    journal_synced = journal_synced || (sync && point.file == journal);
    named = named || (journal_synced && sync && point.file == directory);
    if (point.file == file && !sync && !named)
      return describe(point) + " on the file before the journal is on the disk";
    if (point.file == file) file_synced = sync;
    if (point.call == "unlinkat" && !file_synced) return "the journal removed before the file's new text is synced";
  }
  return "";
}

// ---------------------------------------------------------------------------

class SettingsJournalTest : public SettingsFileTest {
 protected:
  void SetUp() override {
    SettingsFileTest::SetUp();
    std::string why;
    if (!harness::strace_path(&why)) GTEST_SKIP() << why;
    // A second Kylix installation, for a run with another answer.
    harness::make_dir(path("kylix2"));
    harness::make_dir(path("kylix2/bin"));
    harness::write_file(path("kylix2/bin/resbind"), "");
    harness::write_file(path("kylix2/bin/libborqt-6.9-qt2.3.so"), "");
  }

  std::string settings() const { return path("vt/Vorlanta.ini"); }
  std::string journal() const { return settings() + "-journal"; }
  std::string log() const { return path("strace.log"); }
  std::string other_resbind() const { return path("kylix2/bin/resbind"); }

  // A run from work/, answering with the Kylix directory or, `other`, with
  // the second one.
  Invocation run_answering(bool other = false) const {
    Invocation invocation = started(path("vt/setupVT"), path("work"));
    if (other) invocation.input = path("kylix2") + "\n";
    return invocation;
  }

  // strace's options that make it see only the calls on the settings file
  // (by its whole path, and by its name as root's walk opens it), on its
  // journal and on their directory.
  std::vector<std::string> on_the_files() const {
    return {"-f", "-P", settings(), "-P", "Vorlanta.ini", "-P", journal(), "-P", path("vt")};
  }

  // The settings file put back to `bytes` in place (its inode, which a
  // journal names, stays), and the journal to `journal_bytes` or none.
  // The start script and desktop entry of an earlier run go.
  void put(const std::string& bytes, const std::optional<std::string>& journal_bytes = std::nullopt) const {
    for (const std::string& made : {path("work/startVT"), desktop_entry()}) unlink(made.c_str());
    harness::write_file(settings(), bytes);
    unlink(journal().c_str());
    if (journal_bytes) harness::write_file(journal(), *journal_bytes, 0600);
  }

  // A whole run, answering as run_answering(other) does, that must succeed
  // and leave `expected`, with no journal.
  void expect_run_leaves(const Invocation& invocation, const std::string& expected, bool other = false) const {
    const Outcome outcome = harness::run(invocation);
    EXPECT_EQ(outcome.out, harness::kSuccess) << outcome;
    EXPECT_EQ(outcome.err, "") << outcome;
    EXPECT_EQ(outcome.exit_status, 0) << outcome;
    EXPECT_EQ(harness::read_file(path("work/startVT")),
              harness::plain_script((other ? path("kylix2") : sandbox_.kylix()) + "/", path("work")));
    EXPECT_TRUE(harness::read_file(settings()) == expected)
        << "the file holds " << harness::read_file(settings()).value_or("").size() << " bytes, not the "
        << expected.size() << " expected";
    EXPECT_FALSE(harness::path_exists(journal())) << "the journal stays";
  }

  // The calls between the journal's creation and its removal in one
  // uninterrupted run on `before`, which must leave what the model says, in
  // an order that a power cut cannot harm.
  std::vector<KillPoint> clean_run(const std::string& before) const {
    put(before);
    std::vector<std::string> options = on_the_files();
    options.push_back("-y");
    expect_run_leaves(harness::under_strace(run_answering(), options, log()), after_a_run(before, resbind()));
    const std::vector<KillPoint> points = kill_points(log());
    EXPECT_EQ(power_cut_hazard(points, settings(), journal(), path("vt")), "");
    return points;
  }

  // The run on `before` killed at `point`; then a run with the same answer
  // leaves what one uninterrupted run leaves, and one with the other answer
  // what that answer gives, both on `before`. `left` tells what the kill
  // left: the old text, the new or a torn one, and whether a journal.
  void kill_and_run_again(const std::string& before, const KillPoint& point, std::string& left) const {
    SCOPED_TRACE("killed at " + describe(point));
    const std::string after = after_a_run(before, resbind());
    put(before);
    std::vector<std::string> options = on_the_files();
    options.insert(options.end(), {"-e", "inject=" + point.call + ":signal=SIGKILL:when=" + std::to_string(point.nth)});
    const Outcome killed = harness::run(harness::under_strace(run_answering(), options));
    ASSERT_EQ(killed.signal, SIGKILL) << killed;
    const std::optional<std::string> text = harness::read_file(settings());
    const std::optional<std::string> left_journal = harness::read_file(journal());
    ASSERT_TRUE(text);
    // No journal: the file is whole, the old text or the new.
    if (!left_journal) {
      EXPECT_TRUE(*text == before || *text == after) << "a torn file, no journal";
    }
    left = std::string(*text == before ? "old" : *text == after ? "new" : "torn") + (left_journal ? "+journal" : "");

    expect_run_leaves(run_answering(), after);
    put(*text, left_journal);
    expect_run_leaves(run_answering(true), after_a_run(before, other_resbind()), true);
  }
};

// Files of 300 bytes, 64 KiB and 3 MB in each shape, each killed at every
// call from the journal's creation to its removal. The test prints what
// each kill left.
TEST_F(SettingsJournalTest, KillAtAnyCallLeavesWhatTheNextRunMakesWhole) {
  for (const std::size_t size : {std::size_t{300}, std::size_t{64} << 10, std::size_t{3} << 20}) {
    for (const Shape shape : {Shape::kNotNormal, Shape::kEqualLength, Shape::kLonger, Shape::kShorter}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + name_of(shape));
      const std::string before = settings_text(size, shape, resbind());
      const std::vector<KillPoint> points = clean_run(before);
      ASSERT_GE(points.size(), 8u) << "the journal's calls not seen in " << harness::read_file(log()).value_or("");
      std::string killed;
      for (const KillPoint& point : points) {
        std::string left;
        kill_and_run_again(before, point, left);
        killed += " " + point.call + "(" + point.file.substr(point.file.rfind('/') + 1) + "): " + left + ",";
      }
      killed.pop_back();
      std::printf("%zu bytes, %s; killed at%s\n", size, name_of(shape), killed.c_str());
    }
  }
}

// Every write to the settings file fails, those that would put the old bytes
// back too: the run ends with its report and leaves the journal, from which
// the next run puts back the text that the failing run found before it
// goes on. Where the change was written whole and only its sync failed, the
// file is left torn.
TEST_F(SettingsJournalTest, JournalOfAFailedUndoIsPutBackByTheNextRun) {
  const struct {
    const char* name;
    std::vector<std::string> faults;
  } cases[] = {
      {"every write fails", {"-e", "inject=pwrite64:error=EIO:when=1+"}},
      {"the sync fails, then every write",
       {"-e", "inject=fdatasync:error=EIO:when=1", "-e", "inject=pwrite64:error=EIO:when=2+"}},
  };
  const std::string before = settings_text(64 * 1024, Shape::kLonger, resbind());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(before);
    std::vector<std::string> options = on_the_files();
    options.insert(options.end(), c.faults.begin(), c.faults.end());
    const Outcome failed = harness::run(harness::under_strace(run_answering(), options));
    expect_ended_by(failed, path("work"), expected_report("EWriteError", "Stream-Schreibfehler", failed.err));
    EXPECT_TRUE(harness::path_exists(journal())) << "no journal left";
    if (c.faults.size() > 2) {
      EXPECT_FALSE(harness::read_file(settings()) == before) << "the file is not torn";
    }

    expect_run_leaves(run_answering(true), after_a_run(before, other_resbind()), true);
  }
}

// The journal's own writes fail, each in turn: what was made is removed, and
// the change goes on in place without it.
TEST_F(SettingsJournalTest, JournalThatCannotBeWrittenIsDoneWithout) {
  const std::string before = settings_text(300, Shape::kShorter, resbind());
  for (const int nth : {1, 2, 3}) {
    SCOPED_TRACE("the journal's write #" + std::to_string(nth) + " fails");
    put(before);
    expect_run_leaves(
        harness::under_strace(run_answering(),
                              {"-P", journal(), "-e", "inject=write:error=ENOSPC:when=" + std::to_string(nth)}, log()),
        after_a_run(before, resbind()));
    EXPECT_NE(harness::read_file(log()).value_or("").find("(INJECTED)"), std::string::npos) << "no write failed";
  }
}

// Where the next run would refuse the journal that this run makes, none is
// made, and the change goes on without one: the settings path a symbolic
// link to a file on another file system (the journal would lie beside the
// link), and a file of root's that the user may write (the journal would
// be the user's). A run killed at its first write to the file leaves no
// journal, and the next run is whole.
TEST_F(SettingsJournalTest, JournalThatTheNextRunWouldRefuseIsNeverMade) {
  const SmallFileSystem elsewhere(path("elsewhere"));
  const std::string before = settings_text(300, Shape::kLonger, resbind());
  const struct {
    const char* name;
    std::string file;  // that the settings path leads to
    bool users_run;
  } cases[] = {
      {"a link to a file on another file system", path("elsewhere/Vorlanta.ini"), false},
      {"root's file, the user's run", settings(), true},
  };
  std::string left_out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file != settings() && !elsewhere.mounted()) {
      left_out += std::string(c.name) + " (" + elsewhere.why() + "); ";
      continue;
    }
    if (c.users_run && geteuid() != 0) {
      left_out += std::string(c.name) + " (needs root, to own a file that another user runs on); ";
      continue;
    }
    put(before);
    if (c.file != settings()) {
      unlink(settings().c_str());
      harness::write_file(c.file, before);
      ASSERT_EQ(symlink(c.file.c_str(), settings().c_str()), 0);
    }
    ASSERT_EQ(chmod(c.file.c_str(), 0666), 0);
    ASSERT_EQ(chmod(path("vt").c_str(), c.users_run ? 0777 : 0755), 0);
    Invocation invocation = run_answering();
    invocation.unprivileged = c.users_run;
    const Outcome killed = harness::run(
        harness::under_strace(invocation, {"-f", "-P", c.file, "-e", "inject=pwrite64:signal=SIGKILL:when=1"}));
    ASSERT_EQ(killed.signal, SIGKILL) << killed;
    EXPECT_FALSE(harness::path_exists(journal())) << "a journal that the next run refuses";
    EXPECT_EQ(harness::read_file(c.file), before);

    expect_run_leaves(invocation, after_a_run(before, resbind()));
    EXPECT_EQ(harness::read_file(c.file), after_a_run(before, resbind()));
    if (c.file != settings()) unlink(settings().c_str());
  }
  if (!left_out.empty()) GTEST_SKIP() << "left out: " << left_out;
}

// A journal put back that the run may not remove (the user's run, in a
// directory that no one but root may write): were it left, the next run
// would put it back again over whatever the file holds then. The run ends
// with the report on the journal's path, the file holds the text put back,
// and so it does after the next run too.
TEST_F(SettingsJournalTest, JournalThatCannotBeRemovedEndsTheRun) {
  const std::string before = "[Options]\nResbindLocation=/old\n\n";
  const std::string torn = "[Options]\nResbindLocation=/new/and/longer\n\n";
  const std::size_t first = before.find("/old");
  put(torn);
  harness::Sandbox::give_to_user(settings());
  harness::write_file(journal(), fuzz::journal_for(status_of(settings()).st_ino, torn, first, before.substr(first)),
                      0644);
  ASSERT_EQ(chmod(path("vt").c_str(), 0555), 0);  // writable by no one but root
  Invocation invocation = run_answering();
  invocation.unprivileged = true;
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const Outcome outcome = harness::run(invocation);
    expect_ended_by(
        outcome, path("work"),
        expected_report("EFOpenError", "Datei " + journal() + " kann nicht ge?ffnet werden. Permission denied",
                        outcome.err));
    EXPECT_EQ(harness::read_file(settings()), before);
    EXPECT_TRUE(harness::path_exists(journal()));
  }
}

}  // namespace
