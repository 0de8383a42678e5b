#pragma once
// Preparing Android phones for capture during the elevated driver setup:
// each phone gets WinUSB (a udev rule here) or the filter as its state needs,
// is switched into accessory mode, and its accessory node gets WinUSB as it
// appears. Progress goes to the log, which the setup command shows.
//
// Threads: runs on the caller's thread and waits there; needs root.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "aoa/pnp.h"
#include "util/error.h"

namespace aoa {

// Installs the filter on one device instance (the setup command runs install-filter).
using FilterInstaller = std::function<util::Error(const std::string& id)>;

struct SetupTimings {
  int switchTries = 10;
  std::chrono::milliseconds switchPause{1000};    // after a try that switched nothing
  std::chrono::milliseconds accessoryWait{15000};  // for the accessory to appear and get WinUSB
  std::chrono::milliseconds scanInterval{500};
};

// What the setup reaches outside itself; tests give stand-ins.
struct SetupDeps {
  std::function<std::vector<pnpDev>()> enumerate;
  std::function<util::Result<int>()> switchToAccessory;  // devices switched
  std::function<util::Error(const std::string& id)> installWinUSB;
  std::function<void(std::chrono::milliseconds)> sleep;
  SetupTimings timings;
};

// The real system's.
SetupDeps systemSetupDeps();

// "%s [%s] class=%q driver=%q compat=%v": one node on one line.
std::string describe(const pnpDev& d);

// Returns whether any phone or accessory was seen, and the last WinUSB
// failure on an accessory node.
util::Result<bool> Setup(const FilterInstaller& installFilter, const SetupDeps& deps = systemSetupDeps());

}  // namespace aoa
