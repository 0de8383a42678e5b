/*
 * Runs setup and remove-filter through SetupSteps, so every outside effect can be swapped out.
 * Without root it only hands the run to an elevated copy. As root it repairs the Apple driver
 * state (setup only), lists Apple and Android devices, then installs or removes one access rule
 * per device through install-filter. systemSetupSteps wires in the real calls.
 */
#include "app/drivers/cmd_setup.h"

#include "aoa/accessory.h"
#include "aoa/apple_drivers.h"
#include "aoa/udev_rule.h"
#include "app/drivers/apple_instances.h"
#include "app/drivers/elevation.h"
#include "app/drivers/run_install_filter.h"
#include "util/format.h"
#include "xlog/xlog.h"

namespace app {
namespace {

// install-filter runs as root: only an ID that passes the device-ID check
// travels, and only as one argument of its own.
util::Error runFilter(const SetupSteps& steps, const std::string& op, const std::string& id) {
  if (!aoa::parseDeviceID(id)) return util::Errorf("not a whole-device USB ID: {}", util::Quote(id));
  return steps.runInstallFilter({op, "--device-id=" + id});
}

int elevate(bool remove, const SetupSteps& steps) {
  xlog::Info("Root rights needed: asking for the password (pkexec)...");
  auto [status, err] = steps.runElevated(remove ? "remove-filter" : "setup");
  if (err) {
    xlog::Error(err);
    // A failed elevation never reports success: a start failure comes back as -1 and becomes 1,
    // while 126 or 127 pass through unchanged.
    return status > 0 ? status : 1;
  }
  return status;
}

void repairApple(const SetupSteps& steps) {
  xlog::Info("driver file ready: (none needed on Linux)");
  if (steps.repairAppleDrivers()) xlog::Info("another program's iPhone driver removed");
  std::string state = steps.restoreAppleDriver();
  // Apple's own drivers play no part here: the message says what does.
  if (state == "missing" || state == "foreign")
    xlog::Error(
        "the iPhone's USB connection could not be set up automatically (Apple's drivers are not needed on Linux): "
        "unplug and re-plug the iPhone, then run setup again");
}

void prepareAndroid(const SetupSteps& steps, bool anyApple) {
  auto [seen, err] = steps.androidSetup([&](const std::string& id) { return runFilter(steps, "install", id); });
  if (err) xlog::Errorf("Android setup: {}", err);
  if (seen) xlog::Info("Android phone prepared. If the phone asks, open Corvane and allow screen capture.");
  if (!anyApple && !seen)
    xlog::Fatal("No iPhone/iPad/Android phone found. Connect it with the cable, unlock it, then run setup again.");
}

}  // namespace

int cmdSetup(bool remove, const SetupSteps& steps) {
  if (!steps.isAdmin()) return elevate(remove, steps);
  steps.keepConsoleOpen();
  if (!remove) repairApple(steps);

  auto [apple, listErr] = steps.connectedAppleInstances();
  if (listErr) xlog::Error(listErr);
  auto phones = steps.phoneInstanceIDs();
  if (remove) {
    for (const auto& id : phones) {
      xlog::Infof("removing the USB access rule of Android {}", id);
      (void)runFilter(steps, "uninstall", id);  // its output already says what went wrong
    }
  } else if (!phones.empty() || apple.empty()) {
    prepareAndroid(steps, !apple.empty());
  }
  // In remove mode the Android rules have already been handled above.
  if (apple.empty()) return 0;

  const std::string op = remove ? "uninstall" : "install";
  for (const auto& id : apple) {
    xlog::Infof("{} the USB access rule of {}", remove ? "removing" : "installing", id);
    // A device that fails is logged and the loop goes on; the closing message and status 0 follow
    // regardless.
    if (auto err = runFilter(steps, op, id)) xlog::Errorf("install-filter {} failed: {}", op, err);
  }
  xlog::Info(remove ? "USB access taken back. Unplug and re-plug the cable."
                    : "Done. Unplug and re-plug the cable, unlock the device, then run: corvane live");
  return 0;
}

SetupSteps systemSetupSteps(std::function<void()> keepConsoleOpen) {
  SetupSteps s;
  s.isAdmin = isAdmin;
  s.runElevated = [](const std::string& argument) { return runElevated(argument); };
  s.keepConsoleOpen = std::move(keepConsoleOpen);
  s.repairAppleDrivers = [] { return aoa::RepairAppleDrivers(); };
  s.restoreAppleDriver = [] { return aoa::RestoreAppleDriver(); };
  s.connectedAppleInstances = connectedAppleInstances;
  s.phoneInstanceIDs = [] { return aoa::PhoneInstanceIDs(); };
  s.androidSetup = [](const aoa::FilterInstaller& install) { return aoa::Setup(install); };
  s.runInstallFilter = runInstallFilter;
  return s;
}

}  // namespace app
