#pragma once
// Connects the virtual iPhone's bulk endpoints to the protocol's device side:
// once the device starts talking, a pump thread moves the device side's
// outgoing stream into the IN endpoint; every host write goes to the device side.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "sim/fakeusb0/fake_usb0.h"
#include "sim/lib/device_side.h"

namespace fakeusb0 {

class DeviceSidePeer : public BulkPeer {
 public:
  DeviceSidePeer(std::weak_ptr<Device> dev, const sim::Script& script, sim::DeviceSide::Options options = {})
      : dev_(std::move(dev)), side_(script, std::move(options)) {}
  ~DeviceSidePeer() override { Stop(); }

  void Start() override {
    {
      std::lock_guard lock(mu_);
      if (pump_.joinable()) return;
      running_ = true;
      pump_ = std::thread([this] {
        std::vector<uint8_t> buf(1 << 20);
        while (running_) {
          size_t n = side_.Read(buf.data(), buf.size(), std::chrono::milliseconds(5));
          if (n == 0) continue;
          if (auto d = dev_.lock()) d->PushIn(std::span<const uint8_t>(buf.data(), n));
        }
      });
    }
    if (afterStart) afterStart();
  }
  void HostWrote(std::span<const uint8_t> data) override { side_.HostWrite(data); }
  void Stop() override {
    std::lock_guard lock(mu_);
    running_ = false;
    if (pump_.joinable()) pump_.join();
  }

  sim::DeviceSide& Side() { return side_; }
  // Runs at the end of Start, on the thread that started the device (the
  // host's, inside its claim or its wake-up request); set before that.
  std::function<void()> afterStart;

 private:
  std::weak_ptr<Device> dev_;
  sim::DeviceSide side_;
  std::mutex mu_;
  std::atomic<bool> running_{false};
  std::thread pump_;
};

}  // namespace fakeusb0
