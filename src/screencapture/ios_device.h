#pragma once
// An iPhone or iPad as libusb-1.0 describes it: a plain value that carries no
// open handle, so it can be kept across the device leaving and re-joining the bus.
#include <cstdint>
#include <string>

namespace screencapture {

struct IosDevice {
  std::string SerialNumber;
  std::string ProductName;
  int UsbMuxConfigIndex = -1;  // bConfigurationValue of a usbmux configuration, -1 for none
  int QTConfigIndex = -1;      // bConfigurationValue of the screen-capture configuration, -1 when hidden
  uint16_t VID = 0;
  uint16_t PID = 0;
  std::string UsbInfo;  // "vid=05ac,pid=12a8,bus=1,addr=7"

  bool IsActivated() const { return QTConfigIndex != -1; }
  // "'iPhone'  vid=...,pid=...,bus=..,addr=.. serial: ..., qt_mode:true"
  std::string String() const;
  // Every field as name:value pairs in braces, ids in hexadecimal.
  std::string Fields() const;
};

// "vid=%04x,pid=%04x,bus=%d,addr=%d"
std::string FormatUsbInfo(uint16_t vid, uint16_t pid, int bus, int addr);

// The serial in display form: NULs trimmed at both ends; a 24-character
// serial gets a dash after its eighth character.
std::string Correct24CharacterSerial(const std::string& serial);

}  // namespace screencapture
