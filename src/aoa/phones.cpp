// Which nodes are Android phones, which are on WinUSB and which carry an accessory.
#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "aoa/pnp.h"
#include "aoa/text.h"

namespace aoa {
namespace {

// Apple devices are never phone candidates, whatever their interfaces look like.
constexpr uint16_t kAppleVendor = 0x05AC;
// Accessory-mode products of this vendor are excluded from candidates and picked out by
// accessoryTargets instead.
constexpr uint16_t kGoogleVendor = 0x18D1;

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Exactly `digits` hexadecimal characters; nothing else (no sign, blank or 0x).
int ParseHex(std::string_view s) {
  // An empty view yields 0. Any non-hex character makes the whole result -1: "1A" gives 26, "1G"
  // gives -1.
  int v = 0;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return -1;
    v = v * 16 + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10);
  }
  return v;
}

// The number after `key`, `digits` long, or nothing when the key is absent or the ID too short.
std::optional<int> FieldAfter(std::string_view id, std::string_view key, size_t digits) {
  size_t i = id.find(key);
  // Only the first occurrence of the key is read, and only `digits` characters after it:
  // "VID_18D1X" with 4 digits gives 0x18D1.
  if (i == std::string_view::npos || id.size() < i + key.size() + digits) return std::nullopt;
  return ParseHex(id.substr(i + key.size(), digits));
}

bool SameID(std::string_view a, std::string_view b) { return Upper(a) == Upper(b); }

// The interface class from the compatible IDs, "USB\CLASS_xx..."; -1 when none is listed.
int InterfaceClass(const pnpDev& d) {
  for (const std::string& c : d.Compat) {
    std::string u = Upper(c);
    // Only the first compatible ID carrying a class counts. The two characters after the
    // 10-character prefix are read, so USB\CLASS_FF&SUBCLASS_42 gives 0xFF.
    if (StartsWith(u, "USB\\CLASS_")) return ParseHex(std::string_view(u).substr(10, 2));
  }
  return -1;
}

bool IsComposite(const pnpDev& d) {
  return std::any_of(d.Compat.begin(), d.Compat.end(), [](const std::string& c) { return Upper(c) == "USB\\COMPOSITE"; });
}

// Keyboards, webcams, headsets and monitor hubs of phone makers come as
// composite devices whose functions a phone never offers alone; a phone in
// charge-only mode still shows a vendor or still-image interface.
bool OnlyPeripheralFunctions(const std::vector<pnpDev>& nodes, const pnpDev& parent) {
  static const std::set<int> peripheral = {0x01 /*audio*/, 0x03 /*HID*/, 0x08 /*storage*/, 0x09 /*hub*/,
                                           0x0E /*video*/};
  bool any = false;
  for (const pnpDev& n : nodes) {
    // Only direct interface children of this parent are examined.
    if (n.MI < 0 || !SameID(n.Parent, parent.ID)) continue;
    any = true;
    // An interface with no listed class gets -1, which is outside the set, so it keeps the device
    // a possible phone.
    if (!peripheral.count(InterfaceClass(n))) return false;
  }
  // A composite with no interface nodes in the list returns false, so it is not rejected as a
  // peripheral.
  return any;
}

bool LooksLikePhoneDevice(const std::vector<pnpDev>& nodes, const pnpDev& d) {
  // Cheapest test first: an unknown vendor is rejected before any string work.
  if (!phoneMaker(d.VID)) return false;
  static const std::set<std::string> classes = {"", "USB", "WPD", "IMAGE", "USBDEVICE", "ANDROIDUSBDEVICECLASS"};
  // An empty class name is accepted, so a node whose class was not reported still qualifies.
  if (!classes.count(Upper(d.Class))) return false;
  std::string desc = Upper(d.Desc);
  if (Contains(desc, "HUB") || Contains(desc, "STORAGE") || Contains(desc, "DISK")) return false;
  return !(IsComposite(d) && OnlyPeripheralFunctions(nodes, d));
}

}  // namespace

// Bounds are inclusive: 0x2D00 through 0x2D05, six products.
bool pnpDev::isAccessory() const { return VID == kGoogleVendor && PID >= 0x2D00 && PID <= 0x2D05; }

VidPidMi parseVidPid(std::string_view id) {
  std::string u = Upper(id);
  VidPidMi r;
  // A non-hex field (-1 from ParseHex) is clamped to 0, the same as a missing field.
  r.vid = static_cast<uint16_t>(std::max(FieldAfter(u, "VID_", 4).value_or(0), 0));
  r.pid = static_cast<uint16_t>(std::max(FieldAfter(u, "PID_", 4).value_or(0), 0));
  if (auto mi = FieldAfter(u, "&MI_", 2)) r.mi = std::max(*mi, 0);
  return r;
}

std::optional<std::string> phoneMaker(uint16_t vid) {
  static const std::map<uint16_t, std::string> makers = {
      {0x04E8, "Samsung"},  {0x0BB4, "HTC"},         {0x18D1, "Google"},     {0x2E04, "Nokia"},
      {0x2717, "Xiaomi"},   {0x17EF, "Lenovo"},      {0x12D1, "Huawei"},     {0x19D2, "ZTE"},
      {0x339B, "Honor"},    {0x0B05, "ASUS"},        {0x2A70, "OnePlus"},    {0x0E8D, "MediaTek"},
      {0x22D9, "OPPO/realme"}, {0x05C6, "Qualcomm"}, {0x2D95, "vivo"},       {0x2A45, "Meizu"},
      {0x22B8, "Motorola"}, {0x1EBF, "Coolpad"},     {0x1004, "LG"},         {0x29A9, "Smartisan"},
      {0x0FCE, "Sony"},     {0x2B4C, "Nothing"},     {0x1D4D, "Tecno/Infinix"}, {0x109B, "Hisense"},
      {0x2AE5, "Fairphone"}, {0x1782, "Spreadtrum"}, {0x0489, "Sharp/FIH"},  {0x2970, "Wileyfox"},
  };
  auto it = makers.find(vid);
  if (it == makers.end()) return std::nullopt;
  return it->second;
}

bool looksAndroidInterface(const pnpDev& d) {
  for (const std::string& c : d.Compat) {
    std::string u = Upper(c);
    // Class 06 subclass 01 is still image (PTP); class FF subclass 42 is the Android debug bridge
    // interface.
    if (StartsWith(u, "USB\\CLASS_06&SUBCLASS_01") || StartsWith(u, "USB\\CLASS_FF&SUBCLASS_42")) return true;
  }
  std::string cls = Upper(d.Class);
  if (cls == "WPD" || cls == "ANDROIDUSBDEVICECLASS") return true;
  std::string desc = Upper(d.Desc);
  return Contains(desc, "MTP") || Contains(desc, "ADB") || Contains(desc, "ANDROID");
}

std::vector<pnpDev> phoneCandidates(const std::vector<pnpDev>& nodes) {
  std::map<std::string, const pnpDev*> byID;
  // Later nodes with the same upper-cased ID overwrite earlier ones in this map.
  for (const pnpDev& n : nodes) byID[Upper(n.ID)] = &n;
  std::set<std::string> taken;
  std::vector<pnpDev> out;
  auto take = [&](const pnpDev& n) {
    // VID 0 means the parent's ID carried no parsable vendor, so such a parent is never taken.
    if (n.VID == kAppleVendor || n.isAccessory() || n.VID == 0) return;
    // The taken set keeps each phone once: two Android interfaces of one phone add their parent
    // only the first time.
    if (taken.insert(Upper(n.ID)).second) out.push_back(n);
  };
  for (const pnpDev& n : nodes) {
    if (n.VID == kAppleVendor || n.isAccessory()) continue;
    // An interface never becomes a candidate itself; its parent stands for it, and it is dropped
    // when the parent is absent from the list.
    if (n.MI >= 0) {
      if (!looksAndroidInterface(n)) continue;
      auto parent = byID.find(Upper(n.Parent));
      if (parent != byID.end()) take(*parent->second);
    } else if (looksAndroidInterface(n) || LooksLikePhoneDevice(nodes, n)) {
      take(n);
    }
  }
  return out;
}

bool hasWinUSB(const pnpDev& d) { return Upper(d.Service) == Upper(kRuleService); }

std::vector<pnpDev> winusbNodes(const std::vector<pnpDev>& nodes, const pnpDev& phone) {
  std::vector<pnpDev> out;
  for (const pnpDev& n : nodes)
    if ((SameID(n.ID, phone.ID) || SameID(n.Parent, phone.ID)) && hasWinUSB(n)) out.push_back(n);
  return out;
}

std::vector<pnpDev> accessoryTargets(const std::vector<pnpDev>& nodes) {
  std::vector<pnpDev> out;
  for (const pnpDev& n : nodes) {
    if (!n.isAccessory()) continue;
    // PID 0x2D01 selects its MI 0 node; PID 0x2D00 selects the whole-device node (MI -1).
    bool withAdb = (n.PID & 1) != 0;  // odd products add the debug bridge as a second interface
    if (withAdb ? n.MI == 0 : n.MI == -1) out.push_back(n);
  }
  return out;
}

std::vector<std::string> controlPaths(const std::vector<pnpDev>& nodes, std::string_view id) {
  for (const pnpDev& n : nodes)
    if (SameID(n.ID, id) && !n.Path.empty()) return {n.Path};
  return {};
}

std::vector<std::string> interfacePaths(const std::vector<pnpDev>& nodes, std::string_view id) {
  return controlPaths(nodes, id);
}

}  // namespace aoa
