#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "aoa/driver_setup.h"
#include "aoa/install_winusb.h"
#include "drivers_fixture.h"
#include "platform/device_access.h"
#include "platform/process_info.h"
#include "support/namespaces.h"
#include "support/run_process.h"
#include "support/sysfs_tree.h"
#include "support/usb_device_files.h"

namespace {

using namespace std::chrono_literals;
using testsupport::SysfsDevice;
using testsupport::SysfsInterface;

SysfsInterface Mtp(int n) { return {n, 0x06, 0x01, 0x01, "MTP", ""}; }
SysfsInterface Adb(int n) { return {n, 0xFF, 0x42, 0x01, "ADB Interface", "usbfs"}; }

const SysfsDevice kPixel{"1-2", 0x18D1, 0x4EE7, "PX7A", "Pixel 7", 0, 0, 0, 5, {Mtp(0), Adb(1)}};
// A single-function phone with no kernel driver bound: "no driver" in the tree.
const SysfsDevice kBarePhone{"1-3", 0x2717, 0xFF48, "MI9", "Mi Phone", 0, 0, 0, 6, {Mtp(0)}};
// The Pixel after the accessory handshake: accessory with the debug bridge.
const SysfsDevice kAccessory{"1-2", 0x18D1, 0x2D01, "PX7A", "Android", 0, 0, 0, 7,
                             {{0, 0xFF, 0xFF, 0x00, "", ""}, Adb(1)}};

constexpr const char* kAsRoot = "CORVANE_TEST_SETUP_AS_ROOT";

// A device tree in a folder: sysfs, rules and device files that only a rule
// opens; udevadm records its calls.
class AndroidSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    tree = {(dir / "sys").string(), (dir / "rules").string(), (dir / "dev").string()};
    driverstest::fs::create_directories(tree.sysfs);
    driverstest::fs::create_directories(tree.rules);
    testsupport::WriteUdevadm(dir / "udevadm", dir / "udevadm.log", tree.devices);
    deps.enumerate = [this] { return aoa::enumUSB(tree); };
    deps.installWinUSB = [this](const std::string& id) {
      return aoa::InstallWinUSB(id, tree, (dir / "udevadm").string());
    };
    deps.switchToAccessory = [this] {
      switches++;
      return util::Result<int>{0, util::Error("android: no phone found")};
    };
    deps.sleep = [this](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      std::this_thread::sleep_for(d);
    };
    deps.timings = {.switchTries = 10, .switchPause = 1ms, .accessoryWait = 300ms, .scanInterval = 10ms};
  }
  // The device and its device file, as the kernel would make them.
  void Plug(const SysfsDevice& d) {
    testsupport::WriteSysfsDevice(tree.sysfs, d);
    testsupport::WriteUsbDeviceFile(tree.devices, std::stoi(d.name.substr(0, 1)), d.devnum);
  }
  aoa::FilterInstaller Filter() {
    return [this](const std::string& id) {
      filtered.push_back(id);
      return util::Error();
    };
  }
  std::vector<std::string> Rules() {
    std::vector<std::string> names;
    for (const auto& e : driverstest::fs::directory_iterator(tree.rules)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  testsupport::TempDir dir;
  aoa::UsbTree tree;
  aoa::SetupDeps deps;
  int switches = 0;
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::string> filtered;
  testsupport::LogCapture log;
};

TEST_F(AndroidSetup, NothingConnectedReturnsAtOnce) {
  auto [seen, err] = aoa::Setup(Filter(), deps);
  EXPECT_FALSE(seen);
  EXPECT_FALSE(err);
  EXPECT_EQ(log.Text(), "");
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(switches, 0);
}

// A phone with WinUSB already gets nothing; after its switch the accessory
// node gets a rule covering every accessory product of its serial, once.
TEST_F(AndroidSetup, WinUSBPhoneIsSwitchedAndItsAccessoryGetsARule) {
  Plug(kPixel);
  testsupport::WriteFile(dir / "rules" / "70-corvane-18d1-4ee7-PX7A.rules", "");
  deps.switchToAccessory = [this] {
    if (++switches < 3) return util::Result<int>{0, util::Error("android: no phone found")};
    Plug(kAccessory);
    return util::Result<int>{1, {}};
  };
  auto [seen, err] = aoa::Setup(Filter(), deps);
  EXPECT_TRUE(seen);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(switches, 3);
  EXPECT_TRUE(filtered.empty());
  EXPECT_TRUE(driverstest::Has(log, 
      "android: USB\\VID_18D1&PID_4EE7\\PX7A is already reachable over USB (USB debugging): no rule needed"));
  EXPECT_TRUE(driverstest::Has(log, "android: phone USB\\VID_18D1&PID_4EE7\\PX7A [Pixel 7] class=\"USB\" "
                                "driver=\"udev rule\" compat=[USB\\DevClass_00&SubClass_00&Prot_00"));
  EXPECT_TRUE(driverstest::Has(log, "android:   interface USB\\VID_18D1&PID_4EE7&MI_01\\1-2:1.1 [ADB Interface]"));
  EXPECT_TRUE(driverstest::Has(log, "android: installing the USB access rule (udev) of USB\\VID_18D1&PID_2D01&MI_00\\1-2:1.0"));
  EXPECT_TRUE(driverstest::Has(log, "USB access rule installed on USB\\VID_18D1&PID_2D01&MI_00\\1-2:1.0"));
  EXPECT_EQ(Rules(), (std::vector<std::string>{"70-corvane-18d1-2d01-PX7A.rules", "70-corvane-18d1-4ee7-PX7A.rules"}));
  EXPECT_NE(testsupport::ReadFile(dir / "rules" / "70-corvane-18d1-2d01-PX7A.rules")
                .find("ATTR{idProduct}==\"2d0[0-5]\", ATTR{serial}==\"PX7A\""),
            std::string::npos);
  EXPECT_EQ(testsupport::ReadFile(dir / "udevadm.log"),
            "control --reload\ntrigger --action=add " + (dir / "sys" / "1-2").string() + "\n");
}

// A whole device without a driver gets WinUSB; a phone with a service gets
// the filter. A phone that never switches leaves ten tries and the full wait.
TEST_F(AndroidSetup, BareDeviceGetsWinUSBOthersTheFilter) {
  Plug(kPixel);
  Plug(kBarePhone);
  auto start = std::chrono::steady_clock::now();
  auto [seen, err] = aoa::Setup(Filter(), deps);
  EXPECT_GE(std::chrono::steady_clock::now() - start, deps.timings.accessoryWait);
  EXPECT_TRUE(seen);
  EXPECT_FALSE(err);
  EXPECT_EQ(filtered, (std::vector<std::string>{"USB\\VID_18D1&PID_4EE7\\PX7A"}));
  EXPECT_TRUE(driverstest::Has(log, "android: installing the USB access rule (udev) of USB\\VID_18D1&PID_4EE7\\PX7A"));
  EXPECT_TRUE(driverstest::Has(log, "android: USB\\VID_2717&PID_FF48\\MI9 has no driver: installing its USB access rule (udev)"));
  EXPECT_EQ(Rules(), (std::vector<std::string>{"70-corvane-2717-ff48-MI9.rules"}));
  EXPECT_EQ(switches, 10);
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), deps.timings.switchPause), 10);
}

// An accessory already there: no switch, and a failed installation is tried
// once and returned.
TEST_F(AndroidSetup, FailedAccessoryInstallIsTriedOnceAndReturned) {
  Plug(kAccessory);
  testsupport::WriteUdevadm(dir / "udevadm", dir / "udevadm.log", tree.devices, "no udev here", 1);
  // Room for the stand-in to start on a busy machine: the wait must end
  // because the target was tried, not because time ran out.
  deps.timings.accessoryWait = 2min;
  auto [seen, err] = aoa::Setup(Filter(), deps);
  EXPECT_TRUE(seen);
  EXPECT_NE(err.Message().find("control: exit status 1: no udev here"), std::string::npos) << err.Message();
  EXPECT_EQ(switches, 0);
  // One more scan finds the only target tried already: nothing more to wait for.
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{deps.timings.scanInterval}));
  EXPECT_TRUE(driverstest::Has(log, "[ERROR] android: " + err.Message()));
  EXPECT_EQ(testsupport::ReadFile(dir / "udevadm.log"), "control --reload\n");
}

// As root every device file opens, so only this program's rule makes a node
// usable: a phone without one is given one, and then counts as usable.
void RootBody(const aoa::UsbTree& tree, const std::string& udevadm) {
  ASSERT_TRUE(platform::RunningAsRoot());
  auto service = [&] { return aoa::enumUSB(tree).front().Service; };
  EXPECT_EQ(service(), "");
  ASSERT_FALSE(aoa::InstallWinUSB("USB\\VID_2717&PID_FF48\\MI9", tree, udevadm));
  EXPECT_EQ(service(), std::string(aoa::kRuleService));
  EXPECT_EQ(aoa::InstallWinUSB("USB\\VID_2717&PID_FF48\\GONE", tree, udevadm).Message(),
            "device USB\\VID_2717&PID_FF48\\GONE not present");
}

TEST_F(AndroidSetup, AsRootOnlyTheRuleMakesWinUSB) {
  Plug(kBarePhone);
  if (!platform::Getenv(kAsRoot).empty()) return RootBody(tree, (dir / "udevadm").string());
  if (platform::RunningAsRoot()) return RootBody(tree, (dir / "udevadm").string());
  // Not root: the same checks as root of a user namespace of its own.
  ASSERT_TRUE(testsupport::NamespacesAllowed({"-r"}));
  auto self = platform::ExecutablePath();
  ASSERT_TRUE(self);
  auto r = testsupport::RunProcess("unshare", {"-r", *self, "--gtest_filter=AndroidSetup.AsRootOnlyTheRuleMakesWinUSB"},
                                   "", {{kAsRoot, "1"}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
}

TEST(AndroidSetupTimings, Defaults) {
  aoa::SetupTimings t;
  EXPECT_EQ(t.switchTries, 10);
  EXPECT_EQ(t.switchPause, 1000ms);
  EXPECT_EQ(t.accessoryWait, 15000ms);
  EXPECT_EQ(t.scanInterval, 500ms);
}

}  // namespace
