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

// strace's path, or nullopt (the reason in *why) when it is not installed.
std::optional<std::string> strace_path(std::string* why = nullptr);

// `invocation` run under strace with `options` (the program, named by its
// argument 0 as the child's current directory sees it, keeps that argument
// 0). strace's own output goes to `log` when one is given, else nowhere;
// it ends the same way as the program did, by its signal too. In a build
// with the sanitizers, LeakSanitizer, which cannot work under strace, is
// left out.
Invocation under_strace(const Invocation& invocation, const std::vector<std::string>& options,
                        const std::string& log = "/dev/null");

// The program that strace `strace_pid` runs, once it has started (its
// execve done); -1 when strace ends first or the time a hung run is given
// passes.
pid_t traced_program(pid_t strace_pid);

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
