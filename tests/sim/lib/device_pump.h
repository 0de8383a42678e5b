#pragma once
// Wires a sim::DeviceSide straight to a packet receiver, without USB: the
// pump thread plays the back end's reader (whole frames, bodies without their
// length into ReceiveData), and DeviceWriter carries the host's frames back.
#include <atomic>
#include <memory>
#include <thread>

#include "screencapture/interfaces.h"
#include "sim/lib/device_side.h"

namespace sim {

class DeviceWriter : public screencapture::UsbWriter {
 public:
  explicit DeviceWriter(std::shared_ptr<DeviceSide> device) : device_(std::move(device)) {}
  void WriteDataToUsb(std::span<const uint8_t> frame) override { device_->HostWrite(frame); }

 private:
  std::shared_ptr<DeviceSide> device_;
};

class DevicePump {
 public:
  DevicePump(std::shared_ptr<DeviceSide> device, std::shared_ptr<screencapture::UsbDataReceiver> receiver);
  ~DevicePump() { Stop(); }
  DevicePump(const DevicePump&) = delete;
  DevicePump& operator=(const DevicePump&) = delete;
  // Ends the reader thread and waits for it.
  void Stop();
  int64_t FramesDelivered() const { return delivered_.load(); }

 private:
  std::shared_ptr<DeviceSide> device_;
  std::shared_ptr<screencapture::UsbDataReceiver> receiver_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> delivered_{0};
  std::thread thread_;
};

}  // namespace sim
