#pragma once
// An open phone interface through libusb-1.0, with the few operations the
// accessory switch and the companion stream need: control transfers, one
// bulk IN and one bulk OUT pipe, abort and close. A device is reached by its
// node's path ("bus:address" or "bus:address:interface", see pnp.h).
//
// Threads: one thread may read while others write, send control transfers
// or abort; Abort is the way to wake a blocked reader from another thread.
// Close is called only when no other operation can still run. All open
// devices share one library context whose event thread completes their
// transfers; it runs while any device is open.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "util/error.h"

struct libusb_device_handle;
struct libusb_transfer;

namespace aoa {

// What ended a transfer, for callers that act on it; the error's own text
// (the library's) goes to the log. Compared with util::Error::Is.
extern const util::Error ErrAborted;   // "aborted": Abort was called
extern const util::Error ErrNoDevice;  // "no device": the device left the bus
extern const util::Error ErrTimeout;   // "time-out"

struct DeviceTimings {
  // A phone that never answers a control request must not hold the caller for ever.
  std::chrono::milliseconds control{5000};
  std::chrono::milliseconds write{2000};  // a bulk OUT the phone does not take fails after this
};

class UsbContextRef;

class usbDev {
 public:
  ~usbDev();
  usbDev(const usbDev&) = delete;
  usbDev& operator=(const usbDev&) = delete;

  // One bulk read on the IN pipe into the whole buffer; waits until data
  // arrives or Abort. The count is returned with the error too: bytes that
  // arrived before a failure are the caller's.
  util::Result<size_t> Read(std::span<uint8_t> buf);
  // One bulk write of the whole buffer, ended by a zero-length packet when it
  // fills whole packets; "short write" when the phone took less.
  util::Error Write(std::span<const uint8_t> buf);
  // A control transfer on endpoint 0; the bytes transferred, with the error on failure.
  util::Result<int> Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                            std::span<uint8_t> data);
  // Cancels the transfers in flight. Sticky: every read or write that starts
  // afterwards fails at once with ErrAborted.
  void Abort();
  // Releases the interface and closes the device; a second call does nothing.
  void Close();

  uint8_t in() const { return in_; }
  uint8_t out() const { return out_; }

 private:
  friend util::Result<std::unique_ptr<usbDev>> openWinUSBControl(const std::string&, DeviceTimings);
  friend util::Result<std::unique_ptr<usbDev>> openWinUSB(const std::string&, DeviceTimings);
  usbDev(std::shared_ptr<UsbContextRef> ctx, libusb_device_handle* h, DeviceTimings t);
  util::Error claimBulkPipes(int iface);
  util::Result<size_t> transfer(uint8_t endpoint, uint8_t* data, size_t len, unsigned timeoutMs, bool zlp);

  std::shared_ptr<UsbContextRef> ctx_;  // outlives the handle: closed after it
  libusb_device_handle* h_ = nullptr;
  DeviceTimings t_;
  int claimed_ = -1;
  uint8_t in_ = 0, out_ = 0;

  struct Shared;
  std::unique_ptr<Shared> s_;  // the abort flag and the transfers in flight, under its mutex
};

// Opens the device of a node for control transfers only.
util::Result<std::unique_ptr<usbDev>> openWinUSBControl(const std::string& path, DeviceTimings t = {});
// Opens the device, claims the node's interface (the first one for a whole
// device; a kernel driver is detached while it is claimed) and picks the
// first bulk IN and OUT endpoints of its setting 0.
util::Result<std::unique_ptr<usbDev>> openWinUSB(const std::string& path, DeviceTimings t = {});

}  // namespace aoa
