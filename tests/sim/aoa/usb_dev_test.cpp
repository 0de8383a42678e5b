// The device I/O on the virtual bus: pipe choice, claim, abort and the codes that end a transfer.
#include <future>

#include "aoa/usb_dev.h"
#include "aoa_fixture.h"
#include "support/wait_until.h"

namespace aoatest {
namespace {

// Builds a device at bus 1 address 9 with one configuration whose interface carries the given
// endpoints as {address, attributes, max packet}.
fakeusb1::DeviceSpec WithEndpoints(std::vector<fakeusb1::EndpointSpec> eps) {
  fakeusb1::DeviceSpec s;
  s.vid = 0x18D1;
  s.pid = 0x2D00;
  s.bus = 1;
  s.addr = 9;
  s.normalConfigs = {{1, {{0, {{0, 0xFF, 0xFF, 0x00, eps}}}}}};
  return s;
}

class UsbDevTest : public AoaTest {};

TEST_F(UsbDevTest, FirstBulkPipesOfSettingZero) {
  // The interrupt endpoint 0x83 and the later pair 0x81/0x02 are passed over: the first bulk IN
  // (0x81) and first bulk OUT (0x01) are chosen.
  bus().Plug(WithEndpoints({{0x83, 0x03, 64}, {0x01, 0x02}, {0x81, 0x02}, {0x02, 0x02}}));
  auto [dev, err] = aoa::openWinUSB("1:9", fast_.accessory.device);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(dev->in(), 0x81);
  EXPECT_EQ(dev->out(), 0x01);
  // Opening claims interface 0 exactly once.
  EXPECT_EQ(Count("claim 0"), 1);
  dev->Close();
  // A second Close must be harmless; the bus then shows no handle left open.
  dev->Close();
  EXPECT_EQ(bus().OpenHandles(), 0);
}

TEST_F(UsbDevTest, NoBulkPairFailsAndLeavesNothingOpen) {
  bus().Plug(WithEndpoints({{0x81, 0x03, 64}, {0x02, 0x02}}));
  auto [dev, err] = aoa::openWinUSB("1:9:0", fast_.accessory.device);
  // With only an interrupt IN there is no bulk IN, reported as 0x0, and the failed open closes
  // what it had opened.
  EXPECT_EQ(err.Message(), "accessory interface has no bulk pipes (in 0x0 out 0x2)");
  EXPECT_EQ(bus().OpenHandles(), 0);
}

TEST_F(UsbDevTest, MissingDeviceOrPath) {
  EXPECT_TRUE(aoa::openWinUSB("1:9", fast_.accessory.device).err.Is(aoa::ErrNoDevice));
  // A path with an extra field is rejected as ErrNoDevice, like a device that is absent.
  EXPECT_TRUE(aoa::openWinUSBControl("1:9:0:extra", fast_.accessory.device).err.Is(aoa::ErrNoDevice));
}

TEST_F(UsbDevTest, AbortWakesAReadAndStaysInForce) {
  bus().Plug(WithEndpoints({{0x81, 0x02}, {0x01, 0x02}}));
  auto [dev, err] = aoa::openWinUSB("1:9", fast_.accessory.device);
  ASSERT_FALSE(err);
  std::vector<uint8_t> buf(64);
  auto blocked = std::async(std::launch::async, [&] { return dev->Read(buf); });
  // Waits until the read is pending on the bus, so the abort has to wake a transfer that is
  // already in flight.
  ASSERT_TRUE(testsupport::WaitUntil([] { return bus().TransfersInFlight() == 1; }));
  dev->Abort();
  ASSERT_EQ(blocked.wait_for(testsupport::kWaitLimit), std::future_status::ready);
  EXPECT_TRUE(blocked.get().err.Is(aoa::ErrAborted));
  // The abort stays in force: later reads and writes fail at once with ErrAborted.
  EXPECT_TRUE(dev->Read(buf).err.Is(aoa::ErrAborted)) << "a read after the abort does not wait";
  EXPECT_TRUE(dev->Write(buf).Is(aoa::ErrAborted));
}

TEST_F(UsbDevTest, UnplugEndsAReadWithNoDeviceAndAStalledWriteTimesOut) {
  auto d = bus().Plug(WithEndpoints({{0x81, 0x02}, {0x01, 0x02}}));
  d->stallOut = true;
  auto [dev, err] = aoa::openWinUSB("1:9", fast_.accessory.device);
  ASSERT_FALSE(err);
  std::vector<uint8_t> buf(64);
  // The stalled OUT endpoint makes the write run to its time-out rather than fail at once.
  EXPECT_TRUE(dev->Write(buf).Is(aoa::ErrTimeout));
  auto blocked = std::async(std::launch::async, [&] { return dev->Read(buf); });
  ASSERT_TRUE(testsupport::WaitUntil([] { return bus().TransfersInFlight() == 1; }));
  d->Unplug();
  // Unplugging wakes the pending read, which ends with ErrNoDevice.
  EXPECT_TRUE(blocked.get().err.Is(aoa::ErrNoDevice));
}

}  // namespace
}  // namespace aoatest
