/*
 * Wraps libusb-1.0 for finding devices. init_usb_context creates contexts, and OpenDevices walks
 * the library's device list. It copies each device's descriptors into plain UsbDeviceInfo values
 * through ReadDevice and ReadConfig, then opens the devices the caller's filter accepts. Open
 * handles then answer string descriptor, configuration and control requests, with negative library
 * codes turned into util::Error by LibusbError. The result of the UsbDk request is kept in one
 * process-wide atomic for UsbDkStatus.
 */
#include "screencapture/libusb1_device.h"

#include <libusb.h>

#include <atomic>

#include "screencapture/switches.h"
#include "util/text.h"
#include "xlog/xlog.h"

namespace screencapture {
namespace {

// UsbDk is a Windows driver: on this platform the request is never made.
constexpr bool kUsbDkExists = false;

// Starts at 1, meaning not requested. Each init_usb_context overwrites it, so it only reflects the
// most recently created context.
std::atomic<int> usb_ctx_usbdk_result{1};

// Copies the descriptor into owned values so the caller can free it at once. The interface number
// is taken from alternate setting 0, so an interface with no alternate settings keeps number 0.
UsbConfigInfo ReadConfig(const libusb_config_descriptor* cfg) {
  UsbConfigInfo c;
  c.value = cfg->bConfigurationValue;
  for (int i = 0; i < cfg->bNumInterfaces; i++) {
    const libusb_interface& itf = cfg->interface[i];
    UsbInterfaceInfo info;
    for (int a = 0; a < itf.num_altsetting; a++) {
      const libusb_interface_descriptor& alt = itf.altsetting[a];
      if (a == 0) info.number = alt.bInterfaceNumber;
      UsbAltSettingInfo s{alt.bInterfaceNumber, alt.bAlternateSetting, alt.bInterfaceClass, alt.bInterfaceSubClass,
                          alt.bInterfaceProtocol, {}};
      for (int e = 0; e < alt.bNumEndpoints; e++)
        s.endpoints.push_back({alt.endpoint[e].bEndpointAddress, alt.endpoint[e].bmAttributes});
      info.alts.push_back(std::move(s));
    }
    c.interfaces.push_back(std::move(info));
  }
  return c;
}

UsbDeviceInfo ReadDevice(libusb_device* dev, const libusb_device_descriptor& desc) {
  UsbDeviceInfo d;
  d.vid = desc.idVendor;
  d.pid = desc.idProduct;
  d.bus = libusb_get_bus_number(dev);
  d.addr = libusb_get_device_address(dev);
  d.numConfigs = desc.bNumConfigurations;
  d.iSerialNumber = desc.iSerialNumber;
  d.iProduct = desc.iProduct;
  // A configuration whose descriptor cannot be read is skipped. configs can then hold fewer
  // entries than numConfigs, and its positions need not match configuration indexes.
  for (int i = 0; i < desc.bNumConfigurations; i++) {
    libusb_config_descriptor* cfg = nullptr;
    if (libusb_get_config_descriptor(dev, static_cast<uint8_t>(i), &cfg) != LIBUSB_SUCCESS) continue;
    d.configs.push_back(ReadConfig(cfg));
    libusb_free_config_descriptor(cfg);
  }
  return d;
}

}  // namespace

util::Error LibusbError(int code) {
  return util::Errorf("libusb: {} [code {}]", libusb_strerror(code), code);
}

int init_usb_context(libusb_context** out) {
  int rc = libusb_init(out);
  if (rc != 0) return rc;
  if (LibusbLogLevel() > 0) libusb_set_option(*out, LIBUSB_OPTION_LOG_LEVEL, LibusbLogLevel());
  // kUsbDkExists is false, so the else branch runs on every call and the status is set back to 1.
  if (UseUsbDk() && kUsbDkExists) {
    usb_ctx_usbdk_result = libusb_set_option(*out, LIBUSB_OPTION_USE_USBDK);
  } else {
    usb_ctx_usbdk_result = 1;
  }
  return 0;
}

int UsbDkStatus() { return usb_ctx_usbdk_result; }

// Closes the context it holds before taking the other one, and empties the source so only one
// destructor calls libusb_exit. The self check stops a self-move from exiting the context it would
// keep.
UsbContext& UsbContext::operator=(UsbContext&& o) noexcept {
  if (this != &o) {
    Close();
    ctx_ = o.ctx_;
    o.ctx_ = nullptr;
  }
  return *this;
}

void UsbContext::Close() {
  if (ctx_) libusb_exit(ctx_);
  ctx_ = nullptr;
}

util::Result<UsbContext> createContext() {
  libusb_context* ctx = nullptr;
  int rc = init_usb_context(&ctx);
  // On failure the returned UsbContext is empty (IsOpen is false) and the error carries the
  // library's code.
  if (rc != 0) return {UsbContext(), util::Wrapf(LibusbError(rc), "libusb_init: {}", LibusbError(rc))};
  xlog::Debugf("Opened usbcontext:{}", fmt::ptr(ctx));
  return {UsbContext(ctx), {}};
}

UsbDeviceHandle& UsbDeviceHandle::operator=(UsbDeviceHandle&& o) noexcept {
  if (this != &o) {
    Close();
    h_ = o.h_;
    info_ = std::move(o.info_);
    o.h_ = nullptr;
  }
  return *this;
}

void UsbDeviceHandle::Close() {
  if (h_) libusb_close(h_);
  h_ = nullptr;
}

util::Result<std::string> UsbDeviceHandle::StringDescriptor(uint8_t index) const {
  // Index 0 means the device offers no such string, so the library is not asked.
  if (index == 0) return {"", util::Error("libusb: no string descriptor")};
  unsigned char buf[256];
  int n = libusb_get_string_descriptor_ascii(h_, index, buf, sizeof buf);
  if (n < 0) return {"", LibusbError(n)};
  // The device chose these bytes; they reach log lines and the console.
  return {util::DeviceText(std::string_view(reinterpret_cast<const char*>(buf), static_cast<size_t>(n))), {}};
}

util::Result<int> UsbDeviceHandle::ActiveConfiguration() const {
  int value = 0;
  int rc = libusb_get_configuration(h_, &value);
  if (rc != 0) return {0, LibusbError(rc)};
  return {value, {}};
}

// If reading the active configuration fails, the code falls through to libusb_set_configuration.
// When the value is already active, no set request is sent.
util::Error UsbDeviceHandle::SelectConfiguration(int value) const {
  auto [active, err] = ActiveConfiguration();
  if (!err && active == value) return {};
  int rc = libusb_set_configuration(h_, value);
  return rc == 0 ? util::Error() : LibusbError(rc);
}

util::Result<int> UsbDeviceHandle::Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                           std::chrono::milliseconds timeout) const {
  int rc = libusb_control_transfer(h_, requestType, request, value, index, nullptr, 0,
                                   static_cast<unsigned>(timeout.count()));
  // A negative result is a library error and is returned both as the code and as an error.
  // Otherwise it is the byte count, which is 0 because no data buffer is passed.
  if (rc < 0) return {rc, LibusbError(rc)};
  return {rc, {}};
}

UsbEnumeration OpenDevices(const UsbContext& ctx, const std::function<bool(const UsbDeviceInfo&)>& wanted) {
  UsbEnumeration result;
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(ctx.get(), &list);
  // If the listing fails, there is no list to free, and the result holds no handles.
  if (n < 0) {
    result.err = LibusbError(static_cast<int>(n));
    return result;
  }
  for (ssize_t i = 0; i < n; i++) {
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(list[i], &desc) != LIBUSB_SUCCESS) continue;
    UsbDeviceInfo info = ReadDevice(list[i], desc);
    // Descriptors are read before filtering, so the filter sees configurations and string indexes
    // but cannot read strings, since no handle is open yet.
    if (!wanted(info)) continue;
    libusb_device_handle* h = nullptr;
    int rc = libusb_open(list[i], &h);
    // An open failure overwrites err and the loop moves on, so err keeps only the last failure
    // while later devices still get opened.
    if (rc != 0) {
      result.err = LibusbError(rc);
      continue;
    }
    result.opened.emplace_back(h, std::move(info));
  }
  // Frees the list and drops its references; each opened handle keeps its own reference to its
  // device.
  libusb_free_device_list(list, 1);
  return result;
}

// Alternate settings are checked in descriptor order and the first vendor-class match returns.
// When two interfaces match, the one listed first wins. The debug line is written for every
// alternate setting examined.
int findInterfaceForSubclass(const UsbConfigInfo& config, int subclass) {
  for (const UsbInterfaceInfo& itf : config.interfaces) {
    for (const UsbAltSettingInfo& alt : itf.alts) {
      bool isVendor = alt.cls == kVendorClass;
      bool isSub = alt.subclass == subclass;
      xlog::Debugf("iface:{} altsettings:{} isvendor:{} isub:{}", itf.number, itf.alts.size(), isVendor, isSub);
      if (isVendor && isSub) return itf.number;
    }
  }
  return -1;
}

}  // namespace screencapture
