// The walk over configuration descriptors and the device description's JSON.
#include <gtest/gtest.h>

#include "screencapture/apple_device.h"
#include "screencapture/device_info.h"
#include "screencapture/discovery_libusb0.h"

namespace {

using screencapture::parseQT;

// A configuration descriptor built piece by piece; the total length is filled in.
struct Config {
  std::vector<uint8_t> b;
  // Bytes of a configuration descriptor: length 9, type 2, a total length left 0 until Done, one
  // interface, the configuration value, no string, attributes 0x80, power 50.
  explicit Config(int value) : b{9, 2, 0, 0, 1, static_cast<uint8_t>(value), 0, 0x80, 50} {}
  // Appends a 9-byte interface descriptor (type 4) declaring two endpoints, with protocol and
  // string index 0; that count stays 2 whatever Ep calls follow.
  Config& Iface(int number, int alt, int cls, int sub) {
    b.insert(b.end(), {9, 4, static_cast<uint8_t>(number), static_cast<uint8_t>(alt), 2, static_cast<uint8_t>(cls),
                       static_cast<uint8_t>(sub), 0, 0});
    return *this;
  }
  // Appends a 7-byte endpoint descriptor (type 5) with the packet size little-endian, so 1024 is
  // stored as 0x00, 0x04, and interval 0.
  Config& Ep(int address, int attributes, int maxPacket) {
    b.insert(b.end(), {7, 5, static_cast<uint8_t>(address), static_cast<uint8_t>(attributes),
                       static_cast<uint8_t>(maxPacket & 0xFF), static_cast<uint8_t>(maxPacket >> 8), 0});
    return *this;
  }
  // Appends bytes unchecked, for descriptors that are short or claim a length past the end.
  Config& Raw(std::vector<uint8_t> bytes) {
    b.insert(b.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // Writes the little-endian total length into bytes 2 and 3; for the usual case 9 + 9 + 7 + 9 + 7
  // + 7 gives 48, so 48 and 0.
  std::vector<uint8_t> Done() {
    b[2] = static_cast<uint8_t>(b.size());
    b[3] = static_cast<uint8_t>(b.size() >> 8);
    return b;
  }
};

// Transfer-type values of an endpoint's attributes byte.
constexpr int kBulk = 2, kInterrupt = 3;

// What parseQT is expected to pick: configuration value, interface, alternate setting, IN and OUT
// endpoint addresses and packet size.
struct Want {
  int cfgValue, iface, alt, epIn, epOut, maxPkt;
};

TEST(ParseQT, Table) {
  struct Case {
    std::string name;
    std::vector<uint8_t> config;
    std::optional<Want> want;
  };
  // Interface 0 has class 6 and is passed over; interface 2, class 0xFF subclass 0x2A, supplies IN
  // 0x86 and OUT 0x05.
  std::vector<uint8_t> usual =
      Config(5).Iface(0, 0, 6, 1).Ep(0x81, kBulk, 512).Iface(2, 0, 0xFF, 0x2A).Ep(0x86, kBulk, 512).Ep(0x05, kBulk, 512).Done();
  // The cases show the rules: a pair with a larger packet size replaces the one held while an
  // equal one does not, the reported interface and alternate may come from a later matching
  // interface whose endpoints were not taken, interrupt endpoints count for nothing, the packet
  // size is taken unmasked, and a truncated descriptor or a bLength below 2 ends the walk.
  std::vector<Case> cases = {
      {"usual", usual, Want{5, 2, 0, 0x86, 0x05, 512}},
      {"larger packets win",
       Config(5).Iface(2, 0, 0xFF, 0x2A).Ep(0x85, kBulk, 512).Ep(0x04, kBulk, 512)
           .Iface(2, 1, 0xFF, 0x2A).Ep(0x86, kBulk, 1024).Ep(0x05, kBulk, 1024).Done(),
       Want{5, 2, 1, 0x86, 0x05, 1024}},
      {"larger first stays, interface of the last",
       Config(5).Iface(2, 0, 0xFF, 0x2A).Ep(0x86, kBulk, 1024).Ep(0x05, kBulk, 1024)
           .Iface(3, 1, 0xFF, 0x2A).Ep(0x87, kBulk, 512).Ep(0x06, kBulk, 512).Done(),
       Want{5, 3, 1, 0x86, 0x05, 1024}},
      {"equal packets keep the first",
       Config(6).Iface(2, 0, 0xFF, 0x2A).Ep(0x85, kBulk, 512).Ep(0x04, kBulk, 512)
           .Iface(2, 1, 0xFF, 0x2A).Ep(0x86, kBulk, 512).Ep(0x05, kBulk, 512).Done(),
       Want{6, 2, 1, 0x85, 0x04, 512}},
      {"only an IN endpoint", Config(5).Iface(2, 0, 0xFF, 0x2A).Ep(0x86, kBulk, 512).Done(), std::nullopt},
      {"interrupt endpoints ignored",
       Config(5).Iface(2, 0, 0xFF, 0x2A).Ep(0x86, kBulk, 512).Ep(0x87, kInterrupt, 1024).Ep(0x05, kInterrupt, 64).Done(),
       std::nullopt},
      {"interrupt packet size not counted",
       Config(5).Iface(2, 0, 0xFF, 0x2A).Ep(0x86, kBulk, 512).Ep(0x87, kInterrupt, 1024).Ep(0x05, kBulk, 512).Done(),
       Want{5, 2, 0, 0x86, 0x05, 512}},
      {"packet size is not masked",
       Config(5).Iface(2, 0, 0xFF, 0x2A).Ep(0x86, kBulk, 0x1400).Ep(0x05, kBulk, 512).Done(),
       Want{5, 2, 0, 0x86, 0x05, 0x1400}},
      {"endpoints of another interface",
       Config(5).Iface(2, 0, 0xFF, 0x2A).Iface(3, 0, 0xFF, 0xFE).Ep(0x86, kBulk, 512).Ep(0x05, kBulk, 512).Done(),
       std::nullopt},
      {"other subclass", Config(5).Iface(2, 0, 0xFF, 0x2B).Ep(0x86, kBulk, 512).Ep(0x05, kBulk, 512).Done(), std::nullopt},
      {"shorter than 9 bytes", {9, 2, 9, 0, 1, 5, 0, 0}, std::nullopt},
      {"cut inside an endpoint",
       std::vector<uint8_t>(usual.begin(), usual.end() - 3), std::nullopt},
      {"walk ends at a descriptor past the end",
       Config(5).Iface(2, 0, 0xFF, 0x2A).Ep(0x86, kBulk, 512).Ep(0x05, kBulk, 512).Raw({40, 5, 0x87, 2, 0, 8}).Done(),
       Want{5, 2, 0, 0x86, 0x05, 512}},
      {"bLength below 2 ends the walk",
       Config(5).Iface(2, 0, 0xFF, 0x2A).Ep(0x86, kBulk, 512).Raw({1, 5}).Ep(0x05, kBulk, 512).Done(), std::nullopt},
      // Too short to hold the fields read: passed over, the candidate stays open.
      {"short interface descriptor passed over",
       Config(5).Iface(2, 0, 0xFF, 0x2A).Ep(0x86, kBulk, 512).Raw({5, 4, 3, 0, 1}).Ep(0x05, kBulk, 512).Done(),
       Want{5, 2, 0, 0x86, 0x05, 512}},
      {"short endpoint descriptor passed over",
       Config(5).Iface(2, 0, 0xFF, 0x2A).Ep(0x86, kBulk, 512).Raw({5, 5, 0x05, 2, 0}).Done(), std::nullopt},
  };
  // ASSERT stops the test at the first case whose presence differs; a case expecting nothing skips
  // the field checks.
  for (const auto& c : cases) {
    auto got = parseQT(c.config);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->cfgValue, c.want->cfgValue) << c.name;
    EXPECT_EQ(got->iface, c.want->iface) << c.name;
    EXPECT_EQ(got->alt, c.want->alt) << c.name;
    EXPECT_EQ(got->epIn, c.want->epIn) << c.name;
    EXPECT_EQ(got->epOut, c.want->epOut) << c.name;
    EXPECT_EQ(got->maxPkt, c.want->maxPkt) << c.name;
  }
}

// Vendor 0x05AC with products 0x12A8 or 0x1200 passes; product 0x8600, or vendor 0x05AD, does not.
TEST(AppleDevice, OnlyTheIphoneFamilyPasses) {
  EXPECT_TRUE(screencapture::IsAppleIosDesc(0x05AC, 0x12A8));
  EXPECT_TRUE(screencapture::IsAppleIosDesc(0x05AC, 0x1200));
  EXPECT_FALSE(screencapture::IsAppleIosDesc(0x05AC, 0x8600));
  EXPECT_FALSE(screencapture::IsAppleIosDesc(0x05AD, 0x12A8));
}

TEST(DeviceInfo, JsonKeysAndEscaping) {
  EXPECT_EQ(screencapture::ToJson({"iPhone", "abc123", 0x12A8}), R"({"name":"iPhone","serial":"abc123","pid":4776})");
  EXPECT_EQ(screencapture::ToJson({"a\"b\\c\n", "", 0}), R"({"name":"a\"b\\c\u000a","serial":"","pid":0})");
  // Text that is not UTF-8 still gives a valid document; valid UTF-8 passes as it is.
  EXPECT_EQ(screencapture::ToJson({"x\xff\xc3", "\xd8\xa2", 1}), "{\"name\":\"x\\ufffd\\ufffd\",\"serial\":\"\xd8\xa2\",\"pid\":1}");
}

}  // namespace
