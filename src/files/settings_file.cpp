#include "files/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/errors.h"
#include "base/failure_texts.h"
#include "base/signal_hooks.h"
#include "base/system_calls.h"
#include "files/absolute_path.h"
#include "files/large_pages.h"
#include "files/path_tests.h"
#include "files/safe_open.h"

namespace setupvt {
namespace {

constexpr std::size_t kFirstRead = 64 * 1024;

std::string system_text(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

void grow(Bytes& bytes, std::size_t& capacity, std::size_t wanted) {
  std::unique_ptr<char[]> larger(new char[wanted]);
  advise_large_pages(larger.get(), wanted);
  std::memcpy(larger.get(), bytes.data.get(), bytes.size);
  bytes.data = std::move(larger);
  capacity = wanted;
}

[[noreturn]] void raise_read_error(CodeAddress address) {
  raise_error(EReadError(failure_texts::convert("Stream-Lesefehler"), address));
}

// Reads the file to its end. The size lseek finds is taken as a hint only:
// a file may change meanwhile, and a directory claims a size it lacks (its
// first read fails before anything large is asked for). A file that cannot
// seek is read from where it stands, which is its start.
Bytes read_whole(int fd) {
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end >= 0 && lseek(fd, 0, SEEK_SET) != 0) raise_read_error(position_here());
  const std::size_t expected = end > 0 ? static_cast<std::size_t>(end) : 0;

  std::size_t capacity = std::min(expected, kFirstRead) + 1;
  Bytes bytes{std::unique_ptr<char[]>(new char[capacity]), 0};
  bool expected_taken = capacity > expected;
  for (;;) {
    if (bytes.size == capacity) {
      grow(bytes, capacity, expected_taken ? capacity * 2 : expected + 1);
      expected_taken = true;
    }
    const ssize_t got = system_calls::read(fd, bytes.data.get() + bytes.size, capacity - bytes.size);
    if (got < 0) {
      if (errno == EINTR) continue;
      raise_read_error(position_here());
    }
    if (got == 0) return bytes;
    bytes.size += static_cast<std::size_t>(got);
  }
}

// Closes a descriptor of the settings file when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { ::close(fd_); }
  int get() const { return fd_; }

 private:
  int fd_;
};

// After a failed write-back: the file as it was before, best effort. The
// old bytes are written back, or the file that the write-back created is
// removed again (unless the path reached it through a symbolic link, where
// it is left empty).
void restore(int fd, const LoadedSettings& loaded, const std::string& path) {
  static_cast<void>(ftruncate(fd, 0));
  if (!loaded.existed) {
    struct stat created, named;
    if (fstat(fd, &created) == 0 && lstat(path.c_str(), &named) == 0 && created.st_dev == named.st_dev &&
        created.st_ino == named.st_ino) {
      unlink(path.c_str());
    }
    return;
  }
  std::string_view old = loaded.image.content();
  off_t offset = 0;
  while (!old.empty()) {
    const ssize_t written = pwrite(fd, old.data(), old.size(), offset);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    old.remove_prefix(static_cast<std::size_t>(written));
    offset += written;
  }
}

}  // namespace

std::string settings_file_path(const char* argument0) {
  const std::string_view name = argument0 != nullptr ? argument0 : "";
  const std::size_t slash = name.rfind('/');
  std::string path(slash == std::string_view::npos ? std::string_view() : name.substr(0, slash + 1));
  return path.append("Vorlanta.ini");
}

LoadedSettings load_settings(const std::string& path) {
  LoadedSettings loaded;
  if (!existence_test(path)) return loaded;
  loaded.existed = true;
  const int fd = safe_open(path.c_str(), O_RDONLY, 0);
  if (fd < 0) {
    const int error = errno;
    raise_error(EFOpenError(failure_texts::fill("Datei %s kann nicht geöffnet werden. %s",
                                                {absolute_form(path), system_text(error)}),
                            position_here()));
  }
  const Descriptor file(fd);
  loaded.image = SettingsImage(read_whole(file.get()));
  return loaded;
}

void write_back(const LoadedSettings& loaded, const std::string& path) {
  const std::string text = loaded.image.normalised_text();
  signal_hooks::raise_if_pending();  // the last moment a signal stops the step with the file untouched
  // From the truncating open until the text is whole (or the old one put
  // back) no signal may abandon the work: these calls do not wait anyway.
  const int fd = safe_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666, OpenWait::kPlain);
  if (fd < 0) {
    const int error = errno;
    raise_error(EFCreateError(failure_texts::fill("Datei \"%s\" kann nicht erstellt werden. %s",
                                                  {absolute_form(path), system_text(error)}),
                              position_here()));
  }
  const Descriptor file(fd);
  if (text.empty()) return;
  const ssize_t written = ::write(file.get(), text.data(), text.size());
  if (written == static_cast<ssize_t>(text.size())) return;
  restore(file.get(), loaded, path);
  raise_error(EWriteError(failure_texts::convert("Stream-Schreibfehler"), position_here()));
}

void record_resbind_location(const std::string& path, std::string_view resbind_path) {
  LoadedSettings loaded = load_settings(path);
  loaded.image.set_string("Options", "ResbindLocation", resbind_path);
  write_back(loaded, path);
  // A keyboard signal that came while the file was written is raised now
  // that it is whole, before the next step.
  signal_hooks::raise_if_pending();
}

}  // namespace setupvt
