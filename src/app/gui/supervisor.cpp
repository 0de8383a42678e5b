// The supervisor: every pass looks for an iPhone/iPad or an Android phone and
// starts a capture when one is due.
#include <thread>

#include "app/gui/gui_app.h"
#include "xlog/xlog.h"

namespace app {

namespace {

constexpr const char* kAndroidNoDriver =
    "android: the phone is connected, but USB access to it has not been granted yet (udev rule)";
constexpr const char* kAppleNoFilter = "the iPhone/iPad is connected, but USB access to it has not been granted yet (udev rule)";

// Truncates to whole seconds, e.g. 1500 ms gives "1s".
std::string secondsText(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

}  // namespace

// An iOS device wins: Android is only probed when none is connected. Each kind carries its own
// settle delay. An Android phone without USB access is not counted as found; it is only flagged,
// together with its name, for the udev message.
guiApp::detection guiApp::detect() {
  detection d;
  d.device = env_.port->connectedDevice();
  if (d.device) {
    d.found = true;
    d.kind = "ios";
    d.delay = env_.timings.iosSettle;
    return d;
  }
  aoa::Presence a = env_.port->androidPresent();
  if (a.state == aoa::kUsable) {
    d.found = true;
    d.kind = "android";
    d.delay = env_.timings.androidSettle;
    d.device = screencapture::DeviceInfo{a.name, "", 0};
  } else if (a.state == aoa::kNoDriver) {
    d.androidWithoutDriver = true;
    d.androidName = a.name;
  }
  return d;
}

bool guiApp::recordDetection(detection& d) {
  std::lock_guard lock(mu_);
  // Detection took a while: a capture started meanwhile owns the record.
  if (stop_) return false;
  if (d.found) {
    // While an Android device with a non-empty name is already recorded, that name is kept in
    // place of the freshly probed one.
    if (d.kind == "android" && device_ && kind_ == "android" && !device_->Name.empty()) d.device->Name = device_->Name;
    kind_ = d.kind;
    device_ = d.device;
    // The settle delay applies only on a change from absent to present, and never on the first
    // pass, so a device already connected at start is not held back. std::max keeps a later retry
    // time that is already set; e.g. if nextTry_ has passed, the next try becomes now plus the
    // delay.
    if (!present_ && !firstPass_) {
      nextTry_ = std::max(nextTry_, env_.now() + d.delay);
      xlog::Infof("{} device plugged in; starting in {}", d.kind, secondsText(d.delay));
    }
  } else {
    device_.reset();
  }
  present_ = d.found;
  firstPass_ = false;
  return true;
}

// Does nothing once stop_ is set, so a running capture's status is not overwritten.
void guiApp::showSupervisorError(const char* text, const std::optional<screencapture::DeviceInfo>& device) {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    if (device) device_ = device;
    state_ = guiState::kError;
    msg_ = text;
  }
  pushStatus();
  errorHeld_ = true;
}

void guiApp::superviseOnce() {
  bool userStopped, due;
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    userStopped = userStopped_;
    // Due only strictly after nextTry_.
    due = env_.now() > nextTry_;
  }
  // With autoConnect off the pass ends before any probing, so the recorded device and the status
  // stay as they were.
  if (!env_.settings->boolean("autoConnect")) return;

  detection d;
  // Test mode skips USB probing and recordDetection, so a fake iPhone is always found with no
  // settle delay.
  if (env_.fake) {
    std::lock_guard lock(mu_);
    if (stop_) return;
    device_ = screencapture::DeviceInfo{"iPhone (test)", "", 0};
    d.found = true;
  } else {
    d = detect();
    if (!recordDetection(d)) return;
  }
  if (d.found) {
    // A capture starts only if the user has not stopped it, the retry time has passed and isDue
    // agrees; starting clears any held error.
    if (!userStopped && due && isDue()) {
      start();
      errorHeld_ = false;
    }
    return;
  }
  if (d.androidWithoutDriver) {
    showSupervisorError(kAndroidNoDriver, screencapture::DeviceInfo{d.androidName, "", 0});
    return;
  }
  showNothingFound();
}

void guiApp::showNothingFound() {
  auto now = env_.now();
  // The Apple access probe runs at most once per filterCheck period. Between probes a shown error
  // is held, so the waiting status does not replace it.
  if (now - lastFilterCheck_ > env_.timings.filterCheck) {
    lastFilterCheck_ = now;
    if (env_.port->appleWithoutFilter()) {
      showSupervisorError(kAppleNoFilter, std::nullopt);
      return;
    }
    errorHeld_ = false;
  } else if (errorHeld_) {
    return;  // the error stays shown until the next filter check
  }
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    // With nothing connected, the user's stop and the failure count are forgotten, so the next
    // device starts afresh. The status is pushed only when the state actually changes to waiting.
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

// Never returns. An exception from one pass is logged, and the loop goes on after the usual
// period.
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
