// The settings file's end-to-end fixture: the built program run in the
// harness's sandbox, with helpers to lay out settings files and small file
// systems.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness/files.h"
#include "harness/process.h"
#include "harness/report.h"
#include "harness/run_model.h"
#include "harness/sandbox.h"
#include "harness/texts.h"

namespace settings_test {
using harness::ended_in;
using harness::expected_report;
using harness::Invocation;
using harness::kDialogue;
using harness::ModeledRun;
using harness::Outcome;
using harness::run_modeled;
using harness::RunLeft;
using harness::Step;

inline struct stat status_of(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) throw harness::Error("lstat " + path + ": " + std::strerror(errno));
  return status;
}

// The messages of a settings file refused for `reason`: it cannot be
// opened, or cannot be opened to write (created).
inline std::string cannot_open(const std::string& path, const std::string& reason) {
  return "Datei " + harness::reported_path(path) + " kann nicht ge?ffnet werden. " + reason;
}
inline std::string cannot_create(const std::string& path, const std::string& reason) {
  return "Datei \"" + harness::reported_path(path) + "\" kann nicht erstellt werden. " + reason;
}

// The directory of `path` and its last name, by which a run opens the file
// once it has walked to that directory.
inline std::string directory_of(const std::string& path) { return path.substr(0, path.rfind('/')); }
inline std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The report of Ctrl+C, at the address that `outcome` shows.
inline std::string control_c_report(const Outcome& outcome) {
  return expected_report("EControlC", "Strg+C gedr?ckt", outcome.err);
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
  return {before, harness::settings_text(before, resbind)};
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

  // Fills the space left with the file `name` but for `blocks` blocks of 4
  // KiB; true when exactly those are then free.
  bool fill_leaving(const std::string& name, std::uint64_t blocks) const {
    struct statvfs space {};
    if (statvfs(path_.c_str(), &space) != 0 || space.f_bsize != 4096 || space.f_bavail < blocks) return false;
    harness::write_file(path_ + "/" + name, std::string((space.f_bavail - blocks) * 4096, 'f'));
    return statvfs(path_.c_str(), &space) == 0 && space.f_bavail == blocks;
  }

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

// An ext4 file system of 8 MiB in the image file `image`, made and mounted
// through a loop device at `path` for the life of the object: ext4 gives a
// file's inode, once it is removed, to the next file made, as a namesake.
class Ext4Image {
 public:
  Ext4Image(const std::string& image, const std::string& path) : path_(path) {
    harness::make_dir(path_);
    std::string mkfs;
    for (const char* candidate : {"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"}) {
      if (access(candidate, X_OK) == 0) mkfs = candidate;
    }
    if (mkfs.empty()) {
      why_ = "mkfs.ext4 is not installed (Debian: e2fsprogs)";
      return;
    }
    harness::write_file(image, "");
    if (truncate(image.c_str(), 8 << 20) != 0) harness::throw_errno("truncate " + image);
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{mkfs, "-q", "-F", image},
          std::vector<std::string>{"/bin/mount", "-o", "loop", image, path}}) {
      Invocation invocation;
      invocation.program = command[0];
      invocation.args.assign(command.begin() + 1, command.end());
      const Outcome outcome = harness::run(invocation);
      if (outcome.exit_status != 0) {
        why_ = command[0] + ": " + outcome.err;
        return;
      }
    }
    mounted_ = true;
  }
  ~Ext4Image() {
    if (mounted_ && umount(path_.c_str()) != 0) umount2(path_.c_str(), MNT_DETACH);
  }
  Ext4Image(const Ext4Image&) = delete;
  Ext4Image& operator=(const Ext4Image&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string why_;
};

// The harness's sandbox with the current directory work/ apart from vt/:
// vt/ (the program's directory, which holds the settings file) is root's,
// while work/ and the home with its Desktop are the unprivileged user's, so
// that only the settings file can make a run fail.
class SettingsFileTest : public testing::Test {
 protected:
  static const std::string& built_program() {
    static const std::string bytes = [] {
      const std::optional<std::string> read = harness::read_file(harness::program_under_test());
      if (!read) throw harness::Error("cannot read " + harness::program_under_test());
      return *read;
    }();
    return bytes;
  }

  std::string path(const std::string& name) const { return sandbox_.path(name); }
  std::string kylix() const { return sandbox_.kylix() + "/"; }
  std::string resbind() const { return sandbox_.resbind(); }

  // The run most tests make: the program in vt/ started by its path from
  // work/. Where its files go, which the tests lay out and clear.
  Invocation run_in_work() const { return started(path("vt/setupVT"), path("work")); }
  const harness::RunPaths& paths() const { return paths_; }
  const std::string& settings() const { return paths_.settings; }
  const std::string& desktop_entry() const { return paths_.desktop_entry; }

  // The program started as `program` (also argument 0) in `cwd`, answering
  // with the Kylix directory (without its final "/").
  Invocation started(const std::string& program, const std::string& cwd) const {
    Invocation invocation = sandbox_.invocation();
    invocation.program = program;
    invocation.argv0.reset();
    invocation.cwd = cwd;
    return invocation;
  }

  // A run that went as the model says.
  static void expect_success(const ModeledRun& ran) { EXPECT_EQ(ran.left, ran.model); }

  // A run that the settings file ended with the report of `error_class` and
  // `message`: the start script the model's, the settings file and the
  // desktop entry as they were, no closing lines.
  static void expect_ended_by(const ModeledRun& ran, const std::string& error_class, const std::string& message) {
    EXPECT_EQ(ran.left, ended_in(ran.model, harness::Step::kSettings,
                                 expected_report(error_class, message, ran.outcome.err), ran.before));
  }

  static harness::Sandbox::Options layout() {
    harness::Sandbox::Options options;
    options.work = "work";
    options.for_user = true;
    return options;
  }
  const harness::Sandbox sandbox_{layout()};
  const harness::RunPaths paths_ = harness::paths_of(run_in_work());
};

}  // namespace settings_test
