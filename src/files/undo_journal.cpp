#include "files/undo_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "base/file_descriptor.h"
#include "base/held_signals.h"
#include "base/out_of_memory.h"
#include "base/system_calls.h"
#include "files/path_access.h"
#include "files/settings_errors.h"

namespace setupvt {
namespace {

using system_calls::Interruption;

constexpr std::string_view kMagic = "VTJOURN1";
constexpr std::size_t kNumber = 8;
// The magic and five numbers: inode, old size, F, the checksum of the first
// F bytes, the count of saved bytes.
constexpr std::size_t kHeader = kMagic.size() + 5 * kNumber;
constexpr std::size_t kTrailer = kNumber;
constexpr std::size_t kPiece = 64 * 1024;

void put_number(char* at, std::uint64_t number) {
  for (std::size_t i = 0; i < kNumber; ++i) at[i] = static_cast<char>(number >> (8 * i));
}
std::uint64_t number_at(const char* at) {
  std::uint64_t number = 0;
  for (std::size_t i = 0; i < kNumber; ++i) number |= std::uint64_t{static_cast<unsigned char>(at[i])} << (8 * i);
  return number;
}

// The checksum of bytes taken in pieces of any size. Each word of 8 bytes
// (a number, as above) goes into the sum by xor, a multiplication and a
// fold of the high half into the low: each step can be undone, so that a
// change in any one word changes the sum. The bytes after the last whole
// word, then one byte 0x80, make a last word: no two lengths sum alike.
// A word at a time, not a byte: 18 ms for 100 MB against 93 ms, about a
// fifth of a first run's journal on such a file.
class Checksum {
 public:
  Checksum& take(std::string_view bytes) {
    while (!bytes.empty()) {
      if (held_ == 0 && bytes.size() >= kNumber) {
        mix(number_at(bytes.data()));
        bytes.remove_prefix(kNumber);
        continue;
      }
      word_ |= std::uint64_t{static_cast<unsigned char>(bytes.front())} << (8 * held_);
      bytes.remove_prefix(1);
      if (++held_ == kNumber) mix(std::exchange(word_, 0));
    }
    return *this;
  }

  std::uint64_t sum() const {
    Checksum last = *this;
    last.take("\x80");
    if (last.held_ != 0) last.mix(last.word_);
    return last.sum_;
  }

 private:
  void mix(std::uint64_t word) {
    sum_ = (sum_ ^ word) * 0x9E3779B97F4A7C15u;
    sum_ ^= sum_ >> 32;
    held_ = 0;
  }

  std::uint64_t sum_ = 0;
  std::uint64_t word_ = 0;
  std::size_t held_ = 0;  // bytes in word_
};

struct Header {
  std::uint64_t inode, old_size, first, prefix, saved;
};

// The errno a journal is refused with where no run can have made it for
// the file `file`; 0 where one may have. A run makes no journal that this
// refuses.
int refusal(const struct stat& journal, const struct stat& file) {
  if (S_ISLNK(journal.st_mode)) return ELOOP;
  if (S_ISDIR(journal.st_mode)) return EISDIR;
  if (!S_ISREG(journal.st_mode) || journal.st_nlink != 1) return EACCES;
  if (journal.st_uid != file.st_uid && journal.st_uid != 0) return EACCES;
  if (journal.st_dev != file.st_dev) return EXDEV;
  return 0;
}

// The checksum of the first `size` bytes of the file open at `fd`, read
// through a small buffer; false when they cannot all be read.
bool prefix_checksum(int fd, std::uint64_t size, std::uint64_t& sum) {
  const std::unique_ptr<char[]> buffer(new char[kPiece]);
  Checksum prefix;
  for (std::uint64_t at = 0; at < size;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - at));
    if (system_calls::read_fully_at(fd, buffer.get(), want, at, Interruption::kNone) != static_cast<ssize_t>(want))
      return false;
    prefix.take({buffer.get(), want});
    at += want;
  }
  sum = prefix.sum();
  return true;
}

}  // namespace

UndoJournal::UndoJournal(int file, const struct stat& status, int directory, const std::string& path)
    : file_(file),
      status_(status),
      directory_(directory),
      path_(path),
      name_(path.substr(path.rfind('/') + 1) + "-journal"),
      journal_path_(path + "-journal") {}

void UndoJournal::recover(int write_error) {
  struct stat journal;
  if (status_by_name(directory_, name_, journal) != 0) {
    if (errno == ENOENT) return;
    raise_open_error(journal_path_, errno, position_here());
  }
  if (write_error != 0) raise_create_error(path_, write_error, position_here());
  const struct stat& file = status_;
  if (const int error = refusal(journal, file)) raise_open_error(journal_path_, error, position_here());

  const FileDescriptor opened(open_by_name(directory_, name_, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
  if (!opened) raise_open_error(journal_path_, errno, position_here());
  struct stat read_from;
  if (fstat(opened.get(), &read_from) != 0) raise_read_error(position_here());
  if (!same_file(read_from, journal)) raise_open_error(journal_path_, EAGAIN, position_here());
  const std::size_t size = memory_size(static_cast<std::uint64_t>(read_from.st_size));
  const std::unique_ptr<char[]> bytes(new char[size]);
  if (system_calls::read_fully(opened.get(), bytes.get(), size, Interruption::kNone) != static_cast<ssize_t>(size))
    raise_read_error(position_here());

  // Cut short while it was written, before the file changed; or made for
  // another file: it cannot apply.
  const std::string_view text(bytes.get(), size);
  Header header{};
  bool applies = size >= kHeader + kTrailer && text.substr(0, kMagic.size()) == kMagic &&
                 number_at(bytes.get() + size - kTrailer) == Checksum().take(text.substr(0, size - kTrailer)).sum();
  if (applies) {
    const char* at = bytes.get() + kMagic.size();
    header = {number_at(at), number_at(at + kNumber), number_at(at + 2 * kNumber), number_at(at + 3 * kNumber),
              number_at(at + 4 * kNumber)};
    std::uint64_t prefix = 0;
    // The saved bytes run to the old end where the size changed; where it
    // did not, the file still has that size.
    const auto file_size = static_cast<std::uint64_t>(file.st_size);
    applies = header.saved == size - kHeader - kTrailer && header.inode == file.st_ino && header.first <= file_size &&
              header.saved <= header.old_size && header.first <= header.old_size - header.saved &&
              (header.old_size == header.first + header.saved || header.old_size == file_size) &&
              prefix_checksum(file_, header.first, prefix) && prefix == header.prefix;
  }
  const HeldSignals held;
  if (applies) {
    const std::string_view saved = text.substr(kHeader, static_cast<std::size_t>(header.saved));
    if (!put_back(file_, header.first, saved, header.old_size) || fdatasync(file_) != 0) {
      raise_write_error(position_here());
    }
  }
  // Once put back, a journal that stayed would be put back again by the
  // next run, over whatever the file holds then.
  if (!remove_journal()) raise_open_error(journal_path_, errno, position_here());
}

bool UndoJournal::keep(std::string_view old, std::size_t first, std::size_t saved) {
  const FileDescriptor made(
      open_by_name(directory_, name_, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (!made) return false;
  // A journal that the next run would refuse is none: one beside a link to
  // a file on another file system, or the user's beside another's file.
  struct stat journal;
  if (fstat(made.get(), &journal) != 0 || refusal(journal, status_) != 0) {
    remove_journal();
    return false;
  }
  char header[kHeader];
  std::memcpy(header, kMagic.data(), kMagic.size());
  char* at = header + kMagic.size();
  for (const std::uint64_t number :
       {static_cast<std::uint64_t>(status_.st_ino), std::uint64_t{old.size()}, std::uint64_t{first},
        Checksum().take(old.substr(0, first)).sum(), std::uint64_t{saved}}) {
    put_number(at, number);
    at += kNumber;
  }
  const std::string_view old_bytes = old.substr(first, saved);
  char trailer[kTrailer];
  put_number(trailer, Checksum().take({header, kHeader}).take(old_bytes).sum());
  const int fd = made.get();
  if (system_calls::write_fully(fd, {header, kHeader}, Interruption::kNone) &&
      system_calls::write_fully(fd, old_bytes, Interruption::kNone) &&
      system_calls::write_fully(fd, {trailer, kTrailer}, Interruption::kNone) && fsync(fd) == 0 &&
      fsync(directory_) == 0) {
    return true;
  }
  remove_journal();
  return false;
}

bool UndoJournal::drop() { return remove_journal(); }

bool UndoJournal::remove_journal() { return remove_by_name(directory_, name_) == 0 && fsync(directory_) == 0; }

}  // namespace setupvt
