// The libusb0 face of the virtual iPhone for process tests: the libusb0
// helper's fake library, with the same scripted conversation as the
// libusb-1.0 face when FAKE_IPHONE_CLIP is set. FAKE_IPHONE_STUCK keeps the
// iPhone in its capture configuration whatever the host asks;
// FAKE_IPHONE_UNPLUG_WHEN unplugs it once the file it names exists (when the
// test has seen what it waits for) and plugs a fresh one in a moment later.
// FAKE_IPHONE_NONE: no device at all.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "fake_usb0.h"
#include "scripted_iphone.h"

namespace {

class ScriptedPeer : public fakeusb0::BulkPeer {
 public:
  ScriptedPeer(sim::DeviceSide* side, std::weak_ptr<fakeusb0::Device> dev) : side_(side), dev_(std::move(dev)) {}
  void Start() override {
    std::call_once(started_, [this] {
      fakeusb1::PumpForever(*side_, [] { return true; }, [dev = dev_](const uint8_t* p, size_t n) {
        if (auto d = dev.lock()) d->PushIn({p, n});
      });
    });
  }
  void HostWrote(std::span<const uint8_t> data) override { side_->HostWrite(data); }

 private:
  sim::DeviceSide* side_;
  std::weak_ptr<fakeusb0::Device> dev_;
  std::once_flag started_;
};

std::shared_ptr<fakeusb0::Device> PlugScripted(const std::string& clip, bool fresh) {
  sim::DeviceSide* side = fakeusb1::ScriptedIphone(clip).release();  // lives as long as the process
  if (!side) return nullptr;
  auto dev = fresh ? fakeusb0::Reset() : fakeusb0::AddDevice(fakeusb0::DeviceOptions{});
  dev->SetPeer(std::make_shared<ScriptedPeer>(side, dev));
  return dev;
}

__attribute__((constructor)) void SetupFromEnvironment() {
  if (const char* none = std::getenv("FAKE_IPHONE_NONE"); none && *none) {
    fakeusb0::Clear();
    return;
  }
  const char* clip = std::getenv("FAKE_IPHONE_CLIP");
  if (!clip) return;
  auto dev = PlugScripted(clip, true);
  if (!dev) return;
  if (const char* stuck = std::getenv("FAKE_IPHONE_STUCK"); stuck && *stuck) {
    dev->SetCaptureMode(true);
    dev->IgnoreDisable(true);
  }
  if (const char* when = std::getenv("FAKE_IPHONE_UNPLUG_WHEN"); when && *when) {
    std::thread([dev, file = std::string(when), path = std::string(clip)] {
      while (!std::filesystem::exists(file)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      dev->Unplug();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      PlugScripted(path, false);
    }).detach();  // for the life of the process
  }
}

}  // namespace
