/*
 * Discovers iOS devices through the libusb-1.0 wrapper. OpenDevices enumerates and opens each
 * device that passes a test, and mapToIosDevice turns the opened handles into IosDevice
 * descriptions (serial, product name, configuration values) while closing them. Listing and
 * opening make up to six attempts and sleep attempt × retryStep after each unsuccessful one. With
 * the default 500 ms that means waits of 500, 1000, … 3000 ms, 10.5 s in all. FindIosDevice picks
 * a device from a fresh listing by serial, and ReOpen opens the described device again and
 * describes it anew.
 */
#include "screencapture/discovery_libusb1.h"

#include <thread>

#include "screencapture/apple_device.h"
#include "xlog/xlog.h"

namespace screencapture {
namespace {

constexpr int kAttempts = 6;

IosDevice describe(const UsbDeviceHandle& h, std::string serial, std::string product) {
  const UsbDeviceInfo& info = h.Info();
  IosDevice d;
  d.SerialNumber = std::move(serial);
  d.ProductName = std::move(product);
  std::tie(d.UsbMuxConfigIndex, d.QTConfigIndex) = findConfigurations(info);
  d.VID = info.vid;
  d.PID = info.pid;
  d.UsbInfo = FormatUsbInfo(info.vid, info.pid, info.bus, info.addr);
  return d;
}

}  // namespace

std::pair<int, int> findConfigurations(const UsbDeviceInfo& info) {
  int mux = -1, qt = -1;
  std::string usbInfo = FormatUsbInfo(info.vid, info.pid, info.bus, info.addr);
  for (const UsbConfigInfo& cfg : info.configs) {
    // A configuration with both subclasses counts only as the capture configuration. Config 5 with
    // both sets qt to 5 and leaves mux unchanged.
    bool hasMux = findInterfaceForSubclass(cfg, kUsbMuxSubclass) != -1;
    bool hasQt = findInterfaceForSubclass(cfg, kQuickTimeSubclass) != -1;
    if (hasMux && !hasQt) {
      mux = cfg.value;
      xlog::Debugf("Found MuxConfig {} for Device {}", mux, usbInfo);
    }
    if (hasQt) {
      qt = cfg.value;
      xlog::Debugf("Found QTConfig {} for Device {}", qt, usbInfo);
    }
  }
  return {mux, qt};
}

bool isValidIosDevice(const UsbDeviceInfo& info) {
  // A device whose usbmux interface always shares a configuration with the capture interface is
  // rejected.
  return IsAppleIosDesc(info.vid, info.pid) && findConfigurations(info).first != -1;
}

util::Result<std::vector<IosDevice>> mapToIosDevice(std::vector<UsbDeviceHandle> opened) {
  std::vector<IosDevice> out;
  for (UsbDeviceHandle& h : opened) {
    xlog::Debugf("Getting serial for: {}", FormatUsbInfo(h.Info().vid, h.Info().pid, h.Info().bus, h.Info().addr));
    auto serial = h.StringDescriptor(h.Info().iSerialNumber);
    if (serial.err) return {{}, serial.err};  // `opened` closes every device on the way out
    xlog::Debugf("Got serial{}", serial.value);
    auto product = h.StringDescriptor(h.Info().iProduct);
    if (product.err) return {{}, product.err};
    out.push_back(describe(h, std::move(serial.value), std::move(product.value)));
    // Each handle is closed as soon as its strings are read, so none stays open on success.
    h.Close();
  }
  return {std::move(out), {}};
}

util::Result<std::vector<IosDevice>> findIosDevices(const UsbContext& ctx,
                                                    const std::function<bool(const UsbDeviceInfo&)>& test,
                                                    const Libusb1Timings& t) {
  util::Error last;
  for (int attempt = 1; attempt <= kAttempts; attempt++) {
    UsbEnumeration e = OpenDevices(ctx, test);
    // An enumeration error is logged but does not end the search, and devices opened despite it
    // are still used.
    if (e.err) {
      xlog::Warnf("opening iPhone failed (attempt {}/6): {}", attempt, e.err);
      last = e.err;
    }
    if (!e.opened.empty()) return mapToIosDevice(std::move(e.opened));
    // The sleep also follows the sixth attempt, before giving up.
    std::this_thread::sleep_for(attempt * t.retryStep);
  }
  // If no attempt reported an error, this is an empty list with no error, a case that
  // FindIosDevice turns into its own message.
  return {{}, last};
}

util::Result<IosDevice> FindIosDevice(const std::string& serial, const Libusb1Timings& t) {
  auto [ctx, err] = createContext();
  if (err) return {{}, err};
  auto [devices, listErr] = findIosDevices(ctx, isValidIosDevice, t);
  if (listErr) return {{}, listErr};
  if (devices.empty()) return {{}, util::Error("no iOS devices are connected to this host")};
  if (serial.empty()) {
    xlog::Infof("no usbSerial specified, using '{}'", devices[0].SerialNumber);
    return {devices[0], {}};
  }
  for (const IosDevice& d : devices)
    if (d.SerialNumber == serial) return {d, {}};
  return {{}, util::Errorf("device with usbSerial:'{}' not found", serial)};
}

util::Result<UsbDeviceHandle> OpenDevice(const UsbContext& ctx, const IosDevice& device, const Libusb1Timings& t) {
  util::Error lastOpenErr;
  for (int attempt = 1; attempt <= kAttempts; attempt++) {
    UsbEnumeration e =
        OpenDevices(ctx, [](const UsbDeviceInfo& info) { return IsAppleIosDesc(info.vid, info.pid); });
    if (e.err) {
      xlog::Debugf("open attempt {}: {}", attempt, e.err);
      lastOpenErr = e.err;
    }
    for (UsbDeviceHandle& h : e.opened) {
      auto serial = h.StringDescriptor(h.Info().iSerialNumber);
      // A failed serial read is only logged and the value is still compared; an empty description
      // serial accepts any device.
      if (serial.err) xlog::Debugf("Error retrieving serial number: {}", serial.err);
      if (device.SerialNumber.empty() || serial.value == device.SerialNumber) return {std::move(h), {}};
    }
    // Clearing closes the unmatched handles before the wait, so none stays open across attempts.
    e.opened.clear();
    std::this_thread::sleep_for(attempt * t.retryStep);
  }
  // An open error from any attempt takes precedence over the not-found message.
  if (lastOpenErr) return {{}, util::Wrapf(lastOpenErr, "unable to open device {}: {}", device.SerialNumber, lastOpenErr)};
  return {{}, util::Errorf("unable to find device: {}", device.Fields())};
}

util::Result<IosDevice> ReOpen(const IosDevice& device, const UsbContext& ctx, const Libusb1Timings& t) {
  auto [h, err] = OpenDevice(ctx, device, t);
  if (err) return {{}, err};
  std::vector<UsbDeviceHandle> one;
  one.push_back(std::move(h));
  auto [described, descErr] = mapToIosDevice(std::move(one));
  if (descErr) return {{}, descErr};
  // A successful mapToIosDevice yields one description per handle, so index 0 exists, and the
  // handle is already closed.
  return {described.at(0), {}};
}

}  // namespace screencapture
