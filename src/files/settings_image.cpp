#include "files/settings_image.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace setupvt {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_blank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

std::string_view trimmed_start(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size() && is_blank(text[begin])) ++begin;
  return text.substr(begin);
}

std::string_view trimmed_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && is_blank(text[end - 1])) --end;
  return text.substr(0, end);
}

std::string_view trimmed(std::string_view text) { return trimmed_end(trimmed_start(text)); }

// The first byte above 0x20 at or after `at`, or `end`.
const char* skip_blanks(const char* at, const char* end) {
  // Mostly the LF (or CR LF) that ends the line before, then its text.
  for (int i = 0; i < 3 && at != end; ++i, ++at) {
    if (!is_blank(*at)) return at;
  }
#if defined(__SSE2__)
  const __m128i lowest = _mm_set1_epi8(0x21);
  for (; end - at >= 16; at += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const int kept = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(block, lowest), block));
    if (kept != 0) return at + __builtin_ctz(static_cast<unsigned>(kept));
  }
#endif
  while (at != end && is_blank(*at)) ++at;
  return at;
}

// The first LF or CR at or after `at`, or `end`; `equals` becomes the first
// "=" before it, or null.
const char* line_end(const char* at, const char* end, const char*& equals) {
  equals = nullptr;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i is = _mm_set1_epi8('=');
  for (; end - at >= 16; at += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const auto ends =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, lf), _mm_cmpeq_epi8(block, cr))));
    auto equal_signs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, is)));
    if (ends != 0) {
      const unsigned stop = static_cast<unsigned>(__builtin_ctz(ends));
      equal_signs &= (1u << stop) - 1;
      if (equals == nullptr && equal_signs != 0) equals = at + __builtin_ctz(equal_signs);
      return at + stop;
    }
    if (equals == nullptr && equal_signs != 0) equals = at + __builtin_ctz(equal_signs);
  }
#endif
  for (; at != end && *at != '\n' && *at != '\r'; ++at) {
    if (*at == '=' && equals == nullptr) equals = at;
  }
  return at;
}

const char* line_end(const char* at, const char* end) {
  const char* equals;
  return line_end(at, end, equals);
}

// Walks the lines of `text` that the rules keep, trimmed and in order:
// on_header(line) for a section header ("[...]" as it stands), on_line(line,
// equals) for every other line inside a section, with its first "=" or null
// (`in_section`: the walk starts inside one). The walk stops where on_header
// returns false. A line's leading blanks and the empty lines before it are
// one run of bytes up to 0x20 (LF and CR among them), skipped at once.
template <class OnHeader, class OnLine>
void walk(std::string_view text, bool in_section, OnHeader on_header, OnLine on_line) {
  const char* at = text.data();
  const char* const end = at + text.size();
  for (;;) {
    at = skip_blanks(at, end);
    if (at == end) return;
    const char* equals;
    const char* line_stop = line_end(at, end, equals);
    const char* last = line_stop;
    while (is_blank(last[-1])) --last;  // stops at *at, which is no blank
    const std::string_view line(at, static_cast<std::size_t>(last - at));
    at = line_stop;
    if (line.front() == ';') continue;
    if (line.front() == '[' && line.size() >= 2 && line.back() == ']') {
      in_section = true;
      if (!on_header(line)) return;
    } else if (in_section) {
      on_line(line, equals);
    }
  }
}

// The first place of `name` (not empty) in [at, end), or null.
const char* find(const char* at, const char* end, std::string_view name) {
#if defined(__SSE2__)
  // Blocks of 16 places, each told by the name's first and last byte at
  // once; only those are compared whole.
  if (name.size() >= 2) {
    const std::size_t span = name.size() - 1;
    const __m128i first = _mm_set1_epi8(name.front());
    const __m128i last = _mm_set1_epi8(name.back());
    for (; end - at >= static_cast<std::ptrdiff_t>(16 + span); at += 16) {
      const __m128i starts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      const __m128i stops = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + span));
      auto candidates = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(starts, first), _mm_cmpeq_epi8(stops, last))));
      for (; candidates != 0; candidates &= candidates - 1) {
        const char* place = at + __builtin_ctz(candidates);
        if (std::memcmp(place + 1, name.data() + 1, span - 1) == 0) return place;
      }
    }
  }
#endif
  return static_cast<const char*>(memmem(at, static_cast<std::size_t>(end - at), name.data(), name.size()));
}

std::string_view section_name(std::string_view header) { return trimmed(header.substr(1, header.size() - 2)); }

const char* first_equals(std::string_view line) {
  return static_cast<const char*>(std::memchr(line.data(), '=', line.size()));
}

// True when the line's key (before its first "=", at `equals`, trimmed) is
// `key`; false for a plain line.
bool has_key(std::string_view line, const char* equals, std::string_view key) {
  return equals != nullptr && trimmed_end(line.substr(0, static_cast<std::size_t>(equals - line.data()))) == key;
}

bool has_key(std::string_view line, std::string_view key) { return has_key(line, first_equals(line), key); }

// Replaces the last line of `lines` with `key` by `line`; false when there is
// none.
bool replace_last(std::vector<std::string>& lines, std::string_view key, std::string& line) {
  const auto found =
      std::find_if(lines.rbegin(), lines.rend(), [key](const std::string& candidate) { return has_key(candidate, key); });
  if (found == lines.rend()) return false;
  found->swap(line);
  return true;
}

// Copies `text` to `out` and returns its end. One or two bytes (a
// one-character line, the name of "[]") are cheaper copied by hand than by
// a call of memcpy.
char* put_text(std::string_view text, char* out) {
  if (text.size() > 2) {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
  }
  for (const char c : text) *out++ = c;
  return out;
}

// The normal form of a loaded line (its first "=" at `equals`, or null) and
// its LF, written at `out`; at most line.size() + 1 bytes. Returns the end.
char* put_normal_line(std::string_view line, const char* equals, char* out) {
  std::string_view key, value;
  bool normal = true;  // a plain line, or a key line without blanks around its "="
  if (equals != nullptr) {
    const auto at = static_cast<std::size_t>(equals - line.data());
    key = trimmed_end(line.substr(0, at));
    value = trimmed_start(line.substr(at + 1));
    normal = key.size() + 1 + value.size() == line.size();
  }
  if (normal) {
    out = put_text(line, out);
  } else {
    out = put_text(key, out);
    *out++ = '=';
    out = put_text(value, out);
  }
  *out++ = '\n';
  return out;
}

std::size_t normal_line_size(std::string_view line, const char* equals) {
  if (equals == nullptr) return line.size() + 1;
  const auto at = static_cast<std::size_t>(equals - line.data());
  return trimmed_end(line.substr(0, at)).size() + 1 + trimmed_start(line.substr(at + 1)).size() + 1;
}

// The sinks that emit() hands the text to: put() takes a piece as it is,
// loaded_line() a loaded line to be put in its normal form with its LF.

class StringSink {
 public:
  explicit StringSink(std::string& text) : text_(text) {}
  void put(std::string_view piece) { text_.append(piece); }
  void put(char byte) { text_.push_back(byte); }
  void header(std::string_view name) { text_.append(1, '[').append(name).append("]\n"); }
  void loaded_line(std::string_view line, const char* equals) {
    const std::size_t size = text_.size();
    text_.resize(size + line.size() + 1);
    text_.resize(static_cast<std::size_t>(put_normal_line(line, equals, text_.data() + size) - text_.data()));
  }
  bool stopped() const { return false; }

 private:
  std::string& text_;
};

class CountingSink {
 public:
  void put(std::string_view piece) { size += piece.size(); }
  void put(char) { ++size; }
  void header(std::string_view name) { size += name.size() + 3; }
  void loaded_line(std::string_view line, const char* equals) { size += normal_line_size(line, equals); }
  bool stopped() const { return false; }
  std::size_t size = 0;
};

// Gathers pieces in the buffer and hands it on when full; a piece or line
// of half the buffer or more goes on as it stands.
class BufferSink {
 public:
  BufferSink(SettingsImage::Output& out, char* buffer, std::size_t size) : out_(out), buffer_(buffer), size_(size) {}

  void put(std::string_view piece) {
    if (piece.size() > size_ - used_) {
      flush();
      if (piece.size() >= size_ / 2) {
        pass_on(piece);
        return;
      }
    }
    std::memcpy(buffer_ + used_, piece.data(), piece.size());
    used_ += piece.size();
  }
  void put(char byte) {
    if (used_ == size_) flush();
    buffer_[used_++] = byte;
  }
  void header(std::string_view name) {
    if (name.size() + 3 > size_ - used_ || name.size() >= size_ / 2) {
      put("[");
      put(name);
      put("]\n");
      return;
    }
    char* out = buffer_ + used_;
    *out++ = '[';
    out = put_text(name, out);
    *out++ = ']';
    *out++ = '\n';
    used_ = static_cast<std::size_t>(out - buffer_);
  }
  void loaded_line(std::string_view line, const char* equals) {
    if (line.size() + 1 > size_ - used_) {
      flush();
      if (line.size() >= size_ / 2) {
        long_line(line, equals);
        return;
      }
    }
    used_ = static_cast<std::size_t>(put_normal_line(line, equals, buffer_ + used_) - buffer_);
  }
  bool stopped() const { return stopped_; }
  bool finish() {
    flush();
    return !stopped_;
  }

 private:
  void long_line(std::string_view line, const char* equals) {
    if (equals == nullptr) {
      pass_on(line);
    } else {
      const auto at = static_cast<std::size_t>(equals - line.data());
      pass_on(trimmed_end(line.substr(0, at)));
      put("=");
      put(trimmed_start(line.substr(at + 1)));
    }
    put("\n");
  }
  void flush() {
    pass_on({buffer_, used_});
    used_ = 0;
  }
  void pass_on(std::string_view piece) {
    if (!stopped_ && !piece.empty()) stopped_ = !out_.take(piece);
  }

  SettingsImage::Output& out_;
  char* buffer_;
  std::size_t size_;
  std::size_t used_ = 0;
  bool stopped_ = false;
};

// The line of `text` around `at`, trimmed: from after the LF or CR before
// it to `end`, the LF or CR after it.
std::string_view line_around(std::string_view text, const char* at, const char* end) {
  const char* begin = at;
  while (begin != text.data() && begin[-1] != '\n' && begin[-1] != '\r') --begin;
  return trimmed({begin, static_cast<std::size_t>(end - begin)});
}

bool is_header(std::string_view line) { return line.size() >= 2 && line.front() == '[' && line.back() == ']'; }

}  // namespace

SettingsImage::SettingsImage(Bytes content) : content_(std::move(content)) {
  std::string_view text = content_.view();
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
  if (const void* nul = std::memchr(text.data(), '\0', text.size())) {
    text = text.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - text.data()));
  }
  parsed_ = text;
}

const char* SettingsImage::last_header(std::string_view name) const {
  if (parsed_.empty()) return nullptr;  // (the image of no file has no bytes at all)
  const char* found = nullptr;
  if (name.empty()) {
    walk(
        parsed_, false,
        [&](std::string_view header) {
          if (section_name(header).empty()) found = header.data();
          return true;
        },
        [](std::string_view, const char*) {});
    return found;
  }
  // A header names the section in its own line: look at the lines where
  // the name stands, not at every line.
  const char* const end = parsed_.data() + parsed_.size();
  for (const char* at = parsed_.data(); (at = find(at, end, name)) != nullptr;) {
    const char* const line_stop = line_end(at, end);
    const std::string_view line = line_around(parsed_, at, line_stop);
    if (is_header(line) && section_name(line) == name) found = line.data();
    if (line_stop == end) break;
    at = line_stop + 1;
  }
  return found;
}

void SettingsImage::set_string(std::string_view section, std::string_view key, std::string_view value) {
  std::string line;
  line.reserve(key.size() + 1 + value.size());
  line.append(key).append(1, '=').append(value);

  // A section appended to the image comes after every loaded one.
  for (auto it = appended_.rbegin(); it != appended_.rend(); ++it) {
    if (it->name != section) continue;
    if (!replace_last(it->lines, key, line)) it->lines.push_back(std::move(line));
    return;
  }

  const char* const header = last_header(section);
  if (header == nullptr) {
    appended_.push_back({std::string(section), {}});
    appended_.back().lines.push_back(std::move(line));
    return;
  }
  // The last line with the key in that section, up to the next header.
  const char* match = nullptr;
  const char* const section_start = line_end(header, parsed_.data() + parsed_.size());
  walk(
      parsed_.substr(static_cast<std::size_t>(section_start - parsed_.data())), true,
      [](std::string_view) { return false; },
      [&](std::string_view found, const char* equals) {
        if (has_key(found, equals, key)) match = found.data();
      });

  const char* const begin = content_.data.get();
  const auto header_offset = static_cast<std::size_t>(header - begin);
  auto added = std::lower_bound(added_.begin(), added_.end(), header_offset,
                                [](const Additions& a, std::size_t offset) { return a.header < offset; });
  const bool has_added = added != added_.end() && added->header == header_offset;
  // A line set earlier at the section's end comes after every loaded one.
  if (has_added && replace_last(added->lines, key, line)) return;
  if (match != nullptr) {
    const auto offset = static_cast<std::size_t>(match - begin);
    auto replaced = std::lower_bound(replaced_.begin(), replaced_.end(), offset,
                                     [](const Replacement& r, std::size_t at) { return r.offset < at; });
    if (replaced != replaced_.end() && replaced->offset == offset) {
      replaced->line = std::move(line);
    } else {
      replaced_.insert(replaced, Replacement{offset, std::move(line)});
    }
    return;
  }
  if (!has_added) added = added_.insert(added, Additions{header_offset, {}});
  added->lines.push_back(std::move(line));
}

template <class Sink>
void SettingsImage::emit(Sink& sink) const {
  const char* const begin = content_.data.get();
  auto replaced = replaced_.begin();
  // The next set line's place: past the end when there is none.
  const char* next_replaced = replaced != replaced_.end() ? begin + replaced->offset : nullptr;
  auto added = added_.begin();
  bool open = false;
  std::size_t header_offset = 0;
  const auto put_lines = [&sink](const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      sink.put(line);
      sink.put("\n");
    }
  };
  const auto close_section = [&] {
    if (!open) return;
    if (added != added_.end() && added->header == header_offset) put_lines((added++)->lines);
    sink.put('\n');
  };
  walk(
      parsed_, false,
      [&](std::string_view header) {
        close_section();
        open = true;
        header_offset = static_cast<std::size_t>(header.data() - begin);
        sink.header(section_name(header));
        return !sink.stopped();
      },
      [&](std::string_view line, const char* equals) {
        if (line.data() != next_replaced) {
          sink.loaded_line(line, equals);
          return;
        }
        sink.put(replaced->line);
        sink.put("\n");
        ++replaced;
        next_replaced = replaced != replaced_.end() ? begin + replaced->offset : nullptr;
      });
  close_section();
  for (const NewSection& section : appended_) {
    sink.put("[");
    sink.put(section.name);
    sink.put("]\n");
    put_lines(section.lines);
    sink.put("\n");
  }
}

std::string SettingsImage::normalised_text() const {
  std::string text;
  text.reserve(normalised_size());
  StringSink sink(text);
  emit(sink);
  return text;
}

bool SettingsImage::write_normalised(Output& out, char* buffer, std::size_t buffer_size) const {
  BufferSink sink(out, buffer, buffer_size);
  emit(sink);
  return sink.finish();
}

std::size_t SettingsImage::normalised_size() const {
  CountingSink sink;
  emit(sink);
  return sink.size;
}

}  // namespace setupvt
