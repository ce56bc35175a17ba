/*
 * Rewrites a run so that strace starts it, finds the traced process among strace's children, and
 * picks the writes to one file out of the log. The three steps share no state. writes_to needs a
 * log made with descriptor names shown, since it selects lines by the file name after the
 * descriptor.
 */
#include "harness/strace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace harness {

std::optional<std::string> strace_path(std::string* why) {
  for (const char* candidate : {"/usr/bin/strace", "/bin/strace"}) {
    if (access(candidate, X_OK) == 0) return std::string(candidate);
  }
  if (why != nullptr) *why = "strace is not installed (Debian: strace)";
  return std::nullopt;
}

Invocation under_strace(const Invocation& invocation, const std::vector<std::string>& options, const std::string& log) {
  const std::optional<std::string> strace = strace_path();
  if (!strace) throw Error("strace is not installed");
  Invocation traced = invocation;
  traced.program = *strace;
  // The old argument 0 belongs to the program, not to strace; it is passed on below as the command
  // word.
  traced.argv0.reset();
  traced.args = {"-qq", "-o", log};
  traced.args.insert(traced.args.end(), options.begin(), options.end());
  // Ends strace's own options, so that nothing in the program's words is taken for one.
  traced.args.push_back("--");
  traced.args.push_back(invocation.argv0.value_or(invocation.program));
  traced.args.insert(traced.args.end(), invocation.args.begin(), invocation.args.end());
#ifdef SETUPVT_SANITIZED
  // LeakSanitizer cannot look at a traced process: at its end it would say
  // so and abort it. The other checks stay.
  std::string& sanitizer = traced.env["ASAN_OPTIONS"];
  // Options already set are kept: "a=1" becomes "a=1:detect_leaks=0".
  sanitizer += (sanitizer.empty() ? "" : ":") + std::string("detect_leaks=0");
#endif
  return traced;
}

pid_t traced_program(pid_t strace_pid) {
  // strace forks children of its own to try the system's tracing first: the
  // program is the child that no longer runs strace's file.
  const std::string proc = "/proc/" + std::to_string(strace_pid);
  const auto file_of = [](pid_t pid) {
    struct stat status {};
    // Inode 0 stands for a process whose file cannot be looked up, for instance one that has just
    // ended.
    return stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &status) == 0 ? status.st_ino : ino_t{0};
  };
  const ino_t strace = file_of(strace_pid);
  const auto give_up = std::chrono::steady_clock::now() + kHang;
  while (std::chrono::steady_clock::now() < give_up) {
    // Opened anew in each round, to get the children of that moment.
    std::ifstream list(proc + "/task/" + std::to_string(strace_pid) + "/children");
    if (!list) return -1;
    for (pid_t child; list >> child;) {
      const ino_t file = file_of(child);
      // A child that has forked but not yet reached its execve still shows strace's inode, so it
      // is passed over until a later round.
      if (file != 0 && file != strace) return child;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

std::vector<WriteCall> writes_to(const std::string& log, const std::string& file) {
  std::ifstream lines(log);
  if (!lines) throw Error("cannot read the strace log " + log);
  const std::string named = "<" + file + ">";
  std::vector<WriteCall> calls;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t open = line.find('(');
    // Searched from the end, because the written data shown in the line may itself contain ") = ".
    const std::size_t result = line.rfind(") = ");
    if (open == std::string::npos || result == std::string::npos) continue;
    const std::string name = line.substr(0, open);
    if (name.find("write") == std::string::npos) continue;
    const std::size_t descriptor_end = line.find_first_not_of("0123456789", open + 1);
    if (descriptor_end == std::string::npos || line.compare(descriptor_end, named.size(), named) != 0) continue;
    // For "pwrite64(3</t/f>, "x", 1, 512) = 1" the name is "pwrite64" and written is 1. After a
    // failed call stoll stops behind the number, so written is -1.
    WriteCall call{name, std::nullopt, std::stoll(line.substr(result + 4))};
    if (name.rfind("pwrite", 0) == 0) {
      // The offset is the last argument, between the last ", " and the closing parenthesis: 512 in
      // the example above.
      const std::size_t comma = line.rfind(", ", result);
      call.offset = std::stoll(line.substr(comma + 2, result - comma - 2));
    }
    calls.push_back(call);
  }
  return calls;
}

}  // namespace harness
