// The device tree read from fixture sysfs folders.
#include <gtest/gtest.h>

#include <algorithm>

#include "aoa/pnp.h"
#include "support/sysfs_tree.h"
#include "support/temp_dir.h"

namespace {

using testsupport::SysfsDevice;
using testsupport::SysfsInterface;

// MTP has no bound driver, ADB is bound to usbfs, and HID has no interface string and is bound to
// usbhid.
SysfsInterface Mtp(int n) { return {n, 0x06, 0x01, 0x01, "MTP", ""}; }
SysfsInterface Adb(int n) { return {n, 0xFF, 0x42, 0x01, "ADB Interface", "usbfs"}; }
SysfsInterface Hid(int n) { return {n, 0x03, 0x01, 0x01, "", "usbhid"}; }

// One of each kind of device the enumeration must tell apart.
class SysfsTree : public ::testing::Test {
 protected:
  // The rules folder exists but starts empty, so no device starts with the rule service. Devices
  // are written out of port order (1-2 before 1-1) so the enumeration's own ordering is what the
  // tests see. Put's fields run name, vid, pid, serial, product, class triple, devnum, interfaces,
  // unreadable attributes.
  void SetUp() override {
    tree_.sysfs = (dir_ / "devices").string();
    tree_.rules = (dir_ / "rules").string();
    tree_.devices = (dir_ / "dev").string();  // no device files: only rules grant access
    std::filesystem::create_directories(tree_.rules);
    Put({"usb1", 0x1D6B, 0x0002, "0000:00:14.0", "xHCI Host Controller", 0x09, 0, 1, 1, {{0, 0x09, 0, 0, "", "hub"}}});
    Put({"1-2", 0x18D1, 0x4EE7, "PX7A", "Pixel 7", 0, 0, 0, 5, {Mtp(0), Adb(1)}});
    Put({"1-1", 0x05E3, 0x0610, std::nullopt, "USB2.1 Hub", 0x09, 0, 1, 2, {{0, 0x09, 0, 0, "", "hub"}}});
    Put({"1-1.4", 0x17EF, 0x6047, std::nullopt, "ThinkPad Keyboard", 0, 0, 0, 3, {Hid(0), Hid(1)}});
    // Port 10 behind hub 1-1 makes it possible to tell a numeric port sort (1-1.4 before 1-1.10)
    // from a text sort.
    Put({"1-1.10", 0x04E8, 0x6860, "R58M", "SAMSUNG_Android", 0, 0, 0, 4,
         {Mtp(0), {1, 0x02, 0x02, 0x01, "CDC", "cdc_acm"}, Adb(2)}});
    // An accessory product (18D1:2D01) whose interface 0 has vendor class ff/ff/00 and no driver.
    Put({"2-1", 0x18D1, 0x2D01, "PX8B", "Android", 0, 0, 0, 9,
         {{0, 0xFF, 0xFF, 0x00, "", ""}, Adb(1)}});
    Put({"2-2", 0x05AC, 0x12A8, "00008030001A", "iPhone", 0, 0, 0, 10,
         {Mtp(0), {1, 0xFF, 0xFE, 0x02, "", ""}}});
    Put({"2-3", 0x04E8, 0x61F5, "S6T1NJ0", "Portable SSD T5", 0, 0, 0, 11, {{0, 0x08, 0x06, 0x50, "", "usb-storage"}}});
    // A serial holding '&', "MI_", a backslash and '|', which the later test expects to be
    // replaced by the sysfs name in the ID.
    Put({"2-4", 0x2717, 0xFF40, "X&MI_05\\|", "Mi Phone", 0, 0, 0, 12, {Mtp(0), Adb(1)}});
    // These two serials are also expected to fall back to the sysfs name, per
    // SerialsThatCannotNameOneDeviceFallBackToTheSysfsName.
    Put({"3-1", 0x2A70, 0x4EE7, "0123456789ABCDEF", "OnePlus", 0, 0, 0, 2, {Mtp(0), Adb(1)}});
    Put({"3-2", 0x22B8, 0x2E82, "0123456789abcdef", "moto g", 0, 0, 0, 3, {Mtp(0), Adb(1)}});
    // With idVendor unreadable, this device is expected to be missing from the enumeration.
    Put({"3-3", 0x1234, 0x0001, "GOOD", "Gadget", 0xFF, 0, 0, 4, {}, {"idVendor"}});
    // With product unreadable and a single interface without a string, this device is expected to
    // have an empty description and no interface node.
    Put({"3-4", 0x0BB4, 0x0C02, "HT1", "", 0, 0, 0, 5, {{0, 0xFF, 0x42, 0x01, "", ""}}, {"product"}});
  }
  void Put(SysfsDevice d) { testsupport::WriteSysfsDevice(dir_ / "devices", d); }
  // The pointer points into nodes and is only valid while that vector lives; with a temporary
  // vector it may only be compared within the same expression.
  const aoa::pnpDev* Find(const std::vector<aoa::pnpDev>& nodes, const std::string& id) {
    auto it = std::find_if(nodes.begin(), nodes.end(), [&](const aoa::pnpDev& n) { return n.ID == id; });
    return it == nodes.end() ? nullptr : &*it;
  }

  testsupport::TempDir dir_;
  aoa::UsbTree tree_;
};

std::vector<std::string> NodeIDs(const std::vector<aoa::pnpDev>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.ID);
  return out;
}

// Expected in bus and port order: 1-1.10 before 1-2, then buses 2 and 3. Hubs, the keyboard, the
// accessory, the iPhone, the SSD and the unreadable gadget are left out. 3-4 is kept through its
// class ff subclass 42 interface.
TEST_F(SysfsTree, OnlyThePhonesAreCandidates) {
  EXPECT_EQ(NodeIDs(aoa::phoneCandidates(aoa::enumUSB(tree_))),
            (std::vector<std::string>{R"(USB\VID_04E8&PID_6860\R58M)", R"(USB\VID_18D1&PID_4EE7\PX7A)",
                                      R"(USB\VID_2717&PID_FF40\2-4)", R"(USB\VID_2A70&PID_4EE7\3-1)",
                                      R"(USB\VID_22B8&PID_2E82\3-2)", R"(USB\VID_0BB4&PID_0C02\HT1)"}));
}

// Only the bus 1 prefix is pinned: the root hub comes first, a hub precedes the devices behind it,
// ports sort as numbers, and each interface follows its own device directly.
TEST_F(SysfsTree, NodesInBusAndPortOrderWithInterfacesAfterTheirParent) {
  auto ids = NodeIDs(aoa::enumUSB(tree_));
  std::vector<std::string> bus1 = {
      R"(USB\VID_1D6B&PID_0002\usb1)",         R"(USB\VID_05E3&PID_0610\1-1)",
      R"(USB\VID_17EF&PID_6047\1-1.4)",        R"(USB\VID_17EF&PID_6047&MI_00\1-1.4:1.0)",
      R"(USB\VID_17EF&PID_6047&MI_01\1-1.4:1.1)", R"(USB\VID_04E8&PID_6860\R58M)",
      R"(USB\VID_04E8&PID_6860&MI_00\1-1.10:1.0)", R"(USB\VID_04E8&PID_6860&MI_01\1-1.10:1.1)",
      R"(USB\VID_04E8&PID_6860&MI_02\1-1.10:1.2)", R"(USB\VID_18D1&PID_4EE7\PX7A)",
      R"(USB\VID_18D1&PID_4EE7&MI_00\1-2:1.0)", R"(USB\VID_18D1&PID_4EE7&MI_01\1-2:1.1)"};
  ASSERT_GE(ids.size(), bus1.size());
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + static_cast<long>(bus1.size())), bus1);
  EXPECT_EQ(Find(aoa::enumUSB(tree_), R"(USB\VID_1234&PID_0001\GOOD)"), nullptr) << "unreadable vendor";
}

TEST_F(SysfsTree, CompositeNodesInTheWindowsForm) {
  auto nodes = aoa::enumUSB(tree_);
  const aoa::pnpDev* parent = Find(nodes, R"(USB\VID_18D1&PID_4EE7\PX7A)");
  const aoa::pnpDev* adb = Find(nodes, R"(USB\VID_18D1&PID_4EE7&MI_01\1-2:1.1)");
  ASSERT_TRUE(parent && adb);
  EXPECT_EQ(parent->Class, "USB");
  EXPECT_EQ(parent->Desc, "Pixel 7");
  EXPECT_EQ(parent->Service, "usbccgp");
  // Compatible IDs go from the full device class triple to shorter forms, then COMPOSITE.
  EXPECT_EQ(parent->Compat, (std::vector<std::string>{"USB\\DevClass_00&SubClass_00&Prot_00",
                                                       "USB\\DevClass_00&SubClass_00", "USB\\DevClass_00",
                                                       "USB\\COMPOSITE"}));
  // A device on a root port takes the root hub as its parent.
  EXPECT_EQ(parent->Parent, R"(USB\VID_1D6B&PID_0002\usb1)");
  EXPECT_EQ(parent->MI, -1);
  // Path is "<busnum>:<devnum>", 1:5 here, and an interface appends its number, giving 1:5:1.
  EXPECT_EQ(parent->Path, "1:5");
  EXPECT_EQ(adb->Parent, parent->ID);
  EXPECT_EQ(adb->MI, 1);
  EXPECT_EQ(adb->VID, 0x18D1);
  EXPECT_EQ(adb->Desc, "ADB Interface");
  // An interface's Service is the name of its driver link, and its Desc is its interface string.
  EXPECT_EQ(adb->Service, "usbfs");
  EXPECT_EQ(adb->Path, "1:5:1");
  EXPECT_EQ(adb->Compat, (std::vector<std::string>{"USB\\Class_ff&SubClass_42&Prot_01", "USB\\Class_ff&SubClass_42",
                                                    "USB\\Class_ff"}));
  const aoa::pnpDev* kbd = Find(nodes, R"(USB\VID_17EF&PID_6047\1-1.4)");
  ASSERT_TRUE(kbd);
  // The parent comes from the name: 1-1.4 sits behind hub 1-1.
  EXPECT_EQ(kbd->Parent, R"(USB\VID_05E3&PID_0610\1-1)");
}

TEST_F(SysfsTree, SingleFunctionDevicesTakeTheirInterfaceClass) {
  auto nodes = aoa::enumUSB(tree_);
  const aoa::pnpDev* ssd = Find(nodes, R"(USB\VID_04E8&PID_61F5\S6T1NJ0)");
  const aoa::pnpDev* hub = Find(nodes, R"(USB\VID_05E3&PID_0610\1-1)");
  const aoa::pnpDev* htc = Find(nodes, R"(USB\VID_0BB4&PID_0C02\HT1)");
  ASSERT_TRUE(ssd && hub && htc);
  // The storage and hub descriptions come from their interface class, not from the product file
  // ("Portable SSD T5").
  EXPECT_EQ(std::tie(ssd->Class, ssd->Desc, ssd->Service),
            std::make_tuple(std::string("USB"), std::string("USB Mass Storage Device"), std::string("usb-storage")));
  EXPECT_EQ(std::tie(hub->Class, hub->Desc), std::make_tuple(std::string("USB"), std::string("USB Hub")));
  EXPECT_EQ(htc->Desc, "") << "unreadable product and no interface string";
  // The single interface's class gives the device its first compatible ID.
  EXPECT_EQ(htc->Compat.front(), "USB\\Class_ff&SubClass_42&Prot_01");
  EXPECT_EQ(Find(nodes, R"(USB\VID_0BB4&PID_0C02&MI_00\3-4:1.0)"), nullptr) << "not composite";
}

TEST_F(SysfsTree, SerialsThatCannotNameOneDeviceFallBackToTheSysfsName) {
  auto nodes = aoa::enumUSB(tree_);
  // Each fallback ID uses the sysfs name as its last part and, being a whole device, an MI of -1.
  for (const char* id : {R"(USB\VID_2717&PID_FF40\2-4)", R"(USB\VID_2A70&PID_4EE7\3-1)", R"(USB\VID_22B8&PID_2E82\3-2)"}) {
    const aoa::pnpDev* n = Find(nodes, id);
    ASSERT_TRUE(n) << id;
    EXPECT_EQ(n->MI, -1) << id;
  }
  // No ID keeps the '|' from the 2-4 serial.
  for (const auto& n : nodes) EXPECT_EQ(n.ID.find('|'), std::string::npos) << n.ID;
}

TEST_F(SysfsTree, CorvaneRulesMakeTheirDevicesWinUSB) {
  // Rule file names hold lowercase hex VID and PID and, optionally, a serial that must match in
  // case.
  testsupport::WriteFile(std::filesystem::path(tree_.rules) / "70-corvane-18d1-4ee7-PX7A.rules", "");
  testsupport::WriteFile(std::filesystem::path(tree_.rules) / "70-corvane-04e8-6860-r58m.rules", "");  // wrong case
  testsupport::WriteFile(std::filesystem::path(tree_.rules) / "70-corvane-17ef-6047.rules", "");
  testsupport::WriteFile(std::filesystem::path(tree_.rules) / "70-corvane-18d1-2d00-PX8B.rules", "");
  auto nodes = aoa::enumUSB(tree_);
  // The matching rule gives the rule service to the parent and both of its interfaces.
  auto pixel = *Find(nodes, R"(USB\VID_18D1&PID_4EE7\PX7A)");
  EXPECT_EQ(NodeIDs(aoa::winusbNodes(nodes, pixel)),
            (std::vector<std::string>{pixel.ID, R"(USB\VID_18D1&PID_4EE7&MI_00\1-2:1.0)",
                                      R"(USB\VID_18D1&PID_4EE7&MI_01\1-2:1.1)"}));
  // The rule with a wrongly cased serial leaves the Samsung phone on usbccgp.
  EXPECT_EQ(Find(nodes, R"(USB\VID_04E8&PID_6860\R58M)")->Service, "usbccgp");
  // A rule without a serial applies to its VID:PID device.
  EXPECT_EQ(Find(nodes, R"(USB\VID_17EF&PID_6047\1-1.4)")->Service, std::string(aoa::kRuleService));
  auto targets = aoa::accessoryTargets(nodes);
  ASSERT_EQ(targets.size(), 1u);
  // The rule written for product 2D00 also covers the 2D01 accessory, whose interface 0 is the
  // single target.
  EXPECT_EQ(targets[0].ID, R"(USB\VID_18D1&PID_2D01&MI_00\2-1:1.0)");
  EXPECT_TRUE(aoa::hasWinUSB(targets[0])) << "the accessory rule covers all accessory products";
  // The ID is looked up regardless of case, and the path is "<bus>:<devnum>:<interface>": bus 2,
  // devnum 9, interface 0.
  EXPECT_EQ(aoa::interfacePaths(nodes, "usb\\vid_18d1&pid_2d01&mi_00\\2-1:1.0"), std::vector<std::string>{"2:9:0"});
}

TEST(SysfsMissing, NoTreeGivesNoNodes) {
  testsupport::TempDir dir;
  // Only sysfs is set and the other tree fields keep their defaults; a missing folder yields no
  // nodes rather than a failure.
  EXPECT_TRUE(aoa::enumUSB({.sysfs = (dir / "absent").string()}).empty());
}

}  // namespace
