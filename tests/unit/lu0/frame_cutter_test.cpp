// Cutting the bulk IN stream into packets, and the capture's default waits.
#include "screencapture/frame_cutter.h"

#include <gtest/gtest.h>

#include "screencapture/libusb0_timings.h"

namespace {

using screencapture::FrameCutter;

// Four-byte little-endian length; 8 gives 8, 0, 0, 0.
std::vector<uint8_t> Header(uint32_t length) {
  return {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 24)};
}

// Lengths from 8 to 0x4000000 inclusive are accepted; with a header and 3 bytes held, a good
// length waits for more and keeps all 7 bytes, while a bad one clears the buffer.
TEST(FrameCutter, LengthLimits) {
  struct Case {
    uint32_t length;
    FrameCutter::Cut::Kind kind;
  };
  for (const Case& c : std::vector<Case>{{0, FrameCutter::Cut::BadLength},
                                         {7, FrameCutter::Cut::BadLength},
                                         {8, FrameCutter::Cut::NeedMore},
                                         {0x4000000, FrameCutter::Cut::NeedMore},
                                         {0x4000001, FrameCutter::Cut::BadLength},
                                         {0xFFFFFFFF, FrameCutter::Cut::BadLength}}) {
    FrameCutter cutter;
    cutter.Append(Header(c.length));
    cutter.Append(std::vector<uint8_t>(3, 0));
    auto cut = cutter.Next();
    EXPECT_EQ(cut.kind, c.kind) << c.length;
    EXPECT_EQ(cutter.Pending(), c.kind == FrameCutter::Cut::BadLength ? 0u : 7u) << c.length;
  }
}

TEST(FrameCutter, CutsAcrossAppendsAndKeepsTheRest) {
  FrameCutter cutter;
  std::vector<uint8_t> stream;
  // Frame i has length 8 + i and 4 + i body bytes all equal to i, so the length counts the 4-byte
  // header.
  for (uint8_t i = 0; i < 50; ++i) {
    auto f = Header(8 + i);
    for (uint8_t k = 0; k < 4 + i; ++k) f.push_back(i);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  size_t got = 0;
  // Uneven pieces: every frame split somewhere, several joined in others.
  for (size_t at = 0, step = 1; at < stream.size(); at += step, step = step * 3 % 97 + 1) {
    // Steps run 1, 4, 13, 40, 24, 73 and on, since step * 3 % 97 + 1 stays between 1 and 97; the
    // last piece is cut to what remains.
    size_t n = std::min(step, stream.size() - at);
    cutter.Append(std::span<const uint8_t>(stream.data() + at, n));
    // Drains every complete frame after each append; NeedMore ends the inner loop until the next
    // piece arrives.
    for (auto c = cutter.Next(); c.kind == FrameCutter::Cut::Body; c = cutter.Next()) {
      ASSERT_EQ(c.length, 8 + got);
      ASSERT_EQ(c.body.size(), 4 + got);
      EXPECT_EQ(c.body[0], got);
      EXPECT_EQ(c.body[c.body.size() - 1], got);
      ++got;
    }
  }
  EXPECT_EQ(got, 50u);
  EXPECT_EQ(cutter.Pending(), 0u);
}

// Besides the struct's defaults, the free SettleDelay constant must equal settleDelay's default of
// 7 s.
TEST(Libusb0Timings, Defaults) {
  using namespace std::chrono_literals;
  screencapture::Libusb0Timings t;
  EXPECT_EQ(t.silentRetryPause, 3s);
  EXPECT_EQ(t.modeSwitchPause, 3s);
  EXPECT_EQ(t.pollInterval, 1s);
  EXPECT_EQ(t.pollLimit, 15s);
  EXPECT_EQ(t.settleDelay, 7s);
  EXPECT_EQ(screencapture::SettleDelay, 7s);
  EXPECT_EQ(t.claimRetryPause, 750ms);
  EXPECT_EQ(t.closeDoneWait, 2s);
  EXPECT_EQ(t.readerDoneWait, 1500ms);
  EXPECT_EQ(t.readTimeout, 1s);
  EXPECT_EQ(t.readErrorPause, 50ms);
  EXPECT_EQ(t.watchdogTick, 500ms);
  EXPECT_EQ(t.pingAfterIdle, 1s);
  EXPECT_EQ(t.probeAfterIdle, 2500ms);
  EXPECT_EQ(t.lostAfterIdle, 25s);
  EXPECT_EQ(t.controlTimeout, 1s);
  EXPECT_EQ(t.statusProbeTimeout, 400ms);
  EXPECT_EQ(t.writeTimeout, 3s);
  EXPECT_EQ(t.releaseWait, 3s);
}

}  // namespace
