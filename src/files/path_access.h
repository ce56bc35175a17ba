// Every call of the run that names a file by its path, in one place (but
// for the two checks of the Kylix directory, files/path_checks.h); make
// check holds the rest of the program to this.
//
// Opening the run's files so that nobody can lead root elsewhere. People run
// setup programs with sudo, in directories that other users control; there a
// planted symbolic link would make root overwrite, create or change the mode
// of whatever file the link names.
//
// When the effective user is root, a path is walked one name at a time, from
// "/" or from the current directory, with openat and O_NOFOLLOW (O_DIRECTORY
// for the directories on the way). A symbolic link met on the way, the last
// name included, is followed only when root owns it and it lies in a
// directory that root owns and no one else may write to: nobody else can have
// planted it or swap it. Every other link fails the call with EACCES, a
// dangling one too, so that a create never follows it. A path of 4096 bytes
// or more fails with ENAMETOOLONG, as the kernel's own walk fails it. For any
// other user the calls are the plain ones.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "base/file_descriptor.h"

namespace setupvt {

// How the opens wait: as an interruption point of the run (a keyboard signal
// abandons them, as it abandons the calls of base/system_calls.h), or as
// plain calls.
enum class OpenWait { kInterruptible, kPlain };

// open(path, flags, mode) by the rule above: the descriptor, or -1 with
// errno.
int safe_open(const char* path, int flags, mode_t mode, OpenWait wait = OpenWait::kInterruptible);

// safe_open for a file that the run makes itself (O_CREAT | O_EXCL), as a
// plain call, not an interruption point: its descriptor goes into `made`
// as the open returns, before root's walk closes what it opened on the
// way, so that a fault there, which ends the run where it strikes
// (base/signal_hooks.h), finds the file it made. The descriptor, or -1
// with errno.
int safe_create(const char* path, int flags, mode_t mode, FileDescriptor& made);

// safe_open, for a file that root believes only where root alone can have
// put it: root's walk opens the last name only in a directory that root owns
// and no one else may write to, as for a link; in any other it fails with
// EACCES before that open. (Root owning a file does not say that root put it
// there: another user may have moved it in.) For any other user, safe_open.
int safe_open_from_roots_directory(const char* path, int flags, mode_t mode, OpenWait wait = OpenWait::kInterruptible);

// stat(path, &status) by the rule above: 0, or -1 with errno.
int safe_stat(const char* path, struct stat& status);

// True when two statuses are of one file (device and inode).
inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when `path` itself is a symbolic link (lstat), whoever runs.
bool is_symbolic_link(const char* path);

// The directory that holds the last name of `path`, opened by the rule
// above for reading, or with `access` O_PATH as a place only (enough to
// look at and remove its entries, which a directory that may be searched
// but not read allows), and that name in `name`: the descriptor, or -1 with
// errno.
int open_directory_of(const std::string& path, std::string& name, int access = O_RDONLY);

// The same for the file's own name: where the last name of `path` is a
// symbolic link, its target is followed (for root, by the rule above), as
// far as the name that is none, so that every path leading to a file finds
// the same directory and name. `directory_path` is the directory's path as
// the links led there: "", or a text that ends in "/".
int open_directory_of_file(const std::string& path, std::string& directory_path, std::string& name);

// statx of the file open at `fd`, asking for its birth time, which is in
// stx_btime where stx_mask holds STATX_BTIME: 0, or -1 with errno.
int birth_status(int fd, struct statx& status);

// The calls on a name in the directory open at `directory`, whoever runs,
// none of them following a link at that name: openat (O_NOFOLLOW added),
// fstatat (AT_SYMLINK_NOFOLLOW) and unlinkat. They behave as those calls,
// errno included.
int open_by_name(int directory, const std::string& name, int flags, mode_t mode);
int status_by_name(int directory, const std::string& name, struct stat& status);
int remove_by_name(int directory, const std::string& name);

// Removes the entry at `path` when it is the file open at `fd` itself and
// that file is empty: not a symbolic link to it, nor another file put there
// meanwhile, nor one that someone has written. The entry is looked at and
// removed in the directory that holds it, opened once by the rule above, so
// that nobody can swap a directory on the way between the two.
void remove_if_empty_entry_of(const std::string& path, int fd);

// A descriptor number taken now, for a copy that must not fail later for
// want of one (it names the root directory, O_PATH); -1 with errno.
int reserve_descriptor();

}  // namespace setupvt
