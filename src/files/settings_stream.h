// Checking that a settings file is in normal form without holding it: the
// pass of NormalFormEdits (files/settings_edits.h) over the file, read from
// its start through a buffer, whole lines at a time, stopped by the first
// edit it finds.
//
// A line longer than the buffer is never held whole. It is handed to the
// pass shortened to the bytes that tell whether it is in normal form and
// what it is: its start, its first "=" with the byte on either side, its
// last two bytes and its end; the bytes between those are neither line ends
// nor blanks that count, nor an earlier "=". Its start is kept long enough
// that a name or key no longer than `head` cannot be told apart from the
// shortened one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "files/settings_edits.h"

namespace setupvt {

enum class NormalFormCheck {
  kNormal,      // the pass went through without an edit
  kNotNormal,   // an edit came: the text is not in normal form
  kUnreadable,  // a read failed (errno)
};

// Runs `pass` over the file open at `fd`; `size` becomes the size it read.
NormalFormCheck check_normal_form(int fd, NormalFormEdits& pass, std::size_t buffer_size, std::size_t head,
                                  std::uint64_t& size);

}  // namespace setupvt
