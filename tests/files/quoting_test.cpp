// The two quoting rules: bash words for the start script, Exec values for the
// desktop entry. Whether a real bash and a real desktop launcher read them
// back as the same path is tested end to end.
#include <gtest/gtest.h>

#include "files/exec_value.h"
#include "files/shell_word.h"

namespace setupvt {
namespace {

TEST(ShellWord, QuotesOnlyWhatNeedsIt) {
  const struct {
    std::string_view text;
    std::string_view word;
  } cases[] = {
      {"/opt/kylix3/bin", "/opt/kylix3/bin"},
      {"/a_b@c%d+e=f:g,h.i/-J9", "/a_b@c%d+e=f:g,h.i/-J9"},
      {"/my dir/bin", "'/my dir/bin'"},
      {"/it's/bin", "'/it'\\''s/bin'"},
      {"/$(touch x);*/bin", "'/$(touch x);*/bin'"},
      {"~/bin", "'~/bin'"},
      {"/a\nb", "'/a\nb'"},
      {"/\"q\"", "'/\"q\"'"},
      {"/\xc3\xa4", "'/\xc3\xa4'"},
      {"", "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_word(c.text), c.word) << c.text;
}

TEST(ExecValue, QuotesReservedCharactersAndEscapes) {
  const struct {
    std::string_view path;
    std::string_view value;
  } cases[] = {
      {"/home/user/vt/startVT", "/home/user/vt/startVT"},
      {"/my dir/startVT", "\"/my dir/startVT\""},
      {"/it's/startVT", "\"/it's/startVT\""},
      {"/say \"hi\"/startVT", "\"/say \\\\\"hi\\\\\"/startVT\""},
      {"/a\\b/startVT", "\"/a\\\\\\\\b/startVT\""},
      {"/$HOME/`x`/startVT", "\"/\\\\$HOME/\\\\`x\\\\`/startVT\""},
      {"/cost$5/startVT", "\"/cost\\\\$5/startVT\""},
      {"/new\nline/startVT", "\"/new\\nline/startVT\""},
      {"/tab\there/startVT", "\"/tab\\there/startVT\""},
      {"/cr\rhere/startVT", "/cr\\rhere/startVT"},
      {"/100%/startVT", "/100%%/startVT"},
      {"/100% sure/startVT", "\"/100%% sure/startVT\""},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_value(c.path), c.value) << c.path;
}

}  // namespace
}  // namespace setupvt
