/*
 * Sends the vendor control request that toggles the hidden screen-capture configuration and
 * follows the device through the re-enumeration that results. EnableQTConfig sends the request
 * with index 2 and closes its handle. Each of t.enablePasses passes then pauses, builds a fresh
 * context and re-opens the device, stopping once the device reports itself activated.
 * DisableQTConfig sends the index-0 request and re-selects the usbmux configuration twenty times
 * on one handle, then passes the context and handle to keepOpen so they outlive the call.
 */
#include "screencapture/qt_config.h"

#include <list>
#include <mutex>
#include <thread>

#include "xlog/xlog.h"

namespace screencapture {
namespace {

// bmRequestType for host-to-device, vendor type, device recipient.
constexpr uint8_t kVendorOut = 0x40;
constexpr uint8_t kQTConfigRequest = 0x52;
constexpr int kDisablePasses = 20;

// What DisableQTConfig leaves open; the handle closes before its context.
struct KeptOpen {
  UsbContext ctx;
  UsbDeviceHandle handle;
};

// The static list is never cleared, so every kept pair lives until the process exits. The mutex
// orders appends that arrive from concurrent calls.
void keepOpen(UsbContext ctx, UsbDeviceHandle handle) {
  static std::mutex mu;
  static std::list<KeptOpen> kept;
  std::lock_guard lock(mu);
  kept.push_back({std::move(ctx), std::move(handle)});
}

}  // namespace

util::Result<int> sendQTConfigControlRequest(const UsbDeviceHandle& h, const Libusb1Timings& t) {
  return h.Control(kVendorOut, kQTConfigRequest, 0, 2, t.controlTimeout);
}

util::Result<int> sendQTDisableConfigControlRequest(const UsbDeviceHandle& h, const Libusb1Timings& t) {
  return h.Control(kVendorOut, kQTConfigRequest, 0, 0, t.controlTimeout);
}

util::Result<IosDevice> EnableQTConfig(const IosDevice& device, const Libusb1Timings& t) {
  auto [ctx, ctxErr] = createContext();
  if (ctxErr) return {{}, ctxErr};
  auto [h, err] = OpenDevice(ctx, device, t);
  if (err) return {{}, err};
  // A second value other than -1 means the hidden configuration is already listed. The device is
  // returned unchanged and no request is sent.
  if (findConfigurations(h.Info()).second != -1) {
    xlog::Debugf("Skipping {} because it already has an active QT config", device.SerialNumber);
    return {device, {}};
  }
  auto [rc, reqErr] = sendQTConfigControlRequest(h, t);
  // A failed request is only logged; success is judged by the re-open loop below, which checks
  // whether the device comes back activated.
  if (reqErr)
    xlog::Warnf("Failed sending control transfer for enabling hidden QT config. Seems like this happens sometimes "
                "but it still works usually: {}",
                reqErr);
  xlog::Debugf("Enabling QT config RC:{}", rc);
  // Closed before waiting, because the device leaves the bus after the request.
  h.Close();

  for (int pass = 0; pass < t.enablePasses; pass++) {
    // Each pass drops the previous context and builds a new one after the pause, so the device
    // list reflects the re-enumerated device. With enablePasses at 0 the loop is skipped and the
    // error below is returned.
    ctx.Close();
    std::this_thread::sleep_for(t.enablePause);
    auto [fresh, freshErr] = createContext();
    if (freshErr) {
      xlog::Debugf("waiting for device to re-appear ({}): {}", pass, freshErr);
      continue;
    }
    ctx = std::move(fresh);
    auto [again, openErr] = ReOpen(device, ctx, t);
    if (openErr) {
      xlog::Debugf("waiting for device to re-appear ({}): {}", pass, openErr);
      continue;
    }
    if (!again.IsActivated()) {
      xlog::Debugf("device re-appeared but hidden config not visible yet ({})", pass);
      continue;
    }
    ctx.Close();
    xlog::Infof("QuickTime config for {} activated (config #{})", again.SerialNumber, again.QTConfigIndex);
    // The returned record is the re-opened one, carrying the new QTConfigIndex.
    return {again, {}};
  }
  ctx.Close();
  return {{}, util::Errorf("could not activate QuickTime config for {} (device did not re-appear with the hidden "
                           "config)",
                           device.SerialNumber)};
}

util::Result<IosDevice> DisableQTConfig(const IosDevice& device, const Libusb1Timings& t) {
  auto [ctx, ctxErr] = createContext();
  if (ctxErr) return {{}, ctxErr};
  auto [h, err] = OpenDevice(ctx, device, t);
  if (err) return {{}, err};
  // No hidden configuration is listed, so nothing is sent; the handle and context close on return.
  if (findConfigurations(h.Info()).second == -1) {
    xlog::Debugf("Skipping {} because it is already deactivated", device.SerialNumber);
    return {device, {}};
  }
  xlog::Debugf("Config is active: {}, QT config is: {}", h.ActiveConfiguration().value, device.QTConfigIndex);
  // Each pass sends the request and re-selects the usbmux configuration whether or not earlier
  // steps failed; failures are only logged.
  for (int pass = 1; pass <= kDisablePasses; pass++) {
    auto [rc, reqErr] = sendQTDisableConfigControlRequest(h, t);
    if (reqErr) xlog::Warnf("Failed sending control transfer for disabling hidden QT config:{}", reqErr);
    xlog::Debugf("Disabled QT config RC:{}", rc);
    xlog::Debugf("Resetting device config (#{})", pass);
    if (auto e = h.SelectConfiguration(device.UsbMuxConfigIndex)) xlog::Warnf("{}", e);
  }
  xlog::Infof("Config is active: {}, QT config is: {}", h.ActiveConfiguration().value, device.QTConfigIndex);
  // Kept rather than closed, so their destructors do not run for this device.
  keepOpen(std::move(ctx), std::move(h));
  return {device, {}};
}

}  // namespace screencapture
