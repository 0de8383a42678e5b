/*
 * Tests the device helpers as pure functions and plain fields: the display form of a USB serial,
 * the one-line text of an IosDevice, the sorting of USB configurations by interface class and
 * subclass, and the default libusb timings. No device is opened.
 */
#include <gtest/gtest.h>

#include "screencapture/discovery_libusb1.h"
#include "screencapture/ios_device.h"

namespace {

using namespace screencapture;

// A 24-character serial gets a dash after its eighth character once NUL bytes at either end are
// dropped. Serials of other lengths, such as 40 or 23 characters, pass unchanged.
TEST(IosDevice, SerialInDisplayForm) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"00008030001A0C123456789E", "00008030-001A0C123456789E"},
      {std::string("00008030001A0C123456789E\0\0", 26), "00008030-001A0C123456789E"},
      {std::string("\0" "00008030001A0C123456789E", 25), "00008030-001A0C123456789E"},
      {"0123456789abcdef0123456789abcdef01234567", "0123456789abcdef0123456789abcdef01234567"},
      {"00008030001A0C123456789", "00008030001A0C123456789"},
      {std::string("\0\0", 2), ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Correct24CharacterSerial(c.in), c.out) << c.in;
}

TEST(IosDevice, Text) {
  IosDevice d{"SER", "iPhone", 4, -1, 0x05ac, 0x12a8, FormatUsbInfo(0x05ac, 0x12a8, 1, 7)};
  EXPECT_EQ(d.String(), "'iPhone'  vid=05ac,pid=12a8,bus=1,addr=7 serial: SER, qt_mode:false");
  // Setting QTConfigIndex alone turns IsActivated on and flips qt_mode in the text.
  d.QTConfigIndex = 5;
  EXPECT_TRUE(d.IsActivated());
  EXPECT_EQ(d.String(), "'iPhone'  vid=05ac,pid=12a8,bus=1,addr=7 serial: SER, qt_mode:true");
}

// Builds a configuration with one interface per pair, numbered from 0, each holding a single
// setting with the given class and subclass.
UsbConfigInfo Config(int value, std::vector<std::pair<int, int>> classSub) {
  UsbConfigInfo c{value, {}};
  int n = 0;
  for (auto [cls, sub] : classSub) c.interfaces.push_back({n, {{n, 0, cls, sub, 0, {}}}}), n++;
  return c;
}

TEST(IosDevice, ConfigurationKinds) {
  UsbDeviceInfo info;
  info.vid = 0x05ac;
  info.pid = 0x12a8;
  info.configs = {Config(1, {{6, 1}}), Config(3, {{6, 1}, {0xFF, 0xFE}}), Config(4, {{0xFF, 0xFE}, {2, 6}}),
                  Config(5, {{0xFF, 0xFE}, {0xFF, 0x2A}})};
  EXPECT_EQ(findConfigurations(info), std::make_pair(4, 5));  // a config with both kinds is screen capture only
  EXPECT_TRUE(isValidIosDevice(info));
  EXPECT_EQ(findInterfaceForSubclass(info.configs[3], 0x2A), 1);
  EXPECT_EQ(findInterfaceForSubclass(info.configs[0], 0x2A), -1);
  // The vendor class matters, not only the subclass.
  EXPECT_EQ(findInterfaceForSubclass(Config(1, {{0x0A, 0xFE}}), 0xFE), -1);

  // Dropping the last three configurations leaves only value 1, which has neither kind, so both
  // lookups give -1.
  info.configs.pop_back();
  info.configs.erase(info.configs.begin() + 1, info.configs.end());
  EXPECT_EQ(findConfigurations(info), std::make_pair(-1, -1));
  EXPECT_FALSE(isValidIosDevice(info));
  // A configuration of the right kind is still refused once the pid changes.
  info.configs = {Config(3, {{0xFF, 0xFE}})};
  info.pid = 0x0250;
  EXPECT_FALSE(isValidIosDevice(info));
}

TEST(IosDevice, TimingDefaults) {
  Libusb1Timings t;
  EXPECT_EQ(t.retryStep, std::chrono::milliseconds(500));
  EXPECT_EQ(t.enablePause, std::chrono::milliseconds(500));
  EXPECT_EQ(t.controlTimeout, std::chrono::milliseconds(1000));
  EXPECT_EQ(t.enablePasses, 30);
}

}  // namespace
