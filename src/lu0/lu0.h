#pragma once
// The way into libusb's 0.1 programming interface. The library is not linked:
// Load finds it while the program runs (the program's folder first, then the
// system's search), so the program still starts on a machine without it.
// Integer results become error values carrying the library's error text.
//
// Threads: Load may be called from any thread; LockBus() orders the walks of
// the bus (a rescan up to the last open from its list) of every thread.
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "util/error.h"

namespace lu0 {

// A claim refused because the active configuration lacks the interface;
// compared by identity.
extern const util::Error ErrEINVAL;

// One device as the library listed it at the last rescan.
struct Device {
  uintptr_t ptr = 0;  // the library's record: valid until the next rescan
  std::string Filename;
  uint16_t Vendor = 0;
  uint16_t Product = 0;
  uint8_t IProduct = 0;
  uint8_t ISerial = 0;
  uint8_t NumConfig = 0;

  // "vvvv:pppp (filename)"
  std::string String() const;
};

// An open device. Closed by Close or when the owner lets go; the capture keeps
// some of them open for the life of the process by never letting go.
class Handle {
 public:
  Handle() = default;
  Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = 0; }
  Handle& operator=(Handle&& o) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }

  bool IsOpen() const { return h_ != 0; }

  // A control transfer; for an IN request (bit 7 of requestType) the library
  // fills `data`. The result is the bytes transferred, or a negative code
  // together with an error.
  util::Result<int> Control(int requestType, int request, int value, int index, std::span<uint8_t> data,
                            int timeoutMs) const;
  util::Error SetConfiguration(int value) const;
  // ErrEINVAL when the active configuration lacks the interface.
  util::Error ClaimInterface(int iface) const;
  void ReleaseInterface(int iface) const;
  void ClearHalt(int endpoint) const;
  // The library's raw result: bytes read, or a negative code (see TimeoutCode).
  int BulkRead(int endpoint, std::span<uint8_t> buf, int timeoutMs) const;
  util::Result<int> BulkWrite(int endpoint, std::span<const uint8_t> data, int timeoutMs) const;
  // The string descriptor as ASCII without trailing NULs and blanks; "" for
  // index 0 (the device is not asked) or when the device gives none.
  std::string StringSimple(int index) const;
  void Close();

 private:
  friend util::Result<Handle> Open(const Device& d);
  uintptr_t h_ = 0;
};

// Loads and initialises the library once per process; may be called from any
// thread. After a failure a later call tries again.
util::Error Load();

// Every function below needs an earlier successful Load.
void SetDebug(int level);

// The devices the library sees now, in bus order. Device records stay valid
// only until the next rescan, so hold LockBus() from the rescan until the last
// open of a device from the list.
std::vector<Device> Rescan();
std::unique_lock<std::mutex> LockBus();

// Opens the device; the error is "usb_open: <library text>".
util::Result<Handle> Open(const Device& d);

// The library's last error text (process-wide), at most 512 bytes.
std::string LastError();

// The code with which a bulk read ends on its time-out (no data, no error).
int TimeoutCode();

}  // namespace lu0
