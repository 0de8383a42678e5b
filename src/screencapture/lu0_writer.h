#pragma once
// The libusb0 capture's bulk OUT writer.
//
// Threads: one mutex serialises the processor's replies (reader thread), the
// close-down's stop packets and the watchdog's PINGs.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "lu0/lu0.h"
#include "screencapture/interfaces.h"

namespace screencapture {

class lu0Writer : public UsbWriter {
 public:
  lu0Writer(std::shared_ptr<const lu0::Handle> h, int ep, std::chrono::milliseconds timeout)
      : h_(std::move(h)), ep_(ep), timeout_(timeout) {}

  // Writes the whole frame; on a failure clears the endpoint's halt once per
  // writer and tries again. Failures are logged and counted, never returned.
  void WriteDataToUsb(std::span<const uint8_t> frame) override;

  // Writes that failed for good.
  int fails() const { return fails_.load(); }

 private:
  const std::shared_ptr<const lu0::Handle> h_;
  const int ep_;
  const std::chrono::milliseconds timeout_;
  std::mutex mu_;  // serialises the writes; guards cleared_
  bool cleared_ = false;
  std::atomic<int> fails_{0};
};

}  // namespace screencapture
