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

NormalFormEdits::NormalFormEdits(const SettingValue& value, const ValuePlace* place)
    : value_(value), finding_(place == nullptr), place_(place != nullptr ? *place : ValuePlace()) {}

bool NormalFormEdits::feed(std::string_view piece, std::uint64_t offset, EditSink& sink) {
  if (ended_) return true;
  if (offset == 0 && piece.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    if (!take(sink, 0, kByteOrderMark.size())) return false;
    piece.remove_prefix(kByteOrderMark.size());
    offset = kByteOrderMark.size();
  }
  bool stopped = false;
  const std::size_t end = settings_lines::cut_lines(piece, offset, [&](const Line& line) {
    stopped = !this->line(line, sink);
    return !stopped;
  });
  if (stopped) return false;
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

bool NormalFormEdits::line(const Line& line, EditSink& sink) {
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
    return line_edits(line, kind, sink);
  }
  if (!drop_gap(line.at, sink)) return false;
  if (finding_ && in_named_ && kind == Kind::kKeyLine && settings_lines::key_of(line) == value_.key()) {
    place_.key_line = offset_of(line, line.text);
    after_key_line_wanted_ = true;
  }
  return line_edits(line, kind, sink);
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
