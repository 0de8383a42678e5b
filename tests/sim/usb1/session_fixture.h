/*
 * SessionTest plugs an iPhone that is already in QuickTime mode, finds it and fills SessionTimings
 * with short values. Start then builds a UsbAdapter and runs StartReading on a std::async thread
 * with the fixture's Recorder and stop channel. Tests push frames through the fake device, wait on
 * the Recorder, and end the capture by sending on the stop channel. TearDown stops any capture
 * still running and resets the global read and handshake switches.
 */
#pragma once
// A switched virtual iPhone, a receiver that records what the capture hands
// it, and the capture running on its own thread.
#include <future>

#include "screencapture/session_libusb1.h"
#include "screencapture/switches.h"
#include "support/wait_until.h"
#include "usb1_fixture.h"

namespace usb1test {

// A frame as the device sends it: length, FourCC (bytes reversed), then filler.
inline std::vector<uint8_t> Frame(const std::string& fourcc, size_t bodyLen, uint8_t seed = 0) {
  // The length field is little-endian and counts its own four bytes: Frame("sync", 20) is 24
  // bytes, starting 18 00 00 00 and then 'c' 'n' 'y' 's'.
  std::vector<uint8_t> f(4 + bodyLen);
  uint32_t len = static_cast<uint32_t>(f.size());
  for (int i = 0; i < 4; i++) f[static_cast<size_t>(i)] = static_cast<uint8_t>(len >> (8 * i));
  // The filler depends on seed and position, so bodies of equal length can still differ. The
  // FourCC then overwrites the first four body bytes, and a body shorter than four bytes keeps
  // only the first bytes of the reversed FourCC.
  for (size_t i = 0; i < bodyLen; i++) f[4 + i] = static_cast<uint8_t>(seed + i * 7);
  for (size_t i = 0; i < 4 && i < bodyLen && i < fourcc.size(); i++) f[4 + i] = static_cast<uint8_t>(fourcc[3 - i]);
  return f;
}

class Recorder : public screencapture::UsbDataReceiver {
 public:
  // Stores the body as a vector under the lock and wakes WaitFor.
  void ReceiveData(util::Bytes body) override {
    std::lock_guard lock(mu_);
    bodies_.push_back(body.ToVector());
    cv_.notify_all();
  }
  // Runs without the lock, so onClose may call WaitFor or Bodies; StopOrder writes to the device
  // from inside it and waits there for the answer.
  void CloseSession() override {
    closed = true;
    if (onClose) onClose();
  }
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = testsupport::kWaitLimit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return bodies_.size() >= n; });
  }
  std::vector<std::vector<uint8_t>> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

  // Set before Start, because CloseSession reads it without a lock.
  std::function<void()> onClose;
  // Atomic because the capture's thread sets it while the test reads it.
  std::atomic<bool> closed{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> bodies_;
};

class SessionTest : public Usb1Test {
 protected:
  void SetUp() override {
    Usb1Test::SetUp();
    auto spec = fakeusb1::IphoneSpec();
    // Starting in QuickTime mode lets discovery report the device as activated with no enable
    // step.
    spec.qtModeAtStart = true;
    dev = bus().Plug(spec);
    device = screencapture::FindIosDevice("", fast).value;
    ASSERT_TRUE(device.IsActivated());
    timings.discovery = fast;
    // A minute between pings keeps PINGs out of every test that does not shorten it.
    timings.pingInterval = std::chrono::seconds(60);
    timings.writeTimeout = std::chrono::milliseconds(500);
    timings.muxTimeout = std::chrono::milliseconds(100);
    timings.readRetryPause = std::chrono::milliseconds(5);
    timings.readPollTimeout = std::chrono::milliseconds(20);
  }
  void TearDown() override {
    // Ended(0) only polls. A capture that is still running gets a stop through TrySend, so a full
    // channel cannot hold up TearDown.
    if (run.valid() && !Ended(std::chrono::milliseconds(0))) {
      stop.TrySend({});
      EXPECT_TRUE(Ended()) << "the capture did not end";
    }
    // Tests change these global switches, so they are put back before the next test.
    screencapture::ReadSize = 16384;
    screencapture::ParallelReads = 1;
    screencapture::MuxHandshake = false;
    screencapture::ClearHaltOnStart = false;
    Usb1Test::TearDown();
  }

  void Start() {
    adapter = std::make_unique<screencapture::UsbAdapter>(timings);
    // StartReading holds rec and stop by reference. run is the last member, so it is destroyed
    // first, and its std::async destructor waits for the capture before adapter, stop and rec go.
    run = std::async(std::launch::async, [this] { return adapter->StartReading(device, rec, stop); });
  }
  // Waits for the capture's end; false when it did not end in time.
  bool Ended(std::chrono::milliseconds timeout = testsupport::kWaitLimit) {
    return run.wait_for(timeout) == std::future_status::ready;
  }
  // Checks that everything the capture opened is closed again.
  void ExpectAllClosed() {
    EXPECT_EQ(bus().OpenHandles(), handlesBefore);
    EXPECT_EQ(bus().OpenContexts(), contextsBefore);
    EXPECT_EQ(bus().TransfersInFlight(), 0);
    EXPECT_EQ(bus().ClaimedInterfaces(), 0);
  }

  std::shared_ptr<fakeusb1::VirtualDevice> dev;
  screencapture::IosDevice device;
  screencapture::SessionTimings timings;
  Recorder rec;
  screencapture::StopChannel stop{screencapture::kStopChannelCapacity};
  std::unique_ptr<screencapture::UsbAdapter> adapter;
  std::future<util::Error> run;
};

}  // namespace usb1test
