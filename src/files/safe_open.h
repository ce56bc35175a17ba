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

#include <sys/stat.h>
#include <sys/types.h>

namespace setupvt {

// How the opens wait: as an interruption point of the run (a keyboard signal
// abandons them, as system_calls::open), or as plain calls.
enum class OpenWait { kInterruptible, kPlain };

// open(path, flags, mode) by the rule above: the descriptor, or -1 with
// errno.
int safe_open(const char* path, int flags, mode_t mode, OpenWait wait = OpenWait::kInterruptible);

// safe_open, for a file that root believes only where root alone can have
// put it: root's walk opens the last name only in a directory that root owns
// and no one else may write to, as for a link; in any other it fails with
// EACCES before that open. (Root owning a file does not say that root put it
// there: another user may have moved it in.) For any other user, safe_open.
int safe_open_from_roots_directory(const char* path, int flags, mode_t mode,
                                   OpenWait wait = OpenWait::kInterruptible);

// stat(path, &status) by the rule above: 0, or -1 with errno.
int safe_stat(const char* path, struct stat& status);

}  // namespace setupvt
