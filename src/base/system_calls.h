// The system calls of the run that may wait (on a terminal, a pipe, a FIFO,
// a slow file system, a lock that another process holds), but for opens,
// which take a path and are files/path_access.h's, and the loops that carry
// a transfer through short counts and interrupted calls.
//
// A call or loop told Interruption::kPoint is an interruption point: a
// keyboard signal that arrives before or while it waits abandons it and is
// raised as its error. One told kNone is a plain call, for code that runs
// while signals are held. Otherwise they behave as the C library's calls of
// the same name, errno included.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace setupvt::system_calls {

enum class Interruption { kPoint, kNone };

// One call each, interruption points.
ssize_t read(int fd, void* buffer, std::size_t size);
ssize_t write(int fd, const void* buffer, std::size_t size);
int close(int fd);
int flock(int fd, int operation);

// Reads until `buffer` is full or the input ends: the bytes read, or -1 with
// errno.
ssize_t read_fully(int fd, char* buffer, std::size_t size, Interruption interruption);
// Writes all of `bytes`: true, or false with errno (EIO where the system
// took nothing without saying why).
bool write_fully(int fd, std::string_view bytes, Interruption interruption);

// The same at an offset of a file, which pread and pwrite leave where it is.
ssize_t read_fully_at(int fd, char* buffer, std::size_t size, std::uint64_t offset, Interruption interruption);
bool write_fully_at(int fd, std::string_view bytes, std::uint64_t offset, Interruption interruption);

}  // namespace setupvt::system_calls
