/*
 * Runs localedef for one locale after another and judges each by the LC_CTYPE file it leaves, not
 * by its exit status. The shared directory is built on the first call through function-local
 * statics, so later callers get the same path or the same stored reason without another run.
 */
#include "harness/locales.h"

#include <sys/stat.h>

#include "harness/files.h"
#include "harness/process.h"

namespace harness {

std::vector<LocaleSource> german_locales() {
  return {{"de_DE.UTF-8", "de_DE", "UTF-8"}, {"de_DE", "de_DE", "ISO-8859-1"}};
}

std::optional<std::string> make_locale_dir(const std::string& dir, const std::vector<LocaleSource>& locales,
                                           std::string* why) {
  // The first locale that fails ends the loop; those compiled before it stay in the directory. An
  // empty list returns dir without running anything.
  for (const LocaleSource& locale : locales) {
    Invocation localedef;
    localedef.program = "/usr/bin/localedef";
    localedef.args = {"-i", locale.source, "-f", locale.charmap, dir + "/" + locale.name};
    localedef.timeout = std::chrono::minutes(2);
    Outcome outcome;
    try {
      outcome = run(localedef);
    } catch (const Error& error) {
      if (why) *why = error.what();
      return std::nullopt;
    }
    // localedef may end with status 1 for mere warnings and still have
    // written the locale; what counts is whether it is there.
    struct stat st;
    const std::string ctype = dir + "/" + locale.name + "/LC_CTYPE";
    if (stat(ctype.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      if (why)
        *why = "localedef did not produce " + locale.name + " (" + locale.source + ", " + locale.charmap +
               "): " + outcome.err;
      return std::nullopt;
    }
  }
  return dir;
}

const std::optional<std::string>& shared_german_locale_dir(std::string* why) {
  static const TempDir dir;
  static std::string failure;
  // Declared last because its initializer uses both dir and failure. On success failure stays
  // empty, so the caller's *why is cleared.
  static const std::optional<std::string> made = make_locale_dir(dir.path(), german_locales(), &failure);
  if (why) *why = failure;
  return made;
}

}  // namespace harness
