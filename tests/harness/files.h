// Fixtures on the real disk: a temporary directory that cleans up after
// itself, and one-line helpers to lay out and inspect files in it. Every
// helper throws harness::Error (with the path and the system's reason) when
// the system refuses.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace harness {

// A fresh directory under /tmp with mode 0755 (so an unprivileged child can
// reach it), removed with everything in it when the object dies, even where a
// test has taken permissions away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

// Creates or truncates `path`, writes `bytes` and sets `mode` exactly (the
// file-creation mask plays no part).
void write_file(const std::string& path, std::string_view bytes, mode_t mode = 0644);
// The whole content, or nullopt when the file cannot be opened or read.
std::optional<std::string> read_file(const std::string& path);
// The permission bits (07777) of what `path` leads to, following symbolic
// links; nullopt when there is nothing there.
std::optional<mode_t> file_mode(const std::string& path);
// True when there is an entry at `path`, a dangling symbolic link included.
bool path_exists(const std::string& path);

// A copy of the file at `path`, named `name`, in a directory every user may
// search; made once per test program and removed when it ends. The build
// tree may lie where an unprivileged run cannot reach it.
const std::string& reachable_copy(const std::string& path, const std::string& name);

// The build of the program under test: the file that SETUPVT_PROGRAM names
// in the environment of the tests (the i386 build, say), else the program
// built with them.
const std::string& program_under_test();
// Its fault-injection preload library, built beside it, as a copy that
// every user may reach (reachable_copy), so that a run as another user
// loads it too; empty where there is none (the sanitized build has none).
const std::string& fault_library();
// True when that program is a 32-bit (i386) one, as its ELF header tells.
bool program_is_32_bit();

// The program under test as the tests run it: a reachable copy, named
// setupVT.
const std::string& program_path();

// A device node of the test's own at `path`, in place of one of the
// system's, whose memory devices it is: kNull (/dev/null), kZero, kFull
// (every write fails with ENOSPC), kRandom (/dev/urandom); `mode` exactly.
// False, with the reason in `why`, where the system refuses to make one or
// to open it (no mknod in a container, a file system mounted nodev): the
// test then leaves out what needs it, never taking the system's own.
enum class MemoryDevice : unsigned { kNull = 3, kZero = 5, kFull = 7, kRandom = 9 };
bool make_device(const std::string& path, MemoryDevice device, std::string& why, mode_t mode = 0666);

void make_dir(const std::string& path, mode_t mode = 0755);
void make_symlink(const std::string& target, const std::string& path);
void make_fifo(const std::string& path, mode_t mode = 0644);

}  // namespace harness
