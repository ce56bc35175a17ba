// Compiled locales for tests that need a code set other than the C locale's,
// built with localedef into a directory that a child's LOCPATH names. Needs
// the locale sources of Debian's `locales` package (/usr/share/i18n).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace harness {

// One locale to compile: `localedef -i source -f charmap <dir>/name`.
struct LocaleSource {
  std::string name;     // the name for LC_ALL, e.g. "de_DE.UTF-8"
  std::string source;   // e.g. "de_DE"
  std::string charmap;  // e.g. "UTF-8"
};

// de_DE.UTF-8 (UTF-8) and de_DE (ISO-8859-1).
std::vector<LocaleSource> german_locales();

// Compiles `locales` into the existing directory `dir` and returns dir, or
// returns nullopt with the reason in *why when one of them was not produced.
std::optional<std::string> make_locale_dir(const std::string& dir,
                                           const std::vector<LocaleSource>& locales = german_locales(),
                                           std::string* why = nullptr);

// german_locales() compiled once per test program into a temporary directory
// that lives until the program ends; nullopt (reason in *why) as above.
// Typical use:
//   std::string why;
//   const auto locpath = harness::shared_german_locale_dir(&why);
//   if (!locpath) GTEST_SKIP() << why;
//   invocation.env["LOCPATH"] = *locpath;
//   invocation.env["LC_ALL"] = "de_DE.UTF-8";
const std::optional<std::string>& shared_german_locale_dir(std::string* why = nullptr);

}  // namespace harness
