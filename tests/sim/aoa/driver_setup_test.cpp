// The Android driver setup on the simulated phone: the real switch, the real
// device tree and rule writer; udevadm is a stand-in that records its calls.
#include <nlohmann/json.hpp>
#include <cctype>
#include <set>

#include "aoa/accessory.h"
#include "aoa/driver_setup.h"
#include "aoa/install_winusb.h"
#include "aoa_fixture.h"
#include "support/usb_device_files.h"

namespace aoatest {
namespace {

// The tag of a log line "HH:MM:SS.mmm [TAG] text", or "" when the line has not that form.
std::string LogTag(const std::string& line) {
  const std::string form = "00:00:00.000 [";
  if (line.size() <= form.size()) return "";
  for (size_t i = 0; i < form.size(); i++)
    if (form[i] == '0' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != form[i]) return "";
  size_t close = line.find("] ", form.size());
  return close == std::string::npos ? "" : line.substr(form.size(), close - form.size());
}

class DriverSetupTest : public AoaTest {
 protected:
  void SetUp() override {
    AoaTest::SetUp();
    // Device files for every address the bus may hand out, opened by a rule only.
    for (int addr = 1; addr < 128; ++addr) testsupport::WriteUsbDeviceFile(dir_ / "dev", 1, addr);
    testsupport::WriteUdevadm(dir_ / "udevadm", dir_ / "calls", dir_ / "dev");
    deps_ = aoa::systemSetupDeps();
    deps_.switchToAccessory = [this] { return aoa::switchToAccessory(fast_.accessory); };
    deps_.installWinUSB = [this](const std::string& id) {
      return aoa::InstallWinUSB(id, aoa::CurrentUsbTree(), (dir_ / "udevadm").string());
    };
    // Far more than a busy machine needs: a wait that does not end once the
    // accessory has its rule goes on scanning this long.
    deps_.timings.accessoryWait = 2min;
    deps_.timings.scanInterval = 10ms;
  }
  util::Result<bool> RunSetup() {
    return aoa::Setup(
        [this](const std::string& id) {
          filtered_.push_back(id);
          return util::Error();
        },
        deps_);
  }
  aoa::SetupDeps deps_;
  std::vector<std::string> filtered_;
};

// A phone already usable is switched, and its accessory node, which comes
// back without a rule, gets one; the wait ends as soon as it has it.
TEST_F(DriverSetupTest, PhoneIsSwitchedAndItsAccessoryGetsWinUSB) {
  auto& phone = Plug({.accessoryRule = false});
  int rules = 0, scansAfterRule = 0;
  deps_.installWinUSB = [&](const std::string& id) {
    ++rules;
    return aoa::InstallWinUSB(id, aoa::CurrentUsbTree(), (dir_ / "udevadm").string());
  };
  deps_.enumerate = [&] {
    scansAfterRule += rules > 0;
    return aoa::enumUSB();
  };
  auto [seen, err] = RunSetup();
  EXPECT_EQ(rules, 1);
  EXPECT_EQ(scansAfterRule, 1) << "the scan that finds the rule ends the wait";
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

// The phone's product and interface strings reach the setup's log lines (and so
// its console) only as parts of single clean lines.
TEST_F(DriverSetupTest, PhoneStringsCannotBreakALogLine) {
  struct Case {
    std::string name, text;
  };
  const Case cases[] = {
      {"line feed", "Pixel 7\n12:00:00.000 [FATAL] android: forged"},
      {"controls", "Pixel\r\x1b[2J\x1b]0;title\x07\t\x7f\xc2\x9b" "31m"},
      {"very long", "Pixel " + std::string(20000, 'x')},
      {"invalid UTF-8", "Pixel \xff\xfe\xc0\xaf\xed\xa0\x80 \xe2\x82"},
  };
  const std::set<std::string> tags = {"INFO", "WARN", "ERROR"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus().Reset();
    phones_.clear();
    std::filesystem::remove_all(dir_ / "rules");
    testsupport::LogCapture log;
    auto& phone = Plug({.product = c.text, .accessoryRule = false, .mtpText = c.text, .adbText = "ADB " + c.text});
    auto [seen, err] = RunSetup();
    EXPECT_TRUE(seen);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(phone.InAccessoryMode()) << "the phone is still found and switched";
    auto lines = log.Lines();
    EXPECT_GE(lines.size(), 5u) << log.Text();  // phone, two interfaces, its WinUSB, the switch, the accessory
    EXPECT_EQ(log.Count("\n"), lines.size()) << "no line feed of its own";
    for (const auto& line : lines) {
      EXPECT_EQ(tags.count(LogTag(line)), 1u) << line;
      for (char ch : line) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) << "control in " << line;
      EXPECT_LT(line.size(), 1000u) << line;
      EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << "C1 control in " << line;
      EXPECT_NO_THROW((void)nlohmann::json(line).dump()) << "invalid UTF-8 in " << line;
    }
  }
}

// Setup's ten switch tries on a phone that never answers: ten handshake
// attempts in all, however many of its nodes are on WinUSB.
TEST_F(DriverSetupTest, PhoneThatNeverAnswersIsTriedOncePerSwitchTry) {
  auto& phone = Plug({.answer = fakeusb1::AndroidPhoneOptions::Answer::Nothing});
  fast_.accessory.device.control = 20ms;
  deps_.timings.switchPause = 1ms;
  deps_.timings.accessoryWait = 10ms;
  auto [seen, err] = RunSetup();
  EXPECT_TRUE(seen);
  EXPECT_FALSE(phone.InAccessoryMode());
  EXPECT_EQ(Count("control c0 33"), deps_.timings.switchTries);
}

}  // namespace
}  // namespace aoatest
