/*
 * Closes held descriptors; close() gives the number up first, so the destructor cannot close it
 * again.
 */
#include "base/file_descriptor.h"

#include <unistd.h>

#include "base/system_calls.h"

namespace setupvt {

void FileDescriptor::reset(int fd) {
  if (fd_ >= 0) static_cast<void>(::close(fd_));
  fd_ = fd;
}

int FileDescriptor::close() { return system_calls::close(release()); }

}  // namespace setupvt
