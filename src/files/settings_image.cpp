#include "files/settings_image.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "files/byte_scans.h"
#include "files/settings_normal_form.h"

namespace setupvt {
namespace {

namespace scans = byte_scans::chosen;
using byte_scans::kBlockSize;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t kNowhere = NormalFormSurvey::kNowhere;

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

std::string_view span(const char* begin, const char* end) { return {begin, static_cast<std::size_t>(end - begin)}; }

// A line that the rules keep, trimmed: [begin, end). A key line has its
// first "=" at `equals`, its key in [begin, key_end) and its value in
// [value_begin, end), each trimmed; a plain line has no `equals`, and its
// key_end and value_begin are its end.
struct Line {
  const char* begin;
  const char* end;
  const char* equals;
  const char* key_end;
  const char* value_begin;

  // The size of its normal form with the LF.
  std::size_t normal_size() const {
    return static_cast<std::size_t>(key_end - begin) + (equals != nullptr) +
           static_cast<std::size_t>(end - value_begin) + 1;
  }
};

// The line at `at` (its first byte, above 0x20) that runs past the 64 bytes
// its masks tell of; `stop` becomes the byte that ends it (LF, CR, NUL or
// `end`).
Line long_line(const char* at, const char* end, const char*& stop) {
  const char* equals;
  stop = scans::line_end(at, end, equals);
  const char* last = stop;
  while (is_blank(last[-1])) --last;  // stops at *at, which is no blank
  Line line{at, last, equals, last, last};
  if (equals != nullptr) {
    line.key_end = equals;
    while (line.key_end != at && is_blank(line.key_end[-1])) --line.key_end;
    line.value_begin = equals + 1;
    while (line.value_begin != last && is_blank(*line.value_begin)) ++line.value_begin;
  }
  return line;
}

// The masks of the 64 bytes at `offset` in a text of `size` bytes; past its
// end, every byte is told as a NUL.
__attribute__((noinline)) byte_scans::LineMasks end_masks(const char* text, std::size_t size, std::size_t offset) {
  if (offset >= size) return {~std::uint64_t{0}, ~std::uint64_t{0}, 0};
  char padded[kBlockSize] = {};
  std::memcpy(padded, text + offset, size - offset);
  return scans::line_masks(padded);
}

__attribute__((always_inline)) inline byte_scans::LineMasks block_masks(const char* text, std::size_t size,
                                                                        std::size_t offset) {
  if (offset < size && size - offset >= kBlockSize) return scans::line_masks(text + offset);
  return end_masks(text, size, offset);
}

// The bits of a bitmap from bit `bit` on: 64, of which the last 7 or fewer
// are zeros that the bitmap does not have there.
std::uint64_t bits_from(const std::uint64_t* bitmap, std::size_t bit) {
  std::uint64_t word;
  std::memcpy(&word, reinterpret_cast<const char*>(bitmap) + bit / 8, sizeof word);
  return word >> (bit % 8);
}

// The line whose first byte (above 0x20) is bit 0 of the masks of the
// bytes from `begin`; `end` is the end of the text, for a line that ends
// past the bytes the masks tell of.
__attribute__((always_inline)) inline Line line_at(const char* begin, const char* end, std::uint64_t ends,
                                                   std::uint64_t texts, std::uint64_t equals) {
  if (ends == 0) {
    const char* stop;
    return long_line(begin, end, stop);
  }
  // No branch on what the line holds: the kinds of lines come in no order
  // a branch predictor could learn.
  const auto stop = static_cast<unsigned>(__builtin_ctzll(ends));
  const std::uint64_t before_stop = (std::uint64_t{1} << stop) - 1;
  const std::uint64_t line_text = texts & before_stop;  // bit 0 is set
  equals &= before_stop;
  // Without an "=", the key is the whole line and the value is empty.
  const auto split = static_cast<unsigned>(__builtin_ctzll(equals | (std::uint64_t{1} << stop)));
  const auto size = static_cast<unsigned>(64 - __builtin_clzll(line_text));
  const std::uint64_t key = line_text & ((std::uint64_t{1} << split) - 1);  // bit 0 unless split is 0
  const std::uint64_t value = line_text & ~((std::uint64_t{2} << split) - 1);
  return {begin, begin + size, equals != 0 ? begin + split : nullptr,
          begin + (64 - __builtin_clzll(key | 1)) - (split == 0),
          begin + __builtin_ctzll(value | (std::uint64_t{1} << size))};
}

// Walks the lines of the text from `text` to `end` or its first NUL, as the
// rules cut and trim them: visitor.header(first byte, name) for a section
// header (the walk stops where it returns false), visitor.line(line, kept)
// for every other line, `kept` when the rules keep it: inside a section
// (`in_section`: the walk starts inside one) and no comment.
//
// The text goes by in chunks of 32 blocks of 64 bytes. For each block, its
// masks tell where lines start: at the first byte above 0x20 after a line
// end (a carry from each line end through the blanks and ends after it, as
// in an addition); those places are listed without a branch. Then each line
// of the list is told by the masks of the bytes from its start, read from
// the chunk's bitmaps: its end, its last byte above 0x20, its first "=" and
// the blanks beside it. No line waits for the one before it, and no branch
// depends on where a line ends.
template <class Visitor>
void walk(const char* const text, const char* const end, bool in_section, Visitor& visitor) {
  constexpr std::size_t kChunkBlocks = 32;
  constexpr std::size_t kChunk = kChunkBlocks * kBlockSize;
  const auto size = static_cast<std::size_t>(end - text);
  // The masks of the chunk's blocks and the one after, each a bitmap.
  std::uint64_t ends[kChunkBlocks + 1], texts[kChunkBlocks + 1], equals[kChunkBlocks + 1];
  // A line starts after a line end: at most every second byte; and the
  // list is written 4 places at a time.
  std::uint32_t starts[kChunk / 2 + 4];
  std::uint64_t carry = 1;  // the text starts as after a line end
  bool at_nul = false;
  const auto keep = [&](std::size_t block, const byte_scans::LineMasks& masks) {
    ends[block] = masks.ends;
    texts[block] = masks.text;
    equals[block] = masks.equals;
  };
  keep(0, block_masks(text, size, 0));
  for (std::size_t chunk = 0; chunk < size && !at_nul; chunk += kChunk) {
    const std::size_t blocks = std::min(kChunkBlocks, (size - chunk + kBlockSize - 1) / kBlockSize);
    std::size_t count = 0;
    for (std::size_t block = 0; block < blocks && !at_nul; ++block) {
      keep(block + 1, block_masks(text, size, chunk + (block + 1) * kBlockSize));
      const std::uint64_t blanks_and_ends = ~(texts[block] & ~ends[block]);
      std::uint64_t sum;
      const bool first_carry = __builtin_add_overflow(blanks_and_ends, ends[block], &sum);
      const bool second_carry = __builtin_add_overflow(sum, carry, &sum);
      std::uint64_t line_starts = texts[block] & (sum ^ blanks_and_ends ^ ends[block]);  // where a carry came in
      carry = first_carry | second_carry;
      if (const std::uint64_t nul = ends[block] & texts[block]) {
        line_starts &= (std::uint64_t{1} << __builtin_ctzll(nul)) - 1;
        at_nul = true;
      }
      const auto offset = static_cast<std::uint32_t>(block * kBlockSize);
      while (line_starts != 0) {
        for (int i = 0; i < 4; ++i) {
          starts[count] = offset + static_cast<std::uint32_t>(__builtin_ctzll(line_starts | (std::uint64_t{1} << 63)));
          count += line_starts != 0;
          line_starts &= line_starts - 1;
        }
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t start = starts[i];
      const char* const begin = text + chunk + start;
      const Line line = line_at(begin, end, bits_from(ends, start), bits_from(texts, start), bits_from(equals, start));
      const char head = *line.begin;
      if ((head == '[') & (line.end[-1] == ']')) {  // (one byte is not both)
        in_section = true;
        if (!visitor.header(line.begin, trimmed(span(line.begin + 1, line.end - 1)))) return;
      } else {
        visitor.line(line, in_section & (head != ';'));
      }
    }
    ends[0] = ends[blocks];
    texts[0] = texts[blocks];
    equals[0] = equals[blocks];
  }
}

// True when a line set by set_string() has the key `key`: its text before
// its first "=" (a set line stands as it was set, untrimmed).
bool has_key(std::string_view line, std::string_view key) {
  const std::size_t equals = line.find('=');
  return equals != std::string_view::npos && line.substr(0, equals) == key;
}

// Replaces the last line of `lines` with `key` by `line`, which gets the
// line replaced; false when there is none.
bool replace_last(std::vector<std::string>& lines, std::string_view key, std::string& line) {
  const auto found = std::find_if(lines.rbegin(), lines.rend(),
                                  [key](const std::string& candidate) { return has_key(candidate, key); });
  if (found == lines.rend()) return false;
  found->swap(line);
  return true;
}

// Sums the normal form's size and notes the last section named `section`
// and its last line with `key`, with that line's size in the normal form.
class Surveyor {
 public:
  Surveyor(const char* base, std::string_view section, std::string_view key, std::size_t size, bool in_named)
      : base_(base), section_(section), key_(key), size_(size), in_named_(in_named) {}

  bool header(const char* at, std::string_view name) {
    size_ += name.size() + 4;  // "[" name "]" LF, and the empty line that ends the section
    in_named_ = name == section_;
    if (in_named_) {
      header_ = static_cast<std::size_t>(at - base_);
      key_line_ = kNowhere;
    }
    return true;
  }
  void line(const Line& line, bool kept) {
    const std::size_t size = line.normal_size();
    size_ += kept ? size : 0;
    if (in_named_ && kept && line.equals != nullptr && span(line.begin, line.key_end) == key_) {
      key_line_ = static_cast<std::size_t>(line.begin - base_);
      key_line_size_ = size;
    }
  }

  const char* const base_;
  const std::string_view section_;
  const std::string_view key_;
  std::size_t size_;
  bool in_named_;
  std::size_t header_ = kNowhere;
  std::size_t key_line_ = kNowhere;
  std::size_t key_line_size_ = 0;
};

// Gathers pieces in the buffer and hands it on when full; a piece or line
// of half the buffer or more goes on as it stands.
class BufferSink {
 public:
  BufferSink(SettingsImage::Output& out, char* buffer, std::size_t size, const char* loaded_end)
      : out_(out), buffer_(buffer), size_(size), loaded_end_(loaded_end) {}

  void put(std::string_view piece) {
    if (piece.size() > size_ - used_) {
      flush();
      if (piece.size() >= size_ / 2) {
        pass_on(piece);
        return;
      }
    }
    if (!piece.empty()) std::memcpy(buffer_ + used_, piece.data(), piece.size());
    used_ += piece.size();
  }
  void put(char byte) {
    if (used_ == size_) flush();
    buffer_[used_++] = byte;
  }
  void header(const char*, std::string_view name) {
    put("[");
    put(name);
    put("]\n");
  }
  // A loaded line in its normal form, with its LF, when `kept`.
  void line(const Line& line, bool kept) {
    const auto most = static_cast<std::size_t>(line.end - line.begin) + 1;  // the normal form is no longer
    if (most <= kBlockSize && most + kBlockSize <= size_ - used_ &&
        static_cast<std::size_t>(loaded_end_ - line.end) >= kBlockSize) {
      // Key and value each copied as 64 bytes, the room behind them
      // written over later: fixed copies cost less than ones of a varying
      // length, and a line left out costs no branch.
      char* const out = buffer_ + used_;
      const auto key = static_cast<std::size_t>(line.key_end - line.begin);
      const std::size_t equals = line.equals != nullptr;
      const auto value = static_cast<std::size_t>(line.end - line.value_begin);
      std::memcpy(out, line.begin, kBlockSize);
      out[key] = '=';
      std::memcpy(out + key + equals, line.value_begin, kBlockSize);
      out[key + equals + value] = '\n';
      used_ += kept ? key + equals + value + 1 : 0;
      return;
    }
    if (!kept) return;
    if (most > size_ - used_) {
      flush();
      if (most - 1 >= size_ / 2) {
        long_line(line);
        return;
      }
    }
    char* out = buffer_ + used_;
    out = put_text(span(line.begin, line.key_end), out);
    if (line.equals != nullptr) *out++ = '=';
    out = put_text(span(line.value_begin, line.end), out);
    *out++ = '\n';
    used_ = static_cast<std::size_t>(out - buffer_);
  }
  void close_section() { put('\n'); }
  bool stopped() const { return stopped_; }
  bool finish() {
    flush();
    return !stopped_;
  }

 private:
  static char* put_text(std::string_view text, char* out) {
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    return out + text.size();
  }
  void long_line(const Line& line) {
    if (line.equals == nullptr) {
      pass_on(span(line.begin, line.end));
    } else {
      pass_on(span(line.begin, line.key_end));
      put('=');
      put(span(line.value_begin, line.end));
    }
    put('\n');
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
  const char* loaded_end_;
  std::size_t used_ = 0;
  bool stopped_ = false;
};

}  // namespace

struct SettingsImage::Place {
  NormalFormSurvey form;      // of the loaded bytes, by the normal-form pass
  std::size_t size;           // of the normal form of the loaded bytes
  std::size_t header;         // the "[" of the last section named so
  std::size_t key_line;       // the first byte of its last line with the key
  std::size_t key_line_size;  // that line's size in the normal form, with its LF
};

SettingsImage::SettingsImage(Bytes content) : content_(std::move(content)) {
  parsed_ = content_.view();
  if (parsed_.substr(0, kByteOrderMark.size()) == kByteOrderMark) parsed_.remove_prefix(kByteOrderMark.size());
}

SettingsImage::Place SettingsImage::survey(std::string_view section, std::string_view key) const {
  const std::string_view content = content_.view();
  const NormalFormSurvey form = survey_normal_form(content, section, key);
  // A key line that the pass found stands as it is, up to its LF.
  const std::size_t form_line_size = form.key_line != kNowhere ? form.key_line_end - form.key_line + 1 : 0;
  Place place{form, content.size(), form.header, form.key_line, form_line_size};
  if (!form.normal) {
    // Whole sections in normal form up to form.resume, as they are; the
    // rest by the rules.
    Surveyor surveyor(content.data(), section, key, form.resume, form.last_section_matches);
    surveyor.header_ = form.header;
    surveyor.key_line_ = form.key_line;
    surveyor.key_line_size_ = form_line_size;
    const char* const from = form.resume == 0 ? parsed_.data() : content.data() + form.resume;
    walk(from, content.data() + content.size(), form.resume != 0, surveyor);
    place.size = surveyor.size_;
    place.header = surveyor.header_;
    place.key_line = surveyor.key_line_;
    place.key_line_size = surveyor.key_line_size_;
  }
  return place;
}

void SettingsImage::set_string(std::string_view section, std::string_view key, std::string_view value) {
  std::string line;
  line.reserve(key.size() + 1 + value.size());
  line.append(key).append(1, '=').append(value);
  const bool first = values_set_++ == 0;
  edit_.reset();

  // A section appended to the image comes after every loaded one.
  for (auto it = appended_.rbegin(); it != appended_.rend(); ++it) {
    if (it->name != section) continue;
    size_ += line.size() + 1;
    if (replace_last(it->lines, key, line)) {
      size_ -= line.size() + 1;
    } else {
      it->lines.push_back(std::move(line));
    }
    return;
  }

  const Place place = survey(section, key);
  if (first) size_ = place.size;
  if (first && place.form.normal) edit_ = edit_in_normal_form(place.form, content_.size, section, line);
  if (place.header == kNowhere) {
    size_ += section.size() + 3 + line.size() + 2;
    appended_.push_back({std::string(section), {}});
    appended_.back().lines.push_back(std::move(line));
    return;
  }

  auto added = std::lower_bound(added_.begin(), added_.end(), place.header,
                                [](const Additions& a, std::size_t offset) { return a.header < offset; });
  const bool has_added = added != added_.end() && added->header == place.header;
  // A line set earlier at the section's end comes after every loaded one.
  size_ += line.size() + 1;
  if (has_added && replace_last(added->lines, key, line)) {
    size_ -= line.size() + 1;
    return;
  }
  if (place.key_line != kNowhere) {
    auto replaced = std::lower_bound(replaced_.begin(), replaced_.end(), place.key_line,
                                     [](const Replacement& r, std::size_t at) { return r.offset < at; });
    if (replaced != replaced_.end() && replaced->offset == place.key_line) {
      size_ -= replaced->line.size() + 1;
      replaced->line = std::move(line);
    } else {
      size_ -= place.key_line_size;
      replaced_.insert(replaced, Replacement{place.key_line, std::move(line)});
    }
    return;
  }
  if (!has_added) added = added_.insert(added, Additions{place.header, {}});
  added->lines.push_back(std::move(line));
}

template <class Sink>
void SettingsImage::emit(Sink& sink) const {
  struct Emitter {
    Sink& sink;
    const char* const begin;
    std::vector<Replacement>::const_iterator replaced, replaced_end;
    std::vector<Additions>::const_iterator added, added_end;
    const char* next_replaced;  // null when no set line comes
    bool open = false;
    std::size_t header_offset = 0;

    bool header(const char* at, std::string_view name) {
      close_section();
      open = true;
      header_offset = static_cast<std::size_t>(at - begin);
      sink.header(at, name);
      return !sink.stopped();
    }
    void line(const Line& line, bool kept) {
      if (line.begin != next_replaced) {
        sink.line(line, kept);
        return;
      }
      sink.put(replaced->line);
      sink.put('\n');
      ++replaced;
      next_replaced = replaced != replaced_end ? begin + replaced->offset : nullptr;
    }
    void close_section() {
      if (!open) return;
      if (added != added_end && added->header == header_offset) put_lines((added++)->lines);
      sink.close_section();
    }
    void put_lines(const std::vector<std::string>& lines) {
      for (const std::string& line : lines) {
        sink.put(line);
        sink.put('\n');
      }
    }
  };

  const char* const begin = content_.data.get();
  Emitter emitter{sink,
                  begin,
                  replaced_.begin(),
                  replaced_.end(),
                  added_.begin(),
                  added_.end(),
                  replaced_.empty() ? nullptr : begin + replaced_.front().offset};
  walk(parsed_.data(), content_.view().data() + content_.size, false, emitter);
  emitter.close_section();
  for (const NewSection& section : appended_) {
    sink.put('[');
    sink.put(section.name);
    sink.put("]\n");
    emitter.put_lines(section.lines);
    sink.put('\n');
  }
}

std::string SettingsImage::normalised_text() const {
  struct Appender : Output {
    std::string text;
    bool take(std::string_view piece) override {
      text.append(piece);
      return true;
    }
  } appender;
  appender.text.reserve(normalised_size());
  constexpr std::size_t kBuffer = 64 * 1024;
  const std::unique_ptr<char[]> buffer(new char[kBuffer]);
  write_normalised(appender, buffer.get(), kBuffer);
  return std::move(appender.text);
}

bool SettingsImage::write_normalised(Output& out, char* buffer, std::size_t buffer_size) const {
  const std::string_view content = content_.view();
  BufferSink sink(out, buffer, buffer_size, content.data() + content.size());
  if (edit_) {
    sink.put(content.substr(0, edit_->at));
    sink.put(edit_->inserted);
    sink.put(content.substr(edit_->at + edit_->removed));
  } else {
    emit(sink);
  }
  return sink.finish();
}

std::size_t SettingsImage::normalised_size() const {
  if (values_set_ != 0) return size_;
  return survey({}, {}).size;
}

}  // namespace setupvt
