// The masks a settings text is cut by: the plain form reads every byte value
// as the rules do, and the form the processor runs gives the same masks from
// every place.
#include "files/line_masks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace setupvt {
namespace {

// Every byte value twice, so that a block from any place of the first
// round lies inside.
std::string every_byte() {
  std::string bytes;
  for (int round = 0; round < 2; ++round) {
    for (int c = 0; c < 256; ++c) bytes.push_back(static_cast<char>(c));
  }
  return bytes;
}

struct Masks {
  std::uint64_t ends = 0, text = 0, equals = 0, line_feeds = 0, opens = 0;
};

Masks scanned(line_masks::Scan scan, const char* block) {
  Masks masks;
  scan(block, 1, {&masks.ends, &masks.text, &masks.equals, &masks.line_feeds, &masks.opens});
  return masks;
}

TEST(LineMasks, PlainFormReadsEveryByteAsTheRulesDo) {
  const std::string bytes = every_byte();
  for (std::size_t at = 0; at < 256; ++at) {
    const Masks masks = scanned(line_masks::scan_plain, bytes.data() + at);
    Masks expected;
    for (unsigned i = 0; i < 64; ++i) {
      const auto c = static_cast<unsigned char>(bytes[at + i]);
      const std::uint64_t bit = std::uint64_t{1} << i;
      expected.ends |= c == '\n' || c == '\r' || c == 0 ? bit : 0;
      expected.text |= c > 0x20 ? bit : 0;  // unsigned: 0x80 and above count
      expected.equals |= c == '=' ? bit : 0;
      expected.line_feeds |= c == '\n' ? bit : 0;
      expected.opens |= c == '[' || c == ';' ? bit : 0;
    }
    ASSERT_EQ(masks.ends, expected.ends) << at;
    ASSERT_EQ(masks.text, expected.text) << at;
    ASSERT_EQ(masks.equals, expected.equals) << at;
    ASSERT_EQ(masks.line_feeds, expected.line_feeds) << at;
    ASSERT_EQ(masks.opens, expected.opens) << at;
  }
}

// Several blocks in one call, as the cut asks for them.
TEST(LineMasks, ChosenFormGivesThePlainMasksFromEveryPlace) {
  if (line_masks::chosen() == line_masks::scan_plain) {
    GTEST_SKIP() << "this build or processor runs the plain form alone";
  }
  const std::string bytes = every_byte() + every_byte();
  for (std::size_t at = 0; at < 256; ++at) {
    std::uint64_t plain[5][4], chosen[5][4];
    line_masks::scan_plain(bytes.data() + at, 4, {plain[0], plain[1], plain[2], plain[3], plain[4]});
    line_masks::chosen()(bytes.data() + at, 4, {chosen[0], chosen[1], chosen[2], chosen[3], chosen[4]});
    for (int mask = 0; mask < 5; ++mask) {
      for (int block = 0; block < 4; ++block) ASSERT_EQ(chosen[mask][block], plain[mask][block]) << at;
    }
  }
}

}  // namespace
}  // namespace setupvt
