#pragma once
// The USB diagnostics through libusb-1.0 and the device lookup that the
// activation commands and the libusb-1.0 capture share.
#include "screencapture/discovery_libusb1.h"
#include "screencapture/ios_device.h"

namespace app {

// Makes a libusb-1.0 context and reports which USB back end it uses.
void backendInfo();
// Lists every Apple device with its configurations and interfaces.
void cmdDevices();
// The first iPhone or iPad with a usbmux configuration; ends the process when there is none.
screencapture::IosDevice findDevice(const screencapture::Libusb1Timings& t = {});

}  // namespace app
