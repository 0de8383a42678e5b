// The capture loop and the reader of the companion app's stream.
#include <atomic>
#include <thread>

#include "aoa/companion.h"
#include "aoa/frames.h"
#include "util/text.h"
#include "xlog/xlog.h"

namespace aoa {

const util::Error ErrDisconnected = util::Error::Fixed("android: phone disconnected");
const util::Error ErrStopped = util::Error::Fixed("android: mirroring was stopped on the phone");

namespace {

using Clock = std::chrono::steady_clock;
// Each Read asks for up to 512 KiB; the parser reassembles frames across reads.
constexpr size_t kReadSize = 512 * 1024;

// A monotonic clock: a step of the wall clock must not end a healthy capture.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

std::string LogText(std::span<const uint8_t> payload) {
  return util::DeviceText(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

struct Capture {
  usbDev& dev;
  Sink& sink;
  const Hooks& hooks;
  const StreamTimings& t;
  std::atomic<int64_t> lastFrame{0};  // monotonic ms of the latest frame; 0 before the first

  void status(const std::string& word) const {
    if (hooks.Status) hooks.Status(word);
  }

  void answerInfo(std::span<const uint8_t> payload) {
    if (auto info = decodeInfo(payload)) {
      xlog::Infof("android: phone {} {} ({}), Android {} (SDK {}), app {}, audio {}", util::DeviceText(info->Maker),
                  util::DeviceText(info->Model), util::DeviceText(info->Name), util::DeviceText(info->Android),
                  info->SDK, util::DeviceText(info->App), info->Audio);
      if (hooks.Info) hooks.Info(*info);
    }
    // The config is sent again each time an info frame arrives, not only on the first.
    std::string config = hooks.Config ? hooks.Config() : kDefaultConfig;
    auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(config.data()), config.size());
    // A failed send is only logged; streaming goes on.
    if (auto err = sendCmd(dev, kConfig, bytes)) xlog::Warnf("android: sending config: {}", err);
  }

  // One frame; ErrStopped when the app says it stopped.
  util::Error onFrame(const Frame& f, bool& streaming) {
    // Clamped to at least 1, so a clock reading of 0 can never look like "no frame yet" to
    // silent().
    lastFrame.store(std::max<int64_t>(NowMs(), 1));
    switch (f.kind) {
      case kVideo:
        // The "streaming" status fires once per read loop, on the first video frame.
        if (!streaming) {
          streaming = true;
          status("streaming");
        }
        sink.AndroidVideo(util::Bytes::Copy(f.payload), f.timestamp, f.flags & kFlagKey, f.flags & kFlagConfig);
        break;
      case kAudio: sink.AndroidAudio(util::Bytes::Copy(f.payload)); break;
      case kInfo: answerInfo(f.payload); break;
      case kLog: xlog::Infof("android phone: {}", LogText(f.payload)); break;
      case kStopped:
        xlog::Infof("android phone stopped: {}", LogText(f.payload));
        // A non-empty error makes the Feed callback return false, so the parser stops handing out
        // frames.
        return ErrStopped;
      default: break;
    }
    return {};
  }

  util::Error readLoop() {
    std::vector<uint8_t> buf(kReadSize);
    FrameParser parser;
    int errors = 0;
    bool streaming = false;
    for (;;) {
      auto [n, err] = dev.Read(buf);
      util::Error result;
      // Bytes that came before a failure are part of the stream.
      parser.Feed(std::span<const uint8_t>(buf.data(), n), [&](const Frame& f) {
        result = onFrame(f, streaming);
        return !result;
      });
      if (result) return result;
      if (!err) {
        // Only consecutive failures count toward kMaxReadErrors; any good read resets them.
        errors = 0;
        continue;
      }
      if (err.Is(ErrNoDevice) || accessoryGone()) return ErrDisconnected;
      // The count is checked before the abort test, so an aborted read after too many failures is
      // still returned as a read error.
      if (++errors > kMaxReadErrors) return util::Errorf("android: read: {}", err);
      if (err.Is(ErrAborted)) return {};
      std::this_thread::sleep_for(t.readRetry);
    }
  }

  bool silent() const {
    int64_t last = lastFrame.load();
    // With silence 5000 ms and the last frame at 1000 ms, silence is reported from 6001 ms on;
    // before any frame it never is.
    return last > 0 && NowMs() - last > t.silence.count();
  }

  // Runs the reader until the capture ends; the device is closed on return.
  util::Error stream(screencapture::StopChannel& stop) {
    // Capacity 1 lets the reader's single TrySend deliver its verdict without waiting for a
    // receiver.
    util::Channel<util::Error> result(1);
    std::thread reader([&] { result.TrySend(readLoop()); });
    util::Error out = watch(stop, result);
    // The join comes before Close so the reader thread is no longer inside Read when the device
    // closes.
    reader.join();
    dev.Close();
    return out;
  }

  util::Error watch(screencapture::StopChannel& stop, util::Channel<util::Error>& result) {
    auto endWith = [&](util::Error err) {
      // Abort unblocks the reader's pending Read, so the Receive that follows can complete and the
      // join in stream() does not hang.
      dev.Abort();
      (void)result.Receive();  // the reader's own verdict no longer matters
      return err;
    };
    auto nextTick = Clock::now() + t.tick;
    for (;;) {
      if (auto r = result.TryReceive()) return *r;
      // Waits for at most the poll interval, and never past the next tick (clamped at zero): with
      // poll 100 ms and the tick due in 30 ms, it waits 30 ms.
      if (stop.ReceiveFor(std::min<Clock::duration>(t.poll, std::max<Clock::duration>(nextTick - Clock::now(), {})))) {
        (void)sendCmd(dev, kStop, {});  // the app may already be gone; the stop goes on
        return endWith({});
      }
      if (Clock::now() < nextTick) continue;
      // Advancing from the scheduled time, not from now, keeps ticks on a fixed grid even when a
      // check runs late.
      nextTick += t.tick;
      if (accessoryGone()) return endWith(ErrDisconnected);
      if (silent()) {
        // Silence is held in milliseconds; integer division prints whole seconds.
        xlog::Warnf("android: phone app silent for {} s", t.silence.count() / 1000);
        return endWith(ErrStopped);
      }
      if (hooks.Tick) hooks.Tick();
    }
  }
};

const util::Error errNotBack = util::Error::Fixed("android: the phone did not come back in accessory mode");

util::Result<std::unique_ptr<usbDev>> openReturning(const StreamTimings& t) {
  // Waits up to accessoryWait for an accessory-mode device; an empty path with no error means none
  // appeared.
  auto [path, err] = accessoryPath(t.accessoryWait, t.accessory);
  if (err) return {nullptr, err};
  if (path.empty()) return {nullptr, errNotBack};
  return openWinUSB(path, t.accessory.device);
}

// An app that does not read its pipe hears the handshake again and gets a fresh accessory.
util::Result<std::unique_ptr<usbDev>> reannounce(std::unique_ptr<usbDev> dev, const util::Error& probeErr,
                                                  const StreamTimings& t) {
  xlog::Infof("android: phone app not listening ({}); re-announcing the accessory", probeErr);
  (void)aoaStart(controlOf(*dev));  // the phone answers by leaving the bus, or the wait below fails
  // The old handle is closed before waiting, since the phone leaves the bus and returns as a new
  // device.
  dev->Close();
  std::this_thread::sleep_for(t.reannounceWait);
  return openReturning(t);
}

}  // namespace

util::Error sendCmd(usbDev& dev, uint8_t kind, std::span<const uint8_t> payload) {
  return dev.Write(hostFrame(kind, payload));
}

util::Error Run(Sink& sink, const Hooks& hooks, screencapture::StopChannel& stop, const StreamTimings& t) {
  // A zero wait only checks whether an accessory is already present, without switching anything.
  auto [found, findErr] = accessoryPath(std::chrono::milliseconds(0), t.accessory);
  if (findErr) return findErr;
  bool already = !found.empty();
  util::Result<std::unique_ptr<usbDev>> opened;
  if (already) {
    opened = openWinUSB(found, t.accessory.device);
  } else {
    if (hooks.Status) hooks.Status("switching");
    // The switch is requested only when no accessory was found; afterwards the device is awaited.
    if (auto err = switchToAccessory(t.accessory).err) return err;
    opened = openReturning(t);
  }
  if (opened.err) return opened.err;
  // Only a device that was already in accessory mode is probed; a device that has just been
  // switched goes straight to capture.
  if (already)
    if (auto probeErr = sendCmd(*opened.value, kProbe, {})) {
      opened = reannounce(std::move(opened.value), probeErr, t);
      if (opened.err) return opened.err;
    }
  if (hooks.Status) hooks.Status("phoneapp");
  // Capture holds references to the opened device and the caller's objects, which all outlive
  // stream().
  Capture c{*opened.value, sink, hooks, t};
  return c.stream(stop);
}

}  // namespace aoa
