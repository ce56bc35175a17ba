// The i386 build on a kernel that cannot run i386 programs itself (a
// virtual machine without 32-bit support, say): binfmt_misc hands them to
// qemu-user, which translates the program's code and system calls. The
// program then runs as it would on i386, with three differences the tests
// allow for: an address-space limit would hold the emulator (which reserves
// the whole 4 GiB of an i386 address space at its start) rather than the
// program; real-time signals 32 and 33, which the C library keeps for
// itself, cannot reach the program from outside; and qemu adds a line of
// its own to standard error when a signal ends the program with a core.
#pragma once

#include <sys/resource.h>

#include <string>

#include "harness/process.h"

namespace harness {

// True when the program under test is an i386 one and the kernel hands
// i386 programs to an emulator (an enabled binfmt_misc entry for them).
bool program_is_emulated();

// Holds the program's address space to `bytes`: RLIMIT_AS natively; under
// the emulator, an i386 address space that ends at `bytes`
// (QEMU_RESERVED_VA). The two differ: the first counts what is mapped, the
// second where it lies, and the program's code lies at 128 MiB. Tests that
// measure the program's footprint skip under the emulator (kEmulatorHoldsTheLimit).
void limit_address_space(Invocation& invocation, rlim_t bytes);

inline constexpr const char* kEmulatorHoldsTheLimit =
    "the i386 program runs under qemu-user here, and an address-space limit would hold the emulator";
inline constexpr const char* kSignalKeptByTheEmulator =
    "the i386 program runs under qemu-user here, which cannot pass it signals 32 and 33";

// Removes the line qemu-user adds when a signal ends the program with a
// core ("qemu: uncaught target signal 3 (Quit) - core dumped"), which ends
// what the terminal or standard error shows.
void drop_emulator_line(std::string& text);

}  // namespace harness
