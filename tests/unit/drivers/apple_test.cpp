/*
 * Tests the Apple device helpers in two ways. Pure functions (the ID pattern, instance listing,
 * driver state and foreign drivers) run over hand-built aoa::pnpDev lists. The whole-tree entry
 * points run after aoa::SetUsbTree points them at a fake sysfs written into a temp folder. Each
 * tree test resets the tree with SetUsbTree({}) when it ends, or in TearDown for the AppleRepair
 * fixture, so later tests see no leftover devices. The repair tests pass 1 ms timings so the waits
 * between steps cost nothing, and they read the captured log with its time and tag cut off.
 */
#include <gtest/gtest.h>

#include "aoa/apple_drivers.h"
#include "app/drivers/apple_instances.h"
#include "drivers_fixture.h"
#include "support/sysfs_tree.h"

namespace {

// Builds a node the way the device list holds it: VID, PID and MI are parsed from the ID string,
// so a case only writes the ID and, where the driver state matters, the service name.
aoa::pnpDev Node(const std::string& id, const std::string& service = "") {
  aoa::pnpDev n;
  n.ID = id;
  n.Service = service;
  auto v = aoa::parseVidPid(id);
  n.VID = v.vid;
  n.PID = v.pid;
  n.MI = v.mi;
  return n;
}

// Each case pairs an ID with whether it must count as a whole Apple instance. Letter case is
// ignored, a PID of 1392 or one holding a non-hex letter is rejected, and an MI_ interface ID
// fails. The serial must be non-empty and must be the whole remainder, so a sysfs name like 1-2.3,
// an embedded space or a leading X before USB all fail.
TEST(AppleInstances, PatternMatchesWholeIDsOnly) {
  const std::pair<std::string, bool> cases[] = {
      {"USB\\VID_05AC&PID_12A8\\00008030001E3C2A1E80002E", true},
      {"usb\\vid_05ac&pid_12a8\\00008030001e3c2a1e80002e", true},
      {"USB\\VID_05AC&PID_12ab\\X", true},
      {"USB\\VID_05AC&PID_12A8&MI_00\\7&1D2C3B4A&0&0000", false},
      {"USB\\VID_05AC&PID_1392\\X", false},
      {"USB\\VID_05AC&PID_12A8\\", false},
      {"USB\\VID_05AC&PID_12A8\\1-2.3", false},     // a sysfs name is no Apple serial
      {"USB\\VID_05AC&PID_12A8\\ABC DEF", false},   // the whole ID, not a part of it
      {"XUSB\\VID_05AC&PID_12A8\\ABC", false},
      {"USB\\VID_05AC&PID_12G8\\ABC", false},
  };
  // The ID is streamed into the failure message so a failing case names itself.
  for (const auto& [id, match] : cases) EXPECT_EQ(app::appleInstancePattern(id), match) << id;
}

// The two 12A8 IDs differ only in letter case, and the result keeps the first, lowercase one. It
// also drops the MI_00 interface node and the 18D1 device, and keeps the order of appearance.
TEST(AppleInstances, WholeDevicesFirstOfEqualIDs) {
  std::vector<aoa::pnpDev> nodes = {
      Node("USB\\VID_05AC&PID_12A8\\abc123"),
      Node("USB\\VID_05AC&PID_12A8&MI_00\\2-2:1.0"),
      Node("USB\\VID_18D1&PID_4EE7\\PX7A"),
      Node("USB\\VID_05AC&PID_12A8\\ABC123"),
      Node("USB\\VID_05AC&PID_12AB\\DEF456"),
  };
  EXPECT_EQ(app::appleInstances(nodes),
            (std::vector<std::string>{"USB\\VID_05AC&PID_12A8\\abc123", "USB\\VID_05AC&PID_12AB\\DEF456"}));
}

// With no nodes, or no 05AC whole node, the state is empty; a whole node with an empty service is
// empty too. libusbK or UsbDk on the whole node is "foreign" even when an interface has usbaapl64.
// WpdMtp alone is "missing" but becomes "ok" once an interface carries netaapl64. usbccgp,
// usbaapl64, usb-storage and the program's own rule service give "ok".
TEST(AppleDrivers, StateTable) {
  const std::string whole = "USB\\VID_05AC&PID_12A8\\ABC";
  const std::string iface = "USB\\VID_05AC&PID_12A8&MI_01\\2-2:1.1";
  struct Case {
    std::vector<aoa::pnpDev> nodes;
    std::string state;
  };
  const Case cases[] = {
      {{}, ""},
      {{Node("USB\\VID_18D1&PID_4EE7\\PX7A", "usbccgp")}, ""},
      {{Node(whole, "usbccgp"), Node(iface, "usbfs")}, "ok"},
      {{Node(whole, std::string(aoa::kRuleService))}, "ok"},  // this program's rule
      {{Node(whole, "usbaapl64"), Node(iface, "WUDFWpdMtp")}, "ok"},
      {{Node(whole, "libusbK"), Node(iface, "usbaapl64")}, "foreign"},
      {{Node(whole, "UsbDk")}, "foreign"},
      {{Node(whole, "WpdMtp")}, "missing"},
      {{Node(whole, "WpdMtp"), Node(iface, "netaapl64")}, "ok"},
      {{Node(whole, "usb-storage")}, "ok"},
      {{Node(whole, "")}, ""},           // a whole device with no driver at all
      {{Node(iface, "libusb0")}, ""},   // no whole device: nothing to judge by
  };
  for (const auto& c : cases) {
    std::string ids;
    // Lists every node as ID=service so a failing case shows its input.
    for (const auto& n : c.nodes) ids += n.ID + "=" + n.Service + " ";
    EXPECT_EQ(aoa::appleDriverState(c.nodes), c.state) << ids;
  }
}

// Only 05AC nodes with a foreign service are listed, as ID||service with the service lowercased
// (LIBUSB0 becomes libusb0). usbfs on an interface and libusb0 on the 18D1 device are left out.
TEST(AppleDrivers, ForeignEntries) {
  std::vector<aoa::pnpDev> nodes = {
      Node("USB\\VID_05AC&PID_12A8\\ABC", "libusbK"),
      Node("USB\\VID_05AC&PID_12A8&MI_00\\2-2:1.0", "LIBUSB0"),
      Node("USB\\VID_05AC&PID_12A8&MI_01\\2-2:1.1", "usbfs"),
      Node("USB\\VID_18D1&PID_4EE7\\PX7A", "libusb0"),
  };
  EXPECT_EQ(aoa::foreignAppleDrivers(nodes),
            (std::vector<std::string>{"USB\\VID_05AC&PID_12A8\\ABC||libusbk",
                                      "USB\\VID_05AC&PID_12A8&MI_00\\2-2:1.0||libusb0"}));
}

// Over a device tree: the report names each node's kernel driver, the state
// is "ok", and neither repair nor restore has anything to do.
TEST(AppleDrivers, OnTheDeviceTree) {
  testsupport::TempDir dir;
  aoa::UsbTree tree{(dir / "sys").string(), (dir / "rules").string(), (dir / "dev").string()};
  driverstest::fs::create_directories(tree.rules);
  // The last field of an interface is the driver bound to it: interface 1 is bound to usbfs, which
  // the report below shows as kernel="usbfs".
  testsupport::WriteSysfsDevice(tree.sysfs, {"2-2", 0x05AC, 0x12A8, "00008030001A", "iPhone", 0, 0, 0, 10,
                                             {{0, 0x06, 0x01, 0x01, "PTP", ""}, {1, 0xFF, 0xFE, 0x02, "", "usbfs"}}});
  aoa::SetUsbTree(tree);
  EXPECT_EQ(aoa::AppleDriverState(), "ok");
  EXPECT_TRUE(aoa::ForeignAppleDrivers().empty());
  EXPECT_FALSE(aoa::RepairAppleDrivers({}));
  EXPECT_EQ(aoa::RestoreAppleDriver({}), "ok");
  auto report = aoa::DriverReport(screencapture::kAppleVendorId, tree);
  // Three lines: the whole device first, then one per interface, since report[2] carries interface
  // 1's usbfs binding.
  ASSERT_EQ(report.size(), 3u);
  // rfind from position 0 can only match at the start, so this is a prefix test; the whole device
  // reads service usbccgp although no interface was given that name.
  EXPECT_EQ(report[0].rfind("USB\\VID_05AC&PID_12A8\\00008030001A [iPhone] class=\"USB\" service=\"usbccgp\"", 0), 0u)
      << report[0];
  EXPECT_NE(report[2].find("service=\"usbfs\" mfg=\"\" upper=[] lower=[] kernel=\"usbfs\""), std::string::npos)
      << report[2];
  // Reset so later tests do not read this temporary tree.
  aoa::SetUsbTree({});
}

}  // namespace

namespace {

// Over a device tree: two Apple devices and a phone. The libusb0 binding
// opens none of them here (no device files), so an Apple device lacks its filter.
TEST(AppleInstances, FromTheDeviceTree) {
  testsupport::TempDir dir;
  aoa::UsbTree tree{(dir / "sys").string(), (dir / "rules").string(), (dir / "dev").string()};
  driverstest::fs::create_directories(tree.rules);
  aoa::SetUsbTree(tree);
  // With the tree still empty there is no Apple device, so none can lack its filter.
  EXPECT_FALSE(app::appleWithoutFilter());

  testsupport::SysfsInterface ptp{0, 0x06, 0x01, 0x01, "PTP", ""};
  testsupport::SysfsInterface mux{1, 0xFF, 0xFE, 0x02, "", ""};
  testsupport::WriteSysfsDevice(tree.sysfs, {"2-2", 0x05AC, 0x12A8, "00008030001A", "iPhone", 0, 0, 0, 10, {ptp, mux}});
  // std::nullopt leaves the iPad without a serial.
  testsupport::WriteSysfsDevice(tree.sysfs, {"2-3", 0x05AC, 0x12AB, std::nullopt, "iPad", 0, 0, 0, 11, {ptp, mux}});
  // The 18D1 device must not appear among the Apple instances.
  testsupport::WriteSysfsDevice(tree.sysfs, {"2-4", 0x18D1, 0x4EE7, "PX7A", "Pixel", 0, 0, 0, 12, {ptp}});
  auto [ids, err] = app::connectedAppleInstances();
  EXPECT_FALSE(err);
  // The iPad without a serial is named by its sysfs folder, which the pattern does not take.
  EXPECT_EQ(ids, (std::vector<std::string>{"USB\\VID_05AC&PID_12A8\\00008030001A"}));
  // Now the iPhone is present and nothing opens it, so it lacks its filter.
  EXPECT_TRUE(app::appleWithoutFilter());
  aoa::SetUsbTree({});
}

// The defaults are 6 s after a repair and 5 s after each step; the AppleRepair fixture overrides
// both with 1 ms.
TEST(AppleDriverTimings, Defaults) {
  aoa::AppleDriverTimings t;
  EXPECT_EQ(t.afterRepair, std::chrono::milliseconds(6000));
  EXPECT_EQ(t.afterStep, std::chrono::milliseconds(5000));
}

}  // namespace

namespace {

// An Apple device served whole by one kernel driver: its name stands where the
// state rules look for a service.
class AppleRepair : public ::testing::Test {
 protected:
  // Writes one iPhone at 2-2 whose only interface is bound to the given driver, then points the
  // aoa functions at this tree.
  void Plug(const std::string& driver) {
    aoa::UsbTree tree{(dir / "sys").string(), (dir / "rules").string(), (dir / "dev").string()};
    driverstest::fs::create_directories(tree.rules);
    testsupport::WriteSysfsDevice(tree.sysfs,
                                  {"2-2", 0x05AC, 0x12A8, "ABC", "iPhone", 0, 0, 0, 10, {{0, 0x06, 0x01, 0x01, "", driver}}});
    aoa::SetUsbTree(tree);
  }
  void TearDown() override { aoa::SetUsbTree({}); }
  // The log's messages without their time and tag.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    // Keeps the text after the first "] ", so "12:00:00.000 [INFO] x" becomes "x".
    for (const auto& line : log.Lines()) out.push_back(line.substr(line.find("] ") + 2));
    return out;
  }

  testsupport::TempDir dir;
  testsupport::LogCapture log;
  // First field afterRepair, second afterStep, both 1 ms so restore and repair do not sleep for
  // seconds.
  aoa::AppleDriverTimings fast{std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
};

// WpdMtp alone is "missing", and each download or install step here reports not available, so
// every state check along the way still reads "missing".
TEST_F(AppleRepair, RestoreRunsItsStepsInOrderAndReportsThemUnavailable) {
  Plug("WpdMtp");
  EXPECT_EQ(aoa::RestoreAppleDriver(fast), "missing");
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{
                "the iPhone has no USB access for screen capture: repairing it",
                "Apple's drivers are not needed on Linux: the iPhone is reached through the udev rules of 'corvane setup'",
                "Apple driver state: \"missing\"",
                "Apple driver state: \"missing\"",
                "downloading Apple's drivers: err=not available on this platform ",
                "Apple driver state: \"missing\"",
            }));
}

// libusbK on the whole node makes the state foreign, so the repair runs; its remove and rescan
// steps fail as unavailable, yet RepairAppleDrivers returns true. m[4] shows the device after the
// repair still on libusbK, with class WPD.
TEST_F(AppleRepair, ForeignDriverIsReportedAndTheRepairRuns) {
  Plug("libusbK");
  EXPECT_TRUE(aoa::RepairAppleDrivers(fast));
  auto m = Messages();
  ASSERT_GE(m.size(), 5u);
  EXPECT_EQ(m[0], "the iPhone's kernel driver was replaced by another program (libusbk, ): repairing its USB access");
  EXPECT_EQ(m[1], "removing the other program's driver: err=not available on this platform ");
  EXPECT_EQ(m[3], "scanning for devices again: err=not available on this platform ");
  EXPECT_EQ(m[4].rfind("after repair: USB\\VID_05AC&PID_12A8\\ABC [iPhone] class=\"WPD\" service=\"libusbK\"", 0),
            0u)
      << m[4];
}

}  // namespace
