/*
 * Predicts what one run of the program should print, how it should end and what it should leave in
 * three files, and reads back the real result in the same form so that the two can be compared.
 * The prediction uses only the Invocation and the disk as it stands at that moment, so it has to
 * be made before the program runs. It works out the paths first, probes the disk under the run's
 * identity in a forked child, then applies the expected writes to a snapshot of the files. The
 * remaining functions build the expected file texts or derive variants of a prediction, such as a
 * run stopped partway.
 */
#include "harness/run_model.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include "harness/error.h"
#include "harness/files.h"
#include "harness/settings_model.h"
#include "harness/texts.h"

namespace harness {
namespace {

// Callers append a file name directly to the result. An empty directory becomes "/", "/opt/k"
// becomes "/opt/k/", and "/opt/k/" stays as it is.
std::string with_delimiter(std::string directory) {
  if (directory.empty() || directory.back() != '/') directory += '/';
  return directory;
}

// Looks in the environment given to the child, not in the harness's own. An unset variable and an
// empty one both give "".
std::string getenv_of(const Invocation& invocation, const std::string& name) {
  const auto found = invocation.env.find(name);
  return found == invocation.env.end() ? std::string() : found->second;
}

// The first line of the run's standard input, its CRs left out.
std::string answer_of(const Invocation& invocation) {
  std::string input = invocation.input;
  // A file that can't be read counts as empty input, so the answer is then "".
  if (invocation.stdin_kind == Stream::Path) input = read_file(invocation.stdin_path).value_or("");
  std::string answer;
  // Without a newline, find gives npos and the whole input is the line. CRs are dropped wherever
  // they stand: "a\rb\r\n" gives "ab".
  for (const char c : input.substr(0, input.find('\n'))) {
    if (c != '\r') answer += c;
  }
  return answer;
}

// The current directory of the run as a test reaches it, and as the run
// names it: where PWD names that directory, PWD; else its physical path.
std::string current_directory(const Invocation& invocation) {
  if (!invocation.cwd.empty()) return invocation.cwd;
  char here[PATH_MAX];
  if (getcwd(here, sizeof here) == nullptr) throw_errno("getcwd");
  return here;
}
std::string named_current_directory(const Invocation& invocation) {
  const std::string cwd = current_directory(invocation);
  const std::string pwd = getenv_of(invocation, "PWD");
  struct stat named {
  }, real{};
  // Comparing device and inode accepts a PWD that reaches the directory through a symbolic link
  // and rejects a stale one. With cwd /data/real and PWD=/link pointing there, the result is
  // "/link". A relative PWD is not considered.
  if (!pwd.empty() && pwd.front() == '/' && stat(pwd.c_str(), &named) == 0 && stat(cwd.c_str(), &real) == 0 &&
      named.st_dev == real.st_dev && named.st_ino == real.st_ino) {
    return pwd;
  }
  char* physical = realpath(cwd.c_str(), nullptr);
  if (physical == nullptr) throw_errno("realpath " + cwd);
  // realpath allocated the buffer, so the text is copied before the buffer is freed.
  std::string text = physical;
  std::free(physical);
  return text;
}

// A path of the run as a test reaches it: relative ones from the run's
// current directory.
std::string reached(const Invocation& invocation, const std::string& path) {
  return !path.empty() && path.front() == '/' ? path : with_delimiter(current_directory(invocation)) + path;
}

// What `look` finds (a number from 0 to 254) where the run's user looks at
// the disk, in a child of its own, from the run's current directory.
int as_the_user(const Invocation& invocation, const std::function<int()>& look) {
  // Worked out before the fork so that a failure throws in the harness. An exception in the child
  // would unwind through a second copy of the test.
  const std::string cwd = current_directory(invocation);
  const pid_t child = fork();
  if (child < 0) throw_errno("fork");
  if (child == 0) {
    // The groups go first, then the group id, then the user id: once the user id is given up, the
    // process may no longer change the others. All three ids of each kind are set, so access(),
    // which checks the real ids, and euidaccess(), which checks the effective ones, judge the same
    // user.
    if (invocation.unprivileged && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setresgid(unprivileged_gid(), unprivileged_gid(), unprivileged_gid()) != 0 ||
         setresuid(unprivileged_uid(), unprivileged_uid(), unprivileged_uid()) != 0)) {
      _exit(255);
    }
    if (chdir(cwd.c_str()) != 0) _exit(255);
    // _exit skips exit handlers and the flushing of stdio buffers copied from the parent, which
    // could otherwise be written twice.
    _exit(look());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) throw_errno("waitpid");
  // 255 is reserved for a failed setup in the child, which is why look must stay at 254 or below.
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) throw Error("the model's look at the disk failed");
  return WEXITSTATUS(status);
}

// What the run's user finds on the disk.
enum Finding : int {
  kNoKylixDirectory = 1,
  kNoResbind = 2,
  kNoQtLibrary = 4,
  kNoDesktopEntry = 8,  // the desktop directory takes none from this user
};
int findings(const Invocation& invocation, const std::string& kylix, const std::string& desktop_entry) {
  return as_the_user(invocation, [&] {
    int found = 0;
    struct stat status {};
    // c_str() would end at a NUL and the calls would look at a shorter path, so an answer holding
    // one counts as naming nothing that exists.
    const bool holds_nul = kylix.find('\0') != std::string::npos;
    if (holds_nul || stat(kylix.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) found |= kNoKylixDirectory;
    if (holds_nul || euidaccess((kylix + "bin/resbind").c_str(), F_OK) != 0) found |= kNoResbind;
    if (holds_nul || euidaccess((kylix + "bin/libborqt-6.9-qt2.3.so").c_str(), F_OK) != 0) found |= kNoQtLibrary;
    const std::string directory = desktop_entry.substr(0, desktop_entry.rfind('/') + 1);
    // lstat also sees a dangling symbolic link. Such an entry counts as there, then fails the stat
    // below, and the directory's own permissions are not consulted.
    const bool entry_there = lstat(desktop_entry.c_str(), &status) == 0;
    // An existing entry must be a regular file the user may write. A missing one needs a directory
    // the user may both write to and search, since creating a file takes both rights.
    if (entry_there ? stat(desktop_entry.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
                          access(desktop_entry.c_str(), W_OK) != 0
                    : stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
                          access(directory.c_str(), W_OK | X_OK) != 0) {
      found |= kNoDesktopEntry;
    }
    return found;
  });
}

// The directory that the last valid XDG_DESKTOP_DIR line of `file` names,
// or "" where no line is valid or the last names the home itself.
std::string named_desktop(std::string_view file, const std::string& home) {
  // Nothing after a NUL byte is considered.
  file = file.substr(0, file.find('\0'));
  std::string named;
  while (!file.empty()) {
    std::string_view line = file.substr(0, file.find('\n'));
    // The last line may lack its newline, and then line.size() + 1 is one more than what remains;
    // min keeps remove_prefix within the view.
    file.remove_prefix(std::min(file.size(), line.size() + 1));
    const auto skip_blanks = [&] {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    };
    // Consumes the text only when the line starts with it, so a failed attempt leaves the line as
    // it was.
    const auto take = [&](std::string_view text) {
      if (line.substr(0, text.size()) != text) return false;
      line.remove_prefix(text.size());
      return true;
    };
    skip_blanks();
    if (!take("XDG_DESKTOP_DIR")) continue;
    skip_blanks();
    if (!take("=")) continue;
    skip_blanks();
    if (!take("\"")) continue;
    const bool in_home = take("$HOME");
    // The last quote on the line ends the value: earlier quotes belong to it, and whatever follows
    // is ignored.
    const std::size_t end = line.rfind('"');
    if ((!in_home && (line.empty() || line.front() != '/')) || end == std::string_view::npos) continue;
    std::string value(line.substr(0, end));
    if (!value.empty() && value.back() == '/') value.pop_back();
    // With home /home/u, the line XDG_DESKTOP_DIR="$HOME/Desk/" leaves "/Desk/", then "/Desk",
    // then "Desk", and names "/home/u/Desk".
    if (in_home) {
      while (!value.empty() && value.front() == '/') value.erase(0, 1);
      value = with_delimiter(home) + value;
    }
    // A later valid line replaces an earlier one, while an invalid line leaves the earlier one in
    // force.
    named = value;
  }
  const auto bare = [](std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
  };
  // Trailing slashes are ignored in the comparison, so "$HOME/" also counts as the home itself and
  // gives "".
  return bare(named) == bare(home) ? std::string() : named;
}

// True where the run's user may open the regular file `path` for reading.
bool readable_by_the_user(const Invocation& invocation, const std::string& path) {
  // The descriptor is not closed here because it goes away with the child.
  return as_the_user(invocation, [&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ? 0 : 1; }) == 0;
}

// The desktop directory: the one the user-directories file names, where it
// counts (a regular file of at most 64 KiB that the user may read; for
// root, root's own in a directory of root's that no one else may write),
// else HOME's Desktop.
std::string desktop_directory(const Invocation& invocation) {
  const std::string home = getenv_of(invocation, "HOME");
  if (home.empty()) return "/Desktop";
  const std::string config = getenv_of(invocation, "XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME counts only as an absolute path; otherwise .config under HOME is used. A
  // relative HOME is resolved from the run's directory, not the harness's.
  const std::string file =
      reached(invocation, !config.empty() && config.front() == '/' ? with_delimiter(config) + "user-dirs.dirs"
                                                                   : with_delimiter(home) + ".config/user-dirs.dirs");
  struct stat status {
  }, holder{};
  const bool as_root = geteuid() == 0 && !invocation.unprivileged;
  // The size limit is inclusive: 65536 bytes still count. For root, the file and its directory
  // must both belong to user 0, and the directory must not be writable by group or others.
  const bool counts =
      stat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size <= 64 * 1024 &&
      (!as_root || (status.st_uid == 0 && stat(file.substr(0, file.rfind('/') + 1).c_str(), &holder) == 0 &&
                    holder.st_uid == 0 && (holder.st_mode & (S_IWGRP | S_IWOTH)) == 0));
  // Readability is asked as the run's user, because the harness reading the bytes may be root and
  // could read more. The earlier regular-file check keeps a FIFO from being opened, which could
  // block.
  const std::optional<std::string> bytes =
      counts && readable_by_the_user(invocation, file) ? read_file(file) : std::nullopt;
  const std::string named = bytes ? named_desktop(*bytes, home) : std::string();
  return named.empty() ? with_delimiter(home) + "Desktop" : named;
}

std::ostream& operator<<(std::ostream& os, const FileLeft& file) {
  os << file.path << ": ";
  // Bytes and mode both missing means nothing is there; a mode without bytes means something other
  // than a regular file.
  if (!file.bytes && !file.mode) return os << "(nothing)";
  // A file of megabytes is told by its size and its start.
  constexpr std::size_t kShown = 2000;
  if (!file.bytes) {
    os << "(no regular file)";
  } else if (file.bytes->size() > kShown) {
    os << file.bytes->size() << " bytes, from " << quoted(file.bytes->substr(0, kShown)) << "...";
  } else {
    os << quoted(*file.bytes);
  }
  // The stream is set back to decimal so that later numbers don't print in octal.
  if (file.mode) os << ", mode 0" << std::oct << *file.mode << std::dec;
  return os;
}

}  // namespace

bool RunLeft::operator==(const RunLeft& other) const {
  return out == other.out && err == other.err && exit_status == other.exit_status && signal == other.signal &&
         start_script == other.start_script && settings == other.settings && desktop_entry == other.desktop_entry;
}

std::ostream& operator<<(std::ostream& os, const RunLeft& left) {
  os << "\n  stdout " << quoted(left.out) << "\n  stderr " << quoted(left.err) << "\n  ";
  if (left.signal != 0) {
    os << "ended by signal " << left.signal;
  } else {
    os << "exit status " << left.exit_status;
  }
  return os << "\n  " << left.start_script << "\n  " << left.settings << "\n  " << left.desktop_entry;
}

// Empty text becomes '' so that it remains a word. A single quote can't stand inside single
// quotes, so the word is closed, an escaped quote added and the word reopened: it's becomes
// 'it'\''s'.
std::string shell_word(std::string_view text) {
  const std::string_view safe = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";
  if (!text.empty() && text.find_first_not_of(safe) == std::string_view::npos) return std::string(text);
  std::string word = "'";
  for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// Two layers are applied in order: quoting of the argument, then escaping of the whole value. The
// path /a b/$x first becomes "/a b/\$x" with its quotes, and the second layer doubles the
// backslash to give "/a b/\\$x". A percent sign is doubled even where no quotes are needed: /50%
// gives /50%%.
std::string exec_value(std::string_view path) {
  std::string argument(path);
  if (path.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string_view::npos) {
    argument = "\"";
    for (const char c : path) {
      if (std::string_view("\"`$\\").find(c) != std::string_view::npos) argument += '\\';
      argument += c;
    }
    argument += '"';
  }
  std::string value;
  for (const char c : argument) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      case '%':
        value += "%%";
        break;
      default:
        value += c;
    }
  }
  return value;
}

// The first directory must already end in "/", since "bin" is appended directly; the second gets
// its slash here if it lacks one.
std::string start_script_text(std::string_view kylix_directory, std::string_view current_directory) {
  return "#!/bin/bash\nexport LD_LIBRARY_PATH=" + shell_word(std::string(kylix_directory) + "bin") + "\n" +
         shell_word(with_delimiter(std::string(current_directory)) + "Vorlanta") + "\n";
}

std::string desktop_entry_for(std::string_view start_script_path) {
  return "[Desktop Entry]\nComment=Starts Vorlanta\nExec=" + exec_value(start_script_path) +
         "\nIcon=\nMimeType=\nName=Vorlanta\nPath=\nServiceTypes=\n"
         "SwallowExec=\nSwallowTitle=\nTerminal=\nTerminalOptions=\n"
         "Type=Application\nX-KDE-SubstituteUID=false\nX-KDE-Username=\n";
}

std::string settings_text(std::string_view old_bytes, std::string_view resbind_path) {
  return model::with_value(old_bytes, "Options", "ResbindLocation", std::string(resbind_path));
}

// Only the path of the argument is used. stat follows symbolic links, so a dangling link gives the
// same result as no file.
FileLeft as_it_stands(const FileLeft& file) {
  FileLeft now{file.path, std::nullopt, std::nullopt};
  struct stat status {};
  if (stat(file.path.c_str(), &status) != 0) return now;
  // The mask drops the file type and keeps the permission, set-id and sticky bits.
  now.mode = status.st_mode & 07777;
  if (S_ISREG(status.st_mode)) now.bytes = read_file(file.path);  // a FIFO is never opened
  return now;
}

// Call this once the run has ended, since it reads the files at that moment. The paths come from
// the model, so both sides describe the same three places.
RunLeft left_by(const Outcome& outcome, const RunLeft& model) {
  return {outcome.out,
          outcome.err,
          outcome.exit_status,
          outcome.signal,
          as_it_stands(model.start_script),
          as_it_stands(model.settings),
          as_it_stands(model.desktop_entry)};
}

// Starts from the files as they stand and changes only what the run should change, so each early
// return already holds untouched files. It must be called before the program runs, because the new
// settings are built from the old ones.
RunLeft one_run(const Invocation& invocation) {
  const std::string kylix = with_delimiter(answer_of(invocation));
  const std::string named_cwd = with_delimiter(named_current_directory(invocation));
  const std::string argument0 = invocation.empty_argv ? std::string() : invocation.argv0.value_or(invocation.program);
  const std::string desktop_entry = with_delimiter(desktop_directory(invocation)) + "Vorlanta.desktop";

  RunLeft left;
  left.start_script = as_it_stands({named_cwd + "startVT", std::nullopt, std::nullopt});
  // The settings file lies beside argument 0: "./bin/x" gives "./bin/Vorlanta.ini". Without a
  // slash, rfind gives npos, adding 1 wraps to 0, and the file is in the current directory; an
  // empty argv ends there too.
  left.settings = as_it_stands({reached(invocation, argument0.substr(0, argument0.rfind('/') + 1) + "Vorlanta.ini"),
                                std::nullopt, std::nullopt});
  left.desktop_entry = as_it_stands({desktop_entry, std::nullopt, std::nullopt});

  const int found = findings(invocation, kylix, desktop_entry);
  left.out = kDialogue;
  left.exit_status = 1;
  // Only the first failing check is reported. The order matters because a missing directory
  // normally sets the bits for both files inside it as well.
  if (found & kNoKylixDirectory) {
    left.out += directory_missing(kylix) + "\n";
    return left;
  }
  if (found & kNoResbind) {
    left.out += file_missing(kylix + "bin/resbind") + "\n";
    return left;
  }
  if (found & kNoQtLibrary) {
    left.out += file_missing(kylix + "bin/libborqt-6.9-qt2.3.so") + "\n";
    return left;
  }

  // A device or FIFO at the start script's or the settings file's path gets
  // the text and keeps its mode.
  if (left.start_script.bytes || !left.start_script.mode) {
    left.start_script.bytes = start_script_text(kylix, named_cwd);
    // The mode is 0755 whatever the umask or the mode of an earlier file.
    left.start_script.mode = 0755;
  }
  if (left.settings.bytes || !left.settings.mode) {
    // An existing settings file keeps its mode. A new one follows the umask: 0666 with umask 022
    // gives 0644.
    if (!left.settings.mode) left.settings.mode = 0666 & ~invocation.umask;
    left.settings.bytes = settings_text(left.settings.bytes.value_or(""), kylix + "bin/resbind");
  }
  // A desktop entry that can't be written is left as found, and the run still succeeds with its
  // closing lines and status 0.
  if (!(found & kNoDesktopEntry)) {
    left.desktop_entry.bytes = desktop_entry_for(left.start_script.path);
    left.desktop_entry.mode = 0755;
  }
  left.out += kClosingLines;
  left.exit_status = 0;
  return left;
}

// Only the files are filled in; the outputs and the ending keep their defaults.
RunLeft standing(const RunLeft& model) {
  RunLeft now;
  now.start_script = as_it_stands(model.start_script);
  now.settings = as_it_stands(model.settings);
  now.desktop_entry = as_it_stands(model.desktop_entry);
  return now;
}

ModeledRun run_modeled(const Invocation& modeled) { return run_modeled(modeled, modeled); }

ModeledRun run_modeled(const Invocation& modeled, const Invocation& run) {
  ModeledRun ran;
  // The order is fixed: the model and the snapshot need the disk before the run, left_by needs it
  // afterwards. The parameter run hides the function of that name, hence the qualified call.
  ran.model = one_run(modeled);
  ran.before = standing(ran.model);
  ran.outcome = harness::run(run);
  ran.left = left_by(ran.outcome, ran.model);
  return ran;
}

// The model of a run that stops with a report at the given step. Files of earlier steps are as in
// the full model; those of this step and later ones are as before. This relies on the order of the
// Step values: kSettings keeps the new start script but restores the settings, and the desktop
// entry is restored at every step.
RunLeft ended_in(const RunLeft& model, Step step, const std::string& report, const RunLeft& before) {
  RunLeft ended = model;
  ended.out = kDialogue;
  ended.err = report;
  ended.exit_status = 1;
  ended.signal = 0;
  if (step <= Step::kStartScript) ended.start_script = before.start_script;
  if (step <= Step::kSettings) ended.settings = before.settings;
  ended.desktop_entry = before.desktop_entry;
  return ended;
}

// The output and exit status stay the model's, since skipping the entry doesn't make the run fail.
RunLeft without_desktop_entry(const RunLeft& model, const RunLeft& before) {
  RunLeft skipped = model;
  skipped.desktop_entry = before.desktop_entry;
  return skipped;
}

// Builds a whole model to get the paths, so it also reads the disk and forks. The paths are set
// even when the model predicts an early end.
RunPaths paths_of(const Invocation& invocation) {
  const RunLeft model = one_run(invocation);
  return {model.start_script.path, model.settings.path, model.desktop_entry.path};
}

RunLeft ended_by_signal(RunLeft left, int signal) {
  // -1 is how Outcome marks an ending by signal, so the result compares equal to a real one.
  left.exit_status = -1;
  left.signal = signal;
  return left;
}

std::string start_script_for(const Invocation& invocation) {
  return start_script_text(with_delimiter(answer_of(invocation)), named_current_directory(invocation));
}

FileLeft found_at(FileLeft file, std::string path) {
  file.path = std::move(path);
  return file;
}

std::string reported_path(std::string_view path) {
  // Works on the text alone and follows no symbolic links: "/a/./b/../c/" becomes "/a/c/" and then
  // "/a/c". The size check keeps a lone "/".
  std::string normal = std::filesystem::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

std::string settings_path_named(const Invocation& invocation) {
  const std::string argument0 = invocation.empty_argv ? std::string() : invocation.argv0.value_or(invocation.program);
  std::string path = argument0.substr(0, argument0.rfind('/') + 1) + "Vorlanta.ini";
  // The path ends in a file name, so front() has a character to read. A relative path is joined to
  // the physical directory even where PWD names it differently: "./x" run in /tmp/w gives
  // "/tmp/w/./Vorlanta.ini", normalised to "/tmp/w/Vorlanta.ini".
  if (path.front() != '/') {
    char* physical = realpath(current_directory(invocation).c_str(), nullptr);
    if (physical == nullptr) throw_errno("realpath " + current_directory(invocation));
    path = std::string(physical) + "/" + path;
    std::free(physical);
  }
  return reported_path(path);
}

}  // namespace harness
