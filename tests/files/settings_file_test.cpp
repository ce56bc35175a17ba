// The settings file Vorlanta.ini as users meet it: the built program run in
// a sandbox of real directories, the file placed by argument 0, created with
// the creation mode, rewritten in place, refused with the exact failure
// report, and never lost when the disk or the file-size limit cuts its
// writing short. How the text itself is normalised is the settings image's
// concern (settings_image_test.cpp); here only what a real run shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "harness/files.h"
#include "harness/process.h"

namespace {

using harness::Invocation;
using harness::Outcome;

constexpr uid_t kNobody = 65534;  // the harness's unprivileged identity

const std::string kDialogue =
    "\n\nInstalling Vorlanta - setup by the Vorlanta developers\n"
    "Please enter your Kylix 3-location: ";
const std::string kClosingLines =
    "Setup of Vorlanta was successfully.\n"
    "To start Vorlanta execute ./startVT in a shell!\n";

void give_to_nobody(const std::string& path) {
  if (lchown(path.c_str(), kNobody, kNobody) != 0)
    throw harness::Error("chown " + path + ": " + std::strerror(errno));
}

struct stat status_of(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0)
    throw harness::Error("lstat " + path + ": " + std::strerror(errno));
  return status;
}

// The failure report for an error of `error_class` with `message`. The
// address is the program's own choice: the one `err` shows is taken when it
// has the report's form, 8 upper-case hexadecimal digits.
std::string report(const std::string& error_class, const std::string& message,
                   const std::string& err) {
  const std::string head = "Exception " + error_class + " in Modul setupVT bei ";
  std::string address = "(8 upper-case hex digits)";
  if (err.compare(0, head.size(), head) == 0 && err.size() >= head.size() + 8) {
    const std::string shown = err.substr(head.size(), 8);
    if (shown.find_first_not_of("0123456789ABCDEF") == std::string::npos) address = shown;
  }
  return head + address + ".\n" + message + ".\n";
}

// A settings file of at most `size` bytes without an Options section: a
// comment, then [Recent] with as many lines as fit. `after` is the file a
// run makes of it with `resbind` as the new value; it is longer by the
// Options section and shorter by the comment.
struct OldAndNew {
  std::string before, after;
};
OldAndNew settings_without_options(std::size_t size, const std::string& resbind) {
  const std::string comment = "; my own notes\n";
  std::string before = comment + "[Recent]\n";
  for (int i = 0;; ++i) {
    const std::string line = "File" + std::to_string(i) + "=/home/user/letters/draft" + std::to_string(i) + ".txt\n";
    if (before.size() + line.size() + 1 > size) break;
    before += line;
  }
  before += "\n";
  return {before, before.substr(comment.size()) + "[Options]\nResbindLocation=" + resbind + "\n\n"};
}

// A tmpfs of 64 KiB mounted at a directory for the life of the object.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& path) : path_(path) {
    harness::make_dir(path_);
    if (mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=64k") == 0) {
      mounted_ = true;
    } else {
      why_ = std::string("mount -t tmpfs -o size=64k: ") + std::strerror(errno);
    }
  }
  ~SmallFileSystem() {
    if (mounted_ && umount(path_.c_str()) != 0) umount2(path_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

  // Fills what space is left with the file `name` until the file system
  // refuses more; true when it is then full.
  bool fill(const std::string& name) const {
    const std::string path = path_ + "/" + name;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    const int error = errno;
    close(fd);
    struct statvfs space {};
    return error == ENOSPC && statvfs(path_.c_str(), &space) == 0 && space.f_bavail == 0;
  }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string why_;
};

// A sandbox under a fresh directory: the Kylix installation kylix/, the
// program vt/setupVT (a copy of the built one, owned by root like vt/), a
// current directory work/ and the home home/ whose Desktop/ the unprivileged
// user may write, so that only the settings file can make a run fail.
class SettingsFileTest : public testing::Test {
 protected:
  void SetUp() override {
    harness::make_dir(path("kylix"));
    harness::make_dir(path("kylix/bin"));
    harness::write_file(path("kylix/bin/resbind"), "");
    harness::write_file(path("kylix/bin/libborqt-6.9-qt2.3.so"), "");
    harness::make_dir(path("vt"));
    harness::write_file(path("vt/setupVT"), built_program(), 0755);
    harness::make_dir(path("work"));
    give_to_nobody(path("work"));
    harness::make_dir(path("home"));
    harness::make_dir(path("home/Desktop"));
    give_to_nobody(path("home/Desktop"));
    // The start script's text below is the plain one, unquoted.
    ASSERT_EQ(dir_.path().find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-"),
              std::string::npos);
  }

  static const std::string& built_program() {
    static const std::string bytes = [] {
      const std::optional<std::string> read = harness::read_file(SETUPVT_BINARY);
      if (!read) throw harness::Error("cannot read " SETUPVT_BINARY);
      return *read;
    }();
    return bytes;
  }

  std::string path(const std::string& name) const { return dir_ / name; }
  std::string kylix() const { return path("kylix/"); }
  std::string resbind() const { return kylix() + "bin/resbind"; }
  std::string example_a() const { return "[Options]\nResbindLocation=" + resbind() + "\n\n"; }
  std::string start_script(const std::string& cwd) const {
    return "#!/bin/bash\nexport LD_LIBRARY_PATH=" + kylix() + "bin\n" + cwd + "/Vorlanta\n";
  }

  // The program started as `program` (also argument 0) in `cwd`, answering
  // with the Kylix directory (without its final "/").
  Invocation started(const std::string& program, const std::string& cwd) const {
    Invocation invocation;
    invocation.program = program;
    invocation.cwd = cwd;
    invocation.input = path("kylix") + "\n";
    invocation.env["HOME"] = path("home");
    return invocation;
  }

  void expect_success(const Outcome& outcome, const std::string& cwd) const {
    EXPECT_EQ(outcome.out, kDialogue + kClosingLines) << outcome;
    EXPECT_EQ(outcome.err, "") << outcome;
    EXPECT_EQ(outcome.exit_status, 0) << outcome;
    EXPECT_EQ(harness::read_file(cwd + "/startVT"), start_script(cwd));
    EXPECT_TRUE(harness::path_exists(path("home/Desktop/Vorlanta.desktop")));
  }

  // A run that the settings file ended: the report, status 1, the start
  // script complete and executable, no desktop entry, no closing lines.
  void expect_ended_by(const Outcome& outcome, const std::string& cwd,
                       const std::string& expected_err) const {
    EXPECT_EQ(outcome.out, kDialogue) << outcome;
    EXPECT_EQ(outcome.err, expected_err) << outcome;
    EXPECT_EQ(outcome.exit_status, 1) << outcome;
    EXPECT_EQ(outcome.signal, 0) << outcome;
    if (!S_ISFIFO(status_of(cwd + "/startVT").st_mode)) {
      EXPECT_EQ(harness::read_file(cwd + "/startVT"), start_script(cwd));
    }
    EXPECT_EQ(harness::file_mode(cwd + "/startVT"), 0755u);
    EXPECT_FALSE(harness::path_exists(path("home/Desktop/Vorlanta.desktop")));
  }

  harness::TempDir dir_;
};

// ---------------------------------------------------------------------------
// Where the file goes and what a run writes there.

TEST_F(SettingsFileTest, LiesInTheDirectoryThatArgumentZeroNames) {
  harness::make_dir(path("links"));
  harness::make_symlink(path("vt/setupVT"), path("links/setupVT"));
  Invocation through_path = started("/bin/sh", path("work"));
  through_path.args = {"-c", "exec setupVT"};
  through_path.env["PATH"] = path("vt") + ":/usr/bin:/bin";

  struct Case {
    const char* name;
    Invocation invocation;
    std::string settings_directory;
  } const cases[] = {
      {"./setupVT in its own directory", started("./setupVT", path("vt")), "vt"},
      {"by its absolute path from another directory", started(path("vt/setupVT"), path("work")), "vt"},
      {"as a bare name that the shell found through PATH", through_path, "work"},
      {"through a symbolic link in another directory", started(path("links/setupVT"), path("work")), "links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = harness::run(c.invocation);
    expect_success(outcome, c.invocation.cwd);
    for (const char* directory : {"vt", "work", "links"}) {
      const std::string settings = path(directory) + "/Vorlanta.ini";
      if (directory == c.settings_directory) {
        EXPECT_EQ(harness::read_file(settings), example_a()) << settings;
      } else {
        EXPECT_FALSE(harness::path_exists(settings)) << settings;
      }
    }
    unlink((path(c.settings_directory) + "/Vorlanta.ini").c_str());
  }
}

TEST_F(SettingsFileTest, IsCreatedWithTheCreationModeLessTheUmask) {
  // For the Kylix directory /opt/kylix3/ the file has 51 bytes.
  ASSERT_EQ(example_a().size(), 51 - std::string("/opt/kylix3/").size() + kylix().size());
  for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{002}}) {
    SCOPED_TRACE("umask 0" + std::to_string(mask / 8) + std::to_string(mask % 8));
    Invocation invocation = started(path("vt/setupVT"), path("work"));
    invocation.umask = mask;
    expect_success(harness::run(invocation), path("work"));
    EXPECT_EQ(harness::read_file(path("vt/Vorlanta.ini")), example_a());
    EXPECT_EQ(harness::file_mode(path("vt/Vorlanta.ini")), 0666 & ~mask);
    unlink(path("vt/Vorlanta.ini").c_str());
  }
}

TEST_F(SettingsFileTest, RewritesAnEmptyFileInPlaceKeepingItsOwnerAndMode) {
  const std::string settings = path("vt/Vorlanta.ini");
  harness::write_file(settings, "", 0640);
  give_to_nobody(settings);
  const struct stat before = status_of(settings);

  expect_success(harness::run(started(path("vt/setupVT"), path("work"))), path("work"));
  EXPECT_EQ(harness::read_file(settings), example_a());
  const struct stat after = status_of(settings);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, kNobody);
  EXPECT_EQ(after.st_gid, kNobody);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
}

TEST_F(SettingsFileTest, KeepsTheOtherSettingsInTheirNormalForm) {
  harness::write_file(path("vt/Vorlanta.ini"),
                      "; last saved by hand\r\n"
                      "\r\n"
                      "[General]\r\n"
                      "  Language = de\r\n"
                      "[ Options ]\r\n"
                      "ResbindLocation = /usr/local/kylix3/bin/resbind\r\n"
                      "Recent=/home/user/a.txt\r\n");
  expect_success(harness::run(started(path("vt/setupVT"), path("work"))), path("work"));
  EXPECT_EQ(harness::read_file(path("vt/Vorlanta.ini")),
            "[General]\n"
            "Language=de\n"
            "\n"
            "[Options]\n"
            "ResbindLocation=" + resbind() + "\n"
            "Recent=/home/user/a.txt\n"
            "\n");
}

// ---------------------------------------------------------------------------
// Failures: the exact report, and nothing on disk changed.

TEST_F(SettingsFileTest, RefusalsEndTheRunWithTheirReportAndTouchNothing) {
  const std::string old_bytes = "; mine\r\n[Options]\r\nResbindLocation=/old/bin/resbind\r\n";
  const std::string settings = path("vt/Vorlanta.ini");
  enum class Before { Missing, File, Directory };
  struct Case {
    const char* name;
    Before before;
    mode_t mode;             // of the file or directory at the settings path
    bool cwd_is_vt;          // else work/
    std::string program;     // also argument 0
    std::string error_class;
    std::string message;
  } const cases[] = {
      {"an existing file that the user may not read", Before::File, 0600, false, path("vt/setupVT"), "EFOpenError",
       "Datei " + settings + " kann nicht ge?ffnet werden. Permission denied"},
      {"an existing file that the user may not write", Before::File, 0644, true, "./setupVT", "EFCreateError",
       "Datei \"" + settings + "\" kann nicht erstellt werden. Permission denied"},
      {"a new file in a directory that the user may not write", Before::Missing, 0, false, "../vt/setupVT",
       "EFCreateError", "Datei \"" + settings + "\" kann nicht erstellt werden. Permission denied"},
      {"a directory at the settings path", Before::Directory, 0755, false, "../vt/setupVT", "EReadError",
       "Stream-Lesefehler"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // vt/ and what stands at the settings path belong to root; the current
    // directory to the user, who runs the program.
    const std::string cwd = c.cwd_is_vt ? path("vt") : path("work");
    if (c.cwd_is_vt) give_to_nobody(path("vt"));
    if (c.before == Before::File) harness::write_file(settings, old_bytes, c.mode);
    if (c.before == Before::Directory) {
      harness::make_dir(settings, c.mode);
      harness::write_file(settings + "/inside", old_bytes);
    }
    Invocation invocation = started(c.program, cwd);
    invocation.unprivileged = true;
    const Outcome outcome = harness::run(invocation);

    expect_ended_by(outcome, cwd, report(c.error_class, c.message, outcome.err));
    switch (c.before) {
      case Before::Missing:
        EXPECT_FALSE(harness::path_exists(settings));
        break;
      case Before::File:
        EXPECT_EQ(harness::read_file(settings), old_bytes);
        EXPECT_EQ(harness::file_mode(settings), c.mode);
        unlink(settings.c_str());
        break;
      case Before::Directory:
        EXPECT_TRUE(S_ISDIR(status_of(settings).st_mode));
        EXPECT_EQ(harness::file_mode(settings), c.mode);
        EXPECT_EQ(harness::read_file(settings + "/inside"), old_bytes);
        unlink((settings + "/inside").c_str());
        rmdir(settings.c_str());
        break;
    }
    if (c.cwd_is_vt) {
      ASSERT_EQ(chown(path("vt").c_str(), 0, 0), 0);
    }
    unlink((cwd + "/startVT").c_str());
  }
}

TEST_F(SettingsFileTest, ReportOfAThousandBytePathIsCutAt1023Bytes) {
  // ./d.../e.../f.../g.../h.../Vorlanta.ini: 1,000 bytes, relative to work/;
  // the directories belong to root, so the file cannot be created.
  std::string relative = "./";
  std::string absolute = path("work") + "/";
  for (char name = 'd'; relative.size() < 988; ++name) {
    const std::string component(std::min<std::size_t>(200, 988 - relative.size() - 1), name);
    relative += component + "/";
    absolute += component + "/";
    harness::make_dir(path("work/") + relative);
  }
  harness::make_symlink(path("vt/setupVT"), path("work/") + relative + "setupVT");
  ASSERT_EQ((relative + "Vorlanta.ini").size(), 1000u);

  Invocation invocation = started(relative + "setupVT", path("work"));
  invocation.unprivileged = true;
  const Outcome outcome = harness::run(invocation);

  const std::string whole = report(
      "EFCreateError", "Datei \"" + absolute + "Vorlanta.ini\" kann nicht erstellt werden. Permission denied",
      outcome.err);
  ASSERT_GT(whole.size(), 1024u);
  expect_ended_by(outcome, path("work"), whole.substr(0, 1023));
  EXPECT_FALSE(harness::path_exists(path("work/") + relative + "Vorlanta.ini"));
}

// ---------------------------------------------------------------------------
// A write-back cut short: the old bytes back exactly, or no file at all.

TEST_F(SettingsFileTest, FileSizeLimitLeavesTheOldBytes) {
  // The limit lets the start script and the old file through, not the new
  // text.
  const OldAndNew settings = settings_without_options(400, resbind());
  const std::size_t limit = settings.before.size();
  ASSERT_GT(settings.after.size(), limit);
  ASSERT_LE(start_script(path("work")).size(), limit);
  harness::write_file(path("vt/Vorlanta.ini"), settings.before);

  Invocation invocation = started(path("vt/setupVT"), path("work"));
  invocation.limits = {{RLIMIT_FSIZE, limit}};
  invocation.ignored_signals = {SIGXFSZ};
  const Outcome outcome = harness::run(invocation);

  expect_ended_by(outcome, path("work"), report("EWriteError", "Stream-Schreibfehler", outcome.err));
  EXPECT_EQ(harness::read_file(path("vt/Vorlanta.ini")), settings.before);
  EXPECT_EQ(harness::file_mode(path("vt/Vorlanta.ini")), 0644u);
}

TEST_F(SettingsFileTest, FileSizeLimitLeavesNoNewFile) {
  // The start script holds the Kylix directory as the settings text does,
  // and more: it goes into a FIFO, which the limit does not cover.
  const std::string start = path("work/startVT");
  harness::make_fifo(start);
  const int reader = open(start.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0) << std::strerror(errno);

  Invocation invocation = started(path("vt/setupVT"), path("work"));
  invocation.limits = {{RLIMIT_FSIZE, example_a().size() - 1}};
  invocation.ignored_signals = {SIGXFSZ};
  const Outcome outcome = harness::run(invocation);

  std::string script(4096, '\0');
  const ssize_t got = read(reader, script.data(), script.size());
  close(reader);
  script.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  EXPECT_EQ(script, start_script(path("work")));
  expect_ended_by(outcome, path("work"), report("EWriteError", "Stream-Schreibfehler", outcome.err));
  EXPECT_FALSE(harness::path_exists(path("vt/Vorlanta.ini")));
}

TEST_F(SettingsFileTest, FullDiskLeavesTheOldBytes) {
  // On a full 64 KiB tmpfs the old file holds one page; truncating it frees
  // that page, the new text needs two, and the old bytes fit back.
  const SmallFileSystem small(path("small"));
  if (!small.mounted()) GTEST_SKIP() << small.why();
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const OldAndNew settings = settings_without_options(page, resbind());
  ASSERT_LE(settings.before.size(), page);
  ASSERT_GT(settings.after.size(), page);
  harness::write_file(path("small/Vorlanta.ini"), settings.before);
  harness::make_symlink(path("vt/setupVT"), path("small/setupVT"));
  ASSERT_TRUE(small.fill("filler"));
  const std::optional<std::string> filler = harness::read_file(path("small/filler"));

  const Outcome outcome = harness::run(started(path("small/setupVT"), path("work")));

  expect_ended_by(outcome, path("work"), report("EWriteError", "Stream-Schreibfehler", outcome.err));
  EXPECT_EQ(harness::read_file(path("small/Vorlanta.ini")), settings.before);
  EXPECT_EQ(harness::read_file(path("small/filler")), filler);
}

}  // namespace
