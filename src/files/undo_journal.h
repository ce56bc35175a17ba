// An undo journal beside a file that is changed in place, so that a crash
// or a power cut in the middle of a change never leaves the file torn:
// before the first byte of the file changes, what the change does (the old
// bytes it overwrites and the new ones it writes) goes to the journal,
// which is synced with its directory; the file is then changed and synced;
// removing the journal, and syncing the directory, is the commit. A run that
// finds a journal puts the old bytes back first, by the writer's one way
// back (put_back, files/file_change.h), syncs them, and only then removes
// the journal and syncs the directory: the file is then as the interrupted
// run found it.
//
// The file has other writers, which know nothing of a journal (the program
// that reads it saves it in place, and so do editors), and a journal may
// wait months for the next run. So a journal is evidence, checked against
// the file, never an order: it is put back only over a state that its
// change, or a recovery of it cut short, can have left (the rule below).
// Any other file was written by someone since: the journal is stale and
// goes, and the file stays as that writer left it.
//
// The journal stands beside the file's own name, the one that the links at
// the file's path lead to (files/path_access.h), named after it with
// "-journal" added (Vorlanta.ini-journal): every path to the file finds the
// same journal. It is reached by its name in that directory, never by a
// path, and a link there is never followed. A file of more than one link
// has no one name and gets no journal (one left from before is still put
// back by the rule); a file of none has nowhere for one; nor is a journal
// made that the next run would refuse.
//
// Its bytes, each number 8 bytes, little-endian:
//   "VTJOURN2";
//   the file: its inode, owner (uid), mode (st_mode), and what tells it
//   from a namesake given the same inode later: 1, its birth time's seconds
//   and nanoseconds (statx); or, where the system gives no birth time, 2,
//   its inode generation and 0; or 0, 0, 0 where it gives neither;
//   the change: the old size, the new size, F (the first byte that
//   differs), the checksum of the file's first F bytes, the count of old
//   bytes and the count of new bytes that follow;
//   the old bytes from F, then the new bytes from F: each to its text's
//   end, or, where the sizes are equal, to the last byte that differs;
//   the checksum of all that comes before it.
// A checksum is taken over 8-byte little-endian words, the last of them
// the bytes left over and one byte 0x80, zeros after it: from 0, each word
// is xored in, the sum multiplied by 0x9E3779B97F4A7C15 and its high 32
// bits xored into its low ones (modulo 2^64).
//
// The rule. A journal that is not whole (cut while it was written, before
// the file changed) is removed. A whole one is put back only where
//   - the file's inode, owner, mode, and birth time or generation are the
//     ones it names (not the device number, which a restart may change);
//   - the file's first F bytes have the checksum it names;
//   - where the sizes differ, the file's size lies from the smaller of the
//     two to the larger (a shrinking change leaves the new size, its undo
//     grows the file back), and each of its bytes from F on is the old byte
//     there, the new one, or, past the smaller size, a zero (a size that
//     reached the disk before its data);
//   - where they are equal, the file holds the stretch, and each byte of it
//     is the old byte or the new one: the bytes after it and the size are
//     not looked at, and another writer's save there stays.
// Put back, the old bytes go to F and, where the sizes differ, the file is
// cut to the old size. A file that holds the new text whole is put back
// too: the run sets its value again either way.
//
// Without the file's lock (where the file system refuses locks) a live
// journal cannot be told from a crash's: a journal found is left as it is
// and ends the run, and so does one that another run has made first; a run
// that has made its own checks that the file still holds the text it read.
#pragma once

#include <sys/stat.h>

#include <string>

#include "files/file_change.h"

namespace setupvt {

// Where a file's journal goes: the directory that holds the file's own
// name, open (-1 for a file of no name), that directory's path as the run
// reached it ("" or ending in "/"), and the name.
struct JournalPlace {
  int directory = -1;
  std::string directory_path;
  std::string name;
};

class UndoJournal : public ChangeJournal {
 public:
  // The journal of the regular file open at `file`, of `status`, reached by
  // `path` and named in `place`. `lock_error` is 0 where the run holds the
  // file's lock, else the errno with which the system refused it.
  UndoJournal(int file, const struct stat& status, const JournalPlace& place, const std::string& path, int lock_error);

  // Looks for a journal that a run left behind and acts on it by the rule
  // above. Raises EFOpenError on the journal's path for one that is not a
  // regular file of one link, of the file's owner or root, on the file's
  // file system, or that cannot be read, and, without the lock, for any
  // journal at all (with the lock's errno); EFCreateError on the file's
  // path, with `write_error`, where the file could be opened only for
  // reading (not 0); EWriteError where the old bytes cannot be put back
  // (the journal then stays); EFOpenError on the journal's path where it
  // cannot be removed.
  void recover(int write_error);

  // Without the lock, raises EFOpenError on the journal's path, with the
  // lock's errno, where another run's journal stands or the file no longer
  // holds the change's old text.
  bool keep(const Change& change) override;
  bool drop() override;

 private:
  bool remove_journal();

  int file_;
  struct stat status_;
  int directory_;
  std::string name_;          // the journal's, in the directory
  std::string path_;          // the file's, for reports
  std::string journal_path_;  // the journal's, for reports
  int lock_error_;
};

}  // namespace setupvt
