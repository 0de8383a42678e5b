#pragma once
// The connected iPhones and iPads by their instance IDs, and whether one of
// them cannot be used yet.
#include <string>
#include <string_view>
#include <vector>

#include "aoa/pnp.h"
#include "util/error.h"

namespace app {

// True when the whole text is the instance ID of an iPhone or iPad
// (USB\VID_05AC&PID_12xx\ and letters or digits), in any letter case.
bool appleInstancePattern(std::string_view id);

// The Apple instance IDs among the whole-device nodes, in order; of IDs equal
// when upper-cased only the first.
std::vector<std::string> appleInstances(const std::vector<aoa::pnpDev>& nodes);

// The same over the present devices. The device tree has no listing step that
// can fail here, so the error is always empty.
util::Result<std::vector<std::string>> connectedAppleInstances();

// True when an iPhone or iPad is connected that the libusb0 binding cannot open.
bool appleWithoutFilter();

}  // namespace app
