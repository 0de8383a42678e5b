/*
 * Provides the USB diagnostics and the device lookup on top of the screencapture libusb-1.0
 * wrappers. cmdDevices enumerates devices through OpenDevices and prints the descriptor tree of
 * each one with vendor ID kAppleVendorId. For each device the callback answers with
 * IsAppleIosDesc; it then queries every handle OpenDevices returned for its serial, product and
 * active configuration, and closes it. findDevice hands the search to FindIosDevice and ends the
 * process on failure, while a context that cannot be created throws instead.
 */
#include "app/console/cmd_devices.h"

#include <stdexcept>

#include "screencapture/apple_device.h"
#include "screencapture/libusb1_device.h"
#include "xlog/xlog.h"

namespace app {
namespace {

using screencapture::UsbDeviceInfo;

// A context that cannot be made ends the command as an unexpected failure.
screencapture::UsbContext mustCreateContext() {
  auto [ctx, err] = screencapture::createContext();
  if (err) throw std::runtime_error(err.Message());
  return std::move(ctx);
}

std::string tagOf(const screencapture::UsbAltSettingInfo& alt) {
  // Only vendor-class settings can get a marker; every other setting gets an empty tag.
  if (alt.cls != screencapture::kVendorClass) return "";
  if (alt.subclass == screencapture::kUsbMuxSubclass) return "  <- usbmux";
  if (alt.subclass == screencapture::kQuickTimeSubclass) return "  <- QUICKTIME (screen mirroring)";
  return "";
}

void printDevice(const UsbDeviceInfo& d) {
  xlog::Printf("\nApple device {:04x}:{:04x}  bus {} addr {}  configs={}\n", d.vid, d.pid, d.bus, d.addr, d.numConfigs);
  for (const auto& cfg : d.configs) {
    xlog::Printf("  config #{}\n", cfg.value);
    for (const auto& itf : cfg.interfaces)
      for (const auto& alt : itf.alts)
        xlog::Printf("    iface {} alt {} class=0x{:02x} sub=0x{:02x} proto=0x{:02x} eps={}{}\n", alt.interfaceNumber,
                     alt.alternateSetting, alt.cls, alt.subclass, alt.protocol, alt.endpoints.size(), tagOf(alt));
  }
}

}  // namespace

void backendInfo() {
  // The context only shows that one can be made; it is dropped when the function returns.
  auto ctx = mustCreateContext();
  int status = screencapture::UsbDkStatus();
  // A UsbDkStatus of 0 or 1 is reported as working, and any other value is printed as the libusb
  // error.
  if (status == 0 || status == 1) {
    xlog::Infof("USB backend: libusb-1.0 (usbfs)");
  } else {
    xlog::Errorf("USB backend: libusb-1.0 could NOT be set up (libusb error {}). See README.", status);
  }
}

void cmdDevices() {
  backendInfo();
  auto ctx = mustCreateContext();
  int apple = 0;
  auto e = screencapture::OpenDevices(ctx, [&](const UsbDeviceInfo& d) {
    if (d.vid != screencapture::kAppleVendorId) return false;
    // The count includes every device with that vendor ID, whatever the callback then answers, so
    // the final message appears only when none was seen at all.
    apple++;
    printDevice(d);
    return screencapture::IsAppleIosDesc(d.vid, d.pid);
  });
  if (e.err) xlog::Warnf("enumeration error: {}", e.err);
  for (auto& h : e.opened) {
    // Of the three descriptor reads, only the serial's error is shown, next to the values.
    auto serial = h.StringDescriptor(h.Info().iSerialNumber);
    auto product = h.StringDescriptor(h.Info().iProduct);
    auto active = h.ActiveConfiguration();
    xlog::Printf("\n=> {}  serial={}  active config=#{}  (err={})\n", product.value,
                 screencapture::Correct24CharacterSerial(serial.value), active.value, serial.err);
    h.Close();
  }
  if (apple == 0) xlog::Errorf("No Apple device found. Check the cable, unlock the iPhone and tap 'Trust'.");
}

screencapture::IosDevice findDevice(const screencapture::Libusb1Timings& t) {
  backendInfo();
  auto [device, err] = screencapture::FindIosDevice("", t);
  if (err)
    xlog::Fatalf("No iPhone found: {}  (cable connected? iPhone unlocked and 'Trust' accepted? USB access granted with 'sudo corvane setup'?)", err);
  xlog::Infof("Found: {}", device.String());
  return device;
}

}  // namespace app
