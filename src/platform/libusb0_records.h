#pragma once
// What differs between platforms in libusb's 0.1 programming interface: the
// library's file name, the codes it answers with, and the layout of its bus and
// device records, which are read here into plain values.
#include <cstdint>
#include <string>
#include <vector>

namespace platform::libusb0 {

// The name under which the system's library search finds the library.
extern const char* const kLibraryName;

// The result of a bulk read that ended on its time-out.
extern const int kTimeoutCode;

// The result of a claim refused because the active configuration lacks the interface.
extern const int kClaimRefusedCode;

// One device as the library's record describes it.
struct DeviceRecord {
  uintptr_t ptr = 0;     // the library's own record; valid until its next rescan
  std::string filename;  // the record's name field up to its first NUL byte
  uint16_t vendor = 0;
  uint16_t product = 0;
  uint8_t iProduct = 0;
  uint8_t iSerial = 0;
  uint8_t numConfig = 0;
};

// Walks the bus list that starts at `firstBus` (what the library's
// usb_get_busses returned): every bus in list order, every device of a bus in
// the library's order.
std::vector<DeviceRecord> ReadBusList(const void* firstBus);

}  // namespace platform::libusb0
