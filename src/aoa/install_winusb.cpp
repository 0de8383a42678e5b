/*
 * Grants the desktop user access to one USB device node. The node is found in the enumerated list
 * by case-insensitive ID, and an interface node is swapped for its parent device. The parent's ID
 * is parsed and matched against sysfs, a udev rule is written, and udev is reloaded and triggered
 * for that sysfs folder. Last, the device file under the devices root is checked for read-write
 * access. Each step returns its own error at the first failure; the public entry points add an
 * info log line and the default tree and udevadm path.
 */
#include "aoa/install_winusb.h"

#include <algorithm>

#include <fmt/format.h>

#include "aoa/text.h"
#include "platform/device_access.h"
#include "util/format.h"
#include "xlog/xlog.h"

namespace aoa {
namespace {

const pnpDev* FindNode(const std::vector<pnpDev>& nodes, std::string_view id) {
  // IDs compare after upper-casing both sides; the first match in list order wins.
  auto it = std::find_if(nodes.begin(), nodes.end(), [&](const pnpDev& n) { return Upper(n.ID) == Upper(id); });
  return it == nodes.end() ? nullptr : &*it;
}

util::Error Install(const std::vector<pnpDev>& nodes, const std::string& id, const UsbTree& tree,
                    const std::string& udevadm) {
  const pnpDev* node = FindNode(nodes, id);
  // An interface has no device file of its own: access comes with its device's.
  if (node && node->MI >= 0) node = FindNode(nodes, node->Parent);
  // A missing node and an interface whose parent is not in the list both end here, with the ID as
  // the caller gave it.
  if (!node) return util::Errorf("device {} not present", id);
  auto parsed = parseDeviceID(node->ID);
  if (!parsed) return util::Errorf("device ID {} cannot go into a udev rule", util::Quote(node->ID));
  auto [dev, err] = findDevice(tree.sysfs, *parsed);
  if (err) return err;
  // The flag comes from the enumerated VID/PID, so a phone in accessory mode gets a rule for
  // products 2D00 to 2D05 rather than its current product alone.
  dev.rule.accessory = node->isAccessory();
  if (auto [wrote, werr] = installRule(tree.rules, dev.rule); werr) return werr;
  if (auto [out, uerr] = reloadUdev(udevadm, dev.path); uerr) return uerr;
  // Bus and device numbers are zero-padded to three digits: bus 1, device 7 gives
  // <devices>/001/007.
  std::string file = fmt::format("{}/{:03d}/{:03d}", tree.devices, dev.busnum, dev.devnum);
  // This runs after the trigger, so a rule that udev wrote but did not apply is reported as an
  // error rather than as success.
  if (!platform::CanReadWrite(file)) return util::Errorf("{} stays unusable", file);
  return {};
}

}  // namespace

util::Error InstallWinUSB(const std::string& id, const UsbTree& tree, const std::string& udevadm) {
  if (auto err = Install(enumUSB(tree), id, tree, udevadm)) return err;
  xlog::Infof("USB access rule installed on {}", id);
  return {};
}

util::Error InstallWinUSB(const std::string& id) { return InstallWinUSB(id, CurrentUsbTree()); }

}  // namespace aoa
