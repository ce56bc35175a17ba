// Running the built program under a checking tool for a whole test run.
// When the environment of the tests sets SETUPVT_WRAPPER to a command (words
// split at blanks, the first found on PATH unless it holds a "/"), every run
// of the built program becomes a run of that command with the program and
// its arguments after it: SETUPVT_WRAPPER="valgrind -q" runs
// `valgrind -q ./setupVT args...`. The tool must keep the process (its pid,
// descriptors, signals) and give the program, as argument 0, the path by
// which it was named.
//
// The program is the build under test (harness/files.h) or a copy of it
// named setupVT. It is
// named by its argument 0 where that is a path ("./setupVT", "/opt/vt/setupVT",
// a symbolic link) that leads to it from the child's current directory. Any
// other run stays unwrapped, since the tool could not reproduce it: another
// program; an argument 0 without a "/", or one that leads elsewhere; an
// empty argument vector; a closed standard stream (valgrind's own log file
// would take its number); a limit on address space, data or stack (the tool
// needs far more than the program).
#pragma once

#include "harness/process.h"

namespace harness {

// `invocation` as the wrapper runs it, or unchanged.
Invocation wrapped(const Invocation& invocation);

// True while SETUPVT_WRAPPER is set, for a test that cannot work under it.
bool under_wrapper();

}  // namespace harness
