#include "files/settings_in_place.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/errors.h"
#include "files/changed_span.h"
#include "files/settings_errors.h"

namespace setupvt {
namespace {

// A line longer than this sends the file the whole way: it would be in
// memory whole either way.
constexpr std::size_t kLongestBuffer = 4 * 1024 * 1024;

}  // namespace

std::optional<InPlaceChange> plan_in_place(LoadedSettings& loaded, std::string_view section, std::string_view key,
                                           std::string_view value, std::size_t buffer_size) {
  if (!loaded.regular || !loaded.writable()) return std::nullopt;
  const int fd = loaded.file.get();
  std::string line;
  line.reserve(key.size() + 1 + value.size());
  line.append(key).append(1, '=').append(value);

  NormalFormPass pass(section, key);
  std::size_t capacity = std::max<std::size_t>(buffer_size, 1);
  std::unique_ptr<char[]> buffer(new char[capacity]);
  std::size_t held = 0;    // bytes in the buffer: the start of a line not yet passed
  std::size_t offset = 0;  // where they start in the file
  std::string key_line;    // the last key line found, without its LF
  std::size_t key_line_at = NormalFormSurvey::kNowhere;
  for (;;) {
    if (held == capacity) {
      // A line longer than the buffer.
      if (capacity >= kLongestBuffer) return std::nullopt;
      std::unique_ptr<char[]> larger(new char[capacity * 2]);
      std::memcpy(larger.get(), buffer.get(), held);
      buffer = std::move(larger);
      capacity *= 2;
    }
    // At offsets: the whole load, should it come, reads from where the open
    // left the file.
    const ssize_t got = pread(fd, buffer.get() + held, capacity - held, static_cast<off_t>(offset + held));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) raise_read_error(position_here());
    if (got == 0) break;
    held += static_cast<std::size_t>(got);
    const void* last = memrchr(buffer.get(), '\n', held);
    if (last == nullptr) continue;
    const std::size_t lines = static_cast<std::size_t>(static_cast<const char*>(last) - buffer.get()) + 1;
    if (!pass.feed({buffer.get(), lines})) return std::nullopt;
    const NormalFormSurvey& found = pass.so_far();
    if (found.key_line != key_line_at && found.key_line != NormalFormSurvey::kNowhere) {
      key_line_at = found.key_line;
      key_line.assign(buffer.get() + (key_line_at - offset), found.key_line_end - key_line_at);
    }
    std::memmove(buffer.get(), buffer.get() + lines, held - lines);
    held -= lines;
    offset += lines;
  }
  // A last line without LF: not in normal form.
  if (held != 0) return std::nullopt;
  const NormalFormSurvey survey = pass.finish();
  if (!survey.normal) return std::nullopt;
  // Written by a process that ignores the lock: then it is that one's file.
  if (offset != 0) loaded.created = false;
  InPlaceChange change{edit_in_normal_form(survey, offset, section, line), {}, offset};
  if (survey.key_line != NormalFormSurvey::kNowhere) change.removed = std::move(key_line);
  return change;
}

ChangedStretch changed_stretch(const InPlaceChange& change) {
  const std::string_view inserted = change.edit.inserted;
  const std::string_view removed = change.removed;
  const std::size_t first =
      first_difference(inserted.data(), removed.data(), std::min(inserted.size(), removed.size()));
  std::size_t inserted_end = inserted.size();
  std::size_t removed_end = removed.size();
  if (inserted.size() == removed.size()) {
    const std::size_t last = last_difference(inserted.data(), removed.data(), inserted.size());
    inserted_end = removed_end = last == ChangedSpan::kNone ? first : last + 1;
  }
  return {change.edit.at + first, inserted.substr(first, inserted_end - first),
          removed.substr(first, removed_end - first)};
}

}  // namespace setupvt
