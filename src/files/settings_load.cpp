#include "files/settings_load.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/error_boundary.h"
#include "base/out_of_memory.h"
#include "base/system_calls.h"
#include "files/path_access.h"
#include "files/path_checks.h"
#include "files/settings_errors.h"

namespace setupvt {
namespace {

constexpr std::size_t kFirstRead = 64 * 1024;
// How often the load starts again because another process created, removed
// or replaced the file meanwhile. Each time needs such an act of another
// process; this many in a row mean that one keeps doing it.
constexpr int kMostLoads = 32;

// ---------------------------------------------------------------------------
// The opens of the settings file.

// The load's open: read-write where the file allows it, so that the lock is
// taken and the text written through the same descriptor; else read-only,
// with `write_error` the reason it could not be opened for writing. No
// other open of the file follows: the file read and locked is the file
// written, or none is.
int open_for_loading(const std::string& path, int& write_error) {
  int fd = safe_open(path.c_str(), O_RDWR, 0);
  write_error = fd >= 0 ? 0 : errno;
  if (fd < 0) fd = safe_open(path.c_str(), O_RDONLY, 0);
  return fd;
}

// A new file, made by this run alone: fails with EEXIST when anything (a
// dangling symbolic link too) stands at the path. Not an interruption point:
// a file this run made must not be left behind by a signal. From the moment
// it is made it is this run's, until the lock tells otherwise
// (lock_created).
bool create_new(const std::string& path, OpenedSettings& opened) {
  opened.created = true;
  if (safe_create(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666, opened.file) >= 0) return true;
  opened.created = false;
  return false;
}

// The target of a dangling symbolic link, opened or created through it.
// Whoever made it, it is kept: without O_EXCL nothing tells.
int open_link_target(const std::string& path) {
  return safe_open(path.c_str(), O_RDWR | O_CREAT, 0666, OpenWait::kPlain);
}

// Whether the path still leads to the file open at `fd` (following symbolic
// links, as the open did). kUnknown leaves errno.
enum class Identity { kSame, kReplaced, kUnknown };
Identity identity(const std::string& path, const struct stat& opened) {
  struct stat named;
  if (safe_stat(path.c_str(), named) != 0) return errno == ENOENT ? Identity::kReplaced : Identity::kUnknown;
  return same_file(named, opened) ? Identity::kSame : Identity::kReplaced;
}

// ---------------------------------------------------------------------------

// Takes the lock, waiting (interruptibly) while another process holds it.
// Where the system refuses locks here, the run goes on without one, and
// `lock_error` tells why.
void take_lock(OpenedSettings& opened) {
  for (;;) {
    if (system_calls::flock(opened.file.get(), LOCK_EX) == 0) {
      opened.locked = true;
      return;
    }
    if (errno != EINTR) {
      opened.lock_error = errno;
      return;
    }
  }
}

// A file that this run has just created. Locked at once, with no
// interruption point between: it is then this run's. Where another process
// holds the lock already, that one opened the new file and is writing its
// own text into it: the file is that run's, and the lock is waited for as
// for any file.
// `hold`, taken before the create, stays with the file while it is this
// run's, and ends before a wait for another's lock.
void lock_created(OpenedSettings& opened, std::unique_ptr<HeldSignals> hold) {
  const int fd = opened.file.get();
  opened.hold_while_created = std::move(hold);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    opened.locked = true;
  } else if (errno == EWOULDBLOCK) {
    forget_created(opened);
    take_lock(opened);
  } else {
    opened.lock_error = errno;  // no locks here: the file stays this run's
  }
}

enum class Verdict { kLoaded, kReplaced };

// Looks at the file just opened and locked: what it is, and whether the
// path still leads to it.
Verdict check_opened(OpenedSettings& opened, const std::string& path) {
  struct stat status;
  if (fstat(opened.file.get(), &status) != 0) raise_read_error(position_here());
  // Locks belong to files: one that the path no longer names (replaced by a
  // rename, or removed) while the run waited is not the settings file.
  if (opened.locked) {
    const Identity found = identity(path, status);
    if (found == Identity::kReplaced) return Verdict::kReplaced;
    if (found == Identity::kUnknown) raise_open_error(path, errno, position_here());
  }
  // Root writes no file that someone may have linked in from elsewhere: a
  // hard link keeps the owner, mode and bytes of a file that is not theirs.
  if (geteuid() == 0 && !S_ISDIR(status.st_mode) && status.st_nlink > 1) {
    raise_open_error(path, EACCES, position_here());
  }
  opened.regular = S_ISREG(status.st_mode);
  opened.directory = S_ISDIR(status.st_mode);
  opened.status = status;
  // The directory that holds a regular file's own name, where its journal
  // is looked for and made, whichever link led the run to the file: one that
  // the path no longer leads to, or whose name there no longer names the
  // file, is loaded again. A file of no name (a file in memory reached
  // through /proc) has no such directory; one that a user may search but
  // not read (mode 0711) cannot be opened, and its file, which the path
  // still names, is changed without a journal.
  if (opened.regular && status.st_nlink > 0) {
    opened.holder = FileDescriptor(open_directory_of_file(path, opened.holder_path, opened.name));
    if (!opened.holder && errno == EACCES && geteuid() != 0) return Verdict::kLoaded;
    struct stat named;
    if (!opened.holder || status_by_name(opened.holder.get(), opened.name, named) != 0) {
      if (errno == ENOENT) return Verdict::kReplaced;
      raise_open_error(path, errno, position_here());
    }
    if (!same_file(named, status)) return Verdict::kReplaced;
  }
  return Verdict::kLoaded;
}

// Sizes are file sizes here, which may exceed what the process can address
// (i386): memory_size refuses those as memory the system refused.
void grow(Bytes& bytes, std::size_t& capacity, std::uint64_t wanted) {
  const std::size_t size = memory_size(wanted);
  std::unique_ptr<char[]> larger(new char[size]);
  std::memcpy(larger.get(), bytes.data.get(), bytes.size);
  bytes.data = std::move(larger);
  capacity = size;
}

// Reads the file from where it stands, which is its start: to its end when
// `to_end`, else for at most the size lseek finds, a failed lseek counting
// as 0 (a device, FIFO or socket: /dev/zero has no end). To the end, that
// size is a hint only: a file may change meanwhile, and a directory claims
// a size it lacks (its first read fails before anything large is asked
// for).
Bytes read_file(int fd, bool to_end) {
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end > 0 && lseek(fd, 0, SEEK_SET) != 0) raise_read_error(position_here());
  const std::uint64_t expected = end > 0 ? static_cast<std::uint64_t>(end) : 0;

  std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(expected, kFirstRead)) + 1;
  Bytes bytes{std::unique_ptr<char[]>(new char[capacity]), 0};
  bool expected_taken = capacity > expected;
  for (;;) {
    const std::size_t limit = to_end ? capacity : static_cast<std::size_t>(std::min<std::uint64_t>(capacity, expected));
    const ssize_t got = system_calls::read_fully(fd, bytes.data.get() + bytes.size, limit - bytes.size,
                                                 system_calls::Interruption::kPoint);
    if (got < 0) raise_read_error(position_here());
    bytes.size += static_cast<std::size_t>(got);
    if (bytes.size < limit || (!to_end && bytes.size == expected)) return bytes;
    grow(bytes, capacity, expected_taken ? 2 * std::uint64_t{capacity} : expected + 1);
    expected_taken = true;
  }
}

}  // namespace

OpenedSettings open_settings(const std::string& path) {
  for (int load = 1;; ++load) {
    OpenedSettings opened;
    const OnError give_up([&] { give_up_created(opened, path); });
    if (path_exists(path)) {
      opened.file = FileDescriptor(open_for_loading(path, opened.write_error));
      if (!opened.file) raise_open_error(path, errno, position_here());
      take_lock(opened);
    } else if (const int missing = errno; is_symbolic_link(path.c_str())) {
      opened.file = FileDescriptor(open_link_target(path));
      if (!opened.file) raise_create_error(path, errno, position_here());
      take_lock(opened);
    } else {
      auto hold = std::make_unique<HeldSignals>(LetIn::kKeyboard);
      if (!create_new(path, opened)) {
        const int error = errno;
        // Another run came first: load what it writes, under its lock. Any
        // other reason the path was not found stands.
        if (error == EEXIST && missing == ENOENT && load < kMostLoads) continue;
        if (error == EEXIST && missing == ENOENT) raise_open_error(path, EAGAIN, position_here());
        raise_create_error(path, error == EEXIST ? missing : error, position_here());
      }
      lock_created(opened, std::move(hold));
    }

    if (check_opened(opened, path) == Verdict::kLoaded) return opened;
    give_up_created(opened, path);
    if (load == kMostLoads) raise_open_error(path, EAGAIN, position_here());
  }
}

Bytes read_settings(OpenedSettings& opened) {
  Bytes bytes = read_file(opened.file.get(), opened.regular || opened.directory);
  // Written by a process that ignores the lock: then it is that one's file.
  if (bytes.size != 0) forget_created(opened);
  return bytes;
}

void forget_created(OpenedSettings& opened) {
  opened.created = false;
  opened.hold_while_created.reset();
}

void give_up_created(OpenedSettings& opened, const std::string& path) {
  // Unless the lock was seen taken, it is taken now, without waiting: a
  // file whose lock another process holds is that one's.
  if (opened.created && opened.file &&
      (opened.locked || ::flock(opened.file.get(), LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK)) {
    remove_if_empty_entry_of(path, opened.file.get());
  }
  forget_created(opened);
}

}  // namespace setupvt
