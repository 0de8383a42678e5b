/*
 * Drives device discovery, device opening and the switch into and out of the QuickTime
 * configuration against the fake bus of Usb1Test. Each test plugs fake devices and calls
 * FindIosDevice, OpenDevice, EnableQTConfig or DisableQTConfig with the fixture's fast timings. It
 * then checks the returned device or error text, the captured log lines and the bus's record of
 * calls. Most tests end by comparing open handles and contexts with the counts taken in SetUp, so
 * a path that leaves one open fails here.
 */
#include <gtest/gtest.h>

#include <future>

#include "screencapture/discovery_libusb1.h"
#include "screencapture/qt_config.h"
#include "screencapture/switches.h"
#include "usb1_fixture.h"
#include "support/wait_until.h"

namespace {

using namespace screencapture;
using usb1test::Usb1Test;

// An Apple device with a product id of an iPhone but no usbmux configuration.
fakeusb1::DeviceSpec NoMuxSpec() {
  auto s = fakeusb1::IphoneSpec("NOMUX");
  // Keeping only the first two normal configurations drops the usbmux one, which is index 4 on a
  // full spec. With no QuickTime configurations either, discovery must pass this device over.
  s.normalConfigs.resize(2);
  s.qtConfigs.clear();
  return s;
}

TEST_F(Usb1Test, FindsTheFirstValidDeviceOrTheOneWithTheSerial) {
  // The keyboard and the device without usbmux are plugged first, so a search with a blank serial
  // must skip both and take the next iPhone.
  bus().Plug(fakeusb1::KeyboardSpec());
  bus().Plug(NoMuxSpec());
  bus().Plug(fakeusb1::IphoneSpec());
  auto second = fakeusb1::IphoneSpec("SECOND");
  second.addr = 9;
  second.product = "iPad\n12:00:00.000 [FATAL] forged";  // a device's text reaches log lines
  bus().Plug(second);

  auto [first, err] = FindIosDevice("", fast);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(first.SerialNumber, fakeusb1::kIphoneSerial);
  EXPECT_EQ(first.ProductName, "iPhone");
  EXPECT_EQ(first.UsbMuxConfigIndex, 4);  // the last usbmux configuration found
  EXPECT_EQ(first.QTConfigIndex, -1);
  EXPECT_EQ(first.UsbInfo, "vid=05ac,pid=12a8,bus=1,addr=7");
  EXPECT_TRUE(log->Has(std::string("no usbSerial specified, using '") + fakeusb1::kIphoneSerial + "'"));

  auto bySerial = FindIosDevice("SECOND", fast);
  ASSERT_FALSE(bySerial.err);
  EXPECT_EQ(bySerial.value.UsbInfo, "vid=05ac,pid=12a8,bus=1,addr=9");
  // The newline in the product text comes back as '?', so a device's name cannot begin a log line
  // of its own.
  EXPECT_EQ(bySerial.value.ProductName, "iPad?12:00:00.000 [FATAL] forged");

  // A device that fails the usbmux check is not found even when it is named by its serial.
  EXPECT_EQ(FindIosDevice("NOMUX", fast).err.Message(), "device with usbSerial:'NOMUX' not found");
  EXPECT_EQ(bus().OpenHandles(), handlesBefore);
  EXPECT_EQ(bus().OpenContexts(), contextsBefore);
}

TEST_F(Usb1Test, NoDeviceAndUnopenableDevices) {
  // An empty bus gives an error rather than a default device.
  EXPECT_EQ(FindIosDevice("", fast).err.Message(), "no iOS devices are connected to this host");
  auto dev = bus().Plug(fakeusb1::IphoneSpec());
  dev->failOpen = true;
  auto r = FindIosDevice("", fast);
  EXPECT_NE(r.err.Message().find("Access denied"), std::string::npos) << r.err.Message();
  // With failOpen set and the fast timings, discovery tries the open six times and logs each
  // failure before it gives up.
  EXPECT_EQ(log->Count("opening iPhone failed (attempt "), 6);
  IosDevice wanted;
  wanted.SerialNumber = "X";
  UsbContext ctx = createContext().value;
  // rfind with position 0 checks only that the message starts with this text; whatever follows the
  // libusb error is left free.
  EXPECT_EQ(OpenDevice(ctx, wanted, fast).err.Message().rfind("unable to open device X: libusb: Access denied", 0), 0u);
}

TEST_F(Usb1Test, OpenDeviceNamesTheWantedDeviceWhenNoneMatches) {
  bus().Plug(fakeusb1::IphoneSpec());
  // Serial OTHER matches nothing that is plugged, so the error prints every field of the wanted
  // device, in this order.
  IosDevice wanted{"OTHER", "iPad", 3, -1, 0x05ac, 0x12ab, "vid=05ac,pid=12ab,bus=2,addr=4"};
  UsbContext ctx = createContext().value;
  EXPECT_EQ(OpenDevice(ctx, wanted, fast).err.Message(),
            "unable to find device: {SerialNumber:OTHER ProductName:iPad UsbMuxConfigIndex:3 QTConfigIndex:-1 "
            "VID:05ac PID:12ab UsbInfo:vid=05ac,pid=12ab,bus=2,addr=4}");
  ctx.Close();
  EXPECT_EQ(bus().OpenHandles(), handlesBefore);
}

// One unreadable serial fails the listing, and no device or context stays open.
TEST_F(Usb1Test, UnreadableSerialClosesEverything) {
  bus().Plug(fakeusb1::IphoneSpec("A"));
  auto bad = fakeusb1::IphoneSpec("B");
  bad.addr = 8;
  // Only the middle device's serial read fails, yet the whole search is expected to fail with that
  // pipe error while the handles of A and C are closed too.
  bus().Plug(bad)->failSerial = true;
  auto third = fakeusb1::IphoneSpec("C");
  third.addr = 9;
  bus().Plug(third);
  auto r = FindIosDevice("", fast);
  EXPECT_NE(r.err.Message().find("Pipe error"), std::string::npos) << r.err.Message();
  EXPECT_EQ(bus().OpenHandles(), handlesBefore);
  EXPECT_EQ(bus().OpenContexts(), contextsBefore);
}

TEST_F(Usb1Test, EnableSwitchesAcrossReEnumeration) {
  auto dev = bus().Plug(fakeusb1::IphoneSpec());
  // Away until a pass has found it away; passes enough to wait for that.
  dev->reenumerateDelay = std::chrono::hours(1);
  // This copy has enough passes that EnableQTConfig keeps waiting until ComeBack; fast stays
  // unchanged for the other calls.
  auto patient = fast;
  patient.enablePasses = 1000000;
  IosDevice d = FindIosDevice("", fast).value;
  ASSERT_FALSE(d.IsActivated());

  auto enabling = std::async(std::launch::async, [&] { return EnableQTConfig(d, patient); });
  // ComeBack is called only after a pass has logged the device as away, so the test follows the
  // path where the device re-appears.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return log->Has("waiting for device to re-appear ("); }));
  dev->ComeBack();
  auto [on, err] = enabling.get();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(on.QTConfigIndex, fakeusb1::kQtConfig);
  EXPECT_EQ(on.SerialNumber, d.SerialNumber);
  EXPECT_NE(on.UsbInfo, d.UsbInfo);  // a new address after re-enumeration
  EXPECT_TRUE(dev->QtMode());
  // Exactly one enable request is sent, with 2 as its last field; the disable requests below use
  // 0.
  EXPECT_EQ(Count("control 40 52 0 2 t=40"), 1);
  EXPECT_TRUE(log->Has(std::string("QuickTime config for ") + d.SerialNumber + " activated (config #5)"));

  // Already active: no request, the device as given.
  auto again = EnableQTConfig(on, fast);
  ASSERT_FALSE(again.err);
  EXPECT_EQ(again.value.UsbInfo, on.UsbInfo);
  // The count is still one, because an activated device skips the request.
  EXPECT_EQ(Count("control 40 52 0 2 t=40"), 1);
  EXPECT_TRUE(log->Has("because it already has an active QT config"));
  EXPECT_EQ(bus().OpenHandles(), handlesBefore);
  EXPECT_EQ(bus().OpenContexts(), contextsBefore);
}

// A device that never answers: the request ends on its time-out, all passes run, an error.
TEST_F(Usb1Test, EnableGivesUpOnASilentDevice) {
  auto dev = bus().Plug(fakeusb1::IphoneSpec());
  // silentControl makes the control request end on its time-out; enabling still runs every pass.
  dev->silentControl = true;
  IosDevice d = FindIosDevice("", fast).value;
  auto r = EnableQTConfig(d, fast);
  EXPECT_EQ(r.err.Message(), std::string("could not activate QuickTime config for ") + d.SerialNumber +
                                 " (device did not re-appear with the hidden config)");
  EXPECT_TRUE(log->Has("Failed sending control transfer for enabling hidden QT config."));
  // The fast timings give thirty passes, numbered from 0, so the last line reads 29.
  EXPECT_EQ(log->Count("device re-appeared but hidden config not visible yet ("), 30);
  EXPECT_TRUE(log->Has("not visible yet (29)"));
  EXPECT_EQ(bus().OpenHandles(), handlesBefore);
}

TEST_F(Usb1Test, DisableSendsTwentyRequestsEachFollowedByTheUsbmuxConfiguration) {
  auto dev = bus().Plug(fakeusb1::IphoneSpec());
  IosDevice d = FindIosDevice("", fast).value;
  IosDevice on = EnableQTConfig(d, fast).value;
  ASSERT_TRUE(on.IsActivated());
  // The call count is taken before the disable, so only the disable's own calls are compared
  // below.
  auto calls = bus().Calls().size();
  auto [off, err] = DisableQTConfig(on, fast);
  ASSERT_FALSE(err);
  EXPECT_EQ(off.QTConfigIndex, on.QTConfigIndex);  // as given
  auto all = bus().Calls();
  std::vector<std::string> seen(all.begin() + static_cast<long>(calls), all.end());
  std::vector<std::string> expected;
  // Twenty rounds, each a request with last field 0 followed by selecting configuration 4, the
  // usbmux one.
  for (int i = 0; i < 20; i++) {
    expected.push_back("control 40 52 0 0 t=40");
    expected.push_back("set_configuration 4");
  }
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(log->Has("Resetting device config (#20)"));
  EXPECT_EQ(bus().OpenHandles(), handlesBefore + 1);  // kept open on purpose

  // The device comes back without the screen-capture configuration.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return FindIosDevice("", fast).value.QTConfigIndex == -1; }));
  // Disabling a device that is already off returns without error and logs the skip.
  auto skip = DisableQTConfig(FindIosDevice("", fast).value, fast);
  EXPECT_FALSE(skip.err);
  EXPECT_TRUE(log->Has("because it is already deactivated"));
}

TEST_F(Usb1Test, ContextsGetTheLogLevelAndNeverAskForUsbDkHere) {
  // Level 4 reaches the first two contexts as set_option calls; once the level is 0, the third
  // context adds no level-4 call.
  SetLibusbLogLevel(4);
  SetUseUsbDk(true);
  { auto ctx = createContext(); }
  // UsbDkStatus stays 1 whether or not UsbDk was asked for, and none of these contexts sets a
  // usbdk option.
  EXPECT_EQ(UsbDkStatus(), 1);
  SetUseUsbDk(false);
  { auto ctx = createContext(); }
  EXPECT_EQ(UsbDkStatus(), 1);
  SetLibusbLogLevel(0);
  { auto ctx = createContext(); }
  SetUseUsbDk(true);
  EXPECT_EQ(Count("set_option log_level 4"), 2);
  EXPECT_EQ(Count("set_option usbdk"), 0);
}

}  // namespace
