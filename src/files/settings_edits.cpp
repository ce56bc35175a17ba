#include "files/settings_edits.h"

#include <algorithm>
#include <cstring>

namespace setupvt {
namespace {

using settings_lines::is_blank;
using settings_lines::Kind;
using settings_lines::Line;

constexpr std::uint64_t kNowhere = ValuePlace::kNowhere;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Where `part`, which lies inside `line.text`, starts in the text.
std::uint64_t offset_of(const Line& line, std::string_view part) {
  return line.at + static_cast<std::uint64_t>(part.data() - line.text.data());
}

// Hands an edit to `sink` unless it removes and inserts nothing.
bool take(EditSink& sink, std::uint64_t at, std::uint64_t removed, std::string_view inserted = {}) {
  return (removed == 0 && inserted.empty()) || sink.take({at, removed, inserted});
}

// True when the text of `line`, of `kind`, is its own normal form: nothing
// to edit inside it. (The edits would be none; this only finds so sooner.)
bool inside_normal_form(const Line& line, Kind kind) {
  const std::string_view text = line.text;
  switch (kind) {
    case Kind::kHeader:
      return text.size() == 2 || (!is_blank(text[1]) && !is_blank(text[text.size() - 2]));
    case Kind::kKeyLine:
      return line.key_end == line.equals && line.value_at == line.equals + 1;
    default:
      return true;
  }
}

}  // namespace

SettingValue::SettingValue(std::string_view section, std::string_view key, std::string_view value)
    : section_size_(section.size()), key_size_(key.size()), line_size_(key.size() + 1 + value.size()) {
  text_.reserve(section.size() + line_size_ + 5);
  text_.append(1, '[').append(section).append("]\n").append(key).append(1, '=').append(value).append("\n\n");
}

NormalFormEdits::NormalFormEdits(const SettingValue& value, const ValuePlace* place, bool step_over_plain_lines)
    : value_(value),
      finding_(place == nullptr),
      step_over_plain_lines_(step_over_plain_lines),
      place_(place != nullptr ? *place : ValuePlace()),
      stretch_(place != nullptr ? new char[kStretch + 64] : nullptr) {}

NormalFormEdits NormalFormEdits::measuring(const SettingValue& value, bool step_over_plain_lines) {
  NormalFormEdits pass(value, nullptr, step_over_plain_lines);
  pass.measuring_ = true;
  return pass;
}

// True when the bytes from the last kept text to `at` are `expected`.
inline bool NormalFormEdits::gap_holds(std::uint64_t at, std::string_view expected) const {
  if (at - kept_end_ != expected.size()) return false;
  for (std::uint64_t offset = kept_end_; offset < at; ++offset) {
    char byte;
    if (offset >= piece_at_ && offset - piece_at_ < piece_.size()) {
      byte = piece_[static_cast<std::size_t>(offset - piece_at_)];
    } else if (offset < tail_end_ && tail_end_ - offset <= 2) {
      byte = tail_[2 - static_cast<std::size_t>(tail_end_ - offset)];
    } else {
      return false;  // not at hand: taken to differ
    }
    if (byte != expected[static_cast<std::size_t>(offset - kept_end_)]) return false;
  }
  return true;
}

// Those bytes made `expected`. (This and the other helpers of line() are
// called for every line, and are inlined into it, as the compiler would not
// do for all of them.)
__attribute__((always_inline)) inline bool NormalFormEdits::gap(std::uint64_t at, std::string_view expected,
                                                                EditSink& sink) {
  if (writing_out_) return put(expected);
  if (measuring_) {
    size_ += expected.size();
    return true;
  }
  return gap_holds(at, expected) || take(sink, kept_end_, at - kept_end_, expected);
}

__attribute__((always_inline)) inline bool NormalFormEdits::put(std::string_view bytes) {
  char* const to = stretch_.get() + stretch_size_;
  if (bytes.size() <= 2) {  // what mostly stands between two texts
    for (std::size_t i = 0; i < bytes.size(); ++i) to[i] = bytes[i];
  } else {
    std::memcpy(to, bytes.data(), bytes.size());
  }
  stretch_size_ += bytes.size();
  return true;
}

// The same for bytes of the piece (never the value's, nor the texts that
// stand between lines), most of them a line or less: 64 are
// copied where the piece holds that many (the stretch has room for them
// past its end), in less time than a call of memcpy takes.
__attribute__((always_inline)) inline void NormalFormEdits::put_text(std::string_view text) {
  char* const to = stretch_.get() + stretch_size_;
  if (text.size() <= 64 && static_cast<std::size_t>(piece_.data() + piece_.size() - text.data()) >= 64) {
    std::memcpy(to, text.data(), 64);
  } else {
    std::memcpy(to, text.data(), text.size());
  }
  stretch_size_ += text.size();
}

// Setting the value, before a line (or the end) that may add `most` bytes
// to the stretch: the stretch goes to the sink where they would not fit, or
// where lines went by without it (stepped over, or too long for it: each
// stays or went as its own edits). The line then goes into the stretch if
// it fits there at all.
__attribute__((always_inline)) inline bool NormalFormEdits::make_room(std::size_t most, EditSink& sink) {
  if (kept_end_ != stretch_end_ || stretch_size_ + most > kStretch) {
    if (!take(sink, stretch_from_, stretch_end_ - stretch_from_, {stretch_.get(), stretch_size_})) return false;
    stretch_from_ = stretch_end_ = kept_end_;
    stretch_size_ = 0;
  }
  writing_out_ = most <= kStretch;
  return true;
}

// The lines up to `end` were stepped over: they stay as they are, in the
// stretch too where they fit (else it ends before them).
inline void NormalFormEdits::stepped_over(std::uint64_t end) {
  size_ += end - kept_end_;
  if (stretch_ && stretch_end_ == kept_end_ && kept_end_ >= piece_at_ && end - kept_end_ <= kStretch - stretch_size_) {
    put_text(piece_.substr(static_cast<std::size_t>(kept_end_ - piece_at_), static_cast<std::size_t>(end - kept_end_)));
    stretch_end_ = end;
  }
  kept_end_ = end;
}

// The text of a kept line, its normal form.
__attribute__((always_inline)) inline bool NormalFormEdits::text(const Line& line, Kind kind, EditSink& sink) {
  if (measuring_) {
    size_ += kind == Kind::kHeader    ? settings_lines::section_name(line).size() + 2
             : kind == Kind::kKeyLine ? line.key_end + 1 + (line.text.size() - line.value_at)
                                      : line.text.size();
    return true;
  }
  if (!writing_out_) return inside_normal_form(line, kind) || inner_edits(line, kind, sink);
  if (kind == Kind::kHeader) {
    put("[");
    put_text(settings_lines::section_name(line));
    put("]");
  } else if (kind == Kind::kKeyLine) {
    put_text(settings_lines::key_of(line));
    put("=");
    put_text(settings_lines::value_of(line));
  } else {
    put_text(line.text);
  }
  return true;
}

__attribute__((always_inline)) inline bool NormalFormEdits::line(const Line& line, EditSink& sink) {
  const Kind kind = settings_lines::kind_of(line, in_section_);
  if (kind == Kind::kDropped) return true;  // the bytes between kept texts take it
  // Its text, and before it what closes a section.
  if (stretch_ && !make_room(line.text.size() + 2 * value_.new_section().size(), sink)) return false;
  if (kind == Kind::kHeader) {
    if (!close_section(line.at, sink)) return false;
    in_section_ = true;
    if (finding_) {
      in_named_ = settings_lines::section_name(line) == value_.section();
      if (in_named_) {
        place_.header = line.at;
        place_.key_line = kNowhere;
      }
    } else {
      in_named_ = line.at == place_.header;
    }
  } else if (!gap(line.at, "\n", sink)) {
    return false;
  } else if (kind == Kind::kKeyLine && in_named_ && finding_ && settings_lines::key_of(line) == value_.key()) {
    place_.key_line = line.at;
    place_.key_line_size = line.text.size();
    place_.key_line_normal = settings_lines::key_of(line).size() + 1 + settings_lines::value_of(line).size();
  }
  kept_end_ = line.at + line.text.size();
  if (writing_out_) stretch_end_ = kept_end_;
  if (kind == Kind::kKeyLine && !finding_ && line.at == place_.key_line) {
    return writing_out_ ? put(value_.line()) : take(sink, line.at, line.text.size(), value_.line());
  }
  return text(line, kind, sink);
}

// The lines of a piece, through the cut, to line(). Lines it may step
// over: lines of a section that is not the value's, each its own normal
// form, none a header, a comment or a key line with a blank beside an "="
// (nor a plain line with one: the masks do not tell them apart), each after
// one LF. line() would find nothing in them; in normal form nearly every
// line is such a one, and stepping over them by their masks takes a
// fraction of the time. Each chunk's masks tell where such a line cannot
// be (`hazards_`): the cut steps over the lines before the first of those.
class NormalFormEdits::Lines {
 public:
  Lines(NormalFormEdits& pass, EditSink& sink) : pass_(pass), sink_(sink) {}

  bool line(const Line& line) { return pass_.line(line, sink_); }

  // Whether to try stepping over lines in the chunk: not where the tries
  // ran out in the chunk before (a text far from normal form, where the
  // next is likely alike), but for every eighth such chunk, to find out.
  bool chunk(const line_masks::Bitmaps& masks, std::size_t words, char before) {
    if (!pass_.step_over_plain_lines_) return false;
    if (tries_left_ == 0 && ++chunks_without_tries_ % 8 != 0) return false;
    line_feeds_ = masks.line_feeds;
    words_ = words;
    std::uint64_t line_feed_before = before == '\n', blank_before = is_blank(before);
    for (std::size_t i = 0; i < words; ++i) {
      const std::uint64_t line_feeds = masks.line_feeds[i], blanks = ~masks.text[i];
      const std::uint64_t after_line_feed = (line_feeds << 1) | line_feed_before;
      const std::uint64_t after_blank = (blanks << 1) | blank_before;
      const std::uint64_t before_blank =
          (blanks >> 1) | (i + 1 < words ? ~masks.text[i + 1] << 63 : ~std::uint64_t{0} << 63);
      // A CR; a blank or "[" or ";" at a line's start; a blank before an LF
      // (an empty line among them); a blank beside an "=".
      hazards_[i] = (masks.ends[i] & ~line_feeds) | (after_line_feed & (blanks | masks.opens[i])) |
                    (line_feeds & after_blank) | (masks.equals[i] & (after_blank | before_blank));
      line_feed_before = line_feeds >> 63;
      blank_before = blanks >> 63;
    }
    tries_left_ = kTries;
    return true;
  }

  // The bytes from the line that starts at the window that may be stepped
  // over, or 0.
  std::size_t skip(const settings_lines::Window& window) {
    if (tries_left_ == 0 || !pass_.in_section_ || pass_.in_named_) return 0;
    const std::uint64_t at = window.at;
    // Tries that step over nothing cost more than the lines they try: in a
    // chunk where they keep failing (a text far from normal form), the cut
    // stops trying.
    --tries_left_;
    if (!pass_.gap_holds(at, "\n")) return 0;
    // The first hazard from the line's start, then the last LF before it.
    std::size_t word = window.bit / 64;
    std::uint64_t bits = hazards_[word] & (~std::uint64_t{0} << (window.bit % 64));
    while (bits == 0 && ++word < words_) bits = hazards_[word];
    if (bits == 0) return 0;
    const std::size_t hazard = word * 64 + static_cast<unsigned>(__builtin_ctzll(bits));
    for (std::size_t end = hazard; end > window.bit;) {
      word = (end - 1) / 64;
      std::uint64_t line_feeds = line_feeds_[word] & (~std::uint64_t{0} >> (63 - (end - 1) % 64));
      if (word == window.bit / 64) line_feeds &= ~std::uint64_t{0} << (window.bit % 64);
      if (line_feeds != 0) {
        const std::size_t last = word * 64 + static_cast<unsigned>(63 - __builtin_clzll(line_feeds));
        pass_.stepped_over(at + (last - window.bit));  // the last line's text ends at its LF
        tries_left_ = kTries;
        return last + 1 - window.bit;
      }
      end = word * 64;
    }
    return 0;
  }

 private:
  NormalFormEdits& pass_;
  EditSink& sink_;
  std::uint64_t hazards_[settings_lines::detail::kChunkBlocks + 2];
  const std::uint64_t* line_feeds_ = nullptr;
  std::size_t words_ = 0;
  static constexpr int kTries = 8;
  int tries_left_ = kTries;
  unsigned chunks_without_tries_ = 0;
};

bool NormalFormEdits::feed(std::string_view piece, std::uint64_t offset, EditSink& sink) {
  if (ended_ || piece.empty()) return true;
  piece_ = piece;
  piece_at_ = offset;
  if (offset == 0 && piece.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    // No text of the file: what stands before the first header goes.
    piece.remove_prefix(kByteOrderMark.size());
    offset += kByteOrderMark.size();
  }
  // The text ends at its first NUL.
  const void* nul = std::memchr(piece.data(), '\0', piece.size());
  if (nul != nullptr) {
    piece = piece.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - piece.data()));
    ended_ = true;
  }
  Lines lines(*this, sink);
  const bool went_on = settings_lines::cut_lines_with_skips(piece, offset, lines);
  keep_tail();
  return went_on;
}

// The last two bytes of the piece cut last, which may stand between two
// texts across it and the next (whose bytes may take its place).
void NormalFormEdits::keep_tail() {
  if (piece_.empty()) return;
  const std::size_t size = piece_.size();
  // A piece of one byte: the byte before it from the tail kept before, where
  // that ended right there.
  tail_[0] = size >= 2 ? piece_[size - 2] : tail_end_ == piece_at_ ? tail_[1] : '\0';
  tail_[1] = piece_[size - 1];
  tail_end_ = piece_at_ + size;
}

bool NormalFormEdits::feed_shortened(std::string_view shortened, std::uint64_t offset, std::uint64_t length,
                                     EditSink& sink) {
  // One line: its text ends as far before its real end as before the end of
  // the shortened one.
  const std::uint64_t kept_end = kept_end_;
  const ValuePlace place = place_;
  if (!feed(shortened, offset, sink)) return false;
  const std::uint64_t shift = length - shortened.size();
  if (kept_end_ != kept_end) kept_end_ += shift;
  if (finding_ && place_.key_line != place.key_line && place_.key_line == offset) place_.key_line_size += shift;
  // Its last two bytes stand where the line's do.
  tail_end_ = offset + length;
  piece_ = {};
  piece_at_ = tail_end_;
  return true;
}

bool NormalFormEdits::finish(std::uint64_t size, EditSink& sink) {
  if (stretch_ && !make_room(2 * value_.new_section().size(), sink)) return false;
  if (!close_section(size, sink)) return false;
  if (!finding_ && place_.header == kNowhere &&
      !(writing_out_ ? put(value_.new_section()) : take(sink, size, 0, value_.new_section()))) {
    return false;
  }
  // The last stretch, to the end.
  return !writing_out_ || take(sink, stretch_from_, size - stretch_from_, {stretch_.get(), stretch_size_});
}

// The section before `at` ends there: after its last kept text, two LF, the
// value's line between them where it goes there. Before the first section,
// every line is dropped.
__attribute__((always_inline)) inline bool NormalFormEdits::close_section(std::uint64_t at, EditSink& sink) {
  if (!in_section_) return gap(at, "", sink);
  if (finding_ && in_named_) place_.section_end = kept_end_;
  if (!finding_ && in_named_ && place_.key_line == kNowhere) return gap(at, value_.ending_a_section(), sink);
  return gap(at, "\n\n", sink);
}

// A kept line or a header: its text in its normal form.
bool NormalFormEdits::inner_edits(const Line& line, Kind kind, EditSink& sink) {
  const std::uint64_t end = line.at + line.text.size();
  if (kind == Kind::kHeader) {
    const std::string_view name = settings_lines::section_name(line);
    const std::uint64_t name_at = offset_of(line, name);
    return take(sink, line.at + 1, name_at - (line.at + 1)) &&
           take(sink, name_at + name.size(), end - 1 - (name_at + name.size()));
  }
  if (kind == Kind::kKeyLine) {
    const std::string_view key = settings_lines::key_of(line);
    const std::string_view value = settings_lines::value_of(line);
    const std::uint64_t equals = line.at + line.equals;
    const std::uint64_t key_end = offset_of(line, key) + key.size();
    const std::uint64_t value_at = offset_of(line, value);
    return take(sink, key_end, equals - key_end) && take(sink, equals + 1, value_at - (equals + 1));
  }
  return true;
}

EditOutline outline_with_value(const EditOutline& found, const ValuePlace& place, const SettingValue& value,
                               std::uint64_t size) {
  EditOutline outline = found;
  outline.differs = true;
  if (place.key_line != kNowhere) {
    outline.new_size = outline.new_size + value.line().size() - place.key_line_normal;
    outline.reach = std::max(outline.reach, place.key_line + place.key_line_size);
  } else {
    // Where the line goes, what follows moves: up to the end.
    outline.new_size += place.header != kNowhere ? value.line().size() + 1 : value.new_section().size();
    outline.reach = size;
  }
  return outline;
}

Edit value_edit_in_normal_form(const ValuePlace& place, const SettingValue& value, std::uint64_t size) {
  if (place.key_line != kNowhere) return {place.key_line, place.key_line_size, value.line()};
  if (place.header != kNowhere) return {place.section_end, 2, value.ending_a_section()};
  return {size, 0, value.new_section()};
}

}  // namespace setupvt
