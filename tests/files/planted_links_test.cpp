// Root runs the setup in a directory that another user controls (people run
// setup programs with sudo). That user plants symbolic links where the run
// writes its files, or swaps one in while it runs: no file of root's is
// written, created or given another mode through them. Root's own links in
// root's own directories still lead where they point.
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
#include <regex>
#include <set>
#include <string>

#include "harness/error.h"
#include "harness/fd.h"
#include "harness/files.h"
#include "harness/process.h"
#include "setup/run_fixture.h"

namespace setupvt_test {
namespace {

using harness::Invocation;
using harness::Outcome;

constexpr uid_t kUser = 65534;
const std::string kRootsBytes = "root's own\n";

// `err` with the address of its report, if it is one, as "@".
std::string without_address(const std::string& err) {
  return std::regex_replace(err, std::regex("^(Exception [A-Za-z]+ in Modul setupVT bei )[0-9A-F]{8}\\."), "$1@.");
}

std::string report(const std::string& error_class, const std::string& message) {
  return "Exception " + error_class + " in Modul setupVT bei @.\n" + message + ".\n";
}

// A machine with root's files out of the user's reach and a directory of the
// user's, in which root runs the setup:
//
//   kylix/bin/resbind, kylix/bin/libborqt-6.9-qt2.3.so
//   secret/            root's, 0700, with files of root's (0600)
//   user/              the user's: the current directory, argument 0 ./setupVT
//   user/home/Desktop  the user's home, HOME
class UsersDirectory {
 public:
  UsersDirectory() {
    harness::make_dir(dir_ / "kylix");
    harness::make_dir(dir_ / "kylix/bin");
    harness::write_file(dir_ / "kylix/bin/resbind", "");
    harness::write_file(dir_ / "kylix/bin/libborqt-6.9-qt2.3.so", "");
    harness::make_dir(secret(), 0700);
    for (const char* name : {"user", "user/home", "user/home/Desktop"}) {
      harness::make_dir(dir_ / name);
      give_away(dir_ / name);
    }
  }

  std::string secret() const { return dir_ / "secret"; }
  std::string user() const { return dir_ / "user"; }
  std::string desktop() const { return dir_ / "user/home/Desktop"; }
  std::string operator/(std::string_view name) const { return dir_ / name; }

  // A file of root's that only root may read.
  std::string roots_file(const std::string& name) const {
    const std::string path = secret() + "/" + name;
    harness::write_file(path, kRootsBytes, 0600);
    return path;
  }

  // The user's link at `path`.
  static void plant(const std::string& target, const std::string& path) {
    harness::make_symlink(target, path);
    give_away(path);
  }

  Invocation setup() const {
    Invocation invocation;
    invocation.argv0 = "./setupVT";
    invocation.cwd = user();
    invocation.env["HOME"] = user() + "/home";
    invocation.input = (dir_ / "kylix") + "\n";
    return invocation;
  }

  static void give_away(const std::string& path) {
    if (lchown(path.c_str(), kUser, kUser) != 0) harness::throw_errno("lchown " + path);
  }

 private:
  harness::TempDir dir_;
};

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
    // Lays the links out; returns root's file that must stay as it is, or
    // where no file may appear.
    std::function<std::string(const UsersDirectory&, Invocation&)> plant;
    bool target_exists;
    std::string out;
    std::function<std::string(const UsersDirectory&)> err;
  } const cases[] = {
      {"startVT to root's file",
       [](const UsersDirectory& at, Invocation&) {
         const std::string target = at.roots_file("script");
         at.plant(target, at.user() + "/startVT");
         return target;
       },
       true, kHead, [](const UsersDirectory&) { return report("EInOutError", "E/A-Fehler 13"); }},
      {"startVT to no file yet",
       [](const UsersDirectory& at, Invocation&) {
         at.plant(at.secret() + "/new", at.user() + "/startVT");
         return at.secret() + "/new";
       },
       false, kHead, [](const UsersDirectory&) { return report("EInOutError", "E/A-Fehler 13"); }},
      {"Vorlanta.ini to root's file",
       [](const UsersDirectory& at, Invocation&) {
         const std::string target = at.roots_file("settings");
         at.plant(target, at.user() + "/Vorlanta.ini");
         return target;
       },
       true, kHead,
       [](const UsersDirectory& at) {
         return report("EFOpenError",
                       "Datei " + at.user() + "/Vorlanta.ini kann nicht ge?ffnet werden. Permission denied");
       }},
      {"Vorlanta.ini to no file yet",
       [](const UsersDirectory& at, Invocation&) {
         at.plant(at.secret() + "/new", at.user() + "/Vorlanta.ini");
         return at.secret() + "/new";
       },
       false, kHead,
       [](const UsersDirectory& at) {
         return report("EFCreateError",
                       "Datei \"" + at.user() + "/Vorlanta.ini\" kann nicht erstellt werden. Permission denied");
       }},
      {"argument 0 through the user's link to root's directory",
       [](const UsersDirectory& at, Invocation& invocation) {
         at.plant(at.secret(), at.user() + "/app");
         invocation.argv0 = at.user() + "/app/setupVT";
         return at.roots_file("Vorlanta.ini");
       },
       true, kHead,
       [](const UsersDirectory& at) {
         return report("EFOpenError",
                       "Datei " + at.user() + "/app/Vorlanta.ini kann nicht ge?ffnet werden. Permission denied");
       }},
      {"Vorlanta.desktop to root's file",
       [](const UsersDirectory& at, Invocation&) {
         const std::string target = at.roots_file("desktop");
         at.plant(target, at.desktop() + "/Vorlanta.desktop");
         return target;
       },
       true, kSuccess, [](const UsersDirectory&) { return std::string(); }},
      {"Vorlanta.desktop to no file yet",
       [](const UsersDirectory& at, Invocation&) {
         at.plant(at.secret() + "/new", at.desktop() + "/Vorlanta.desktop");
         return at.secret() + "/new";
       },
       false, kSuccess, [](const UsersDirectory&) { return std::string(); }},
      {"Desktop a link to root's directory",
       [](const UsersDirectory& at, Invocation&) {
         harness::make_dir(at.secret() + "/autostart", 0700);
         EXPECT_EQ(rmdir(at.desktop().c_str()), 0);
         at.plant(at.secret() + "/autostart", at.desktop());
         return at.secret() + "/autostart/Vorlanta.desktop";
       },
       false, kSuccess, [](const UsersDirectory&) { return std::string(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UsersDirectory at;
    Invocation invocation = at.setup();
    const std::string target = c.plant(at, invocation);
    const Outcome outcome = harness::run(invocation);
    EXPECT_EQ(outcome.out, c.out) << outcome;
    EXPECT_EQ(without_address(outcome.err), c.err(at)) << outcome;
    EXPECT_EQ(outcome.exit_status, c.err(at).empty() ? 0 : 1) << outcome;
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
    const Installation at;
    ASSERT_EQ(chmod(at.vt.c_str(), holder_mode), 0);
    harness::make_dir(at / "elsewhere");
    harness::make_dir(at / "elsewhere/desk");
    harness::write_file(at / "elsewhere/settings", "[Options]\nResbindLocation=old\n", 0600);
    harness::make_symlink(at / "elsewhere/script", at.start_script());  // dangling
    harness::make_symlink("../elsewhere/settings", at.settings());
    ASSERT_EQ(rmdir((at.home + "/Desktop").c_str()), 0);
    harness::make_symlink(at / "elsewhere/desk", at.home + "/Desktop");

    const Outcome outcome = harness::run(at.setup(at.kylix + "\n"));
    if (holder_mode != 0755) {
      // startVT is refused first.
      EXPECT_EQ(without_address(outcome.err), report("EInOutError", "E/A-Fehler 13")) << outcome;
      EXPECT_FALSE(harness::path_exists(at / "elsewhere/script"));
      continue;
    }
    EXPECT_EQ(outcome.out, kSuccess) << outcome;
    EXPECT_EQ(outcome.exit_status, 0) << outcome;
    EXPECT_EQ(harness::read_file(at / "elsewhere/script"), plain_script(at.kylix + "/", at.vt));
    EXPECT_EQ(harness::file_mode(at / "elsewhere/script"), 0755u);
    EXPECT_EQ(harness::read_file(at / "elsewhere/settings"), "[Options]\nResbindLocation=" + at.resbind() + "\n\n");
    EXPECT_EQ(harness::file_mode(at / "elsewhere/settings"), 0600u);
    EXPECT_EQ(harness::file_mode(at / "elsewhere/desk/Vorlanta.desktop"), 0755u);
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
    std::string (*link)(const UsersDirectory& at);
    const std::string& out;
    std::string err;
  } cases[] = {
      {"startVT", [](const UsersDirectory& at) { return at.user() + "/startVT"; }, kHead,
       report("EInOutError", "E/A-Fehler 13")},
      {"Vorlanta.desktop", [](const UsersDirectory& at) { return at.desktop() + "/Vorlanta.desktop"; }, kSuccess, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UsersDirectory at;
    const std::string theirs = at / "theirs";
    harness::write_file(theirs, kTheirBytes, 0660);
    if (chown(theirs.c_str(), kOtherUser, kUser) != 0) harness::throw_errno("chown " + theirs);
    Invocation link;
    link.program = "/bin/ln";
    link.args = {theirs, c.link(at)};
    link.unprivileged = true;
    ASSERT_EQ(harness::run(link).exit_status, 0);

    const Outcome outcome = harness::run(at.setup());
    EXPECT_EQ(outcome.out, c.out) << outcome;
    EXPECT_EQ(without_address(outcome.err), c.err) << outcome;
    EXPECT_EQ(outcome.exit_status, c.err.empty() ? 0 : 1) << outcome;
    EXPECT_EQ(harness::read_file(theirs), kTheirBytes);
    EXPECT_EQ(harness::file_mode(theirs), 0660u);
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
                             "#!/bin/bash\nexport LD_LIBRARY_PATH=/x\nXDG_DESKTOP_DIR=\"" + at.secret() + "/desk\"\n", 0755);
         if (rename((at.secret() + "/startVT").c_str(), file.c_str()) != 0) harness::throw_errno("rename");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UsersDirectory at;
    const std::string config = at.user() + "/home/.config";
    harness::make_dir(config);
    at.give_away(config);
    harness::make_dir(at.secret() + "/desk", 0700);
    c.plant(at, config + "/user-dirs.dirs");
    OpenWatch watch;
    watch.watch(at.secret());
    watch.watch(config);
    const Outcome outcome = harness::run(at.setup());
    EXPECT_EQ(outcome.out, kSuccess) << outcome;
    EXPECT_EQ(outcome.exit_status, 0) << outcome;
    EXPECT_EQ(watch.opened(), std::set<std::string>());
    EXPECT_TRUE(harness::path_exists(at.desktop() + "/Vorlanta.desktop"));
    EXPECT_FALSE(harness::path_exists(at.secret() + "/desk/Vorlanta.desktop"));
  }
}

// A process of the user's that swaps startVT for a link to a file of root's,
// over and over, until it is killed.
class Swapper {
 public:
  Swapper(const std::string& directory, const std::string& target) {
    pid_ = fork();
    if (pid_ < 0) harness::throw_errno("fork");
    if (pid_ > 0) return;
    if (setgroups(0, nullptr) != 0 || setresgid(kUser, kUser, kUser) != 0 || setresuid(kUser, kUser, kUser) != 0 ||
        chdir(directory.c_str()) != 0) {
      _exit(1);
    }
    for (;;) {
      // The link takes the place of the file a run has just written, then
      // makes room for the next run's file.
      static_cast<void>(symlink(target.c_str(), ".swap"));
      static_cast<void>(rename(".swap", "startVT"));
      static_cast<void>(unlink("startVT"));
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
  const std::string target = at.roots_file("target");
  int written = 0, refused = 0;
  {
    const Swapper swapper(at.user(), target);
    for (int run = 0; run < kRuns && !HasFailure(); ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      const Outcome outcome = harness::run(at.setup());
      if (outcome.exit_status == 0) {
        ++written;
      } else {
        ++refused;  // the open met the link
        EXPECT_EQ(without_address(outcome.err), report("EInOutError", "E/A-Fehler 13")) << outcome;
      }
      EXPECT_EQ(harness::file_mode(target), 0600u);
    }
  }
  expect_untouched(target);
  std::printf("%d runs wrote startVT, %d met the link\n", written, refused);
}

}  // namespace
}  // namespace setupvt_test
