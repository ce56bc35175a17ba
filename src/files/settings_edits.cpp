#include "files/settings_edits.h"

namespace setupvt {
namespace {

using settings_lines::Kind;
using settings_lines::Line;
using settings_lines::LineEnd;

constexpr std::uint64_t kNowhere = ValuePlace::kNowhere;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Where `part`, which lies inside `line.raw`, starts in the text.
std::uint64_t offset_of(const Line& line, std::string_view part) {
  return line.at + static_cast<std::uint64_t>(part.data() - line.raw.data());
}

// True when `line`, of `kind`, is its own normal form: nothing to edit. (The
// edits below would be none; this only finds so sooner.)
bool in_normal_form(const Line& line, Kind kind) {
  const std::string_view text = line.text;
  if (line.end != LineEnd::kLf || text.size() != line.raw.size()) return false;
  switch (kind) {
    case Kind::kHeader:
      return text.size() == 2 || (!settings_lines::is_blank(text[1]) && !settings_lines::is_blank(text[text.size() - 2]));
    case Kind::kKeyLine:
      return (line.equals == 0 || !settings_lines::is_blank(text[line.equals - 1])) &&
             (line.equals + 1 == text.size() || !settings_lines::is_blank(text[line.equals + 1]));
    default:
      return true;
  }
}

// Hands an edit to `sink` unless it removes and inserts nothing.
bool take(EditSink& sink, std::uint64_t at, std::uint64_t removed, std::string_view inserted = {}) {
  return (removed == 0 && inserted.empty()) || sink.take({at, removed, inserted});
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
      place_(place != nullptr ? *place : ValuePlace()) {}

__attribute__((always_inline)) inline bool NormalFormEdits::line(const Line& line, EditSink& sink) {
  if (after_key_line_wanted_) {
    place_.after_key_line = line.at;
    after_key_line_wanted_ = false;
  }
  const Kind kind = settings_lines::kind_of(line, in_section_);
  if (kind == Kind::kDropped) {
    if (gap_ == kNowhere) {
      gap_ = line.at;
      gap_is_empty_line_ = line.raw.empty() && line.end == LineEnd::kLf;
    } else {
      gap_is_empty_line_ = false;
    }
    return true;
  }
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
    return in_normal_form(line, kind) || line_edits(line, kind, sink);
  }
  if (gap_ != kNowhere && !drop_gap(line.at, sink)) return false;
  if (finding_ && in_named_ && kind == Kind::kKeyLine && settings_lines::key_of(line) == value_.key()) {
    place_.key_line = offset_of(line, line.text);
    after_key_line_wanted_ = true;
  }
  // A key line that takes the value is edited even in normal form.
  if (in_normal_form(line, kind) && (finding_ || kind != Kind::kKeyLine || line.at + (line.text.data() - line.raw.data()) != place_.key_line)) return true;
  return line_edits(line, kind, sink);
}

// The lines of a piece, through the cut, to line(). Lines it may step
// over: lines of a section that is not the value's, each its own normal
// form, none a header, a comment, an empty line or a key line with a blank
// beside an "=" (nor a plain line with one: the masks do not tell them
// apart). line() would find nothing in them; in normal form nearly every
// line is such a one, and stepping over them by their masks takes a
// fraction of the time. Each chunk's masks tell where a line is not such a
// one (`hazards`): the cut steps over the lines before the first of those.
class NormalFormEdits::Lines {
 public:
  Lines(NormalFormEdits& pass, EditSink& sink) : pass_(pass), sink_(sink) {}

  bool line(const Line& line) {
    stopped_ = !pass_.line(line, sink_);
    return !stopped_;
  }

  void chunk(const line_masks::Bitmaps& masks, std::size_t words) {
    if (!pass_.step_over_plain_lines_) return;
    line_feeds_ = masks.line_feeds;
    words_ = words;
    // Before the chunk stands the LF of the line before it: a blank.
    std::uint64_t lf_before = 1, blank_before = 1;
    for (std::size_t i = 0; i < words; ++i) {
      const std::uint64_t line_feeds = masks.line_feeds[i], blanks = ~masks.text[i];
      const std::uint64_t starts = (line_feeds << 1) | lf_before;
      const std::uint64_t after_blank = (blanks << 1) | blank_before;
      const std::uint64_t before_blank = (blanks >> 1) | (i + 1 < words ? ~masks.text[i + 1] << 63 : std::uint64_t{1} << 63);
      hazards_[i] = (masks.ends[i] & ~line_feeds) | (starts & (blanks | masks.opens[i])) | (line_feeds & after_blank) |
                    (masks.equals[i] & (after_blank | before_blank));
      lf_before = line_feeds >> 63;
      blank_before = blanks >> 63;
    }
  }

  std::size_t skip(const settings_lines::Window& window) const {
    if (!pass_.step_over_plain_lines_ || !pass_.in_section_ || pass_.in_named_ || pass_.gap_ != kNowhere ||
        pass_.after_key_line_wanted_) {
      return 0;
    }
    // The first hazard from the line's start, then the last LF before it.
    std::size_t word = window.bit / 64;
    std::uint64_t bits = hazards_[word] & (~std::uint64_t{0} << (window.bit % 64));
    while (bits == 0 && ++word < words_) bits = hazards_[word];
    if (bits == 0) return 0;
    const std::size_t hazard = word * 64 + static_cast<unsigned>(__builtin_ctzll(bits));
    for (std::size_t at = hazard; at > window.bit;) {
      word = (at - 1) / 64;
      std::uint64_t feeds = line_feeds_[word] & (~std::uint64_t{0} >> (63 - (at - 1) % 64));
      if (word == window.bit / 64) feeds &= ~std::uint64_t{0} << (window.bit % 64);
      if (feeds != 0) return word * 64 + static_cast<unsigned>(63 - __builtin_clzll(feeds)) + 1 - window.bit;
      at = word * 64;
    }
    return 0;
  }

  bool stopped() const { return stopped_; }

 private:
  NormalFormEdits& pass_;
  EditSink& sink_;
  bool stopped_ = false;
  std::uint64_t hazards_[settings_lines::detail::kChunkBlocks + 2];
  const std::uint64_t* line_feeds_ = nullptr;
  std::size_t words_ = 0;
};

bool NormalFormEdits::feed(std::string_view piece, std::uint64_t offset, EditSink& sink) {
  if (ended_) return true;
  if (offset == 0 && piece.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    if (!take(sink, 0, kByteOrderMark.size())) return false;
    piece.remove_prefix(kByteOrderMark.size());
    offset = kByteOrderMark.size();
  }
  Lines lines(*this, sink);
  const std::size_t end = settings_lines::cut_lines_with_skips(piece, offset, lines);
  if (lines.stopped()) return false;
  if (end < piece.size()) {  // at a NUL: what follows is no part of the text
    ended_ = true;
    if (gap_ == kNowhere) {
      gap_ = offset + end;
      gap_is_empty_line_ = false;
    }
  }
  return true;
}

bool NormalFormEdits::finish(std::uint64_t size, EditSink& sink) {
  if (after_key_line_wanted_) place_.after_key_line = gap_ != kNowhere ? gap_ : size;
  after_key_line_wanted_ = false;
  if (!close_section(size, sink)) return false;
  return finding_ || place_.header != kNowhere || take(sink, size, 0, value_.new_section());
}

// The dropped lines since the last kept one go: a kept line follows them.
bool NormalFormEdits::drop_gap(std::uint64_t at, EditSink& sink) {
  const std::uint64_t gap = gap_;
  gap_ = kNowhere;
  return gap == kNowhere || take(sink, gap, at - gap);
}

// The section before `at` ends there: the dropped lines at its end become
// its empty line, after the value's line where it goes there. Before the
// first section, every line is dropped.
bool NormalFormEdits::close_section(std::uint64_t at, EditSink& sink) {
  const std::uint64_t gap = gap_ != kNowhere ? gap_ : at;
  const bool empty_line = gap_ != kNowhere && gap_is_empty_line_;
  gap_ = kNowhere;
  if (!in_section_) return take(sink, gap, at - gap);
  if (finding_ && in_named_) place_.section_end = gap;
  if (!finding_ && in_named_ && place_.key_line == kNowhere && !take(sink, gap, 0, value_.line_with_end())) {
    return false;
  }
  return empty_line || take(sink, gap, at - gap, "\n");
}

// A kept line or a header: its text in its normal form, and one LF after it.
bool NormalFormEdits::line_edits(const Line& line, Kind kind, EditSink& sink) {
  const std::uint64_t text_at = offset_of(line, line.text);
  const std::uint64_t text_end = text_at + line.text.size();
  if (!take(sink, line.at, text_at - line.at)) return false;  // blanks before it
  if (kind == Kind::kHeader) {
    const std::string_view name = settings_lines::section_name(line);
    const std::uint64_t name_at = offset_of(line, name);
    if (!take(sink, text_at + 1, name_at - (text_at + 1)) ||
        !take(sink, name_at + name.size(), text_end - 1 - (name_at + name.size()))) {
      return false;
    }
  } else if (kind == Kind::kKeyLine && !finding_ && text_at == place_.key_line) {
    if (!take(sink, text_at, line.text.size(), value_.line())) return false;
  } else if (kind == Kind::kKeyLine) {
    const std::string_view key = settings_lines::key_of(line);
    const std::string_view value = settings_lines::value_of(line);
    const std::uint64_t equals = text_at + line.equals;
    const std::uint64_t key_end = offset_of(line, key) + key.size();
    const std::uint64_t value_at = value.empty() ? equals + 1 : offset_of(line, value);
    if (!take(sink, key_end, equals - key_end) || !take(sink, equals + 1, value_at - (equals + 1))) return false;
  }
  if (text_end == line.at + line.raw.size() && line.end == LineEnd::kLf) return true;
  return take(sink, text_end, line.at + line.raw.size() + line.end_size() - text_end, "\n");
}

Edit value_edit_in_normal_form(const ValuePlace& place, const SettingValue& value, std::uint64_t size) {
  // The key line's text runs up to the LF before the next line.
  if (place.key_line != kNowhere) return {place.key_line, place.after_key_line - 1 - place.key_line, value.line()};
  if (place.header != kNowhere) return {place.section_end, 0, value.line_with_end()};
  return {size, 0, value.new_section()};
}

}  // namespace setupvt
