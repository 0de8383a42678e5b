// The supervisor: every pass looks for an iPhone/iPad or an Android phone and
// starts a capture when one is due.
#include <thread>

#include "app/gui/gui_app.h"
#include "xlog/xlog.h"

namespace app {

namespace {

constexpr const char* kAndroidNoDriver =
    "android: the phone is connected, but its USB driver (libusb0 filter / WinUSB) is not installed yet";
constexpr const char* kAppleNoFilter = "the iPhone/iPad is connected, but the libusb0 filter driver is not installed";

std::string secondsText(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

}  // namespace

void guiApp::superviseOnce() {
  bool userStopped, due;
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    userStopped = userStopped_;
    due = env_.now() > nextTry_;
  }
  if (!env_.settings->boolean("autoConnect")) return;

  bool found = false, androidWithoutDriver = false;
  std::string androidName;
  if (env_.fake) {
    std::lock_guard lock(mu_);
    if (stop_) return;
    device_ = screencapture::DeviceInfo{"iPhone (test)", "", 0};
    found = true;
  } else {
    std::string kind;
    std::chrono::milliseconds delay{0};
    std::optional<screencapture::DeviceInfo> dev = env_.port->connectedDevice();
    if (dev) {
      found = true;
      kind = "ios";
      delay = env_.timings.iosSettle;
    } else {
      aoa::Presence a = env_.port->androidPresent();
      if (a.state == 2) {
        found = true;
        kind = "android";
        delay = env_.timings.androidSettle;
        dev = screencapture::DeviceInfo{a.name, "", 0};
      } else if (a.state == 1) {
        androidWithoutDriver = true;
        androidName = a.name;
      }
    }
    // Detection took a while: a capture started meanwhile owns the record.
    std::lock_guard lock(mu_);
    if (stop_) return;
    if (found) {
      if (kind == "android" && device_ && kind_ == "android" && !device_->Name.empty()) dev->Name = device_->Name;
      kind_ = kind;
      device_ = dev;
      if (!present_ && !firstPass_) {
        nextTry_ = std::max(nextTry_, env_.now() + delay);
        xlog::Infof("{} device plugged in; starting in {}", kind, secondsText(delay));
      }
    } else {
      device_.reset();
    }
    present_ = found;
    firstPass_ = false;
  }

  if (found) {
    if (!userStopped && due && isDue()) {
      start();
      errorHeld_ = false;
    }
    return;
  }

  auto showError = [&](const char* text, std::optional<screencapture::DeviceInfo> dev) {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      if (dev) device_ = dev;
      state_ = guiState::kError;
      msg_ = text;
    }
    pushStatus();
    errorHeld_ = true;
  };
  if (androidWithoutDriver) {
    showError(kAndroidNoDriver, screencapture::DeviceInfo{androidName, "", 0});
    return;
  }
  auto now = env_.now();
  if (now - lastFilterCheck_ > env_.timings.filterCheck) {
    lastFilterCheck_ = now;
    if (env_.port->appleWithoutFilter()) {
      showError(kAppleNoFilter, std::nullopt);
      return;
    }
    errorHeld_ = false;
  } else if (errorHeld_) {
    return;
  }
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    userStopped_ = false;
    failures_ = 0;
    if (state_ != guiState::kWaiting) {
      state_ = guiState::kWaiting;
      msg_.clear();
      changed = true;
    }
  }
  if (changed) pushStatus();
  errorHeld_ = false;
}

void guiApp::supervise() {
  for (;;) {
    try {
      superviseOnce();
    } catch (const std::exception& e) {
      xlog::Errorf("supervisor: {}", e.what());
    }
    std::this_thread::sleep_for(env_.timings.supervisePeriod);
  }
}

}  // namespace app
