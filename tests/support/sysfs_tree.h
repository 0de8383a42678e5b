#pragma once
// A fixture sysfs tree (/sys/bus/usb/devices) written into a test folder:
// one folder per device and per interface with the attribute files the
// enumeration reads, and a `driver` link per bound interface.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct SysfsInterface {
  int number = 0;
  int cls = 0, sub = 0, proto = 0;
  std::string text;    // the interface string; "" writes no file
  std::string driver;  // the bound kernel driver; "" binds none
};

struct SysfsDevice {
  std::string name;  // "1-4.2", "usb1"
  uint16_t vid = 0, pid = 0;
  std::optional<std::string> serial;  // nullopt writes no file
  std::string product;
  int cls = 0, sub = 0, proto = 0;
  int devnum = 1;
  std::vector<SysfsInterface> ifaces;
  std::vector<std::string> unreadable = {};  // attributes written as folders, so reading them fails
};

// Writes the device and its interfaces, replacing what the tree held under its name.
void WriteSysfsDevice(const std::filesystem::path& root, const SysfsDevice& d);
// Removes the device and its interfaces.
void RemoveSysfsDevice(const std::filesystem::path& root, const std::string& name);

}  // namespace testsupport
