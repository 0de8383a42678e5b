#pragma once
// Apple's own USB drivers: their state, a diagnostic report, and the repair
// and restore steps. Linux has no Apple driver to install or replace: the
// kernel serves an iPhone through its generic USB drivers, so the state rules
// below, applied to the device tree, give "ok" or the empty text, repair and
// restore find nothing to do, and the steps that would reach Apple's driver
// packages, the driver store or Windows Update report that they cannot run.
//
// Threads: every function runs on the caller's thread and may wait there.
#include <chrono>
#include <string>
#include <vector>

#include "aoa/pnp.h"
#include "screencapture/apple_device.h"

namespace aoa {

struct AppleDriverTimings {
  std::chrono::milliseconds afterRepair{6000};  // before the report that follows a repair
  std::chrono::milliseconds afterStep{5000};    // before each check of a restore
};

// "ID|INF path|service" for each Apple node served by a generic USB driver
// that another program put there (usbdk, libusb0, libusbk). No INF path here.
std::vector<std::string> foreignAppleDrivers(const std::vector<pnpDev>& nodes);
std::vector<std::string> ForeignAppleDrivers();

// "" (no Apple device, or one whose whole device has no driver at all), "ok",
// "foreign" or "missing".
std::string appleDriverState(const std::vector<pnpDev>& nodes);
std::string AppleDriverState();

// One line per node of the vendor with its service and the kernel driver bound to it.
std::vector<std::string> DriverReport(uint16_t vid, const UsbTree& tree = CurrentUsbTree());

// True when foreign drivers were found and the repair ran.
bool RepairAppleDrivers(const AppleDriverTimings& timings = {});
// Installs Apple's driver packages from disk; here: warns that there are none.
void EnsureAppleDrivers();
// The state after the restore.
std::string RestoreAppleDriver(const AppleDriverTimings& timings = {});

}  // namespace aoa
