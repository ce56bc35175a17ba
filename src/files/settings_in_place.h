// A settings file already in its normal form takes a value where it lies.
// It is checked in one pass through a small buffer, whole lines at a time;
// no copy of the whole file is made. When the value is set already, nothing
// is written; otherwise the bytes from the first one that differs are, and
// where the length changes, the rest of the file is read again as it moves
// (files/tail_shift.h). A file not in normal form, or with a line longer
// than the buffer may grow to, is loaded whole instead
// (files/settings_image.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "files/settings_load.h"
#include "files/settings_normal_form.h"

namespace setupvt {

// The file's bytes with one stretch replaced.
struct InPlaceChange {
  TextEdit edit;
  std::string removed;   // the bytes the edit replaces
  std::size_t old_size;  // of the file
};

// What must be written of it: at `from`, the file's bytes `replaced` become
// `written` (the bytes after them moving along where the lengths differ).
// Only from the first byte that differs; where the lengths are equal, only
// through the last. Both empty when nothing differs.
struct ChangedStretch {
  std::size_t from;
  std::string_view written;
  std::string_view replaced;
};
ChangedStretch changed_stretch(const InPlaceChange& change);

constexpr std::size_t kInPlaceBuffer = 256 * 1024;

// Reads the regular file that `loaded` holds open for writing, through a
// buffer of `buffer_size` bytes to start with, and tells how `key=value` in
// `section` changes it; none when it is not in normal form or cannot be
// read this way (the whole load then reads it again from its start). Raises
// EReadError when a read fails.
std::optional<InPlaceChange> plan_in_place(LoadedSettings& loaded, std::string_view section, std::string_view key,
                                           std::string_view value, std::size_t buffer_size = kInPlaceBuffer);

}  // namespace setupvt
