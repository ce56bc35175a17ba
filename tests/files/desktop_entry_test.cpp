// The desktop entry Vorlanta.desktop as real runs of setupVT leave it, in the
// desktop directory that the user-directories file names or in
// $HOME/Desktop, and as a real desktop launcher (GLib's `gio launch`) starts
// it. The grammar of the user-directories file is a table in
// desktop_directory_test.cpp.
// The Exec quoting rule itself is a table in quoting_test.cpp; here the
// launcher judges whether the entry starts the program it names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "harness/fd.h"
#include "harness/files.h"
#include "harness/private_root.h"
#include "harness/process.h"
#include "harness/report.h"
#include "harness/run_model.h"
#include "harness/sandbox.h"
#include "harness/strace.h"

namespace {

using harness::file_mode;
using harness::ModeledRun;
using harness::path_exists;
using harness::read_file;
using harness::Step;
using harness::without_desktop_entry;

// A machine on which setupVT runs to its end: the harness's sandbox with the
// program in the current directory `work_name` (which also holds the
// settings file), the unprivileged user's like the home and its Desktop,
// so that unprivileged runs get as far as the desktop step; or, not for the
// user, all of it root's, so that root's runs follow the links that the
// tests put into the Desktop.
class Sandbox : public harness::Sandbox {
 public:
  explicit Sandbox(std::string_view work_name = "vt", bool for_user = true)
      : harness::Sandbox(layout(work_name, for_user)) {}

 private:
  static Options layout(std::string_view work_name, bool for_user) {
    Options options;
    options.vt = work_name;
    options.for_user = for_user;
    return options;
  }
};

// The directory that holds `path`, and the name of the file there.
std::string directory_of(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The content of `path` once it is there; nullopt when it has not appeared
// by the deadline.
std::optional<std::string> await_file(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + harness::kHang;
  for (;;) {
    if (std::optional<std::string> content = read_file(path)) return content;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The path of the first open in strace's log `log` whose path ends in
// `ending`; nullopt when there is none.
std::optional<std::string> opened_path(const std::string& log, std::string_view ending) {
  std::ifstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("openat(", 0) != 0) continue;
    const std::size_t begin = line.find('"');
    const std::size_t end = begin == std::string::npos ? begin : line.find('"', begin + 1);
    if (end == std::string::npos) continue;
    const std::string path = line.substr(begin + 1, end - begin - 1);
    if (path.size() >= ending.size() && path.compare(path.size() - ending.size(), ending.size(), ending) == 0)
      return path;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// What a run writes.

TEST(DesktopEntryTest, WritesTheFifteenLinesWithMode0755) {
  const struct {
    const char* name;
    std::optional<std::string> before;  // an entry already there (mode 0600)
    mode_t umask;
  } cases[] = {
      {"a new entry", std::nullopt, 022},
      {"a new entry under umask 077", std::nullopt, 077},
      {"over a longer entry with mode 0600",
       "[Desktop Entry]\nName=Old\nExec=/old/path/that/is/longer/than/the/new/one\n" + std::string(1000, '#') + "\n",
       022},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Sandbox sandbox;
    if (c.before) harness::write_file(sandbox.desktop_entry(), *c.before, 0600);
    harness::Invocation invocation = sandbox.invocation();
    invocation.umask = c.umask;
    const ModeledRun ran = harness::run_modeled(invocation);
    EXPECT_EQ(ran.left, ran.model);
  }
}

// The path the run opens the entry by, as strace logs it: HOME +
// "Desktop/Vorlanta.desktop" with exactly one slash between, whether or not
// HOME ends in one. (An ordinary user's run opens the path whole; root's
// goes name by name.)
TEST(DesktopEntryTest, OpensTheEntryInHomeWithOneSlash) {
  std::string why;
  if (!harness::strace_path(&why)) GTEST_SKIP() << why;
  for (const char* ending : {"", "/"}) {
    SCOPED_TRACE(std::string("HOME ending in \"") + ending + "\"");
    const Sandbox sandbox;
    const std::string log = sandbox.home() + "/opens.log";  // where the user, who runs strace, may write
    harness::Invocation invocation = sandbox.invocation();
    invocation.unprivileged = true;
    invocation.env["HOME"] = sandbox.home() + ending;
    const ModeledRun ran =
        harness::run_modeled(invocation, harness::under_strace(invocation, {"-e", "trace=openat"}, log));
    EXPECT_EQ(ran.left, ran.model);
    const std::string& entry = ran.model.desktop_entry.path;
    EXPECT_EQ(opened_path(log, name_of(entry)), entry);
  }
}

// The Exec value's bytes where the launcher cannot tell: a percent sign is
// written %%, which GLib's launcher refuses whichever way it is written; a
// "$" quotes the path and is escaped in the quotes, which the launcher
// would start as well unquoted.
TEST(DesktopEntryTest, WritesTheExecValueQuotedAndEscaped) {
  for (const char* work_name : {"per%cent", "50% off", "cost$5"}) {
    SCOPED_TRACE(work_name);
    const Sandbox sandbox(work_name);
    const ModeledRun ran = harness::run_modeled(sandbox.invocation());
    EXPECT_EQ(ran.left, ran.model);
  }
}

// ---------------------------------------------------------------------------
// Where the entry goes: the desktop directory that the user-directories file
// names, or $HOME/Desktop. Every directory a case names exists and anybody
// may write to it, so the entry lands in exactly one of them.

// Writes `content` as user-dirs.dirs into `directory`, made first.
void write_user_dirs(const std::string& directory, const std::string& content, mode_t mode = 0644) {
  if (!path_exists(directory)) harness::make_dir(directory);
  harness::write_file(directory + "/user-dirs.dirs", content, mode);
}

// The desktop directory as the xdg-user-dirs package's own `xdg-user-dir
// DESKTOP` tells it, run like `invocation`; nullopt when it is not
// installed. It evaluates the file with the shell, so it is a reference for
// plain quoted names only.
std::optional<std::string> xdg_user_dir(const harness::Invocation& invocation) {
  if (access("/usr/bin/xdg-user-dir", X_OK) != 0) return std::nullopt;
  harness::Invocation reference = invocation;
  reference.program = "/usr/bin/xdg-user-dir";
  reference.argv0.reset();
  reference.args = {"DESKTOP"};
  reference.input.clear();
  const harness::Outcome outcome = harness::run(reference);
  if (outcome.exit_status != 0 || outcome.out.empty() || outcome.out.back() != '\n') return outcome.out;
  return outcome.out.substr(0, outcome.out.size() - 1);
}

TEST(DesktopEntryTest, GoesToTheDesktopDirectoryThatTheUserDirectoriesFileNames) {
  const std::string kXdgUserDirs =  // as xdg-user-dirs-update writes it, German
      "# This file is written by xdg-user-dirs-update\n"
      "# If you want to change or add directories, just edit the line you're\n"
      "# interested in. All local changes will be retained on the next run.\n"
      "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
      "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
      "XDG_TEMPLATES_DIR=\"$HOME/Vorlagen\"\n";
  const std::string kNamesDesk = "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
  // A file of `size` bytes whose first line names Schreibtisch: the file
  // counts up to 64 KiB, so one of that size and one a byte longer.
  const auto padded = [&](std::size_t size) {
    return kNamesDesk + std::string(size - kNamesDesk.size() - 1, '#') + "\n";
  };
  const struct {
    const char* name;
    std::string user_dirs;  // in $HOME/.config; "": none
    std::string directory;  // where the entry goes, below the sandbox's root
    bool reference;         // xdg-user-dir must say the same
    void (*arrange)(const Sandbox&, harness::Invocation&);
  } cases[] = {
      {"a German name, ~/Desktop beside it", kXdgUserDirs, "home/Schreibtisch", true, nullptr},
      {"a German name, no ~/Desktop", kXdgUserDirs, "home/Schreibtisch", true,
       [](const Sandbox& s, harness::Invocation&) { rmdir(s.desktop().c_str()); }},
      {"an absolute path", "", "desks/u", true,
       [](const Sandbox& s, harness::Invocation&) {
         write_user_dirs(s.home() + "/.config", "XDG_DESKTOP_DIR=\"" + s.root() + "/desks/u\"\n");
       }},
      {"XDG_CONFIG_HOME elsewhere", kNamesDesk, "home/Bureau", true,
       [](const Sandbox& s, harness::Invocation& run) {
         write_user_dirs(s.root() + "/config", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
         run.env["XDG_CONFIG_HOME"] = s.root() + "/config";
       }},
      {"XDG_CONFIG_HOME relative: ignored", kNamesDesk, "home/Schreibtisch", false,
       [](const Sandbox& s, harness::Invocation& run) {
         write_user_dirs(s.work() + "/config", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
         run.env["XDG_CONFIG_HOME"] = "config";
       }},
      {"XDG_CONFIG_HOME empty: ignored", kNamesDesk, "home/Schreibtisch", true,
       [](const Sandbox&, harness::Invocation& run) { run.env["XDG_CONFIG_HOME"] = ""; }},
      {"the desktop set to $HOME/", "XDG_DESKTOP_DIR=\"$HOME/\"\n", "home/Desktop", false, nullptr},
      {"a malformed line", "XDG_DESKTOP_DIR=$HOME/Schreibtisch\n", "home/Desktop", false, nullptr},
      {"two lines, the last wins", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n" + kNamesDesk, "home/Schreibtisch", true,
       nullptr},
      {"no file", "", "home/Desktop", true, nullptr},
      {"a FIFO in its place", "", "home/Desktop", true,
       [](const Sandbox& s, harness::Invocation&) {
         harness::make_dir(s.home() + "/.config");
         harness::make_fifo(s.home() + "/.config/user-dirs.dirs");
       }},
      {"a directory in its place", "", "home/Desktop", true,
       [](const Sandbox& s, harness::Invocation&) {
         harness::make_dir(s.home() + "/.config");
         harness::make_dir(s.home() + "/.config/user-dirs.dirs");
       }},
      {"64 KiB", padded(65536), "home/Schreibtisch", true, nullptr},
      {"one byte more than 64 KiB", padded(65537), "home/Desktop", false, nullptr},
      {"as root, a file another user owns", kNamesDesk, "home/Desktop", false,
       [](const Sandbox& s, harness::Invocation&) {
         ASSERT_EQ(chown((s.home() + "/.config/user-dirs.dirs").c_str(), 65534, 65534), 0);
       }},
      {"as another user, its own file", kNamesDesk, "home/Schreibtisch", true,
       [](const Sandbox& s, harness::Invocation& run) {
         Sandbox::give_to_user(s.home() + "/.config/user-dirs.dirs");
         run.unprivileged = true;
       }},
      {"as another user, a file it may not read", kNamesDesk, "home/Desktop", false,
       [](const Sandbox& s, harness::Invocation& run) {
         ASSERT_EQ(chmod((s.home() + "/.config/user-dirs.dirs").c_str(), 0200), 0);
         run.unprivileged = true;
       }},
  };
  bool compared = false;
  std::string left_out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name).substr(0, 8) == "as root," && geteuid() != 0) {
      left_out += std::string(c.name) + "; ";
      continue;
    }
    const Sandbox sandbox;
    for (const char* name : {"home/Schreibtisch", "home/Bureau", "desks", "desks/u"})
      harness::make_dir(sandbox.root() + "/" + name, 0777);
    if (!c.user_dirs.empty()) write_user_dirs(sandbox.home() + "/.config", c.user_dirs);
    harness::Invocation invocation = sandbox.invocation();
    if (c.arrange != nullptr) c.arrange(sandbox, invocation);
    const std::string directory = sandbox.root() + "/" + c.directory;
    if (c.reference) {
      if (const std::optional<std::string> reference = xdg_user_dir(invocation)) {
        EXPECT_EQ(*reference, directory) << "xdg-user-dir DESKTOP";
        compared = true;
      }
    }
    const ModeledRun ran = harness::run_modeled(invocation);
    EXPECT_EQ(ran.left, ran.model);
    const std::string& entry = ran.model.desktop_entry.path;
    EXPECT_EQ(directory_of(entry), directory);
    for (const char* name : {"home/Desktop", "home/Schreibtisch", "home/Bureau", "desks/u"}) {
      if (name == c.directory) continue;
      EXPECT_FALSE(path_exists(sandbox.root() + "/" + name + "/" + name_of(entry))) << name;
    }
  }
  if (!left_out.empty()) GTEST_SKIP() << "needs root, left out: " << left_out;
  if (!compared) GTEST_SKIP() << "xdg-user-dir (package xdg-user-dirs) is not installed: no reference compared";
}

// ---------------------------------------------------------------------------
// A desktop step that fails is silent: no report, both closing lines,
// status 0, and no entry or the old one as it was.

TEST(DesktopEntryTest, FailsSilentlyWhereTheEntryCannotBeOpened) {
  const struct {
    const char* name;
    void (*arrange)(const Sandbox&);
    bool unprivileged;
  } cases[] = {
      {"no Desktop directory", [](const Sandbox& s) { rmdir(s.desktop().c_str()); }, false},
      {"Desktop directory not writable", [](const Sandbox& s) { chmod(s.desktop().c_str(), 0555); }, true},
      {"existing entry not writable",
       [](const Sandbox& s) { harness::write_file(s.desktop_entry(), "[Desktop Entry]\nName=Old\n", 0444); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Sandbox sandbox;
    c.arrange(sandbox);
    const bool had_desktop = path_exists(sandbox.desktop());
    harness::Invocation invocation = sandbox.invocation();
    invocation.unprivileged = c.unprivileged;
    const ModeledRun ran = harness::run_modeled(invocation);
    EXPECT_EQ(ran.left, without_desktop_entry(ran.model, ran.before));
    EXPECT_EQ(path_exists(sandbox.desktop()), had_desktop) << "the step never creates the Desktop directory";
  }
}

// The target of the symbolic link `path`; "" when it is none.
std::string link_target(const std::string& path) {
  char target[4096];
  const ssize_t size = readlink(path.c_str(), target, sizeof target);
  return size > 0 ? std::string(target, static_cast<std::size_t>(size)) : "";
}

// The entry is a symbolic link to a device like /dev/full, of the test's
// own: the step is given up once it is open, before a byte would be refused
// there. The permission change at the end of the step would reach the
// device through the link; it must not come. (A write that fails in a
// regular entry, at the file-size limit:
// ReportTest.FileSizeLimitFailsTheWriteNotTheProcess.)
TEST(DesktopEntryTest, FailsSilentlyWhereTheEntryCannotBeWritten) {
  const Sandbox sandbox;
  const std::string device = sandbox.root() + "/full";
  std::string why;
  if (!harness::make_device(device, harness::MemoryDevice::kFull, why, 0666)) GTEST_SKIP() << why;
  harness::make_symlink(device, sandbox.desktop_entry());
  const ModeledRun ran = harness::run_modeled(sandbox.invocation());
  EXPECT_EQ(ran.left, without_desktop_entry(ran.model, ran.before));
  EXPECT_EQ(link_target(sandbox.desktop_entry()), device);
  EXPECT_EQ(file_mode(device), 0666u);
}

// ---------------------------------------------------------------------------
// A path that is no regular file once its links are followed, as the run
// follows them: the step is skipped at once, and that file gets no byte and
// no new mode from the run, a FIFO without a reader not even a writer. (A
// blocking open would wait for ever for a reader of such a FIFO; a run that
// does not end in time is killed and fails its case.)

// What a case put at the entry's place, or where a link there leads.
struct Planted {
  std::string file;           // the file that the entry's path leads to
  harness::UniqueFd watcher;  // where what reaches the file arrives, read
                              // without waiting: a FIFO's reader, a
                              // terminal's master; or none
  harness::UniqueFd kept;     // held open through the run: the terminal,
                              // the socket
};

// A FIFO at `at` that anybody may write to, with a reader holding it open
// or none.
Planted fifo(const std::string& at, bool with_reader) {
  harness::make_fifo(at, 0666);
  Planted planted{at, {}, {}};
  if (with_reader) {
    planted.watcher.reset(open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!planted.watcher) harness::throw_errno("open " + at);
  }
  return planted;
}

// A new pseudo-terminal, held open at both ends by the test; the
// unprivileged user's where `for_user` (it is root's otherwise). `at` is
// not used: the terminal is where the system puts it.
Planted terminal(const std::string&, bool for_user) {
  Planted planted;
  planted.watcher.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!planted.watcher || grantpt(planted.watcher.get()) != 0 || unlockpt(planted.watcher.get()) != 0 ||
      fcntl(planted.watcher.get(), F_SETFL, O_NONBLOCK) != 0)
    harness::throw_errno("a pseudo-terminal");
  const char* name = ptsname(planted.watcher.get());
  if (name == nullptr) harness::throw_errno("ptsname");
  planted.file = name;
  planted.kept.reset(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!planted.kept) harness::throw_errno("open " + planted.file);
  if (for_user) Sandbox::give_to_user(planted.file);
  return planted;
}

// A device like /dev/null at `at`, of the test's own; none (its file "")
// where the system refuses one.
Planted null_device(const std::string& at, bool) {
  std::string why;
  if (!harness::make_device(at, harness::MemoryDevice::kNull, why, 0666)) {
    std::printf("left out: %s\n", why.c_str());
    return Planted{"", {}, {}};
  }
  return Planted{at, {}, {}};
}

// A listening socket of the local domain at `at`.
Planted local_socket(const std::string& at) {
  Planted planted{at, {}, {}};
  planted.kept.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (at.size() >= sizeof address.sun_path) throw harness::Error("socket path too long: " + at);
  std::memcpy(address.sun_path, at.c_str(), at.size() + 1);
  if (!planted.kept || bind(planted.kept.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(planted.kept.get(), 1) != 0 || chmod(at.c_str(), 0666) != 0)
    harness::throw_errno("socket " + at);
  return planted;
}

// Whatever the watcher can read: what reached the planted file. A terminal
// hands on its output through a queue of the kernel, so it is given a moment.
std::string arrived(const harness::UniqueFd& watcher) {
  std::string bytes;
  if (!watcher) return bytes;
  pollfd ready{watcher.get(), POLLIN, 0};
  static_cast<void>(poll(&ready, 1, 100));
  char buffer[4096];
  for (ssize_t n; (n = read(watcher.get(), buffer, sizeof buffer)) > 0;)
    bytes.append(buffer, static_cast<std::size_t>(n));
  return bytes;
}

TEST(DesktopEntryTest, SkipsAPathThatIsNoRegularFileAtOnce) {
  const struct {
    const char* name;
    bool behind_link;  // the entry's path is a symbolic link to the file,
                       // which the case makes elsewhere in the sandbox
    Planted (*plant)(const std::string& at, bool for_user);
  } cases[] = {
      {"a FIFO", false, [](const std::string& at, bool) { return fifo(at, false); }},
      {"a FIFO that a reader holds open", false, [](const std::string& at, bool) { return fifo(at, true); }},
      {"a FIFO behind a symbolic link", true, [](const std::string& at, bool) { return fifo(at, false); }},
      {"a FIFO with a reader behind a symbolic link", true, [](const std::string& at, bool) { return fifo(at, true); }},
      {"a device like /dev/null behind a symbolic link", true, null_device},
      {"a terminal behind a symbolic link", true, terminal},
      {"a socket", false, [](const std::string& at, bool) { return local_socket(at); }},
      {"a directory", false,
       [](const std::string& at, bool) {
         harness::make_dir(at, 0777);
         return Planted{at, {}, {}};
       }},
  };
  for (const auto& c : cases) {
    // Root follows a link only in a directory of root's alone: its runs
    // get a sandbox all of root's.
    for (const bool as_user : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (as_user ? ", run by the unprivileged user" : ", run by root"));
      const Sandbox sandbox("vt", as_user);
      const std::string entry = sandbox.desktop_entry();
      const Planted planted = c.plant(c.behind_link ? sandbox.root() + "/elsewhere" : entry, as_user);
      if (planted.file.empty()) continue;
      if (c.behind_link) harness::make_symlink(planted.file, entry);
      struct stat entry_before {};
      struct stat file_before {};
      ASSERT_EQ(lstat(entry.c_str(), &entry_before), 0);
      ASSERT_EQ(stat(planted.file.c_str(), &file_before), 0);
      harness::Invocation invocation = sandbox.invocation();
      invocation.unprivileged = as_user;
      invocation.timeout = std::chrono::seconds(10);

      try {
        const ModeledRun ran = harness::run_modeled(invocation);
        EXPECT_EQ(ran.left, without_desktop_entry(ran.model, ran.before));
      } catch (const harness::Error& error) {
        ADD_FAILURE() << "the run did not end: " << error.what();
      }
      struct stat file_after {};
      ASSERT_EQ(stat(planted.file.c_str(), &file_after), 0);
      EXPECT_EQ(file_after.st_mode, file_before.st_mode) << "the mode of " << planted.file << " changed";
      EXPECT_EQ(arrived(planted.watcher), "") << "bytes reached " << planted.file;
      struct stat entry_after {};
      ASSERT_EQ(lstat(entry.c_str(), &entry_after), 0);
      EXPECT_TRUE(entry_after.st_ino == entry_before.st_ino && entry_after.st_mode == entry_before.st_mode)
          << "the entry's path holds another file now";
      if (c.behind_link) {
        EXPECT_EQ(link_target(entry), planted.file);
      }
    }
  }
}

// HOME unset or empty puts the entry at /Desktop/Vorlanta.desktop, whatever
// a user-directories file says. Run unprivileged, the open fails there and
// the step is skipped; the root directory, a private one, gets no Desktop
// directory.
TEST(DesktopEntryTest, FailsSilentlyInTheRootWithoutHome) {
  const harness::PrivateRoot private_root;
  if (!private_root.entered()) GTEST_SKIP() << private_root.why();
  for (const bool set_empty : {false, true}) {
    SCOPED_TRACE(set_empty ? "HOME empty" : "HOME unset");
    const Sandbox sandbox;
    const std::string named = sandbox.root() + "/desk";
    harness::make_dir(named, 0777);
    write_user_dirs(sandbox.root() + "/config", "XDG_DESKTOP_DIR=\"" + named + "\"\n");
    harness::Invocation invocation = sandbox.invocation();
    invocation.unprivileged = true;
    invocation.env["XDG_CONFIG_HOME"] = sandbox.root() + "/config";
    if (set_empty)
      invocation.env["HOME"] = "";
    else
      invocation.env.erase("HOME");
    const ModeledRun ran = harness::run_modeled(invocation);
    EXPECT_EQ(ran.left, without_desktop_entry(ran.model, ran.before));
    EXPECT_FALSE(path_exists(directory_of(ran.model.desktop_entry.path))) << "a desktop directory in the root";
    EXPECT_FALSE(path_exists(named + "/" + name_of(ran.model.desktop_entry.path)));
  }
}

// The steps before the desktop step are outside its guard: their failure
// reaches the report, and the run ends before any entry is written (the
// Desktop directory would take one).
TEST(DesktopEntryTest, EarlierStepsStillFailThroughTheReport) {
  const struct {
    const char* name;
    // Lays out the case around the run's files as the model of the run
    // `paths` gives them.
    void (*arrange)(const harness::RunLeft& paths);
    Step step;
    const char* error_class;
    // The report's message, for the settings file's path as it names it.
    std::string (*message)(const std::string& settings);
  } cases[] = {
      {"start script cannot be created",
       [](const harness::RunLeft& paths) { chmod(directory_of(paths.start_script.path).c_str(), 0555); },
       Step::kStartScript, "EInOutError", [](const std::string&) { return std::string("E/A-Fehler 13."); }},
      {"settings file cannot be read",
       [](const harness::RunLeft& paths) { harness::write_file(paths.settings.path, "[Options]\n", 0200); },
       Step::kSettings, "EFOpenError",
       [](const std::string& settings) {
         return "Datei " + settings + " kann nicht ge?ffnet werden. Permission denied.";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Sandbox sandbox;
    harness::Invocation invocation = sandbox.invocation();
    invocation.unprivileged = true;
    c.arrange(harness::one_run(invocation));
    const ModeledRun ran = harness::run_modeled(invocation);
    const std::string message = c.message(harness::reported_path(ran.model.settings.path));
    EXPECT_EQ(ran.left,
              harness::ended_in(ran.model, c.step, harness::expected_report(c.error_class, message, ran.outcome.err),
                                ran.before));
  }
}

// ---------------------------------------------------------------------------
// The entry in a real launcher: `gio launch` starts the start script, which
// starts the program in the directory the setup ran in, whatever that
// directory is called. The program is a stub that records its argument 0.

struct LaunchCase {
  const char* name;
  const char* work_name;
};

void PrintTo(const LaunchCase& c, std::ostream* os) { *os << c.name; }

class LaunchTest : public testing::TestWithParam<LaunchCase> {};

TEST_P(LaunchTest, GioStartsTheProgramThroughTheStartScript) {
  const char* const gio = access("/usr/bin/gio", X_OK) == 0 ? "/usr/bin/gio"
                          : access("/bin/gio", X_OK) == 0   ? "/bin/gio"
                                                            : nullptr;
  if (gio == nullptr) GTEST_SKIP() << "gio (package libglib2.0-bin) is not installed";
  const Sandbox sandbox(GetParam().work_name);
  const std::string record = sandbox.root() + "/record";
  harness::write_file(
      sandbox.work() + "/Vorlanta",
      "#!/bin/sh\nprintf %s \"$0\" > " + record + ".part && /bin/mv " + record + ".part " + record + "\n", 0755);
  const ModeledRun ran = harness::run_modeled(sandbox.invocation());
  EXPECT_EQ(ran.left, ran.model);
  const std::string& entry = ran.model.desktop_entry.path;
  ASSERT_TRUE(path_exists(entry));

  harness::Invocation launch;
  launch.program = gio;
  launch.args = {"launch", entry};
  launch.cwd = sandbox.root();
  // Headless: no session bus is looked for, and nothing of the real home
  // is touched.
  launch.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", sandbox.home()}, {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
  const harness::Outcome launched = harness::run(launch);
  ASSERT_EQ(launched.exit_status, 0) << launched << "\nentry: " << harness::quoted(*read_file(entry));
  EXPECT_EQ(await_file(record), sandbox.work() + "/Vorlanta") << "entry: " << harness::quoted(*read_file(entry));
}

INSTANTIATE_TEST_SUITE_P(Directories, LaunchTest,
                         testing::Values(LaunchCase{"Plain", "vt"}, LaunchCase{"Blank", "my vt"},
                                         LaunchCase{"SingleQuote", "it's"}, LaunchCase{"DoubleQuote", "say \"vt\""},
                                         LaunchCase{"Backslash", "back\\slash"}, LaunchCase{"Dollar", "$HOME"},
                                         LaunchCase{"Newline", "new\nline"},
                                         LaunchCase{"AllAtOnce", " a'b\"c\\d$e`f\tg\nh; ~*?#(i)|&<j> "}),
                         [](const testing::TestParamInfo<LaunchCase>& info) { return info.param.name; });

}  // namespace
