#pragma once
// A clean virtual bus with a fixture sysfs tree and rules folder for each
// test, the log captured, fast timings (but a silence no test reaches), and a
// check that the capture closed everything it opened, in order.
#include <gtest/gtest.h>

#include <memory>

#include "android_phone.h"
#include "aoa/companion.h"
#include "aoa/pnp.h"
#include "sim/fakeusb0/fake_usb0.h"
#include "support/media_recording.h"
#include "support/temp_dir.h"
#include "virtual_usb.h"
#include "support/wait_until.h"

namespace aoatest {

using namespace std::chrono_literals;

class AoaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus().Reset();
    fakeusb0::Clear();
    aoa::SetUsbTree({.sysfs = (dir_ / "devices").string(), .rules = (dir_ / "rules").string(),
                     .devices = (dir_ / "dev").string()});
    std::filesystem::create_directories(dir_ / "devices");
    std::filesystem::create_directories(dir_ / "rules");
    fast_.accessory.device.control = 300ms;
    fast_.accessory.device.write = 200ms;
    fast_.accessory.libusb0Control = 100ms;
    fast_.accessory.accessoryPoll = 10ms;
    fast_.tick = 100ms;
    // Only the tests of silence shorten it: elsewhere a test thread held up
    // between two frames must not end the capture.
    fast_.silence = std::chrono::hours(1);
    fast_.readRetry = 1ms;
    fast_.accessoryWait = 500ms;
    fast_.reannounceWait = 20ms;
    fast_.poll = 5ms;
  }
  void TearDown() override {
    EXPECT_TRUE(bus().Violations().empty()) << ::testing::PrintToString(bus().Violations());
    EXPECT_TRUE(testsupport::WaitUntil([] { return bus().OpenHandles() == 0 && bus().OpenContexts() == 0; }))
        << "handles " << bus().OpenHandles() << ", contexts " << bus().OpenContexts();
    phones_.clear();
    bus().Reset();
  }
  static fakeusb1::Bus& bus() { return fakeusb1::Bus::Get(); }

  fakeusb1::AndroidPhone& Plug(fakeusb1::AndroidPhoneOptions o = {}) {
    phones_.push_back(std::make_unique<fakeusb1::AndroidPhone>(dir_ / "devices", dir_ / "rules", o));
    return *phones_.back();
  }
  int Count(const std::string& call) const {
    int n = 0;
    for (const auto& c : bus().Calls()) n += c.rfind(call, 0) == 0;
    return n;
  }

  testsupport::TempDir dir_;
  testsupport::LogCapture log_;
  aoa::StreamTimings fast_;
  std::vector<std::unique_ptr<fakeusb1::AndroidPhone>> phones_;
};

}  // namespace aoatest
