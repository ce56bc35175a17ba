#include "files/path_access.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "base/file_descriptor.h"
#include "base/signal_hooks.h"

namespace setupvt {
namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
constexpr int kTurnLimit = 40;                 // links followed in one walk, as the kernel's own
constexpr std::size_t kPathLimit = 4096;       // bytes of a path, its NUL included, as the kernel's own
constexpr std::size_t kTargetLimit = 1 << 16;  // bytes of one link's target

int open_in(int directory, const char* name, int flags, mode_t mode, OpenWait wait) {
  if (wait == OpenWait::kPlain) return ::openat(directory, name, flags, mode);
  struct Open {
    int directory;
    const char* name;
    int flags;
    mode_t mode;
  } const open{directory, name, flags, mode};
  return static_cast<int>(signal_hooks::call_interruptibly(
      +[](const void* args) -> long {
        const auto& a = *static_cast<const Open*>(args);
        return ::openat(a.directory, a.name, a.flags, a.mode);
      },
      &open));
}

// The directory a walk stands in: the current directory at first, then one
// that the walk opened and closes again.
class Directory {
 public:
  int fd() const { return opened_ ? opened_.get() : AT_FDCWD; }
  void replace(int fd) { opened_.reset(fd); }
  // Stands in "/"; false with errno.
  bool go_to_root(OpenWait wait) {
    const int fd = open_in(AT_FDCWD, "/", kDirectoryFlags, 0, wait);
    if (fd < 0) return false;
    replace(fd);
    return true;
  }

 private:
  FileDescriptor opened_;  // only read through
};

// The names of a path still to be walked, in order. A path that ends in "/"
// ends in the name ".", so that its last directory is what the last step
// meets, as in the kernel's own walk.
class Names {
 public:
  explicit Names(std::string_view path) { put_in_front(path); }

  // Puts a link's target in front of the names still to come.
  void put_in_front(std::string_view path) {
    std::string text(path);
    const std::string_view rest = std::string_view(text_).substr(at_);
    if (rest.find_first_not_of('/') == std::string_view::npos) {
      if (text.back() == '/') text += '.';
    } else {
      text.append("/").append(rest);
    }
    text_ = std::move(text);
    at_ = 0;
  }

  // The next name into `name`; false when none is left.
  bool next(std::string& name) {
    const std::size_t begin = text_.find_first_not_of('/', at_);
    if (begin == std::string::npos) return false;
    const std::size_t end = std::min(text_.find('/', begin), text_.size());
    name.assign(text_, begin, end - begin);
    at_ = end;
    return true;
  }

  // True when the name that next() gave last is the path's last.
  bool at_end() const { return text_.find_first_not_of('/', at_) == std::string::npos; }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

// What a step that failed with `step_error` on `name` in `directory` met.
enum class Met {
  kLink,        // a link that may be followed
  kKernelLink,  // one of the system's own in /proc, which the kernel follows
                // (those of descriptors lead to what they hold, not to the
                // text they show)
  kChange,      // a name that has changed since: the step is tried again
  kFailure,     // errno tells: `step_error` where the name is no link, EACCES
                // where the link may not be followed
};

// True when root owns `directory` and no one else may write to it, so that
// nobody else can have put anything there; false with errno (EACCES where
// it is not so).
bool roots_alone(int directory) {
  struct stat holder;
  if (fstatat(directory, "", &holder, AT_EMPTY_PATH) != 0) return false;
  if (holder.st_uid == 0 && (holder.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  errno = EACCES;
  return false;
}

// What the name `name` in `directory` is, after a step to it failed with
// `step_error`; with errno set for Met::kFailure.
Met look_at(int directory, const char* name, int step_error) {
  struct stat link;
  if (fstatat(directory, name, &link, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? Met::kChange : Met::kFailure;
  if (!S_ISLNK(link.st_mode)) {
    if (step_error == ELOOP) return Met::kChange;  // it was a link a moment ago
    errno = step_error;
    return Met::kFailure;
  }
  if (!roots_alone(directory)) return Met::kFailure;
  if (link.st_uid != 0) {
    errno = EACCES;
    return Met::kFailure;
  }
  struct statfs system;
  if ((directory == AT_FDCWD ? statfs(".", &system) : fstatfs(directory, &system)) != 0) return Met::kFailure;
  return system.f_type == PROC_SUPER_MAGIC ? Met::kKernelLink : Met::kLink;
}

// The target of the link `name` in `directory`; false with errno.
bool read_link(int directory, const char* name, std::string& target) {
  for (std::size_t size = 256; size <= kTargetLimit; size *= 2) {
    target.resize(size);
    const ssize_t length = readlinkat(directory, name, target.data(), size);
    if (length < 0) return false;
    if (static_cast<std::size_t>(length) < size) {
      target.resize(static_cast<std::size_t>(length));
      if (!target.empty()) return true;
      errno = ENOENT;
      return false;
    }
  }
  errno = ENAMETOOLONG;
  return false;
}

// Walks `path` as root and takes `last_step(directory, name, follow)` on its
// last name: that step's result (>= 0), or -1 with errno. Unless told to
// follow, the last step fails with ELOOP or ENOTDIR where it meets a link,
// and the walk then follows the link if it may.
template <class LastStep>
int walk_path(const char* path, OpenWait wait, LastStep last_step) {
  if (*path == '\0') {
    errno = ENOENT;
    return -1;
  }
  if (std::strlen(path) >= kPathLimit) {
    errno = ENAMETOOLONG;
    return -1;
  }
  Directory directory;
  if (*path == '/' && !directory.go_to_root(wait)) return -1;
  Names names(path);
  std::string name, target;
  int turns = 0;        // links followed and steps tried again
  bool follow = false;  // the kernel follows the name: one of /proc's links
  for (bool more = names.next(name); more;) {
    const bool last = names.at_end();
    const int directory_flags = follow ? kDirectoryFlags & ~O_NOFOLLOW : kDirectoryFlags;
    const int result = last ? last_step(directory.fd(), name.c_str(), follow)
                            : open_in(directory.fd(), name.c_str(), directory_flags, 0, wait);
    const bool followed = std::exchange(follow, false);
    if (result >= 0) {
      if (last) return result;
      directory.replace(result);
      more = names.next(name);
      continue;
    }
    const int error = errno;
    if (followed || (error != ELOOP && error != ENOTDIR)) return -1;
    const Met met = look_at(directory.fd(), name.c_str(), error);
    if (met == Met::kFailure) return -1;
    if (++turns > kTurnLimit) {
      errno = ELOOP;
      return -1;
    }
    follow = met == Met::kKernelLink;
    if (met != Met::kLink) continue;
    if (!read_link(directory.fd(), name.c_str(), target)) return -1;
    names.put_in_front(target);
    if (target.front() == '/' && !directory.go_to_root(wait)) return -1;
    more = names.next(name);
  }
  errno = ENOENT;  // no name at all; not reached, every path has one
  return -1;
}

bool walks_as_root() { return geteuid() == 0; }

}  // namespace

int safe_open(const char* path, int flags, mode_t mode, OpenWait wait) {
  if (!walks_as_root()) return open_in(AT_FDCWD, path, flags, mode, wait);
  return walk_path(path, wait, [&](int directory, const char* name, bool follow) {
    return open_in(directory, name, follow ? flags : flags | O_NOFOLLOW, mode, wait);
  });
}

int safe_create(const char* path, int flags, mode_t mode, FileDescriptor& made) {
  const auto create = [&](int directory, const char* name, int create_flags) {
    made.reset(::openat(directory, name, create_flags, mode));
    return made.get();
  };
  if (!walks_as_root()) return create(AT_FDCWD, path, flags);
  return walk_path(path, OpenWait::kPlain, [&](int directory, const char* name, bool follow) {
    return create(directory, name, follow ? flags : flags | O_NOFOLLOW);
  });
}

int safe_open_from_roots_directory(const char* path, int flags, mode_t mode, OpenWait wait) {
  if (!walks_as_root()) return safe_open(path, flags, mode, wait);
  return walk_path(path, wait, [&](int directory, const char* name, bool follow) {
    if (!roots_alone(directory)) return -1;
    return open_in(directory, name, follow ? flags : flags | O_NOFOLLOW, mode, wait);
  });
}

int safe_stat(const char* path, struct stat& status) {
  if (!walks_as_root()) return ::stat(path, &status);
  return walk_path(path, OpenWait::kPlain, [&](int directory, const char* name, bool follow) {
    if (fstatat(directory, name, &status, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISLNK(status.st_mode)) return 0;
    errno = ELOOP;
    return -1;
  });
}

bool is_symbolic_link(const char* path) {
  struct stat entry;
  return lstat(path, &entry) == 0 && S_ISLNK(entry.st_mode);
}

int open_directory_of(const std::string& path, std::string& name, int access) {
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  return safe_open(directory.c_str(), access | O_DIRECTORY | O_CLOEXEC, 0, OpenWait::kPlain);
}

int open_directory_of_file(const std::string& path, std::string& directory_path, std::string& name) {
  std::string reached = path;
  for (int turns = 0;; ++turns) {
    const std::size_t slash = reached.rfind('/');
    directory_path = slash == std::string::npos ? std::string() : reached.substr(0, slash + 1);
    FileDescriptor holder(open_directory_of(reached, name));
    struct stat entry;
    if (!holder || status_by_name(holder.get(), name, entry) != 0) return -1;
    if (!S_ISLNK(entry.st_mode)) return holder.release();
    if (turns == kTurnLimit) {
      errno = ELOOP;
      return -1;
    }
    if (walks_as_root() && (!roots_alone(holder.get()) || entry.st_uid != 0)) {
      errno = EACCES;
      return -1;
    }
    std::string target;
    if (!read_link(holder.get(), name.c_str(), target)) return -1;
    reached = target.front() == '/' ? target : directory_path + target;
  }
}

int birth_status(int fd, struct statx& status) { return statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &status); }

int open_by_name(int directory, const std::string& name, int flags, mode_t mode) {
  return ::openat(directory, name.c_str(), flags | O_NOFOLLOW, mode);
}

int status_by_name(int directory, const std::string& name, struct stat& status) {
  return fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW);
}

int remove_by_name(int directory, const std::string& name) { return unlinkat(directory, name.c_str(), 0); }

void remove_if_empty_entry_of(const std::string& path, int fd) {
  std::string name;
  const FileDescriptor holder(open_directory_of(path, name, O_PATH));
  if (!holder) return;
  struct stat opened, entry;
  if (fstat(fd, &opened) == 0 && opened.st_size == 0 && status_by_name(holder.get(), name, entry) == 0 &&
      same_file(opened, entry)) {
    remove_by_name(holder.get(), name);
  }
}

int reserve_descriptor() { return ::open("/", O_PATH | O_CLOEXEC); }

}  // namespace setupvt
