#pragma once
// The virtual iPhone's conversation for process tests: a clip file written
// by the test (FAKE_IPHONE_CLIP) played once through the device side of the
// protocol, each video frame followed by one frame's worth of sound, then
// silence until the host stops.
#include <memory>
#include <string>

#include "sim/lib/device_side.h"

namespace fakeusb1 {

// The clip file: "VIP1", then little-endian u32 fields: the avcC length and
// record, the frame rate, the number of access units, and each AVCC access
// unit behind its length.
std::unique_ptr<sim::DeviceSide> ScriptedIphone(const std::string& clipPath);

// Moves the device's stream to `send` (on a thread of its own, for the rest
// of the process) once `ready` says the host has claimed the interface.
void PumpForever(sim::DeviceSide& device, std::function<bool()> ready,
                 std::function<void(const uint8_t*, size_t)> send);

}  // namespace fakeusb1
