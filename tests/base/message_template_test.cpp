// Filling message templates: the values go in byte for byte, in order, and
// are never read for conversions of their own.
#include "base/message_template.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each row gives a template, its values and the exact result, including rows where conversions and
// values differ in number: one value for two conversions leaves the second %s standing.
TEST(MessageTemplate, PutsTheValuesInByteForByte) {
  struct Case {
    const char* name;
    std::string message_template;
    // The arrays behind these lists live as long as `cases` because the rows are aggregates
    // initialized in place; with a constructor taking the list they would be gone before the loop.
    std::initializer_list<std::string_view> values;
    std::string filled;
  } const cases[] = {
      {"one value", "Directory %s does not exist!", {"/opt/k 3/"}, "Directory /opt/k 3/ does not exist!"},
      {"a value holding conversions", "Cannot find file %s!", {"/a%s%d%p/"}, "Cannot find file /a%s%d%p/!"},
      {"values in order, of every kind",
       "%s in %s bei %p: %d",
       {"E", "m", "0040B79C", "13"},
       "E in m bei 0040B79C: 13"},
      {"conversions left over stay", "Datei %s. %s", {"x"}, "Datei x. %s"},
      {"values left over are dropped", "E/A-Fehler %d", {"9", "10"}, "E/A-Fehler 9"},
      {"a lone percent sign is text", "50% of %s", {"it"}, "50% of it"},
      {"a percent sign at the end", "%s%", {"a"}, "a%"},
      {"an empty value", "[%s]%s", {"", "."}, "[]."},
  };
  for (const Case& c : cases) {
    // Names the row in a failure, as all rows share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(setupvt::fill_template(c.message_template, c.values), c.filled);
  }
}

}  // namespace
