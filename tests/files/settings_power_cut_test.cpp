// A power cut at any moment of a change leaves no torn settings file behind
// for the next run, and a journal that it leaves is never put back over
// another program's save. One changing run of the built program is recorded
// under strace, every byte it writes included; from that record the test
// makes each state that the disk may hold after a cut (the model below),
// lays it out on the very file the run changed (the journal names its file
// by its inode) and runs the program on it twice:
//  - a run that puts back what the journal holds and then stops short of
//    its own change: its answer gives a longer value, and the file-size
//    limit lets through the text the cut run found and the one it meant to
//    leave, no more. It must leave exactly one of those two, and no journal.
//    This is the only run that shows the restored text as it is: a run that
//    makes its change writes the value again, and with it whatever a cut
//    tore there;
//  - the next run as a user makes it, with the cut run's answer: it must
//    leave exactly the file that the uninterrupted run left, and no journal.
// Then another program saves the file in place over each journal that the
// states leave (a later key changed, a section appended, a shorter text, a
// byte changed where the run wrote): the next run must keep that text and
// set its value in it. And a run that puts a torn state back is recorded
// too, and cut at any moment: the run after it must end as one run on the
// text that the first cut run found. No recorded run may end with the
// removal of a journal that no sync of its directory makes last.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "files/settings_fixture.h"
#include "harness/error.h"
#include "harness/files.h"
#include "harness/process.h"
#include "harness/report.h"
#include "harness/settings_model.h"
#include "harness/strace.h"

namespace {

using namespace settings_test;

// ---------------------------------------------------------------------------
// The record: what of a run can reach the disk.

// The settings file's data and size, the journal's, and the entries of the
// directory that holds both; any other file.
enum class Object { kFile, kJournal, kDirectory, kOther };

struct Operation {
  enum class Kind { kCreate, kRemove, kWrite, kResize, kSync };
  Kind kind;
  Object object;             // the journal's creation and removal: the directory
  std::string call;          // for messages: "fsync(journal)"
  std::uint64_t offset = 0;  // kWrite
  std::string bytes;         // kWrite
  std::uint64_t size = 0;    // kResize
};

// The calls that can change a file or a directory entry, as strace names
// them on any architecture; each one met on the settings file, its journal
// or their directory is either turned into operations or refused.
const char kChangingCalls[] =
    "trace=/^(open|openat|openat2|creat|write|writev|pwrite64|pwritev|pwritev2|ftruncate|ftruncate64|truncate|"
    "truncate64|fallocate|fsync|fdatasync|sync_file_range|sync_file_range2|syncfs|unlink|unlinkat|rename|renameat|"
    "renameat2|link|linkat)$";

// The operations on the settings file at `settings`, its journal and their
// directory that a log of strace (-y -xx, every string whole) shows, in
// their order. Throws where the log shows a call the model does not know.
std::vector<Operation> disk_operations(const std::string& log, const std::string& settings) {
  const std::string journal = settings + "-journal";
  const std::string directory = settings.substr(0, settings.rfind('/'));
  const std::string settings_name = settings.substr(directory.size() + 1);
  const std::string journal_name = journal.substr(directory.size() + 1);
  const auto object_of = [&](const std::optional<std::string>& file) {
    if (file == settings) return Object::kFile;
    if (file == journal) return Object::kJournal;
    if (file == directory) return Object::kDirectory;
    return Object::kOther;
  };
  const char* const names[] = {"file", "journal", "directory", "?"};
  const auto operation = [](Operation::Kind kind, Object object, std::string call) {
    Operation made{kind, object, std::move(call), 0, "", 0};
    return made;
  };

  std::vector<Operation> operations;
  std::uint64_t journal_end = 0;  // the journal is written from its start, one write after the other
  for (const harness::TracedCall& call : harness::traced_calls(log)) {
    const auto& arguments = call.arguments;
    bool ours = object_of(call.result_file) != Object::kOther;
    for (const auto& argument : arguments) {
      const std::string last_name = argument.bytes ? argument.bytes->substr(argument.bytes->rfind('/') + 1) : "";
      ours =
          ours || object_of(argument.file) != Object::kOther || last_name == settings_name || last_name == journal_name;
    }
    if (!ours || call.result < 0) continue;  // a call that failed changed nothing
    const Object object = arguments.empty() ? Object::kOther : object_of(arguments[0].file);
    const std::string what = call.name + "(" + names[static_cast<int>(object)] + ")";
    const auto written = [&] {
      if (arguments.size() < 2 || !arguments[1].bytes || arguments[1].cut) {
        throw harness::Error("strace log: the bytes of " + what + " are not whole");
      }
      return arguments[1].bytes->substr(0, static_cast<std::size_t>(call.result));
    };
    const auto number = [&](std::size_t at) { return std::stoull(arguments.at(at).text); };

    if (call.name == "openat" && arguments.size() >= 3) {
      // An open makes a new journal, or changes nothing: the settings file
      // is there, and nothing is opened to be cut.
      const std::string& flags = arguments[2].text;
      const auto has = [&](const char* flag) { return flags.find(flag) != std::string::npos; };
      if (has("O_TRUNC")) throw harness::Error("not in the model: " + what + " O_TRUNC");
      if (object_of(call.result_file) == Object::kJournal && has("O_CREAT")) {
        // A journal that was there would keep its bytes.
        if (!has("O_EXCL")) throw harness::Error("not in the model: " + what + " O_CREAT without O_EXCL");
        operations.push_back(operation(Operation::Kind::kCreate, Object::kDirectory, "openat(journal, O_CREAT)"));
        journal_end = 0;
      }
    } else if (call.name == "write" && object == Object::kJournal) {
      operations.push_back(operation(Operation::Kind::kWrite, object, what));
      operations.back().offset = journal_end;
      operations.back().bytes = written();
      journal_end += operations.back().bytes.size();
    } else if (call.name == "pwrite64" && (object == Object::kFile || object == Object::kJournal)) {
      operations.push_back(operation(Operation::Kind::kWrite, object, what));
      operations.back().offset = number(3);
      operations.back().bytes = written();
    } else if ((call.name == "ftruncate" || call.name == "ftruncate64") &&
               (object == Object::kFile || object == Object::kJournal)) {
      operations.push_back(operation(Operation::Kind::kResize, object, what));
      operations.back().size = number(1);
    } else if ((call.name == "fsync" || call.name == "fdatasync") && object != Object::kOther) {
      operations.push_back(operation(Operation::Kind::kSync, object, what));
    } else if (call.name == "unlinkat" && object == Object::kDirectory && arguments.at(1).bytes == journal_name) {
      operations.push_back(operation(Operation::Kind::kRemove, Object::kDirectory, "unlinkat(journal)"));
    } else {
      throw harness::Error("not in the model: " + what);
    }
  }
  return operations;
}

// ---------------------------------------------------------------------------
// The replay: the states a power cut may leave on the disk.
//
// The record holds, in their order, operations on three objects: the
// settings file (its data and size: pwrite, ftruncate, fdatasync), the
// journal (its data and size: write, fsync) and the directory (its entries:
// the journal's creation and removal, fsync). The power goes after the
// first k operations were issued, for every k. Of each object, what the
// operations up to its last sync among those k made is on the disk (an
// fsync or fdatasync returns only once it is). Of its operations after that
// sync, pending, the disk holds, each object independently of the others:
//  - a file: the changes of any prefix of them, in their order, the last
//    write of it maybe only in part: its bytes up to a tear point (a
//    multiple of `tear` in the file, or the file's end before the write);
//    and besides, the size a later pending operation gives it without the
//    data that goes with it: bytes that never got there read as zeros, and
//    a cut that got there ahead of its writes takes their bytes along;
//  - the directory: the entries of any prefix of them (only its own fsync
//    makes them last, not the journal's): the journal may be there or not,
//    and what is there of it is its file's state.
// Bytes that no operation on the disk touched keep their old value. A
// file's writes are taken to reach the disk in their order, no later one
// without those before it, though the write-back of pages may reorder
// them: the settings file is written in one stretch, all of which a
// journal synced before it undoes, and the journal's checksum covers all
// of its writes, whichever of them got there.

struct Pending {
  std::vector<const Operation*> synced;   // up to the object's last sync
  std::vector<const Operation*> pending;  // after it
};
Pending split(const std::vector<Operation>& operations, std::size_t issued, Object object) {
  Pending split;
  for (std::size_t i = 0; i < issued; ++i) {
    const Operation& operation = operations[i];
    if (operation.object != object) continue;
    if (operation.kind == Operation::Kind::kSync) {
      split.synced.insert(split.synced.end(), split.pending.begin(), split.pending.end());
      split.pending.clear();
    } else {
      split.pending.push_back(&operation);
    }
  }
  return split;
}

void apply(std::string& content, const Operation& operation, std::size_t part = std::string::npos) {
  if (operation.kind == Operation::Kind::kResize) {
    content.resize(operation.size, '\0');
  } else if (operation.kind == Operation::Kind::kWrite) {
    const std::string bytes = operation.bytes.substr(0, part);
    if (content.size() < operation.offset + bytes.size()) content.resize(operation.offset + bytes.size(), '\0');
    content.replace(operation.offset, bytes.size(), bytes);
  }
}

std::uint64_t size_after(std::uint64_t size, const Operation& operation) {
  if (operation.kind == Operation::Kind::kResize) return operation.size;
  if (operation.kind == Operation::Kind::kWrite)
    return std::max<std::uint64_t>(size, operation.offset + operation.bytes.size());
  return size;
}

// What one file holds of its pending operations: the first `whole`, the
// first `part` bytes of the write after them, and, where `size_as_after`
// is past those, the size that the first `size_as_after` give it.
struct FileCut {
  std::size_t whole = 0;
  std::size_t part = 0;
  std::size_t size_as_after = 0;
};

// One state a cut may leave: the first `issued` operations were issued, and
// each object holds this much of its pending ones.
struct Cut {
  std::size_t issued = 0;
  FileCut file, journal;
  std::size_t entries = 0;
};

// Every FileCut of the pending operations `pending` of a file of `size` bytes.
std::vector<FileCut> file_cuts(std::uint64_t size, const std::vector<const Operation*>& pending, std::uint64_t tear) {
  std::vector<std::uint64_t> sizes = {size};
  for (const Operation* operation : pending) sizes.push_back(size_after(sizes.back(), *operation));
  std::vector<FileCut> cuts;
  for (std::size_t whole = 0; whole <= pending.size(); ++whole) {
    std::vector<std::size_t> parts = {0};
    if (whole < pending.size() && pending[whole]->kind == Operation::Kind::kWrite) {
      const Operation& write = *pending[whole];
      const std::uint64_t end = write.offset + write.bytes.size();
      for (std::uint64_t at = (write.offset / tear + 1) * tear; at < end; at += tear)
        parts.push_back(at - write.offset);
      if (write.offset < sizes[whole] && sizes[whole] < end) parts.push_back(sizes[whole] - write.offset);
    }
    for (const std::size_t part : parts) {
      cuts.push_back({whole, part, 0});
      for (std::size_t later = whole + 1; later <= pending.size(); ++later) cuts.push_back({whole, part, later});
    }
  }
  return cuts;
}

std::string file_state(std::string content, const Pending& operations, const FileCut& cut) {
  for (const Operation* operation : operations.synced) apply(content, *operation);
  std::uint64_t size = content.size();
  for (std::size_t i = 0; i < cut.size_as_after; ++i) size = size_after(size, *operations.pending[i]);
  for (std::size_t i = 0; i < cut.whole; ++i) apply(content, *operations.pending[i]);
  if (cut.part > 0) apply(content, *operations.pending[cut.whole], cut.part);
  if (cut.size_as_after > cut.whole) content.resize(size, '\0');
  return content;
}

// Every Cut after the first `issued` of `operations`, on a file that held
// `original`.
std::vector<Cut> cuts_after(const std::vector<Operation>& operations, std::size_t issued, const std::string& original,
                            std::uint64_t tear) {
  const auto synced_size = [&](std::uint64_t size, const Pending& split) {
    for (const Operation* operation : split.synced) size = size_after(size, *operation);
    return size;
  };
  const Pending file = split(operations, issued, Object::kFile);
  const Pending journal = split(operations, issued, Object::kJournal);
  const Pending directory = split(operations, issued, Object::kDirectory);
  std::vector<Cut> cuts;
  for (const FileCut& file_cut : file_cuts(synced_size(original.size(), file), file.pending, tear)) {
    for (const FileCut& journal_cut : file_cuts(synced_size(0, journal), journal.pending, tear)) {
      for (std::size_t entries = 0; entries <= directory.pending.size(); ++entries) {
        cuts.push_back({issued, file_cut, journal_cut, entries});
      }
    }
  }
  return cuts;
}

// What the disk holds: the settings file's bytes, and the journal's where
// the directory names one.
struct DiskState {
  std::string file;
  std::optional<std::string> journal;

  bool operator<(const DiskState& other) const { return std::tie(file, journal) < std::tie(other.file, other.journal); }
};

// The state that `cut` leaves of a run recorded as `operations` on a disk
// that held `before`. A journal made by the run starts empty; one that
// stood there before stays until the run's removal of it reaches the disk.
DiskState disk_after(const std::vector<Operation>& operations, const DiskState& before, const Cut& cut) {
  DiskState state{file_state(before.file, split(operations, cut.issued, Object::kFile), cut.file), before.journal};
  const Pending directory = split(operations, cut.issued, Object::kDirectory);
  std::vector<const Operation*> entries = directory.synced;
  entries.insert(entries.end(), directory.pending.begin(), directory.pending.begin() + cut.entries);
  if (!entries.empty()) state.journal.reset();
  if (!entries.empty() && entries.back()->kind == Operation::Kind::kCreate) {
    state.journal = file_state("", split(operations, cut.issued, Object::kJournal), cut.journal);
  }
  return state;
}

std::string describe(const std::vector<Operation>& operations, const Cut& cut) {
  const auto held = [](const FileCut& file) {
    return std::to_string(file.whole) + " whole, " + std::to_string(file.part) + " bytes of the next" +
           (file.size_as_after > file.whole ? ", the size as after " + std::to_string(file.size_as_after) : "");
  };
  return "cut after " + std::to_string(cut.issued) + " operations (" +
         (cut.issued == 0 ? std::string("none") : operations[cut.issued - 1].call) +
         "); of the pending ones, the file holds " + held(cut.file) + "; the journal " + held(cut.journal) +
         "; the directory " + std::to_string(cut.entries);
}

// Every state a cut may leave of a run recorded as `operations` on a disk
// that held `before`, or, where `sample` is not 0, that many of those after
// each operation, spread evenly; each with the first cut that leaves it.
std::map<DiskState, std::string> crash_states(const std::vector<Operation>& operations, const DiskState& before,
                                              std::uint64_t tear, std::size_t sample) {
  std::map<DiskState, std::string> states;
  for (std::size_t issued = 0; issued <= operations.size(); ++issued) {
    std::vector<Cut> cuts = cuts_after(operations, issued, before.file, tear);
    if (sample != 0 && cuts.size() > sample) {
      std::vector<Cut> spread;
      for (std::size_t i = 0; i < sample; ++i) spread.push_back(cuts[i * (cuts.size() - 1) / (sample - 1)]);
      cuts = std::move(spread);
    }
    for (const Cut& cut : cuts) states.emplace(disk_after(operations, before, cut), describe(operations, cut));
  }
  return states;
}

// What a power cut right after the run could undo of what it reported:
// a journal's removal that no sync of its directory follows comes back
// with the cut. "" where there is nothing.
std::string undone_by_a_cut(const std::vector<Operation>& operations) {
  bool removal_pending = false;
  for (const Operation& operation : operations) {
    if (operation.object != Object::kDirectory) continue;
    if (operation.kind == Operation::Kind::kRemove) removal_pending = true;
    if (operation.kind == Operation::Kind::kSync) removal_pending = false;
  }
  return removal_pending ? "the journal's removal is never synced in its directory" : "";
}

// ---------------------------------------------------------------------------
// The runs.

// Where `a` and `b` first differ.
std::size_t first_difference(const std::string& a, const std::string& b) {
  return static_cast<std::size_t>(std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin()).first -
                                  a.begin());
}

// Texts that another program saves in place after the cut, the way the
// program that reads the settings saves them: each made from the text that
// the cut run found, `original`, and each different from both that text
// and the one the run meant, `meant`, at some byte from the first in which
// those two differ.
std::vector<std::pair<std::string, std::string>> saved_by_another(const std::string& original,
                                                                  const std::string& meant) {
  const std::size_t first = first_difference(original, meant);
  std::string later_key = original;
  later_key[later_key.rfind("Note=") + 5] = 'N';
  std::string shorter = original;
  const std::size_t line = shorter.find("File1=");
  shorter.erase(line, shorter.find('\n', line) + 1 - line);
  std::string in_the_stretch = original;
  in_the_stretch[first] = '#';
  return {{"a later key changed", later_key},
          {"a section appended", original + "[Theirs]\nKey=1\n\n"},
          {"a shorter text", shorter},
          {"the same size, another byte in the stretch", in_the_stretch}};
}

// Of the crash states of a replay, the share that is run: all of them, but
// in the sanitized build, which looks for what a run does to memory (the
// same whichever state it finds) and where each run takes several times as
// long: there every eighth, spread evenly over them all.
#ifdef SETUPVT_SANITIZED
constexpr std::size_t kEveryNthState = 8;
#else
constexpr std::size_t kEveryNthState = 1;
#endif

class SettingsPowerCutTest : public SettingsFileTest {
 protected:
  void SetUp() override {
    SettingsFileTest::SetUp();
    std::string why;
    if (!harness::strace_path(&why)) GTEST_SKIP() << why;
  }

  std::string settings() const { return path("vt/Vorlanta.ini"); }
  std::string journal() const { return settings() + "-journal"; }

  // A Kylix directory whose resbind path is longer than the sandbox's by
  // `longer` bytes at least.
  std::string longer_kylix(std::size_t longer) const {
    std::string kylix = path("kylix");
    const std::size_t wanted = kylix.size() + longer;
    while (kylix.size() < wanted) {
      kylix += "/" + std::string(std::min<std::size_t>(200, wanted - kylix.size()), 'k');
      if (!harness::path_exists(kylix)) harness::make_dir(kylix);
    }
    if (!harness::path_exists(kylix + "/bin")) harness::make_dir(kylix + "/bin");
    harness::write_file(kylix + "/bin/resbind", "");
    harness::write_file(kylix + "/bin/libborqt-6.9-qt2.3.so", "");
    return kylix;
  }

  // The disk laid out as `state`, on the file that the run recorded changed
  // (its inode, which a journal names, stays).
  void lay_out(const DiskState& state, ino_t inode) const {
    harness::write_file(settings(), state.file);
    if (state.journal) {
      harness::write_file(journal(), *state.journal, 0600);
    } else {
      unlink(journal().c_str());
    }
    if (status_of(settings()).st_ino != inode) throw harness::Error("the settings file has another inode");
  }

  // `invocation` recorded under strace, every byte it writes included, on
  // the disk as it stands, which holds a file of `size` bytes at most: it
  // must leave what the model says, but for the settings file, which must
  // hold `expected` whatever a journal there made of it. With `fault`,
  // strace options that make the change fail, it must end with the report
  // of a failed write instead. The operations that can reach the disk,
  // which must leave no removal of a journal that a cut could undo.
  std::vector<Operation> record(const Invocation& invocation, std::size_t size, const std::string& expected,
                                const std::vector<std::string>& fault = {}) const {
    const std::string log = path("record.log");
    std::vector<std::string> options = {"-y", "-xx", "-s", std::to_string(4 * size + 65536), "-e", kChangingCalls};
    options.insert(options.end(), fault.begin(), fault.end());
    const ModeledRun recorded = run_modeled(invocation, harness::under_strace(invocation, options, log));
    harness::RunLeft wanted = with_settings(recorded.model, expected);
    if (!fault.empty()) {
      wanted =
          with_settings(ended_in(recorded.model, harness::Step::kSettings,
                                 harness::expected_report("EWriteError", "Stream-Schreibfehler", recorded.outcome.err),
                                 recorded.before),
                        expected);
    }
    EXPECT_EQ(recorded.left, wanted);
    EXPECT_FALSE(harness::path_exists(journal()));
    std::vector<Operation> operations = disk_operations(log, settings());
    unlink(log.c_str());
    EXPECT_EQ(undone_by_a_cut(operations), "");
    return operations;
  }

  // The model's outcome `model` with the settings file holding `expected`:
  // the model takes the file as it stands, and knows nothing of a journal
  // beside it.
  static harness::RunLeft with_settings(harness::RunLeft model, const std::string& expected) {
    model.settings.bytes = expected;
    return model;
  }

  // The next run in each of `states`, on the file of `inode`, answering as
  // `invocation` does: it must leave what the model says, but for the
  // settings file, which must hold `expected`; and no journal. "" where all
  // did, else the first few that did not.
  std::string next_runs_leave(const std::map<DiskState, std::string>& states, ino_t inode, const Invocation& invocation,
                              const std::string& expected) const {
    constexpr std::size_t kMostFailures = 10;  // a fault may tear most of them: the first few tell it
    std::vector<std::string> failures;
    std::size_t seen = 0;
    for (const auto& [state, how] : states) {
      if (failures.size() == kMostFailures) break;
      if (seen++ % kEveryNthState != 0) continue;
      lay_out(state, inode);
      const ModeledRun next = run_modeled(invocation);
      std::string wrong;
      if (next.left != with_settings(next.model, expected)) {
        wrong += "; the next run left " + testing::PrintToString(next.left);
      }
      if (harness::path_exists(journal())) wrong += "; the next run left the journal";
      if (!wrong.empty()) failures.push_back(how + wrong);
    }
    std::string shown;
    for (const std::string& failure : failures) shown += "\n" + failure.substr(0, 1000);
    return shown;
  }

  // Records one run on `original`, makes the crash states (all of them, or
  // `sample` a cut point, spread evenly) with tears at multiples of `tear`,
  // and runs the program on each. Then, for each journal the states leave,
  // another program's save in place; and, for `recovery_too`, a cut at any
  // moment of a run that puts a torn state back. `name` is for messages.
  void replay(const std::string& name, const std::string& original, std::uint64_t tear, std::size_t sample = 0,
              bool recovery_too = false) {
    SCOPED_TRACE(name);
    harness::write_file(settings(), original);
    const ino_t inode = status_of(settings()).st_ino;
    const Invocation run = started(path("vt/setupVT"), path("work"));
    const std::vector<Operation> operations = record(run, original.size(), harness::settings_text(original, resbind()));
    const std::optional<std::string> meant = harness::read_file(settings());
    ASSERT_TRUE(meant);
    ASSERT_NE(*meant, original) << "the run changed nothing";
    const std::map<DiskState, std::string> states = crash_states(operations, {original, std::nullopt}, tear, sample);

    // The recovery alone: a longer value than any of the texts has, and a
    // limit that lets through both texts, not that value's.
    const std::size_t limit = std::max(original.size(), meant->size());
    Invocation recovery = run;
    recovery.input = longer_kylix(limit - meant->size() + 1) + "\n";
    recovery.limits = {{RLIMIT_FSIZE, limit}};

    std::size_t with_journal = 0, torn = 0, found = 0, left = 0;
    std::vector<std::string> failures;
    std::size_t seen = 0;
    for (const auto& [state, how] : states) {
      with_journal += state.journal.has_value();
      torn += state.file != original && state.file != *meant;
      if (seen++ % kEveryNthState != 0) continue;
      lay_out(state, inode);
      const ModeledRun stopped = run_modeled(recovery);
      const std::optional<std::string> restored = harness::read_file(settings());
      std::string wrong;
      // The report of the limit, the settings file as the recovery left it.
      harness::RunLeft ended = ended_in(
          stopped.model, harness::Step::kSettings,
          harness::expected_report("EWriteError", "Stream-Schreibfehler", stopped.outcome.err), stopped.before);
      ended.settings = stopped.left.settings;
      if (stopped.left != ended) {
        wrong += "; the run stopped short of its change ended otherwise: " + testing::PrintToString(stopped.left);
      }
      if (restored == original) {
        ++found;
      } else if (restored == meant) {
        ++left;
      } else {
        wrong += "; recovery left neither text but " + harness::quoted(restored.value_or("(none)"));
      }
      if (harness::path_exists(journal())) wrong += "; recovery left the journal";
      if (!wrong.empty()) failures.push_back(how + wrong);
      if (failures.size() == 10) break;
    }
    // A record that the model could not tear would prove nothing.
    EXPECT_GT(torn, 0u) << "no crash state tore the file";
    std::printf(
        "%s: %zu crash states, %zu with a journal, %zu with a torn file; recovery left %zu with the text found, "
        "%zu with the text meant\n",
        name.c_str(), states.size(), with_journal, torn, found, left);
    std::string shown;
    for (const std::string& failure : failures) shown += "\n" + failure.substr(0, 1000);
    EXPECT_EQ(shown, "") << "crash states that went wrong";
    EXPECT_EQ(next_runs_leave(states, inode, run, *meant), "") << "crash states that went wrong";

    // Another program saves the file in place after the cut. Its text does
    // not depend on the state, only the journal does: one run for each
    // journal the states leave (none, the whole one, the longest cut short
    // and the shortest), which must keep that text and set its value.
    std::map<std::optional<std::string>, std::string> journals;  // to the first cut that leaves it
    const std::pair<const DiskState, std::string>*longest = nullptr, *shortest = nullptr;
    for (const auto& entry : states) {
      const std::optional<std::string>& kept = entry.first.journal;
      if (!kept || kept->size() == journal_size(operations)) {
        journals.emplace(kept, entry.second);
        continue;
      }
      if (longest == nullptr || kept->size() > longest->first.journal->size()) longest = &entry;
      if (shortest == nullptr || kept->size() < shortest->first.journal->size()) shortest = &entry;
    }
    for (const auto* cut_short : {longest, shortest}) {
      if (cut_short != nullptr) journals.emplace(cut_short->first.journal, cut_short->second);
    }
    for (const auto& [text_name, text] : saved_by_another(original, *meant)) {
      SCOPED_TRACE("then " + text_name);
      std::map<DiskState, std::string> saved;
      for (const auto& [kept, how] : journals) saved.emplace(DiskState{text, kept}, how);
      EXPECT_EQ(next_runs_leave(saved, inode, run, harness::settings_text(text, resbind())), "")
          << "states that went wrong";
    }

    // A cut during a recovery: a run with another answer recorded while it
    // puts the first torn state that has a whole journal back, then makes
    // its own change. Whatever a cut leaves of it, the run after it ends as
    // one run with that answer on the text the first cut run found.
    if (!recovery_too) return;
    const auto torn_state = std::find_if(states.begin(), states.end(), [&](const auto& entry) {
      return entry.first.journal && entry.first.journal->size() == journal_size(operations) &&
             entry.first.file != original && entry.first.file != *meant;
    });
    ASSERT_NE(torn_state, states.end()) << "no torn state with a whole journal";
    SCOPED_TRACE("a cut while " + torn_state->second + " is put back");
    Invocation other = run;
    other.input = longer_kylix(3) + "\n";
    const std::string resbind_of_other = other.input.substr(0, other.input.size() - 1) + "/bin/resbind";
    lay_out(torn_state->first, inode);
    const std::vector<Operation> recovering =
        record(other, 2 * original.size(), harness::settings_text(original, resbind_of_other));
    EXPECT_EQ(harness::read_file(settings()), harness::settings_text(original, resbind_of_other));
    const std::map<DiskState, std::string> cut_recoveries = crash_states(recovering, torn_state->first, tear, sample);
    std::printf("%s, a recovery: %zu crash states\n", name.c_str(), cut_recoveries.size());
    EXPECT_EQ(next_runs_leave(cut_recoveries, inode, other, harness::settings_text(original, resbind_of_other)), "")
        << "crash states of the recovery that went wrong";
  }

  // The size of the journal that the run recorded as `operations` wrote.
  static std::size_t journal_size(const std::vector<Operation>& operations) {
    std::size_t size = 0;
    for (const Operation& operation : operations) {
      if (operation.kind == Operation::Kind::kCreate) size = 0;
      if (operation.object == Object::kJournal && operation.kind == Operation::Kind::kWrite)
        size = std::max<std::size_t>(size, operation.offset + operation.bytes.size());
    }
    return size;
  }

  // A settings file of `size` bytes whose Options section holds `options`
  // (lines ending in `end`): a section before it, and [Recent] after it,
  // which a change of the value's length writes again.
  static std::string settings_text(const std::string& options, std::size_t size, const std::string& end = "\n") {
    std::string text = "[Editor]\nFont=Courier\n\n" + options + "Recent=1" + end + end + "[Recent]" + end;
    for (int i = 0;; ++i) {
      const std::string line = "File" + std::to_string(i) + "=/home/user/letters/draft" + std::to_string(i) + ".txt";
      if (text.size() + line.size() + end.size() + 8 + end.size() * 2 > size) break;
      text += line + end;
    }
    text += "Note=";
    text += std::string(size - text.size() - 2 * end.size(), 'n') + end + end;
    return text;
  }
  std::string options(const std::string& value) const { return "[Options]\nResbindLocation=" + value + "\n"; }

  struct Shape {
    const char* name;
    std::string original;
  };
  // Settings files of 300 bytes whose value the run makes longer, and
  // shorter.
  std::vector<Shape> longer_and_shorter() const {
    return {{"a longer value", settings_text(options("/opt/kylix/bin/resbind"), 300)},
            {"a shorter value", settings_text(options("/usr/local" + resbind()), 300)}};
  }
};

TEST_F(SettingsPowerCutTest, SmallFileIsNeverLeftTornInAnyCrashState) {
  // The sandbox's resbind path is the new value; the one of the same length
  // differs from it in every byte but the first ('_' is in no name of it).
  const std::string same_length = "/opt" + std::string(resbind().size() - 4, '_');
  std::vector<Shape> shapes = longer_and_shorter();
  shapes.push_back({"a value of the same length", settings_text(options(same_length), 300)});
  shapes.push_back(
      {"a file not in its normal form",
       settings_text("; where Kylix is\r\n[Options]\r\nResbindLocation = /opt/kylix/bin/resbind\r\n", 300, "\r\n")});
  for (const auto& shape : shapes) replay(shape.name, shape.original, 4, 0, true);
}

// A change whose sync fails is undone within its run: the old bytes put
// back and synced, and only then the journal removed. A cut at any moment
// of that run leaves a state from which the next run ends as one run on
// the text that the failed run found.
TEST_F(SettingsPowerCutTest, FailedChangeIsNeverLeftTornInAnyCrashStateOfItsUndo) {
  for (const Shape& shape : longer_and_shorter()) {
    SCOPED_TRACE(shape.name);
    harness::write_file(settings(), shape.original);
    const ino_t inode = status_of(settings()).st_ino;
    const Invocation run = started(path("vt/setupVT"), path("work"));
    // The first fdatasync is the change's own: the journal syncs with fsync.
    const std::vector<Operation> operations =
        record(run, shape.original.size(), shape.original, {"-e", "inject=fdatasync:error=EIO:when=1"});
    const std::map<DiskState, std::string> states = crash_states(operations, {shape.original, std::nullopt}, 4, 0);
    std::size_t torn = 0;
    for (const auto& entry : states) torn += entry.first.file != shape.original;
    EXPECT_GT(torn, 0u) << "no crash state changed the file";
    EXPECT_EQ(next_runs_leave(states, inode, run, harness::settings_text(shape.original, resbind())), "")
        << "crash states that went wrong";
  }
}

TEST_F(SettingsPowerCutTest, LargeFileIsNeverLeftTornInSampledCrashStates) {
  replay("a longer value, 3 MB", settings_text(options("/opt/kylix/bin/resbind"), 3 << 20), 4096, 10);
  replay("a shorter value, 3 MB", settings_text(options("/usr/local" + resbind()), 3 << 20), 4096, 5);
}

}  // namespace
