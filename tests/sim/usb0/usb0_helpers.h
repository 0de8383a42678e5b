#pragma once
// Helpers of the libusb0 capture tests: scaled timings, a log check, a
// receiver that records what the reader delivers and a scripted device peer.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "screencapture/interfaces.h"
#include "screencapture/libusb0_timings.h"
#include "sim/fakeusb0/fake_usb0.h"
#include "support/media_recording.h"
#include "support/wait_until.h"

namespace usb0test {

using namespace std::chrono_literals;

// The capture's pauses, about a fiftieth of the real ones. The watchdog's
// idle limits are out of reach: a reader held up on a loaded machine must not
// make a talking device look silent or lost. Tests of the watchdog shorten
// them (WatchdogTimings).
inline screencapture::Libusb0Timings FastTimings() {
  screencapture::Libusb0Timings t;
  t.silentRetryPause = 60ms;
  t.modeSwitchPause = 60ms;
  t.pollInterval = 20ms;
  t.pollLimit = 300ms;
  t.settleDelay = 140ms;
  t.claimRetryPause = 15ms;
  t.closeDoneWait = 200ms;
  t.readerDoneWait = 150ms;
  t.readTimeout = 20ms;
  t.readErrorPause = 1ms;
  t.watchdogTick = 20ms;
  t.pingAfterIdle = std::chrono::hours(1);
  t.probeAfterIdle = std::chrono::hours(1);
  t.lostAfterIdle = std::chrono::hours(1);
  t.controlTimeout = 20ms;
  t.statusProbeTimeout = 8ms;
  t.writeTimeout = 60ms;
  return t;
}

// FastTimings with the watchdog's idle limits shortened as well, a
// twentieth of the real ones.
inline screencapture::Libusb0Timings WatchdogTimings() {
  screencapture::Libusb0Timings t = FastTimings();
  t.pingAfterIdle = 60ms;
  t.probeAfterIdle = 150ms;
  t.lostAfterIdle = 800ms;
  return t;
}

// Whether the captured log holds `text` anywhere.
inline bool Has(const testsupport::LogCapture& log, const std::string& text) {
  return log.Text().find(text) != std::string::npos;
}

// Waits for a line that another thread logs after the event the test saw.
inline bool WaitForLog(const testsupport::LogCapture& log, const std::string& text) {
  return testsupport::WaitUntil([&] { return Has(log, text); });
}

// One frame: the length, the magic and, for SYNC/ASYN packets, a type after 8
// bytes of clock reference; FourCCs travel reversed.
inline std::vector<uint8_t> Frame(const std::string& magic, const std::string& type = "", size_t extra = 0) {
  std::vector<uint8_t> f(4);
  for (int i = 3; i >= 0; --i) f.push_back(static_cast<uint8_t>(magic[i]));
  if (!type.empty()) {
    f.insert(f.end(), 8, 0);
    for (int i = 3; i >= 0; --i) f.push_back(static_cast<uint8_t>(type[i]));
  }
  f.insert(f.end(), extra, 0xAB);
  uint32_t n = static_cast<uint32_t>(f.size());
  for (int i = 0; i < 4; ++i) f[i] = static_cast<uint8_t>(n >> (8 * i));
  return f;
}

inline std::vector<uint8_t> Join(const std::vector<std::vector<uint8_t>>& frames) {
  std::vector<uint8_t> out;
  for (auto& f : frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}

// Records the packet bodies that the reader hands over and the orderly stops.
class RecordingReceiver : public screencapture::UsbDataReceiver {
 public:
  void ReceiveData(util::Bytes body) override {
    std::lock_guard lock(mu_);
    bodies_.push_back(std::move(body));
    cv_.notify_all();
  }
  void CloseSession() override {
    std::lock_guard lock(mu_);
    closeSessions_++;
  }
  std::vector<util::Bytes> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  int CloseSessions() {
    std::lock_guard lock(mu_);
    return closeSessions_;
  }
  bool WaitBodies(size_t n, std::chrono::milliseconds d = testsupport::kWaitLimit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return bodies_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<util::Bytes> bodies_;
  int closeSessions_ = 0;
};

// A device side that sends a fixed burst of frames when it starts and, when
// asked, another burst for every host write; it records what the host wrote.
class ScriptedPeer : public fakeusb0::BulkPeer {
 public:
  ScriptedPeer(std::weak_ptr<fakeusb0::Device> dev, std::vector<uint8_t> onStart, std::vector<uint8_t> perWrite = {})
      : dev_(std::move(dev)), onStart_(std::move(onStart)), perWrite_(std::move(perWrite)) {}
  void Start() override {
    std::lock_guard lock(mu_);
    starts_++;
    if (auto d = dev_.lock(); d && !onStart_.empty()) d->PushIn(onStart_);
  }
  void HostWrote(std::span<const uint8_t> data) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(data.begin(), data.end());
    if (auto d = dev_.lock(); d && !perWrite_.empty()) d->PushIn(perWrite_);
  }
  int Starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  std::vector<std::vector<uint8_t>> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::weak_ptr<fakeusb0::Device> dev_;
  std::vector<uint8_t> onStart_, perWrite_;
  int starts_ = 0;
  std::vector<std::vector<uint8_t>> writes_;
};

// The calls of one library function, in order.
inline std::vector<fakeusb0::Call> CallsOf(const std::string& fn) {
  std::vector<fakeusb0::Call> out;
  for (auto& c : fakeusb0::Calls()) {
    if (c.fn == fn) out.push_back(c);
  }
  return out;
}

// The control requests with this request type and request.
inline std::vector<fakeusb0::Call> Controls(int requestType, int request) {
  std::vector<fakeusb0::Call> out;
  for (auto& c : CallsOf("usb_control_msg")) {
    if (c.args[0] == requestType && c.args[1] == request) out.push_back(c);
  }
  return out;
}

}  // namespace usb0test
