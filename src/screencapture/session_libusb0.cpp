#include "screencapture/session_libusb0.h"

#include <thread>
#include <vector>

#include <fmt/format.h>

#include "screencapture/errors.h"
#include "screencapture/lu0_writer.h"
#include "screencapture/message_processor.h"
#include "screencapture/switches.h"
#include "xlog/xlog.h"

namespace screencapture {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxSilentAttempts = 3;
constexpr int kSearchesWhileClaiming = 10;

// Silent attempts whose writer failed at least twice. Touched only by the
// capture thread; one capture runs at a time.
int stuckSessions = 0;

// Handles used for a mode switch or a capture: never closed, they stay open
// until the process ends. Never destroyed either.
std::vector<std::shared_ptr<const lu0::Handle>>& keptHandles() {
  static auto* v = new std::vector<std::shared_ptr<const lu0::Handle>>();
  return *v;
}

void keep(lu0::Handle h) { keptHandles().push_back(std::make_shared<const lu0::Handle>(std::move(h))); }

int ms(std::chrono::milliseconds d) { return static_cast<int>(d.count()); }

// A duration the way the logs show it: 7s, 1.5s, 700ms.
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  if (d.count() > 1000) return fmt::format("{}s", d.count() / 1000.0);
  return fmt::format("{}ms", d.count());
}

// A search's result with the bus lock still held: the device record stays
// valid until the lock is let go.
struct Located {
  util::Result<foundDev> found;
  std::unique_lock<std::mutex> bus;
};

Located locate(const std::string& serial) {
  auto bus = lu0::LockBus();
  auto found = findApple(serial);
  return {std::move(found), std::move(bus)};
}

// The device is in capture mode: switch it back and wait until it shows up in
// normal mode. Gives the device in normal mode (record still locked), nothing
// when the restore request could not be sent (the device is then used as it
// is), or ErrDeviceStuck.
util::Result<std::optional<Located>> leaveCaptureMode(Located& at, const Libusb0Timings& t) {
  xlog::Info("Device is still in QuickTime mode from a previous session: resetting it");
  const std::string serial = at.found.value.serial;
  util::Error err = restoreNormal(at.found.value, t);
  at.bus.unlock();
  if (err) {
    xlog::Warnf("reset: {}", err);
    return {std::nullopt, {}};
  }
  std::this_thread::sleep_for(t.modeSwitchPause);
  auto start = Clock::now();
  for (;;) {
    Located now = locate(serial);
    if (!now.found.err && !now.found.value.hasQT) {
      xlog::Info("Device is back in normal mode");
      return {std::move(now), {}};
    }
    now.bus.unlock();
    if (Clock::now() - start > t.pollLimit) {
      xlog::Warn("device did not leave QuickTime mode: it is stuck");
      return {std::nullopt, ErrDeviceStuck};
    }
    std::this_thread::sleep_for(t.pollInterval);
  }
}

// Sends the enable request to the device in normal mode and waits until it
// comes back with the screen-capture configuration.
util::Result<foundDev> enterCaptureMode(Located at, const Libusb0Timings& t) {
  const std::string serial = at.found.value.serial;
  {
    auto [h, err] = lu0::Open(at.found.value.dev);
    at.bus.unlock();
    if (err) return {{}, err};
    auto r = h.Control(0x40, 0x52, 0, 2, {}, ms(t.controlTimeout));
    keep(std::move(h));
    xlog::Infof("Sent enable-QuickTime request (0x40/0x52): err={}", r.err);
  }
  std::this_thread::sleep_for(t.modeSwitchPause);
  auto start = Clock::now();
  for (;;) {
    auto r = locate(serial).found;
    if (!r.err && r.value.hasQT) return r;
    if (r.err) {
      xlog::Infof("waiting for re-enumeration: {}", r.err);
    } else {
      xlog::Infof("waiting for re-enumeration: {} has {} configurations, no QuickTime config yet", r.value.dev.String(),
                  r.value.dev.NumConfig);
    }
    if (Clock::now() - start > t.pollLimit) return {{}, util::Error("device did not come back with the QuickTime configuration")};
    std::this_thread::sleep_for(t.pollInterval);
  }
}

// Claims the screen-capture interface of the device with this serial; a claim
// refused for the active configuration is retried, then may set the
// configuration itself.
util::Result<lu0::Handle> claim(const std::string& serial, const qtInfo& qt, int claimLimit, const Libusb0Timings& t) {
  for (int n = 1;; ++n) {
    lu0::Handle h;
    {
      auto bus = lu0::LockBus();
      auto r = findApple(serial);
      if (r.err) {
        if (n >= kSearchesWhileClaiming) return {{}, r.err};
        bus.unlock();
        std::this_thread::sleep_for(t.claimRetryPause);
        continue;
      }
      auto opened = lu0::Open(r.value.dev);
      if (opened.err) return {{}, opened.err};
      h = std::move(opened.value);
    }
    int active = activeConfig(h);
    util::Error err = h.ClaimInterface(qt.iface);
    if (!err) {
      xlog::Infof("claimed QuickTime interface (attempt {}, active config {}, no SET_CONFIGURATION)", n, active);
      return {std::move(h), {}};
    }
    bool refused = err.Is(lu0::ErrEINVAL);
    if (refused && n < claimLimit) {
      xlog::Infof("claim attempt {}: EINVAL (active config {}), retrying", n, active);
      h.Close();
      std::this_thread::sleep_for(t.claimRetryPause);
      continue;
    }
    // Failed searches count as tries too, so the limit may already be passed.
    if (refused && AllowSetConfiguration) {
      xlog::Warnf("claim still EINVAL after {} attempts (active config {}); setting configuration {}", n, active,
                  qt.cfgValue);
      if (auto e = h.SetConfiguration(qt.cfgValue)) xlog::Warn(e.Message());
      if (auto e = h.ClaimInterface(qt.iface)) return {{}, util::Wrapf(e, "claim after SET_CONFIGURATION: {}", e)};
      return {std::move(h), {}};
    }
    return {{}, util::Wrapf(err, "claim QuickTime interface: {} (active config {})", err, active)};
  }
}

}  // namespace

util::Error restoreNormal(const foundDev& d, const Libusb0Timings& t) {
  auto [h, err] = lu0::Open(d.dev);
  if (err) return err;
  auto r = h.Control(0x40, 0x52, 0, 0, {}, ms(t.controlTimeout));
  keep(std::move(h));
  return r.err;
}

util::Error runLibusb0Once(const ReceiverFactory& makeReceiver, StopChannel& stop, int attempt,
                           const Libusb0Timings& t) {
  const int claimLimit = attempt == 1 ? 2 : 8;
  Located at = locate("");
  if (at.found.err) return at.found.err;
  foundDev f = at.found.value;
  xlog::Infof("Found Apple device {} serial={}, QuickTime config present: {}", f.dev.String(), f.serial, f.hasQT);

  bool enabled = false;
  if (f.hasQT) {
    auto normal = leaveCaptureMode(at, t);
    if (normal.err) return normal.err;
    if (normal.value) {
      auto r = enterCaptureMode(std::move(*normal.value), t);
      if (r.err) return r.err;
      f = std::move(r.value);
      enabled = true;
    }
  } else {
    auto r = enterCaptureMode(std::move(at), t);
    if (r.err) return r.err;
    f = std::move(r.value);
    enabled = true;
  }

  const qtInfo qt = f.qt;
  xlog::Infof("QuickTime config #{}, interface {} alt {}, IN 0x{:02x} OUT 0x{:02x} (max packet {})", qt.cfgValue,
              qt.iface, qt.alt, qt.epIn, qt.epOut, qt.maxPkt);
  auto claimed = claim(f.serial, qt, claimLimit, t);
  if (claimed.err) return claimed.err;

  auto handle = std::make_shared<const lu0::Handle>(std::move(claimed.value));
  auto writer = std::make_shared<lu0Writer>(handle, qt.epOut, t.writeTimeout);
  StreamSetup setup{handle, qt.epIn, writer, makeReceiver(writer), enabled, t};
  StreamOutcome outcome = RunLibusb0Stream(setup, stop);

  handle->ReleaseInterface(qt.iface);
  auto r = handle->Control(0x40, 0x52, 0, 0, {}, ms(t.controlTimeout));
  xlog::Infof("restored normal USB mode (0x52/0): err={}", r.err);
  keptHandles().push_back(handle);

  switch (outcome) {
    case StreamOutcome::Silent:
      if (writer->fails() >= 2) ++stuckSessions;
      return errDeviceSilent;
    case StreamOutcome::Lost:
      return ErrDeviceLost;
    case StreamOutcome::Stopped:
      return {};
  }
  return {};
}

util::Error RunLibusb0(std::shared_ptr<CmSampleBufConsumer> consumer, std::shared_ptr<StopChannel> stop, bool verbose,
                       const Libusb0Timings& timings) {
  auto makeProcessor = [&](std::shared_ptr<UsbWriter> writer) -> std::shared_ptr<UsbDataReceiver> {
    return NewMessageProcessor(std::move(writer), stop, consumer, false, MessageProcessorTimings{timings.releaseWait});
  };
  return runLibusb0With(makeProcessor, *stop, verbose, timings);
}

util::Error runLibusb0With(const ReceiverFactory& makeReceiver, StopChannel& stop, bool verbose,
                           const Libusb0Timings& t) {
  if (auto err = lu0::Load()) return err;
  if (verbose) lu0::SetDebug(4);
  stuckSessions = 0;
  for (int attempt = 1;; ++attempt) {
    util::Error err = runLibusb0Once(makeReceiver, stop, attempt, t);
    if (!err.SameAs(errDeviceSilent)) return err;
    if (attempt >= 2 && stuckSessions > 0) {
      stuckSessions = 0;
      return ErrDeviceStuck;
    }
    if (attempt >= kMaxSilentAttempts) {
      return util::Errorf(
          "the device did not answer after {} attempts: unplug it, plug it back in, unlock it and try again",
          kMaxSilentAttempts);
    }
    xlog::Warnf("attempt {}: device silent; resetting and retrying", attempt);
    std::this_thread::sleep_for(t.silentRetryPause);
    auto start = Clock::now();
    while (Clock::now() - start <= t.pollLimit) {
      if (stop.TryReceive()) return {};
      auto r = locate("").found;
      if (!r.err && !r.value.hasQT) break;
      std::this_thread::sleep_for(t.pollInterval);
    }
    xlog::Infof("waiting {} for the phone to settle", durationText(t.settleDelay));
    if (stop.ReceiveFor(t.settleDelay)) return {};
  }
}

}  // namespace screencapture
