#pragma once
// iPhones and iPads seen through the libusb0 binding: the connected device,
// its serial, and the screen-capture interface of its configurations, read
// from the raw configuration descriptors.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lu0/lu0.h"
#include "screencapture/device_info.h"
#include "util/error.h"

namespace screencapture {

// The screen-capture interface of one configuration.
struct qtInfo {
  int cfgValue = 0;
  int iface = 0;
  int alt = 0;
  int epIn = 0;   // keeps bit 7
  int epOut = 0;
  int maxPkt = 0;  // largest wMaxPacketSize of the interface's bulk endpoints
};

// The result of a search.
struct foundDev {
  lu0::Device dev;
  std::string serial;
  qtInfo qt;
  bool hasQT = false;  // some configuration has the screen-capture interface
};

// The first iPhone/iPad whose library loads, that is connected and opens and
// has a non-empty serial; nothing when there is none. Loads the library itself.
std::optional<DeviceInfo> ConnectedDevice();

// The serial of that device; nothing when there is none.
std::optional<std::string> DevicePresent();

// One line per Apple device (any product) with its serial, active
// configuration and screen-capture interfaces, or the text of what went wrong.
std::string DescribeLibusb0();

// Rescans and returns the first iPhone/iPad that opens, with `serial` when it is
// not empty. The library must be loaded, and the caller holds lu0::LockBus()
// for as long as it uses the returned device record.
util::Result<foundDev> findApple(const std::string& serial);

// The raw configuration descriptors that could be read, in index order.
std::vector<std::vector<uint8_t>> readConfigs(const lu0::Handle& h, int numConfig);

// The active configuration value, or -1 when the device does not say.
int activeConfig(const lu0::Handle& h);

// The screen-capture interface of one configuration descriptor, if any.
std::optional<qtInfo> parseQT(std::span<const uint8_t> config);

}  // namespace screencapture
