// Inside the harness: starting a child and tending it while it runs. Child,
// TerminalSession and run() are thin layers over Running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/fd.h"
#include "harness/process.h"

namespace harness::detail {

using Clock = std::chrono::steady_clock;

// Moves a new descriptor (or fails with `what`) above 2 and makes it
// close-on-exec, so that it is never taken for a standard stream even when the
// test itself runs with one closed.
UniqueFd above_std(int fd, const char* what);

// What the child gets as its descriptor 0, 1 or 2: a descriptor of the
// harness, or a path that the child opens with `flags`, or neither (closed).
struct ChildStream {
  int fd = -1;
  const std::string* path = nullptr;
  int flags = 0;
};

// The child's standard streams as the harness prepares them before the start.
struct StdStreams {
  ChildStream child[3];
  UniqueFd harness_end[3];           // the harness's end of each pipe
  std::vector<UniqueFd> child_ends;  // closed in the harness after the start

  // Sets up stream `which` (0, 1, 2) as `kind` tells; Terminal is refused.
  void set(int which, Stream kind, const std::string& path);
};

// A started child and the harness's ends of its descriptors: writes its
// input, collects its output, reaps it. Dying kills the child's process group
// if the child has not been reaped.
class Running {
 public:
  // Starts invocation.program with `streams` as 0, 1, 2, in a new session;
  // when controlling_tty >= 0 that terminal becomes its controlling terminal.
  // Returns once execve has succeeded; throws Error naming the step that
  // failed in the child otherwise.
  Running(const Invocation& invocation, const ChildStream (&streams)[3], int controlling_tty);
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }

  void set_input(UniqueFd fd);
  void queue_input(std::string_view bytes);
  bool input_pending() const { return input_ && !pending_.empty(); }
  void close_input();  // once what is queued has been written
  std::size_t add_output(UniqueFd fd, std::string label);
  const std::string& output(std::size_t index) const;

  // Moves bytes until done() holds (true) or the deadline passes or nothing
  // more can happen (false). A deadline already past still takes one round
  // of what is ready.
  bool pump_until(const std::function<bool()>& done, Clock::time_point deadline);
  // Waits until the child has been reaped and every output has ended.
  void finish(Clock::time_point deadline);
  // The end of the child, once reaped; out and err are left empty.
  Outcome ending() const { return ending_; }
  // Kills the child, then throws Error with `why` and all output so far.
  [[noreturn]] void fail(const std::string& why);

 private:
  struct Output {
    UniqueFd fd;
    std::string label;
    std::string text;
  };

  void read_output(Output& output);
  void write_pending();
  void reap(int flags);
  void kill_and_reap();

  std::string name_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  Outcome ending_;
  UniqueFd pidfd_;
  UniqueFd input_;
  std::string pending_;
  bool close_after_ = false;
  std::vector<Output> outputs_;
};

}  // namespace harness::detail
