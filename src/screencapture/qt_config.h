#pragma once
// Apple's vendor request that shows (index 2) or hides (index 0) the hidden
// screen-capture configuration. After it the device leaves the bus and comes
// back with its new set of configurations.
//
// Threads: the functions may run on several threads at once; the handles kept
// open sit in one list under a lock of its own.
#include "screencapture/discovery_libusb1.h"
#include "screencapture/ios_device.h"
#include "util/error.h"

namespace screencapture {

// Switches the device into its screen-capture configuration and waits for it
// to re-appear with it; a device that already shows it gets no request.
util::Result<IosDevice> EnableQTConfig(const IosDevice& device, const Libusb1Timings& t = {});

// Sends the disable request twenty times, each followed by the selection of
// the usbmux configuration. The context and the handle stay open for the rest
// of the process, as the device may still be answering them.
util::Result<IosDevice> DisableQTConfig(const IosDevice& device, const Libusb1Timings& t = {});

// The requests themselves, on an open device: the result count or an error.
util::Result<int> sendQTConfigControlRequest(const UsbDeviceHandle& h, const Libusb1Timings& t = {});
util::Result<int> sendQTDisableConfigControlRequest(const UsbDeviceHandle& h, const Libusb1Timings& t = {});

}  // namespace screencapture
