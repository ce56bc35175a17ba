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

// Where the first line end (LF, CR or NUL) of `bytes` lies; `count` where
// none does.
std::size_t first_line_end(const char* bytes, std::size_t count) {
  for (const char end : {'\n', '\r', '\0'}) {
    if (const void* found = std::memchr(bytes, end, count))
      count = static_cast<std::size_t>(static_cast<const char*>(found) - bytes);
  }
  return count;
}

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
  std::uint64_t position = head;  // of the next byte in the line
  // Takes the line's next `count` bytes, none of them a line end.
  const auto take = [&](const char* bytes, std::size_t count) {
    std::size_t i = count;
    if (equals_at != kNone) {
      i = 0;
    } else if (const void* found = std::memchr(bytes, '=', count)) {
      i = static_cast<std::size_t>(static_cast<const char*>(found) - bytes);
      equals_at = position + i;
      if (equals_at > kept_end) shortened += i > 0 ? bytes[i - 1] : last[1];
    }
    for (; i < count && position + i <= equals_at + 1; ++i) {  // the "=" and the byte after it
      shortened += bytes[i];
      kept_end = position + i + 1;
    }
    if (count >= 2) {
      last[0] = bytes[count - 2];
      last[1] = bytes[count - 1];
    } else if (count == 1) {
      last[0] = last[1];
      last[1] = bytes[0];
    }
    position += count;
  };
  std::size_t from = head, held = reader.capacity();
  bool ended = false;
  char line_end = 0;
  for (;;) {
    const std::size_t stop = from + first_line_end(buffer + from, held - from);
    take(buffer + from, stop - from);
    if (stop < held) {
      ended = true;
      line_end = buffer[stop];
      break;
    }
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
