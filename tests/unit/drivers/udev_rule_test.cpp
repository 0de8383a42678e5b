/*
 * Checks how a USB device ID is parsed, how a udev rule's file name and text are built from a
 * device, and how a rule is installed and removed in a scratch directory. Each rule builder takes
 * a vendor ID, a product ID, a serial that may be empty, and an accessory flag. The install and
 * remove results carry a flag for whether the file changed, so running either one again on an
 * unchanged directory reports false.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "aoa/udev_rule.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(DeviceID, PatternAcceptsWholeDeviceIDsOnly) {
  struct Case {
    std::string id;
    bool ok;
    // The numbers and tail only matter for accepted IDs; refused cases leave them at their
    // defaults and the loop skips them.
    uint16_t vid = 0, pid = 0;
    std::string tail = "";
  };
  // The string built with length 25 keeps its embedded NUL and the trailing Y, so the parser sees
  // the NUL and must refuse the ID; a plain literal would stop at the NUL and yield an acceptable
  // ID. A 126-character tail passes and 127 fails.
  const Case cases[] = {
      {"USB\\VID_05AC&PID_12A8\\00008030001E3C2A1E80002E", true, 0x05AC, 0x12A8, "00008030001E3C2A1E80002E"},
      {"usb\\vid_18d1&pid_4ee7\\0123456789abcdef", true, 0x18D1, 0x4EE7, "0123456789abcdef"},
      {"USB\\VID_04E8&PID_6860\\1-2.3", true, 0x04E8, 0x6860, "1-2.3"},  // sysfs-name fallback
      {"USB\\VID_04E8&PID_6860\\a_b.c-D", true, 0x04E8, 0x6860, "a_b.c-D"},
      {"USB\\VID_05AC&PID_12A8\\" + std::string(126, 'x'), true, 0x05AC, 0x12A8, std::string(126, 'x')},
      {"USB\\VID_05AC&PID_12A8\\" + std::string(127, 'x'), false},
      {"USB\\VID_05AC&PID_12A8\\", false},
      {"USB\\VID_05AC&PID_12A8&MI_00\\7&1D2C3B4A&0&0000", false},
      {"USB\\VID_05AC&PID_12A8\\X&MI_05\\|", false},
      {"USB\\VID_05AC&PID_12A8\\abc def", false},
      {"USB\\VID_05AC&PID_12A8\\abc\n70-evil", false},
      {"USB\\VID_05AC&PID_12A8\\..\\..\\etc", false},
      {"USB\\VID_05AC&PID_12A8\\a/b", false},
      {"USB\\VID_05AC&PID_12A8\\\"x\"", false},
      {"USB\\VID_12G4&PID_12A8\\X", false},
      {"USB\\VID_05AC&PID_12A\\X", false},
      {"XUSB\\VID_05AC&PID_12A8\\X", false},
      {"USB/VID_05AC&PID_12A8/X", false},
      {std::string("USB\\VID_05AC&PID_12A8\\X\0Y", 25), false},
  };
  for (const auto& c : cases) {
    // A parse either fails or yields all three parts; the ASSERT stops at the first case whose
    // acceptance is wrong, naming the ID.
    auto id = aoa::parseDeviceID(c.id);
    ASSERT_EQ(id.has_value(), c.ok) << c.id;
    if (!id) continue;
    EXPECT_EQ(id->vid, c.vid) << c.id;
    EXPECT_EQ(id->pid, c.pid) << c.id;
    EXPECT_EQ(id->tail, c.tail) << c.id;
  }
}

TEST(UdevRule, NamesAndTexts) {
  aoa::RuleDevice apple{0x05AC, 0x12A8, "00008030001E3c2a", false};
  // Vendor and product appear in lower-case hex in both name and rule, while the serial keeps its
  // own case.
  EXPECT_EQ(aoa::ruleFileName(apple), "70-corvane-05ac-12a8-00008030001E3c2a.rules");
  EXPECT_EQ(aoa::ruleText(apple).value,
            "# Written by corvane setup; corvane remove-filter takes it back.\n"
            "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"05ac\", ATTR{idProduct}==\"12a8\", "
            "ATTR{serial}==\"00008030001E3c2a\", TAG+=\"uaccess\", MODE=\"0660\", GROUP=\"plugdev\"\n");

  aoa::RuleDevice noSerial{0x04E8, 0x6860, "", false};
  EXPECT_EQ(aoa::ruleFileName(noSerial), "70-corvane-04e8-6860.rules");
  EXPECT_EQ(aoa::ruleText(noSerial).value.find("serial"), std::string::npos);

  // For an accessory the product match becomes the pattern 2d0[0-5] rather than the exact product
  // ID.
  aoa::RuleDevice accessory{0x18D1, 0x2D01, "R58M", true};
  EXPECT_EQ(aoa::ruleFileName(accessory), "70-corvane-18d1-2d01-R58M.rules");
  EXPECT_NE(aoa::ruleText(accessory).value.find("ATTR{idProduct}==\"2d0[0-5]\", ATTR{serial}==\"R58M\""),
            std::string::npos);

  // Each of these serials is refused with an error and an empty text, so no rule with an unchecked
  // serial can be produced.
  for (std::string bad : {"a\"b", "a\nb", "a b", "*", "a,b", "a/b"}) {
    auto [text, err] = aoa::ruleText({0x05AC, 0x12A8, bad, false});
    EXPECT_TRUE(err) << bad;
    EXPECT_EQ(text, "") << bad;
  }
}

// A rule is written once, readable by all and writable only by its owner,
// and put in place by rename, never by rewriting the old file.
TEST(UdevRule, InstallWritesOnceWithMode0644) {
  testsupport::TempDir dir;
  aoa::RuleDevice dev{0x05AC, 0x12A8, "ABC", false};
  auto path = dir / aoa::ruleFileName(dev);
  auto first = aoa::installRule(dir.str(), dev);
  ASSERT_FALSE(first.err) << first.err.Message();
  EXPECT_TRUE(first.value);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // The hard link keeps the first file's identity, so the check after the second install can tell
  // whether the file was left untouched or replaced.
  fs::create_hard_link(path, dir / "first");

  auto second = aoa::installRule(dir.str(), dev);
  EXPECT_FALSE(second.value);
  EXPECT_TRUE(fs::equivalent(path, dir / "first"));  // the same file, untouched
  fs::remove(dir / "first");

  // The right text in a file that others may write is replaced all the same.
  fs::permissions(path, fs::perms::all);
  // Mode 0777 counts as a difference even with the right text, and the rewrite brings the mode
  // back to 0644.
  EXPECT_TRUE(aoa::installRule(dir.str(), dev).value);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0644));

  // A changed file is replaced by a new one: a hard link to the old one keeps the old text.
  testsupport::WriteFile(path, "old");
  fs::create_hard_link(path, dir / "old-link");
  auto third = aoa::installRule(dir.str(), dev);
  EXPECT_TRUE(third.value);
  EXPECT_EQ(testsupport::ReadFile(dir / "old-link"), "old");
  EXPECT_EQ(testsupport::ReadFile(path), aoa::ruleText(dev).value);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // Only the rule and the hard link remain.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 2);  // no temporary file left

  auto removed = aoa::removeRule(dir.str(), dev);
  EXPECT_TRUE(removed.value);
  EXPECT_FALSE(fs::exists(path));
  // Removing an absent rule reports false.
  EXPECT_FALSE(aoa::removeRule(dir.str(), dev).value);
}

}  // namespace
