/*
 * Reports how the USB nodes of Apple devices are bound to drivers, on a platform where the
 * driver-store steps do not exist. appleDriverState sorts the node list into "", "foreign", "ok"
 * or "missing". RepairAppleDrivers and RestoreAppleDriver only log each step with the kNotHere
 * error, wait, and then rescan through AppleDriverState or log a DriverReport, which reads each
 * node's kernel driver from sysfs.
 */
#include "aoa/apple_drivers.h"

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "aoa/text.h"
#include "aoa/udev_rule.h"
#include "util/format.h"
#include "xlog/xlog.h"

namespace aoa {
namespace {

namespace fs = std::filesystem;

// Logged in place of the removal, rescan and download steps that cannot run here.
const util::Error kNotHere("not available on this platform");

// Compared in lower case, so any spelling of usbdk, libusb0 or libusbk matches.
bool IsForeign(const std::string& service) {
  std::string s = Lower(service);
  return s == "usbdk" || s == "libusb0" || s == "libusbk";
}

// Apple's own driver by its service name (no upper filters exist here).
bool IsAppleDriver(const std::string& service) {
  std::string s = Lower(service);
  return s == "netaapl" || s == "netaapl64" || s.starts_with("usbaapl");
}

// The kernel driver bound to a node: an interface is named by its sysfs
// folder in its ID; a whole device is found by its ID.
std::string KernelDriver(const pnpDev& n, const UsbTree& tree) {
  fs::path dir;
  // An interface's sysfs folder is the ID text after the last backslash; with no backslash, rfind
  // gives npos, npos+1 wraps to 0, and the whole ID is used.
  if (n.MI >= 0) {
    dir = fs::path(tree.sysfs) / n.ID.substr(n.ID.rfind('\\') + 1);
  } else if (auto id = parseDeviceID(n.ID)) {
    auto [dev, err] = findDevice(tree.sysfs, *id);
    if (err) return "";
    dir = dev.path;
  }
  std::error_code ec;
  // Any failure, including an empty dir from an ID that does not parse, yields "" rather than an
  // error.
  fs::path target = fs::read_symlink(dir / "driver", ec);
  return ec ? "" : target.filename().string();
}

// Waits afterStep, then overwrites the caller's state with a fresh reading and logs it.
void Check(std::string& state, const AppleDriverTimings& timings) {
  std::this_thread::sleep_for(timings.afterStep);
  state = AppleDriverState();
  xlog::Infof("Apple driver state: {}", util::Quote(state));
}

}  // namespace

std::vector<std::string> foreignAppleDrivers(const std::vector<pnpDev>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes)
    if (n.VID == screencapture::kAppleVendorId && IsForeign(n.Service)) out.push_back(n.ID + "||" + Lower(n.Service));
  return out;
}

std::vector<std::string> ForeignAppleDrivers() { return foreignAppleDrivers(enumUSB()); }

std::string appleDriverState(const std::vector<pnpDev>& nodes) {
  bool seen = false, apple = false;
  std::string main;
  for (const auto& n : nodes) {
    if (n.VID != screencapture::kAppleVendorId) continue;
    seen = true;
    if (IsAppleDriver(n.Service)) apple = true;
    // The whole device is a node without "&mi_" in its ID; with several, the last one seen decides
    // main.
    if (Lower(n.ID).find("&mi_") == std::string::npos) main = Lower(n.Service);
  }
  if (!seen) return "";
  // A foreign driver on the whole device wins over any Apple driver found on an interface.
  if (IsForeign(main)) return "foreign";
  if (apple || main == "usbccgp" || main.starts_with("usbaapl")) return "ok";
  // MTP and mass-storage bindings mean the device is up without Apple's driver; any other service
  // counts as ok.
  if (main == "wudfwpdmtp" || main == "wpdmtp" || main == "usbstor") return "missing";
  // A whole device with no driver at all tells nothing about Apple's driver.
  if (main.empty()) return "";
  return "ok";
}

std::string AppleDriverState() { return appleDriverState(enumUSB()); }

std::vector<std::string> DriverReport(uint16_t vid, const UsbTree& tree) {
  std::vector<std::string> lines;
  for (const auto& n : enumUSB(tree)) {
    if (n.VID != vid) continue;
    // The manufacturer and the upper and lower filter lists are always printed empty; only the
    // kernel driver is looked up.
    lines.push_back(fmt::format("{} [{}] class={} service={} mfg={} upper=[] lower=[] kernel={}", n.ID, n.Desc,
                                util::Quote(n.Class), util::Quote(n.Service), util::Quote(""),
                                util::Quote(KernelDriver(n, tree))));
  }
  return lines;
}

void EnsureAppleDrivers() {
  xlog::Warn("Apple's drivers are not needed on Linux: the iPhone is reached through the udev rules of 'corvane setup'");
}

bool RepairAppleDrivers(const AppleDriverTimings& timings) {
  auto entries = ForeignAppleDrivers();
  // Returns false when no foreign driver is bound, with nothing logged and no wait.
  if (entries.empty()) return false;
  for (const auto& e : entries) {
    std::string service = e.substr(e.rfind('|') + 1);
    xlog::Warnf("the iPhone's kernel driver was replaced by another program ({}, {}): repairing its USB access",
                service, "");
    xlog::Infof("removing the other program's driver: err={} ", kNotHere);
  }
  EnsureAppleDrivers();
  xlog::Infof("scanning for devices again: err={} ", kNotHere);
  // Waits afterRepair before the report so the state after the attempt is the one logged.
  std::this_thread::sleep_for(timings.afterRepair);
  for (const auto& line : DriverReport(screencapture::kAppleVendorId)) xlog::Infof("after repair: {}", line);
  return true;
}

std::string RestoreAppleDriver(const AppleDriverTimings& timings) {
  std::string state = AppleDriverState();
  // "ok" or no Apple device returns at once without any step or wait.
  if (state == "ok" || state.empty()) return state;
  xlog::Warn("the iPhone has no USB access for screen capture: repairing it");
  EnsureAppleDrivers();
  // Up to three checks, each after an afterStep wait; the last reading is returned even when it is
  // still not "ok".
  Check(state, timings);
  if (state == "ok") return state;
  // The driver store's listing cannot run here, so that step adds nothing.
  Check(state, timings);
  if (state == "ok") return state;
  xlog::Infof("downloading Apple's drivers: err={} ", kNotHere);
  Check(state, timings);
  return state;
}

}  // namespace aoa
