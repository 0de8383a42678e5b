#pragma once
// The configuration descriptors of the virtual iPhone.
#include <cstdint>
#include <vector>

namespace fakeusb0 {

// In normal mode four configurations; in capture mode a fifth one with the
// screen-capture interface (class 0xFF, subclass 0x2A, two bulk endpoints).
std::vector<std::vector<uint8_t>> IphoneConfigurations(bool captureMode);

// A plain device with one configuration and one vendor interface.
std::vector<std::vector<uint8_t>> PlainConfigurations();

// The interface numbers that a configuration offers.
std::vector<int> InterfacesOf(const std::vector<uint8_t>& config);

}  // namespace fakeusb0
