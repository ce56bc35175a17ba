// The settings file's end-to-end fixture: the built program run in a
// sandbox of real directories (a Kylix installation, the program, a current
// directory and a home), with the texts a run shows and helpers to lay out
// settings files and small file systems.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "harness/files.h"
#include "harness/process.h"

namespace settings_test {
using harness::Invocation;
using harness::Outcome;

inline constexpr uid_t kNobody = 65534;  // the harness's unprivileged identity

inline const std::string kDialogue =
    "\n\nInstalling Vorlanta - setup by the Vorlanta developers\n"
    "Please enter your Kylix 3-location: ";
inline const std::string kClosingLines =
    "Setup of Vorlanta was successfully.\n"
    "To start Vorlanta execute ./startVT in a shell!\n";

inline void give_to_nobody(const std::string& path) {
  if (lchown(path.c_str(), kNobody, kNobody) != 0)
    throw harness::Error("chown " + path + ": " + std::strerror(errno));
}

inline struct stat status_of(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0)
    throw harness::Error("lstat " + path + ": " + std::strerror(errno));
  return status;
}

// The failure report for an error of `error_class` with `message`. The
// address is the program's own choice: the one `err` shows is taken when it
// has the report's form, 8 upper-case hexadecimal digits.
inline std::string report(const std::string& error_class, const std::string& message,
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
inline OldAndNew settings_without_options(std::size_t size, const std::string& resbind) {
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

}  // namespace settings_test
