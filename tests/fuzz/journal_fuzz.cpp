// Fuzzes the reading of an undo journal: the settings step finds
// Vorlanta.ini-journal beside the settings file, in a directory on the disk
// (made once per process), and puts back what it holds or removes it.
//
// The input: byte 0 holds flags; bytes 1 and 2 the length n of the
// content, little-endian, taken modulo 1025 and cut to what follows; the n
// bytes after them are the settings file's content, the rest is the
// journal. The flags make the journal near-valid, so that the paths behind
// its checksum are reached; where any of the first three is set, the
// journal is read as a header (padded with zeros to its size) followed by
// its old and new bytes, and:
//   0x01  the magic is made right and the checksum of it all appended;
//   0x02  the file's inode, owner, mode and birth time are made the file's;
//   0x04  the numbers are made to agree: F taken within the content, the
//         bytes after the header split into old and new ones, the sizes
//         made their ends (or, where bit 0 of the old size says so, both
//         the same, the bytes split in halves), the checksum of the
//         content's first F bytes made right;
//   0x10  with 0x04, the content from F is laid out as a state the change
//         can have left: each byte the old one, the new one or, past the
//         smaller size, a zero, as the content's own bytes choose, its size
//         between the two;
//   0x08  the step goes on to its end; else it stops at its interruption
//         point, where the file holds what the recovery left.
// The file-size limit is 2 KiB (with SIGXFSZ ignored, as the program does)
// while the journal is looked at, so that a journal whose old bytes reach
// past it is one the file cannot take; none from the interruption point on.
//
// Beyond what the sanitizers catch, each input must hold, by the rule of
// the journal written out again below from its description in
// files/undo_journal.h: a journal that is whole, whose numbers agree, that
// names the file as it stands and whose change can have left the file's
// content is put back: the old bytes at F and, where the sizes differ, the
// file cut (or grown with zeros) to the old size; and removed. Any other is
// removed, and the file keeps its content. Where the old bytes reach past
// the limit, the step raises EWriteError, the journal stays as it was and
// the file's first F bytes too. Going on, the step writes the settings
// model's text of what the recovery left (harness/settings_model.h), and leaves no
// journal.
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
#include "harness/settings_model.h"
#include "journal_bytes.h"

namespace {

constexpr std::uint64_t kSizeLimit = 2048;
constexpr std::size_t kMostContent = 1024;
constexpr unsigned kFixMagicAndChecksum = 0x01;
constexpr unsigned kFixFile = 0x02;
constexpr unsigned kFixNumbers = 0x04;
constexpr unsigned kGoOn = 0x08;
constexpr unsigned kLayOutAState = 0x10;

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

// Writes `bytes` over the file at `path`, its inode kept.
void put(const std::string& path, std::string_view bytes, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || close(fd) != 0) {
    system_failed(path.c_str());
  }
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

// The twelve numbers of the header that starts `bytes`.
std::vector<std::uint64_t> numbers_of(std::string_view bytes) {
  std::vector<std::uint64_t> numbers;
  for (std::size_t i = 0; i < fuzz::kJournalNumbers; ++i)
    numbers.push_back(fuzz::number_at(bytes, fuzz::kJournalMagic.size() + i * fuzz::kJournalNumber));
  return numbers;
}

// `content` laid out as a state that the change from F of the old bytes
// `was` to the new ones `becomes` can have left: its first F bytes kept, its
// size between the two (where they are equal, at least to the stretch's
// end), and each byte from F the old one, the new one or, past the smaller
// size, a zero, as the content's own byte there chooses.
std::string state_of(std::string content, std::size_t first, std::string_view was, std::string_view becomes,
                     std::uint64_t old_size, std::uint64_t new_size) {
  const bool same_size = old_size == new_size;
  const std::uint64_t smaller = std::min(old_size, new_size), larger = std::max(old_size, new_size);
  const std::uint64_t chosen = content.empty() ? 0 : static_cast<unsigned char>(content[0]);
  content.resize(static_cast<std::size_t>(same_size ? std::max<std::uint64_t>(content.size(), first + was.size())
                                                    : smaller + chosen % (larger - smaller + 1)),
                 '\0');
  const std::size_t end = same_size ? first + was.size() : content.size();
  for (std::size_t at = first; at < end; ++at) {
    std::string allowed;
    if (at - first < was.size()) allowed += was[at - first];
    if (at - first < becomes.size()) allowed += becomes[at - first];
    if (!same_size && at >= smaller) allowed += '\0';
    content[at] = allowed[static_cast<unsigned char>(content[at]) % allowed.size()];
  }
  return content;
}

// The journal the flags make of `given`, and the content they lay out, for
// a file that holds `content`; the file is written with that content.
struct Made {
  std::string journal, content;
};
Made near_valid(unsigned flags, std::string given, std::string content) {
  if ((flags & (kFixMagicAndChecksum | kFixFile | kFixNumbers)) == 0) return {given, content};
  if (given.size() < fuzz::kJournalHeader) given.resize(fuzz::kJournalHeader, '\0');
  std::string payload = given.substr(fuzz::kJournalHeader);
  std::vector<std::uint64_t> n = numbers_of(given);
  if (flags & kFixNumbers) {
    const std::size_t first = static_cast<std::size_t>(n[8] % (content.size() + 1));
    std::size_t was = 0;
    std::uint64_t old_size = 0, new_size = 0;
    if ((n[6] & 1) != 0) {  // the same size: halves, and bytes after the stretch
      payload.resize(payload.size() / 2 * 2);
      was = payload.size() / 2;
      old_size = new_size = first + was + n[7] % 16;
    } else {
      was = static_cast<std::size_t>(n[10] % (payload.size() + 1));
      old_size = first + was;
      new_size = first + payload.size() - was;
    }
    n[6] = old_size;
    n[7] = new_size;
    n[8] = first;
    n[9] = fuzz::journal_checksum(content.substr(0, first));
    n[10] = was;
    n[11] = payload.size() - was;
    if (flags & kLayOutAState) {
      content = state_of(content, first, std::string_view(payload).substr(0, was),
                         std::string_view(payload).substr(was), old_size, new_size);
    }
  }
  put(place().file(), content, 0644);
  if (flags & kFixFile) {
    const fuzz::JournalFile file = fuzz::journal_file(place().file());
    const std::uint64_t named[] = {file.inode, file.owner, file.mode, file.kind, file.first, file.second};
    std::copy(std::begin(named), std::end(named), n.begin());
  }
  std::string journal = given.substr(0, fuzz::kJournalMagic.size());
  if (flags & kFixMagicAndChecksum) journal = fuzz::kJournalMagic;
  for (const std::uint64_t number : n) fuzz::append_number(journal, number);
  journal.append(payload);
  if (flags & kFixMagicAndChecksum) fuzz::append_number(journal, fuzz::journal_checksum(journal));
  return {journal, content};
}

// What the recovery must do with `journal` beside the file of `file` that
// holds `content`.
struct Verdict {
  bool applies = false;
  bool fits = true;  // within the file-size limit
  std::uint64_t first = 0;
  std::string restored;  // what the file holds after it
};

Verdict judge(std::string_view journal, const fuzz::JournalFile& file, std::string_view content) {
  Verdict verdict;
  verdict.restored = std::string(content);
  const std::size_t size = journal.size();
  if (size < fuzz::kJournalHeader + fuzz::kJournalTrailer ||
      journal.substr(0, fuzz::kJournalMagic.size()) != fuzz::kJournalMagic ||
      fuzz::number_at(journal, size - fuzz::kJournalTrailer) !=
          fuzz::journal_checksum(journal.substr(0, size - fuzz::kJournalTrailer))) {
    return verdict;
  }
  const std::vector<std::uint64_t> n = numbers_of(journal);
  const std::uint64_t old_size = n[6], new_size = n[7], first = n[8], was = n[10], becomes = n[11];
  const std::uint64_t stored = size - fuzz::kJournalHeader - fuzz::kJournalTrailer;
  const bool same_size = old_size == new_size;
  if (was > stored || becomes != stored - was || first > std::min(old_size, new_size)) return verdict;
  if (same_size ? was != becomes || was > old_size - first : was != old_size - first || becomes != new_size - first) {
    return verdict;
  }
  if (n[0] != file.inode || n[1] != file.owner || n[2] != file.mode || n[3] != file.kind || n[4] != file.first ||
      n[5] != file.second || first > content.size() || n[9] != fuzz::journal_checksum(content.substr(0, first))) {
    return verdict;
  }
  const std::string_view old_bytes = journal.substr(fuzz::kJournalHeader, static_cast<std::size_t>(was));
  const std::string_view new_bytes =
      journal.substr(fuzz::kJournalHeader + old_bytes.size(), static_cast<std::size_t>(becomes));
  const std::uint64_t smaller = std::min(old_size, new_size), larger = std::max(old_size, new_size);
  if (same_size ? content.size() < first + was : content.size() < smaller || content.size() > larger) return verdict;
  const std::uint64_t end = same_size ? first + was : content.size();
  for (std::uint64_t at = first; at < end; ++at) {
    const char byte = content[static_cast<std::size_t>(at)];
    const std::size_t from_first = static_cast<std::size_t>(at - first);
    const bool allowed = (from_first < old_bytes.size() && old_bytes[from_first] == byte) ||
                         (from_first < new_bytes.size() && new_bytes[from_first] == byte) ||
                         (!same_size && at >= smaller && byte == '\0');
    if (!allowed) return verdict;
  }
  verdict.applies = true;
  verdict.first = first;
  verdict.fits = first + was <= kSizeLimit && (same_size || old_size <= kSizeLimit);
  if (!verdict.fits) return verdict;
  std::string& restored = verdict.restored;
  if (restored.size() < first + was) restored.resize(static_cast<std::size_t>(first + was));
  restored.replace(static_cast<std::size_t>(first), old_bytes.size(), old_bytes);
  if (!same_size) restored.resize(static_cast<std::size_t>(old_size), '\0');
  return verdict;
}

void limit_file_size(rlim_t limit) {
  const struct rlimit limits = {limit, RLIM_INFINITY};
  if (setrlimit(RLIMIT_FSIZE, &limits) != 0) system_failed("setrlimit");
}

// Thrown by the interruption point to stop the step there.
struct Stopped {};
void stop() { throw Stopped(); }
void go_on() { limit_file_size(RLIM_INFINITY); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const unsigned flags = data[0];
  const std::size_t content_size =
      std::min<std::size_t>((data[1] | std::size_t{data[2]} << 8) % (kMostContent + 1), size - 3);
  const std::string given_content(reinterpret_cast<const char*>(data) + 3, content_size);
  const std::string given(reinterpret_cast<const char*>(data) + 3 + content_size, size - 3 - content_size);

  put(place().file(), given_content, 0644);
  const Made made = near_valid(flags, given, given_content);
  const std::string& content = made.content;
  put(place().journal(), made.journal, 0600);
  const Verdict verdict = judge(made.journal, fuzz::journal_file(place().file()), content);

  std::string error;
  limit_file_size(kSizeLimit);
  try {
    setupvt::set_value(place().file(), {"Options", "ResbindLocation", "/opt/kylix3/bin/resbind"},
                       flags & kGoOn ? go_on : stop);
  } catch (const setupvt::Exception& raised) {
    setupvt::take_up_error();
    error = raised.class_name();
  } catch (const Stopped&) {
  }
  limit_file_size(RLIM_INFINITY);
  std::string file, left;
  if (!get(place().file(), file)) fail("the settings file is gone", content, "");
  const bool journal_left = get(place().journal(), left);

  if (verdict.applies && !verdict.fits) {
    expect_equal("a journal the file cannot take raises EWriteError", "EWriteError", error);
    if (!journal_left) fail("a journal that could not be put back is removed", made.journal, "");
    expect_equal("a journal that could not be put back stays as it was", made.journal, left);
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
