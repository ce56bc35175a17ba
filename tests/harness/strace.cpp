/*
 * Wraps a run in strace and turns the log that strace leaves into calls a test can compare.
 * under_strace builds the wrapped invocation from the strace that strace_path has tried. While
 * such a run goes on, stopped_program and traced_program find the pid of the program below strace
 * by polling the log and /proc. Once it has ended, traced_calls reads the log line by line through
 * CallLine, and writes_to picks from that the writes to one file.
 */
#include "harness/strace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace harness {

std::optional<std::string> strace_path(std::string* why) {
  // Looked for, and tried on a program that makes no call worth tracing, once.
  static const auto found = []() -> std::pair<std::optional<std::string>, std::string> {
    for (const char* candidate : {"/usr/bin/strace", "/bin/strace"}) {
      if (access(candidate, X_OK) != 0) continue;
      Invocation probe;
      probe.program = candidate;
      probe.args = {"-qq", "-e", "trace=none", "--", "/bin/true"};
      const Outcome outcome = run(probe);
      if (outcome.exit_status == 0) return {std::string(candidate), ""};
      // The first candidate that may be executed decides: where its probe fails, the other path is
      // not tried.
      return {std::nullopt, "strace cannot trace here (is ptrace refused?): " + outcome.err};
    }
    return {std::nullopt, "strace is not installed (Debian: strace)"};
  }();
  // The reason is kept with the answer, so later calls report it without another probe.
  if (!found.first && why != nullptr) *why = found.second;
  return found.first;
}

// The program becomes an argument of strace, while the current directory, environment and input
// stay in the invocation and reach the program through strace.
Invocation under_strace(const Invocation& invocation, const std::vector<std::string>& options, const std::string& log) {
  const std::optional<std::string> strace = strace_path();
  if (!strace) throw Error("strace is not installed");
  Invocation traced = invocation;
  traced.program = *strace;
  // Argument 0 would now name strace itself; the program's own goes into the arguments below.
  traced.argv0.reset();
  if (!log.empty()) write_file(log, "", 0666);
  traced.args = {"-qq", "-o", log.empty() ? unread_log() : log};
  traced.args.insert(traced.args.end(), options.begin(), options.end());
  traced.args.push_back("--");
  // strace executes this word and also passes it on as argument 0. So ./setupVT is resolved from
  // the run's current directory, and a name without a slash is looked up in PATH.
  traced.args.push_back(invocation.argv0.value_or(invocation.program));
  traced.args.insert(traced.args.end(), invocation.args.begin(), invocation.args.end());
#ifdef SETUPVT_SANITIZED
  // LeakSanitizer cannot look at a traced process: at its end it would say
  // so and abort it. The other checks stay.
  std::string& sanitizer = traced.env["ASAN_OPTIONS"];
  // Options already set stay, joined by a colon: "verbosity=1" becomes
  // "verbosity=1:detect_leaks=0".
  sanitizer += (sanitizer.empty() ? "" : ":") + std::string("detect_leaks=0");
#endif
  return traced;
}

// Waits until the log shows a stop by SIGSTOP, then returns the program's pid; -1 when strace has
// ended or kHang has passed first.
pid_t stopped_program(const std::string& log, pid_t strace_pid) {
  const std::string stop = "--- stopped by SIGSTOP ---";
  const auto give_up = std::chrono::steady_clock::now() + kHang;
  for (;;) {
    // Opened anew and read from the start each round, so a line caught half written is seen whole
    // in a later one.
    std::ifstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      // Only the end of the line is compared, since a pid may stand before it.
      if (line.size() >= stop.size() && line.compare(line.size() - stop.size(), stop.size(), stop) == 0) {
        return traced_program(strace_pid);
      }
    }
    // strace still runs: not yet reaped, and no zombie.
    std::ifstream status("/proc/" + std::to_string(strace_pid) + "/stat");
    std::string state;
    // The line reads like "123 (strace) Z 1 ...": the state follows the bracketed name. Once
    // strace is reaped the file is gone and getline fails.
    if (!std::getline(status, state) || state.find(") Z") != std::string::npos) return -1;
    if (std::chrono::steady_clock::now() > give_up) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

const std::string& unread_log() {
  // Static, so the directory outlasts every run that writes there. All runs without a log of their
  // own share this one file.
  static const TempDir directory;
  // Made here, so that strace can write it whoever it runs as.
  static const std::string log = [] {
    const std::string path = directory / "unread.log";
    write_file(path, "", 0666);
    return path;
  }();
  return log;
}

pid_t traced_program(pid_t strace_pid) {
  // strace forks children of its own to try the system's tracing first: the
  // program is the child that no longer runs strace's file.
  const std::string proc = "/proc/" + std::to_string(strace_pid);
  const auto file_of = [](pid_t pid) {
    struct stat status {};
    // stat follows the exe link to the file being executed; 0 stands for a process that is gone or
    // may not be looked at.
    return stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &status) == 0 ? status.st_ino : ino_t{0};
  };
  const ino_t strace = file_of(strace_pid);
  const auto give_up = std::chrono::steady_clock::now() + kHang;
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream list(proc + "/task/" + std::to_string(strace_pid) + "/children");
    if (!list) return -1;
    for (pid_t child; list >> child;) {
      const ino_t file = file_of(child);
      // A child just forked still runs strace's file until its execve, so it is passed over now
      // and looked at again next round.
      if (file != 0 && file != strace) return child;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one line of a log; every method throws Error at what it cannot read.
class CallLine {
 public:
  explicit CallLine(const std::string& line) : line_(line) {}

  // Reads the line from left to right, at_ being the next unread character. From openat(AT_FDCWD,
  // "a", O_RDONLY) = 3</tmp/a> come the name openat, three arguments, the result 3 and the result
  // file /tmp/a.
  TracedCall read() {
    TracedCall call;
    while (at_ < line_.size() && line_[at_] != '(') call.name += line_[at_++];
    expect("(");
    if (!peek(')')) {
      for (;;) {
        call.arguments.push_back(argument());
        if (peek(')')) break;
        expect(", ");
      }
    }
    expect(")");
    while (peek(' ')) ++at_;  // strace lines results up in a column
    expect("= ");
    const char* start = line_.c_str() + at_;
    char* end = nullptr;
    // Base 0 takes both decimal results and addresses such as 0x7f00. Of "-1 ENOENT (...)" only
    // the -1 is read; the rest of the line is ignored.
    call.result = std::strtoll(start, &end, 0);
    if (end == start) fail("no result");
    at_ += static_cast<std::size_t>(end - start);
    if (peek('<')) {
      ++at_;
      call.result_file = unescaped('>');
    }
    return call;
  }

 private:
  bool peek(char c) const { return at_ < line_.size() && line_[at_] == c; }
  void expect(std::string_view text) {
    if (line_.compare(at_, text.size(), text) != 0) fail("\"" + std::string(text) + "\" expected");
    at_ += text.size();
  }
  [[noreturn]] void fail(const std::string& what) const {
    throw Error("strace log: " + what + " at " + std::to_string(at_) + " of: " + line_.substr(0, 300));
  }

  // The bytes up to `end`, escapes undone; leaves `at_` past `end`.
  std::string unescaped(char end) {
    std::string bytes;
    while (at_ < line_.size() && line_[at_] != end) {
      const char c = line_[at_++];
      if (c != '\\') {
        bytes += c;
        continue;
      }
      if (at_ >= line_.size()) break;
      const char escape = line_[at_++];
      switch (escape) {
        case 'x': {
          // Both digits must be there before they are read; \x2f gives 2 * 16 + 15 = 47, a slash.
          const int high = at_ + 1 < line_.size() ? hex_digit(line_[at_]) : -1;
          const int low = high >= 0 ? hex_digit(line_[at_ + 1]) : -1;
          if (low < 0) fail("a bad \\x escape");
          bytes += static_cast<char>(high * 16 + low);
          at_ += 2;
          break;
        }
        case 'n':
          bytes += '\n';
          break;
        case 't':
          bytes += '\t';
          break;
        case 'r':
          bytes += '\r';
          break;
        case 'v':
          bytes += '\v';
          break;
        case 'f':
          bytes += '\f';
          break;
        default:
          if (is_octal(escape)) {
            int value = escape - '0';
            // At most three octal digits belong to one escape: \1018 is the byte 65 followed by
            // the character 8.
            for (int digits = 1; digits < 3 && at_ < line_.size() && is_octal(line_[at_]); ++digits) {
              value = value * 8 + (line_[at_++] - '0');
            }
            bytes += static_cast<char>(value);
          } else {
            bytes += escape;  // \\, \" and the like
          }
      }
    }
    if (at_ >= line_.size()) fail("an unended string");
    ++at_;
    return bytes;
  }

  // One argument, up to the "," or ")" that ends it.
  TracedCall::Argument argument() {
    TracedCall::Argument argument;
    const std::size_t start = at_;
    // Counts open brackets, so that a comma inside a structure or array does not end the argument:
    // [{iov_base="ab", iov_len=2}] is one argument.
    int depth = 0;
    while (at_ < line_.size()) {
      const char c = line_[at_];
      if (depth == 0 && (c == ')' || (c == ',' && line_.compare(at_, 2, ", ") == 0))) break;
      ++at_;
      if (c == '"') {
        // Strings are consumed whole at any depth, so brackets and commas inside them are never
        // counted.
        std::string bytes = unescaped('"');
        const bool cut = line_.compare(at_, 3, "...") == 0;
        if (cut) at_ += 3;
        // Only an argument that is itself a string sets bytes; a string within a structure stays
        // in text alone.
        if (depth == 0 && line_[start] == '"') {
          argument.bytes = std::move(bytes);
          argument.cut = cut;
        }
      } else if (c == '<' && depth == 0 && at_ - 1 > start) {
        // A descriptor with its path, as in 3</tmp/a>, gives the file /tmp/a.
        argument.file = unescaped('>');
      } else if (c == '(' || c == '[' || c == '{') {
        ++depth;
      } else if (c == ')' || c == ']' || c == '}') {
        --depth;
      }
    }
    if (at_ >= line_.size()) fail("an unended argument");
    argument.text = line_.substr(start, at_ - start);
    return argument;
  }

  // A reference: the line must outlive its reader.
  const std::string& line_;
  std::size_t at_ = 0;
};

}  // namespace

std::vector<TracedCall> traced_calls(const std::string& log) {
  std::ifstream lines(log);
  if (!lines) throw Error("cannot read the strace log " + log);
  std::vector<TracedCall> calls;
  for (std::string line; std::getline(lines, line);) {
    // With -f, each line but the first process's begins with its pid.
    std::size_t at = 0;
    if (line.rfind("[pid ", 0) == 0) at = line.find("] ") + 2;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
    while (at < line.size() && line[at] == ' ') ++at;
    // With the pid gone, the call's name starts at column 0, as the checks below and CallLine
    // expect.
    line.erase(0, at);
    // The first half of such a call ends in "<unfinished ...>" and is skipped below; throwing at
    // the second keeps a call that did return from being lost unnoticed.
    if (line.rfind("<...", 0) == 0) throw Error("strace log: a call cut in two by another process's: " + line);
    const std::size_t name_end = line.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_");
    if (name_end == 0 || name_end == std::string::npos || line[name_end] != '(') continue;  // +++, ---, [ Process
    // A call the process ended in: it never returned.
    const auto ends_with = [&](std::string_view end) {
      return line.size() >= end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0;
    };
    if (ends_with(" <unfinished ...>") || ends_with(" = ?")) continue;
    calls.push_back(CallLine(line).read());
  }
  return calls;
}

// Finds calls by the path strace prints beside the descriptor, so the log must come from a run
// with -y; without those paths nothing matches. Failed writes are included, with their negative
// result.
std::vector<WriteCall> writes_to(const std::string& log, const std::string& file) {
  std::vector<WriteCall> writes;
  for (const TracedCall& call : traced_calls(log)) {
    if (call.name.find("write") == std::string::npos || call.arguments.empty() || call.arguments[0].file != file) {
      continue;
    }
    WriteCall write{call.name, std::nullopt, call.result};
    // In pwrite64(3</tmp/a>, "ab", 2, 4096) the last argument is the offset, 4096. A plain write
    // names none, and its offset stays empty.
    if (call.name.rfind("pwrite", 0) == 0) write.offset = std::stoll(call.arguments.back().text);
    writes.push_back(write);
  }
  return writes;
}

}  // namespace harness
