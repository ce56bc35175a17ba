/*
 * Packs the arguments of a system call into one object, because signal_hooks::call_interruptibly
 * takes a plain function and a single untyped pointer; a body function unpacks them and makes the
 * call. The one-shot functions run a body once. The others run it through loop, which repeats it
 * on what is left, and write_loop then turns a short total into a failure, while the reads report
 * the count.
 */
#include "base/system_calls.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/signal_hooks.h"

namespace setupvt::system_calls {
namespace {

struct Transfer {
  int fd;
  void* buffer;
  std::size_t size;
  off_t offset;  // -1 for the stream calls
};

struct Lock {
  int fd;
  int operation;
};

// `args` is passed by address, so it must live until the call returns; a temporary such as the
// Lock in flock does, as it lasts to the end of the full expression.
template <class Args>
long call(long (*body)(const void*), const Args& args) {
  return signal_hooks::call_interruptibly(body, &args);
}

// A signal may leave a body by siglongjmp, which runs no destructors, so a body must hold nothing
// that needs cleaning up.
long read_body(const void* p) {
  const auto& a = *static_cast<const Transfer*>(p);
  return a.offset < 0 ? ::read(a.fd, a.buffer, a.size) : ::pread(a.fd, a.buffer, a.size, a.offset);
}

long write_body(const void* p) {
  const auto& a = *static_cast<const Transfer*>(p);
  return a.offset < 0 ? ::write(a.fd, a.buffer, a.size) : ::pwrite(a.fd, a.buffer, a.size, a.offset);
}

// One call of `body`, made as `interruption` tells.
ssize_t transfer(long (*body)(const void*), const Transfer& transfer, Interruption interruption) {
  return interruption == Interruption::kPoint ? call(body, transfer) : body(&transfer);
}

// Continues `body` through short counts and EINTR until `size` bytes went,
// or a call returned 0 (the end of input) or failed. `offset` < 0: a stream.
ssize_t loop(long (*body)(const void*), int fd, char* buffer, std::size_t size, std::int64_t offset,
             Interruption interruption) {
  std::size_t done = 0;
  while (done < size) {
    // From offset 4096 with 100 bytes done, the next call goes to 4196. A stream keeps -1, as the
    // descriptor's own position moves on.
    const off_t at = offset < 0 ? -1 : static_cast<off_t>(offset + static_cast<std::int64_t>(done));
    const ssize_t moved = transfer(body, Transfer{fd, buffer + done, size - done, at}, interruption);
    // Nothing moved, so the same request is made again. Under kNone a recorded signal stays
    // pending meanwhile.
    if (moved < 0 && errno == EINTR) continue;
    // Bytes moved by earlier rounds are not reported once a later one fails.
    if (moved < 0) return -1;
    if (moved == 0) break;
    done += static_cast<std::size_t>(moved);
  }
  return static_cast<ssize_t>(done);
}

bool write_loop(int fd, std::string_view bytes, std::int64_t offset, Interruption interruption) {
  const ssize_t written = loop(write_body, fd, const_cast<char*>(bytes.data()), bytes.size(), offset, interruption);
  if (written < 0) return false;
  // Empty `bytes` succeed without a system call, since loop returns 0 at once.
  if (static_cast<std::size_t>(written) == bytes.size()) return true;
  errno = EIO;
  return false;
}

}  // namespace

ssize_t read(int fd, void* buffer, std::size_t size) {
  return transfer(read_body, Transfer{fd, buffer, size, -1}, Interruption::kPoint);
}

ssize_t write(int fd, const void* buffer, std::size_t size) {
  return transfer(write_body, Transfer{fd, const_cast<void*>(buffer), size, -1}, Interruption::kPoint);
}

// A signal still pending when ::close returns is raised too, so that error does not mean `fd` is
// still open.
int close(int fd) {
  return static_cast<int>(call(
      +[](const void* p) -> long { return ::close(*static_cast<const int*>(p)); }, fd));
}

int flock(int fd, int operation) {
  return static_cast<int>(call(
      +[](const void* p) -> long {
        const auto& a = *static_cast<const Lock*>(p);
        return ::flock(a.fd, a.operation);
      },
      Lock{fd, operation}));
}

ssize_t read_fully(int fd, char* buffer, std::size_t size, Interruption interruption) {
  return loop(read_body, fd, buffer, size, -1, interruption);
}

bool write_fully(int fd, std::string_view bytes, Interruption interruption) {
  return write_loop(fd, bytes, -1, interruption);
}

ssize_t read_fully_at(int fd, char* buffer, std::size_t size, std::uint64_t offset, Interruption interruption) {
  // The offset must fit in a signed 64-bit value: a negative one would select the stream calls.
  return loop(read_body, fd, buffer, size, static_cast<std::int64_t>(offset), interruption);
}

bool write_fully_at(int fd, std::string_view bytes, std::uint64_t offset, Interruption interruption) {
  return write_loop(fd, bytes, static_cast<std::int64_t>(offset), interruption);
}

}  // namespace setupvt::system_calls
