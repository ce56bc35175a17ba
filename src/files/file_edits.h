// Changing a regular file in place by edits: each replaces the bytes at an
// offset with others, and the edits of one change come in file order. The
// file ends up holding its old bytes with the edits applied; only the bytes
// that differ are written, and a change that fails, by a processor fault
// too, is undone. Nothing here knows what the bytes mean.
//
// - Before anything changes, the edits are run through once to learn what
//   they come to: the new size, how far a write can reach, whether any byte
//   differs at all. A change that differs nowhere writes nothing and only
//   sets the file's modification time; otherwise the soft file-size limit
//   must let through the furthest byte the change or its undo can write.
// - The new bytes are written at rising offsets from the first byte that
//   differs: where the lengths are equal, only the bytes that differ; where
//   they are not, everything from there to the new end, the rest of the
//   file moving through a small buffer.
// - Every old byte is in one of these places all the time: in the file, at
//   its old offset or where it moved to; in memory, as the caller's copy of
//   the whole file or the writer's of the bytes it is about to write over.
//   So a failure midway can put them all back, and the undo allocates
//   nothing.
// - No signal but SIGKILL, SIGSTOP and the processor faults can end the
//   process between the first byte that changes and the last, or the last
//   one put back (base/held_signals.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

// Offsets and sizes of files are 64 bits wide on every build: on i386,
// off_t is 32 bits unless the code is compiled with _FILE_OFFSET_BITS=64,
// and a settings file of 2 GiB or more would not even open.
static_assert(sizeof(off_t) == 8, "file offsets must be 64 bits wide: compile with -D_FILE_OFFSET_BITS=64");

namespace setupvt {

// The `removed` bytes at `at` become `inserted`.
struct Edit {
  std::uint64_t at;
  std::uint64_t removed;
  std::string_view inserted;
};

// Takes edits one by one, in file order: each starts at or after the end of
// the one before.
class EditSink {
 public:
  virtual ~EditSink() = default;
  // False stops the edits.
  virtual bool take(const Edit& edit) = 0;
};

// The edits of one change: each run hands them all to the sink, the same
// every time. Their `inserted` bytes need last only until the sink's take()
// returns.
class EditSource {
 public:
  virtual ~EditSource() = default;
  // False when the sink stopped them.
  virtual bool run(EditSink& sink) const = 0;
};

// Where the writes of a change go: the file itself, or, in a test, a
// stand-in whose writes can fail.
class EditOutput {
 public:
  virtual ~EditOutput() = default;
  // Writes all of `bytes` at `offset`; false when that failed, maybe after
  // some of them went.
  virtual bool write_at(std::string_view bytes, std::uint64_t offset) = 0;
};

// What the edits of a change come to, known before they are made.
struct EditOutline {
  std::uint64_t new_size = 0;
  std::uint64_t reach = 0;  // the end of the last edit: where lengths stay, no write goes further
  bool differs = false;     // an edit changes its bytes
};

enum class EditResult {
  kDone,      // the file holds the new bytes (or held them already)
  kTooLarge,  // the file-size limit is lower than the change reaches; nothing changed
  kFailed,    // a read or write failed; the old bytes and length are back
};

// Makes the regular file open at `fd` for reading and writing, which holds
// `old_size` bytes, hold them with the edits of `source` applied. `old`
// holds all of the old bytes where the caller has them, and is empty
// otherwise (the bytes are then read from the file). The writes go to
// `output`, or straight to the file where it is null. The file is not
// closed.
//
// Where the caller has the old bytes and knows what the edits come to, it
// may say so in `outline`: they are then not run through once first. A
// change that does not come to that new size is undone.
EditResult edit_file(int fd, std::uint64_t old_size, std::string_view old, const EditSource& source,
                     EditOutput* output = nullptr, const EditOutline* outline = nullptr);

// For a device, FIFO or socket, which holds no bytes to change: `old` with
// the edits of `source` applied, written out whole, each write an
// interruption point. False with errno when a write fails.
bool write_edited(int fd, std::string_view old, const EditSource& source);

}  // namespace setupvt
