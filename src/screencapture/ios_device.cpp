/*
 * Formats IosDevice values and USB location strings for log lines, and turns a raw serial number
 * into its display form; none of it calls the USB library.
 */
#include "screencapture/ios_device.h"

#include <fmt/format.h>

namespace screencapture {

std::string IosDevice::String() const {
  return fmt::format("'{}'  {} serial: {}, qt_mode:{}", ProductName, UsbInfo, SerialNumber, IsActivated());
}

std::string IosDevice::Fields() const {
  return fmt::format("{{SerialNumber:{} ProductName:{} UsbMuxConfigIndex:{} QTConfigIndex:{} VID:{:04x} PID:{:04x} "
                     "UsbInfo:{}}}",
                     SerialNumber, ProductName, UsbMuxConfigIndex, QTConfigIndex, VID, PID, UsbInfo);
}

std::string FormatUsbInfo(uint16_t vid, uint16_t pid, int bus, int addr) {
  return fmt::format("vid={:04x},pid={:04x},bus={},addr={}", vid, pid, bus, addr);
}

std::string Correct24CharacterSerial(const std::string& serial) {
  size_t first = serial.find_first_not_of('\0');
  // An empty or all-NUL serial returns here, so the substr below never receives npos as a
  // position.
  if (first == std::string::npos) return "";
  std::string s = serial.substr(first, serial.find_last_not_of('\0') - first + 1);
  // A trimmed serial of exactly 24 characters becomes 25, with a dash after index 7; a serial of
  // any other length, such as 40, comes back unchanged.
  if (s.size() == 24) return s.substr(0, 8) + "-" + s.substr(8);
  return s;
}

}  // namespace screencapture
