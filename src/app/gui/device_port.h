#pragma once
// What the supervisor and the capture thread ask of the machine: which
// device is plugged in, the driver facts around it, the programs that may
// hold it, and the captures themselves. The real port talks to USB and
// /proc; tests script one.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aoa/accessory.h"
#include "aoa/companion.h"
#include "app/media/av_sink.h"
#include "screencapture/device_info.h"
#include "screencapture/interfaces.h"
#include "util/error.h"

namespace app {

class DevicePort {
 public:
  virtual ~DevicePort() = default;
  // Detection (supervisor and capture thread).
  virtual std::optional<screencapture::DeviceInfo> connectedDevice() = 0;
  virtual aoa::Presence androidPresent() = 0;
  virtual bool appleWithoutFilter() = 0;
  // Driver facts for an Apple capture.
  virtual std::vector<std::string> driverReport() = 0;
  virtual std::vector<std::string> foreignAppleDrivers() = 0;
  virtual std::string appleDriverState() = 0;
  // Display names of running or installed programs that may hold the device.
  virtual std::vector<std::string> conflictingApps() = 0;
  // One capture, on the calling thread, until it ends or the stop channel
  // delivers.
  virtual util::Error runIos(std::shared_ptr<avSink> sink, std::shared_ptr<screencapture::StopChannel> stop) = 0;
  virtual util::Error runAndroid(std::shared_ptr<avSink> sink, const aoa::Hooks& hooks,
                                 std::shared_ptr<screencapture::StopChannel> stop) = 0;
};

// The machine's own devices: iPhones through the libusb0 back end, Android
// phones through the accessory capture.
std::unique_ptr<DevicePort> newMachinePort(bool verbose);

}  // namespace app
