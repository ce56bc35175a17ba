// Loading the settings file under its lock. One writer at a time: the file
// is locked (flock, exclusive) from before it is read until its new text is
// written, so that a second run, or a tool that honours the lock, loads what
// the first one wrote. A lock belongs to a file, not to a path: once it is
// held, the path must still lead to the file locked, or the load starts
// again.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/file_descriptor.h"
#include "base/held_signals.h"

namespace setupvt {

// The settings file, open and locked (unless the system refuses locks
// there). Closing the descriptor unlocks it.
struct OpenedSettings {
  bool writable() const { return write_error == 0; }

  FileDescriptor file;
  // For a regular file, the directory that holds its own name (the one the
  // links at the path's last name lead to), where its undo journal goes
  // (files/undo_journal.h): open, its path as the links led there, and the
  // file's name in it, which names the file locked.
  FileDescriptor holder;
  std::string holder_path, name;
  struct stat status {};  // of the file, once locked
  bool locked = false;
  int lock_error = 0;      // where the system refused the lock, why
  int write_error = 0;     // why `file` could not be opened for writing; 0 when it is
  bool regular = true;     // a regular file, not a device, FIFO or socket
  bool directory = false;  // read as a regular file is, to fail at its first read
  bool created = false;    // there was no file: this run made it, and it is empty
  // While `created`: every signal but the keyboard's waits, so that none can
  // end the run and leave the empty file behind (a keyboard signal becomes
  // an error, which removes it on its way out).
  std::unique_ptr<HeldSignals> hold_while_created;
};

// Opens the file at `path` and locks it: for reading and writing, or, where
// that open fails, for reading only, keeping its errno for the write-back to
// refuse the file with. A missing file is created (0666
// less the umask) and locked at once, so that it is this run's; the target
// of a dangling symbolic link is opened or created through it and counts as
// a file that was there. Once the file is locked, the path must still lead
// to it, and for a regular file its own name must still name it, or the
// load starts again. Raises EFCreateError when a missing file cannot be
// created; EFOpenError when an existing one cannot be opened, when it keeps
// being replaced while the run waits for its lock, when the run is root's
// and the file has another hard link (someone else's file linked in), or
// when the directory that holds a regular file's own name cannot be opened.
OpenedSettings open_settings(const std::string& path);

// Bytes read from a file, all of them.
struct Bytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;

  std::string_view view() const { return {data.get(), size}; }
};

// The whole file that open_settings opened, read from its start: a regular
// file (or a directory, whose first read fails) to its end; a device, FIFO
// or socket up to the size the system reports for it, none where it
// reports none. Raises EReadError when it cannot be read.
Bytes read_settings(OpenedSettings& opened);

// The file is not, or no longer, this run's own new file: it was there, or
// another process has written to it.
void forget_created(OpenedSettings& opened);

// After a failure: removes the file this run created, while it is still
// empty and still at the path. Any other file stays.
void give_up_created(OpenedSettings& opened, const std::string& path);

}  // namespace setupvt
