// Undo journals made byte by byte, for the tests and the fuzz target that
// hand the program journals of their own making: ones a run would leave,
// ones made for another file, forged ones. The layout is the one
// files/undo_journal.h gives, written out here again from its description:
// "VTJOURN1", then five numbers of 8 bytes, little-endian (the file's
// inode, its old size, F, the checksum of the file's first F bytes, the
// count of saved bytes), the saved bytes, and the checksum of everything
// before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

inline constexpr std::string_view kJournalMagic = "VTJOURN1";
inline constexpr std::size_t kJournalNumber = 8;
inline constexpr std::size_t kJournalHeader = kJournalMagic.size() + 5 * kJournalNumber;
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

struct JournalHeader {
  std::uint64_t inode = 0;
  std::uint64_t old_size = 0;
  std::uint64_t first = 0;   // F
  std::uint64_t prefix = 0;  // the checksum of the file's first F bytes
};

// A whole journal: the magic, `header`, the count of `saved`, `saved`, and
// the checksum of all that.
inline std::string journal_bytes(const JournalHeader& header, std::string_view saved) {
  std::string bytes(kJournalMagic);
  for (const std::uint64_t number : {header.inode, header.old_size, header.first, header.prefix})
    append_number(bytes, number);
  append_number(bytes, saved.size());
  bytes.append(saved);
  append_number(bytes, journal_checksum(bytes));
  return bytes;
}

// The journal that belongs to the file of inode `inode` which holds `now`:
// it puts `saved` back at `first` and cuts the file to the end of them, as
// a run's journal does after a change from `now`'s first `first` bytes
// followed by `saved`.
inline std::string journal_for(std::uint64_t inode, std::string_view now, std::size_t first, std::string_view saved) {
  return journal_bytes({inode, first + saved.size(), first, journal_checksum(now.substr(0, first))}, saved);
}

}  // namespace fuzz
