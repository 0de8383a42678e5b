#pragma once
// The usbmux handshake some devices want before they stream: a version
// request, its answer, the setup packet, and a background drain of whatever
// usbmux sends afterwards. Every failure is only logged.
//
// Threads: muxHandshake and Release run on the capture's thread; the drain
// thread (drain_) only reads the usbmux interface, and Release stops and joins
// it before letting the interface go.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "screencapture/libusb1_device.h"

namespace screencapture {

// The claimed usbmux interface and its drain thread; both end when it goes.
class MuxInterface {
 public:
  MuxInterface(const UsbDeviceHandle& h, int number) : h_(h), number_(number) {}
  ~MuxInterface() { Release(); }
  MuxInterface(const MuxInterface&) = delete;
  MuxInterface& operator=(const MuxInterface&) = delete;

  void StartDrain(uint8_t inEndpoint, std::chrono::milliseconds pollTimeout);
  // Stops and joins the drain, then releases the interface (once).
  void Release();

 private:
  const UsbDeviceHandle& h_;
  int number_;
  std::atomic<bool> stop_{false};
  bool released_ = false;
  std::thread drain_;
};

std::vector<uint8_t> muxVersionRequest();
std::vector<uint8_t> muxSetupPacket();

// Runs the handshake on the selected configuration; the claimed interface
// (null when the claim was not reached) stays claimed until it is released.
std::unique_ptr<MuxInterface> muxHandshake(const UsbDeviceHandle& h, const UsbConfigInfo& config,
                                           std::chrono::milliseconds timeout, std::chrono::milliseconds pollTimeout);

// Claims the interface and, when it has several alternate settings, selects setting 0.
util::Error claimWithAltZero(const UsbDeviceHandle& h, const UsbInterfaceInfo& itf);
// The first bulk endpoint of the interface's first alternate setting in that direction, or nothing.
std::optional<UsbEndpointInfo> findBulkEndpoint(const UsbAltSettingInfo& alt, bool in);

}  // namespace screencapture
