#pragma once
// Whether an Android phone is attached and usable, and its switch into
// accessory mode: the phone gets three kinds of vendor requests on endpoint 0,
// leaves the bus and comes back as an accessory (18D1:2D00 to 2D05) whose
// bulk pipes the companion app opens. The switch goes through the phone's
// WinUSB nodes first, then through the libusb0 binding.
//
// Threads: every operation runs synchronously on its caller's thread
// (Present on the supervisor's, the others on the capture thread or the setup
// command's). They share no state; AccessoryURI is written once before any
// capture and only read afterwards.
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "aoa/usb_dev.h"
#include "util/error.h"

namespace aoa {

extern const util::Error errNoPhone;        // "android: no phone found"
extern const util::Error errUnsupported;    // "android: this phone does not support USB accessory mode"
extern const util::Error errDriverMissing;  // "... (udev rule): run corvane setup"

// The address the handshake sends as the accessory's URI (the companion app's
// download page); empty in console commands.
extern std::string AccessoryURI;

struct SwitchTimings {
  DeviceTimings device;
  std::chrono::milliseconds libusb0Control{1000};  // each request of the handshake through libusb0
  std::chrono::milliseconds accessoryPoll{300};    // between scans while waiting for the accessory
};

// One control transfer: request type, request, value, index, data; bytes transferred and error.
using ControlFunc =
    std::function<util::Result<int>(uint8_t, uint8_t, uint16_t, uint16_t, std::span<uint8_t>)>;

// The control function of an open device; valid while the device is open.
ControlFunc controlOf(usbDev& d);

enum PresenceState { kNoPhone = 0, kNoDriver = 1, kUsable = 2 };
struct Presence {
  std::string name;  // "Samsung (Android)", "Android", or empty with no phone
  int state = kNoPhone;
};

// The maker of the vendor followed by " (Android)", or "Android".
std::string androidName(uint16_t vid);

// Whether a phone or accessory is attached and whether this program can drive it.
Presence Present(const SwitchTimings& t = {});
// The instance IDs of the phone candidates, in order.
std::vector<std::string> PhoneInstanceIDs();

// The accessory handshake through one control function.
util::Error aoaStart(const ControlFunc& control);
// Switches every candidate phone once; the number switched and the last error.
util::Result<int> switchToAccessory(const SwitchTimings& t = {});
// Waits up to `timeout` for an accessory on WinUSB; its path, or empty. An
// accessory still without WinUSB at the deadline gives errDriverMissing. A
// time-out of 0 scans once.
util::Result<std::string> accessoryPath(std::chrono::milliseconds timeout, const SwitchTimings& t = {});
// True when no accessory node is present.
bool accessoryGone();

}  // namespace aoa
