#pragma once
// The install-filter program: gives one USB device a udev rule that lets the
// desktop user open it (install), or takes the rule away (uninstall). It runs
// as root, started by the setup command from the program's own folder.
#include <string>
#include <vector>

#include "aoa/udev_rule.h"

namespace app {

// Where the program looks and what it runs; tests point them at stand-ins.
struct FilterPaths {
  std::string sysfsRoot = "/sys/bus/usb/devices";
  std::string rulesDir = "/etc/udev/rules.d";
  std::string udevadm = aoa::kUdevadm;
};

struct FilterRun {
  int status = 0;   // the program's exit status
  std::string out;  // what it writes to standard output
};

// Runs the program on its arguments (after the program name): "install" or
// "uninstall", then "--device-id=" and a whole-device ID.
FilterRun installFilter(const std::vector<std::string>& args, const FilterPaths& paths = {});

}  // namespace app
