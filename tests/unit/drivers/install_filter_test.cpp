/*
 * Runs app::installFilter against a sysfs tree and rules folder inside a temp folder, with udevadm
 * replaced by a recording script. FilterPaths carries the sysfs root, the rules folder and the
 * udevadm path, and SetUp sets them once per test. The tests check the rule file written, its
 * mode, each run's status and one-line output, and the udevadm calls that followed, read back from
 * the script's log.
 */
#include <gtest/gtest.h>

#include "app/drivers/install_filter.h"
#include "drivers_fixture.h"
#include "support/sysfs_tree.h"

namespace {

using driverstest::fs::path;
using testsupport::ReadFile;

class InstallFilter : public ::testing::Test {
 protected:
  // The recorder starts with status 0 and empty output; FailingUdevadmFails rewrites it to fail.
  void SetUp() override {
    driverstest::fs::create_directories(sys());
    driverstest::fs::create_directories(rules());
    driverstest::WriteRecorder(dir / "udevadm", dir / "udevadm.log");
    paths = {sys().string(), rules().string(), (dir / "udevadm").string()};
  }
  path sys() const { return dir / "sys"; }
  void Put(const testsupport::SysfsDevice& d) { testsupport::WriteSysfsDevice(sys(), d); }
  path rules() const { return dir / "rules"; }
  std::string Calls() { return ReadFile(dir / "udevadm.log"); }
  // Counts every entry in the rules folder, so any file left by a refused run shows up.
  size_t RuleCount() { return std::distance(driverstest::fs::directory_iterator(rules()), {}); }

  testsupport::TempDir dir;
  app::FilterPaths paths;
};

TEST_F(InstallFilter, InstallTwiceWritesOnceAndUninstallRemoves) {
  // The serial holds a lowercase c; the rule's file name and ATTR{serial} keep it as sysfs has it,
  // while the ID given below is all upper case.
  Put({"1-2", 0x05AC, 0x12A8, "00008030001E3c2A", "iPhone", 0, 0, 0, 5, {}});
  const std::string id = "--device-id=USB\\VID_05AC&PID_12A8\\00008030001E3C2A";  // the case may differ
  path rule = rules() / "70-corvane-05ac-12a8-00008030001E3c2A.rules";

  auto first = app::installFilter({"install", id}, paths);
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(ReadFile(rule),
            "# Written by corvane setup; corvane remove-filter takes it back.\n"
            "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"05ac\", ATTR{idProduct}==\"12a8\", "
            "ATTR{serial}==\"00008030001E3c2A\", TAG+=\"uaccess\", MODE=\"0660\", GROUP=\"plugdev\"\n");
  // Masking with perms::all compares only the permission bits, which must be 0644.
  EXPECT_EQ(driverstest::fs::status(rule).permissions() & driverstest::fs::perms::all,
            driverstest::fs::perms(0644));
  EXPECT_NE(first.out.find("wrote " + rule.string()), std::string::npos) << first.out;
  // A hard link pins the file's identity so the second install can be checked for not replacing
  // it.
  driverstest::fs::create_hard_link(rule, dir / "first");

  auto second = app::installFilter({"install", id}, paths);
  EXPECT_EQ(second.status, 0) << second.out;
  EXPECT_NE(second.out.find("unchanged " + rule.string()), std::string::npos) << second.out;
  // equivalent holds only while rule is still the linked file, so "unchanged" means nothing was
  // rewritten.
  EXPECT_TRUE(driverstest::fs::equivalent(rule, dir / "first"));  // not written again

  auto removed = app::installFilter({"uninstall", id}, paths);
  EXPECT_EQ(removed.status, 0) << removed.out;
  EXPECT_FALSE(driverstest::fs::exists(rule));
  EXPECT_EQ(RuleCount(), 0u);

  std::string trigger = "trigger --action=add " + (sys() / "1-2").string() + "\n";
  // Each of the three runs, the unchanged one and the uninstall included, reloads the rules and
  // triggers an add on the device's sysfs folder.
  EXPECT_EQ(Calls(), "control --reload\n" + trigger + "control --reload\n" + trigger + "control --reload\n" + trigger);
}

// Two phones that share one serial are named by their sysfs folders; their
// rule then matches vendor and product alone.
TEST_F(InstallFilter, SysfsNameFallbackAndAmbiguity) {
  testsupport::SysfsInterface mtp{0, 0x06, 0x01, 0x01, "MTP", ""};
  Put({"1-2", 0x18D1, 0x4EE7, "0123456789ABCDEF", "Phone", 0, 0, 0, 5, {mtp}});
  // Both folders carry the same serial, which makes that serial ambiguous.
  Put({"1-3", 0x18D1, 0x4EE7, "0123456789ABCDEF", "Phone", 0, 0, 0, 6, {mtp}});

  // The ID names folder 1-3, so the rule's file name has no serial part and only 1-3 is triggered.
  auto byName = app::installFilter({"install", "--device-id=USB\\VID_18D1&PID_4EE7\\1-3"}, paths);
  EXPECT_EQ(byName.status, 0) << byName.out;
  EXPECT_TRUE(driverstest::fs::exists(rules() / "70-corvane-18d1-4ee7.rules"));
  EXPECT_EQ(ReadFile(dir / "udevadm.log"), "control --reload\ntrigger --action=add " + (sys() / "1-3").string() + "\n");

  // The shared serial fits both devices, so the run fails with status 1 and writes no second rule.
  auto shared = app::installFilter({"install", "--device-id=USB\\VID_18D1&PID_4EE7\\0123456789ABCDEF"}, paths);
  EXPECT_EQ(shared.status, 1);
  EXPECT_NE(shared.out.find("fits 2 devices"), std::string::npos) << shared.out;
  EXPECT_EQ(RuleCount(), 1u);
}

TEST_F(InstallFilter, RefusesBadArgumentsAndHostileIDsWritingNothing) {
  Put({"1-2", 0x05AC, 0x12A8, "ABC", "iPhone", 0, 0, 0, 5, {}});
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  // Status 2 is for a malformed ID or wrong usage, 1 for a well-formed ID with no matching device.
  // The cases cover a quote and newline inside the ID, a .. path, an interface ID, an absent
  // serial, a missing or unknown verb, and an ID without --device-id=.
  const Case cases[] = {
      {{"install", "--device-id=USB\\VID_05AC&PID_12A8\\ABC\"\nRUN+=\"/bin/sh"}, 2, "not a whole-device USB ID"},
      {{"install", "--device-id=USB\\VID_05AC&PID_12A8\\..\\..\\x"}, 2, "not a whole-device USB ID"},
      {{"install", "--device-id=USB\\VID_05AC&PID_12A8&MI_00\\ABC"}, 2, "not a whole-device USB ID"},
      {{"install", "--device-id=USB\\VID_05AC&PID_12A8\\XYZ"}, 1, "device USB\\VID_05AC&PID_12A8\\XYZ not present"},
      {{"install"}, 2, "usage: install-filter"},
      {{"remove", "--device-id=USB\\VID_05AC&PID_12A8\\ABC"}, 2, "usage: install-filter"},
      {{"install", "USB\\VID_05AC&PID_12A8\\ABC"}, 2, "usage: install-filter"},
  };
  for (const auto& c : cases) {
    auto r = app::installFilter(c.args, paths);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find("install-filter: " + c.says), std::string::npos) << r.out;
    // The only newline must be the last character, so an ID holding a newline cannot add lines to
    // the output.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line, whatever the ID held: " << r.out;
  }
  // No case wrote a rule or ran udevadm.
  EXPECT_EQ(RuleCount(), 0u);
  EXPECT_EQ(Calls(), "");
}

TEST_F(InstallFilter, FailingUdevadmFails) {
  Put({"1-2", 0x05AC, 0x12A8, "ABC", "iPhone", 0, 0, 0, 5, {}});
  // Rewritten after SetUp so udevadm prints the message and exits 1.
  driverstest::WriteRecorder(dir / "udevadm", dir / "udevadm.log", "Failed to send reload request", 1);
  auto r = app::installFilter({"install", "--device-id=USB\\VID_05AC&PID_12A8\\ABC"}, paths);
  EXPECT_EQ(r.status, 1);
  // The rule is written before udevadm fails, and the error names the udevadm path, its verb, the
  // exit status and its output.
  EXPECT_EQ(r.out, "wrote " + (rules() / "70-corvane-05ac-12a8-ABC.rules").string() + "\ninstall-filter: " +
                       (dir / "udevadm").string() + " control: exit status 1: Failed to send reload request\n");
}

}  // namespace
