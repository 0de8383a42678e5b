#pragma once
// The USB devices the system knows, as device nodes with Windows-style
// instance IDs, and the rules that pick the Android phones, the nodes this
// program can drive and the accessory-mode nodes among them. Nothing here
// opens a device or changes the system; each call reads the device tree of
// that moment.
//
// Threads: every function may run on any thread, at the same time as the
// others; none keeps state between calls. The maker table is read-only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace aoa {

// The service of every node of a device that a udev rule of ours opens to
// the user: such a node is driven through libusb-1.0 (the WinUSB of the
// Windows program).
inline constexpr std::string_view kRuleService = "udev rule";

// One present device node, a plain value copied freely.
struct pnpDev {
  std::string ID;      // USB\VID_xxxx&PID_xxxx\serial, or ...&MI_xx\location for an interface
  std::string Desc;    // description
  std::string Class;   // setup class name: USB, WPD, HIDClass, ...
  std::string Service; // function driver: kRuleService, usbccgp, or the bound kernel driver
  std::vector<std::string> Compat;  // compatible IDs, most specific first
  uint16_t VID = 0;    // taken from ID alone
  uint16_t PID = 0;
  int MI = -1;         // interface number from ID; -1 for a whole device
  std::string Parent;  // instance ID of the parent node; empty when unknown
  // Where the node is opened: "bus:address" for a whole device,
  // "bus:address:interface" for one interface. Empty when unknown.
  std::string Path;

  // A phone in accessory mode: vendor 0x18D1, product 0x2D00 to 0x2D05.
  bool isAccessory() const;
};

// Where the device tree is read. Tests point these at fixture folders.
struct UsbTree {
  std::string sysfs = "/sys/bus/usb/devices";
  std::string rules = "/etc/udev/rules.d";    // this program's udev rules grant access
  std::string devices = "/dev/bus/usb";       // device files, BBB/DDD
};

// The tree the capture reads when none is given. Set at start-up (tests) before
// any capture runs; read-only afterwards.
void SetUsbTree(UsbTree tree);
const UsbTree& CurrentUsbTree();

// The present nodes: by bus, then port path, then interface, each parent
// before its interfaces. Empty when the tree cannot be read.
std::vector<pnpDev> enumUSB(const UsbTree& tree);
std::vector<pnpDev> enumUSB();

struct VidPidMi {
  uint16_t vid = 0;
  uint16_t pid = 0;
  int mi = -1;
};
// Vendor, product and interface number from an instance ID, without regard to
// case; a field that is missing, cut short or not hexadecimal gives 0 (-1 for MI).
VidPidMi parseVidPid(std::string_view id);

// The maker shown for a USB vendor ID, when it is a phone maker.
std::optional<std::string> phoneMaker(uint16_t vid);

bool looksAndroidInterface(const pnpDev& d);
// The phones among the nodes, each once (a composite phone as its parent
// node), in order of discovery.
std::vector<pnpDev> phoneCandidates(const std::vector<pnpDev>& nodes);
// The nodes of `phone` (itself or its interfaces) served by WinUSB, in list order.
std::vector<pnpDev> winusbNodes(const std::vector<pnpDev>& nodes, const pnpDev& phone);
bool hasWinUSB(const pnpDev& d);
// The accessory-mode nodes that carry the accessory interface, in list order.
std::vector<pnpDev> accessoryTargets(const std::vector<pnpDev>& nodes);

// The paths through which the node with this instance ID is reached (compared
// without regard to case); empty when it is not present.
std::vector<std::string> controlPaths(const std::vector<pnpDev>& nodes, std::string_view id);
// The same for an accessory-mode node.
std::vector<std::string> interfacePaths(const std::vector<pnpDev>& nodes, std::string_view id);

}  // namespace aoa
