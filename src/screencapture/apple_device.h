#pragma once
// Which USB devices are iPhones and iPads.
#include <cstdint>

namespace screencapture {

constexpr uint16_t kAppleVendorId = 0x05AC;

// Apple's vendor id and a product id of the iPhone/iPad family (high byte 0x12).
constexpr bool IsAppleIosDesc(uint16_t vendor, uint16_t product) {
  return vendor == kAppleVendorId && (product & 0xFF00) == 0x1200;
}

}  // namespace screencapture
