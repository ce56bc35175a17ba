// The undo journal on a real directory: a change that dies at any byte of
// its write leaves a journal from which the next run's look puts the old
// text back; a journal cut short or altered, or made for another file, is
// removed and the file left as it stands; one that is no plain journal of
// this user's is refused and left; a change of nothing makes no journal.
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
#include <string>
#include <string_view>

#include "base/errors.h"
#include "files/file_change.h"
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

// Where old and now first differ.
std::size_t first_difference(const std::string& old, const std::string& now) {
  return static_cast<std::size_t>(
      std::mismatch(old.begin(), old.begin() + std::min(old.size(), now.size()), now.begin()).first - old.begin());
}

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
    return bytes == expected ? "" : "other bytes: " + bytes;
  }

  // The file and the directory that holds it, opened as a run opens them.
  struct Opened {
    harness::UniqueFd file, directory;
    struct stat status {};
    UndoJournal journal(const std::string& path) const {
      return UndoJournal(file.get(), status, directory.get(), path);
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
  void recover() const {
    const Opened opened = open_file();
    opened.journal(file()).recover(0);
  }

  // A journal that keep() makes before `old` becomes `now`, its bytes.
  std::string journal_for(const std::string& old, const std::string& now) const {
    harness::write_file(file(), old);
    const Opened opened = open_file();
    const std::size_t first = first_difference(old, now);
    if (!opened.journal(file()).keep(old, first, old.size() - first)) harness::throw_errno("keep");
    const std::string bytes = harness::read_file(journal()).value_or("");
    unlink(journal().c_str());
    return bytes;
  }

  harness::TempDir dir_;
};

// A change that dies after any number of bytes of its write, the new bytes
// all written but the file not yet cut or synced too, leaves its journal;
// the next look puts the old text back, length included, and removes it.
TEST_F(UndoJournalTest, ChangeThatDiesAtAnyByteIsPutBackByTheNextLook) {
  const struct {
    const char* name;
    std::string old, now;
  } cases[] = {
      {"the value grows", "[Options]\nResbindLocation=/a\n\n[Recent]\nFile=x\n\n",
       "[Options]\nResbindLocation=/kylix/bin/resbind\n\n[Recent]\nFile=x\n\n"},
      {"the value shrinks", "[Options]\nResbindLocation=/kylix/bin/resbind\n\n[Recent]\nFile=x\n\n",
       "[Options]\nResbindLocation=/a\n\n[Recent]\nFile=x\n\n"},
      {"the value keeps its length", "[Options]\nResbindLocation=/kylix/bin/resbind\n\n[Recent]\nFile=x\n\n",
       "[Options]\nResbindLocation=/xylox/bin/resbind\n\n[Recent]\nFile=x\n\n"},
      {"written anew from its start", "; notes\r\n[Options]\r\nResbindLocation = /a\r\n",
       "[Options]\nResbindLocation=/kylix/bin/resbind\n\n"},
      {"a new file", "", "[Options]\nResbindLocation=/kylix/bin/resbind\n\n"},
  };
  for (const auto& c : cases) {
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

// A journal cut at any length, as a crash while it was written leaves it,
// or with any one byte altered, cannot say what to put back: it is removed,
// and the file, here already changed, is left as it stands. Whole, it puts
// the old text back.
TEST_F(UndoJournalTest, JournalCutOrAlteredAnywhereIsRemovedAndTheFileLeft) {
  const std::string old = "[Options]\nResbindLocation=/a\n\n";
  const std::string now = "[Options]\nResbindLocation=/kylix/bin/resbind\n\n";
  const std::string whole = journal_for(old, now);
  for (std::size_t at = 0; at < whole.size(); ++at) {
    std::string altered = whole;
    altered[at] = static_cast<char>(altered[at] ^ 0x20);
    for (const std::string& bytes : {whole.substr(0, at), altered}) {
      SCOPED_TRACE((bytes.size() < whole.size() ? "cut at " : "byte altered at ") + std::to_string(at));
      harness::write_file(file(), now);
      harness::write_file(journal(), bytes, 0600);
      recover();
      EXPECT_EQ(differs_from(now), "");
      EXPECT_FALSE(harness::path_exists(journal()));
    }
  }
  harness::write_file(file(), now);
  harness::write_file(journal(), whole, 0600);
  recover();
  EXPECT_EQ(differs_from(old), "");
  EXPECT_FALSE(harness::path_exists(journal()));
}

// A journal made for the file at this path is found beside another: a file
// put there since (another inode), or the file with other bytes before the
// first that the journal's change left, or cut short of them. It is removed,
// and the file left as it stands.
TEST_F(UndoJournalTest, JournalOfAnotherFileIsRemovedAndTheFileLeft) {
  const std::string old = "[Options]\nResbindLocation=/a\n\n";
  const std::string now = "[Options]\nResbindLocation=/kylix/bin/resbind\n\n";
  const struct {
    const char* name;
    std::string text;
    bool other_inode;
  } cases[] = {
      {"another inode", now, true},
      {"another byte before the change", "[Optionz]\nResbindLocation=/kylix/bin/resbind\n\n", false},
      {"cut before the change", "[Options]\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = journal_for(old, now);
    if (c.other_inode) {
      // The journal's file stays, under another name: its inode cannot be
      // given to the new one.
      ASSERT_EQ(rename(file().c_str(), (file() + ".kept").c_str()), 0) << std::strerror(errno);
    }
    harness::write_file(file(), c.text);
    harness::write_file(journal(), bytes, 0600);
    recover();
    EXPECT_EQ(differs_from(c.text), "");
    EXPECT_FALSE(harness::path_exists(journal()));
  }
}

// A journal that this run cannot have made, whatever it holds: a symbolic
// link to one, a directory, a FIFO, one with a second link, another user's.
// The look refuses it with the reason, and leaves it and the file.
TEST_F(UndoJournalTest, JournalThatIsNoPlainFileOfTheOwnerIsRefusedAndLeft) {
  const std::string old = "[Options]\nResbindLocation=/a\n\n";
  const std::string now = "[Options]\nResbindLocation=/kylix/bin/resbind\n\n";
  const std::string bytes = journal_for(old, now);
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
    harness::write_file(file(), now);
    c.make(journal(), real, bytes);
    try {
      recover();
      ADD_FAILURE() << "not refused";
    } catch (const Exception& error) {
      EXPECT_STREQ(error.class_name(), "EFOpenError");
      EXPECT_NE(error.message().find(journal()), std::string::npos) << error.message();
      EXPECT_NE(error.message().find(std::strerror(c.error)), std::string::npos) << error.message();
    }
    EXPECT_EQ(differs_from(now), "");
    EXPECT_TRUE(harness::path_exists(journal()));
    if (unlink(journal().c_str()) != 0) rmdir(journal().c_str());
    unlink(real.c_str());
  }
}

// A change of nothing makes no journal, not even one made and removed at
// once (the directory would show it in its modification time); a whole
// change leaves none.
TEST_F(UndoJournalTest, ChangeOfNothingMakesNoJournalAndAWholeChangeLeavesNone) {
  const std::string old = "[Options]\nResbindLocation=/a\n\n";
  const std::string now = "[Options]\nResbindLocation=/kylix/bin/resbind\n\n";
  harness::write_file(file(), old);
  const timespec long_ago[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir_.path().c_str(), long_ago, 0), 0) << std::strerror(errno);
  const Opened opened = open_file();
  UndoJournal undo = opened.journal(file());
  ASSERT_TRUE(change_file(opened.file.get(), old, old, &undo));
  struct stat directory {};
  ASSERT_EQ(stat(dir_.path().c_str(), &directory), 0);
  EXPECT_EQ(directory.st_mtim.tv_sec, 1000) << "an entry was made in the directory";
  EXPECT_FALSE(harness::path_exists(journal()));

  ASSERT_TRUE(change_file(opened.file.get(), old, now, &undo));
  EXPECT_EQ(differs_from(now), "");
  EXPECT_FALSE(harness::path_exists(journal()));
}

}  // namespace
}  // namespace setupvt
