// The rules over device nodes: instance-ID parsing, the Android look, the
// phone candidates, WinUSB nodes and accessory targets.
#include <gtest/gtest.h>

#include "aoa/pnp.h"

namespace {

using aoa::pnpDev;

// Builds a node the way enumeration would, taking VID, PID and MI from the ID through parseVidPid,
// so a fixture's numbers always agree with its ID string.
pnpDev Node(std::string id, std::string cls, std::string desc, std::vector<std::string> compat = {},
            std::string parent = "", std::string service = "") {
  pnpDev d;
  d.ID = std::move(id);
  d.Class = std::move(cls);
  d.Desc = std::move(desc);
  d.Compat = std::move(compat);
  d.Parent = std::move(parent);
  d.Service = std::move(service);
  auto v = aoa::parseVidPid(d.ID);
  d.VID = v.vid;
  d.PID = v.pid;
  d.MI = v.mi;
  return d;
}

// Results are compared by ID only, in their returned order.
std::vector<std::string> IDs(const std::vector<pnpDev>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.ID);
  return out;
}

TEST(ParseVidPid, Table) {
  struct Case {
    std::string id;
    uint16_t vid, pid;
    int mi;
  };
  // The cases show hex digits read regardless of case, and a VID field that is not plain hex (a G,
  // a sign, a space, a 0x prefix) gives a VID of 0 while the PID still parses. An ID with no VID
  // or PID, such as a root hub's, gives 0, 0 and an MI of -1.
  std::vector<Case> cases = {
      {R"(USB\VID_04E8&PID_6860&MI_01\6&1A2B3C4D&0&0001)", 0x04E8, 0x6860, 1},
      {R"(usb\vid_18d1&pid_4ee7\0123456789abcdef)", 0x18D1, 0x4EE7, -1},
      {R"(USB\VID_12G4&PID_0001\X)", 0, 1, -1},
      {R"(USB\VID_12)", 0, 0, -1},
      {R"(USB\VID_18D1&PID_2D01&MI_0)", 0x18D1, 0x2D01, -1},
      {R"(USB\VID_+1A2&PID_0001\X)", 0, 1, -1},
      {R"(USB\VID_ 1A2&PID_0001\X)", 0, 1, -1},
      {R"(USB\VID_0x1A&PID_0001\X)", 0, 1, -1},
      {R"(USB\VID_18D1&PID_2D01&MI_ZZ\X)", 0x18D1, 0x2D01, 0},
      {R"(USB\ROOT_HUB30\4&1)", 0, 0, -1},
  };
  for (const auto& c : cases) {
    auto v = aoa::parseVidPid(c.id);
    EXPECT_EQ(v.vid, c.vid) << c.id;
    EXPECT_EQ(v.pid, c.pid) << c.id;
    EXPECT_EQ(v.mi, c.mi) << c.id;
  }
}

TEST(LooksAndroidInterface, Table) {
  struct Case {
    pnpDev node;
    bool want;
  };
  const std::string id = R"(USB\VID_04E8&PID_6860&MI_00\X)";
  // The cases show a node qualifies through any one sign: a compatible ID of class 06/01/01 or
  // class ff subclass 42 (any entry in the list is enough), a class of "wpd" in any case, or
  // "AndroidUsbDeviceClass". A description such as "mtp device" or one naming Android also
  // qualifies. "WPDX" shows the class must match as a whole word.
  std::vector<Case> cases = {
      {Node(id, "", "", {"USB\\Class_06&SubClass_01&Prot_01"}), true},
      {Node(id, "", "", {"USB\\Class_ff&SubClass_42&Prot_01"}), true},
      {Node(id, "", "", {"USB\\Class_ff&SubClass_43&Prot_01", "USB\\Class_ff&SubClass_42"}), true},
      {Node(id, "wpd", ""), true},
      {Node(id, "AndroidUsbDeviceClass", ""), true},
      {Node(id, "WPDX", ""), false},
      {Node(id, "", "Samsung Android ADB Interface"), true},
      {Node(id, "", "mtp device"), true},
      {Node(id, "USB", "USB Mass Storage Device", {"USB\\Class_08&SubClass_06&Prot_50"}), false},
      {Node(id, "HIDClass", "Keyboard", {"USB\\Class_03&SubClass_01&Prot_01"}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(aoa::looksAndroidInterface(c.node), c.want) << c.node.Class << "/" << c.node.Desc;
}

// A composite phone: the parent and its MTP and debug-bridge interfaces.
std::vector<pnpDev> Pixel(std::string serial = "PX1", std::string service = "usbccgp") {
  // The parent carries the COMPOSITE compatible ID and, by default, the usbccgp service, and both
  // interfaces name it as their Parent. The serial varies the parent ID so two phones do not
  // collide.
  std::string parent = R"(USB\VID_18D1&PID_4EE7\)" + serial;
  return {Node(parent, "USB", "Pixel 7", {"USB\\DevClass_00&SubClass_00", "USB\\COMPOSITE"}, "", service),
          Node(R"(USB\VID_18D1&PID_4EE7&MI_00\1-2:1.0)", "WPD", "MTP", {"USB\\Class_06&SubClass_01&Prot_01"}, parent),
          Node(R"(USB\VID_18D1&PID_4EE7&MI_01\1-2:1.1)", "", "ADB Interface", {"USB\\Class_ff&SubClass_42&Prot_01"},
               parent)};
}

std::vector<pnpDev> Concat(std::vector<std::vector<pnpDev>> lists) {
  std::vector<pnpDev> out;
  for (auto& l : lists) out.insert(out.end(), l.begin(), l.end());
  return out;
}

TEST(PhoneCandidates, Table) {
  std::vector<std::string> hidCompat = {"USB\\Class_03&SubClass_01&Prot_01"};
  std::string kbd = R"(USB\VID_17EF&PID_6047\1-3)";
  // Composite HID and camera devices from a vendor that also makes phones: neither may count as a
  // phone.
  std::vector<pnpDev> lenovoKeyboard = {
      Node(kbd, "USB", "Lenovo Keyboard", {"USB\\DevClass_00&SubClass_00", "USB\\COMPOSITE"}),
      Node(R"(USB\VID_17EF&PID_6047&MI_00\1-3:1.0)", "HIDClass", "Keyboard", hidCompat, kbd),
      Node(R"(USB\VID_17EF&PID_6047&MI_01\1-3:1.1)", "HIDClass", "Consumer", hidCompat, kbd)};
  std::string cam = R"(USB\VID_17EF&PID_4831\CAM1)";
  std::vector<pnpDev> lenovoWebcam = {
      Node(cam, "USB", "Lenovo FHD Webcam", {"USB\\DevClass_ef&SubClass_02&Prot_01", "USB\\COMPOSITE"}),
      Node(R"(USB\VID_17EF&PID_4831&MI_00\1-5:1.0)", "Camera", "Webcam", {"USB\\Class_0e&SubClass_01"}, cam),
      Node(R"(USB\VID_17EF&PID_4831&MI_02\1-5:1.2)", "MEDIA", "Mic", {"USB\\Class_01&SubClass_01"}, cam)};
  // A phone in charge-only mode: a composite of one vendor interface only the maker's tools use.
  std::string charge = R"(USB\VID_2717&PID_FF48\XM1)";
  std::vector<pnpDev> chargeOnly = {
      Node(charge, "USB", "Redmi Note", {"USB\\DevClass_00&SubClass_00", "USB\\COMPOSITE"}),
      Node(R"(USB\VID_2717&PID_FF48&MI_00\1-6:1.0)", "", "Redmi Note", {"USB\\Class_ff&SubClass_ff"}, charge),
      Node(R"(USB\VID_2717&PID_FF48&MI_01\1-6:1.1)", "HIDClass", "Sensor", hidCompat, charge)};
  struct Case {
    std::string name;
    std::vector<pnpDev> nodes;
    std::vector<std::string> want;
  };
  // The cases show a composite phone is reported once, by its parent ID. An Android interface
  // without its parent gives nothing. A vendor in the maker table counts without Android
  // interfaces if its class is "USB" and its description does not mention storage, hub or disk.
  // Apple, the accessory product and ID-less nodes never count. Results keep input order.
  std::vector<Case> cases = {
      {"composite phone listed once as its parent", Pixel(), {R"(USB\VID_18D1&PID_4EE7\PX1)"}},
      {"android interface whose parent is missing", {Pixel()[1]}, {}},
      {"maker device with storage in its description",
       {Node(R"(USB\VID_2717&PID_0001\A)", "USB", "Xiaomi Storage")}, {}},
      {"maker device without hub, storage or disk",
       {Node(R"(USB\VID_2717&PID_0001\A)", "USB", "Xiaomi Phone")}, {R"(USB\VID_2717&PID_0001\A)"}},
      {"maker device of a class no phone has", {Node(R"(USB\VID_2717&PID_0001\A)", "HIDClass", "Phone")}, {}},
      {"vendor outside the table", {Node(R"(USB\VID_1234&PID_0001\A)", "USB", "Gadget")}, {}},
      {"Apple, accessory and no vendor are never candidates",
       {Node(R"(USB\VID_05AC&PID_12A8\A)", "WPD", "Apple iPhone", {"USB\\Class_06&SubClass_01"}),
        Node(R"(USB\VID_18D1&PID_2D01\A)", "USB", "Android", {"USB\\Class_ff&SubClass_42"}),
        Node(R"(USB\ROOT_HUB30\4&1)", "WPD", "MTP")},
       {}},
      {"composite keyboard of a phone maker", lenovoKeyboard, {}},
      {"composite webcam of a phone maker", lenovoWebcam, {}},
      {"phone in charge-only mode", chargeOnly, {charge}},
      {"two phones in order of discovery", Concat({lenovoKeyboard, chargeOnly, Pixel()}),
       {charge, R"(USB\VID_18D1&PID_4EE7\PX1)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(IDs(aoa::phoneCandidates(c.nodes)), c.want) << c.name;
}

TEST(WinusbNodes, ThePhonesOwnUsableNodes) {
  auto nodes = Pixel();
  // The service must match kRuleService ignoring case for this interface to be returned.
  nodes[2].Service = "UDEV Rule";  // compared without regard to case
  auto other = Pixel("PX2");
  // The second phone's interface carries the exact service but belongs to another parent, so it
  // must not be returned for the first phone.
  other[1].Service = std::string(aoa::kRuleService);
  nodes.insert(nodes.end(), other.begin(), other.end());
  // Only the first phone's ADB interface qualifies; its parent still has usbccgp and its MTP
  // interface has no service.
  EXPECT_EQ(IDs(aoa::winusbNodes(nodes, nodes[0])), std::vector<std::string>{nodes[2].ID});
  pnpDev whole = Node(R"(USB\VID_04E8&PID_6860\S1)", "USB", "Galaxy", {}, "", std::string(aoa::kRuleService));
  // A non-composite device whose own node carries the service is returned itself.
  EXPECT_EQ(IDs(aoa::winusbNodes({whole}, whole)), std::vector<std::string>{whole.ID});
  // A phone whose nodes carry no such service gives an empty list.
  EXPECT_TRUE(aoa::winusbNodes({Pixel()}, Pixel()[0]).empty());
}

TEST(AccessoryTargets, InterfaceZeroOfOddProductsWholeDeviceOfEven) {
  std::string odd = R"(USB\VID_18D1&PID_2D01\A1)";
  std::string even = R"(USB\VID_18D1&PID_2D00\A2)";
  // Per the expected result, product 2D01 is targeted at its interface-0 node and 2D00 as a whole
  // device, even though a stray 2D00 interface node exists. 2D06 gives no target.
  std::vector<pnpDev> nodes = {
      Node(odd, "USB", "Android", {"USB\\COMPOSITE"}),
      Node(R"(USB\VID_18D1&PID_2D01&MI_00\1-2:1.0)", "", "Android Accessory Interface", {}, odd),
      Node(R"(USB\VID_18D1&PID_2D01&MI_01\1-2:1.1)", "", "ADB Interface", {}, odd),
      Node(even, "", "Android"),
      Node(R"(USB\VID_18D1&PID_2D00&MI_00\1-3:1.0)", "", "stray interface", {}, even),
      Node(R"(USB\VID_18D1&PID_2D06\A3)", "", "not an accessory product"),
  };
  EXPECT_EQ(IDs(aoa::accessoryTargets(nodes)), (std::vector<std::string>{nodes[1].ID, even}));
}

}  // namespace
