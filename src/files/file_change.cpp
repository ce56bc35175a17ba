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
  const std::size_t first = first_difference(old, now);
  if (first == old.size() && old.size() == now.size()) {
    touch(fd);
    return true;
  }
  // What is written: from the first byte that differs to the last where the
  // lengths are equal, else to the new end. What the undo writes: the old
  // bytes over the same stretch, or to the old end.
  const bool same_size = old.size() == now.size();
  std::size_t end = now.size();
  while (same_size && old[end - 1] == now[end - 1]) --end;
  const std::string_view saved = old.substr(first, same_size ? end - first : std::string_view::npos);
  if (!within_size_limit(same_size ? end : std::max(old.size(), now.size()))) return false;

  // From the journal's making to its removal, or the first byte written to
  // the last, or the last one put back.
  const HeldSignals held;
  const bool journaled = journal != nullptr && journal->keep(old, first, saved.size());
  const auto synced = [&] { return !journaled || fdatasync(fd) == 0; };
  const auto undo = [&] {
    if (put_back(fd, first, saved, old.size(), output) && synced() && journaled) journal->drop();
  };
  const OnError undo_on_fault(undo);
  if (write_at(fd, now.substr(first, end - first), first, output) &&
      (now.size() >= old.size() || ftruncate(fd, static_cast<off_t>(now.size())) == 0) && synced() &&
      (!journaled || journal->drop())) {
    return true;
  }
  undo();
  return false;
}

bool put_back(int fd, std::uint64_t at, std::string_view saved, std::uint64_t old_size, ChangeOutput* output) {
  const bool written = write_at(fd, saved, at, output);
  return ftruncate(fd, static_cast<off_t>(old_size)) == 0 && written;
}

}  // namespace setupvt
