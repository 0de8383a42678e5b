// The Android driver setup on the simulated phone: the real switch, the real
// device tree and rule writer; udevadm is a stand-in that records its calls.
#include <fmt/format.h>

#include "aoa/accessory.h"
#include "aoa/driver_setup.h"
#include "aoa/install_winusb.h"
#include "aoa_fixture.h"

namespace aoatest {
namespace {

class DriverSetupTest : public AoaTest {
 protected:
  void SetUp() override {
    AoaTest::SetUp();
    // Device files for every address the bus may hand out.
    for (int addr = 1; addr < 128; ++addr) {
      auto file = dir_ / "dev" / "001" / fmt::format("{:03d}", addr);
      std::filesystem::create_directories(file.parent_path());
      testsupport::WriteFile(file, "");
    }
    testsupport::WriteFile(dir_ / "udevadm", fmt::format("#!/bin/sh\necho \"$*\" >> '{}'\n", (dir_ / "calls").string()));
    std::filesystem::permissions(dir_ / "udevadm", std::filesystem::perms(0755));
    deps_ = aoa::systemSetupDeps();
    deps_.switchToAccessory = [this] { return aoa::switchToAccessory(fast_.accessory); };
    deps_.installWinUSB = [this](const std::string& id) {
      return aoa::InstallWinUSB(id, aoa::CurrentUsbTree(), (dir_ / "udevadm").string());
    };
    deps_.timings.accessoryWait = 2s;
    deps_.timings.scanInterval = 10ms;
  }
  aoa::SetupDeps deps_;
  std::vector<std::string> filtered_;
};

// A phone already usable is switched, and its accessory node, which comes
// back without a rule, gets one; the wait ends as soon as it has it.
TEST_F(DriverSetupTest, PhoneIsSwitchedAndItsAccessoryGetsWinUSB) {
  auto& phone = Plug({.accessoryRule = false});
  auto start = std::chrono::steady_clock::now();
  auto [seen, err] = aoa::Setup(
      [this](const std::string& id) {
        filtered_.push_back(id);
        return util::Error();
      },
      deps_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, deps_.timings.accessoryWait);
  EXPECT_TRUE(seen);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(phone.InAccessoryMode());
  EXPECT_TRUE(filtered_.empty());
  EXPECT_TRUE(std::filesystem::exists(dir_ / "rules" / "70-corvane-18d1-2d01-PX7A.rules"));
  EXPECT_EQ(testsupport::ReadFile(dir_ / "calls"),
            "control --reload\ntrigger --action=add " + (dir_ / "devices" / "1-2").string() + "\n");
  auto targets = aoa::accessoryTargets(aoa::enumUSB());
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_TRUE(aoa::hasWinUSB(targets[0]));
}

}  // namespace
}  // namespace aoatest
