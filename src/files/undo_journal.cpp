#include "files/undo_journal.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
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

constexpr std::string_view kMagic = "VTJOURN2";
constexpr std::size_t kNumber = 8;
constexpr std::size_t kNumbers = 12;
constexpr std::size_t kHeader = kMagic.size() + kNumbers * kNumber;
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

// Which file a journal is for: the numbers of its header before the
// change's. Two files of the same inode with the same owner and mode are
// told apart by their birth times or, failing those, their generations.
struct FileIdentity {
  std::uint64_t inode = 0, owner = 0, mode = 0;
  std::uint64_t kind = 0;  // 1: a birth time; 2: a generation; 0: neither
  std::uint64_t first = 0, second = 0;

  bool operator==(const FileIdentity& other) const {
    return inode == other.inode && owner == other.owner && mode == other.mode && kind == other.kind &&
           first == other.first && second == other.second;
  }
};

FileIdentity identity_of(int fd, const struct stat& status) {
  FileIdentity identity{static_cast<std::uint64_t>(status.st_ino), static_cast<std::uint64_t>(status.st_uid),
                        static_cast<std::uint64_t>(status.st_mode)};
  struct statx birth;
  int generation = 0;
  if (birth_status(fd, birth) == 0 && (birth.stx_mask & STATX_BTIME) != 0) {
    identity.kind = 1;
    identity.first = static_cast<std::uint64_t>(birth.stx_btime.tv_sec);
    identity.second = birth.stx_btime.tv_nsec;
  } else if (ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) {
    identity.kind = 2;
    identity.first = static_cast<std::uint32_t>(generation);
  }
  return identity;
}

// A journal read whole, its numbers and its bytes.
struct Record {
  FileIdentity file;
  std::uint64_t old_size = 0, new_size = 0, first = 0, prefix = 0;
  std::string_view was, becomes;

  bool same_size() const { return old_size == new_size; }
};

// The journal in `bytes`, where it is whole and its numbers agree with each
// other as a run writes them; nullopt where it is not.
std::optional<Record> whole_record(std::string_view bytes) {
  if (bytes.size() < kHeader + kTrailer || bytes.substr(0, kMagic.size()) != kMagic ||
      number_at(bytes.data() + bytes.size() - kTrailer) !=
          Checksum().take(bytes.substr(0, bytes.size() - kTrailer)).sum()) {
    return std::nullopt;
  }
  std::uint64_t numbers[kNumbers];
  for (std::size_t i = 0; i < kNumbers; ++i) numbers[i] = number_at(bytes.data() + kMagic.size() + i * kNumber);
  Record record;
  record.file = {numbers[0], numbers[1], numbers[2], numbers[3], numbers[4], numbers[5]};
  record.old_size = numbers[6];
  record.new_size = numbers[7];
  record.first = numbers[8];
  record.prefix = numbers[9];
  const std::uint64_t was = numbers[10], becomes = numbers[11];
  const std::uint64_t stored = bytes.size() - kHeader - kTrailer;
  if (was > stored || becomes != stored - was || record.first > std::min(record.old_size, record.new_size)) {
    return std::nullopt;
  }
  const bool agree = record.same_size()
                         ? was == becomes && was <= record.old_size - record.first
                         : was == record.old_size - record.first && becomes == record.new_size - record.first;
  if (!agree) return std::nullopt;
  record.was = bytes.substr(kHeader, static_cast<std::size_t>(was));
  record.becomes = bytes.substr(kHeader + record.was.size(), static_cast<std::size_t>(becomes));
  return record;
}

// Whether the file open at `fd`, `size` bytes long, stands as the change
// that `record` names, or a recovery of it, can have left it (the rule of
// undo_journal.h); its bytes are read through a small buffer.
bool left_by_the_change(const Record& record, int fd, std::uint64_t size) {
  const std::uint64_t smaller = std::min(record.old_size, record.new_size);
  const std::uint64_t larger = std::max(record.old_size, record.new_size);
  if (record.same_size() ? size < record.first + record.was.size() : size < smaller || size > larger) return false;
  const std::uint64_t end = record.same_size() ? record.first + record.was.size() : size;
  const std::unique_ptr<char[]> buffer(new char[kPiece]);
  Checksum prefix;
  for (std::uint64_t at = 0; at < end;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, end - at));
    if (system_calls::read_fully_at(fd, buffer.get(), want, at, Interruption::kNone) != static_cast<ssize_t>(want))
      return false;
    const auto in_prefix =
        static_cast<std::size_t>(std::min<std::uint64_t>(want, record.first - std::min(at, record.first)));
    prefix.take({buffer.get(), in_prefix});
    at += in_prefix;
    for (std::size_t i = in_prefix; i < want; ++i, ++at) {
      const char byte = buffer[i];
      const auto from_first = static_cast<std::size_t>(at - record.first);
      const bool old = from_first < record.was.size() && record.was[from_first] == byte;
      const bool now = from_first < record.becomes.size() && record.becomes[from_first] == byte;
      if (!old && !now && (at < smaller || byte != '\0')) return false;
    }
  }
  return prefix.sum() == record.prefix;
}

// Whether the file open at `fd` holds exactly `text`.
bool holds(int fd, std::string_view text) {
  struct stat status;
  if (fstat(fd, &status) != 0 || static_cast<std::uint64_t>(status.st_size) != text.size()) return false;
  const std::unique_ptr<char[]> buffer(new char[kPiece]);
  for (std::size_t at = 0; at < text.size(); at += kPiece) {
    const std::size_t want = std::min(kPiece, text.size() - at);
    if (system_calls::read_fully_at(fd, buffer.get(), want, at, Interruption::kNone) != static_cast<ssize_t>(want) ||
        std::memcmp(buffer.get(), text.data() + at, want) != 0) {
      return false;
    }
  }
  return true;
}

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

}  // namespace

UndoJournal::UndoJournal(int file, const struct stat& status, const JournalPlace& place, const std::string& path,
                         int lock_error)
    : file_(file),
      status_(status),
      directory_(place.directory),
      name_(place.name + "-journal"),
      path_(path),
      journal_path_(place.directory_path + name_),
      lock_error_(lock_error) {}

void UndoJournal::recover(int write_error) {
  if (directory_ < 0) return;  // a file of no name
  struct stat journal;
  if (status_by_name(directory_, name_, journal) != 0) {
    if (errno == ENOENT) return;
    raise_open_error(journal_path_, errno, position_here());
  }
  if (write_error != 0) raise_create_error(path_, write_error, position_here());
  // Without the lock, the journal may be that of a run at work now.
  if (lock_error_ != 0) raise_open_error(journal_path_, lock_error_, position_here());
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

  const std::optional<Record> record = whole_record({bytes.get(), size});
  const bool applies = record && record->file == identity_of(file_, file) &&
                       left_by_the_change(*record, file_, static_cast<std::uint64_t>(file.st_size));
  const HeldSignals held;
  if (applies) {
    const std::uint64_t size_after = record->same_size() ? static_cast<std::uint64_t>(file.st_size) : record->old_size;
    if (!put_back(file_, record->first, record->was, size_after) || fdatasync(file_) != 0) {
      raise_write_error(position_here());
    }
  }
  // Once put back, a journal that stayed would be put back again by the
  // next run, over whatever the file holds then.
  if (!remove_journal()) raise_open_error(journal_path_, errno, position_here());
}

bool UndoJournal::keep(const Change& change) {
  if (directory_ < 0 || status_.st_nlink != 1) return false;  // no one name to keep it beside
  const FileDescriptor made(
      open_by_name(directory_, name_, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (!made && lock_error_ != 0 && errno == EEXIST) raise_open_error(journal_path_, lock_error_, position_here());
  if (!made) return false;
  // A journal that the next run would refuse is none: one beside a link to
  // a file on another file system, or the user's beside another's file.
  struct stat journal;
  if (fstat(made.get(), &journal) != 0 || refusal(journal, status_) != 0) {
    remove_journal();
    return false;
  }
  // Without the lock, another run may have changed the file since this one
  // read it; from now on, any other finds this journal and stops.
  if (lock_error_ != 0 && !holds(file_, change.old)) {
    remove_journal();
    raise_open_error(journal_path_, lock_error_, position_here());
  }

  const FileIdentity file = identity_of(file_, status_);
  const std::string_view was = change.was(), becomes = change.becomes();
  char header[kHeader];
  std::memcpy(header, kMagic.data(), kMagic.size());
  char* at = header + kMagic.size();
  for (const std::uint64_t number :
       {file.inode, file.owner, file.mode, file.kind, file.first, file.second, std::uint64_t{change.old.size()},
        std::uint64_t{change.now.size()}, std::uint64_t{change.first},
        Checksum().take(change.old.substr(0, change.first)).sum(), std::uint64_t{was.size()},
        std::uint64_t{becomes.size()}}) {
    put_number(at, number);
    at += kNumber;
  }
  char trailer[kTrailer];
  put_number(trailer, Checksum().take({header, kHeader}).take(was).take(becomes).sum());
  const int fd = made.get();
  if (system_calls::write_fully(fd, {header, kHeader}, Interruption::kNone) &&
      system_calls::write_fully(fd, was, Interruption::kNone) &&
      system_calls::write_fully(fd, becomes, Interruption::kNone) &&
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
