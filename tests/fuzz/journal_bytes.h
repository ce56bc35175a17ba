// Undo journals made byte by byte, for the tests and the fuzz target that
// hand the program journals of their own making: ones a run would leave,
// ones made for another file, forged ones. The layout is the one
// files/undo_journal.h gives, written out here again from its description:
// "VTJOURN2", then twelve numbers of 8 bytes, little-endian (the file's
// inode, owner, mode, the kind of what tells it from a namesake and two
// numbers of it; the old size, the new size, F, the checksum of the file's
// first F bytes, the count of old bytes and of new bytes), the old bytes,
// the new bytes, and the checksum of everything before it.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

inline constexpr std::string_view kJournalMagic = "VTJOURN2";
inline constexpr std::size_t kJournalNumber = 8;
inline constexpr std::size_t kJournalNumbers = 12;
inline constexpr std::size_t kJournalHeader = kJournalMagic.size() + kJournalNumbers * kJournalNumber;
inline constexpr std::size_t kJournalTrailer = kJournalNumber;

// The checksum of `bytes`: 8-byte little-endian words, the last of them
// the bytes left over and 0x80, zeros after it; from 0, each word xored in,
// the sum multiplied by 0x9E3779B97F4A7C15 and its high half xored into its
// low half.
inline std::uint64_t journal_checksum(std::string_view bytes) {
  std::string padded(bytes);
  padded += '\x80';
  padded.resize((padded.size() + 7) / 8 * 8, '\0');
  std::uint64_t sum = 0;
  for (std::size_t at = 0; at < padded.size(); at += 8) {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < 8; ++i) word |= std::uint64_t{static_cast<unsigned char>(padded[at + i])} << (8 * i);
    sum = (sum ^ word) * 0x9E3779B97F4A7C15u;
    sum ^= sum >> 32;
  }
  return sum;
}

inline void append_number(std::string& to, std::uint64_t number) {
  for (std::size_t i = 0; i < kJournalNumber; ++i) to += static_cast<char>(number >> (8 * i));
}

// The number at `at` of `bytes`, which holds 8 bytes from there.
inline std::uint64_t number_at(std::string_view bytes, std::size_t at) {
  std::uint64_t number = 0;
  for (std::size_t i = 0; i < kJournalNumber; ++i)
    number |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return number;
}

// What a journal names of its file: its inode, owner and mode, and its
// birth time (kind 1: seconds, nanoseconds), or its generation (kind 2), or
// neither (kind 0).
struct JournalFile {
  std::uint64_t inode = 0, owner = 0, mode = 0, kind = 0, first = 0, second = 0;
};

// That of the file at `path` as it stands, as a run takes it: the birth
// time where statx gives one, else the generation where the file system
// gives one. All zeros where there is no such file.
inline JournalFile journal_file(const std::string& path) {
  JournalFile file;
  struct statx status;
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &status) != 0) return file;
  file.inode = status.stx_ino;
  file.owner = status.stx_uid;
  file.mode = status.stx_mode;
  if ((status.stx_mask & STATX_BTIME) != 0) {
    file.kind = 1;
    file.first = static_cast<std::uint64_t>(status.stx_btime.tv_sec);
    file.second = status.stx_btime.tv_nsec;
    return file;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int generation = 0;
  if (fd >= 0 && ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) {
    file.kind = 2;
    file.first = static_cast<std::uint32_t>(generation);
  }
  if (fd >= 0) close(fd);
  return file;
}

// The numbers and bytes of a journal.
struct JournalRecord {
  JournalFile file;
  std::uint64_t old_size = 0, new_size = 0;
  std::uint64_t first = 0;   // F
  std::uint64_t prefix = 0;  // the checksum of the file's first F bytes
  std::string was, becomes;  // the old bytes from F, the new bytes from F
};

// A whole journal: the magic, the numbers, the bytes, and the checksum of
// all that.
inline std::string journal_bytes(const JournalRecord& record) {
  std::string bytes(kJournalMagic);
  const JournalFile& file = record.file;
  for (const std::uint64_t number :
       {file.inode, file.owner, file.mode, file.kind, file.first, file.second, record.old_size, record.new_size,
        record.first, record.prefix, std::uint64_t{record.was.size()}, std::uint64_t{record.becomes.size()}})
    append_number(bytes, number);
  bytes.append(record.was).append(record.becomes);
  append_number(bytes, journal_checksum(bytes));
  return bytes;
}

// What a run's journal holds for the change of the file `file` from `old`
// to `now`: from the first byte in which they differ, the old bytes and the
// new ones, each to its text's end, or, where the sizes are equal, to the
// last byte that differs.
inline JournalRecord journal_record(const JournalFile& file, std::string_view old, std::string_view now) {
  const std::size_t shorter = std::min(old.size(), now.size());
  std::size_t first = 0;
  while (first < shorter && old[first] == now[first]) ++first;
  std::size_t end = now.size();
  if (old.size() == now.size()) {
    while (end > first && old[end - 1] == now[end - 1]) --end;
  }
  const std::size_t was = old.size() == now.size() ? end - first : old.size() - first;
  const std::size_t becomes = old.size() == now.size() ? end - first : now.size() - first;
  return {file,
          old.size(),
          now.size(),
          first,
          journal_checksum(old.substr(0, first)),
          std::string(old.substr(first, was)),
          std::string(now.substr(first, becomes))};
}

inline std::string journal_for(const JournalFile& file, std::string_view old, std::string_view now) {
  return journal_bytes(journal_record(file, old, now));
}

}  // namespace fuzz
