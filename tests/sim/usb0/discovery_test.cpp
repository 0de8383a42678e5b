// Finding and describing iPhones on the virtual bus.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lu0/lu0.h"
#include "screencapture/discovery_libusb0.h"
#include "sim/fakeusb0/fake_usb0.h"

namespace {

using namespace screencapture;

// Each test starts from an empty virtual bus: SetUp clears it before lu0 is loaded, and
// ASSERT_FALSE expects Load to return no error.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeusb0::Clear();
    ASSERT_FALSE(lu0::Load());
  }
  // Options for an iPhone with the given serial. The product defaults to 0x12A8, which the
  // expected listing prints as 05ac:12a8; every other field keeps the DeviceOptions default.
  static fakeusb0::DeviceOptions Phone(const std::string& serial, uint16_t product = 0x12A8) {
    fakeusb0::DeviceOptions o;
    o.serial = serial;
    o.product = product;
    return o;
  }
  // Counts the recorded library calls with this function name since the bus was last cleared; each
  // comparison adds 0 or 1.
  static int Count(const std::string& fn) {
    int n = 0;
    for (auto& c : fakeusb0::Calls()) n += c.fn == fn;
    return n;
  }
};

TEST_F(DiscoveryTest, ListingShowsEveryAppleDevice) {
  // With nothing on the bus the description is the fixed hint text, not an empty string.
  EXPECT_EQ(DescribeLibusb0(), "No Apple device visible through libusb0. Is USB access granted? (corvane setup)");

  fakeusb0::AddDevice(Phone("AAA"));
  fakeusb0::AddDevice(Phone("BBB"))->SetCaptureMode(true);
  fakeusb0::DeviceOptions other = Phone("CCC", 0x8600);
  other.iphone = false;
  fakeusb0::AddDevice(other);
  fakeusb0::DeviceOptions notApple = Phone("DDD", 0x1234);
  notApple.vendor = 0x18D1;
  fakeusb0::AddDevice(notApple);
  // The fifth device refuses every open, so its line shows the open error in place of its
  // configurations.
  fakeusb0::AddDevice(Phone("EEE"))->FailOpens(-1);
  // The rescan returns all five devices in the order they were added. DDD gets no filename because
  // the description leaves it out: its vendor is not Apple.
  auto devs = lu0::Rescan();
  ASSERT_EQ(devs.size(), 5u);
  std::string a = devs[0].Filename, b = devs[1].Filename, c = devs[2].Filename, e = devs[4].Filename;

  // BBB was put into capture mode, so it reports config 5 and the QT interface. The others report
  // the configuration count of their mode.
  EXPECT_EQ(DescribeLibusb0(),
            "Apple 05ac:12a8 (" + a + ") serial=AAA active-config=4 configs=4\n"
            "Apple 05ac:12a8 (" + b + ") serial=BBB active-config=5 configs=5 QT(config 5 iface 2 in 0x86 out 0x05)\n"
            "Apple 05ac:8600 (" + c + ") serial=CCC active-config=1 configs=1\n"
            "Apple 05ac:12a8 (" + e + ") (cannot open: usb_open: could not open /dev/bus/usb/001/" + e +
                ": Permission denied)");
  // The open that fails for EEE yields no handle, so it is the one open without a matching close.
  EXPECT_EQ(Count("usb_open") - 1, Count("usb_close"));  // every handle that opened was closed
}

TEST_F(DiscoveryTest, FindAppleTakesTheFirstThatOpensOrTheAskedSerial) {
  fakeusb0::DeviceOptions other = Phone("OTHER", 0x8600);
  fakeusb0::AddDevice(other);
  fakeusb0::AddDevice(Phone("LOCKED"))->FailOpens(-1);
  fakeusb0::AddDevice(Phone(""));
  fakeusb0::AddDevice(Phone("WANTED"))->SetCaptureMode(true);

  // The bus lock is held for the whole test, so findApple runs under it and no rescan can replace
  // the records it walks.
  auto bus = lu0::LockBus();
  // An empty serial takes the first usable phone. OTHER is passed over and LOCKED cannot be
  // opened, so the pick is the phone whose serial is empty. It is in normal mode, so it has no QT
  // interface.
  auto any = findApple("");
  ASSERT_FALSE(any.err) << any.err.Message();
  EXPECT_EQ(any.value.serial, "");
  EXPECT_FALSE(any.value.hasQT);

  auto wanted = findApple("WANTED");
  ASSERT_FALSE(wanted.err) << wanted.err.Message();
  EXPECT_EQ(wanted.value.serial, "WANTED");
  EXPECT_TRUE(wanted.value.hasQT);
  EXPECT_EQ(wanted.value.qt.cfgValue, fakeusb0::kCaptureConfigValue);
  EXPECT_EQ(wanted.value.qt.iface, fakeusb0::kCaptureInterface);
  EXPECT_EQ(wanted.value.qt.epIn, fakeusb0::kCaptureEpIn);
  EXPECT_EQ(wanted.value.qt.epOut, fakeusb0::kCaptureEpOut);
  EXPECT_EQ(wanted.value.qt.maxPkt, 512);
  EXPECT_EQ(Count("usb_open") - 2, Count("usb_close"));  // the two locked attempts never opened

  // A serial that matches nothing gives the same not-visible error as an empty bus.
  auto missing = findApple("NOPE");
  EXPECT_EQ(missing.err.Message(), "the iPhone/iPad is not visible on USB right now (unplugged or restarting?)");
}

TEST_F(DiscoveryTest, ConnectedDeviceSkipsAnEmptySerial) {
  // Both lookups are falsy on an empty bus.
  EXPECT_FALSE(ConnectedDevice());
  EXPECT_FALSE(DevicePresent());
  // This first device has an empty serial and is skipped, so the iPad added after it is the one
  // reported, and DevicePresent returns its serial.
  fakeusb0::AddDevice(Phone("", 0x12AB));
  fakeusb0::DeviceOptions ipad = Phone("IPAD1", 0x12AB);
  ipad.name = "iPad";
  fakeusb0::AddDevice(ipad);
  auto d = ConnectedDevice();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (DeviceInfo{"iPad", "IPAD1", 0x12AB}));
  EXPECT_EQ(DevicePresent(), "IPAD1");
}

// Device records die with the next rescan: searches on several threads while
// the device keeps re-enumerating must never open a freed record.
TEST_F(DiscoveryTest, SearchesOnSeveralThreadsWhileTheDeviceReenumerates) {
  auto dev = fakeusb0::AddDevice(Phone("MOVING"));
  std::atomic<bool> done{false};
  std::atomic<int> found{0};
  // Each searcher makes 200 lookups. Some lookups can miss while the device is between modes, so
  // the test only requires that at least one succeeded.
  auto search = [&] {
    for (int i = 0; i < 200; ++i) found += ConnectedDevice().has_value();
  };
  // The flipper toggles capture mode for as long as the searchers run, which makes the virtual
  // device re-enumerate again and again.
  std::thread flipper([&] {
    for (bool on = true; !done; on = !on) dev->SetCaptureMode(on);
  });
  std::thread s1(search), s2(search);
  s1.join();
  s2.join();
  // done is set only after both searchers have joined, so the flipping covers every search.
  done = true;
  flipper.join();
  EXPECT_GT(found.load(), 0);
}

}  // namespace
