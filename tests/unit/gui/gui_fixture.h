/*
 * Gives GUI tests a guiApp whose device port, window host, clock and error reporter are all test
 * doubles. ScriptedPort answers device queries from public fields the test sets under its mutex,
 * and runs each capture as a loop that ends on the stop channel or on a result sent by End.
 * CountingWindows only records calls. The fixture builds guiApp lazily in App(), so env, settings
 * and port can be changed first, and time moves only through Advance. Capture, Running, Ended and
 * EndWith wait on the app's read() state and the port's capture count, which keeps tests in step
 * with capture threads.
 */
#pragma once
// The application record over a scripted device port, a manual clock and a
// window host that only counts, with its settings in a temporary folder.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/gui/gui_app.h"
#include "screencapture/errors.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace guitest {

using namespace std::chrono_literals;

// Devices as the test sets them, and captures that run until the test ends
// them or the stop channel delivers.
class ScriptedPort : public app::DevicePort {
 public:
  std::optional<screencapture::DeviceInfo> connectedDevice() override {
    std::lock_guard lock(mu);
    return ios;
  }
  aoa::Presence androidPresent() override {
    std::lock_guard lock(mu);
    return android;
  }
  bool appleWithoutFilter() override {
    std::lock_guard lock(mu);
    // Counted so tests can check how often the supervisor asked; the filter-check test expects
    // exactly three.
    ++filterChecks;
    return noFilter;
  }
  std::vector<std::string> driverReport() override { return {}; }
  std::vector<std::string> foreignAppleDrivers() override {
    std::lock_guard lock(mu);
    return foreign;
  }
  std::string appleDriverState() override {
    std::lock_guard lock(mu);
    return driverState;
  }
  std::vector<std::string> conflictingApps() override {
    std::lock_guard lock(mu);
    return conflicts;
  }
  // The sink is unused: the capture's result comes only from run.
  util::Error runIos(std::shared_ptr<app::avSink>, std::shared_ptr<screencapture::StopChannel> stop) override {
    return run(*stop);
  }
  util::Error runAndroid(std::shared_ptr<app::avSink>, const aoa::Hooks& h,
                         std::shared_ptr<screencapture::StopChannel> stop) override {
    {
      std::lock_guard lock(mu);
      // Kept under mu so a test can poll for the hooks from its own thread while this capture is
      // still running.
      hooks = h;
    }
    return run(*stop);
  }

  // Ends the running capture with the result.
  void End(util::Error result) { results.TrySend(std::move(result)); }
  int Captures() const { return captures; }

  std::mutex mu;  // guards the fields below
  std::optional<screencapture::DeviceInfo> ios;
  aoa::Presence android;
  bool noFilter = false;
  int filterChecks = 0;
  std::vector<std::string> foreign, conflicts;
  std::string driverState;
  aoa::Hooks hooks;

 private:
  // Counts the capture before waiting, so Running sees it at once. Every 1 ms it checks stop
  // first, then the results channel; a result sent while no capture runs stays buffered and ends
  // the next capture at once.
  util::Error run(screencapture::StopChannel& stop) {
    ++captures;
    for (;;) {
      if (stop.ReceiveFor(1ms)) return {};
      if (auto r = results.TryReceive()) return *r;
    }
  }
  util::Channel<util::Error> results{8};
  std::atomic<int> captures{0};
};

class CountingWindows : public app::WindowHost {
 public:
  bool openAppWindow(const std::string& name) override {
    std::lock_guard lock(mu_);
    opened_.push_back(name);
    // Always false, as are windowOpen and nativeOpened: this host reports no window as open.
    return false;
  }
  void openBrowserWindow(const std::string&) override {}
  void closeNativeWindow(const std::string& name) override {
    std::lock_guard lock(mu_);
    closed_.push_back(name);
  }
  bool windowOpen(const std::string&) override { return false; }
  void setTopmostAll(bool on) override {
    std::lock_guard lock(mu_);
    topmost_.push_back(on);
  }
  bool nativeOpened() override { return false; }
  void geometryLoop() override {}
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::vector<std::string> Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::vector<bool> Topmost() {
    std::lock_guard lock(mu_);
    return topmost_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> opened_, closed_;
  std::vector<bool> topmost_;
};

struct Report {
  std::string kind, text, device;
};

class GuiApp : public ::testing::Test {
 protected:
  GuiApp() {
    settings = app::loadSettings((dir / "settings.json").string());
    env.feed = std::make_shared<app::hub>();
    env.settings = settings;
    env.sink = std::make_shared<app::avSink>();
    env.port = port;
    env.windows = windows;
    // The app's time is nowMs milliseconds from the clock's epoch, starting at 1000000 ms, and it
    // changes only through Advance.
    env.now = [this] { return app::guiClock::time_point(std::chrono::milliseconds(nowMs.load())); };
    env.reportError = [this](const std::string& kind, const std::string& text, const std::string& device, bool) {
      std::lock_guard lock(reportsMu);
      reports.push_back({kind, text, device});
    };
    env.timings.waitPoll = 1ms;
  }
  // Resets before any member is destroyed, so capture threads that still use port, windows or
  // reports finish while these exist.
  ~GuiApp() override { app.reset(); }

  app::guiApp& App() {
    // Built on first use, so a test can set env fields such as fake or runFake before this.
    if (!app) app = std::make_unique<app::guiApp>(env);
    return *app;
  }
  void Advance(std::chrono::milliseconds d) { nowMs += d.count(); }
  // The capture has ended and its result is written.
  bool Ended() {
    return testsupport::WaitUntil([&] { return !App().read().running; });
  }
  bool Running() {
    // Requires a capture beyond captures_, so a capture counted earlier cannot satisfy the wait.
    return testsupport::WaitUntil([&] { return App().read().running && port->Captures() > captures_; });
  }
  // Starts a capture through the supervisor, with the device present.
  void Capture() {
    captures_ = port->Captures();
    App().superviseOnce();
    ASSERT_TRUE(Running());
    // Stored again after the start, so the next Running call waits for yet another capture.
    captures_ = port->Captures();
  }
  void EndWith(util::Error result) {
    port->End(std::move(result));
    ASSERT_TRUE(Ended());
  }
  std::chrono::milliseconds WaitLeft() {
    // Time left before the next try: a nextTry of 1004000 ms with nowMs at 1000000 gives 4000 ms.
    return std::chrono::duration_cast<std::chrono::milliseconds>(App().read().nextTry.time_since_epoch()) -
           std::chrono::milliseconds(nowMs.load());
  }
  std::vector<Report> Reports() {
    std::lock_guard lock(reportsMu);
    return reports;
  }
  void SetIphone() {
    std::lock_guard lock(port->mu);
    port->ios = screencapture::DeviceInfo{"iPhone", "S1", 0x12a8};
  }
  void Unplug() {
    std::lock_guard lock(port->mu);
    port->ios.reset();
    port->android = {};
  }

  testsupport::TempDir dir;
  std::shared_ptr<app::settingsStore> settings;
  std::shared_ptr<ScriptedPort> port = std::make_shared<ScriptedPort>();
  std::shared_ptr<CountingWindows> windows = std::make_shared<CountingWindows>();
  std::atomic<int64_t> nowMs{1000000};
  std::mutex reportsMu;
  std::vector<Report> reports;
  app::guiEnv env;
  std::unique_ptr<app::guiApp> app;
  int captures_ = 0;
};

}  // namespace guitest
