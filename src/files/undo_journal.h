// An undo journal beside a file that is changed in place, so that a crash
// or a power cut in the middle of a change never leaves the file torn:
// before the first byte of the file changes, the bytes about to be
// overwritten go to the journal, which is synced with its directory; the
// file is then changed and synced; removing the journal, and syncing the
// directory, is the commit. A run that finds a journal puts the old bytes
// back first, by the writer's one way back (put_back, files/file_change.h):
// the file is then as the interrupted run found it.
//
// The journal of a file is named after its last name with "-journal" added
// (Vorlanta.ini-journal), and stands in the directory that holds that name.
// It is reached by its name in that directory, never by a path, and a link
// there is never followed. It holds, each number 8 bytes, little-endian:
//   "VTJOURN1", the file's inode, its old size, F (the first byte that
//   differs), a checksum of the file's first F bytes, the count of saved
//   bytes; then the saved bytes, the file's old bytes from F on; then a
//   checksum of all that comes before it.
// A checksum is taken over 8-byte little-endian words, the last of them
// the bytes left over and one byte 0x80, zeros after it: from 0, each word
// is xored in, the sum multiplied by 0x9E3779B97F4A7C15 and its high 32
// bits xored into its low ones (modulo 2^64). The inode and the first F
// bytes, which a change leaves as they are, tell the file the journal was
// made for, even after a restart has given its file system another device
// number.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "files/file_change.h"

namespace setupvt {

class UndoJournal : public ChangeJournal {
 public:
  // The journal of the regular file open at `file`, of `status`, whose path
  // is `path` and whose last name stands in the directory open at
  // `directory`.
  UndoJournal(int file, const struct stat& status, int directory, const std::string& path);

  // Looks for a journal that a run left behind and, where it belongs here,
  // puts the file's old bytes back, syncs the file and removes the journal.
  // A journal that was cut short while it was written, or that names
  // another file, is removed. Raises EFOpenError on the journal's path for
  // a journal that is not a regular file of one link, of the file's owner
  // or root, on the file's file system, or that cannot be read;
  // EFCreateError on the file's path, with `write_error`, where the file
  // could be opened only for reading (not 0); EWriteError where the old
  // bytes cannot be put back (the journal then stays); EFOpenError on the
  // journal's path where it cannot be removed.
  void recover(int write_error);

  bool keep(std::string_view old, std::size_t first, std::size_t saved) override;
  bool drop() override;

 private:
  bool remove_journal();

  int file_;
  struct stat status_;
  int directory_;
  std::string path_;          // the file's, for reports
  std::string name_;          // the journal's, in the directory
  std::string journal_path_;  // the journal's, for reports
};

}  // namespace setupvt
