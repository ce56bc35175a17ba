// The system calls of the run that may wait (on a terminal, a pipe, a FIFO,
// a slow file system, a lock that another process holds), but for opens,
// which take a path and are files/path_access.h's. Each is an interruption
// point: a keyboard signal that arrives before or while it
// waits abandons it and is raised as its error.
// Otherwise they behave as the C library's calls of the same name, errno
// included.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace setupvt::system_calls {

ssize_t read(int fd, void* buffer, std::size_t size);
ssize_t write(int fd, const void* buffer, std::size_t size);
int close(int fd);
int flock(int fd, int operation);

}  // namespace setupvt::system_calls
