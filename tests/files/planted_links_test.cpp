// Root runs the setup in a directory that another user controls (people run
// setup programs with sudo). That user plants symbolic links where the run
// writes its files, or swaps one in while it runs: no file of root's is
// written, created or given another mode through them. Root's own links in
// root's own directories still lead where they point. Nor does anything the
// user puts where the settings file's undo journal goes bring bytes of
// another file into the settings file.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/journal_bytes.h"
#include "harness/error.h"
#include "harness/fd.h"
#include "harness/files.h"
#include "harness/process.h"
#include "harness/report.h"
#include "harness/run_model.h"
#include "harness/sandbox.h"

namespace setupvt_test {
namespace {

using harness::ended_in;
using harness::Invocation;
using harness::ModeledRun;
using harness::Outcome;
using harness::RunLeft;
using harness::Step;

const std::string kRootsBytes = "root's own\n";

// A machine with root's files out of the user's reach and a directory of the
// user's, in which root runs the setup:
//
//   kylix/bin/resbind, kylix/bin/libborqt-6.9-qt2.3.so
//   secret/            root's, 0700, with files of root's (0600)
//   user/              the user's: the current directory, argument 0 ./setupVT
//   user/home/Desktop  the user's home, HOME
class UsersDirectory : public harness::Sandbox {
 public:
  UsersDirectory() : Sandbox(layout()) { harness::make_dir(secret(), 0700); }

  std::string secret() const { return path("secret"); }
  std::string user() const { return work(); }

  // A file of root's that only root may read.
  std::string roots_file(const std::string& name) const {
    const std::string path = secret() + "/" + name;
    harness::write_file(path, kRootsBytes, 0600);
    return path;
  }

  // The user's link at `path`.
  static void plant(const std::string& target, const std::string& path) {
    harness::make_symlink(target, path);
    give_to_user(path);
  }

 private:
  static Options layout() {
    Options options;
    options.vt = "user";
    options.home = "user/home";
    options.for_user = true;
    return options;
  }
};

// What `ran` must have left where it ended in `step` with the report of
// `error_class` and `message`; where `step` is the desktop entry's, the
// step was skipped silently instead.
RunLeft ended_at(const ModeledRun& ran, Step step, const std::string& error_class, const std::string& message) {
  if (step == Step::kDesktopEntry) return harness::without_desktop_entry(ran.model, ran.before);
  return ended_in(ran.model, step, harness::expected_report(error_class, message, ran.outcome.err), ran.before);
}

void expect_untouched(const std::string& path) {
  EXPECT_EQ(harness::read_file(path), kRootsBytes) << path;
  EXPECT_EQ(harness::file_mode(path), 0600u) << path;
}

class PlantedLinksTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the links matter when root runs the setup";
  }
};

// Each of the three files a link to a file of root's, or to where root has
// none yet: the start script's open fails (E/A-Fehler 13), the settings
// file's load or write-back (EFOpenError, EFCreateError with the system's
// text), the desktop entry is skipped; root's files stay as they were and
// none appears. So too where a directory on the way is the user's link.
TEST_F(PlantedLinksTest, NoFileOfRootsIsReachedThroughThem) {
  struct Case {
    const char* name;
    // Lays the links out where the model of the run `paths` puts its files,
    // or shapes the run; returns root's file that must stay as it is, or
    // where no file may appear.
    std::function<std::string(const UsersDirectory&, const RunLeft& paths, Invocation&)> plant;
    bool target_exists;
    Step step;                // where the run ends, or the step skipped
    const char* error_class;  // of the report, but for the desktop entry's step
    // The report's message, for the settings file's path as it names it.
    std::function<std::string(const std::string& settings)> message;
  } const cases[] = {
      {"startVT to root's file",
       [](const UsersDirectory& at, const RunLeft& paths, Invocation&) {
         const std::string target = at.roots_file("script");
         at.plant(target, paths.start_script.path);
         return target;
       },
       true, Step::kStartScript, "EInOutError", [](const std::string&) { return std::string("E/A-Fehler 13"); }},
      {"startVT to no file yet",
       [](const UsersDirectory& at, const RunLeft& paths, Invocation&) {
         at.plant(at.secret() + "/new", paths.start_script.path);
         return at.secret() + "/new";
       },
       false, Step::kStartScript, "EInOutError", [](const std::string&) { return std::string("E/A-Fehler 13"); }},
      {"Vorlanta.ini to root's file",
       [](const UsersDirectory& at, const RunLeft& paths, Invocation&) {
         const std::string target = at.roots_file("settings");
         at.plant(target, paths.settings.path);
         return target;
       },
       true, Step::kSettings, "EFOpenError",
       [](const std::string& settings) {
         return "Datei " + settings + " kann nicht ge?ffnet werden. Permission denied";
       }},
      {"Vorlanta.ini to no file yet",
       [](const UsersDirectory& at, const RunLeft& paths, Invocation&) {
         at.plant(at.secret() + "/new", paths.settings.path);
         return at.secret() + "/new";
       },
       false, Step::kSettings, "EFCreateError",
       [](const std::string& settings) {
         return "Datei \"" + settings + "\" kann nicht erstellt werden. Permission denied";
       }},
      {"argument 0 through the user's link to root's directory",
       [](const UsersDirectory& at, const RunLeft&, Invocation& invocation) {
         at.plant(at.secret(), at.user() + "/app");
         invocation.argv0 = at.user() + "/app/setupVT";
         return at.roots_file("Vorlanta.ini");
       },
       true, Step::kSettings, "EFOpenError",
       [](const std::string& settings) {
         return "Datei " + settings + " kann nicht ge?ffnet werden. Permission denied";
       }},
      {"Vorlanta.desktop to root's file",
       [](const UsersDirectory& at, const RunLeft& paths, Invocation&) {
         const std::string target = at.roots_file("desktop");
         at.plant(target, paths.desktop_entry.path);
         return target;
       },
       true, Step::kDesktopEntry, "", nullptr},
      {"Vorlanta.desktop to no file yet",
       [](const UsersDirectory& at, const RunLeft& paths, Invocation&) {
         at.plant(at.secret() + "/new", paths.desktop_entry.path);
         return at.secret() + "/new";
       },
       false, Step::kDesktopEntry, "", nullptr},
      {"Desktop a link to root's directory",
       [](const UsersDirectory& at, const RunLeft&, Invocation&) {
         harness::make_dir(at.secret() + "/autostart", 0700);
         EXPECT_EQ(rmdir(at.desktop().c_str()), 0);
         at.plant(at.secret() + "/autostart", at.desktop());
         return at.secret() + "/autostart/Vorlanta.desktop";
       },
       false, Step::kDesktopEntry, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UsersDirectory at;
    Invocation invocation = at.invocation();
    const std::string target = c.plant(at, harness::one_run(invocation), invocation);
    const ModeledRun ran = harness::run_modeled(invocation);
    const std::string message = c.message ? c.message(harness::reported_path(ran.model.settings.path)) : "";
    EXPECT_EQ(ran.left, ended_at(ran, c.step, c.error_class, message));
    if (c.target_exists) {
      expect_untouched(target);
    } else {
      EXPECT_FALSE(harness::path_exists(target));
    }
  }
}

// Root's own links in root's own directory (0755) lead where they point, a
// dangling one included; the same links in a directory that someone else
// may write to are refused.
TEST_F(PlantedLinksTest, RootsOwnLinksInRootsOwnDirectoryAreFollowed) {
  for (const mode_t holder_mode : {0755, 0775, 0777}) {
    SCOPED_TRACE("directory mode " + std::to_string(holder_mode));
    const harness::Sandbox at;
    const Invocation invocation = at.invocation();
    ASSERT_EQ(chmod(at.vt().c_str(), holder_mode), 0);
    harness::make_dir(at / "elsewhere");
    harness::make_dir(at / "elsewhere/desk");
    harness::write_file(at / "elsewhere/settings", "[Options]\nResbindLocation=old\n", 0600);
    harness::make_symlink(at / "elsewhere/script", harness::one_run(invocation).start_script.path);  // dangling
    harness::make_symlink("../elsewhere/settings", at.settings_file());
    ASSERT_EQ(rmdir(at.desktop().c_str()), 0);
    harness::make_symlink(at / "elsewhere/desk", at.desktop());

    const ModeledRun ran = harness::run_modeled(invocation);
    if (holder_mode != 0755) {
      // startVT is refused first.
      EXPECT_EQ(ran.left, ended_at(ran, Step::kStartScript, "EInOutError", "E/A-Fehler 13"));
      EXPECT_FALSE(harness::path_exists(at / "elsewhere/script"));
      continue;
    }
    EXPECT_EQ(ran.left, ran.model);
    // What each link leads to holds what the model says of the path.
    const std::string& entry = ran.model.desktop_entry.path;
    const harness::FileLeft targets[] = {
        harness::found_at(ran.model.start_script, at / "elsewhere/script"),
        harness::found_at(ran.model.settings, at / "elsewhere/settings"),
        harness::found_at(ran.model.desktop_entry, at / "elsewhere/desk" + entry.substr(entry.rfind('/'))),
    };
    for (const harness::FileLeft& target : targets) EXPECT_EQ(harness::as_it_stands(target), target);
  }
}

// The user hard-links a file of another user's, which the user's group may
// write, as startVT or as Vorlanta.desktop in the user's own directory: root
// neither writes nor changes the mode of a file that has other names too.
// startVT is refused with its report (E/A-Fehler 13), the desktop entry is
// skipped; the other user's file keeps its bytes and mode.
TEST_F(PlantedLinksTest, NoOtherUsersFileIsWrittenThroughAHardLink) {
  constexpr uid_t kOtherUser = 1234;
  const std::string kTheirBytes = "the other user's\n";
  const struct {
    const char* name;
    harness::FileLeft RunLeft::*file;  // the file whose path the link takes
    Step step;                         // where the run ends, or the step skipped
    const char* error_class;
    const char* message;
  } cases[] = {
      {"startVT", &RunLeft::start_script, Step::kStartScript, "EInOutError", "E/A-Fehler 13"},
      {"Vorlanta.desktop", &RunLeft::desktop_entry, Step::kDesktopEntry, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UsersDirectory at;
    const Invocation invocation = at.invocation();
    const std::string theirs = at / "theirs";
    harness::write_file(theirs, kTheirBytes, 0660);
    if (chown(theirs.c_str(), kOtherUser, harness::kUnprivilegedId) != 0) harness::throw_errno("chown " + theirs);
    Invocation link;
    link.program = "/bin/ln";
    link.args = {theirs, (harness::one_run(invocation).*c.file).path};
    link.unprivileged = true;
    ASSERT_EQ(harness::run(link).exit_status, 0);

    const ModeledRun ran = harness::run_modeled(invocation);
    EXPECT_EQ(ran.left, ended_at(ran, c.step, c.error_class, c.message));
    EXPECT_EQ(harness::read_file(theirs), kTheirBytes);
    EXPECT_EQ(harness::file_mode(theirs), 0660u);
  }
}

// What stands at `path` itself, a link there not followed: its kind, owner,
// mode, links and inode, and the target of a link or the bytes of a regular
// file; "" where nothing does.
std::string entry_state(const std::string& path) {
  struct stat entry;
  if (lstat(path.c_str(), &entry) != 0) return "";
  std::string state = "type " + std::to_string(entry.st_mode & S_IFMT) + ", uid " + std::to_string(entry.st_uid) +
                      ", mode " + std::to_string(entry.st_mode & 07777) + ", links " + std::to_string(entry.st_nlink) +
                      ", inode " + std::to_string(entry.st_ino);
  if (S_ISLNK(entry.st_mode)) {
    char target[4096];
    const ssize_t size = readlink(path.c_str(), target, sizeof target);
    if (size < 0) harness::throw_errno("readlink " + path);
    state += ", to " + std::string(target, static_cast<std::size_t>(size));
  } else if (S_ISREG(entry.st_mode)) {
    state += ", bytes " + harness::read_file(path).value_or("(unreadable)");
  }
  return state;
}

// The settings file before the run, and journals that put other bytes back
// after its first line: root's, or the user's.
const std::string kSettingsBefore = "[Options]\nResbindLocation=old\n";
const std::size_t kKept = kSettingsBefore.find('\n') + 1;  // its first line, "[Options]\n"
std::string roots_journal(const fuzz::JournalFile& file, const std::string& now = kSettingsBefore) {
  return fuzz::journal_for(file, now.substr(0, kKept) + "ResbindLocation=root's\n[Secret]\nKey=root's own\n", now);
}
// The text that the user's journal puts back into `now`.
std::string users_text(const std::string& now = kSettingsBefore) {
  return now.substr(0, kKept) + "ResbindLocation=/tmp/theirs\n[Theirs]\nKey=the user's\n";
}
std::string users_journal(const fuzz::JournalFile& file, const std::string& now = kSettingsBefore) {
  return fuzz::journal_for(file, users_text(now), now);
}
// The user's file at `path`.
void write_users_file(const std::string& path, const std::string& bytes) {
  harness::write_file(path, bytes, 0600);
  UsersDirectory::give_to_user(path);
}

// Root runs the setup in the user's directory, where the user has put
// something at Vorlanta.ini-journal. The settings file is root's, or the
// user's (whose own journal may count). A journal that is no regular file
// of one link, of the settings file's owner or root, is refused with
// EFOpenError on its path and left as it is, the settings file untouched;
// so is one the run cannot read (the user's run, root's journal). One cut
// short, or made for another file, is removed, and the run goes on with the
// file as it was. Only a journal of the owner's or root's made for the file
// itself is put back. No file of root's is read into the settings file or
// written.
TEST_F(PlantedLinksTest, NothingPlantedAsTheJournalBringsInBytesOfAnotherFile) {
  enum class End { kRefused, kRemoved, kPutBack };
  const struct {
    const char* name;
    bool users_settings;  // the settings file the user's, else root's
    bool users_run;       // the user runs the setup, not root
    // Lays out what stands at `journal`, beside the settings file `file`;
    // returns root's file that must keep its bytes and mode, or where none
    // may appear, or "".
    std::string (*plant)(const UsersDirectory& at, const std::string& journal, const fuzz::JournalFile& file);
    End end;
    const char* reason;  // of the refusal
  } cases[] = {
      {"a link to root's journal for the file", false, false,
       [](const UsersDirectory& at, const std::string& journal, const fuzz::JournalFile& file) {
         harness::write_file(at.secret() + "/journal", roots_journal(file), 0600);
         at.plant(at.secret() + "/journal", journal);
         return at.secret() + "/journal";
       },
       End::kRefused, "Too many levels of symbolic links"},
      {"a dangling link", false, false,
       [](const UsersDirectory& at, const std::string& journal, const fuzz::JournalFile&) {
         at.plant(at.secret() + "/new", journal);
         return at.secret() + "/new";
       },
       End::kRefused, "Too many levels of symbolic links"},
      {"a hard link to root's journal for the file", false, false,
       [](const UsersDirectory& at, const std::string& journal, const fuzz::JournalFile& file) {
         harness::write_file(at.secret() + "/journal", roots_journal(file), 0600);
         if (link((at.secret() + "/journal").c_str(), journal.c_str()) != 0) harness::throw_errno("link " + journal);
         return at.secret() + "/journal";
       },
       End::kRefused, "Permission denied"},
      {"a FIFO of the user's", false, false,
       [](const UsersDirectory& at, const std::string& journal, const fuzz::JournalFile&) {
         harness::make_fifo(journal, 0600);
         at.give_to_user(journal);
         return std::string();
       },
       End::kRefused, "Permission denied"},
      {"a directory of the user's", false, false,
       [](const UsersDirectory& at, const std::string& journal, const fuzz::JournalFile&) {
         harness::make_dir(journal, 0700);
         at.give_to_user(journal);
         return std::string();
       },
       End::kRefused, "Is a directory"},
      {"the user's journal made for root's file", false, false,
       [](const UsersDirectory&, const std::string& journal, const fuzz::JournalFile& file) {
         write_users_file(journal, users_journal(file));
         return std::string();
       },
       End::kRefused, "Permission denied"},
      {"the user's junk beside root's file", false, false,
       [](const UsersDirectory&, const std::string& journal, const fuzz::JournalFile&) {
         write_users_file(journal, "junk\n");
         return std::string();
       },
       End::kRefused, "Permission denied"},
      {"root's journal for the user's file, in the user's run", true, true,
       [](const UsersDirectory&, const std::string& journal, const fuzz::JournalFile& file) {
         harness::write_file(journal, roots_journal(file), 0600);
         return std::string();
       },
       End::kRefused, "Permission denied"},
      {"the user's junk beside the user's file", true, false,
       [](const UsersDirectory&, const std::string& journal, const fuzz::JournalFile&) {
         write_users_file(journal, "junk\n");
         return std::string();
       },
       End::kRemoved, ""},
      {"the user's journal naming another inode", true, false,
       [](const UsersDirectory&, const std::string& journal, const fuzz::JournalFile& file) {
         fuzz::JournalFile other = file;
         ++other.inode;
         write_users_file(journal, users_journal(other));
         return std::string();
       },
       End::kRemoved, ""},
      {"the user's journal made for other first bytes", true, false,
       [](const UsersDirectory&, const std::string& journal, const fuzz::JournalFile& file) {
         write_users_file(journal, users_journal(file, "[Elsewhere]\nResbindLocation=old\n"));
         return std::string();
       },
       End::kRemoved, ""},
      {"root's journal made for another file", false, false,
       [](const UsersDirectory& at, const std::string& journal, const fuzz::JournalFile&) {
         const std::string other = at.roots_file("other");
         harness::write_file(journal, roots_journal(fuzz::journal_file(other)), 0600);
         return other;
       },
       End::kRemoved, ""},
      {"root's journal cut short", false, false,
       [](const UsersDirectory&, const std::string& journal, const fuzz::JournalFile& file) {
         const std::string whole = roots_journal(file);
         harness::write_file(journal, whole.substr(0, whole.size() - 1), 0600);
         return std::string();
       },
       End::kRemoved, ""},
      {"the user's journal for the user's own file", true, false,
       [](const UsersDirectory&, const std::string& journal, const fuzz::JournalFile& file) {
         write_users_file(journal, users_journal(file));
         return std::string();
       },
       End::kPutBack, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UsersDirectory at;
    const std::string settings = at.settings_file();
    const std::string journal = settings + "-journal";
    harness::write_file(settings, kSettingsBefore, 0644);
    if (c.users_settings) at.give_to_user(settings);
    struct stat status;
    ASSERT_EQ(stat(settings.c_str(), &status), 0);
    const std::string roots = c.plant(at, journal, fuzz::journal_file(settings));
    const std::string roots_before = entry_state(roots);
    const std::string journal_before = entry_state(journal);
    const std::string settings_before = entry_state(settings);
    Invocation invocation = at.invocation();
    invocation.unprivileged = c.users_run;

    const ModeledRun ran = harness::run_modeled(invocation);
    if (c.end == End::kRefused) {
      const std::string message = "Datei " + journal + " kann nicht ge?ffnet werden. " + c.reason;
      EXPECT_EQ(ran.left, ended_at(ran, Step::kSettings, "EFOpenError", message));
      EXPECT_EQ(entry_state(journal), journal_before);
      EXPECT_EQ(entry_state(settings), settings_before);
    } else {
      // The model knows nothing of a journal: one put back brings in the
      // user's text, which the run then changes.
      RunLeft wanted = ran.model;
      if (c.end == End::kPutBack) wanted.settings.bytes = harness::settings_text(users_text(), at.resbind());
      EXPECT_EQ(ran.left, wanted);
      EXPECT_FALSE(harness::path_exists(journal));
      ASSERT_EQ(lstat(settings.c_str(), &status), 0);
      EXPECT_EQ(status.st_uid, c.users_settings ? harness::kUnprivilegedId : 0u);
      EXPECT_EQ(status.st_mode & 07777, 0644u);
    }
    if (!roots.empty()) {
      EXPECT_EQ(entry_state(roots), roots_before);
    }
  }
}

// Records which entries of the directories it watches are opened, by
// anybody, while it lives.
class OpenWatch {
 public:
  OpenWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (!fd_) harness::throw_errno("inotify_init1");
  }
  void watch(const std::string& directory) {
    if (inotify_add_watch(fd_.get(), directory.c_str(), IN_OPEN) < 0) harness::throw_errno("inotify " + directory);
  }
  // The names opened so far (not the directories themselves).
  std::set<std::string> opened() const {
    std::set<std::string> names;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(fd_.get(), buffer, sizeof buffer)) > 0;) {
      for (const char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->len > 0) names.insert(event->name);
        at += sizeof(inotify_event) + event->len;
      }
    }
    return names;
  }

 private:
  harness::UniqueFd fd_;
};

// Root's run with HOME at the user's home reads the user-directories file
// only where root alone can have put it. The user's link there (to a device,
// here a FIFO of root's, or to a file of root's that names root's own
// directory) is not followed, and a file of root's that the user moved in
// (an old start script whose directory name carried a line of the file) is
// not believed: neither is opened, and the entry goes to $HOME/Desktop.
TEST_F(PlantedLinksTest, UserDirectoriesFileCountsOnlyWhereRootAlonePutIt) {
  const struct {
    const char* name;
    void (*plant)(const UsersDirectory& at, const std::string& file);
  } cases[] = {
      {"the user's link to a FIFO of root's",
       [](const UsersDirectory& at, const std::string& file) {
         harness::make_fifo(at.secret() + "/tty", 0600);
         at.plant(at.secret() + "/tty", file);
       }},
      {"the user's link to a file of root's",
       [](const UsersDirectory& at, const std::string& file) {
         harness::write_file(at.secret() + "/dirs", "XDG_DESKTOP_DIR=\"" + at.secret() + "/desk\"\n");
         at.plant(at.secret() + "/dirs", file);
       }},
      {"a file of root's moved in by the user",
       [](const UsersDirectory& at, const std::string& file) {
         harness::write_file(at.secret() + "/startVT",
                             "#!/bin/bash\nexport LD_LIBRARY_PATH=/x\nXDG_DESKTOP_DIR=\"" + at.secret() + "/desk\"\n",
                             0755);
         if (rename((at.secret() + "/startVT").c_str(), file.c_str()) != 0) harness::throw_errno("rename");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UsersDirectory at;
    const std::string config = at.user() + "/home/.config";
    harness::make_dir(config);
    at.give_to_user(config);
    harness::make_dir(at.secret() + "/desk", 0700);
    c.plant(at, config + "/user-dirs.dirs");
    // The model is taken before the watch: only the run's opens count.
    const Invocation invocation = at.invocation();
    const RunLeft model = harness::one_run(invocation);
    OpenWatch watch;
    watch.watch(at.secret());
    watch.watch(config);
    const Outcome outcome = harness::run(invocation);
    EXPECT_EQ(harness::left_by(outcome, model), model);
    EXPECT_EQ(watch.opened(), std::set<std::string>());
    EXPECT_FALSE(harness::path_exists(at.secret() + "/desk/Vorlanta.desktop"));
  }
}

// A process of the user's that swaps the start script at `script` for a
// link to a file of root's, over and over, until it is killed.
class Swapper {
 public:
  Swapper(const std::string& script, const std::string& target) {
    const std::string swap = script + ".swap";
    pid_ = fork();
    if (pid_ < 0) harness::throw_errno("fork");
    if (pid_ > 0) return;
    if (setgroups(0, nullptr) != 0 ||
        setresgid(harness::kUnprivilegedId, harness::kUnprivilegedId, harness::kUnprivilegedId) != 0 ||
        setresuid(harness::kUnprivilegedId, harness::kUnprivilegedId, harness::kUnprivilegedId) != 0) {
      _exit(1);
    }
    for (;;) {
      // The link takes the place of the file a run has just written, then
      // makes room for the next run's file. A rename or unlink that finds
      // nothing (a run holds the name, or the link went already) is the race
      // itself; a link left from the round before is renamed as a new one.
      if (symlink(target.c_str(), swap.c_str()) != 0 && errno != EEXIST) _exit(1);
      static_cast<void>(rename(swap.c_str(), script.c_str()));
      static_cast<void>(unlink(script.c_str()));
    }
  }
  ~Swapper() {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;

 private:
  pid_t pid_ = -1;
};

// The mode change reaches the file that was written and nothing else, even
// where startVT is swapped between the close and the mode change: runs
// repeat while the user swaps, and root's file never changes its mode.
TEST_F(PlantedLinksTest, ModeChangeNeverReachesAFileSwappedIn) {
  constexpr int kRuns = 150;
  const UsersDirectory at;
  const Invocation invocation = at.invocation();
  const std::string target = at.roots_file("target");
  int written = 0, refused = 0;
  {
    const Swapper swapper(harness::one_run(invocation).start_script.path, target);
    for (int run = 0; run < kRuns && !HasFailure(); ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      const ModeledRun ran = harness::run_modeled(invocation);
      RunLeft wanted = ran.model;
      if (ran.outcome.exit_status == 0) {
        ++written;
      } else {
        ++refused;  // the open met the link
        wanted = ended_at(ran, Step::kStartScript, "EInOutError", "E/A-Fehler 13");
      }
      // Whatever stands at startVT now is the swapper's.
      wanted.start_script = ran.left.start_script;
      EXPECT_EQ(ran.left, wanted);
      EXPECT_EQ(harness::file_mode(target), 0600u);
    }
  }
  expect_untouched(target);
  std::printf("%d runs wrote startVT, %d met the link\n", written, refused);
}

}  // namespace
}  // namespace setupvt_test
