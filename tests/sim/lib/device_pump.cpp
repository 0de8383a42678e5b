/*
 * Runs one thread that moves each whole device frame into the receiver until Stop.
 */
#include "sim/lib/device_pump.h"

namespace sim {

DevicePump::DevicePump(std::shared_ptr<DeviceSide> device, std::shared_ptr<screencapture::UsbDataReceiver> receiver)
    : device_(std::move(device)), receiver_(std::move(receiver)) {
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      auto frame = device_->NextFrame(std::chrono::milliseconds(10));
      if (!frame) continue;
      // Slice(4) drops the length prefix, as a USB reader would.
      receiver_->ReceiveData(util::Bytes(std::move(*frame)).Slice(4));
      delivered_++;
    }
  });
}

void DevicePump::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace sim
