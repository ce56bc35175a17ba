// The user's desktop directory, where the desktop entry goes. Desktops name
// it in the user-directories file user-dirs.dirs, a line such as
// XDG_DESKTOP_DIR="$HOME/Schreibtisch"; the file is read as GLib reads it.
// Without such a line the directory is $HOME/Desktop.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace setupvt {

// The directory that the last valid XDG_DESKTOP_DIR line of `file` names;
// nullopt when no line is valid, or when the last valid one names `home`
// itself (as xdg-user-dirs-update writes "$HOME/" for a disabled desktop).
//
// A valid line: optional blanks or tabs, XDG_DESKTOP_DIR, optional blanks or
// tabs, "=", optional blanks or tabs, a double quotation mark, then either
// $HOME and the rest of the path or a path that begins with "/". The value
// runs up to the last double quotation mark of the line, with no escapes,
// and loses one trailing "/". $HOME and the rest are joined with one "/"
// between them. Lines end at LF; the file ends at its first NUL byte.
std::optional<std::string> named_desktop_directory(std::string_view file, std::string_view home);

// The desktop directory of the user that HOME names. The user-directories
// file is $XDG_CONFIG_HOME/user-dirs.dirs when that variable holds an
// absolute path, else $HOME/.config/user-dirs.dirs. It counts only when it
// is a regular file of at most 64 KiB that can be read and, for root, one
// that root owns in a directory that root owns and no one else may write to,
// reached without a link that someone else could have planted (root opens it
// by safe_open_from_roots_directory); otherwise the directory is
// $HOME/Desktop, silently. With HOME unset or empty the directory is
// /Desktop and no file is read. Errors of the interruptible reads (a
// keyboard signal) and out of memory are raised.
std::string desktop_directory();

}  // namespace setupvt
