/*
 * Starts a program in the state an Invocation describes, feeds its input, gathers its output and
 * tells how it ended. Child turns the stream kinds into descriptors and hands them to Running,
 * which forks; become_program sets up the child and reports a failed step through a close-on-exec
 * pipe. Once execve is reached, a single poll loop, pump_until, moves input and output and notices
 * the end through a pidfd. A child that misses its deadline is killed, and the Error quotes its
 * output so far. The last functions watch /proc until a process waits in a given system call.
 */
#include "harness/process.h"

#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <thread>
#include <vector>

#include "harness/emulation.h"
#include "harness/files.h"
#include "harness/running.h"
#include "harness/wrapper.h"

namespace harness {
namespace detail {
namespace {

// The steps of the child between fork and execve, by which it reports what
// failed.
enum Step {
  // The values index kStepNames in the parent, so a new step needs its name at the same position
  // there. The three open steps stay next to each other, because the child computes kOpenStdin +
  // i.
  kSetsid,
  kControllingTty,
  kSetrlimit,
  kSetgroups,
  kSetresgid,
  kSetresuid,
  kChdir,
  kOpenStdin,
  kOpenStdout,
  kOpenStderr,
  kDup2,
  kCloseRange,
  kExecve,
};
constexpr const char* kStepNames[] = {
    "setsid",
    "ioctl TIOCSCTTY",
    "setrlimit",
    "setgroups",
    "setresgid",
    "setresuid",
    "chdir",
    "open standard input",
    "open standard output",
    "open standard error",
    "dup2",
    "close_range",
    "execve",
};

// Crosses the report pipe as raw bytes between two copies of the same process, so layout and byte
// order agree. It is far below PIPE_BUF and is written in one piece.
struct ChildFailure {
  int step;
  int error;
};

// Everything the child needs, prepared before fork so that the child
// allocates nothing.
struct Plan {
  // References and pointers into the parent's memory, which stay valid in the child because fork
  // copies the address space.
  const Invocation& invocation;
  const ChildStream (&streams)[3];
  // Negative when the child gets no controlling terminal.
  int controlling_tty;
  char* const* argv;
  char* const* envp;
  int report_fd;
};

// errno is taken in the first statement, before another call can change it.
[[noreturn]] void child_fails(int report_fd, int step) {
  const ChildFailure failure{step, errno};
  // The child ends with status 127 either way: should this write fail, the
  // harness sees only that end, without the step.
  const ssize_t ignored = write(report_fd, &failure, sizeof failure);
  (void)ignored;
  // _exit and not exit: the child still carries copies of the parent's exit handlers and unflushed
  // output buffers, which must not run or be written a second time.
  _exit(127);
}

// Runs in the child: sets up session, signals, limits, identity, directory
// and streams, then executes the program.
// The C library keeps two real-time signals for itself and will not change
// their actions; a parent may have left them ignored (GNU make's
// posix_spawn does). The kernel is asked directly.
void reset_reserved_signals() {
  // Laid out as the kernel expects it, which differs from the C library's struct sigaction. The
  // size of the mask is passed along, as the system call demands.
  struct {
    void* handler;
    unsigned long flags;
    void* restorer;
    unsigned long mask;
  } const default_action = {};  // SIG_DFL, no flags, nothing masked
  for (int s = 32; s < SIGRTMIN; ++s) {
    syscall(SYS_rt_sigaction, s, &default_action, nullptr, sizeof default_action.mask);
  }
}

// Limits come before the change of user, since raising a hard limit takes privilege. Directory and
// stream files come after it, so they are opened with the rights the program itself will have.
[[noreturn]] void become_program(const Plan& plan) {
  const Invocation& inv = plan.invocation;
  const int report = plan.report_fd;
  // Makes the child leader of a new session and process group. TIOCSCTTY below requires a session
  // leader, and kill_and_reap relies on the group having the child's pid as its number.
  if (setsid() < 0) child_fails(report, kSetsid);
  if (plan.controlling_tty >= 0 && ioctl(plan.controlling_tty, TIOCSCTTY, 0) != 0) child_fails(report, kControllingTty);

  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_DFL;
  // execve resets handlers but keeps ignored signals ignored, such as the SIGPIPE this harness
  // ignores. The result goes unchecked because SIGKILL and SIGSTOP are refused, and those are at
  // their default anyway.
  for (int s = 1; s < NSIG; ++s) sigaction(s, &action, nullptr);
  reset_reserved_signals();
  action.sa_handler = SIG_IGN;
  for (int s : inv.ignored_signals) sigaction(s, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  // The signal mask survives execve as well, so what the calling thread had blocked would stay
  // blocked in the program.
  sigprocmask(SIG_SETMASK, &none, nullptr);

  for (const auto& [resource, value] : inv.limits) {
    // Soft and hard limit are the same, so an unprivileged program cannot raise its own again.
    const rlimit limit = {value, value};
    if (setrlimit(resource, &limit) != 0) child_fails(report, kSetrlimit);
  }
  umask(inv.umask);
  if (inv.unprivileged && geteuid() == 0) {
    // Groups first, then group id, then user id: after setresuid the process no longer has the
    // right to change the others. Setting real, effective and saved id together leaves no way back
    // to root.
    if (setgroups(0, nullptr) != 0) child_fails(report, kSetgroups);
    if (setresgid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0) child_fails(report, kSetresgid);
    if (setresuid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0) child_fails(report, kSetresuid);
  }
  if (!inv.cwd.empty() && chdir(inv.cwd.c_str()) != 0) child_fails(report, kChdir);

  int fds[3];
  for (int i = 0; i < 3; ++i) {
    const ChildStream& stream = plan.streams[i];
    fds[i] = stream.fd;
    if (!stream.path) continue;
    const int fd = open(stream.path->c_str(), stream.flags | O_CLOEXEC, 0666);
    if (fd < 0) child_fails(report, kOpenStdin + i);
    // If the test runs with one of its standard streams closed, open can return 0, 1 or 2. Left
    // there, a file meant for standard output that landed on 0 would be overwritten by the dup2
    // for standard input, so it moves to 3 or above.
    fds[i] = fd > 2 ? fd : fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (fds[i] < 0) child_fails(report, kOpenStdin + i);
    if (fd <= 2) close(fd);
  }
  // The sources lie above 2, so no dup2 overwrites one still to be copied. dup2 also clears
  // close-on-exec on the copy, which lets 0 to 2 survive execve. A negative source means that the
  // stream is to be closed.
  for (int i = 0; i < 3; ++i) {
    if (fds[i] < 0) {
      close(i);
    } else if (dup2(fds[i], i) < 0) {
      child_fails(report, kDup2);
    }
  }
  // Everything above 2 is close-on-exec by now, the report pipe included.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) child_fails(report, kCloseRange);
  // On success the report pipe closes without a byte, and the parent reads end of file. execve
  // returns just on failure, so the next line needs no condition.
  execve(inv.program.c_str(), plan.argv, plan.envp);
  child_fails(report, kExecve);
}

void ignore_sigpipe_once() {
  // A child that goes away while the harness writes its input must not end
  // the test by SIGPIPE; the write fails with EPIPE instead. The child itself
  // gets every signal at its default action.
  static const bool done = (signal(SIGPIPE, SIG_IGN), true);
  (void)done;
}

// The harness serves input and output from one loop. A blocking write to a full pipe would stop it
// from emptying the output of a child that is itself blocked writing.
void set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) throw_errno("fcntl O_NONBLOCK");
}

// Milliseconds of a duration, rounded up, for poll() and messages.
long long ceil_ms(Clock::duration d) { return std::chrono::ceil<std::chrono::milliseconds>(d).count(); }

}  // namespace

// Takes ownership of fd and returns it, or a duplicate, above 2. A pipe end on 0 to 2, possible
// when the test's own standard streams are closed, would be replaced in the child by dup2.
UniqueFd above_std(int fd, const char* what) {
  if (fd < 0) throw_errno(what);
  if (fd > 2) return UniqueFd(fd);
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // close may change errno, while throw_errno below has to report why fcntl failed.
  const int saved = errno;
  close(fd);
  errno = saved;
  if (moved < 0) throw_errno("fcntl F_DUPFD_CLOEXEC");
  return UniqueFd(moved);
}

void StdStreams::set(int which, Stream kind, const std::string& path) {
  ChildStream& stream = child[which];
  switch (kind) {
    case Stream::Closed:
      return;
    case Stream::Path:
      // Keeps a pointer to the caller's string, which therefore has to live until the fork. The
      // file is opened in the child, so a missing permission shows up as a failed step there.
      stream.path = &path;
      stream.flags = which == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
      return;
    case Stream::Pipe:
    case Stream::BrokenPipe: {
      if (kind == Stream::BrokenPipe && which == 0) throw Error("Stream::BrokenPipe is for standard output and error");
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) != 0) throw_errno("pipe");
      UniqueFd read_end = above_std(ends[0], "pipe");
      UniqueFd write_end = above_std(ends[1], "pipe");
      UniqueFd& mine = which == 0 ? write_end : read_end;
      UniqueFd& theirs = which == 0 ? read_end : write_end;
      stream.fd = theirs.get();
      // The parent's copy of the child's end stays open until StdStreams is destroyed, after the
      // fork. It must go then, or reading the output would never meet its end.
      child_ends.push_back(std::move(theirs));
      // For BrokenPipe the harness's read end is not kept and closes on return, so the pipe has no
      // reader before the child starts.
      if (kind == Stream::Pipe) {
        set_nonblocking(mine.get());
        harness_end[which] = std::move(mine);
      }
      return;
    }
    case Stream::Terminal:
      throw Error("Stream::Terminal is for a TerminalSession's standard error");
  }
}

Running::Running(const Invocation& inv, const ChildStream (&streams)[3], int controlling_tty)
    : name_(quoted(inv.program)) {
  ignore_sigpipe_once();
  if (inv.empty_argv && (inv.argv0 || !inv.args.empty())) throw Error("empty_argv leaves no room for argv0 or args");
  for (const auto& [resource, value] : inv.limits) {
    if (resource == RLIMIT_AS && program_is_emulated())
      throw Error("an address-space limit would hold qemu-user, not the program: use limit_address_space");
  }
  // The strings are collected completely before pointers to them are taken: a growing vector moves
  // its elements, and pointers from data() would dangle.
  std::vector<std::string> strings;
  if (!inv.empty_argv) {
    strings.push_back(inv.argv0.value_or(inv.program));
    strings.insert(strings.end(), inv.args.begin(), inv.args.end());
  }
  const std::size_t argc = strings.size();
  for (const auto& [name, value] : inv.env) strings.push_back(name + "=" + value);
  std::vector<char*> argv, envp;
  // The first argc strings are the arguments, the rest the environment. A program with one
  // argument and two variables gives four strings and argc 2, so 0 and 1 go to argv, 2 and 3 to
  // envp.
  for (std::size_t i = 0; i < strings.size(); ++i) (i < argc ? argv : envp).push_back(strings[i].data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throw_errno("pipe");
  UniqueFd report_read = above_std(ends[0], "pipe");
  UniqueFd report_write = above_std(ends[1], "pipe");
  const Plan plan{inv, streams, controlling_tty, argv.data(), envp.data(), report_write.get()};
  pid_ = fork();
  if (pid_ < 0) throw_errno("fork");
  if (pid_ == 0) become_program(plan);
  // While the parent held a write end of its own, the pipe would not reach its end at execve and
  // the poll below would run into the timeout.
  report_write.reset();

  // The report pipe closes at execve; before that the child says what failed.
  pollfd ready = {report_read.get(), POLLIN, 0};
  int polled;
  do {
    polled = poll(&ready, 1, static_cast<int>(inv.timeout.count()));
  } while (polled < 0 && errno == EINTR);
  if (polled <= 0) {
    kill_and_reap();
    throw Error(name_ + " did not reach execve within " + std::to_string(inv.timeout.count()) +
                " ms (blocked opening a FIFO as a standard stream?); killed");
  }
  ChildFailure failure;
  const ssize_t got = read(report_read.get(), &failure, sizeof failure);
  // No bytes means that execve closed the pipe. Otherwise the child is about to exit, and it is
  // reaped here because the destructor does not run for a constructor that throws.
  if (got != 0) {
    reap(0);
    if (got != sizeof failure) throw Error(name_ + ": the child failed");
    throw Error(name_ + ": " + kStepNames[failure.step] + ": " + strerror(failure.error));
  }
  // A pidfd turns readable when the process ends, so one poll can wait for that and for the pipes.
  // The child has not been reaped yet, so its number cannot have passed to another process.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd < 0) {
    const int saved = errno;
    kill_and_reap();
    errno = saved;
    throw_errno("pidfd_open");
  }
  pidfd_ = UniqueFd(pidfd);
}

Running::~Running() {
  if (!reaped_) kill_and_reap();
}

void Running::set_input(UniqueFd fd) { input_ = std::move(fd); }

// Without an open input the bytes are dropped, so set_input has to come first.
void Running::queue_input(std::string_view bytes) {
  if (input_) pending_.append(bytes);
}

// Bytes still queued are written first; write_pending then closes the descriptor. With nothing
// queued it closes at once.
void Running::close_input() {
  close_after_ = true;
  if (pending_.empty()) input_.reset();
}

std::size_t Running::add_output(UniqueFd fd, std::string label) {
  outputs_.push_back({std::move(fd), std::move(label), {}});
  return outputs_.size() - 1;
}

const std::string& Running::output(std::size_t index) const { return outputs_.at(index).text; }

// Returns true as soon as `done` holds, which is asked before the first poll, and false when the
// deadline passes without it or nothing is left to wait for. A deadline already reached still gets
// one round without waiting, which fail() uses to collect what is ready.
bool Running::pump_until(const std::function<bool()>& done, Clock::time_point deadline) {
  // Negative, so they cannot be mistaken for an index into outputs_.
  constexpr int kInput = -1, kExit = -2;
  for (;;) {
    if (done()) return true;
    std::vector<pollfd> fds;
    std::vector<int> whose;
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
      if (!outputs_[i].fd) continue;
      fds.push_back({outputs_[i].fd.get(), POLLIN, 0});
      whose.push_back(static_cast<int>(i));
    }
    // Asked for just while bytes are queued: an idle pipe is writable nearly always, and poll
    // would return at once each time.
    if (input_pending()) {
      fds.push_back({input_.get(), POLLOUT, 0});
      whose.push_back(kInput);
    }
    if (!reaped_) {
      fds.push_back({pidfd_.get(), POLLIN, 0});
      whose.push_back(kExit);
    }
    if (fds.empty()) return false;
    // poll takes a negative timeout as "wait for ever", hence the lower bound of 0. Rounding up
    // turns the last 0.4 ms into 1, where 0 would make the loop spin until the deadline.
    const long long left = std::max(0LL, ceil_ms(deadline - Clock::now()));
    const int polled = poll(fds.data(), fds.size(), static_cast<int>(left));
    if (polled < 0) {
      if (errno == EINTR) continue;
      throw_errno("poll");
    }
    for (std::size_t k = 0; k < fds.size(); ++k) {
      // Tests for more than the requested events: poll also reports POLLHUP and POLLERR, and the
      // read or write that follows finds out what they mean.
      if (!fds[k].revents) continue;
      if (whose[k] == kInput) {
        write_pending();
      } else if (whose[k] == kExit) {
        reap(WNOHANG);
      } else {
        read_output(outputs_[whose[k]]);
      }
    }
    if (Clock::now() >= deadline) return done();
  }
}

void Running::finish(Clock::time_point deadline) {
  // Needs both the reaped child and the end of each output. A process the child left behind with
  // the pipe open therefore keeps finish() waiting until the deadline.
  const auto ended = [this] {
    for (const Output& output : outputs_)
      if (output.fd) return false;
    return reaped_;
  };
  const auto start = Clock::now();
  if (!pump_until(ended, deadline)) fail("did not end within " + std::to_string(ceil_ms(deadline - start)) + " ms");
}

// Does not return: it gathers the output that is ready, kills the child and throws.
void Running::fail(const std::string& why) {
  pump_until([] { return false; }, Clock::now());
  // Asked after that last round, which may have reaped the child: one that had ended by itself is
  // not reported as killed.
  const bool was_running = !reaped_;
  kill_and_reap();
  std::string message = name_ + " " + why;
  if (was_running) message += "; killed it";
  for (const Output& output : outputs_) message += "\n  " + output.label + " so far: " + quoted(output.text);
  throw Error(message);
}

void Running::read_output(Output& output) {
  char buffer[65536];
  const ssize_t n = read(output.fd.get(), buffer, sizeof buffer);
  if (n > 0) {
    output.text.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
    output.fd.reset();  // the end: EOF, or EIO once a terminal's user is gone
  }
}

void Running::write_pending() {
  const ssize_t n = write(input_.get(), pending_.data(), pending_.size());
  if (n > 0) {
    // A pipe may take just part of the bytes; the rest stays queued for the next round.
    pending_.erase(0, static_cast<std::size_t>(n));
  } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
    pending_.clear();  // EPIPE, EIO: the child no longer reads; drop the rest
    input_.reset();
  }
  if (pending_.empty() && close_after_) input_.reset();
}

void Running::reap(int flags) {
  int status;
  pid_t got;
  do {
    got = waitpid(pid_, &status, flags);
  } while (got < 0 && errno == EINTR);
  // With WNOHANG waitpid returns 0 while the child still runs, and nothing changes then.
  if (got != pid_) return;
  reaped_ = true;
  if (WIFEXITED(status)) ending_.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    ending_.signal = WTERMSIG(status);
    ending_.core_dumped = WCOREDUMP(status);
  }
}

void Running::kill_and_reap() {
  kill(-pid_, SIGKILL);  // the child leads its own process group
  // Reaches the child also when it has not got as far as setsid and the group does not exist yet.
  kill(pid_, SIGKILL);
  reap(0);
}

}  // namespace detail

using detail::Clock;

std::ostream& operator<<(std::ostream& os, const Outcome& outcome) {
  if (outcome.signal != 0) {
    os << "ended by signal " << outcome.signal << " (" << strsignal(outcome.signal) << ")"
       << (outcome.core_dumped ? ", core dumped" : "");
  } else {
    os << "exit status " << outcome.exit_status;
  }
  return os << "\n  stdout: " << quoted(outcome.out) << "\n  stderr: " << quoted(outcome.err);
}

// Follows become_program, which changes identity just when started as root; another user's
// children keep that user's ids.
uid_t unprivileged_uid() { return geteuid() == 0 ? kUnprivilegedId : geteuid(); }
gid_t unprivileged_gid() { return geteuid() == 0 ? kUnprivilegedId : getegid(); }

// Input from the Invocation is already queued by the constructor, so closing here takes effect
// after it has been written.
Outcome run(const Invocation& invocation) {
  Child child(invocation);
  child.close_input();
  return child.wait(invocation.timeout);
}

Child::Child(const Invocation& inv) {
  detail::StdStreams streams;
  streams.set(0, inv.stdin_kind, inv.stdin_path);
  streams.set(1, inv.stdout_kind, inv.stdout_path);
  streams.set(2, inv.stderr_kind, inv.stderr_path);
  // wrapped() may return a temporary. That is enough, because it lives until the constructor
  // returns, by which time the child has its own copy of the memory.
  running_ = std::make_unique<detail::Running>(wrapped(inv), streams.child, -1);
  running_->set_input(std::move(streams.harness_end[0]));
  running_->queue_input(inv.input);
  if (streams.harness_end[1]) out_ = running_->add_output(std::move(streams.harness_end[1]), "standard output");
  if (streams.harness_end[2]) err_ = running_->add_output(std::move(streams.harness_end[2]), "standard error");
}

Child::~Child() = default;

pid_t Child::pid() const { return running_->pid(); }

void Child::write_input(std::string_view bytes, std::chrono::milliseconds timeout) {
  running_->queue_input(bytes);
  // Done when the pipe has taken the bytes, which does not mean that the child has read them.
  // Output goes on being collected meanwhile.
  if (!running_->pump_until([this] { return !running_->input_pending(); }, Clock::now() + timeout))
    running_->fail("did not take its input within " + std::to_string(timeout.count()) + " ms");
}

void Child::close_input() { running_->close_input(); }

Outcome Child::wait(std::chrono::milliseconds timeout) {
  // A child that reads to the end of its input would otherwise wait for more and run into the
  // timeout.
  running_->close_input();
  running_->finish(Clock::now() + timeout);
  Outcome outcome = running_->ending();
  if (out_) outcome.out = running_->output(*out_);
  if (err_) outcome.err = running_->output(*err_);
  drop_emulator_line(outcome.err);
  return outcome;
}

namespace {

// The number of system call `native` (a number of this machine) for the
// program that process `pid` runs: a 32-bit x86 program has its own numbers.
long syscall_number_for(pid_t pid, long native) {
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  const UniqueFd fd(open(exe.c_str(), O_RDONLY | O_CLOEXEC));
  Elf32_Ehdr header;
  // A header that cannot be read counts as a program of this machine's own kind, and the number
  // stays as it is.
  if (!fd || read(fd.get(), &header, sizeof header) != sizeof header || header.e_ident[EI_CLASS] != ELFCLASS32 ||
      header.e_machine != EM_386)
    return native;
  // On x86-64, for example, read is 0, but a 32-bit program shows it as 3.
  static const std::pair<long, long> kI386[] = {{SYS_read, 3},     {SYS_write, 4},     {SYS_open, 5},
                                                {SYS_openat, 295}, {SYS_pread64, 180}, {SYS_lseek, 140 /* _llseek */}};
  for (const auto& [ours, theirs] : kI386)
    if (ours == native) return theirs;
  throw Error("no i386 number known for system call " + std::to_string(native));
}

// Polls /proc/<pid>/syscall until it shows one of the calls `syscall_nrs`
// with a first argument that `first_argument_fits`.
template <typename Fits>
bool wait_until_in_call(pid_t pid, std::initializer_list<long> syscall_nrs, std::chrono::milliseconds timeout,
                        Fits first_argument_fits) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Asked anew each time: the process may not yet have become the program
    // (a wrapper, or valgrind's launcher, execs a tool of the program's
    // kind).
    std::vector<long> wanted;
    for (const long nr : syscall_nrs) wanted.push_back(syscall_number_for(pid, nr));
    const std::optional<std::string> stat = read_file(proc + "/stat");
    if (!stat) return false;
    // The name in parentheses may contain blanks and ')' itself, so the last ')' counts: in "12
    // (a) b) S 1" the state S is two characters after it.
    const std::size_t name_end = stat->rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat->size()) return false;
    const char state = (*stat)[name_end + 2];
    // A zombie or dead process will not enter a call again, so waiting for the deadline would be
    // pointless.
    if (state == 'Z' || state == 'X') return false;
    // The file holds the call number in decimal and then the arguments in hexadecimal. For a
    // process that is running it holds the word "running", from which sscanf reads no number, and
    // the loop tries again.
    const std::optional<std::string> call = read_file(proc + "/syscall");
    long seen;
    unsigned long first;
    if (call && std::sscanf(call->c_str(), "%ld %lx", &seen, &first) == 2 &&
        std::find(wanted.begin(), wanted.end(), seen) != wanted.end() && first_argument_fits(first))
      return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

bool wait_until_blocked_in_syscall(pid_t pid, long syscall_nr, std::chrono::milliseconds timeout) {
  return wait_until_in_call(pid, {syscall_nr}, timeout, [](unsigned long) { return true; });
}

// Narrower than waiting for SYS_read alone: a read from another descriptor, such as a file being
// loaded, does not count.
bool wait_until_reading_standard_input(pid_t pid, std::chrono::milliseconds timeout) {
  return wait_until_in_call(pid, {SYS_read}, timeout, [](unsigned long fd) { return fd == STDIN_FILENO; });
}

}  // namespace harness
