#pragma once
// WinUSB on one device node: here, a udev rule that lets the desktop user open
// the node's device, written and applied in this process (which runs as root).
#include <string>

#include "aoa/pnp.h"
#include "aoa/udev_rule.h"
#include "util/error.h"

namespace aoa {

// For a whole device or one of its interfaces (the rule covers the whole
// device); an accessory node's rule covers every accessory product of the
// phone's serial. Fails with "device %s not present", or with an error naming
// the rules file or the device file when the rule cannot be written or the
// device stays unusable.
util::Error InstallWinUSB(const std::string& id, const UsbTree& tree, const std::string& udevadm = kUdevadm);
util::Error InstallWinUSB(const std::string& id);

}  // namespace aoa
