#pragma once
// libusb-1.0 contexts and open devices as owned values, and the descriptors
// of a device as plain values. Every context is made by init_usb_context, so
// each receives the process-wide log level and UsbDk choice.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/error.h"

struct libusb_context;
struct libusb_device_handle;

namespace screencapture {

// A libusb result code as an error: "libusb: <text> [code N]".
util::Error LibusbError(int code);

// libusb_init, then the log level (when above 0) and the UsbDk request.
// Returns the initialisation's result; 0 on success.
int init_usb_context(libusb_context** out);
// The result of the last UsbDk request: 0 in use, 1 not requested, else the library's code.
int UsbDkStatus();

class UsbContext {
 public:
  UsbContext() = default;
  explicit UsbContext(libusb_context* ctx) : ctx_(ctx) {}
  UsbContext(UsbContext&& o) noexcept : ctx_(o.ctx_) { o.ctx_ = nullptr; }
  UsbContext& operator=(UsbContext&& o) noexcept;
  UsbContext(const UsbContext&) = delete;
  UsbContext& operator=(const UsbContext&) = delete;
  ~UsbContext() { Close(); }

  libusb_context* get() const { return ctx_; }
  bool IsOpen() const { return ctx_ != nullptr; }
  void Close();

 private:
  libusb_context* ctx_ = nullptr;
};

// A new context; an error when the library cannot be initialised.
util::Result<UsbContext> createContext();

struct UsbEndpointInfo {
  uint8_t address = 0;
  uint8_t attributes = 0;
  bool IsIn() const { return (address & 0x80) != 0; }
  bool IsBulk() const { return (attributes & 0x03) == 0x02; }
};
struct UsbAltSettingInfo {
  int interfaceNumber = 0;
  int alternateSetting = 0;
  int cls = 0, subclass = 0, protocol = 0;
  std::vector<UsbEndpointInfo> endpoints;
};
struct UsbInterfaceInfo {
  int number = 0;
  std::vector<UsbAltSettingInfo> alts;
};
struct UsbConfigInfo {
  int value = 0;
  std::vector<UsbInterfaceInfo> interfaces;
};
struct UsbDeviceInfo {
  uint16_t vid = 0, pid = 0;
  int bus = 0, addr = 0;
  int numConfigs = 0;
  uint8_t iSerialNumber = 0, iProduct = 0;
  std::vector<UsbConfigInfo> configs;  // those whose descriptor could be read
};

class UsbDeviceHandle {
 public:
  UsbDeviceHandle() = default;
  UsbDeviceHandle(libusb_device_handle* h, UsbDeviceInfo info) : h_(h), info_(std::move(info)) {}
  UsbDeviceHandle(UsbDeviceHandle&& o) noexcept : h_(o.h_), info_(std::move(o.info_)) { o.h_ = nullptr; }
  UsbDeviceHandle& operator=(UsbDeviceHandle&& o) noexcept;
  UsbDeviceHandle(const UsbDeviceHandle&) = delete;
  UsbDeviceHandle& operator=(const UsbDeviceHandle&) = delete;
  ~UsbDeviceHandle() { Close(); }

  libusb_device_handle* get() const { return h_; }
  bool IsOpen() const { return h_ != nullptr; }
  const UsbDeviceInfo& Info() const { return info_; }

  util::Result<std::string> StringDescriptor(uint8_t index) const;
  util::Result<int> ActiveConfiguration() const;
  // libusb_set_configuration when `value` is not the active configuration.
  util::Error SelectConfiguration(int value) const;
  // A control transfer without data; the result count or an error.
  util::Result<int> Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                            std::chrono::milliseconds timeout) const;
  void Close();

 private:
  libusb_device_handle* h_ = nullptr;
  UsbDeviceInfo info_;
};

struct UsbEnumeration {
  std::vector<UsbDeviceHandle> opened;  // in the library's order
  util::Error err;                      // the last open failure, when any
};
// Reads every listed device's descriptors once, in the library's order, and
// opens those that `wanted` accepts. Devices that fail to open are left out.
UsbEnumeration OpenDevices(const UsbContext& ctx, const std::function<bool(const UsbDeviceInfo&)>& wanted);

// The first interface with an alternate setting of class 0xFF and the
// subclass: its number, or -1.
int findInterfaceForSubclass(const UsbConfigInfo& config, int subclass);

inline constexpr int kVendorClass = 0xFF;
inline constexpr int kUsbMuxSubclass = 0xFE;
inline constexpr int kQuickTimeSubclass = 0x2A;

}  // namespace screencapture
