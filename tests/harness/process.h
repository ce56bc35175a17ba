// Running the built program (or any other) exactly as a user would: a fresh
// process with an exact argument vector, environment, standard streams,
// identity and limits. Three ways to run it: run() to completion; Child, to
// act on it while it runs (signals at a chosen moment); TerminalSession, on a
// real pseudo-terminal for keyboard tests. Whatever the harness cannot do (a
// failed system call, a child that cannot be started or hangs) is thrown as
// harness::Error with a message that says what happened.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/error.h"
#include "harness/files.h"

namespace harness {

// Longer than any run of the program takes on a loaded machine; a child still
// running then is taken to hang, killed, and reported.
inline constexpr std::chrono::milliseconds kHang{20000};

// The identity of an unprivileged run: its user and group, which root
// switches to.
inline constexpr uid_t kUnprivilegedId = 65534;

// Who an unprivileged run is: kUnprivilegedId where the tests run as root;
// elsewhere (a build user's chroot, which lets no one switch users) the
// tests' own user and group, unprivileged already.
uid_t unprivileged_uid();
gid_t unprivileged_gid();

// What one of the child's standard streams is connected to.
enum class Stream {
  Pipe,        // a pipe to the harness: standard input gets Invocation::input,
               // standard output and error are collected into the Outcome
  Closed,      // the descriptor is not open in the child
  Path,        // the child opens the stream's path itself, as the shell does
               // for a redirection: standard input read-only; standard output
               // and error write-only, created (0666 less the umask) and
               // truncated. A FIFO must have its other end opened first.
  BrokenPipe,  // standard output or error only: a pipe whose reading end is
               // closed everywhere, so a write raises SIGPIPE or fails with
               // EPIPE
  Terminal,    // TerminalSession's standard error only: the session's terminal
};

// How to start a child. The defaults are a plain run from a shell under the C
// locale with nothing inherited from the test: no HOME, no other descriptors,
// every signal at its default action and none blocked.
struct Invocation {
  std::string program = program_path();  // the file executed (no path search)
  std::optional<std::string> argv0;      // argument 0; default: program
  bool empty_argv = false;               // execute with argv = {NULL}; argv0
                                         // and args must then be unset
  std::vector<std::string> args;         // the arguments after argument 0
  std::string input;                     // written to a Pipe standard input
  Stream stdin_kind = Stream::Pipe;
  Stream stdout_kind = Stream::Pipe;
  Stream stderr_kind = Stream::Pipe;
  std::string stdin_path, stdout_path, stderr_path;                                       // for Stream::Path
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};  // all of it
  std::string cwd;  // current directory; empty: the test's own (set it: the
                    // program writes files into its current directory)
  mode_t umask = 022;
  bool unprivileged = false;                   // as unprivileged_uid() and _gid(), no
                                               // supplementary groups (where root switches)
  std::vector<std::pair<int, rlim_t>> limits;  // {RLIMIT_..., soft and hard}
  std::vector<int> ignored_signals;            // SIG_IGN when it starts
  std::chrono::milliseconds timeout = kHang;   // for run() and for starting
};

// How a child ended and what it wrote.
struct Outcome {
  std::string out;       // standard output (Pipe), or, for a TerminalSession,
                         // everything the terminal showed
  std::string err;       // standard error (Pipe)
  int exit_status = -1;  // the exit status, or -1 when a signal ended it
  int signal = 0;        // the signal that ended it, or 0
  bool core_dumped = false;
};
// For failure messages: the end and both streams, quoted.
std::ostream& operator<<(std::ostream& os, const Outcome& outcome);

// Runs the child to its end: feeds Invocation::input and closes standard
// input, collects both outputs. A child still running after
// Invocation::timeout is killed and Error thrown with what it had written.
Outcome run(const Invocation& invocation);

namespace detail {
class Running;
}

// A child started like run() that keeps running while the test acts on it.
// Invocation::input is queued at the start and written while the harness
// waits on the child (write_input, wait): write_input("") hands it over now.
// Standard input stays open until close_input() or wait(). A Child that dies
// before the process ended kills it (with its whole process group).
class Child {
 public:
  // Returns once the program runs (its execve has succeeded).
  explicit Child(const Invocation& invocation);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const;
  // Returns once the bytes are in the pipe (the child may not have read them).
  void write_input(std::string_view bytes, std::chrono::milliseconds timeout = kHang);
  // Closes standard input once everything given so far has been written.
  void close_input();
  // Closes standard input and collects the rest; kills and throws on timeout.
  Outcome wait(std::chrono::milliseconds timeout = kHang);

 private:
  std::unique_ptr<detail::Running> running_;
  std::optional<std::size_t> out_, err_;
};

// A child on a new pseudo-terminal, as on a user's console: it leads a new
// session whose controlling terminal that is, its process group in the
// foreground; standard input and output are the terminal. Standard error
// follows Invocation::stderr_kind: Pipe (the default) keeps it apart in
// Outcome::err, Terminal puts it on the screen with the rest. The terminal is
// set up like `stty sane`: canonical input with echo, Ctrl+C (0x03) sends
// SIGINT, Ctrl+\ (0x1c) SIGQUIT, Ctrl+D ends input, output LF becomes CR LF;
// typed text and ^C appear in what it shows.
class TerminalSession {
 public:
  // Returns once the program runs; stdin_kind and stdout_kind are ignored.
  explicit TerminalSession(const Invocation& invocation);
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  pid_t pid() const;
  // Waits until `text` appears in what the terminal showed after the end of
  // the previous read_until; returns that output up to and including `text`.
  // Throws Error with what was shown when it does not appear in time or the
  // program ends without showing it.
  std::string read_until(std::string_view text, std::chrono::milliseconds timeout = kHang);
  // Types the bytes on the keyboard: "answer\n", "\x03" for Ctrl+C. Wait for
  // the prompt with read_until() first: a key typed before the program is
  // ready acts on whatever it is doing then.
  void type(std::string_view bytes);
  // Everything the terminal has shown so far.
  const std::string& shown() const;
  // Collects the rest until the program has ended; kills and throws on
  // timeout. Outcome::out is everything the terminal showed.
  Outcome wait(std::chrono::milliseconds timeout = kHang);

 private:
  std::unique_ptr<detail::Running> running_;
  std::size_t screen_ = 0;
  std::optional<std::size_t> err_;
  std::size_t consumed_ = 0;
};

// Polls /proc/<pid>/syscall until the process is seen waiting inside system
// call `syscall_nr` (SYS_openat, SYS_read...; a 32-bit x86 program's own
// number is used for it). False when the process ends, or is not seen there
// before the timeout.
bool wait_until_blocked_in_syscall(pid_t pid, long syscall_nr, std::chrono::milliseconds timeout = kHang);
// The same, for a read of descriptor 0: the program waits for its answer, not
// in a read of a file of its own or of a tool it runs under (valgrind).
bool wait_until_reading_standard_input(pid_t pid, std::chrono::milliseconds timeout = kHang);

}  // namespace harness
