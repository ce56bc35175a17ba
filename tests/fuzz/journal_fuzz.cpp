// Fuzzes the reading of an undo journal: the settings step finds
// Vorlanta.ini-journal beside the settings file, in a directory on the disk
// (made once per process), and puts back what it holds or removes it.
//
// The input: byte 0 holds flags; bytes 1 and 2 the length n of the
// content, little-endian, cut to what follows; the n bytes after them are
// the settings file's content, the rest is the journal. The flags make the
// journal near-valid, so that the paths behind its checksum are reached;
// where any of the first three is set, the journal is read as a header
// (padded with zeros to its size) followed by the saved bytes, and:
//   0x01  the magic is made right and the checksum of it all appended;
//   0x02  the inode is made the file's;
//   0x04  F is taken within the content, the checksum of the content's
//         first F bytes and the count of saved bytes are made right, and
//         the old size is made the end of the saved bytes or, where that
//         is within the content, the content's size.
//   0x08  the step goes on to its end; else it stops at its interruption
//         point, where the file holds what the recovery left.
// The file-size limit is 1 MiB (with SIGXFSZ ignored, as the program does),
// so that a journal that names a larger old size is one the file cannot
// take.
//
// Beyond what the sanitizers catch, each input must hold, by the format of
// the journal: one whose magic, count and checksum are right, that names
// the file's inode, an F within the file and the old size, an old size that
// is the end of the saved bytes (the size changed) or the file's own (it
// did not), and the checksum of the file's first F bytes, applies; any other is removed and the file
// keeps its content. One that applies is removed, and the file holds the
// content with the saved bytes written at F and cut (or grown with zeros)
// to the old size; where those reach past the limit, the step raises
// EWriteError, the journal stays as it was and the file's first F bytes
// too. Going on, the step writes the settings model's text of what the
// recovery left (settings_model.h), and leaves no journal.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "broken_invariant.h"
#include "files/settings_file.h"
#include "journal_bytes.h"
#include "settings_model.h"

namespace {

constexpr std::uint64_t kSizeLimit = 1 << 20;
constexpr unsigned kFixMagicAndChecksum = 0x01;
constexpr unsigned kFixInode = 0x02;
constexpr unsigned kFixNumbers = 0x04;
constexpr unsigned kGoOn = 0x08;

[[noreturn]] void system_failed(const char* what) {
  std::perror(what);
  std::abort();
}

// The directory of the settings file and its journal, removed when the
// process ends or an invariant breaks.
class Place {
 public:
  Place() {
    char name[] = "/tmp/journal_fuzz-XXXXXX";
    if (mkdtemp(name) == nullptr) system_failed("mkdtemp");
    directory_ = name;
    file_ = directory_ + "/Vorlanta.ini";
    journal_ = file_ + "-journal";
    const struct rlimit limit = {kSizeLimit, kSizeLimit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) system_failed("setrlimit");
    signal(SIGXFSZ, SIG_IGN);
  }
  ~Place() { remove(); }
  void remove() const {
    unlink(journal_.c_str());
    unlink(file_.c_str());
    rmdir(directory_.c_str());
  }
  const std::string& file() const { return file_; }
  const std::string& journal() const { return journal_; }

 private:
  std::string directory_, file_, journal_;
};

const Place& place() {
  static const Place made;
  return made;
}

[[noreturn]] void fail(const char* what, std::string_view expected, std::string_view got) {
  place().remove();
  fuzz::broken("journal_fuzz", what, expected, got);
}

void expect_equal(const char* what, std::string_view expected, std::string_view got) {
  if (expected != got) fail(what, expected, got);
}

// Writes `bytes` over the file at `path`, its inode kept; returns that.
ino_t put(const std::string& path, std::string_view bytes, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  struct stat status;
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      fstat(fd, &status) != 0 || close(fd) != 0) {
    system_failed(path.c_str());
  }
  return status.st_ino;
}

// The whole file at `path` in `bytes`; false where there is none.
bool get(const std::string& path, std::string& bytes) {
  bytes.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    system_failed(path.c_str());
  }
  char block[65536];
  for (ssize_t got; (got = read(fd, block, sizeof block)) != 0;) {
    if (got < 0) system_failed(path.c_str());
    bytes.append(block, static_cast<std::size_t>(got));
  }
  close(fd);
  return true;
}

// The five numbers of the header that starts `bytes`: inode, old size, F,
// the checksum of the first F bytes, the count of saved bytes.
struct Numbers {
  std::uint64_t inode, old_size, first, prefix, count;
};
Numbers numbers_of(std::string_view bytes) {
  const auto at = [&](std::size_t i) {
    return fuzz::number_at(bytes, fuzz::kJournalMagic.size() + i * fuzz::kJournalNumber);
  };
  return {at(0), at(1), at(2), at(3), at(4)};
}

// The journal the flags make of `given`, for a file of inode `inode` that
// holds `content`.
std::string near_valid(unsigned flags, std::string given, ino_t inode, std::string_view content) {
  if ((flags & (kFixMagicAndChecksum | kFixInode | kFixNumbers)) == 0) return given;
  if (given.size() < fuzz::kJournalHeader) given.resize(fuzz::kJournalHeader, '\0');
  const std::string_view saved = std::string_view(given).substr(fuzz::kJournalHeader);
  std::string journal = given.substr(0, fuzz::kJournalMagic.size());
  if (flags & kFixMagicAndChecksum) journal = fuzz::kJournalMagic;
  Numbers numbers = numbers_of(given);
  if (flags & kFixInode) numbers.inode = inode;
  if (flags & kFixNumbers) {
    numbers.first %= content.size() + 1;
    // The old end right after the saved bytes, or the file's own size.
    const std::uint64_t end = numbers.first + saved.size();
    numbers.old_size = (numbers.old_size & 1) != 0 && content.size() >= end ? content.size() : end;
    numbers.prefix = fuzz::journal_checksum(content.substr(0, numbers.first));
    numbers.count = saved.size();
  }
  for (const std::uint64_t number : {numbers.inode, numbers.old_size, numbers.first, numbers.prefix, numbers.count})
    fuzz::append_number(journal, number);
  journal.append(saved);
  if (flags & kFixMagicAndChecksum) fuzz::append_number(journal, fuzz::journal_checksum(journal));
  return journal;
}

// What the recovery must do with `journal` beside a file of inode `inode`
// that holds `content`.
struct Verdict {
  bool applies = false;
  bool fits = true;  // within the file-size limit
  std::uint64_t first = 0;
  std::string restored;  // what the file holds after it
};

Verdict judge(std::string_view journal, ino_t inode, std::string_view content) {
  Verdict verdict;
  verdict.restored = std::string(content);
  const std::size_t size = journal.size();
  if (size < fuzz::kJournalHeader + fuzz::kJournalTrailer ||
      journal.substr(0, fuzz::kJournalMagic.size()) != fuzz::kJournalMagic ||
      fuzz::number_at(journal, size - fuzz::kJournalTrailer) !=
          fuzz::journal_checksum(journal.substr(0, size - fuzz::kJournalTrailer))) {
    return verdict;
  }
  const auto [named_inode, old_size, first, prefix, count] = numbers_of(journal);
  if (count != size - fuzz::kJournalHeader - fuzz::kJournalTrailer || named_inode != inode || first > content.size() ||
      count > old_size || first > old_size - count || (old_size != first + count && old_size != content.size()) ||
      prefix != fuzz::journal_checksum(content.substr(0, first))) {
    return verdict;
  }
  verdict.applies = true;
  verdict.first = first;
  const std::string_view saved = journal.substr(fuzz::kJournalHeader, count);
  verdict.fits = first + count <= kSizeLimit && old_size <= kSizeLimit;
  if (!verdict.fits) return verdict;
  std::string& restored = verdict.restored;
  if (restored.size() < first + count) restored.resize(first + count);
  restored.replace(first, count, saved);
  restored.resize(old_size, '\0');
  return verdict;
}

// Thrown by the interruption point to stop the step there.
struct Stopped {};
void stop() { throw Stopped(); }
void go_on() {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const unsigned flags = data[0];
  const std::size_t content_size = std::min<std::size_t>(data[1] | std::size_t{data[2]} << 8, size - 3);
  const std::string content(reinterpret_cast<const char*>(data) + 3, content_size);
  const std::string given(reinterpret_cast<const char*>(data) + 3 + content_size, size - 3 - content_size);

  const ino_t inode = put(place().file(), content, 0644);
  const std::string journal = near_valid(flags, given, inode, content);
  put(place().journal(), journal, 0600);
  const Verdict verdict = judge(journal, inode, content);

  std::string error;
  try {
    setupvt::set_value(place().file(), {"Options", "ResbindLocation", "/opt/kylix3/bin/resbind"},
                       flags & kGoOn ? go_on : stop);
  } catch (const setupvt::Exception& raised) {
    setupvt::take_up_error();
    error = raised.class_name();
  } catch (const Stopped&) {
  }
  std::string file, left;
  if (!get(place().file(), file)) fail("the settings file is gone", content, "");
  const bool journal_left = get(place().journal(), left);

  if (verdict.applies && !verdict.fits) {
    expect_equal("a journal the file cannot take raises EWriteError", "EWriteError", error);
    if (!journal_left) fail("a journal that could not be put back is removed", journal, "");
    expect_equal("a journal that could not be put back stays as it was", journal, left);
    expect_equal("the bytes before F stay", content.substr(0, verdict.first), file.substr(0, verdict.first));
    return 0;
  }
  expect_equal("the step raises nothing", "", error);
  if (journal_left) fail(verdict.applies ? "a journal put back stays" : "a journal that cannot apply stays", "", left);
  if (flags & kGoOn) {
    std::vector<model::Section> sections = model::load(verdict.restored);
    model::set(sections, "Options", "ResbindLocation", "/opt/kylix3/bin/resbind");
    expect_equal("the step writes the text of what the recovery left", model::text_of(sections), file);
  } else if (verdict.applies) {
    expect_equal("the file holds what the journal puts back", verdict.restored, file);
  } else {
    expect_equal("a journal that cannot apply leaves the content", content, file);
  }
  return 0;
}
