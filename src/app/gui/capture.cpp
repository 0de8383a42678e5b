// The capture thread: one capture of the kind found, and its result turned
// into the next state, the back-off and the report.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app/gui/gui_app.h"
#include "screencapture/errors.h"
#include "xlog/xlog.h"

namespace app {

namespace {

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Returns empty for a string of only white space; otherwise cuts that same white-space set from
// both ends.
std::string trimmed(const std::string& s) {
  auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

}  // namespace

// Builds the JSON config the Android side asks for through the Config hook. Out-of-range settings
// fall back: a size of 300 gives 1920 and a bitrate of 500000 gives 12000000, while 1280.7 is cut
// to 1280. The phone is muted only when audio is sent and androidPhoneSound is not "on".
std::string androidConfig(const settingsStore& s) {
  double size = s.num("androidMaxSize");
  double bitrate = s.num("androidBitrate");
  bool audio = s.str("audioMode") != "video";
  bool mute = audio && s.str("androidPhoneSound") != "on";
  return fmt::format(R"({{"maxSize":{},"bitrate":{},"fps":60,"audio":{},"mutePhone":{}}})",
                     size >= 480 ? static_cast<int64_t>(std::trunc(size)) : 1920,
                     bitrate >= 1000000 ? static_cast<int64_t>(std::trunc(bitrate)) : 12000000, audio, mute);
}

screencapture::DeviceInfo androidDevice(const aoa::Info& info) {
  // Without a name, maker and model are joined and trimmed, so an empty maker leaves no leading
  // space.
  std::string name = info.Name.empty() ? trimmed(info.Maker + " " + info.Model) : info.Name;
  return {name, "android " + info.Android, 0};
}

void guiApp::captureThread(std::shared_ptr<screencapture::StopChannel> stop) {
  std::string kind;
  util::Error result;
  // An escaped exception would end the process and leave the capture marked as running.
  try {
    kind = detectKind();
    result = runCapture(kind, stop);
  } catch (const std::exception& e) {
    result = util::Errorf("capture: {}", e.what());
  }
  // Runs even after an exception, so the capture is always marked ended; kind is then empty if
  // detection threw.
  finishCapture(kind, result);
}

std::string guiApp::detectKind() {
  std::string kind;
  {
    std::lock_guard lock(mu_);
    kind = kind_;
  }
  // The lock is dropped while the port is asked. An iPhone wins when both devices are seen, and
  // with neither the last kind stays.
  if (env_.port->connectedDevice()) {
    kind = "ios";
  } else if (env_.port->androidPresent().state != 0) {
    kind = "android";
  }
  std::lock_guard lock(mu_);
  kind_ = kind;
  return kind;
}

util::Error guiApp::runCapture(const std::string& kind, const std::shared_ptr<screencapture::StopChannel>& stop) {
  if (env_.fake) return env_.runFake(*env_.sink, *stop);
  // Any other kind, empty included, is tried as an iPhone.
  if (kind == "android") return runAndroidCapture(stop);
  return runIosCapture(stop);
}

util::Error guiApp::runAndroidCapture(const std::shared_ptr<screencapture::StopChannel>& stop) {
  env_.sink->ClearParamSets();
  util::Error err = env_.port->runAndroid(env_.sink, makeHooks(), stop);
  // A disconnect becomes ErrDeviceLost so finishCapture applies the settle delay; a stop becomes
  // success with userStopped_ set.
  if (err.Is(aoa::ErrDisconnected)) return screencapture::ErrDeviceLost;
  if (err.Is(aoa::ErrStopped)) {
    std::lock_guard lock(mu_);
    userStopped_ = true;
    return {};
  }
  return err;
}

util::Error guiApp::runIosCapture(const std::shared_ptr<screencapture::StopChannel>& stop) {
  for (const auto& line : env_.port->driverReport()) xlog::Infof("driver: {}", line);
  auto conflicts = env_.port->conflictingApps();
  // Conflicts are published before the capture starts so the pages show them while it runs.
  if (!conflicts.empty()) {
    xlog::Warnf("programs running that may hold the iPhone: [{}]", fmt::join(conflicts, " "));
    {
      std::lock_guard lock(mu_);
      conflicts_ = conflicts;
    }
    pushStatus();
  }
  auto foreign = env_.port->foreignAppleDrivers();
  if (!foreign.empty())
    return util::Errorf(
        "the iPhone's kernel driver was replaced by another program ({}): repair its USB access (corvane setup)",
        foreign[0]);
  util::Error err = env_.port->runIos(env_.sink, stop);
  // A silent phone with a missing Apple driver is reported as a setup problem instead of the raw
  // error.
  if (err && contains(err.Message(), "did not answer") && env_.port->appleDriverState() == "missing")
    return util::Error("the iPhone has no USB access for screen capture: repair it (corvane setup)");
  return err;
}

aoa::Hooks guiApp::makeHooks() {
  aoa::Hooks h;
  h.Status = [this](const std::string& phase) {
    // Other phases leave the state alone.
    if (phase == "switching" || phase == "phoneapp") setState(guiState::kConnecting, "android:" + phase);
  };
  h.Info = [this](const aoa::Info& info) {
    {
      std::lock_guard lock(mu_);
      device_ = androidDevice(info);
    }
    pushStatus();
  };
  // Read at call time, so settings changed since the session began apply.
  h.Config = [this] { return androidConfig(*env_.settings); };
  return h;
}

void guiApp::finishCapture(const std::string& kind, const util::Error& result) {
  const bool lost = result.Is(screencapture::ErrDeviceLost);
  const std::string text = result ? result.Message() : "";
  // The process scan is slow: done before the lock, used only when needed.
  std::vector<std::string> scan;
  if (result) scan = env_.port->conflictingApps();

  std::string deviceName;
  {
    // The final state goes in the same hold that ends the capture, so a
    // capture started right after is never shown as ended.
    std::lock_guard lock(mu_);
    stop_.reset();
    // The reset comes before the increment: a session that streamed and then failed ends with one
    // failure, not zero.
    if (streamed_) failures_ = 0;
    if (result && !lost) ++failures_;
    if (result.Is(screencapture::ErrDeviceStuck)) userStopped_ = true;
    if (streamed_) {
      silentFails_ = 0;
      conflicts_.clear();
    } else if (result) {
      if (contains(text, "did not answer")) ++silentFails_;
      conflicts_ = scan;
      if (!scan.empty()) xlog::Warnf("phone silent; other programs running that may hold it: [{}]", fmt::join(scan, " "));
    }
    const auto& t = env_.timings;
    auto now = env_.now();
    // Example: with failures_ at 3 the wait is min(3 × backoffStep, backoffCap) plus backoffExtra;
    // a lost device replaces it with the settle time for its kind.
    nextTry_ = now + std::min(t.backoffStep * failures_, t.backoffCap) + t.backoffExtra;
    if (lost) nextTry_ = now + (kind == "android" ? t.androidSettle : t.iosSettle);
    const bool autoConnect = autoOn();
    // Lost with auto-connect on shows reconnecting with no message; lost with it off, and every
    // other error, shows the error text.
    if (lost) {
      state_ = autoConnect ? guiState::kReconnecting : guiState::kError;
      msg_ = autoConnect ? "" : text;
    } else if (!result) {
      state_ = autoConnect ? guiState::kWaiting : guiState::kIdle;
      msg_.clear();
    } else {
      state_ = guiState::kError;
      msg_ = text;
    }
    mirrorClosed_ = false;
    deviceName = device_ ? device_->Name : "";
  }
  // Closed after the lock is released, like the report below, which goes out only for errors other
  // than a lost device.
  env_.windows->closeNativeWindow("mirror");
  if (lost) {
    xlog::Warn("session: stream lost");
  } else if (result) {
    xlog::Errorf("session: {}", text);
  }
  pushStatus();
  if (result && !lost) env_.reportError(kind, text, deviceName, false);
}

}  // namespace app
