// A preload library that makes one chosen call of the program fail, for the
// fault-injection test. It stands in front of the C library's open (with
// open64, openat, openat64), read, write, pwrite (with pwrite64), close, lseek
// (with lseek64), dup3, fchmod, fstatat (with fstatat64), readlinkat, fstatfs
// and statfs (with fstatfs64 and statfs64), flock, fstat (with fstat64),
// ftruncate (with ftruncate64), fcntl (with fcntl64), fsync, fdatasync,
// unlinkat, get_current_dir_name, getcwd and malloc, and is steered by the
// environment:
//
//   FAULT_CALL=write FAULT_NTH=3   the 3rd call of write fails ...
//   FAULT_ERRNO=28                 ... with this errno (default EIO; ENOMEM
//                                  for malloc) ...
//   FAULT_SHORT=1                  ... or, for read, write and pwrite, is carried
//                                  out for half the bytes asked for (a short
//                                  return; a call for one byte is left whole)
//   FAULT_SEGV=1                   ... or, for pwrite, is carried out for half
//                                  the bytes and then stores through a null
//                                  pointer: a real processor fault midway;
//                                  any other call stores through a null
//                                  pointer in its place
//   FAULT_TRACE=/path              one line per counted call, see trace()
//
// Only calls made once main has been entered are counted: the library wraps
// the program's main through __libc_start_main. What the dynamic loader and
// the C++ run-time do before main (loading libraries, the exception pool) is
// the same in every run and is no part of the program, so it is neither
// counted nor failed. Calls that the C library makes internally under its
// own names (__open_nocancel and the like, as setlocale and iconv_open do)
// never pass through here; only malloc is called by the C library through
// its public name, so the trace tells for each malloc who asked: the caller's
// module and symbol, and the enclosing library call if the library watches it
// (get_current_dir_name, getcwd, setlocale, iconv_open, strerror_r).
//
// A failing call returns what the C library returns on failure (-1, or a null
// pointer) with errno set and does nothing, except close, which closes the
// descriptor all the same, as Linux does when close reports an error.
#include <dlfcn.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" void* __libc_malloc(size_t size);

namespace {

enum Call {
  kOpen,
  kRead,
  kWrite,
  kPwrite,
  kClose,
  kLseek,
  kDup3,
  kFchmod,
  kFstatat,
  kReadlinkat,
  kStatfs,
  kFlock,
  kFstat,
  kFtruncate,
  kFcntl,
  kFsync,
  kFdatasync,
  kUnlinkat,
  kGetCurrentDirName,
  kGetcwd,
  kMalloc,
  kCallCount
};
constexpr const char* kCallNames[kCallCount] = {
    "open",
    "read",
    "write",
    "pwrite",
    "close",
    "lseek",
    "dup3",
    "fchmod",
    "fstatat",
    "readlinkat",
    "statfs",
    "flock",
    "fstat",
    "ftruncate",
    "fcntl",
    "fsync",
    "fdatasync",
    "unlinkat",
    "get_current_dir_name",
    "getcwd",
    "malloc",
};

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using ReadFn = ssize_t (*)(int, void*, size_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using Pwrite64Fn = ssize_t (*)(int, const void*, size_t, off64_t);
using FlockFn = int (*)(int, int);
using FstatFn = int (*)(int, struct stat*);
using Fstat64Fn = int (*)(int, struct stat64*);
using FtruncateFn = int (*)(int, off_t);
using Ftruncate64Fn = int (*)(int, off64_t);
using FcntlFn = int (*)(int, int, ...);
using CloseFn = int (*)(int);
using SyncFn = int (*)(int);
using UnlinkatFn = int (*)(int, const char*, int);
using LseekFn = off_t (*)(int, off_t, int);
using Lseek64Fn = off64_t (*)(int, off64_t, int);
using Dup3Fn = int (*)(int, int, int);
using FchmodFn = int (*)(int, mode_t);
using FstatatFn = int (*)(int, const char*, struct stat*, int);
using Fstatat64Fn = int (*)(int, const char*, struct stat64*, int);
using ReadlinkatFn = ssize_t (*)(int, const char*, char*, size_t);
using FstatfsFn = int (*)(int, struct statfs*);
using StatfsFn = int (*)(const char*, struct statfs*);
using Fstatfs64Fn = int (*)(int, struct statfs64*);
using Statfs64Fn = int (*)(const char*, struct statfs64*);
using GetCurrentDirNameFn = char* (*)();
using GetcwdFn = char* (*)(char*, size_t);
using SetlocaleFn = char* (*)(int, const char*);
using IconvOpenFn = iconv_t (*)(const char*, const char*);
using StrerrorRFn = char* (*)(int, char*, size_t);
using MainFn = int (*)(int, char**, char**);
using StartMainFn = int (*)(MainFn, int, char**, void (*)(), void (*)(), void (*)(), void*);

struct Real {
  OpenFn open, open64;
  OpenatFn openat, openat64;
  ReadFn read;
  WriteFn write;
  PwriteFn pwrite;
  Pwrite64Fn pwrite64;
  FlockFn flock;
  FstatFn fstat;
  Fstat64Fn fstat64;
  FtruncateFn ftruncate;
  Ftruncate64Fn ftruncate64;
  FcntlFn fcntl, fcntl64;
  CloseFn close;
  SyncFn fsync, fdatasync;
  UnlinkatFn unlinkat;
  LseekFn lseek;
  Lseek64Fn lseek64;
  Dup3Fn dup3;
  FchmodFn fchmod;
  FstatatFn fstatat;
  Fstatat64Fn fstatat64;
  ReadlinkatFn readlinkat;
  FstatfsFn fstatfs;
  StatfsFn statfs;
  Fstatfs64Fn fstatfs64;
  Statfs64Fn statfs64;
  GetCurrentDirNameFn get_current_dir_name;
  GetcwdFn getcwd;
  SetlocaleFn setlocale;
  IconvOpenFn iconv_open;
  StrerrorRFn strerror_r;
  StartMainFn libc_start_main;
};
Real real;

template <class Fn>
void find(Fn& fn, const char* name) {
  fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
  if (fn == nullptr) {
    std::fprintf(stderr, "fault injection: %s not found\n", name);
    std::abort();
  }
}

// The steering, read once before main.
int g_fault_call = -1;
long g_fault_nth = 0;
int g_fault_errno = 0;
bool g_fault_short = false;
bool g_fault_segv = false;
volatile char* volatile g_nowhere = nullptr;
int g_trace_fd = -1;

bool g_counting = false;  // main has been entered
long g_seq = 0;           // counted calls of every kind
long g_counts[kCallCount] = {};
const char* g_within = nullptr;  // the watched library call that is running

// What the program opened through us, for naming descriptors in the trace.
constexpr int kNamedFds = 64;
constexpr std::size_t kNameSize = 512;
char g_fd_names[kNamedFds][kNameSize];

const char* fd_name(int fd) {
  if (fd == 0) return "<stdin>";
  if (fd == 1) return "<stdout>";
  if (fd == 2) return "<stderr>";
  if (fd >= 0 && fd < kNamedFds && g_fd_names[fd][0] != '\0') return g_fd_names[fd];
  return "<unknown>";
}

void name_fd(int fd, const char* path) {
  if (fd < 0 || fd >= kNamedFds) return;
  std::snprintf(g_fd_names[fd], sizeof g_fd_names[fd], "%s", path != nullptr ? path : "");
}

// The name of `path` taken relative to the directory `dirfd`, as the calls
// of the *at family take it: the directory's name and the path joined with
// one "/" (the directory's name alone for an empty path), the path alone
// where it is absolute or relative to the current directory.
const char* name_at(int dirfd, const char* path, char (&out)[kNameSize]) {
  if (dirfd == AT_FDCWD || path[0] == '/') return path;
  const char* directory = fd_name(dirfd);
  const std::size_t length = std::strlen(directory);
  const char* separator = path[0] == '\0' || (length > 0 && directory[length - 1] == '/') ? "" : "/";
  std::snprintf(out, sizeof out, "%s%s%s", directory, separator, path);
  return out;
}

// One line per counted call, tab-separated:
//   seq  call  nth  target  amount  caller-module  caller-symbol  within  [FAULT|SHORT]
// target is a path, a descriptor's name (<stdout>, the path it was opened
// by, a duplicate's original's), or "-";
// amount is the byte count of read, write and malloc, the flags of open,
// fstatat and unlinkat, the command of fcntl, or 0.
void trace(Call call, long nth, const char* target, long amount, const void* caller, const char* mark) {
  if (g_trace_fd < 0) return;
  Dl_info info{};
  const char* module = "?";
  const char* symbol = "?";
  if (caller != nullptr && dladdr(caller, &info) != 0) {
    if (info.dli_fname != nullptr) {
      const char* slash = std::strrchr(info.dli_fname, '/');
      module = slash != nullptr ? slash + 1 : info.dli_fname;
    }
    if (info.dli_sname != nullptr) symbol = info.dli_sname;
  }
  char line[1024];
  const int length =
      std::snprintf(line, sizeof line, "%ld\t%s\t%ld\t%s\t%ld\t%s\t%s\t%s\t%s\n", g_seq, kCallNames[call], nth, target,
                    amount, module, symbol, g_within != nullptr ? g_within : "-", mark);
  if (length > 0) real.write(g_trace_fd, line, static_cast<size_t>(length) < sizeof line ? length : sizeof line - 1);
}

enum class Verdict { kPass, kFail, kShort };

// Counts one call and decides its fate.
Verdict count(Call call, const char* target, long amount, const void* caller, bool can_be_short = false) {
  if (!g_counting) return Verdict::kPass;
  ++g_seq;
  const long nth = ++g_counts[call];
  Verdict verdict = Verdict::kPass;
  if (call == g_fault_call && nth == g_fault_nth) {
    verdict = !g_fault_short ? Verdict::kFail : can_be_short ? Verdict::kShort : Verdict::kPass;
  }
  trace(call, nth, target, amount, caller,
        verdict == Verdict::kFail    ? "FAULT"
        : verdict == Verdict::kShort ? "SHORT"
                                     : "-");
  if (verdict == Verdict::kFail && g_fault_segv && call != kPwrite) *g_nowhere = 1;
  return verdict;
}

// Runs `body` with `name` as the enclosing call for the trace.
template <class Body>
auto within(const char* name, Body body) {
  const char* outer = g_within;
  g_within = name;
  auto result = body();
  g_within = outer;
  return result;
}

template <class Result>
Result fail(Result value) {
  errno = g_fault_errno;
  return value;
}

int main_wrapper(int argc, char** argv, char** envp);
MainFn g_main = nullptr;

int main_wrapper(int argc, char** argv, char** envp) {
  g_counting = true;
  return g_main(argc, argv, envp);
}

__attribute__((constructor)) void start() {
  find(real.open, "open");
  find(real.open64, "open64");
  find(real.openat, "openat");
  find(real.openat64, "openat64");
  find(real.read, "read");
  find(real.write, "write");
  find(real.pwrite, "pwrite");
  find(real.pwrite64, "pwrite64");
  find(real.flock, "flock");
  find(real.fstat, "fstat");
  find(real.fstat64, "fstat64");
  find(real.ftruncate, "ftruncate");
  find(real.ftruncate64, "ftruncate64");
  find(real.fcntl, "fcntl");
  find(real.fcntl64, "fcntl64");
  find(real.close, "close");
  find(real.fsync, "fsync");
  find(real.fdatasync, "fdatasync");
  find(real.unlinkat, "unlinkat");
  find(real.lseek, "lseek");
  find(real.lseek64, "lseek64");
  find(real.dup3, "dup3");
  find(real.fchmod, "fchmod");
  find(real.fstatat, "fstatat");
  find(real.fstatat64, "fstatat64");
  find(real.readlinkat, "readlinkat");
  find(real.fstatfs, "fstatfs");
  find(real.statfs, "statfs");
  find(real.fstatfs64, "fstatfs64");
  find(real.statfs64, "statfs64");
  find(real.get_current_dir_name, "get_current_dir_name");
  find(real.getcwd, "getcwd");
  find(real.setlocale, "setlocale");
  find(real.iconv_open, "iconv_open");
  find(real.strerror_r, "strerror_r");
  find(real.libc_start_main, "__libc_start_main");

  if (const char* name = std::getenv("FAULT_CALL")) {
    for (int i = 0; i < kCallCount; ++i) {
      if (std::strcmp(name, kCallNames[i]) == 0) g_fault_call = i;
    }
    if (g_fault_call < 0) {
      std::fprintf(stderr, "fault injection: FAULT_CALL=%s cannot be failed\n", name);
      std::abort();
    }
  }
  if (const char* nth = std::getenv("FAULT_NTH")) g_fault_nth = std::atol(nth);
  const char* error = std::getenv("FAULT_ERRNO");
  g_fault_errno = error != nullptr ? std::atoi(error) : g_fault_call == kMalloc ? ENOMEM : EIO;
  const char* short_return = std::getenv("FAULT_SHORT");
  g_fault_short = short_return != nullptr && std::strcmp(short_return, "1") == 0;
  const char* segv = std::getenv("FAULT_SEGV");
  g_fault_segv = segv != nullptr && std::strcmp(segv, "1") == 0;
  if (const char* path = std::getenv("FAULT_TRACE")) {
    const int fd = real.open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // Far above the descriptors the program gets, so that its numbers do
    // not change.
    g_trace_fd = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 200) : -1;
    if (fd >= 0) real.close(fd);
    if (g_trace_fd < 0) {
      std::fprintf(stderr, "fault injection: cannot open trace %s\n", path);
      std::abort();
    }
  }
}

mode_t mode_argument(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

int do_open(OpenFn fn, const char* path, int flags, mode_t mode, const void* caller) {
  if (count(kOpen, path, flags, caller) == Verdict::kFail) return fail(-1);
  const int fd = fn(path, flags, mode);
  if (fd >= 0) name_fd(fd, path);
  return fd;
}

int do_openat(OpenatFn fn, int dirfd, const char* path, int flags, mode_t mode, const void* caller) {
  char joined[kNameSize];
  const char* name = name_at(dirfd, path, joined);
  if (count(kOpen, name, flags, caller) == Verdict::kFail) return fail(-1);
  const int fd = fn(dirfd, path, flags, mode);
  if (fd >= 0) name_fd(fd, name);
  return fd;
}

template <class Fn, class Status>
int do_fstatat(Fn fn, int dirfd, const char* path, Status* status, int flags, const void* caller) {
  char joined[kNameSize];
  if (count(kFstatat, name_at(dirfd, path, joined), flags, caller) == Verdict::kFail) return fail(-1);
  return fn(dirfd, path, status, flags);
}

}  // namespace

extern "C" {

int __libc_start_main(MainFn main, int argc, char** argv, void (*init)(), void (*fini)(), void (*rtld_fini)(),
                      void* stack_end) {
  g_main = main;
  return real.libc_start_main(main_wrapper, argc, argv, init, fini, rtld_fini, stack_end);
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return do_open(real.open, path, flags, mode, __builtin_return_address(0));
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return do_open(real.open64, path, flags, mode, __builtin_return_address(0));
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return do_openat(real.openat, dirfd, path, flags, mode, __builtin_return_address(0));
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return do_openat(real.openat64, dirfd, path, flags, mode, __builtin_return_address(0));
}

ssize_t read(int fd, void* buffer, size_t size) {
  switch (count(kRead, fd_name(fd), static_cast<long>(size), __builtin_return_address(0), size > 1)) {
    case Verdict::kFail:
      return fail(-1);
    case Verdict::kShort:
      return real.read(fd, buffer, size / 2);
    case Verdict::kPass:
      break;
  }
  return real.read(fd, buffer, size);
}

ssize_t write(int fd, const void* buffer, size_t size) {
  switch (count(kWrite, fd_name(fd), static_cast<long>(size), __builtin_return_address(0), size > 1)) {
    case Verdict::kFail:
      return fail(-1);
    case Verdict::kShort:
      return real.write(fd, buffer, size / 2);
    case Verdict::kPass:
      break;
  }
  return real.write(fd, buffer, size);
}

ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  switch (count(kPwrite, fd_name(fd), static_cast<long>(size), __builtin_return_address(0), size > 1)) {
    case Verdict::kFail:
      if (!g_fault_segv) return fail(-1);
      real.pwrite(fd, buffer, size / 2, offset);
      *g_nowhere = 1;
      return -1;
    case Verdict::kShort:
      return real.pwrite(fd, buffer, size / 2, offset);
    case Verdict::kPass:
      break;
  }
  return real.pwrite(fd, buffer, size, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t size, off64_t offset) {
  switch (count(kPwrite, fd_name(fd), static_cast<long>(size), __builtin_return_address(0), size > 1)) {
    case Verdict::kFail:
      if (!g_fault_segv) return fail(-1);
      real.pwrite64(fd, buffer, size / 2, offset);
      *g_nowhere = 1;
      return -1;
    case Verdict::kShort:
      return real.pwrite64(fd, buffer, size / 2, offset);
    case Verdict::kPass:
      break;
  }
  return real.pwrite64(fd, buffer, size, offset);
}

int flock(int fd, int operation) {
  if (count(kFlock, fd_name(fd), operation, __builtin_return_address(0)) == Verdict::kFail) return fail(-1);
  return real.flock(fd, operation);
}

int fstat(int fd, struct stat* status) {
  if (count(kFstat, fd_name(fd), 0, __builtin_return_address(0)) == Verdict::kFail) return fail(-1);
  return real.fstat(fd, status);
}

int fstat64(int fd, struct stat64* status) {
  if (count(kFstat, fd_name(fd), 0, __builtin_return_address(0)) == Verdict::kFail) return fail(-1);
  return real.fstat64(fd, status);
}

int ftruncate(int fd, off_t length) {
  if (count(kFtruncate, fd_name(fd), static_cast<long>(length), __builtin_return_address(0)) == Verdict::kFail) {
    return fail(-1);
  }
  return real.ftruncate(fd, length);
}

int ftruncate64(int fd, off64_t length) {
  if (count(kFtruncate, fd_name(fd), static_cast<long>(length), __builtin_return_address(0)) == Verdict::kFail) {
    return fail(-1);
  }
  return real.ftruncate64(fd, length);
}

// The argument, where a command takes one, is passed on as the C library
// takes it: one word, read whether or not the command has it.
int fcntl(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  void* const argument = va_arg(args, void*);
  va_end(args);
  if (count(kFcntl, fd_name(fd), command, __builtin_return_address(0)) == Verdict::kFail) return fail(-1);
  return real.fcntl(fd, command, argument);
}

int fcntl64(int fd, int command, ...) {
  va_list args;
  va_start(args, command);
  void* const argument = va_arg(args, void*);
  va_end(args);
  if (count(kFcntl, fd_name(fd), command, __builtin_return_address(0)) == Verdict::kFail) return fail(-1);
  return real.fcntl64(fd, command, argument);
}

int close(int fd) {
  const Verdict verdict = count(kClose, fd_name(fd), 0, __builtin_return_address(0));
  name_fd(fd, nullptr);
  const int result = real.close(fd);
  return verdict == Verdict::kFail ? fail(-1) : result;
}

int fsync(int fd) {
  if (count(kFsync, fd_name(fd), 0, __builtin_return_address(0)) == Verdict::kFail) return fail(-1);
  return real.fsync(fd);
}

int fdatasync(int fd) {
  if (count(kFdatasync, fd_name(fd), 0, __builtin_return_address(0)) == Verdict::kFail) return fail(-1);
  return real.fdatasync(fd);
}

int unlinkat(int dirfd, const char* path, int flags) {
  char joined[kNameSize];
  if (count(kUnlinkat, name_at(dirfd, path, joined), flags, __builtin_return_address(0)) == Verdict::kFail) {
    return fail(-1);
  }
  return real.unlinkat(dirfd, path, flags);
}

off_t lseek(int fd, off_t offset, int whence) {
  if (count(kLseek, fd_name(fd), 0, __builtin_return_address(0)) == Verdict::kFail) return fail(off_t{-1});
  return real.lseek(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence) {
  if (count(kLseek, fd_name(fd), 0, __builtin_return_address(0)) == Verdict::kFail) return fail(off64_t{-1});
  return real.lseek64(fd, offset, whence);
}

int dup3(int fd, int copy, int flags) {
  if (count(kDup3, fd_name(fd), 0, __builtin_return_address(0)) == Verdict::kFail) return fail(-1);
  const int result = real.dup3(fd, copy, flags);
  if (result >= 0) name_fd(result, fd_name(fd));
  return result;
}

int fchmod(int fd, mode_t mode) {
  if (count(kFchmod, fd_name(fd), 0, __builtin_return_address(0)) == Verdict::kFail) return fail(-1);
  return real.fchmod(fd, mode);
}

int fstatat(int dirfd, const char* path, struct stat* status, int flags) {
  return do_fstatat(real.fstatat, dirfd, path, status, flags, __builtin_return_address(0));
}

int fstatat64(int dirfd, const char* path, struct stat64* status, int flags) {
  return do_fstatat(real.fstatat64, dirfd, path, status, flags, __builtin_return_address(0));
}

// All four count as statfs.
int fstatfs(int fd, struct statfs* system) {
  if (count(kStatfs, fd_name(fd), 0, __builtin_return_address(0)) == Verdict::kFail) return fail(-1);
  return real.fstatfs(fd, system);
}

int fstatfs64(int fd, struct statfs64* system) {
  if (count(kStatfs, fd_name(fd), 0, __builtin_return_address(0)) == Verdict::kFail) return fail(-1);
  return real.fstatfs64(fd, system);
}

int statfs(const char* path, struct statfs* system) {
  if (count(kStatfs, path, 0, __builtin_return_address(0)) == Verdict::kFail) return fail(-1);
  return real.statfs(path, system);
}

int statfs64(const char* path, struct statfs64* system) {
  if (count(kStatfs, path, 0, __builtin_return_address(0)) == Verdict::kFail) return fail(-1);
  return real.statfs64(path, system);
}

ssize_t readlinkat(int dirfd, const char* path, char* buffer, size_t size) {
  char joined[kNameSize];
  if (count(kReadlinkat, name_at(dirfd, path, joined), 0, __builtin_return_address(0)) == Verdict::kFail) {
    return fail(ssize_t{-1});
  }
  return real.readlinkat(dirfd, path, buffer, size);
}

char* get_current_dir_name() {
  if (count(kGetCurrentDirName, "-", 0, __builtin_return_address(0)) == Verdict::kFail) {
    return fail<char*>(nullptr);
  }
  return within("get_current_dir_name", [] { return real.get_current_dir_name(); });
}

char* getcwd(char* buffer, size_t size) {
  if (count(kGetcwd, "-", 0, __builtin_return_address(0)) == Verdict::kFail) return fail<char*>(nullptr);
  return within("getcwd", [&] { return real.getcwd(buffer, size); });
}

void* malloc(size_t size) {
  if (count(kMalloc, "-", static_cast<long>(size), __builtin_return_address(0)) == Verdict::kFail) {
    return fail<void*>(nullptr);
  }
  return __libc_malloc(size);
}

char* setlocale(int category, const char* locale) {
  return within("setlocale", [&] { return real.setlocale(category, locale); });
}

iconv_t iconv_open(const char* to_code, const char* from_code) {
  return within("iconv_open", [&] { return real.iconv_open(to_code, from_code); });
}

char* strerror_r(int error, char* buffer, size_t size) {
  return within("strerror_r", [&] { return real.strerror_r(error, buffer, size); });
}

}  // extern "C"
