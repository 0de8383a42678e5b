#pragma once
// The connected device as the user sees it.
#include <cstdint>
#include <string>

namespace screencapture {

struct DeviceInfo {
  std::string Name;    // product name
  std::string Serial;  // serial number
  uint16_t Product = 0;  // USB product id

  bool operator==(const DeviceInfo&) const = default;
};

// The JSON object {"name":…,"serial":…,"pid":…}.
std::string ToJson(const DeviceInfo& d);

}  // namespace screencapture
