// The device tree from sysfs, in the form of the Windows device nodes whose
// rules the rest of this folder applies.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "aoa/pnp.h"
#include "aoa/text.h"
#include "platform/device_access.h"
#include "util/text.h"

namespace aoa {
namespace {

namespace fs = std::filesystem;

// One sysfs interface directory, named "<device>:<config>.<interface>"; `driver` is the bound
// kernel driver's name, empty when none is bound.
struct SysInterface {
  std::string name;  // "1-2:1.0"
  int number = 0, cls = 0, sub = 0, proto = 0;
  std::string text;  // the interface string, cleaned as the product is
  std::string driver;
};

// `bus` and `ports` come from the directory name. `busnum` and `devnum` are empty when those
// attributes cannot be read, which leaves PathOf and DeviceFile empty.
struct SysDevice {
  std::string name;  // "1-2.3", or "usb1" for a root hub
  int bus = 0;
  std::vector<int> ports;
  uint16_t vid = 0, pid = 0;
  int cls = 0, sub = 0, proto = 0;
  std::optional<int> busnum, devnum;
  std::string serial;   // as the device gives it; used only where UsableSerial allows
  std::string product;  // cleaned: it reaches descriptions, log lines and the console
  std::vector<SysInterface> ifaces;
  std::string id;  // the instance ID, once decided
};

// Returns the whole file with trailing newlines and carriage returns removed. Returns nothing when
// the file cannot be opened or reading it fails.
std::optional<std::string> ReadAttr(const fs::path& dir, const char* name) {
  std::ifstream f(dir / name);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad() || (f.fail() && !f.eof())) return std::nullopt;
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The number must use up the whole text and not be negative. For example "18d1" in base 16 gives
// 6353, while a value that overflows int throws and gives nothing.
std::optional<int> ReadNumber(const fs::path& dir, const char* name, int base) {
  auto s = ReadAttr(dir, name);
  if (!s || s->empty()) return std::nullopt;
  try {
    size_t used = 0;
    int v = std::stoi(*s, &used, base);
    if (used != s->size() || v < 0) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The "driver" link points at the driver's directory, and its last component is the driver name. A
// missing link gives "".
std::string DriverOf(const fs::path& dir) {
  std::error_code ec;
  fs::path target = fs::read_symlink(dir / "driver", ec);
  return ec ? std::string() : target.filename().string();
}

// "3-1.4.2" gives bus 3 and ports 1, 4, 2; "usb3" gives bus 3 and no ports.
bool ParseDeviceName(const std::string& name, SysDevice& d) {
  // A part with no leading digits makes stoi throw, and the entry is rejected. A dashed name with
  // no ports after the dash also fails.
  try {
    if (name.rfind("usb", 0) == 0) {
      d.bus = std::stoi(name.substr(3));
      return true;
    }
    size_t dash = name.find('-');
    if (dash == std::string::npos) return false;
    d.bus = std::stoi(name.substr(0, dash));
    std::stringstream ss(name.substr(dash + 1));
    for (std::string port; std::getline(ss, port, '.');) d.ports.push_back(std::stoi(port));
    return !d.ports.empty();
  } catch (const std::exception&) {
    return false;
  }
}

// A directory whose name does not parse, or that lacks a vendor or product ID, is skipped. Missing
// class codes default to 0.
std::optional<SysDevice> ReadDevice(const fs::path& dir) {
  SysDevice d;
  d.name = dir.filename().string();
  if (!ParseDeviceName(d.name, d)) return std::nullopt;
  auto vid = ReadNumber(dir, "idVendor", 16), pid = ReadNumber(dir, "idProduct", 16);
  // Bounding both values keeps the narrowing to uint16_t exact.
  if (!vid || !pid || *vid > 0xFFFF || *pid > 0xFFFF) return std::nullopt;
  d.vid = static_cast<uint16_t>(*vid);
  d.pid = static_cast<uint16_t>(*pid);
  d.cls = ReadNumber(dir, "bDeviceClass", 16).value_or(0);
  d.sub = ReadNumber(dir, "bDeviceSubClass", 16).value_or(0);
  d.proto = ReadNumber(dir, "bDeviceProtocol", 16).value_or(0);
  d.busnum = ReadNumber(dir, "busnum", 10);
  d.devnum = ReadNumber(dir, "devnum", 10);
  d.serial = ReadAttr(dir, "serial").value_or("");
  d.product = util::DeviceText(ReadAttr(dir, "product").value_or(""));
  return d;
}

// An interface without a readable bInterfaceNumber is dropped.
std::optional<SysInterface> ReadInterface(const fs::path& dir) {
  SysInterface i;
  i.name = dir.filename().string();
  auto number = ReadNumber(dir, "bInterfaceNumber", 16);
  if (!number) return std::nullopt;
  i.number = *number;
  i.cls = ReadNumber(dir, "bInterfaceClass", 16).value_or(0);
  i.sub = ReadNumber(dir, "bInterfaceSubClass", 16).value_or(0);
  i.proto = ReadNumber(dir, "bInterfaceProtocol", 16).value_or(0);
  i.text = util::DeviceText(ReadAttr(dir, "interface").value_or(""));
  i.driver = DriverOf(dir);
  return i;
}

// Entries with a colon are interfaces ("1-2:1.0" belongs to "1-2") and the rest are devices.
// Interfaces are attached only after the whole listing, since directory order is not fixed.
// Interfaces whose device was not read are dropped, and a listing error keeps what was read so
// far.
std::vector<SysDevice> ReadTree(const std::string& root) {
  std::map<std::string, SysDevice> devices;
  std::vector<std::pair<std::string, SysInterface>> ifaces;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    size_t colon = name.find(':');
    if (colon == std::string::npos) {
      if (auto d = ReadDevice(it->path())) devices.emplace(name, std::move(*d));
    } else if (auto i = ReadInterface(it->path())) {
      ifaces.emplace_back(name.substr(0, colon), std::move(*i));
    }
  }
  for (auto& [owner, i] : ifaces)
    if (auto d = devices.find(owner); d != devices.end()) d->second.ifaces.push_back(std::move(i));
  std::vector<SysDevice> out;
  for (auto& [name, d] : devices) {
    // Sorting by number makes `ifaces.front()` the lowest-numbered interface, which
    // WholeDeviceNode relies on.
    std::sort(d.ifaces.begin(), d.ifaces.end(), [](auto& a, auto& b) { return a.number < b.number; });
    out.push_back(std::move(d));
  }
  // Ports compare element by element, so the order is "usb1", "1-2", "1-2.1", "1-3": each hub
  // comes before the devices under it.
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return std::tie(a.bus, a.ports) < std::tie(b.bus, b.ports); });
  return out;
}

// A serial that can stand in an instance ID, a file name and an argument:
// the device chooses it, so anything else falls back to the sysfs name.
bool UsableSerial(const std::string& s) {
  // Accepts at most 126 letters, digits, '.', '_' or '-', so the serial cannot form path
  // separators.
  if (s.empty() || s.size() > 126) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

// Instance IDs: the serial only where it names one device, since cheap
// phones share serials such as 0123456789ABCDEF.
void AssignIDs(std::vector<SysDevice>& devices) {
  // Counting is case-insensitive, so "abc" and "ABC" count as one shared serial.
  std::map<std::string, int> uses;
  for (const SysDevice& d : devices)
    if (UsableSerial(d.serial)) uses[Lower(d.serial)]++;
  for (SysDevice& d : devices) {
    bool unique = UsableSerial(d.serial) && uses[Lower(d.serial)] == 1;
    // Two phones that both report 0123456789ABCDEF each count 2 and fall back to the sysfs name,
    // giving for example "USB\VID_18D1&PID_4EE2\1-2.3".
    d.id = fmt::format("USB\\VID_{:04X}&PID_{:04X}\\{}", d.vid, d.pid, unique ? d.serial : d.name);
  }
}

// Class 0 (defined per interface) or 0xEF, with more than one interface. Only such a device also
// gets one node per interface.
bool IsCompositeDevice(const SysDevice& d) { return (d.cls == 0x00 || d.cls == 0xEF) && d.ifaces.size() > 1; }

struct ClassInfo {
  std::string cls, desc;
};
// Unlisted codes give an empty class and description; only two classes carry a fixed description.
ClassInfo ClassOf(int code) {
  switch (code) {
    case 0x08: return {"USB", "USB Mass Storage Device"};
    case 0x09: return {"USB", "USB Hub"};
    case 0x03: return {"HIDClass", ""};
    case 0x0E: return {"Camera", ""};
    case 0xE0: return {"Bluetooth", ""};
    case 0x01: return {"MEDIA", ""};
    case 0x02: case 0x0A: return {"Net", ""};
    case 0x06: return {"WPD", ""};
    default: return {"", ""};
  }
}

// Most specific first, in lower-case hex: class 0xFF, subclass 0x42, protocol 1 gives
// "USB\Class_ff&SubClass_42&Prot_01", then "USB\Class_ff&SubClass_42", then "USB\Class_ff".
std::vector<std::string> CompatIDs(const char* kind, int cls, int sub, int proto) {
  return {fmt::format("USB\\{}_{:02x}&SubClass_{:02x}&Prot_{:02x}", kind, cls, sub, proto),
          fmt::format("USB\\{}_{:02x}&SubClass_{:02x}", kind, cls, sub), fmt::format("USB\\{}_{:02x}", kind, cls)};
}

// A corvane udev rule for the device: by vendor, product and serial, or by
// vendor and product alone. The rule for an accessory covers all six
// accessory products of the phone's serial.
bool RuleCovers(const std::string& rulesDir, const SysDevice& d) {
  std::vector<uint16_t> products = {d.pid};
  pnpDev probe;
  probe.VID = d.vid;
  probe.PID = d.pid;
  // An accessory counts as covered by a rule for any of the six accessory products.
  if (probe.isAccessory()) products = {0x2D00, 0x2D01, 0x2D02, 0x2D03, 0x2D04, 0x2D05};
  std::error_code ec;
  for (uint16_t pid : products) {
    // For example "<rulesDir>/70-corvane-18d1-2d01.rules", or the same name with "-<serial>"
    // before ".rules". An error from exists counts as no file.
    std::string base = fmt::format("{}/70-corvane-{:04x}-{:04x}", rulesDir, d.vid, pid);
    if (fs::exists(base + ".rules", ec)) return true;
    if (UsableSerial(d.serial) && fs::exists(base + "-" + d.serial + ".rules", ec)) return true;
  }
  return false;
}

// For example bus 1, device 5 gives "<devices>/001/005".
std::string DeviceFile(const UsbTree& tree, const SysDevice& d) {
  if (!d.busnum || !d.devnum) return "";
  return fmt::format("{}/{:03d}/{:03d}", tree.devices, *d.busnum, *d.devnum);
}

// Whether this program can drive the device; as root every device opens, so only a rule counts.
bool Usable(const UsbTree& tree, const SysDevice& d) {
  if (RuleCovers(tree.rules, d)) return true;
  std::string file = DeviceFile(tree, d);
  // This is false for root, since opening would succeed for every device.
  return !platform::RunningAsRoot() && !file.empty() && platform::CanReadWrite(file);
}

// A device on a root port ("1-2") hangs under "usb1", and a deeper one under its name without the
// last ".port" ("1-2.3" under "1-2"). Root hubs, and parents that were not read, get "".
std::string ParentID(const std::map<std::string, std::string>& idByName, const SysDevice& d) {
  if (d.ports.empty()) return "";
  std::string parent = d.ports.size() == 1 ? fmt::format("usb{}", d.bus)
                                           : d.name.substr(0, d.name.rfind('.'));
  auto it = idByName.find(parent);
  return it == idByName.end() ? "" : it->second;
}

// Gives "busnum:devnum" for the whole device and "busnum:devnum:iface" for an interface, or ""
// without both numbers.
std::string PathOf(const SysDevice& d, int iface) {
  if (!d.busnum || !d.devnum) return "";
  return iface < 0 ? fmt::format("{}:{}", *d.busnum, *d.devnum) : fmt::format("{}:{}:{}", *d.busnum, *d.devnum, iface);
}

pnpDev WholeDeviceNode(const SysDevice& d, bool usable) {
  pnpDev n;
  n.ID = d.id;
  n.Path = PathOf(d, -1);
  if (IsCompositeDevice(d)) {
    n.Class = "USB";
    n.Desc = d.product;
    n.Compat = CompatIDs("DevClass", d.cls, d.sub, d.proto);
    n.Compat.push_back("USB\\COMPOSITE");
    // When no rule or access makes it usable, a composite device is shown as served by "usbccgp",
    // and its interfaces carry their own drivers.
    n.Service = usable ? std::string(kRuleService) : "usbccgp";
    return n;
  }
  // A single-function device: its class is its interface's unless the device names one itself.
  const SysInterface* first = d.ifaces.empty() ? nullptr : &d.ifaces.front();
  // For example, class 0 with a single mass-storage interface gives class "USB", description "USB
  // Mass Storage Device", and compatible IDs from the interface.
  bool fromInterface = first && (d.cls == 0x00 || d.cls == 0xEF);
  int cls = fromInterface ? first->cls : d.cls;
  ClassInfo ci = ClassOf(cls);
  n.Class = ci.cls;
  n.Desc = !ci.desc.empty() ? ci.desc : (first && !first->text.empty() ? first->text : d.product);
  n.Compat = fromInterface ? CompatIDs("Class", first->cls, first->sub, first->proto)
                           : CompatIDs("Class", d.cls, d.sub, d.proto);
  // A single-function device with no rule and no interfaces gets an empty Service, which reads as
  // a device without a driver.
  n.Service = usable ? std::string(kRuleService) : (first ? first->driver : "");
  return n;
}

pnpDev InterfaceNode(const SysDevice& d, const SysInterface& i, bool usable) {
  pnpDev n;
  // For example "USB\VID_18D1&PID_4EE2&MI_01\1-2:1.1". The sysfs interface name keeps the ID
  // distinct even where serials are shared.
  n.ID = fmt::format("USB\\VID_{:04X}&PID_{:04X}&MI_{:02X}\\{}", d.vid, d.pid, i.number, i.name);
  n.Parent = d.id;
  n.Path = PathOf(d, i.number);
  ClassInfo ci = ClassOf(i.cls);
  n.Class = ci.cls;
  n.Desc = !ci.desc.empty() ? ci.desc : (!i.text.empty() ? i.text : d.product);
  n.Compat = CompatIDs("Class", i.cls, i.sub, i.proto);
  // Usability is decided per device, so every interface of a covered device shows the rule
  // service.
  n.Service = usable ? std::string(kRuleService) : i.driver;
  return n;
}

// A function-local static: SetUsbTree replaces it, and every later enumUSB without an argument
// reads the replacement.
UsbTree& ProcessTree() {
  static UsbTree tree;
  return tree;
}

}  // namespace

void SetUsbTree(UsbTree tree) { ProcessTree() = std::move(tree); }
const UsbTree& CurrentUsbTree() { return ProcessTree(); }

std::vector<pnpDev> enumUSB() { return enumUSB(CurrentUsbTree()); }

std::vector<pnpDev> enumUSB(const UsbTree& tree) {
  std::vector<SysDevice> devices = ReadTree(tree.sysfs);
  AssignIDs(devices);
  std::map<std::string, std::string> idByName;
  // The map is filled before any node is built, so ParentID finds a parent whatever the order.
  for (const SysDevice& d : devices) idByName[d.name] = d.id;
  std::vector<pnpDev> out;
  // Each device's node comes before its interface nodes, and devices keep ReadTree's order.
  for (const SysDevice& d : devices) {
    bool usable = Usable(tree, d);
    pnpDev whole = WholeDeviceNode(d, usable);
    whole.Parent = ParentID(idByName, d);
    out.push_back(std::move(whole));
    if (IsCompositeDevice(d))
      for (const SysInterface& i : d.ifaces) out.push_back(InterfaceNode(d, i, usable));
  }
  // VID, PID and MI are read back from the IDs just built, so they always agree with the IDs.
  for (pnpDev& n : out) {
    VidPidMi v = parseVidPid(n.ID);
    n.VID = v.vid;
    n.PID = v.pid;
    n.MI = v.mi;
  }
  return out;
}

}  // namespace aoa
