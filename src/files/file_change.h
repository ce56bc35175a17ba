// Changing a regular file in place from one text to another: the same
// inode, owner, mode and links. Only the bytes from the first that differs
// are written, and a change that fails, by a processor fault too, puts the
// old bytes back. Nothing here knows what the bytes mean.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

// Offsets and sizes of files are 64 bits wide on every build: on i386,
// off_t is 32 bits unless the code is compiled with _FILE_OFFSET_BITS=64,
// and a settings file of 2 GiB or more would not even open.
static_assert(sizeof(off_t) == 8, "file offsets must be 64 bits wide: compile with -D_FILE_OFFSET_BITS=64");

namespace setupvt {

// Where the writes of a change go: the file itself, or, in a test, a
// stand-in whose writes can fail.
class ChangeOutput {
 public:
  virtual ~ChangeOutput() = default;
  // Writes all of `bytes` at `offset`; false when that failed, maybe after
  // some of them went.
  virtual bool write_at(std::string_view bytes, std::uint64_t offset) = 0;
};

// One change of a file in place, from the text `old` to the text `now`,
// as the writer makes it and a journal keeps it. The first `first` bytes
// stay. Where the sizes differ, the old bytes from there to the old end
// become the new ones to the new end; where they are equal, only the
// stretch from `first` to the last byte that differs changes, and `end`
// is where it ends, in both texts.
struct Change {
  std::string_view old, now;
  std::size_t first = 0;
  std::size_t end = 0;  // equal sizes only; else each text's own end

  bool same_size() const { return old.size() == now.size(); }
  // The old bytes that the change overwrites, and the bytes it writes there.
  std::string_view was() const { return old.substr(first, same_size() ? end - first : std::string_view::npos); }
  std::string_view becomes() const { return now.substr(first, same_size() ? end - first : std::string_view::npos); }
};

// Where a change keeps what it does outside the process while it is made,
// so that the next run can undo it after a crash: an undo journal
// (files/undo_journal.h).
class ChangeJournal {
 public:
  virtual ~ChangeJournal() = default;
  // Before the first byte changes. False where no journal could be made:
  // the change goes on without one. May raise instead, before anything
  // changed, where the change must not be made at all.
  virtual bool keep(const Change& change) = 0;
  // The file holds a whole text again, on the disk: the journal goes. False
  // where it stays.
  virtual bool drop() = 0;
};

// Makes the regular file open at `fd` for reading and writing, which holds
// `old`, hold `now`. Let F be the first byte in which they differ:
// - none differs: nothing is written, and the file's modification time is
//   set as a rewrite would set it;
// - the lengths are equal: the bytes from F to the last that differs are
//   written;
// - they are not: the bytes from F to the new end, and the file is cut to
//   the new size when that is smaller.
// Before anything changes, the soft file-size limit must let through the
// furthest byte that the change or its undo can write. No signal but
// SIGKILL, SIGSTOP and the processor faults can end the process between the
// first byte written and the last, or the last one put back
// (base/held_signals.h). Where a `journal` is given and can be made, the
// change and its undo are synced to the disk (fdatasync) before the
// journal goes; where the undo fails, the journal stays. A journal that
// cannot be removed after the change is not left to the next run: the
// change is undone, and fails. A change that fails for want of room (ENOSPC,
// EDQUOT) while a journal is held is undone, the journal removed, and the
// change made once more without one: the journal never costs a change that
// fits the room it needs. The writes go to `output`, or straight to the file
// where it is null. False when the limit is too low (nothing changed) or a
// write failed (the old bytes and size are back, as far as the file takes
// them).
bool change_file(int fd, std::string_view old, std::string_view now, ChangeJournal* journal = nullptr,
                 ChangeOutput* output = nullptr);

// The way back from a change: `saved`, the file's old bytes from `at` on,
// are written there again, and the file is cut to `old_size`. False when a
// write or the cut failed.
bool put_back(int fd, std::uint64_t at, std::string_view saved, std::uint64_t old_size, ChangeOutput* output = nullptr);

}  // namespace setupvt
