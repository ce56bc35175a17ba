#include "files/settings_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/errors.h"
#include "base/failure_texts.h"
#include "base/held_signals.h"
#include "base/signal_hooks.h"
#include "base/system_calls.h"
#include "files/absolute_path.h"
#include "files/large_pages.h"
#include "files/path_tests.h"
#include "files/safe_open.h"

namespace setupvt {
namespace {

constexpr std::size_t kFirstRead = 64 * 1024;
constexpr std::size_t kWriteBuffer = 256 * 1024;
// How often the load starts again because another process created, removed
// or replaced the file meanwhile. Each time needs such an act of another
// process; this many in a row mean that one keeps doing it.
constexpr int kMostLoads = 32;

// ---------------------------------------------------------------------------
// Every call that names the settings file by its path.

// The load's open: read-write where the file allows it, so that the lock is
// taken and the text written through the same descriptor; else read-only.
int open_for_loading(const std::string& path, bool& writable) {
  int fd = safe_open(path.c_str(), O_RDWR, 0);
  writable = fd >= 0;
  if (fd < 0) fd = safe_open(path.c_str(), O_RDONLY, 0);
  return fd;
}

// A new file, made by this run alone: fails with EEXIST when anything (a
// dangling symbolic link too) stands at the path.
int create_new(const std::string& path) {
  return safe_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666, OpenWait::kPlain);
}

// The truncating open, where the load descriptor cannot write.
int open_truncating(const std::string& path) {
  return safe_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when the path still leads to the file open at `fd` (following
// symbolic links, as the open did).
bool path_leads_to(const std::string& path, const struct stat& opened) {
  struct stat named;
  return safe_stat(path.c_str(), named) == 0 && same_file(named, opened);
}

// True when the path is a symbolic link (one the existence test found
// dangling: its target is to be created through it).
bool is_symbolic_link(const std::string& path) {
  struct stat entry;
  return lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode);
}

// Removes the entry at the path when it is the file open at `fd` itself,
// not a symbolic link to it nor another file put there meanwhile. The entry
// is looked at and removed in the directory that holds it, opened once, so
// that nobody can swap a directory on the way between the two.
void remove_if_entry_of(const std::string& path, int fd) {
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const char* const name = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  const int holder = safe_open(directory.c_str(), O_RDONLY | O_DIRECTORY, 0, OpenWait::kPlain);
  if (holder < 0) return;
  struct stat opened, entry;
  if (fstat(fd, &opened) == 0 && fstatat(holder, name, &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_file(opened, entry)) {
    unlinkat(holder, name, 0);
  }
  ::close(holder);  // only looked through
}

// ---------------------------------------------------------------------------

std::string system_text(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

[[noreturn]] void raise_open_error(const std::string& path, int error, CodeAddress address) {
  raise_error(EFOpenError(
      failure_texts::fill("Datei %s kann nicht geöffnet werden. %s", {absolute_form(path), system_text(error)}),
      address));
}

[[noreturn]] void raise_create_error(const std::string& path, int error, CodeAddress address) {
  raise_error(EFCreateError(
      failure_texts::fill("Datei \"%s\" kann nicht erstellt werden. %s", {absolute_form(path), system_text(error)}),
      address));
}

[[noreturn]] void raise_read_error(CodeAddress address) {
  raise_error(EReadError(failure_texts::convert("Stream-Lesefehler"), address));
}

[[noreturn]] void raise_write_error(CodeAddress address) {
  raise_error(EWriteError(failure_texts::convert("Stream-Schreibfehler"), address));
}

void grow(Bytes& bytes, std::size_t& capacity, std::size_t wanted) {
  std::unique_ptr<char[]> larger(new char[wanted]);
  advise_large_pages(larger.get(), wanted);
  std::memcpy(larger.get(), bytes.data.get(), bytes.size);
  bytes.data = std::move(larger);
  capacity = wanted;
}

// Reads the file, continuing short reads: to its end when `to_end`, else
// for at most the size lseek finds, a failed lseek counting as 0 (a device,
// FIFO or socket: /dev/zero has no end). To the end, that size is a hint
// only: a file may change meanwhile, and a directory claims a size it lacks
// (its first read fails before anything large is asked for). A file that
// cannot seek is read from where it stands, which is its start.
Bytes read_file(int fd, bool to_end) {
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end > 0 && lseek(fd, 0, SEEK_SET) != 0) raise_read_error(position_here());
  const std::size_t expected = end > 0 ? static_cast<std::size_t>(end) : 0;

  std::size_t capacity = std::min(expected, kFirstRead) + 1;
  Bytes bytes{std::unique_ptr<char[]>(new char[capacity]), 0};
  bool expected_taken = capacity > expected;
  for (;;) {
    if (!to_end && bytes.size == expected) return bytes;
    if (bytes.size == capacity) {
      grow(bytes, capacity, expected_taken ? capacity * 2 : expected + 1);
      expected_taken = true;
    }
    const std::size_t wanted = to_end ? capacity - bytes.size : std::min(capacity, expected) - bytes.size;
    const ssize_t got = system_calls::read(fd, bytes.data.get() + bytes.size, wanted);
    if (got < 0) {
      if (errno == EINTR) continue;
      raise_read_error(position_here());
    }
    if (got == 0) return bytes;
    bytes.size += static_cast<std::size_t>(got);
  }
}

// Takes the lock, waiting (interruptibly) while another process holds it.
// False when the system refuses locks here: the run goes on without one.
bool lock(int fd) {
  for (;;) {
    if (system_calls::flock(fd, LOCK_EX) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Writes each piece whole at the next offset of a regular file, continuing
// short writes.
class PositionalWriter : public SettingsImage::Output {
 public:
  explicit PositionalWriter(int fd) : fd_(fd) {}
  bool take(std::string_view piece) override {
    while (!piece.empty()) {
      const ssize_t written = pwrite(fd_, piece.data(), piece.size(), offset_);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return false;
      piece.remove_prefix(static_cast<std::size_t>(written));
      offset_ += written;
    }
    return true;
  }
  off_t offset() const { return offset_; }

 private:
  int fd_;
  off_t offset_ = 0;
};

// Writes to a device, FIFO or socket: a write that waits is an interruption
// point.
class StreamWriter : public SettingsImage::Output {
 public:
  explicit StreamWriter(int fd) : fd_(fd) {}
  bool take(std::string_view piece) override {
    while (!piece.empty()) {
      const ssize_t written = system_calls::write(fd_, piece.data(), piece.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return false;
      piece.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  }

 private:
  int fd_;
};

// Writes the text over the start of a regular file and cuts off what is
// left of the old bytes behind it. Overwriting the old bytes, not truncating
// first, keeps the file's blocks: the old bytes always fit back, and the
// system has far less to do.
bool overwrite(int fd, const SettingsImage& image, char* buffer) {
  PositionalWriter out(fd);
  return image.write_normalised(out, buffer, kWriteBuffer) && ftruncate(fd, out.offset()) == 0;
}

// After a failed write-back to a regular file: the file as it was before.
// The old bytes are written back, or the file that this run created is
// removed again (unless the path reached it through a symbolic link, where
// it is left empty).
void restore(int fd, const LoadedSettings& loaded, const std::string& path) {
  if (loaded.created) {
    static_cast<void>(ftruncate(fd, 0));
    remove_if_entry_of(path, fd);
    return;
  }
  PositionalWriter old(fd);
  if (old.take(loaded.image.content())) static_cast<void>(ftruncate(fd, old.offset()));
}

// True when the soft file-size limit lets a regular file hold both the old
// bytes (to put them back) and the new text.
bool within_size_limit(const LoadedSettings& loaded) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  return loaded.image.content().size() <= limit.rlim_cur && loaded.image.normalised_size() <= limit.rlim_cur;
}

// The file this run created, empty and locked, is removed again when the
// step does not get to write it.
void give_up_created(LoadedSettings& loaded, const std::string& path) {
  if (loaded.created && loaded.file && loaded.locked) remove_if_entry_of(path, loaded.file.get());
}

}  // namespace

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

int OpenFile::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void OpenFile::close() {
  if (fd_ >= 0) ::close(release());
}

std::string settings_file_path(const char* argument0) {
  const std::string_view name = argument0 != nullptr ? argument0 : "";
  const std::size_t slash = name.rfind('/');
  std::string path(slash == std::string_view::npos ? std::string_view() : name.substr(0, slash + 1));
  return path.append("Vorlanta.ini");
}

LoadedSettings load_settings(const std::string& path) {
  for (int load = 1;; ++load) {
    LoadedSettings loaded;
    if (!existence_test(path)) {
      if (is_symbolic_link(path)) {
        loaded.created = true;
        return loaded;
      }
      loaded.file = OpenFile(create_new(path));
      if (!loaded.file) {
        const int error = errno;
        if (error != EEXIST) raise_create_error(path, error, position_here());
        if (load == kMostLoads) raise_open_error(path, EAGAIN, position_here());
        continue;  // another run came first: load what it writes, under its lock
      }
      loaded.writable = true;
      loaded.created = true;
    } else {
      loaded.file = OpenFile(open_for_loading(path, loaded.writable));
      if (!loaded.file) raise_open_error(path, errno, position_here());
    }

    loaded.locked = lock(loaded.file.get());
    struct stat opened;
    if (fstat(loaded.file.get(), &opened) != 0) {
      give_up_created(loaded, path);
      raise_read_error(position_here());
    }
    // Locks belong to files: one that the path no longer names (replaced by
    // a rename, or removed) while the run waited is not the settings file.
    if (loaded.locked && !path_leads_to(path, opened)) {
      if (load == kMostLoads) raise_open_error(path, EAGAIN, position_here());
      continue;
    }
    loaded.regular = S_ISREG(opened.st_mode);
    // A directory is read as a regular file is: its first read fails.
    const bool to_end = loaded.regular || S_ISDIR(opened.st_mode);
    try {
      loaded.image = SettingsImage(read_file(loaded.file.get(), to_end));
    } catch (...) {
      give_up_created(loaded, path);
      throw;
    }
    // A file this run created may have been written by another run that
    // took the lock first: then it is that run's file, to be kept.
    if (!loaded.image.content().empty()) loaded.created = false;
    return loaded;
  }
}

void write_back(LoadedSettings& loaded, const std::string& path) {
  signal_hooks::raise_if_pending();  // the last moment a signal stops the step with the file untouched
  if (loaded.regular && !within_size_limit(loaded)) raise_write_error(position_here());
  const std::unique_ptr<char[]> buffer(new char[kWriteBuffer]);
  const SettingsImage& image = loaded.image;

  if (!loaded.regular) {
    // A device, FIFO or socket holds no bytes to protect.
    OpenFile reopened;
    int fd = loaded.file.get();
    if (!loaded.writable) {
      reopened = OpenFile(open_truncating(path));
      if (!reopened) raise_create_error(path, errno, position_here());
      fd = reopened.get();
    }
    StreamWriter out(fd);
    if (!image.write_normalised(out, buffer.get(), kWriteBuffer)) raise_write_error(position_here());
    loaded.file.close();
    return;
  }

  int create_error = 0;
  bool failed = false;
  {
    // From the first byte written until the text is whole, or the old one
    // put back.
    HeldSignals held;
    OpenFile reopened;
    int fd = loaded.file.get();
    if (!loaded.writable) {
      reopened = OpenFile(open_truncating(path));
      if (!reopened) create_error = errno;
      fd = reopened.get();
    }
    if (create_error == 0) {
      try {
        failed = !overwrite(fd, image, buffer.get());
      } catch (...) {  // a processor fault: the old bytes go back all the same
        restore(fd, loaded, path);
        throw;
      }
      if (failed) {
        restore(fd, loaded, path);
        held.discard(SIGXFSZ);
      }
    }
    loaded.file.close();
  }
  if (create_error != 0) raise_create_error(path, create_error, position_here());
  if (failed) raise_write_error(position_here());
}

void record_resbind_location(const std::string& path, std::string_view resbind_path) {
  LoadedSettings loaded = load_settings(path);
  try {
    loaded.image.set_string("Options", "ResbindLocation", resbind_path);
    write_back(loaded, path);
  } catch (...) {
    give_up_created(loaded, path);
    throw;
  }
  // A keyboard signal that came while the file was written is raised now
  // that it is whole, before the next step.
  signal_hooks::raise_if_pending();
}

}  // namespace setupvt
