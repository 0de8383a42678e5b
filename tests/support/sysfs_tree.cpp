/*
 * Builds a fixture USB device tree on disk for the enumeration tests. WriteSysfsDevice first
 * clears any earlier copy of the device through RemoveSysfsDevice. It then writes the device's
 * attribute files as hex or decimal text ending in a newline, and one sibling folder per interface
 * with its own attribute files and an optional driver link. Attr turns any attribute named in the
 * device's unreadable list into a folder, so reading it as a file fails. BusOf derives busnum from
 * the device name rather than from a field.
 */
#include "support/sysfs_tree.h"

#include <algorithm>

#include <fmt/format.h>

#include "support/temp_dir.h"

namespace testsupport {
namespace fs = std::filesystem;

namespace {

// A listed name becomes an empty folder instead of a file; any other name gets its value plus a
// newline.
void Attr(const fs::path& dir, const std::string& name, const std::string& value,
          const std::vector<std::string>& unreadable) {
  if (std::find(unreadable.begin(), unreadable.end(), name) != unreadable.end()) {
    fs::create_directories(dir / name);
    return;
  }
  WriteFile(dir / name, value + "\n");
}

// Root hubs are named "usb<bus>" and other devices "<bus>-<ports>": "usb1" gives 1 from the digits
// after "usb", and "1-4.2" gives 1 from the text before the first '-'. std::stoi throws on a name
// with no leading digits.
int BusOf(const std::string& name) {
  return name.rfind("usb", 0) == 0 ? std::stoi(name.substr(3)) : std::stoi(name.substr(0, name.find('-')));
}

}  // namespace

void RemoveSysfsDevice(const fs::path& root, const std::string& name) {
  std::error_code ec;
  // Errors, such as a missing root, end the loop through ec instead of throwing.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().filename().string();
    // The ':' in the prefix keeps "1-1" from also matching "1-1.4" or "1-10", while still matching
    // its interface folder "1-1:1.0".
    if (entry == name || entry.rfind(name + ":", 0) == 0) fs::remove_all(it->path());
  }
}

void WriteSysfsDevice(const fs::path& root, const SysfsDevice& d) {
  // Clearing first means a device rewritten with fewer interfaces, or without a serial, keeps no
  // files from its earlier copy.
  RemoveSysfsDevice(root, d.name);
  fs::path dir = root / d.name;
  fs::create_directories(dir);
  const auto& u = d.unreadable;
  Attr(dir, "idVendor", fmt::format("{:04x}", d.vid), u);
  Attr(dir, "idProduct", fmt::format("{:04x}", d.pid), u);
  Attr(dir, "bDeviceClass", fmt::format("{:02x}", d.cls), u);
  Attr(dir, "bDeviceSubClass", fmt::format("{:02x}", d.sub), u);
  Attr(dir, "bDeviceProtocol", fmt::format("{:02x}", d.proto), u);
  // Pads to width two with a space: three interfaces write " 3\n".
  Attr(dir, "bNumInterfaces", fmt::format("{:2d}", d.ifaces.size()), u);
  Attr(dir, "busnum", std::to_string(BusOf(d.name)), u);
  Attr(dir, "devnum", std::to_string(d.devnum), u);
  // A nullopt serial writes no file, but an empty string writes a file holding only a newline.
  if (d.serial) Attr(dir, "serial", *d.serial, u);
  if (!d.product.empty()) Attr(dir, "product", d.product, u);
  for (const SysfsInterface& i : d.ifaces) {
    // Interface folders sit beside the device folder in root, named "<device>:1.<number>";
    // interface 1 of "1-2" becomes "1-2:1.1".
    fs::path idir = root / fmt::format("{}:1.{}", d.name, i.number);
    fs::create_directories(idir);
    // Interface attributes bypass Attr, so the unreadable list applies to device attributes only.
    WriteFile(idir / "bInterfaceNumber", fmt::format("{:02x}\n", i.number));
    WriteFile(idir / "bInterfaceClass", fmt::format("{:02x}\n", i.cls));
    WriteFile(idir / "bInterfaceSubClass", fmt::format("{:02x}\n", i.sub));
    WriteFile(idir / "bInterfaceProtocol", fmt::format("{:02x}\n", i.proto));
    if (!i.text.empty()) WriteFile(idir / "interface", i.text + "\n");
    // This code never creates the link's target, so the link dangles unless something else makes
    // it; its last component is the driver name.
    if (!i.driver.empty()) fs::create_directory_symlink("../../../bus/usb/drivers/" + i.driver, idir / "driver");
  }
}

}  // namespace testsupport
