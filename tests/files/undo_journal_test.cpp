// The undo journal on a real directory: the journal that a change keeps
// is the one its description gives; a change that dies at any byte of its
// write leaves a journal from which the next run's look puts the old text
// back; a journal is put back over every state its change or its recovery
// can leave, and over no other: a file written since, a namesake of the
// file, a journal cut short or altered are removed and the file left as it
// stands; one that is no plain journal of the owner's is refused and left;
// without the lock a journal is never put back and never made over
// another run's; a file of two links gets none, a change of nothing none.
#include "files/undo_journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "files/file_change.h"
#include "fuzz/journal_bytes.h"
#include "harness/error.h"
#include "harness/fd.h"
#include "harness/files.h"

namespace setupvt {
namespace {

// Writes `budget` bytes of the first write asked of it, then ends the
// process at once, as a crash or a power cut ends a run.
class DyingOutput : public ChangeOutput {
 public:
  DyingOutput(int fd, std::size_t budget) : fd_(fd), budget_(budget) {}
  bool write_at(std::string_view bytes, std::uint64_t offset) override {
    const std::size_t size = std::min(bytes.size(), budget_);
    if (pwrite(fd_, bytes.data(), size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size)) _exit(2);
    _exit(0);
  }

 private:
  int fd_;
  std::size_t budget_;
};

// Writes through to the file, and tells whether a journal stood beside it
// at the time.
class WatchedOutput : public ChangeOutput {
 public:
  WatchedOutput(int fd, std::string journal) : fd_(fd), journal_(std::move(journal)) {}
  bool write_at(std::string_view bytes, std::uint64_t offset) override {
    journal_seen_ = journal_seen_ || harness::path_exists(journal_);
    return pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset)) == static_cast<ssize_t>(bytes.size());
  }
  bool journal_seen() const { return journal_seen_; }

 private:
  int fd_;
  std::string journal_;
  bool journal_seen_ = false;
};

// Where old and now first differ.
std::size_t first_difference(std::string_view old, std::string_view now) {
  return static_cast<std::size_t>(
      std::mismatch(old.begin(), old.begin() + std::min(old.size(), now.size()), now.begin()).first - old.begin());
}

// The change from `old` to `now`, as the writer makes it.
Change change_between(std::string_view old, std::string_view now) {
  Change change{old, now, first_difference(old, now), 0};
  if (change.same_size()) {
    change.end = now.size();
    while (change.end > change.first && old[change.end - 1] == now[change.end - 1]) --change.end;
  }
  return change;
}

// Three changes of a settings file: its value grows, shrinks, or keeps its
// length, with a section after it that the first two move.
struct Shape {
  const char* name;
  std::string old, now;
};
const Shape kShapes[] = {
    {"the value grows", "[Options]\nResbindLocation=/a\n\n[Recent]\nFile=x\n\n",
     "[Options]\nResbindLocation=/kylix/bin/resbind\n\n[Recent]\nFile=x\n\n"},
    {"the value shrinks", "[Options]\nResbindLocation=/kylix/bin/resbind\n\n[Recent]\nFile=x\n\n",
     "[Options]\nResbindLocation=/a\n\n[Recent]\nFile=x\n\n"},
    {"the value keeps its length", "[Options]\nResbindLocation=/kylix/bin/resbind\n\n[Recent]\nFile=x\n\n",
     "[Options]\nResbindLocation=/xylox/bin/resbind\n\n[Recent]\nFile=x\n\n"},
};

class UndoJournalTest : public testing::Test {
 protected:
  std::string file() const { return dir_ / "Vorlanta.ini"; }
  std::string journal() const { return file() + "-journal"; }
  // "" when the file holds `expected`, else what it holds instead, in
  // short: a journal misread could give it any size.
  std::string differs_from(const std::string& expected) const {
    struct stat status {};
    if (stat(file().c_str(), &status) != 0) return "no file";
    if (static_cast<std::uint64_t>(status.st_size) != expected.size()) {
      return std::to_string(status.st_size) + " bytes, not " + std::to_string(expected.size());
    }
    const std::string bytes = harness::read_file(file()).value_or("");
    return bytes == expected ? "" : "other bytes: " + harness::quoted(bytes);
  }

  // The file and the directory that holds it, opened as a run opens them.
  struct Opened {
    harness::UniqueFd file, directory;
    struct stat status {};
    UndoJournal journal(const std::string& path, int lock_error = 0) const {
      return UndoJournal(file.get(), status, {directory.get(), path.substr(0, path.rfind('/') + 1), "Vorlanta.ini"},
                         path, lock_error);
    }
  };
  Opened open_file() const {
    Opened opened{harness::UniqueFd(open(file().c_str(), O_RDWR | O_CLOEXEC)),
                  harness::UniqueFd(open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))};
    if (!opened.file || !opened.directory || fstat(opened.file.get(), &opened.status) != 0) {
      harness::throw_errno("open " + file());
    }
    return opened;
  }

  // What the next run's look for a journal does to the file as it stands.
  void recover(int lock_error = 0) const {
    const Opened opened = open_file();
    opened.journal(file(), lock_error).recover(0);
  }

  // The journal that a change of the file from `old` to `now` keeps, as
  // its description gives it, for the file as it stands.
  std::string journal_for(const std::string& old, const std::string& now) const {
    return fuzz::journal_for(fuzz::journal_file(file()), old, now);
  }

  // The file laid out as `bytes`, in place, and the journal as `journal_bytes`.
  void lay_out(const std::string& bytes, const std::string& journal_bytes) const {
    harness::write_file(file(), bytes);
    harness::write_file(journal(), journal_bytes, 0600);
  }

  harness::TempDir dir_;
};

// The journal a change keeps holds what the change does, byte for byte as
// the format describes it.
TEST_F(UndoJournalTest, JournalKeptIsTheOneItsDescriptionGives) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    harness::write_file(file(), shape.old);
    const Opened opened = open_file();
    ASSERT_TRUE(opened.journal(file()).keep(change_between(shape.old, shape.now)));
    EXPECT_EQ(harness::read_file(journal()), journal_for(shape.old, shape.now));
    unlink(journal().c_str());
  }
}

// A change that dies after any number of bytes of its write, the new bytes
// all written but the file not yet cut or synced too, leaves its journal;
// the next look puts the old text back, length included, and removes it.
TEST_F(UndoJournalTest, ChangeThatDiesAtAnyByteIsPutBackByTheNextLook) {
  std::vector<Shape> shapes(std::begin(kShapes), std::end(kShapes));
  shapes.push_back({"written anew from its start", "; notes\r\n[Options]\r\nResbindLocation = /a\r\n",
                    "[Options]\nResbindLocation=/kylix/bin/resbind\n\n"});
  shapes.push_back({"a new file", "", "[Options]\nResbindLocation=/kylix/bin/resbind\n\n"});
  for (const Shape& c : shapes) {
    for (std::size_t budget = 0; budget <= c.now.size() - first_difference(c.old, c.now); ++budget) {
      SCOPED_TRACE(std::string(c.name) + ", dead after " + std::to_string(budget) + " bytes");
      harness::write_file(file(), c.old);
      const pid_t child = fork();
      ASSERT_GE(child, 0) << std::strerror(errno);
      if (child == 0) {
        try {
          const Opened opened = open_file();
          UndoJournal undo = opened.journal(file());
          DyingOutput output(opened.file.get(), budget);
          change_file(opened.file.get(), c.old, c.now, &undo, &output);
        } catch (...) {
        }
        _exit(1);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the change did not die in its write";
      ASSERT_TRUE(harness::path_exists(journal())) << "no journal left";

      recover();
      EXPECT_EQ(differs_from(c.old), "");
      EXPECT_FALSE(harness::path_exists(journal()));
    }
  }
}

// The states at the edges of what a change and a recovery of it can leave,
// each put back, and, just past them, states that only another writer can
// have made, each left as that writer left it (with the journal gone).
// Where the sizes differ, the file must be between them and each byte from
// F old, new, or, past the smaller size, zero; where they are equal, only
// the stretch that differs counts, and what another writer did after it
// stays.
TEST_F(UndoJournalTest, JournalIsPutBackOverWhatItsChangeCanLeaveAndOverNothingElse) {
  const Shape& grows = kShapes[0];
  const Shape& shrinks = kShapes[1];
  const Shape& same = kShapes[2];
  const auto zeros_to = [](std::string text, std::size_t size) {
    text.resize(size, '\0');
    return text;
  };
  const auto with_byte = [](std::string text, std::size_t at, char byte) {
    text[at] = byte;
    return text;
  };
  const std::size_t shorter = grows.old.size();  // of the growing change
  const std::size_t first_same = first_difference(same.old, same.now);
  const std::size_t after_stretch = same.old.find("\n\n[Recent]");
  const struct {
    const char* name;
    const Shape& shape;
    std::string state;
    std::string after;  // what the look leaves
  } cases[] = {
      {"grows: the old text", grows, grows.old, grows.old},
      {"grows: the new text", grows, grows.now, grows.old},
      {"grows: new bytes to the old end", grows, grows.now.substr(0, shorter), grows.old},
      {"grows: the new size, zeros past the old end", grows, zeros_to(grows.now.substr(0, shorter), grows.now.size()),
       grows.old},
      {"grows: a zero before the old end", grows, with_byte(grows.now, shorter - 1, '\0'),
       with_byte(grows.now, shorter - 1, '\0')},
      {"grows: a byte past the new end", grows, grows.now + "\n", grows.now + "\n"},
      {"grows: a byte short of the old end", grows, grows.now.substr(0, shorter - 1), grows.now.substr(0, shorter - 1)},
      {"grows: a later key changed", grows, with_byte(grows.now, grows.now.size() - 3, 'y'),
       with_byte(grows.now, grows.now.size() - 3, 'y')},
      {"shrinks: the new text", shrinks, shrinks.now, shrinks.old},
      {"shrinks: the old bytes cut to the new size", shrinks, shrinks.old.substr(0, shrinks.now.size()), shrinks.old},
      {"shrinks: the new text, zeros to the old size", shrinks, zeros_to(shrinks.now, shrinks.old.size()), shrinks.old},
      {"shrinks: a section appended", shrinks, shrinks.now + "[Extra]\n", shrinks.now + "[Extra]\n"},
      {"same length: the stretch half new", same, same.now.substr(0, first_same + 3) + same.old.substr(first_same + 3),
       same.old},
      {"same length: a section appended after it", same, same.now + "[Extra]\n", same.old + "[Extra]\n"},
      {"same length: a later byte changed", same, with_byte(same.now, after_stretch + 4, 'Q'),
       with_byte(same.old, after_stretch + 4, 'Q')},
      {"same length: the file cut after the stretch", same, same.now.substr(0, after_stretch),
       same.old.substr(0, after_stretch)},
      {"same length: a byte of the stretch neither", same, with_byte(same.now, first_same + 1, '#'),
       with_byte(same.now, first_same + 1, '#')},
      {"same length: cut inside the stretch", same, same.now.substr(0, first_same + 2),
       same.now.substr(0, first_same + 2)},
      {"a byte before F changed", grows, with_byte(grows.now, 1, 'o'), with_byte(grows.now, 1, 'o')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness::write_file(file(), c.shape.old);
    const std::string bytes = journal_for(c.shape.old, c.shape.now);
    lay_out(c.state, bytes);
    recover();
    EXPECT_EQ(differs_from(c.after), "");
    EXPECT_FALSE(harness::path_exists(journal()));
  }
}

// A journal that names the file otherwise than it stands is another file's,
// whatever the file holds: another inode (the old file kept under another
// name, so that its inode is not given out again), another owner, another
// mode, another birth time (a namesake that got the inode back), a stamp
// of another kind, another file's first bytes. It is removed, and the file
// left as it stands.
TEST_F(UndoJournalTest, JournalOfAnotherFileIsRemovedAndTheFileLeft) {
  const Shape& shape = kShapes[0];
  const struct {
    const char* name;
    bool needs_root;  // to give the file away
    std::function<std::string()> journal;
    mode_t mode = 0644;
  } cases[] = {
      {"another inode", false,
       [&] {
         const std::string bytes = journal_for(shape.old, shape.now);
         if (rename(file().c_str(), (file() + ".kept").c_str()) != 0) harness::throw_errno("rename");
         return bytes;
       }},
      {"another owner", true,
       [&] {
         const std::string bytes = journal_for(shape.old, shape.now);
         if (chown(file().c_str(), 65534, 65534) != 0) harness::throw_errno("chown");
         return bytes;
       }},
      {"another mode", false, [&] { return journal_for(shape.old, shape.now); }, 0600},
      {"another birth time", false,
       [&] {
         fuzz::JournalFile namesake = fuzz::journal_file(file());
         namesake.second ^= 1;
         return fuzz::journal_for(namesake, shape.old, shape.now);
       }},
      // A birth time and a generation say nothing of each other, whatever
      // their numbers.
      {"the same numbers as another kind of stamp", false,
       [&] {
         fuzz::JournalFile other = fuzz::journal_file(file());
         other.kind = other.kind == 1 ? 2 : 1;
         return fuzz::journal_for(other, shape.old, shape.now);
       }},
      {"other first bytes", false,
       [&] { return journal_for("[Optionz]" + shape.old.substr(9), "[Optionz]" + shape.now.substr(9)); }},
  };
  for (const auto& c : cases) {
    if (c.needs_root && geteuid() != 0) continue;
    SCOPED_TRACE(c.name);
    unlink(file().c_str());
    harness::write_file(file(), shape.old);
    const std::string bytes = c.journal();
    harness::write_file(file(), shape.now, c.mode);  // in place, if the file is still there
    harness::write_file(journal(), bytes, 0600);
    recover();
    EXPECT_EQ(differs_from(shape.now), "");
    EXPECT_FALSE(harness::path_exists(journal()));
    unlink((file() + ".kept").c_str());
  }
}

// A journal cut at any length, as a crash while it was written leaves it,
// or with any one byte altered, cannot say what to put back: it is removed,
// and the file, here already changed, is left as it stands. Whole, it puts
// the old text back.
TEST_F(UndoJournalTest, JournalCutOrAlteredAnywhereIsRemovedAndTheFileLeft) {
  const Shape& shape = kShapes[0];
  harness::write_file(file(), shape.now);
  const std::string whole = journal_for(shape.old, shape.now);
  for (std::size_t at = 0; at < whole.size(); ++at) {
    std::string altered = whole;
    altered[at] = static_cast<char>(altered[at] ^ 0x20);
    for (const std::string& bytes : {whole.substr(0, at), altered}) {
      SCOPED_TRACE((bytes.size() < whole.size() ? "cut at " : "byte altered at ") + std::to_string(at));
      lay_out(shape.now, bytes);
      recover();
      EXPECT_EQ(differs_from(shape.now), "");
      EXPECT_FALSE(harness::path_exists(journal()));
    }
  }
  lay_out(shape.now, whole);
  recover();
  EXPECT_EQ(differs_from(shape.old), "");
  EXPECT_FALSE(harness::path_exists(journal()));
}

// A journal that this run cannot have made, whatever it holds: a symbolic
// link to one, a directory, a FIFO, one with a second link, another user's.
// The look refuses it with the reason, and leaves it and the file.
TEST_F(UndoJournalTest, JournalThatIsNoPlainFileOfTheOwnerIsRefusedAndLeft) {
  const Shape& shape = kShapes[0];
  harness::write_file(file(), shape.now);
  const std::string bytes = journal_for(shape.old, shape.now);
  const std::string real = dir_ / "real-journal";
  const struct {
    const char* name;
    int error;
    bool needs_root;  // to give the journal away
    void (*make)(const std::string& journal, const std::string& real, const std::string& bytes);
  } cases[] = {
      {"a symbolic link", ELOOP, false,
       [](const std::string& journal, const std::string& real, const std::string& bytes) {
         harness::write_file(real, bytes, 0600);
         harness::make_symlink(real, journal);
       }},
      {"a directory", EISDIR, false,
       [](const std::string& journal, const std::string&, const std::string&) { harness::make_dir(journal); }},
      {"a FIFO", EACCES, false,
       [](const std::string& journal, const std::string&, const std::string&) { harness::make_fifo(journal); }},
      {"a second link", EACCES, false,
       [](const std::string& journal, const std::string& real, const std::string& bytes) {
         harness::write_file(real, bytes, 0600);
         if (link(real.c_str(), journal.c_str()) != 0) harness::throw_errno("link " + journal);
       }},
      {"another user's", EACCES, true,
       [](const std::string& journal, const std::string&, const std::string& bytes) {
         harness::write_file(journal, bytes, 0600);
         if (chown(journal.c_str(), 65534, 65534) != 0) harness::throw_errno("chown " + journal);
       }},
  };
  for (const auto& c : cases) {
    if (c.needs_root && geteuid() != 0) continue;
    SCOPED_TRACE(c.name);
    c.make(journal(), real, bytes);
    try {
      recover();
      ADD_FAILURE() << "not refused";
    } catch (const Exception& error) {
      EXPECT_STREQ(error.class_name(), "EFOpenError");
      EXPECT_NE(error.message().find(journal()), std::string::npos) << error.message();
      EXPECT_NE(error.message().find(std::strerror(c.error)), std::string::npos) << error.message();
    }
    EXPECT_EQ(differs_from(shape.now), "");
    EXPECT_TRUE(harness::path_exists(journal()));
    if (unlink(journal().c_str()) != 0) rmdir(journal().c_str());
    unlink(real.c_str());
  }
}

// Without the lock, no journal can be told from one that a run at work is
// writing now: one found is refused with the lock's errno and left, the
// file too; a change where another's journal stands is refused before a
// byte changes, and so is one over a file that is no longer the text read
// (longer, or as long with other bytes).
// Over the text read, the journal is made.
TEST_F(UndoJournalTest, WithoutTheLockNoJournalIsPutBackOrMadeOverAnothers) {
  const Shape& shape = kShapes[0];
  const auto expect_refused = [&](const std::function<void()>& act) {
    try {
      act();
      ADD_FAILURE() << "not refused";
    } catch (const Exception& error) {
      EXPECT_STREQ(error.class_name(), "EFOpenError");
      EXPECT_NE(error.message().find(journal() + " kann"), std::string::npos) << error.message();
      EXPECT_NE(error.message().find(std::strerror(ENOLCK)), std::string::npos) << error.message();
    }
  };
  {
    SCOPED_TRACE("a journal found");
    harness::write_file(file(), shape.now);
    const std::string bytes = journal_for(shape.old, shape.now);
    harness::write_file(journal(), bytes, 0600);
    expect_refused([&] { recover(ENOLCK); });
    EXPECT_EQ(harness::read_file(journal()), bytes);
    EXPECT_EQ(differs_from(shape.now), "");
  }
  {
    SCOPED_TRACE("another run's journal stands");
    harness::write_file(file(), shape.old);
    const Opened opened = open_file();
    expect_refused([&] { opened.journal(file(), ENOLCK).keep(change_between(shape.old, shape.now)); });
    EXPECT_EQ(differs_from(shape.old), "");
    unlink(journal().c_str());
  }
  // Another run's text of the same size: its answer was as long.
  std::string same_size = shape.old;
  same_size[same_size.find("Resbind")] = 'r';
  for (const std::string& theirs : {shape.old + "[Theirs]\n", same_size}) {
    SCOPED_TRACE("the file changed since it was read, to " + harness::quoted(theirs));
    harness::write_file(file(), shape.old);
    const Opened opened = open_file();
    harness::write_file(file(), theirs);
    expect_refused([&] { opened.journal(file(), ENOLCK).keep(change_between(shape.old, shape.now)); });
    EXPECT_FALSE(harness::path_exists(journal()));
    EXPECT_EQ(differs_from(theirs), "");
  }
  {
    SCOPED_TRACE("the text read");
    harness::write_file(file(), shape.old);
    const Opened opened = open_file();
    EXPECT_TRUE(opened.journal(file(), ENOLCK).keep(change_between(shape.old, shape.now)));
    EXPECT_EQ(harness::read_file(journal()), journal_for(shape.old, shape.now));
  }
}

// A change of nothing makes no journal, not even one made and removed at
// once (the directory would show it in its modification time); a whole
// change leaves none; a file of two links, which has no one name to keep a
// journal beside, is changed without one.
TEST_F(UndoJournalTest, NoJournalForAChangeOfNothingOrAFileOfTwoNamesAndNoneLeft) {
  const Shape& shape = kShapes[0];
  harness::write_file(file(), shape.old);
  const timespec long_ago[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir_.path().c_str(), long_ago, 0), 0) << std::strerror(errno);
  {
    const Opened opened = open_file();
    UndoJournal undo = opened.journal(file());
    ASSERT_TRUE(change_file(opened.file.get(), shape.old, shape.old, &undo));
    struct stat directory {};
    ASSERT_EQ(stat(dir_.path().c_str(), &directory), 0);
    EXPECT_EQ(directory.st_mtim.tv_sec, 1000) << "an entry was made in the directory";

    WatchedOutput output(opened.file.get(), journal());
    ASSERT_TRUE(change_file(opened.file.get(), shape.old, shape.now, &undo, &output));
    EXPECT_TRUE(output.journal_seen());
    EXPECT_EQ(differs_from(shape.now), "");
    EXPECT_FALSE(harness::path_exists(journal()));
  }
  harness::write_file(file(), shape.old);
  ASSERT_EQ(link(file().c_str(), (dir_ / "second name").c_str()), 0) << std::strerror(errno);
  const Opened opened = open_file();
  UndoJournal undo = opened.journal(file());
  WatchedOutput output(opened.file.get(), journal());
  ASSERT_TRUE(change_file(opened.file.get(), shape.old, shape.now, &undo, &output));
  EXPECT_FALSE(output.journal_seen()) << "a journal beside one of two names";
  EXPECT_EQ(differs_from(shape.now), "");
}

}  // namespace
}  // namespace setupvt
