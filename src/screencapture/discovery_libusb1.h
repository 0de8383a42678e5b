#pragma once
// Finding iPhones and iPads through libusb-1.0 and describing them with the
// numbers of their usbmux and screen-capture configurations.
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "screencapture/ios_device.h"
#include "screencapture/libusb1_device.h"
#include "util/error.h"

namespace screencapture {

// The waits of discovery and of the capture-mode switch.
struct Libusb1Timings {
  std::chrono::milliseconds retryStep{500};        // attempt × this between open and listing attempts
  std::chrono::milliseconds enablePause{500};      // before each look for the re-enumerated device
  std::chrono::milliseconds controlTimeout{1000};  // Apple's vendor requests
  int enablePasses = 30;                           // looks for the device after the enable request
};

// (usbmux configuration value, screen-capture configuration value), -1 for none;
// the last match wins.
std::pair<int, int> findConfigurations(const UsbDeviceInfo& info);
// An Apple iOS device with a usbmux configuration.
bool isValidIosDevice(const UsbDeviceInfo& info);

// Lists the devices that pass `test`, described; up to six attempts.
util::Result<std::vector<IosDevice>> findIosDevices(const UsbContext& ctx,
                                                    const std::function<bool(const UsbDeviceInfo&)>& test,
                                                    const Libusb1Timings& t = {});
// Turns open devices into descriptions, closing every one of them on every path.
util::Result<std::vector<IosDevice>> mapToIosDevice(std::vector<UsbDeviceHandle> opened);

// The device with the serial (the first valid device for an empty serial).
util::Result<IosDevice> FindIosDevice(const std::string& serial, const Libusb1Timings& t = {});

// Opens the device with the description's serial (the first Apple device for
// an empty one); up to six attempts.
util::Result<UsbDeviceHandle> OpenDevice(const UsbContext& ctx, const IosDevice& device, const Libusb1Timings& t = {});
// A fresh description of the same device.
util::Result<IosDevice> ReOpen(const IosDevice& device, const UsbContext& ctx, const Libusb1Timings& t = {});

}  // namespace screencapture
