/*
 * Checks that splitAnnexB cuts a stream at 3- and 4-byte start codes into views of the input, and
 * that paramSets keeps the 0x67 and 0x68 units in order, each behind a 4-byte start code, and
 * gives nothing when there are none.
 */
#include "app/media/annexb.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/format.h"

namespace {

using Vec = std::vector<uint8_t>;

// Hex strings let EXPECT_EQ print differing units readably.
std::vector<std::string> Units(const Vec& in) {
  std::vector<std::string> out;
  for (auto u : app::splitAnnexB(in)) out.push_back(util::Hex(u));
  return out;
}

TEST(SplitAnnexB, Cases) {
  using S = std::vector<std::string>;
  // Bytes before the first start code are dropped, 00 01 and 00 00 02 stay inside a unit, and an
  // empty unit is kept.
  struct Case {
    Vec in;
    S units;
  } cases[] = {
      {{0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0, 0, 0, 1, 0x65, 0xCC}, S{"67aa", "68bb", "65cc"}},
      {{0x67, 0xAA}, S{}},
      {{0, 0, 1, 0x67, 0, 0, 1}, S{"67", ""}},
      {{}, S{}},
      {{0, 0, 1}, S{""}},
      {{0x09, 0x10, 0, 0, 1, 0x41, 0x01}, S{"4101"}},               // bytes before the first start code
      {{0, 0, 1, 0x41, 0, 0, 0, 0, 1, 0x41}, S{"4100", "41"}},      // only one trailing zero is trimmed
      {{0, 0, 1, 0x41, 0, 1, 0, 0, 2, 0, 0, 1, 0x42}, S{"4100010000 02", "42"}},
      {{0, 0, 1, 0, 0, 1, 0x65}, S{"", "65"}},                      // start code right after a start code
      {{0, 0, 0, 1, 0, 0, 0, 1, 0x65}, S{"", "65"}},
  };
  for (auto& c : cases) {
    // Spaces in an expected string only group bytes and are stripped first.
    for (auto& u : c.units) u.erase(std::remove(u.begin(), u.end(), ' '), u.end());
    EXPECT_EQ(Units(c.in), c.units) << util::Hex(c.in);
  }
}

TEST(SplitAnnexB, UnitsAreViewsIntoTheInput) {
  Vec in = {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68};
  auto units = app::splitAnnexB(in);
  ASSERT_EQ(units.size(), 2u);
  // Offset 4 follows the 4-byte start code; 9 follows 67 AA and the 3-byte code at 6 to 8.
  EXPECT_EQ(units[0].data(), in.data() + 4);
  EXPECT_EQ(units[1].data(), in.data() + 9);
}

TEST(ParamSets, KeepsSpsAndPpsInOrder) {
  Vec key = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88};
  EXPECT_EQ(util::Hex(app::paramSets(key)), "0000000167420000000168ce");
  Vec nonKey = {0, 0, 0, 1, 0x41, 0x9A, 0, 0, 0, 1, 0x41, 0x9B};
  EXPECT_TRUE(app::paramSets(nonKey).empty());
  Vec empties = {0, 0, 1, 0, 0, 1};
  EXPECT_TRUE(app::paramSets(empties).empty());
}

}  // namespace
