// The grammar of the user-directories file: lines as desktops write them and
// as people edit them, against the directory they name. Where the file is
// looked for, how it is opened, and where the entry then lands are tested end
// to end in desktop_entry_test.cpp.
#include "files/desktop_directory.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace setupvt {
namespace {

using namespace std::string_literals;

TEST(NamedDesktopDirectory, OneLine) {
  const struct {
    std::string_view line;
    std::optional<std::string> directory;  // nullopt: $HOME/Desktop stays
  } cases[] = {
      // As xdg-user-dirs-update writes them.
      {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"", "/home/u/Schreibtisch"},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"", "/home/u/Desktop"},
      {"XDG_DESKTOP_DIR=\"/srv/desks/u\"", "/srv/desks/u"},
      {"XDG_DESKTOP_DIR=\"$HOME/\"", std::nullopt},  // a disabled desktop
      // Blanks and tabs where the grammar allows them; blanks in the value.
      {" \tXDG_DESKTOP_DIR \t= \t\"$HOME/Mein Schreibtisch\"", "/home/u/Mein Schreibtisch"},
      {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"  ", "/home/u/Schreibtisch"},
      {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\r", "/home/u/Schreibtisch"},
      // One trailing slash goes; $HOME and the rest get one slash between.
      {"XDG_DESKTOP_DIR=\"/srv/desk/\"", "/srv/desk"},
      {"XDG_DESKTOP_DIR=\"/srv/desk//\"", "/srv/desk/"},
      {"XDG_DESKTOP_DIR=\"$HOME//Schreibtisch\"", "/home/u/Schreibtisch"},
      {"XDG_DESKTOP_DIR=\"$HOMESchreibtisch\"", "/home/u/Schreibtisch"},
      {"XDG_DESKTOP_DIR=\"/\"", ""},  // the root directory
      // $HOME itself, however it is written.
      {"XDG_DESKTOP_DIR=\"$HOME\"", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOME//\"", std::nullopt},
      {"XDG_DESKTOP_DIR=\"/home/u\"", std::nullopt},
      {"XDG_DESKTOP_DIR=\"/home/u/\"", std::nullopt},
      // The value runs to the last quotation mark; nothing is an escape.
      {"XDG_DESKTOP_DIR=\"$HOME/a\"b\"", "/home/u/a\"b"},
      {"XDG_DESKTOP_DIR=\"$HOME/a\\\"b\"", "/home/u/a\\\"b"},
      {"XDG_DESKTOP_DIR=\"$HOME/a\" # the \"desk\"", "/home/u/a\" # the \"desk"},
      {"XDG_DESKTOP_DIR=\"$HOME/$USER/~\"", "/home/u/$USER/~"},
      // Not of the form.
      {"XDG_DESKTOP_DIR=$HOME/Schreibtisch", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch", std::nullopt},
      {"XDG_DESKTOP_DIR='$HOME/Schreibtisch'", std::nullopt},
      {"XDG_DESKTOP_DIR=\"Schreibtisch\"", std::nullopt},
      {"XDG_DESKTOP_DIR=\"~/Schreibtisch\"", std::nullopt},
      {"XDG_DESKTOP_DIR=\"${HOME}/Schreibtisch\"", std::nullopt},
      {"XDG_DESKTOP_DIR=\"\"", std::nullopt},
      {"XDG_DESKTOP_DIR \"$HOME/Schreibtisch\"", std::nullopt},
      {"XDG_DESKTOP_DIRS=\"$HOME/Schreibtisch\"", std::nullopt},
      {"xdg_desktop_dir=\"$HOME/Schreibtisch\"", std::nullopt},
      {"export XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"", std::nullopt},
      {"# XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"", std::nullopt},
      {"\vXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(named_desktop_directory(c.line, "/home/u"), c.directory) << c.line;
}

TEST(NamedDesktopDirectory, WholeFiles) {
  const struct {
    const char* name;
    std::string file;
    std::optional<std::string> directory;
  } cases[] = {
      {"as written by xdg-user-dirs-update",
       "# This file is written by xdg-user-dirs-update\n"
       "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n",
       "/home/u/Schreibtisch"},
      {"the last valid line wins", "XDG_DESKTOP_DIR=\"$HOME/Erster\"\nXDG_DESKTOP_DIR=\"/srv/zweiter\"\n",
       "/srv/zweiter"},
      {"a malformed last line does not", "XDG_DESKTOP_DIR=\"$HOME/Erster\"\nXDG_DESKTOP_DIR=$HOME/Zweiter\n",
       "/home/u/Erster"},
      {"a last line that names $HOME", "XDG_DESKTOP_DIR=\"$HOME/Erster\"\nXDG_DESKTOP_DIR=\"$HOME/\"\n", std::nullopt},
      {"CR LF line ends", "XDG_DOWNLOAD_DIR=\"$HOME/D\"\r\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\r\n", "/home/u/Bureau"},
      {"no line end at the end", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"", "/home/u/Bureau"},
      {"a line does not run over its end", "XDG_DESKTOP_DIR=\"$HOME/a\nb\"\n", std::nullopt},
      {"the file ends at a NUL byte", "XDG_DESKTOP_DIR=\"/srv/a\"\n\0XDG_DESKTOP_DIR=\"/srv/b\"\n"s, "/srv/a"},
      {"an empty file", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(named_desktop_directory(c.file, "/home/u"), c.directory) << c.name;
}

TEST(NamedDesktopDirectory, HomeWithSlashes) {
  const struct {
    std::string_view home;
    std::string_view line;
    std::optional<std::string> directory;
  } cases[] = {
      {"/home/u/", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"", "/home/u/Schreibtisch"},
      {"/home/u/", "XDG_DESKTOP_DIR=\"$HOME/\"", std::nullopt},
      {"/home/u/", "XDG_DESKTOP_DIR=\"/home/u\"", std::nullopt},
      {"/", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"", "/Schreibtisch"},
      {"/", "XDG_DESKTOP_DIR=\"$HOME/\"", std::nullopt},
      {"/", "XDG_DESKTOP_DIR=\"/\"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(named_desktop_directory(c.line, c.home), c.directory) << "HOME=" << c.home << ": " << c.line;
  }
}

}  // namespace
}  // namespace setupvt
