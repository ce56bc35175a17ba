#include "setup/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/io_check.h"
#include "base/system_calls.h"

namespace setupvt::console {
namespace {

constexpr int kOutput = 1;
constexpr int kInput = 0;
constexpr std::size_t kReadBlock = 64 * 1024;
constexpr std::size_t kLineBlock = 4096;

// The run has one thread, and a stack that may be small (a limit of 64 KiB
// must do): the blocks that console input and output go through lie here.
char g_read_block[kReadBlock];
char g_line_block[kLineBlock];

// Writes all of `bytes` to console output; false when the system refused.
bool hand_over(std::string_view bytes) {
  if (system_calls::write_fully(kOutput, bytes, system_calls::Interruption::kPoint)) return true;
  set_io_error(errno);
  return false;
}

// Appends [begin, end) to `answer` without its CR bytes.
void append_without_cr(std::string& answer, const char* begin, const char* end) {
  while (begin < end) {
    const auto* cr = static_cast<const char*>(std::memchr(begin, '\r', static_cast<std::size_t>(end - begin)));
    const char* stop = cr != nullptr ? cr : end;
    answer.append(begin, stop);
    begin = cr != nullptr ? cr + 1 : end;
  }
}

}  // namespace

void write_line(std::string_view text) {
  // One hand-over for the common short line; a long one goes in two.
  if (text.size() < kLineBlock) {
    std::memcpy(g_line_block, text.data(), text.size());
    g_line_block[text.size()] = '\n';
    hand_over({g_line_block, text.size() + 1});
  } else if (hand_over(text)) {
    hand_over("\n");
  }
  SETUPVT_IO_CHECK();
}

void write_empty_line() {
  hand_over("\n");
  SETUPVT_IO_CHECK();
}

void write_prompt(std::string_view text) {
  hand_over(text);
  SETUPVT_IO_CHECK();
}

std::string read_answer() {
  std::string answer = read_line(kInput);
  SETUPVT_IO_CHECK();
  return answer;
}

std::string read_line(int fd) {
  std::string answer;
  char* const block = g_read_block;
  for (;;) {
    const ssize_t got = system_calls::read(fd, block, kReadBlock);
    if (got < 0) {
      if (errno == EINTR) continue;
      set_io_error(errno);
      return answer;
    }
    if (got == 0) return answer;
    const char* end = block + got;
    const auto* lf = static_cast<const char*>(std::memchr(block, '\n', static_cast<std::size_t>(got)));
    append_without_cr(answer, block, lf != nullptr ? lf : end);
    if (lf != nullptr) {
      const off_t unread = end - (lf + 1);
      if (unread > 0) lseek(fd, -unread, SEEK_CUR);  // fails harmlessly on a pipe or terminal
      return answer;
    }
  }
}

}  // namespace setupvt::console
