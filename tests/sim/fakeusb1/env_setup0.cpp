// The libusb0 face of the virtual iPhone for process tests: the libusb0
// helper's fake library, with the same scripted conversation as the
// libusb-1.0 face when FAKE_IPHONE_CLIP is set.
#include <cstdlib>
#include <mutex>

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

__attribute__((constructor)) void SetupFromEnvironment() {
  const char* clip = std::getenv("FAKE_IPHONE_CLIP");
  if (!clip) return;
  sim::DeviceSide* side = fakeusb1::ScriptedIphone(clip).release();  // lives as long as the process
  if (!side) return;
  auto dev = fakeusb0::Reset();
  dev->SetPeer(std::make_shared<ScriptedPeer>(side, dev));
}

}  // namespace
