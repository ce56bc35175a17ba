#include "files/settings_stream.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "base/system_calls.h"

namespace setupvt {
namespace {

using system_calls::Interruption;

// Stops the pass at its first edit.
class FirstEdit : public EditSink {
 public:
  bool take(const Edit&) override {
    came_ = true;
    return false;
  }
  bool came() const { return came_; }

 private:
  bool came_ = false;
};

bool is_line_end(char byte) { return byte == '\n' || byte == '\r' || byte == '\0'; }

// Reads the file through `buffer`: each call gives the next bytes from
// `offset`, appended to those kept at its start.
class Reader {
 public:
  Reader(int fd, char* buffer, std::size_t capacity) : fd_(fd), buffer_(buffer), capacity_(capacity) {}

  // Fills the buffer after its first `held` bytes, which stand for the file
  // from `offset`; the bytes it holds then, or -1 with errno.
  ssize_t fill(std::size_t held, std::uint64_t offset) {
    const ssize_t got =
        system_calls::read_fully_at(fd_, buffer_ + held, capacity_ - held, offset + held, Interruption::kNone);
    return got < 0 ? got : static_cast<ssize_t>(held) + got;
  }

  char* buffer() const { return buffer_; }
  std::size_t capacity() const { return capacity_; }

 private:
  int fd_;
  char* buffer_;
  std::size_t capacity_;
};

// A line longer than the buffer, whose first bytes from `offset` the buffer
// holds, all of it: read on to its end and shortened (see the header).
// `shortened` gets the bytes, `end` where the line ends in the file.
bool shorten(Reader& reader, std::uint64_t offset, std::size_t head, std::string& shortened, std::uint64_t& end) {
  const char* const buffer = reader.buffer();
  shortened.assign(buffer, head);
  constexpr std::uint64_t kNone = ~std::uint64_t{0};
  // The first "=" and the bytes beside it, those past the head as they pass;
  // `kept_end` is where the bytes kept so far end in the line.
  const void* in_head = std::memchr(buffer, '=', head);
  std::uint64_t equals_at =
      in_head != nullptr ? static_cast<std::uint64_t>(static_cast<const char*>(in_head) - buffer) : kNone;
  std::uint64_t kept_end = head;
  char last[2] = {buffer[head - 2], buffer[head - 1]};
  std::uint64_t position = head;  // of buffer[from] in the line
  std::size_t from = head, held = reader.capacity();
  bool ended = false;
  char line_end = 0;
  while (!ended) {
    for (std::size_t i = from; i < held; ++i, ++position) {
      const char byte = buffer[i];
      if (is_line_end(byte)) {
        ended = true;
        line_end = byte;
        break;
      }
      if (equals_at == kNone && byte == '=') {
        equals_at = position;
        if (position > kept_end) shortened += last[1];
      }
      if (equals_at != kNone && position <= equals_at + 1) {
        shortened += byte;
        kept_end = position + 1;
      }
      last[0] = last[1];
      last[1] = byte;
    }
    if (ended) break;
    const ssize_t got = reader.fill(0, offset + position);
    if (got < 0) return false;
    if (got == 0) break;  // the file ends in the line
    from = 0;
    held = static_cast<std::size_t>(got);
  }
  // `position` is the line's length: its last two bytes, unless kept.
  for (std::uint64_t at = std::max(position - 2, kept_end); at < position; ++at) {
    shortened += last[at - (position - 2)];
  }
  if (ended) shortened += line_end;
  end = offset + position;
  return true;
}

}  // namespace

NormalFormCheck check_normal_form(int fd, NormalFormEdits& pass, std::size_t buffer_size, std::size_t head,
                                  std::uint64_t& size) {
  head = std::max<std::size_t>(head, 2);
  const std::size_t capacity = std::max(buffer_size, head + 2);
  const std::unique_ptr<char[]> buffer(new char[capacity]);
  Reader reader(fd, buffer.get(), capacity);
  FirstEdit sink;
  std::uint64_t offset = 0;  // of the buffer's first byte in the file
  std::size_t held = 0;
  for (;;) {
    const ssize_t got = reader.fill(held, offset);
    if (got < 0) return NormalFormCheck::kUnreadable;
    held = static_cast<std::size_t>(got);
    if (held < capacity) {  // to the end of the file
      size = offset + held;
      return pass.feed({buffer.get(), held}, offset, sink) && pass.finish(size, sink) ? NormalFormCheck::kNormal
                                                                                      : NormalFormCheck::kNotNormal;
    }
    if (const void* line_feed = memrchr(buffer.get(), '\n', held)) {
      const auto lines = static_cast<std::size_t>(static_cast<const char*>(line_feed) - buffer.get()) + 1;
      if (!pass.feed({buffer.get(), lines}, offset, sink)) return NormalFormCheck::kNotNormal;
      std::memmove(buffer.get(), buffer.get() + lines, held - lines);
      held -= lines;
      offset += lines;
      continue;
    }
    // A full buffer without LF: lines that a CR or NUL ends, which the pass
    // finds not in normal form; or one line that goes on past it.
    if (std::memchr(buffer.get(), '\r', held) != nullptr || std::memchr(buffer.get(), '\0', held) != nullptr) {
      pass.feed({buffer.get(), held}, offset, sink);
      return NormalFormCheck::kNotNormal;
    }
    std::string shortened;
    std::uint64_t end;
    if (!shorten(reader, offset, head, shortened, end)) return NormalFormCheck::kUnreadable;
    // Only one ended by LF can be in normal form.
    const std::uint64_t length = end - offset + (shortened.back() == '\n');
    if (!pass.feed_shortened(shortened, offset, length, sink) || shortened.back() != '\n') {
      return NormalFormCheck::kNotNormal;
    }
    offset = end + 1;
    held = 0;
  }
}

}  // namespace setupvt
