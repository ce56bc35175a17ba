// Fault injection. For each setting below, one clean run of the program under
// the preload library (inject.cpp) counts its calls of open, read, write,
// pwrite, close, lseek, dup3, fchmod, fstatat, readlinkat, statfs, flock,
// fstat, ftruncate, fcntl, fsync, fdatasync, unlinkat, get_current_dir_name,
// getcwd and malloc; then every one of those calls is made to fail in turn
// (and every read, write and pwrite of more than one byte to come back
// short), each in a run of its own. The outcome of each run is held against
// what the program's rules allow for a failure of that call, judged by what
// the call touched in the clean run (the console, the start script, the
// settings file and its undo journal, the desktop entry, memory; a call on
// the way to a file, as root makes them, counts for that file):
//
//   - the right end: the failure report with the right class and message and
//     status 1, or the silent skip of the desktop entry with both closing
//     lines and status 0, or no visible effect where a failure is ignored or
//     worked around (a refused lock, a read-write open of the settings file
//     that falls back to read-only) or a short transfer is continued; never
//     a hang or a death by a signal;
//   - standard output exactly what the run had written before the failure;
//   - each file as far as its step got, and the settings file either exactly
//     its old bytes or exactly the new normal form, never anything between;
//     no undo journal left behind, but where only its removal failed.
//
// A summary of the outcomes goes to the test log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness/files.h"
#include "harness/private_root.h"
#include "harness/process.h"
#include "harness/report.h"
#include "harness/run_model.h"
#include "harness/sandbox.h"
#include "harness/texts.h"

namespace {

// ---------------------------------------------------------------------------
// The trace of one run, a line per counted call (see inject.cpp).

struct Call {
  long seq = 0;
  std::string name;
  long nth = 0;
  std::string target;
  long amount = 0;
  std::string module, symbol, within, mark;
};

std::vector<Call> parse_trace(const std::string& text) {
  std::vector<Call> calls;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
    if (fields.size() != 9) continue;
    calls.push_back({std::stol(fields[0]), fields[1], std::stol(fields[2]), fields[3], std::stol(fields[4]), fields[5],
                     fields[6], fields[7], fields[8]});
  }
  return calls;
}

// ---------------------------------------------------------------------------
// The settings under which the program runs.

// The settings file as the user left it: a comment, a blank line, CR LF line
// ends, blanks around "=" and inside a header, and three sections.
constexpr const char* kOldSettings =
    "; last saved by hand\r\n"
    "\r\n"
    "[General]\r\n"
    "  Language = de\r\n"
    "[ Options ]\r\n"
    "ResbindLocation = /usr/local/kylix3/bin/resbind\r\n"
    "Recent=/home/user/a.txt\r\n"
    "[Tools]\r\n"
    "; the editor\r\n"
    "Editor=vi\r\n";
struct Setting {
  const char* name;
  bool from_own_directory;   // started as ./setupVT in its own directory, else
                             // by its full path from a directory of its own
  const char* old_settings;  // nullptr: no settings file
  mode_t settings_mode;
  bool writes_settings;  // false: the run never gets to write it
  bool as_root = false;  // run by root, which walks each path name by
                         // name; the Desktop is then a link of root's
};

const Setting kSettings[] = {
    {"ExistingSettings", false, kOldSettings, 0644, true},
    {"NewSettingsFile", true, nullptr, 0, true},
    {"UnreadableSettings", true, kOldSettings, 0000, false},
    {"ExistingSettingsAsRoot", true, kOldSettings, 0644, true, true},
};

std::string replaced(std::string text, const std::string& placeholder, const std::string& value) {
  for (std::size_t at; (at = text.find(placeholder)) != std::string::npos;) text.replace(at, placeholder.size(), value);
  return text;
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The harness's sandbox with the program in app/, run from there or from
// work/, a user-directories file that names the home's Desktop, and log/ for
// the trace, all the unprivileged user's, who runs the program. Run by root,
// the Desktop is a link to Desktop.real beside it. Where each file goes and
// what a run without a fault leaves there is the model's.
class Sandbox : public harness::Sandbox {
 public:
  explicit Sandbox(const Setting& setting) : harness::Sandbox(layout(setting)), setting_(setting) {
    if (setting.as_root) {
      if (rmdir(desktop().c_str()) != 0) harness::throw_errno("rmdir " + desktop());
      harness::make_dir(home() + "/Desktop.real");
      harness::make_symlink("Desktop.real", desktop());
    }
    for (const std::string& directory : {vt(), home() + "/.config", path("log")}) {
      if (!harness::path_exists(directory)) harness::make_dir(directory);
      give_away(directory);
    }
    harness::write_file(user_dirs_path(), "XDG_DESKTOP_DIR=\"$HOME/Desktop/\"\n");
    give_away(user_dirs_path());
    model_ = harness::one_run(run());  // where each file goes
    reset();
    model_ = harness::one_run(run());  // and what the run leaves there
  }

  // A plain run under the preload library, by an identity that may not
  // write into the root directory (a null current directory makes the
  // program write there), or by root.
  harness::Invocation run() const {
    harness::Invocation run = invocation();
    run.unprivileged = geteuid() == 0 && !setting_.as_root;
    run.timeout = std::chrono::seconds(10);
    run.env["LD_PRELOAD"] = harness::fault_library();
    run.env["FAULT_TRACE"] = trace_path();
    return run;
  }

  // What a run without a fault leaves, from the disk before the first run.
  const harness::RunLeft& model() const { return model_; }

  // Back to the state before a run.
  void reset() const {
    for (const harness::FileLeft* file : {&model_.start_script, &model_.desktop_entry, &model_.settings}) {
      unlink(file->path.c_str());
    }
    unlink(journal().c_str());
    if (setting_.old_settings != nullptr) {
      harness::write_file(model_.settings.path, setting_.old_settings, setting_.settings_mode);
      give_away(model_.settings.path);
    }
  }

  // Run by root, which walks each path name by name.
  bool as_root() const { return setting_.as_root; }
  // The settings file's name as the program opens it: beside argument 0.
  std::string settings_name() const {
    const harness::Invocation started = invocation();
    const std::string argv0 = started.argv0.value_or(started.program);
    const std::string& path = model_.settings.path;
    return argv0.substr(0, argv0.rfind('/') + 1) + path.substr(path.rfind('/') + 1);
  }
  // The settings file's path as a report names it.
  std::string settings_reported() const { return harness::reported_path(model_.settings.path); }
  std::string user_dirs_path() const { return home() + "/.config/user-dirs.dirs"; }
  // The settings file's undo journal, beside it.
  std::string journal() const { return settings_reported() + "-journal"; }
  // Where the desktop entry lands once the links on the way are followed.
  std::string desktop_file() const {
    const std::string& entry = model_.desktop_entry.path;
    char* directory = realpath(entry.substr(0, entry.rfind('/')).c_str(), nullptr);
    if (directory == nullptr) harness::throw_errno("realpath " + entry);
    const std::string followed = directory + entry.substr(entry.rfind('/'));
    std::free(directory);
    return followed;
  }
  // The mode of a file the run creates, before the run sets one.
  mode_t created_mode() const { return 0666 & ~run().umask; }
  std::string trace_path() const { return path("log/trace"); }

  // The start script as a run writes it when the current directory has no
  // name for it: as from the root directory.
  std::string rooted_script_text() const { return harness::start_script_text(kylix() + "/", ""); }
  // The settings file's new text, where the run gets to write it.
  std::optional<std::string> new_settings() const {
    return setting_.writes_settings ? model_.settings.bytes : std::nullopt;
  }

 private:
  static Options layout(const Setting& setting) {
    Options options;
    options.vt = "app";
    options.work = setting.from_own_directory ? "app" : "work";
    options.for_user = !setting.as_root;
    return options;
  }
  void give_away(const std::string& path) const {
    if (!setting_.as_root) give_to_user(path);
  }

  const Setting& setting_;
  harness::RunLeft model_;
};

// ---------------------------------------------------------------------------
// What the rules allow after a failure.

// The steps of a run, in their order, told apart in the clean trace by what
// the run has shown and done with its files at each call: nothing shown yet;
// the dialogue, until startVT is opened; startVT, until it has its mode; the
// settings file, until the run has let it go (its last close); the desktop
// entry, until it has its mode; the closing lines.
enum class Phase { kArming, kDialogue, kScript, kSettings, kDesktop, kClosing };

enum class End { kSuccess, kReport, kSilentSkip };

// One outcome that the rules allow.
struct Allowed {
  std::string kind;  // for the summary
  End end = End::kSuccess;
  std::string report_class;
  std::vector<std::string> messages;     // the report's message, any of them
  std::optional<std::string> exact_err;  // standard error instead of a report
  std::size_t out_length = 0;            // bytes of the model's transcript
  Phase phase = Phase::kClosing;         // where a report ended the run
  // The start script's text and mode, and the desktop entry's mode, once
  // their steps are done.
  std::string script_text;
  mode_t script_mode = 0, desktop_mode = 0;
};

// A run as the model has it.
Allowed as_modeled(const harness::RunLeft& model) {
  Allowed allowed;
  allowed.kind = "clean run";
  allowed.script_text = model.start_script.bytes.value_or("");
  allowed.script_mode = model.start_script.mode.value_or(0);
  allowed.desktop_mode = model.desktop_entry.mode.value_or(0);
  return allowed;
}

std::string open_failed(const std::string& path, int error) {
  return "Datei " + path + " kann nicht ge?ffnet werden. " + std::strerror(error);
}

std::string create_failed(const std::string& path, int error) {
  return "Datei \"" + path + "\" kann nicht erstellt werden. " + std::strerror(error);
}

// One injected fault.
struct Fault {
  const Call* call;  // in the clean trace
  int error = 0;
  bool short_return = false;

  std::string environment() const {
    std::string text = "FAULT_CALL=" + call->name + " FAULT_NTH=" + std::to_string(call->nth);
    return text + (short_return ? " FAULT_SHORT=1" : " FAULT_ERRNO=" + std::to_string(error));
  }
};

// The errno values each call fails with.
const std::map<std::string, std::vector<int>> kErrors = {
    {"open", {EACCES, ENOENT}}, {"read", {EIO}},
    {"write", {EIO, ENOSPC}},   {"pwrite", {EIO, ENOSPC, EDQUOT}},
    {"close", {EIO}},           {"lseek", {EINVAL}},
    {"dup3", {EBUSY}},          {"fchmod", {EPERM}},
    {"fstatat", {EACCES}},      {"readlinkat", {EIO}},
    {"statfs", {EIO}},          {"flock", {ENOLCK, EINVAL}},
    {"fstat", {EIO}},           {"ftruncate", {EIO, EFBIG}},
    {"fcntl", {EINVAL}},  // a status flag refused
    {"fsync", {EIO, ENOSPC}},   {"fdatasync", {EIO, ENOSPC, EDQUOT}},
    {"unlinkat", {EIO}},        {"get_current_dir_name", {ENOENT}},
    {"getcwd", {ENOENT}},       {"malloc", {ENOMEM}},
};

// The rules, applied to the clean run of one setting.
class Rules {
 public:
  Rules(const Sandbox& sandbox, const std::vector<Call>& clean, Allowed baseline, std::string clean_err)
      : sandbox_(sandbox), clean_(clean), baseline_(std::move(baseline)), clean_err_(std::move(clean_err)) {
    const std::string& script = sandbox_.model().start_script.path;
    for (const Call& call : clean_) {
      if (call.name == "write" && call.target == "<stdout>" && first_output_ == 0) first_output_ = call.seq;
      if (call.name == "open" && call.target == script && script_open_ == 0) script_open_ = call.seq;
      if (call.name == "fchmod" && call.target == script) script_chmod_ = call.seq;
      if (call.name == "close" && call.target == sandbox_.settings_name()) settings_released_ = call.seq;
      if (call.name == "fchmod" && call.target == sandbox_.desktop_file()) desktop_end_ = call.seq;
      if (call.name == "open" && (call.amount & O_DIRECTORY) != 0) directories_.insert(call.target);
      if (journal_.empty() && ends_with(call.target, "/Vorlanta.ini-journal")) journal_ = call.target;
      if (call.name == "unlinkat" && call.target == journal_) journal_removed_ = call.seq;
    }
    // The directory that holds the settings file, synced with the journal:
    // named as the program opened it, which root's walk does name by name.
    // A user's run opens it once the file is locked, and looks at the file's
    // name there.
    bool locked = false;
    for (const Call& call : clean_) {
      if (call.name == "fsync" && call.target != journal_) holder_ = call.target;
      locked = locked || (call.name == "flock" && call.target == sandbox_.settings_name());
      if (locked && holder_open_ == 0 && call.name == "open" && (call.amount & O_DIRECTORY) != 0) {
        holder_open_ = call.seq;
      }
      if (holder_open_ != 0 && holder_look_ == 0 && call.name == "fstatat" && call.target == sandbox_.settings_name()) {
        holder_look_ = call.seq;
      }
    }
  }

  Phase phase(long seq) const {
    if (first_output_ == 0 || seq < first_output_) return Phase::kArming;
    if (script_open_ == 0 || seq < script_open_) return Phase::kDialogue;
    if (seq <= script_chmod_) return Phase::kScript;
    if (settings_released_ == 0 || seq <= settings_released_) return Phase::kSettings;
    if (seq <= desktop_end_) return Phase::kDesktop;
    return Phase::kClosing;
  }

  std::vector<Allowed> allowed(const Fault& fault) const {
    const Call& call = *fault.call;
    const std::string& target = call.target;
    const bool console_out = target == "<stdout>";
    const bool script = target == sandbox_.model().start_script.path;
    const bool settings = target == sandbox_.settings_name();
    const bool desktop = target == sandbox_.model().desktop_entry.path || target == sandbox_.desktop_file();
    const int error = fault.error;

    // A user-directories file that cannot be read leaves the desktop
    // directory $HOME/Desktop, the one it names.
    if (target == sandbox_.user_dirs_path()) return {unchanged("user-directories file unread")};
    // The settings file's undo journal. The look for one left behind, after
    // the lock, fails the step on the journal's path. While it is made (its
    // open, writes and sync, and the sync of its directory), a failure
    // removes what was made, and the change goes on in place without one.
    // Once the file holds its new text on the disk, the journal's removal,
    // synced in its directory, is the commit: where that fails, a journal
    // that stayed would have the next run put its old bytes back over
    // whatever the file holds then, so the change is undone (and the journal
    // removed by the undo).
    if (target == journal_ && call.name == "fstatat") {
      return {failure(call, "EFOpenError", open_failed(sandbox_.journal(), error))};
    }
    if (target == journal_ && call.name == "unlinkat") return {failure(call, "EWriteError", "Stream-Schreibfehler")};
    if (target == journal_ && call.name == "close") return {unchanged()};  // made and synced: not looked at
    if (target == journal_ && fault.short_return) return {unchanged()};    // continued
    if (target == journal_) return {unchanged("going on without a journal")};
    if (target == holder_ && call.name == "fsync") {
      if (call.seq < journal_removed_) return {unchanged("going on without a journal")};
      return {failure(call, "EWriteError", "Stream-Schreibfehler")};
    }
    // The directory that holds the file's name, which a user may not open
    // or look into (EACCES, as where it may be searched but not read): the
    // file is changed without a journal.
    if (!sandbox_.as_root() && error == EACCES && (call.seq == holder_open_ || call.seq == holder_look_)) {
      return {unchanged("going on without a journal")};
    }
    // The change's write or its sync fails for want of room on the disk or
    // in the user's quota, which the journal's blocks may have taken:
    // undone, the journal removed, and made once more without one.
    if (settings && (call.name == "pwrite" || call.name == "fdatasync") && (error == ENOSPC || error == EDQUOT)) {
      return {unchanged("made again without the journal")};
    }
    // The new text, or the old bytes put back, synced before the journal
    // goes: the change is undone.
    if (settings && call.name == "fdatasync") return {failure(call, "EWriteError", "Stream-Schreibfehler")};
    // A step on the way to a file (a directory, a link and what holds it)
    // fails the open of that file with its errno; so does the descriptor
    // taken before the open for the copy of a file written.
    if ((call.name == "open" && (call.amount & (O_DIRECTORY | O_PATH)) != 0) || call.name == "fstatat" ||
        call.name == "readlinkat" || call.name == "statfs") {
      const Call* file = next_file_open(call.seq);
      // Once the settings file is locked, its path is walked again to see
      // that it still leads there, with no open at the end: a file no longer
      // found there is loaded again; any other failed step ends the settings
      // step.
      const bool settings_open_next =
          file != nullptr && file->target == sandbox_.settings_name() && phase(file->seq) == Phase::kSettings;
      if (phase(call.seq) == Phase::kSettings && !settings_open_next) {
        if (error == ENOENT) return {unchanged("loaded again")};
        return {failure(call, "EFOpenError", open_failed(sandbox_.settings_reported(), error))};
      }
      if (file != nullptr) return allowed(Fault{file, error, false});
    }
    if (call.name == "open") {
      if (script || desktop) return {failure(call, "EInOutError", harness::io_message(error))};
      if (settings && (call.amount & O_CREAT) != 0) {
        return {failure(call, "EFCreateError", create_failed(sandbox_.settings_reported(), error))};
      }
      // The load opens it read-write where it may, else read-only; a file it
      // can read is then refused with the reason the read-write open gave.
      if (settings && (call.amount & O_ACCMODE) == O_RDWR) {
        if (baseline_.end != End::kSuccess) return {unchanged("refused as before")};
        return {failure(call, "EFCreateError", create_failed(sandbox_.settings_reported(), error))};
      }
      if (settings) return {failure(call, "EFOpenError", open_failed(sandbox_.settings_reported(), error))};
    } else if (call.name == "read") {
      if (fault.short_return) return {unchanged()};  // continued
      if (target == "<stdin>") return {failure(call, "EInOutError", harness::io_message(error))};
      if (settings) return {failure(call, "EReadError", "Stream-Lesefehler")};
    } else if (call.name == "write" || call.name == "pwrite") {
      if (settings && fault.short_return) return {unchanged()};  // continued
      if (settings) return {failure(call, "EWriteError", "Stream-Schreibfehler")};
      if (target == "<stderr>") {  // the report itself: never repeated, never continued
        Allowed lost = unchanged("lost or cut report");
        const long kept = fault.short_return ? call.amount / 2 : 0;
        lost.exact_err = clean_err_.substr(0, static_cast<std::size_t>(kept));
        return {lost};
      }
      if (fault.short_return) return {unchanged()};  // continued
      if (console_out || script || desktop) return {failure(call, "EInOutError", harness::io_message(error))};
    } else if (call.name == "close") {
      // The copy of a written file's descriptor, kept for its mode, and a
      // directory on the way: their closes are not looked at.
      if ((script && call.seq > script_chmod_) || (desktop && call.seq > desktop_end_)) return {unchanged()};
      if (directories_.count(target) != 0) return {unchanged()};
      if (script || desktop) return {failure(call, "EInOutError", harness::io_message(error))};
      if (settings) return {unchanged()};  // its result is not looked at
    } else if (call.name == "lseek") {
      // How the settings file's size is found is the program's business, but
      // the file must be read whole or not at all.
      if (settings) return {unchanged(), failure(call, "EReadError", "Stream-Lesefehler")};
      if (target == "<stdin>") return {unchanged()};
    } else if (call.name == "flock") {
      if (settings) return {unchanged("going on without a lock")};
    } else if (call.name == "fstat") {
      if (settings) return {failure(call, "EReadError", "Stream-Lesefehler")};
      if (script || desktop) return {failure(call, "EInOutError", harness::io_message(error))};  // part of the open
    } else if (call.name == "ftruncate") {
      if (settings) return {failure(call, "EWriteError", "Stream-Schreibfehler")};
      if (script || desktop) return {failure(call, "EInOutError", harness::io_message(error))};  // part of the open
    } else if (call.name == "fcntl") {
      // The desktop entry's open never waits; once the file is found to be a
      // regular one, its writes are made to wait again.
      if (script || desktop) return {failure(call, "EInOutError", harness::io_message(error))};  // part of the open
    } else if (call.name == "dup3") {
      // The copy for the mode, made at the open.
      if (script || desktop) return {failure(call, "EInOutError", harness::io_message(error))};
    } else if (call.name == "fchmod") {
      // The mode is set through a copy of the descriptor; where the change
      // fails, the file keeps its mode.
      Allowed kept_mode = unchanged();
      if (script) kept_mode.script_mode = sandbox_.created_mode();
      if (desktop) kept_mode.desktop_mode = sandbox_.created_mode();
      if (script || desktop) return {kept_mode};
    } else if (call.name == "get_current_dir_name") {
      // A null result is the empty text: the first look-up gives the program
      // path /Vorlanta, the second the start-script path /startVT, which the
      // program may not create.
      if (call.nth == 1) {
        Allowed rooted = unchanged();
        rooted.script_text = sandbox_.rooted_script_text();
        return {rooted};
      }
      if (call.nth == 2) return {failure(call, "EInOutError", harness::io_message(EACCES))};
    } else if (call.name == "getcwd") {
      // Only for the absolute form of the settings-file path in a report:
      // without a current directory, the path from the root or the path as
      // it stands.
      Allowed report = unchanged("report " + baseline_.report_class);
      report.messages.clear();
      for (const std::string& message : baseline_.messages) {
        for (const std::string& path : {without_directory(), sandbox_.settings_name()}) {
          report.messages.push_back(replaced(message, sandbox_.settings_reported(), path));
        }
      }
      if (!report.messages.empty()) return {report};
    } else if (call.name == "malloc") {
      return memory(call);
    }
    return {unexpected(call)};
  }

  // The first open after `seq` of a file rather than a directory on the way
  // or a descriptor taken.
  const Call* next_file_open(long seq) const {
    for (const Call& call : clean_) {
      if (call.seq > seq && call.name == "open" && (call.amount & (O_DIRECTORY | O_PATH)) == 0) return &call;
    }
    return nullptr;
  }

  // Bytes that the clean run had written to standard output before `seq`.
  std::size_t output_before(long seq) const {
    std::size_t length = 0;
    for (const Call& call : clean_) {
      if (call.seq < seq && call.name == "write" && call.target == "<stdout>") {
        length += static_cast<std::size_t>(call.amount);
      }
    }
    return length;
  }

 private:
  // A refused memory request: the program's own (through operator new) is
  // the out-of-memory error; one that the C library makes for itself fails
  // the library call that made it (get_current_dir_name, getcwd), or is
  // absorbed by it (the converter of iconv_open, the exception pool), or is
  // taken as out of memory.
  std::vector<Allowed> memory(const Call& call) const {
    const Allowed out_of_memory = failure(call, "EOutOfMemory", "Zu wenig Arbeitsspeicher");
    if (call.within == "get_current_dir_name" || call.within == "getcwd") {
      const Call* enclosing = nullptr;
      for (const Call& earlier : clean_) {
        if (earlier.seq < call.seq && earlier.name == call.within) enclosing = &earlier;
      }
      std::vector<Allowed> allowed = allowed_for_enclosing(enclosing);
      allowed.push_back(out_of_memory);
      return allowed;
    }
    if (call.symbol == "_Znwm" || call.symbol == "_Znam") return {out_of_memory};
    // The program carries its C++ run-time inside: a request from there
    // whose function has no exported name may be operator new (the
    // out-of-memory error) or the exception allocator, which falls back to
    // its emergency pool.
    if (call.module == "setupVT" && call.symbol != "?") return {out_of_memory};
    return {unchanged("absorbed by the run-time libraries"), out_of_memory};
  }

  std::vector<Allowed> allowed_for_enclosing(const Call* enclosing) const {
    if (enclosing == nullptr) return {};
    return allowed(Fault{enclosing, ENOMEM, false});
  }

  // The clean run's outcome, with nothing changed.
  Allowed unchanged(const std::string& kind = "no visible effect") const {
    Allowed same = baseline_;
    same.kind = kind;
    return same;
  }

  // A failure raised at `call`: reported, or skipped silently within the
  // desktop-entry step.
  Allowed failure(const Call& call, const std::string& report_class, const std::string& message) const {
    Allowed allowed = as_modeled(sandbox_.model());
    allowed.phase = phase(call.seq);
    if (allowed.phase == Phase::kDesktop) {
      allowed.kind = "silent skip of the desktop entry";
      allowed.end = End::kSilentSkip;
      return allowed;
    }
    allowed.kind = "report " + report_class;
    allowed.end = End::kReport;
    allowed.report_class = report_class;
    allowed.messages = {message};
    allowed.out_length = output_before(call.seq);
    return allowed;
  }

  // A call that no rule speaks of: its failure must not show.
  Allowed unexpected(const Call& call) const { return unchanged("unforeseen call " + call.name + " " + call.target); }

  std::string without_directory() const {
    const std::string name = sandbox_.settings_name();
    return name.rfind("./", 0) == 0 ? name.substr(1) : "/" + name;
  }

  const Sandbox& sandbox_;
  const std::vector<Call>& clean_;
  Allowed baseline_;
  std::string clean_err_;  // the clean run's report, for a fault that cuts it
  long first_output_ = 0, script_open_ = 0, script_chmod_ = 0, settings_released_ = 0, desktop_end_ = 0;
  long journal_removed_ = 0;
  long holder_open_ = 0, holder_look_ = 0;  // a user's run: the directory that holds the file, its name there
  std::set<std::string> directories_;       // opened as directories on the way
  std::string journal_, holder_;            // the undo journal and its directory, as the trace names them
};

// ---------------------------------------------------------------------------
// Judging one run.

// Reads a file that the test may have made unreadable for the program.
std::optional<std::string> read_any(const std::string& path) {
  if (auto bytes = harness::read_file(path)) return bytes;
  const auto mode = harness::file_mode(path);
  if (!mode || chmod(path.c_str(), 0400) != 0) return std::nullopt;
  auto bytes = harness::read_file(path);
  chmod(path.c_str(), *mode);
  return bytes;
}

enum class FileState { kAbsent, kPartial, kComplete };

// "" when the file at `path` is in `state`: absent; absent or a prefix of
// `text` with its creation mode `created` (its step broke off); `text` with
// `mode`.
std::string check_file(const std::string& label, const std::string& path, FileState state, const std::string& text,
                       mode_t mode, mode_t created) {
  const auto bytes = read_any(path);
  const auto actual_mode = harness::file_mode(path);
  if (state == FileState::kAbsent || (state == FileState::kPartial && !harness::path_exists(path))) {
    return harness::path_exists(path) ? label + " exists: " + harness::quoted(bytes.value_or("?")) + "; " : "";
  }
  if (!bytes) return label + " missing";
  std::ostringstream why;
  if (state == FileState::kPartial && (text.compare(0, bytes->size(), *bytes) != 0 || bytes->size() > text.size())) {
    why << label << " holds " << harness::quoted(*bytes) << ", no prefix of " << harness::quoted(text) << "; ";
  }
  if (state == FileState::kComplete && *bytes != text) {
    why << label << " holds " << harness::quoted(*bytes) << " instead of " << harness::quoted(text) << "; ";
  }
  const mode_t wanted = state == FileState::kPartial ? created : mode;
  if (actual_mode && *actual_mode != wanted) {
    why << label << " has mode " << std::oct << *actual_mode << " instead of " << wanted << std::dec << "; ";
  }
  return why.str();
}

// "" when the outcome and the files are what `allowed` says, else why not.
std::string judge(const Allowed& allowed, const harness::Outcome& outcome, const Sandbox& sandbox,
                  const Setting& setting) {
  std::ostringstream why;
  const bool reported = allowed.end == End::kReport;
  const harness::RunLeft& model = sandbox.model();
  const std::string out = reported ? model.out.substr(0, allowed.out_length) : model.out;
  if (outcome.signal != 0) why << "ended by signal " << outcome.signal << "; ";
  if (outcome.exit_status != (reported ? 1 : 0)) why << "exit status " << outcome.exit_status << "; ";
  if (outcome.out != out) why << "standard output " << harness::quoted(outcome.out) << "; ";
  if (allowed.exact_err) {
    if (outcome.err != *allowed.exact_err) why << "standard error " << harness::quoted(outcome.err) << "; ";
  } else if (!reported) {
    if (!outcome.err.empty()) why << "standard error " << harness::quoted(outcome.err) << "; ";
  } else {
    bool matched = false;
    const std::string address = harness::address_of(outcome.err);
    for (const std::string& message : allowed.messages) {
      matched = matched || outcome.err == harness::report_text(allowed.report_class, "setupVT", address, message);
    }
    if (!matched) why << "report " << harness::quoted(outcome.err) << "; ";
  }

  // Each file as far as its step got.
  const auto state_after = [&](Phase step) {
    if (!reported)
      return step == Phase::kDesktop && allowed.end == End::kSilentSkip ? FileState::kPartial : FileState::kComplete;
    if (allowed.phase < step) return FileState::kAbsent;
    return allowed.phase == step ? FileState::kPartial : FileState::kComplete;
  };
  why << check_file("startVT", model.start_script.path, state_after(Phase::kScript), allowed.script_text,
                    allowed.script_mode, sandbox.created_mode());
  why << check_file("Vorlanta.desktop", model.desktop_entry.path, state_after(Phase::kDesktop),
                    model.desktop_entry.bytes.value_or(""), allowed.desktop_mode, sandbox.created_mode());

  // The settings file: its old bytes until the step is over, then the new
  // normal form; its mode is never changed.
  const bool written = !reported || allowed.phase > Phase::kSettings;
  const std::optional<std::string> wanted =
      written ? sandbox.new_settings()
              : (setting.old_settings != nullptr ? std::optional<std::string>(setting.old_settings) : std::nullopt);
  const auto bytes = read_any(model.settings.path);
  if (bytes != wanted) {
    why << "Vorlanta.ini " << (bytes ? harness::quoted(*bytes) : "missing") << " instead of "
        << (wanted ? harness::quoted(*wanted) : "missing") << "; ";
  }
  const auto mode = harness::file_mode(model.settings.path);
  const mode_t wanted_mode = model.settings.mode.value_or(0);
  if (bytes && mode && *mode != wanted_mode) why << "Vorlanta.ini has mode " << std::oct << *mode << std::dec << "; ";
  if (harness::path_exists(sandbox.journal())) why << "the undo journal stays; ";
  return why.str();
}

// ---------------------------------------------------------------------------
// The runs.

std::string read_trace(const Sandbox& sandbox) { return harness::read_file(sandbox.trace_path()).value_or(""); }

// What a run without a fault does: succeed, or, when the settings file
// cannot be read, report that.
Allowed clean_outcome(const Setting& setting, const Sandbox& sandbox) {
  Allowed clean = as_modeled(sandbox.model());
  if (!setting.writes_settings) {
    clean.end = End::kReport;
    clean.report_class = "EFOpenError";
    clean.messages = {open_failed(sandbox.settings_reported(), EACCES)};
    clean.phase = Phase::kSettings;
    clean.out_length = harness::kDialogue.size();
  }
  return clean;
}

// Each counted call with each of its errno values, and each read and write
// of more than one byte once more with a short return. Run by root, the
// current directory's name is never taken away: root would then write
// /startVT into the (private) root directory, which the rules do not
// follow.
std::vector<Fault> faults_to_inject(const std::vector<Call>& calls, const Setting& setting) {
  std::vector<Fault> faults;
  for (const Call& call : calls) {
    const auto errors = kErrors.find(call.name);
    if (errors == kErrors.end()) continue;
    if (setting.as_root && (call.name == "get_current_dir_name" || call.within == "get_current_dir_name")) continue;
    for (int error : errors->second) faults.push_back({&call, error, false});
    if ((call.name == "read" || call.name == "write" || call.name == "pwrite") && call.amount > 1) {
      faults.push_back({&call, 0, true});
    }
  }
  return faults;
}

// Runs the program with `fault` and judges the outcome: the kind of the
// allowed outcome that it matched, or a failure of the test.
std::optional<std::string> inject(const Fault& fault, const Setting& setting, const Sandbox& sandbox,
                                  const Rules& rules) {
  const std::string where = std::string(setting.name) + ": " + fault.environment() + " (" + fault.call->name + " of " +
                            fault.call->target + ", called from " + fault.call->module + " " + fault.call->symbol + ")";
  sandbox.reset();
  harness::Invocation run = sandbox.run();
  run.env["FAULT_CALL"] = fault.call->name;
  run.env["FAULT_NTH"] = std::to_string(fault.call->nth);
  if (fault.short_return) {
    run.env["FAULT_SHORT"] = "1";
  } else {
    run.env["FAULT_ERRNO"] = std::to_string(fault.error);
  }
  harness::Outcome outcome;
  try {
    outcome = harness::run(run);
  } catch (const harness::Error& error) {
    ADD_FAILURE() << where << ": no end: " << error.what();
    return std::nullopt;
  }

  bool hit = false;  // the fault must hit the call that was counted
  for (const Call& call : parse_trace(read_trace(sandbox))) {
    hit = hit || (call.mark != "-" && call.name == fault.call->name && call.nth == fault.call->nth &&
                  call.target == fault.call->target);
  }
  if (!hit) {
    ADD_FAILURE() << where << ": the counted call was not reached";
    return std::nullopt;
  }

  std::string reasons;
  for (const Allowed& allowed : rules.allowed(fault)) {
    const std::string verdict = judge(allowed, outcome, sandbox, setting);
    if (verdict.empty()) return allowed.kind;
    reasons += "\n  not " + allowed.kind + ": " + verdict;
  }
  ADD_FAILURE() << where << "\n  outcome: " << outcome << reasons;
  return std::nullopt;
}

void PrintTo(const Setting& setting, std::ostream* os) { *os << setting.name; }

class FaultInjectionTest : public testing::TestWithParam<Setting> {};

TEST_P(FaultInjectionTest, EveryCallFailsInTurn) {
  const Setting& setting = GetParam();
  if (harness::fault_library().empty())
    GTEST_SKIP() << "no fault-injection library beside " << harness::program_under_test();
  // Without a current directory's name a run writes into the root
  // directory: a private one, whatever the machine's holds.
  const harness::PrivateRoot private_root;
  if (!private_root.entered()) GTEST_SKIP() << private_root.why();
  const Sandbox sandbox(setting);

  const harness::RunLeft& model = sandbox.model();
  const harness::RunLeft before = harness::standing(model);
  const harness::Outcome clean = harness::run(sandbox.run());
  const std::vector<Call> calls = parse_trace(read_trace(sandbox));
  ASSERT_FALSE(calls.empty()) << "no calls counted; is " << harness::fault_library() << " loaded?";
  // The clean run is the model's, but where the settings file cannot be read.
  EXPECT_EQ(harness::left_by(clean, model),
            setting.writes_settings
                ? model
                : harness::ended_in(model, harness::Step::kSettings,
                                    harness::expected_report(
                                        "EFOpenError", open_failed(sandbox.settings_reported(), EACCES), clean.err),
                                    before));
  const Allowed expected = clean_outcome(setting, sandbox);
  ASSERT_EQ(judge(expected, clean, sandbox, setting), "") << clean;
  const Rules rules(sandbox, calls, expected, clean.err);

  const std::vector<Fault> faults = faults_to_inject(calls, setting);
  std::map<std::string, int> per_call, tally;
  for (const Fault& fault : faults) {
    ++per_call[fault.call->name];
    ++tally[inject(fault, setting, sandbox, rules).value_or("RULE BROKEN")];
  }

  std::ostringstream summary;
  summary << setting.name << ": " << faults.size() << " faults injected (";
  for (const auto& [name, count] : per_call) summary << " " << name << " " << count;
  summary << " ), outcomes:\n";
  for (const auto& [kind, count] : tally) summary << "  " << count << " x " << kind << "\n";
  std::cout << summary.str();
  EXPECT_FALSE(harness::path_exists("/startVT")) << "a run wrote into the root directory";
}

INSTANTIATE_TEST_SUITE_P(Settings, FaultInjectionTest, testing::ValuesIn(kSettings),
                         [](const testing::TestParamInfo<Setting>& info) { return std::string(info.param.name); });

}  // namespace
