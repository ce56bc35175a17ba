/*
 * Gives the tests scratch directories, files of exact bytes and mode, special nodes, and the paths
 * of the program they run. Setup that fails mostly throws with the errno text, while reads and
 * probes answer with an empty or false result and clean-up ignores errors. The program and its
 * fault library are copied once into one shared scratch directory, whose static lifetime keeps the
 * copies until exit; the paths are worked out on first use and kept.
 */
#include "harness/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "harness/error.h"
#include "harness/fd.h"

namespace harness {
namespace {

// Removes `path` and everything below it, granting itself access to each
// directory first; errors are ignored, as this runs from destructors.
void remove_tree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  // With lstat a symlink counts as a plain entry, so the link goes and its target stays.
  if (!S_ISDIR(st.st_mode)) {
    unlink(path.c_str());
    return;
  }
  chmod(path.c_str(), 0700);
  // Names are collected and the directory closed before recursing, so a deep tree holds no stack
  // of open descriptors and nothing is removed during the scan.
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  for (const std::string& name : names) remove_tree(path + "/" + name);
  rmdir(path.c_str());
}

}  // namespace

TempDir::TempDir() {
  char name[] = "/tmp/setupvt-test-XXXXXX";
  if (!mkdtemp(name)) throw_errno("mkdtemp");
  path_ = name;
  // mkdtemp makes the directory 0700; 0755 lets other users enter it. The destructor does not run
  // when a constructor throws, hence the removal here, with errno kept for the message.
  if (chmod(name, 0755) != 0) {
    const int saved = errno;
    remove_tree(path_);
    errno = saved;
    throw_errno("chmod " + path_);
  }
}

TempDir::~TempDir() {
  if (!path_.empty()) remove_tree(path_);
}

// The source is cleared because a moved-from string may keep its text, and its destructor would
// then remove the tree now owned here.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

std::string TempDir::operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

void write_file(const std::string& path, std::string_view bytes, mode_t mode) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) throw_errno("open " + path);
  while (!bytes.empty()) {
    const ssize_t n = write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("write " + path);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  // The mode given to open is cut by the umask and ignored for an existing file, so it is set
  // again here.
  if (fchmod(fd.get(), mode) != 0) throw_errno("chmod " + path);
  if (close(fd.release()) != 0) throw_errno("close " + path);
}

// An empty file gives an empty string; nullopt means that opening or reading failed, as for a
// directory.
std::optional<std::string> read_file(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    content.append(buffer, static_cast<size_t>(n));
  }
}

std::optional<mode_t> file_mode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  // Drops the file type: 0100644 becomes 0644.
  return st.st_mode & 07777;
}

bool path_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool make_device(const std::string& path, MemoryDevice device, std::string& why, mode_t mode) {
  if (mknod(path.c_str(), S_IFCHR | mode, makedev(1, static_cast<unsigned>(device))) != 0) {
    why = "mknod " + path + ": " + std::strerror(errno);
    return false;
  }
  // Creating a node does not prove it usable: a nodev mount refuses the open.
  const UniqueFd opened(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!opened) {
    why = "a device node of the test's own cannot be opened here: " + std::string(std::strerror(errno));
    unlink(path.c_str());
    return false;
  }
  if (chmod(path.c_str(), mode) != 0) throw_errno("chmod " + path);
  return true;
}

void make_dir(const std::string& path, mode_t mode) {
  if (mkdir(path.c_str(), mode) != 0) throw_errno("mkdir " + path);
  if (chmod(path.c_str(), mode) != 0) throw_errno("chmod " + path);
}

void make_symlink(const std::string& target, const std::string& path) {
  if (symlink(target.c_str(), path.c_str()) != 0) throw_errno("symlink " + path + " -> " + target);
}

void make_fifo(const std::string& path, mode_t mode) {
  if (mkfifo(path.c_str(), mode) != 0) throw_errno("mkfifo " + path);
  if (chmod(path.c_str(), mode) != 0) throw_errno("chmod " + path);
}

// The cache goes by `path` alone, so `name` counts only on the first call, and different paths
// need different names or the later copy overwrites the earlier. Returned references stay valid,
// as map entries do not move.
const std::string& reachable_copy(const std::string& path, const std::string& name) {
  static const TempDir directory;
  static std::map<std::string, std::string> copies;
  const auto found = copies.find(path);
  if (found != copies.end()) return found->second;
  const std::optional<std::string> bytes = read_file(path);
  if (!bytes) throw Error("cannot read " + path);
  const std::string copy = directory / name;
  write_file(copy, *bytes, 0755);
  return copies.emplace(path, copy).first->second;
}

const std::string& program_under_test() {
  static const std::string path = [] {
    const char* chosen = std::getenv("SETUPVT_PROGRAM");
    return std::string(chosen != nullptr && *chosen != '\0' ? chosen : SETUPVT_BINARY);
  }();
  return path;
}

const std::string& fault_library() {
  static const std::string path = [] {
    const std::string& program = program_under_test();
    // "/b/prog" gives "/b/"; without a slash, npos + 1 wraps to 0 and the name is relative.
    const std::string library = program.substr(0, program.rfind('/') + 1) + "libsetupvt_fault_injection.so";
    return path_exists(library) ? reachable_copy(library, "libsetupvt_fault_injection.so") : std::string();
  }();
  return path;
}

bool program_is_32_bit() {
  static const bool is = [] {
    // The magic is split in two literals because E is a hex digit and would join the \x7f escape.
    const std::optional<std::string> bytes = read_file(program_under_test());
    // The ELF identification: byte 4 is the class, 1 for 32 bits.
    return bytes && bytes->size() > 4 &&
           bytes->compare(0, 4,
                          "\x7f"
                          "ELF") == 0 &&
           (*bytes)[4] == 1;
  }();
  return is;
}

const std::string& program_path() { return reachable_copy(program_under_test(), "setupVT"); }

}  // namespace harness
