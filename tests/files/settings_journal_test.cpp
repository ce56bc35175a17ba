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
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "files/settings_fixture.h"
#include "fuzz/journal_bytes.h"
#include "harness/files.h"
#include "harness/process.h"
#include "harness/settings_model.h"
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

// Of the calls a run could be killed at, the share that it is: all, but in
// the sanitized build, which looks for what a run does to memory (the same
// wherever the kill came) and where each run takes several times as long:
// there every other one.
#ifdef SETUPVT_SANITIZED
constexpr std::size_t kEveryNthPoint = 2;
#else
constexpr std::size_t kEveryNthPoint = 1;
#endif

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
  // The file that the settings path leads to, and its journal beside it.
  std::string file() const { return file_.empty() ? settings() : file_; }
  std::string journal() const { return file() + "-journal"; }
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
    return {"-f", "-P", file(), "-P", "Vorlanta.ini", "-P", journal(), "-P", file().substr(0, file().rfind('/'))};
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

  // A whole run of `invocation` (under strace with `traced`, where given)
  // that must leave what the model says, but for the settings file, which
  // the model takes as it stands and which must hold `expected`, whatever
  // a journal made of it; and no journal.
  void expect_run_leaves(const Invocation& invocation, const std::string& expected,
                         const std::vector<std::string>& traced = {}) const {
    const ModeledRun ran = traced.empty() ? run_modeled(invocation)
                                          : run_modeled(invocation, harness::under_strace(invocation, traced, log()));
    harness::RunLeft wanted = ran.model;
    wanted.settings.bytes = expected;
    EXPECT_EQ(ran.left, wanted);
    EXPECT_FALSE(harness::path_exists(journal())) << "the journal stays";
  }

  // The calls between the journal's creation and its removal in one
  // uninterrupted run on `before`, which must leave what the model says, in
  // an order that a power cut cannot harm.
  std::vector<KillPoint> clean_run(const std::string& before) const {
    put(before);
    std::vector<std::string> options = on_the_files();
    options.push_back("-y");
    expect_run_leaves(run_answering(), harness::settings_text(before, resbind()), options);
    const std::vector<KillPoint> points = kill_points(log());
    EXPECT_EQ(power_cut_hazard(points, file(), journal(), file().substr(0, file().rfind('/'))), "");
    return points;
  }

  // A run answering as run_answering() does, killed (SIGKILL) at `point`.
  void kill_at(const KillPoint& point) const {
    std::vector<std::string> options = on_the_files();
    options.insert(options.end(), {"-e", "inject=" + point.call + ":signal=SIGKILL:when=" + std::to_string(point.nth)});
    const Outcome killed = harness::run(harness::under_strace(run_answering(), options));
    ASSERT_EQ(killed.signal, SIGKILL) << killed;
  }

  // The run on `before` killed at `point`; then a run with the same answer
  // leaves what one uninterrupted run leaves, and one with the other answer
  // what that answer gives, both on `before`; and, where another program
  // has saved `saved` in place since the kill, a run keeps that text and
  // sets its value in it. `left` tells what the kill left: the old text, the
  // new or a torn one, and whether a journal.
  void kill_and_run_again(const std::string& before, const KillPoint& point, const std::string& saved,
                          std::string& left) const {
    SCOPED_TRACE("killed at " + describe(point));
    const std::string after = harness::settings_text(before, resbind());
    put(before);
    kill_at(point);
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
    expect_run_leaves(run_answering(true), harness::settings_text(before, other_resbind()));
    put(saved, left_journal);
    expect_run_leaves(run_answering(), harness::settings_text(saved, resbind()));
  }

  std::string file_;  // where the settings path is a link: the file it leads to
};

// Texts that another program saves in place, the way the program that reads
// the settings saves them: made from the text that the killed run found,
// `before`, with a later key changed, or another section appended.
std::string saved_by_another(const std::string& before, std::size_t which) {
  std::string saved = before;
  if (which % 2 == 0) return saved.replace(saved.rfind("draft"), 5, "DRAFT");
  return saved + "[Recent]\nFile=/home/user/letters/new.txt\n";
}

// Files of 300 bytes, 64 KiB and 3 MB in each shape, each killed at every
// call from the journal's creation to its removal; then, besides the runs
// on what the kill left, a run on a text that another program saved in
// place since, over the journal the kill left. The test prints what each
// kill left.
TEST_F(SettingsJournalTest, KillAtAnyCallLeavesWhatTheNextRunMakesWhole) {
  for (const std::size_t size : {std::size_t{300}, std::size_t{64} << 10, std::size_t{3} << 20}) {
    for (const Shape shape : {Shape::kNotNormal, Shape::kEqualLength, Shape::kLonger, Shape::kShorter}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + name_of(shape));
      const std::string before = settings_text(size, shape, resbind());
      const std::vector<KillPoint> points = clean_run(before);
      ASSERT_GE(points.size(), 8u) << "the journal's calls not seen in " << harness::read_file(log()).value_or("");
      std::string killed;
      for (std::size_t i = 0; i < points.size(); i += kEveryNthPoint) {
        const KillPoint& point = points[i];
        std::string left;
        kill_and_run_again(before, point, saved_by_another(before, i), left);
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
    const ModeledRun failed = run_modeled(run_answering(), harness::under_strace(run_answering(), options));
    // The undo failed too: the file as the failing writes left it.
    harness::RunLeft wanted =
        ended_in(failed.model, harness::Step::kSettings,
                 expected_report("EWriteError", "Stream-Schreibfehler", failed.outcome.err), failed.before);
    wanted.settings = failed.left.settings;
    EXPECT_EQ(failed.left, wanted);
    EXPECT_TRUE(harness::path_exists(journal())) << "no journal left";
    if (c.faults.size() > 2) {
      EXPECT_FALSE(harness::read_file(settings()) == before) << "the file is not torn";
    }

    expect_run_leaves(run_answering(true), harness::settings_text(before, other_resbind()));
  }
}

// The journal's own writes fail, each in turn: what was made is removed, and
// the change goes on in place without it.
TEST_F(SettingsJournalTest, JournalThatCannotBeWrittenIsDoneWithout) {
  const std::string before = settings_text(300, Shape::kShorter, resbind());
  for (const int nth : {1, 2, 3}) {
    SCOPED_TRACE("the journal's write #" + std::to_string(nth) + " fails");
    put(before);
    expect_run_leaves(run_answering(), harness::settings_text(before, resbind()),
                      {"-P", journal(), "-e", "inject=write:error=ENOSPC:when=" + std::to_string(nth)});
    EXPECT_NE(harness::read_file(log()).value_or("").find("(INJECTED)"), std::string::npos) << "no write failed";
  }
}

// Where the next run would refuse the journal that this run makes, none is
// made, and the change goes on without one: a file of another file system
// bind-mounted at the settings path (the journal would lie beside the
// mount point, on this one), and a file of root's that the user may write
// (the journal would be the user's). A run killed at its first write to the
// file leaves no journal, and the next run is whole.
TEST_F(SettingsJournalTest, JournalThatTheNextRunWouldRefuseIsNeverMade) {
  const SmallFileSystem elsewhere(path("elsewhere"));
  const std::string before = settings_text(300, Shape::kLonger, resbind());
  const struct {
    const char* name;
    std::string file;  // that the settings path leads to
    bool users_run;
  } cases[] = {
      {"a file of another file system mounted at the path", path("elsewhere/Vorlanta.ini"), false},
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
      harness::write_file(c.file, before);
      ASSERT_EQ(mount(c.file.c_str(), settings().c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    }
    ASSERT_EQ(chmod(c.file.c_str(), 0666), 0);
    ASSERT_EQ(chmod(path("vt").c_str(), c.users_run ? 0777 : 0755), 0);
    Invocation invocation = run_answering();
    invocation.unprivileged = c.users_run;
    const Outcome killed = harness::run(harness::under_strace(
        invocation, {"-f", "-P", c.file, "-P", settings(), "-e", "inject=pwrite64:signal=SIGKILL:when=1"}));
    ASSERT_EQ(killed.signal, SIGKILL) << killed;
    EXPECT_FALSE(harness::path_exists(journal())) << "a journal that the next run refuses";
    EXPECT_FALSE(harness::path_exists(c.file + "-journal"));
    EXPECT_EQ(harness::read_file(c.file), before);

    expect_run_leaves(invocation, harness::settings_text(before, resbind()));
    EXPECT_EQ(harness::read_file(c.file), harness::settings_text(before, resbind()));
    if (c.file != settings()) {
      ASSERT_EQ(umount(settings().c_str()), 0) << std::strerror(errno);
    }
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
  put(torn);
  harness::Sandbox::give_to_user(settings());
  harness::write_file(journal(), fuzz::journal_for(fuzz::journal_file(settings()), before, torn), 0644);
  ASSERT_EQ(chmod(path("vt").c_str(), 0555), 0);  // writable by no one but root
  Invocation invocation = run_answering();
  invocation.unprivileged = true;
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const ModeledRun ran = run_modeled(invocation);
    // The journal was put back before its removal failed.
    harness::RunLeft wanted =
        ended_in(ran.model, harness::Step::kSettings,
                 expected_report("EFOpenError", "Datei " + journal() + " kann nicht ge?ffnet werden. Permission denied",
                                 ran.outcome.err),
                 ran.before);
    wanted.settings.bytes = before;
    EXPECT_EQ(ran.left, wanted);
    EXPECT_EQ(harness::read_file(settings()), before);
    EXPECT_TRUE(harness::path_exists(journal()));
  }
}

// A journal left behind beside a file that the run may only read: the run
// refuses the file with the reason it could not open it for writing, as it
// refuses such a file without a journal, and leaves both as they are.
TEST_F(SettingsJournalTest, JournalBesideAFileTheRunMayOnlyReadIsLeft) {
  const std::string before = "[Options]\nResbindLocation=/old\n\n";
  const std::string torn = "[Options]\nResbindLocation=/new/and/longer\n\n";
  put(torn);
  ASSERT_EQ(chmod(settings().c_str(), 0444), 0);  // writable by no one, its owner too (root aside)
  const std::string kept = fuzz::journal_for(fuzz::journal_file(settings()), before, torn);
  harness::write_file(journal(), kept, 0644);
  Invocation invocation = run_answering();
  invocation.unprivileged = true;
  const ModeledRun ran = run_modeled(invocation);
  expect_ended_by(ran, "EFCreateError",
                  "Datei \"" + settings() + "\" kann nicht erstellt werden. " + std::strerror(EACCES));
  EXPECT_EQ(harness::read_file(settings()), torn);
  EXPECT_EQ(harness::read_file(journal()), kept);
}

// A program directory of root's that a user may search but not read (mode
// 0711), around a settings file that the user may write: the run cannot
// open the directory to keep a journal there, and changes the file without
// one, as wherever none can be made.
TEST_F(SettingsJournalTest, FileInADirectoryTheUserMayNotReadIsChangedWithoutAJournal) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to own a directory that another user runs in";
  const std::string before = "[Options]\nResbindLocation=/old\n\n";
  put(before);
  ASSERT_EQ(chmod(settings().c_str(), 0666), 0);
  ASSERT_EQ(chmod(path("vt").c_str(), 0711), 0);
  Invocation invocation = run_answering();
  invocation.unprivileged = true;
  expect_run_leaves(invocation, harness::settings_text(before, resbind()));
}

// Root's run in a user's directory, where a journal of root's stands beside
// root's settings file: between the run's look at the journal and its open
// (strace stops the run right after the look), the user puts a journal of
// their own in its place, made to apply to root's file. The run reads only
// the journal it looked at: it ends with the report on the journal's path,
// and root's file keeps its bytes.
TEST_F(SettingsJournalTest, JournalSwappedAfterItsLookIsNeverRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the setup as root in another user's directory";
  harness::make_dir(path("users"));
  ASSERT_EQ(chown(path("users").c_str(), harness::kUnprivilegedId, harness::kUnprivilegedId), 0);
  harness::make_symlink(harness::program_path(), path("users/setupVT"));
  const std::string settings = path("users/Vorlanta.ini"), journal = settings + "-journal";
  const std::string before = "[Options]\nResbindLocation=/old\n\n";
  const std::string torn = "[Options]\nResbindLocation=/new/and/longer\n\n";
  const std::string theirs = "[Options]\nResbindLocation=/theirs\n\n[Theirs]\nKey=the user's\n\n";
  harness::write_file(settings, torn, 0644);
  const fuzz::JournalFile roots_file = fuzz::journal_file(settings);
  Invocation invocation = started(path("users/setupVT"), path("users"));
  invocation.argv0 = "./setupVT";
  const std::vector<std::string> filter = {"-P", path("users"), "-P", settings, "-P", journal, "-e", "trace=%%stat"};

  // Which look at the journal's name, among the calls strace shows, is the
  // run's look for one: found in a run where none stands.
  ASSERT_EQ(harness::run(harness::under_strace(invocation, filter, log())).exit_status, 0);
  int look = 0;
  for (const harness::TracedCall& call : harness::traced_calls(log())) {
    ++look;
    if (call.arguments.size() > 1 && call.arguments[1].bytes == "Vorlanta.ini-journal") break;
  }
  ASSERT_GT(look, 0);

  harness::write_file(settings, torn, 0644);
  harness::write_file(journal, fuzz::journal_for(roots_file, before, torn), 0600);
  const std::string users_journal = path("users/theirs");
  harness::write_file(users_journal, fuzz::journal_for(roots_file, theirs, torn), 0600);
  harness::Sandbox::give_to_user(users_journal);
  unlink(log().c_str());
  std::vector<std::string> stopped = filter;
  stopped.insert(stopped.end(), {"-e", "inject=%%stat:signal=SIGSTOP:when=" + std::to_string(look)});
  const harness::RunLeft model = harness::one_run(invocation), before_the_run = harness::standing(model);
  harness::Child run(harness::under_strace(invocation, stopped, log()));
  run.write_input("");
  const pid_t program = harness::stopped_program(log(), run.pid());
  ASSERT_GT(program, 0) << "the run never looked at the journal";
  ASSERT_EQ(rename(users_journal.c_str(), journal.c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(kill(program, SIGCONT), 0);
  const Outcome outcome = run.wait();
  EXPECT_EQ(harness::left_by(outcome, model),
            ended_in(model, harness::Step::kSettings,
                     expected_report("EFOpenError",
                                     "Datei " + journal + " kann nicht ge?ffnet werden. " + std::strerror(EAGAIN),
                                     outcome.err),
                     before_the_run));
  EXPECT_EQ(harness::read_file(settings), torn);
}

// One settings file reached through symbolic links from two program
// directories, vt/ and more/vt2/: its journal stands beside the file
// itself, where every run finds it. A run through vt/ killed at any call
// from the journal's creation to its removal; then a run through vt2/ with
// the other answer, and one through vt/ again: each ends as one
// uninterrupted run on the text it found, and no journal is left anywhere.
// A report on the journal names it there. vt2/ lies a level deeper than the
// current directory, so that its link, taken from there, would lead
// elsewhere.
TEST_F(SettingsJournalTest, RunsThroughTwoLinksFindTheOneJournal) {
  harness::make_dir(path("shared"));
  harness::make_dir(path("more"));
  harness::make_dir(path("more/vt2"));
  harness::make_symlink(harness::program_path(), path("more/vt2/setupVT"));
  harness::make_symlink("../shared/Vorlanta.ini", settings());
  harness::make_symlink("../../shared/Vorlanta.ini", path("more/vt2/Vorlanta.ini"));
  file_ = path("shared/Vorlanta.ini");
  Invocation through_vt2 = started(path("more/vt2/setupVT"), path("work"));
  through_vt2.input = path("kylix2") + "\n";
  for (const Shape shape : {Shape::kLonger, Shape::kShorter}) {
    SCOPED_TRACE(name_of(shape));
    const std::string before = settings_text(300, shape, resbind());
    for (const KillPoint& point : clean_run(before)) {
      SCOPED_TRACE("killed at " + describe(point));
      put(before);
      kill_at(point);
      expect_run_leaves(through_vt2, harness::settings_text(before, other_resbind()));
      expect_run_leaves(run_answering(), harness::settings_text(before, resbind()));
      for (const char* directory : {"vt", "more/vt2", "shared"}) {
        EXPECT_FALSE(harness::path_exists(path(directory) + "/Vorlanta.ini-journal")) << "a journal in " << directory;
      }
    }
  }
  // A report on the journal names it where the links led the run.
  harness::make_fifo(journal());
  unlink(desktop_entry().c_str());
  Invocation answering = through_vt2;
  answering.input = sandbox_.kylix() + "\n";
  expect_ended_by(run_modeled(answering), "EFOpenError",
                  "Datei " + journal() + " kann nicht ge?ffnet werden. Permission denied");
}

// A namesake: a kill at the change's first write leaves the old text and a
// whole journal; the file is then removed and another made at its name
// until ext4 gives it the inode back, owned and moded as the old one, and
// holding a text that the killed change itself could have left (the new
// text cut at the old size). The next run keeps that text and sets its
// value in it: the journal names the old file's birth time.
TEST_F(SettingsJournalTest, NamesakeGivenTheInodeBackKeepsItsText) {
  const Ext4Image ext4(path("ext4.img"), path("ext4"));
  if (!ext4.mounted()) GTEST_SKIP() << ext4.why();
  harness::make_symlink("../ext4/Vorlanta.ini", settings());
  file_ = path("ext4/Vorlanta.ini");
  const std::string before = settings_text(300, Shape::kLonger, resbind());
  const std::string namesake = harness::settings_text(before, resbind()).substr(0, before.size());
  put(before);
  const ino_t inode = status_of(file()).st_ino;
  kill_at({"pwrite64", 1, file()});
  ASSERT_TRUE(harness::path_exists(journal()));
  ASSERT_EQ(harness::read_file(file()), before);
  for (int made = 0; made == 0 || status_of(file()).st_ino != inode; ++made) {
    if (made == 10) GTEST_SKIP() << "ext4 did not give the inode back";
    unlink(file().c_str());
    harness::write_file(file(), namesake);
  }
  expect_run_leaves(run_answering(), harness::settings_text(namesake, resbind()));
}

// Root runs the setup in a user's directory, on a settings file of root's
// that only root may read. While root's run commits its change (strace
// stops it before the journal's removal), the user moves root's journal away:
// the removal fails, the change is undone and reported, and the journal
// survives. The user puts a file of their own at the name, given the same
// inode (ext4 hands the freed one out again), holding a text that root's
// change could have left, and puts the journal back. Root's next run takes
// the journal for another file's, as the file's owner and mode are not the
// ones it names: it goes, and none of root's bytes reach the user's file.
// So it is where the system gives no birth time or generation (strace makes
// statx and their ioctl fail, as a file system without them would).
TEST_F(SettingsJournalTest, RootsJournalNeverBringsRootsBytesIntoAUsersFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the setup as root in another user's directory";
  const Ext4Image ext4(path("ext4.img"), path("users"));
  if (!ext4.mounted()) GTEST_SKIP() << ext4.why();
  ASSERT_EQ(chown(path("users").c_str(), harness::kUnprivilegedId, harness::kUnprivilegedId), 0);
  harness::make_symlink(harness::program_path(), path("users/setupVT"));
  const std::string settings = path("users/Vorlanta.ini"), journal = settings + "-journal";
  const std::string moved = path("users/moved");
  const std::string roots = "[Options]\nResbindLocation=/old/bin/resbind\n\n[Secret]\nKey=root's own\n\n";
  const std::string users = harness::settings_text(roots, resbind()).substr(0, roots.size());
  Invocation invocation = started(path("users/setupVT"), path("users"));
  invocation.argv0 = "./setupVT";
  for (const bool birth_times : {true, false}) {
    SCOPED_TRACE(birth_times ? "birth times" : "no birth time, no generation");
    for (const std::string& made : {settings, path("users/startVT"), log()}) unlink(made.c_str());
    harness::write_file(settings, roots, 0600);
    const ino_t inode = status_of(settings).st_ino;
    std::vector<std::string> options = {"-P", path("users"), "-P", settings, "-P", journal};
    if (!birth_times)
      options.insert(options.end(), {"-e", "inject=statx:error=ENOSYS", "-e", "inject=ioctl:error=ENOTTY"});
    std::vector<std::string> stopped = options;
    // Stopped once the change is on the disk, before the journal's removal.
    stopped.insert(stopped.end(), {"-e", "inject=fdatasync:signal=SIGSTOP:when=1"});
    const harness::RunLeft model = harness::one_run(invocation), before_the_run = harness::standing(model);
    harness::Child run(harness::under_strace(invocation, stopped, log()));
    run.write_input("");
    const pid_t program = harness::stopped_program(log(), run.pid());
    ASSERT_GT(program, 0) << "root's run never reached the journal's removal";
    // The journal names the file by its birth time, or by nothing more than
    // its inode, owner and mode.
    const std::string kept = harness::read_file(journal).value_or("");
    ASSERT_GE(kept.size(), fuzz::kJournalHeader);
    EXPECT_EQ(fuzz::number_at(kept, fuzz::kJournalMagic.size() + 3 * fuzz::kJournalNumber), birth_times ? 1u : 0u);
    ASSERT_EQ(rename(journal.c_str(), moved.c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(kill(program, SIGCONT), 0);
    const Outcome undone = run.wait();
    EXPECT_EQ(harness::left_by(undone, model),
              ended_in(model, harness::Step::kSettings,
                       expected_report("EWriteError", "Stream-Schreibfehler", undone.err), before_the_run));
    EXPECT_EQ(harness::read_file(settings), roots);

    for (int made = 0; made == 0 || status_of(settings).st_ino != inode; ++made) {
      if (made == 10) GTEST_SKIP() << "ext4 did not give the inode back";
      unlink(settings.c_str());
      harness::write_file(settings, users, 0600);  // the mode of root's: only the owner tells them apart
      harness::Sandbox::give_to_user(settings);
    }
    ASSERT_EQ(rename(moved.c_str(), journal.c_str()), 0) << std::strerror(errno);
    unlink(path("users/startVT").c_str());
    const ModeledRun next = run_modeled(invocation, harness::under_strace(invocation, options));
    EXPECT_EQ(next.left, next.model);
    EXPECT_EQ(harness::read_file(settings), harness::settings_text(users, resbind()));
    EXPECT_EQ(status_of(settings).st_uid, harness::kUnprivilegedId);
    EXPECT_FALSE(harness::path_exists(journal));
  }
}

// A change that fits on the file system without its journal is made there,
// although the journal takes the room first: on a tmpfs of 64 KiB, filled
// but for one block less than the change and its journal need, the change's
// write finds no room; it is undone, the journal removed, and the change
// made once more without one. A new file, and one that grows into a second
// block.
TEST_F(SettingsJournalTest, ChangeThatFitsWithoutItsJournalIsMade) {
  const SmallFileSystem small(path("small"));
  if (!small.mounted()) GTEST_SKIP() << small.why();
  harness::make_symlink("../small/Vorlanta.ini", settings());
  file_ = path("small/Vorlanta.ini");
  // A text of one block whose new text takes two.
  std::string grows;
  for (std::size_t size = 4000; size <= 4096; ++size) {
    grows = settings_text(size, Shape::kLonger, resbind());
    if (grows.size() <= 4096 && harness::settings_text(grows, resbind()).size() > 4096) break;
  }
  const auto blocks = [](std::size_t bytes) { return (bytes + 4095) / 4096; };
  const struct {
    const char* name;
    std::optional<std::string> before;
  } cases[] = {{"a new file", std::nullopt}, {"a file that grows into a second block", grows}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(path("small/filler").c_str());
    if (c.before) {
      put(*c.before);
    } else {
      unlink(file().c_str());
    }
    const std::string old = c.before.value_or("");
    const std::string after = harness::settings_text(old, resbind());
    const std::size_t first = std::mismatch(old.begin(), old.end(), after.begin()).first - old.begin();
    const std::size_t journal_bytes =
        fuzz::kJournalHeader + (old.size() - first) + (after.size() - first) + fuzz::kJournalTrailer;
    ASSERT_TRUE(small.fill_leaving("filler", blocks(after.size()) - blocks(old.size()) + blocks(journal_bytes) - 1));
    expect_run_leaves(run_answering(), after);
  }
}

}  // namespace
