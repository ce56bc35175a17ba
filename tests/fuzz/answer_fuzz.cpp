// Fuzzes the reading of the answer: console::read_line on a file and on a
// pipe.
//
// The input: when its first byte is "L", the second byte, repeated to
// kLongFill bytes, goes in front, so that what follows crosses the end of
// the reader's first block of 64 KiB; the rest, from the third byte on, is
// what stands on console input.
//
// Beyond what the sanitizers catch, each input must hold, by the rules of
// the answer: a line is the bytes before the first LF, or before the end,
// with every CR left out; no failure is left pending (end of input is none).
// - On a file each read_line takes one line, in order, and leaves the
//   offset right behind its LF; at the end it takes the empty text. (Only
//   the first kFileLines lines: each read takes a whole block.)
// - On a pipe the first read_line takes the first line.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/io_check.h"
#include "broken_invariant.h"
#include "setup/console.h"

namespace {

constexpr std::size_t kLongFill = 65536 - 64;
constexpr int kFileLines = 16;

// The line that starts at `at`, by the rules; `next` is where the line
// after it starts (behind its LF, or the end).
std::string model_line(std::string_view input, std::size_t at, std::size_t& next) {
  std::string line;
  std::size_t i = at;
  for (; i < input.size() && input[i] != '\n'; ++i) {
    if (input[i] != '\r') line += input[i];
  }
  next = i < input.size() ? i + 1 : i;
  return line;
}

[[noreturn]] void fail(const char* what, std::string_view expected, std::string_view got) {
  fuzz::broken("answer_fuzz", what, expected, got);
}

void expect_nothing_pending() {
  try {
    setupvt::io_check(0);
  } catch (const setupvt::Exception& error) {
    setupvt::take_up_error();
    fail("a failure is pending after read_line", "none", error.message());
  }
}

void die(const char* what) {
  std::perror(what);
  std::abort();
}

void on_file(std::string_view input) {
  static const int fd = memfd_create("answer", 0);
  if (fd < 0) die("memfd_create");
  if (ftruncate(fd, 0) != 0 || pwrite(fd, input.data(), input.size(), 0) != static_cast<ssize_t>(input.size()) ||
      lseek(fd, 0, SEEK_SET) != 0) {
    die("memory file");
  }
  std::size_t at = 0;
  for (int line = 0; line < kFileLines; ++line) {
    std::size_t next;
    const std::string expected = model_line(input, at, next);
    const std::string got = setupvt::console::read_line(fd);
    expect_nothing_pending();
    if (got != expected) fail("a line from a file", expected, got);
    const off_t offset = lseek(fd, 0, SEEK_CUR);
    if (offset != static_cast<off_t>(next)) {
      fail("the offset after a line", std::to_string(next), std::to_string(offset));
    }
    if (at == input.size()) return;  // the empty text at the end was taken too
    at = next;
  }
}

void on_pipe(std::string_view input) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) die("pipe");
  // Room for all of it, so that the writing end can be closed first.
  if (input.size() > 65536 && fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(input.size())) < 0) {
    die("F_SETPIPE_SZ");
  }
  for (std::string_view rest = input; !rest.empty();) {
    const ssize_t written = write(ends[1], rest.data(), rest.size());
    if (written <= 0) die("write to pipe");
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  close(ends[1]);
  std::size_t next;
  const std::string expected = model_line(input, 0, next);
  const std::string got = setupvt::console::read_line(ends[0]);
  expect_nothing_pending();
  close(ends[0]);
  if (got != expected) fail("the first line from a pipe", expected, got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string input;
  if (data[0] == 'L') input.assign(kLongFill, static_cast<char>(data[1]));
  input.append(reinterpret_cast<const char*>(data) + 2, size - 2);
  on_file(input);
  on_pipe(input);
  return 0;
}
