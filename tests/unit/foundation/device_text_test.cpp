// Texts a device chooses, made fit for one log line.
#include <gtest/gtest.h>

#include <string>

#include "util/text.h"

namespace {

TEST(DeviceText, ControlsAndBrokenUtf8BecomeQuestionMarks) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Pixel 7", "Pixel 7"},
      {"Pixel\n12:00:00.000 [FATAL] forged", "Pixel?12:00:00.000 [FATAL] forged"},
      {"a\rb\tc\x1b[2Jd\x7f", "a?b?c?[2Jd?"},
      {"nel\xc2\x85" "csi\xc2\x9b" "nbsp\xc2\xa0", "nel?csi?nbsp\xc2\xa0"},      // C1 controls, then a kept U+00A0
      {"\xd8\xaa\xd9\x84\xd9\x81\xd9\x86 \xf0\x9f\x93\xb1", "\xd8\xaa\xd9\x84\xd9\x81\xd9\x86 \xf0\x9f\x93\xb1"},
      {"bad\xff\xfe" "end", "bad??end"},
      {"lone\x80" "cont", "lone?cont"},
      {"overlong\xc0\xaf", "overlong??"},
      {"surrogate\xed\xa0\x80", "surrogate???"},
      {"cut\xe2\x82", "cut??"},
      {std::string("nul\0x", 5), "nul?x"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::DeviceText(c.in), c.want) << c.in;
}

TEST(DeviceText, CutAtThreeHundredBytesBetweenCharacters) {
  EXPECT_EQ(util::DeviceText(std::string(5000, 'x')), std::string(300, 'x'));
  // A two-byte letter that would end at byte 301 is left out whole.
  std::string text = std::string(299, 'x') + "\xc3\xa9" + "tail";
  EXPECT_EQ(util::DeviceText(text), std::string(299, 'x'));
  // Replacements count one byte each.
  EXPECT_EQ(util::DeviceText(std::string(400, '\n')), std::string(300, '?'));
}

}  // namespace
