#include "files/file_change.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/error_boundary.h"
#include "base/held_signals.h"
#include "base/system_calls.h"

namespace setupvt {
namespace {

using system_calls::Interruption;

bool write_at(int fd, std::string_view bytes, std::uint64_t offset, ChangeOutput* output) {
  if (output != nullptr) return output->write_at(bytes, offset);
  return system_calls::write_fully_at(fd, bytes, offset, Interruption::kNone);
}

// True when the soft file-size limit lets a file reach `end`.
bool within_size_limit(std::uint64_t end) {
  struct rlimit limit;
  return getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || end <= limit.rlim_cur;
}

// The modification time set as a rewrite would set it. A writer who does
// not own the file may only set both times to now. A failure changes
// nothing that matters.
void touch(int fd) {
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  if (futimens(fd, times) != 0 && errno == EPERM) static_cast<void>(futimens(fd, nullptr));
}

// Where `a` and `b` first differ, or the shorter one's size. Compared a
// block at a time with memcmp first, which takes many bytes at once: a
// second run on 100 MB spends 0.12 s in the program instead of 0.15 s, and
// the writer's test on texts of 4 GiB takes seconds instead of a minute.
std::size_t first_difference(std::string_view a, std::string_view b) {
  constexpr std::size_t kBlock = 4096;
  const std::size_t size = std::min(a.size(), b.size());
  std::size_t at = 0;
  while (at + kBlock <= size && std::memcmp(a.data() + at, b.data() + at, kBlock) == 0) at += kBlock;
  while (at < size && a[at] == b[at]) ++at;
  return at;
}

}  // namespace

bool change_file(int fd, std::string_view old, std::string_view now, ChangeJournal* journal, ChangeOutput* output) {
  Change change{old, now, first_difference(old, now), 0};
  if (change.first == old.size() && change.same_size()) {
    touch(fd);
    return true;
  }
  // Where the sizes are equal, what is written, and what the undo writes,
  // ends at the last byte that differs.
  if (change.same_size()) {
    change.end = now.size();
    while (old[change.end - 1] == now[change.end - 1]) --change.end;
  }
  const std::string_view becomes = change.becomes();
  if (!within_size_limit(change.same_size() ? change.end : std::max(old.size(), now.size()))) return false;

  // From the journal's making to its removal, or the first byte written to
  // the last, or the last one put back.
  const HeldSignals held;
  bool journaled = journal != nullptr && journal->keep(change);
  const auto synced = [&] { return !journaled || fdatasync(fd) == 0; };
  // True once the old bytes are back and no journal is left.
  const auto undo = [&] {
    return put_back(fd, change.first, change.was(), old.size(), output) && synced() && (!journaled || journal->drop());
  };
  const OnError undo_on_fault([&] { undo(); });
  for (;;) {
    if (write_at(fd, becomes, change.first, output) &&
        (now.size() >= old.size() || ftruncate(fd, static_cast<off_t>(now.size())) == 0) && synced() &&
        (!journaled || journal->drop())) {
      return true;
    }
    // The journal's blocks may be the room that the change lacked. Undone
    // and tried once more without it, rather than reserved beforehand
    // (fallocate), which not every file system offers and every change
    // would pay for.
    const bool no_room = errno == ENOSPC || errno == EDQUOT;
    if (!undo() || !journaled || !no_room) return false;
    journaled = false;
  }
}

bool put_back(int fd, std::uint64_t at, std::string_view saved, std::uint64_t old_size, ChangeOutput* output) {
  const bool written = write_at(fd, saved, at, output);
  return ftruncate(fd, static_cast<off_t>(old_size)) == 0 && written;
}

}  // namespace setupvt
