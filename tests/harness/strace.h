// Running the program under strace(1), to put a signal, an error or a delay
// at one exact system call (-e inject=...), or to see every write it makes
// to one file (-y names each descriptor's file).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "harness/process.h"

namespace harness {

// strace's path, or nullopt (the reason in *why) when it is not installed or
// cannot trace here (a build chroot may refuse ptrace).
std::optional<std::string> strace_path(std::string* why = nullptr);

// `invocation` run under strace with `options` (the program, named by its
// argument 0 as the child's current directory sees it, keeps that argument
// 0). strace's own output goes to `log` when one is given, made empty now
// (so that nothing of a run before is read as this one's) and writable by
// anyone (strace may run as the run's user); else to a file of the
// harness's own that nobody reads (never through the system's /dev/null).
// It ends the same way as the program did, by its signal too.
// In a build with the sanitizers, LeakSanitizer, which cannot work under
// strace, is left out.
Invocation under_strace(const Invocation& invocation, const std::vector<std::string>& options,
                        const std::string& log = "");

// That file of the harness's own, where strace's output goes unread.
const std::string& unread_log();

// The program that strace `strace_pid` runs, once it has started (its
// execve done); -1 when strace ends first or the time a hung run is given
// passes.
pid_t traced_program(pid_t strace_pid);

// Waits until strace's log `log` shows its program stopped by SIGSTOP (as
// -e inject=...:signal=SIGSTOP stops it at one call), and gives that
// program (traced_program); -1 when strace, `strace_pid`, ends first or the
// time a hung run is given passes.
pid_t stopped_program(const std::string& log, pid_t strace_pid);

// One system call that a log of strace shows, one call a line: its name, its
// arguments and its result. With -y a descriptor is followed by its file in
// <...>; with -x or -xx strings (and, with -xx, those files) are written
// with \xNN escapes, which are undone here, as are strace's others (\n,
// \t, octal...). A line of a call that another process's cut in two under
// -f cannot be read and is refused (Error); the lines of signals and of the
// process's end are no calls and are left out, as is a call that never
// returned (the process ended in it).
struct TracedCall {
  struct Argument {
    std::string text;                  // as written, a string still quoted
    std::optional<std::string> bytes;  // a string's bytes
    bool cut = false;                  // the string was cut at -s ("..." follows it)
    std::optional<std::string> file;   // a descriptor's file (-y)
  };
  std::string name;
  std::vector<Argument> arguments;
  long long result = 0;                    // -1 for a call that failed
  std::optional<std::string> result_file;  // the file of a descriptor returned (-y)
};
std::vector<TracedCall> traced_calls(const std::string& log);

// One write-family call (write, pwrite64, writev, pwritev...) that a log
// written with -y shows on `file`: where it wrote, if positioned, and how
// many bytes the call took.
struct WriteCall {
  std::string name;
  std::optional<long long> offset;
  long long written = 0;
};
std::vector<WriteCall> writes_to(const std::string& log, const std::string& file);

}  // namespace harness
