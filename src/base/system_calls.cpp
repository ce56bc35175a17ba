#include "base/system_calls.h"

#include <sys/file.h>
#include <unistd.h>

#include "base/signal_hooks.h"

namespace setupvt::system_calls {
namespace {

struct Transfer {
  int fd;
  void* buffer;
  std::size_t size;
};

struct Lock {
  int fd;
  int operation;
};

template <class Args>
long call(long (*body)(const void*), const Args& args) {
  return signal_hooks::call_interruptibly(body, &args);
}

}  // namespace

ssize_t read(int fd, void* buffer, std::size_t size) {
  return call(+[](const void* p) -> long {
    const auto& a = *static_cast<const Transfer*>(p);
    return ::read(a.fd, a.buffer, a.size);
  }, Transfer{fd, buffer, size});
}

ssize_t write(int fd, const void* buffer, std::size_t size) {
  return call(+[](const void* p) -> long {
    const auto& a = *static_cast<const Transfer*>(p);
    return ::write(a.fd, a.buffer, a.size);
  }, Transfer{fd, const_cast<void*>(buffer), size});
}

int close(int fd) {
  return static_cast<int>(call(+[](const void* p) -> long {
    return ::close(*static_cast<const int*>(p));
  }, fd));
}

int flock(int fd, int operation) {
  return static_cast<int>(call(+[](const void* p) -> long {
    const auto& a = *static_cast<const Lock*>(p);
    return ::flock(a.fd, a.operation);
  }, Lock{fd, operation}));
}

}  // namespace setupvt::system_calls
