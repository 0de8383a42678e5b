#pragma once
// Access to one USB device through a udev rule of its own: what stands on
// Linux for a driver bound to that device. The rule's file name tells which
// device it covers, so the device enumeration can read it back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace aoa {

// The tool that makes udev apply changed rules; never looked up on PATH, since it runs as root.
inline constexpr const char* kUdevadm = "/usr/bin/udevadm";

// A whole-device ID as the enumeration makes it: USB\VID_xxxx&PID_xxxx\ and
// then the device's serial or, where the serial cannot serve, its sysfs name.
struct DeviceID {
  uint16_t vid = 0;
  uint16_t pid = 0;
  std::string tail;  // serial or sysfs name, as written in the ID
};

// The ID when it matches, whole and without regard to case,
// USB\VID_[0-9A-F]{4}&PID_[0-9A-F]{4}\[0-9A-Za-z._-]{1,126}; nothing otherwise.
// IDs come from the device (its serial) and may be hostile: only a parsed ID
// may reach a rule, a file name or an argument list.
std::optional<DeviceID> parseDeviceID(std::string_view id);

// True for a text that may stand in a rule and a file name as a serial.
bool safeSerial(std::string_view serial);

// The device a rule covers.
struct RuleDevice {
  uint16_t vid = 0;
  uint16_t pid = 0;
  // As sysfs gives it (udev compares case-sensitively). Empty: every device
  // of this vendor and product.
  std::string serial;
  // A phone in accessory mode: its vendor's products 2D00 to 2D05, since the
  // phone comes back under either depending on its debug setting.
  bool accessory = false;
};

// "70-corvane-<vid>-<pid>-<serial>.rules", or without the serial part; vendor
// and product in lower-case hexadecimal.
std::string ruleFileName(const RuleDevice& dev);

// The rule file's whole text; an error, and no text, when the serial holds a
// character outside the safe set.
util::Result<std::string> ruleText(const RuleDevice& dev);

// Writes a system file only when its content or its mode (0644) is not yet
// right: a new file with mode 0644 renamed over the old one, so nobody but its
// owner can ever write it and no reader sees it half written. Returns whether
// it wrote.
util::Result<bool> writeIfDifferent(const std::string& path, std::string_view content);

// Puts the device's rule into the rules folder; returns whether it wrote.
util::Result<bool> installRule(const std::string& rulesDir, const RuleDevice& dev);

// Removes the device's rule; returns whether there was one.
util::Result<bool> removeRule(const std::string& rulesDir, const RuleDevice& dev);

// Makes udev read its rules again and apply them to one device (its sysfs
// folder). Returns udevadm's output; a failure's error carries it.
util::Result<std::string> reloadUdev(const std::string& udevadm, const std::string& sysfsDevice);

}  // namespace aoa

namespace aoa {

// A present device found in sysfs for a whole-device ID.
struct SysfsDevice {
  RuleDevice rule;      // serial empty when the ID named the device by its sysfs name
  std::string path;  // its sysfs folder
  int busnum = 0;    // with devnum, names its node /dev/bus/usb/BBB/DDD
  int devnum = 0;
};

// Looks the device up under the sysfs root (/sys/bus/usb/devices): vendor and
// product, then the serial compared without regard to case, else the sysfs
// name. An ID that fits more than one device is refused.
util::Result<SysfsDevice> findDevice(const std::string& sysfsRoot, const DeviceID& id);

}  // namespace aoa
