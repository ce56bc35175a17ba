// One model of a run: what one uninterrupted run of the program leaves where
// every call succeeds, made from the program's rules (where each file goes,
// the lines of the start script and the desktop entry, the closing lines,
// the settings rules of settings_model.h), never from its code. A failed
// check is the model's too: its line and status follow from the answer and
// the disk. What a fault, a limit, a planted link or a signal changes is the
// test's to state, as a difference from the model's outcome.
//
//   const harness::RunLeft expected = harness::one_run(invocation);
//   const harness::Outcome outcome = harness::run(invocation);
//   EXPECT_EQ(harness::left_by(outcome, expected), expected);
#pragma once

#include <sys/types.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "harness/process.h"

namespace harness {

// What stands at one path, its symbolic links followed: nothing (neither
// bytes nor mode), or its permission bits (07777) and, for a regular file
// that can be read, its bytes.
struct FileLeft {
  std::string path;
  std::optional<std::string> bytes;
  std::optional<mode_t> mode;

  bool operator==(const FileLeft& other) const {
    return path == other.path && bytes == other.bytes && mode == other.mode;
  }
  bool operator!=(const FileLeft& other) const { return !(*this == other); }
};

// What a run leaves: its console, its end, and its three files.
struct RunLeft {
  std::string out, err;
  int exit_status = 0;  // -1 where a signal ended it
  int signal = 0;
  FileLeft start_script, settings, desktop_entry;

  bool operator==(const RunLeft& other) const;
  bool operator!=(const RunLeft& other) const { return !(*this == other); }
};
std::ostream& operator<<(std::ostream& os, const RunLeft& left);

// What one run of `invocation` leaves, from the disk as it stands now
// (call it before the run): its answer is the first line of the input, its
// current directory, argument 0, HOME, umask and user those of the
// invocation, the settings file's old bytes those on the disk.
RunLeft one_run(const Invocation& invocation);

// What the run that ended as `outcome` has left at the paths of `model`.
RunLeft left_by(const Outcome& outcome, const RunLeft& model);

// The same file as it stands now, at the path of `file`.
FileLeft as_it_stands(const FileLeft& file);

// The files at the paths of `model` as they stand now, with nothing on the
// console: taken before a run, the disk that the run found.
RunLeft standing(const RunLeft& model);

// The differences a test states most often, from the model's outcome
// `model` and the disk before the run, `before`. The steps that write a
// file, in their order.
enum class Step { kStartScript, kSettings, kDesktopEntry };
// A run that its failure report `report` ended in `step`: standard output
// holds the dialogue alone, the status is 1, the files of the steps before
// it are the model's, those of `step` and after it as they were.
RunLeft ended_in(const RunLeft& model, Step step, const std::string& report, const RunLeft& before);
// A run whose desktop entry's step was skipped: all of the model's but
// that file, which stands as it was.
RunLeft without_desktop_entry(const RunLeft& model, const RunLeft& before);

// A run beside its model: the model of `modeled` and the disk before the
// run, both taken first; then the run of `run` (the same invocation, or
// one that wraps it: under strace, say), its outcome, and what it left.
struct ModeledRun {
  RunLeft model, before, left;
  Outcome outcome;
};
ModeledRun run_modeled(const Invocation& modeled);
ModeledRun run_modeled(const Invocation& modeled, const Invocation& run);

// The parts of the model that tests spell in their own checks.
std::string start_script_text(std::string_view kylix_directory, std::string_view current_directory);
std::string desktop_entry_for(std::string_view start_script_path);
std::string settings_text(std::string_view old_bytes, std::string_view resbind_path);
// `text` as one bash word, and as the Exec value of a desktop entry.
std::string shell_word(std::string_view text);
std::string exec_value(std::string_view path);

// Where one run of `invocation` puts its three files, from the disk as it
// stands now: for a test to lay out what stands there before the run, and
// to clear what an earlier run left.
struct RunPaths {
  std::string start_script, settings, desktop_entry;
};
RunPaths paths_of(const Invocation& invocation);

// The run `left` describes, ended by `signal` (its status -1) instead of
// an exit: a signal that came while a file was written, with its report
// or none.
RunLeft ended_by_signal(RunLeft left, int signal);

// The start script's text that a run of `invocation` writes, whatever
// stands at its path (a FIFO or a device gets it as any file does).
std::string start_script_for(const Invocation& invocation);

// `file`'s bytes and mode at another path: what a test finds through
// another name of the same file (the target of a link, a second hard link).
FileLeft found_at(FileLeft file, std::string path);

// A path of the model as a failure report names it: its absolute form,
// "." and ".." and repeated slashes taken away by name, no final "/".
std::string reported_path(std::string_view path);

// The path of the settings file of a run of `invocation` as its reports
// show it: argument 0's directory and the file's name, put behind the
// run's current directory as getcwd gives it (where relative), in the form
// of reported_path.
std::string settings_path_named(const Invocation& invocation);

}  // namespace harness
