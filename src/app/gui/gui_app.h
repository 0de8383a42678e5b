#pragma once
// The windowed application's record: the state word and message the pages
// show, the device, the failure counters, the running recording and the
// statistics; the supervisor that starts one capture at a time, the capture
// thread that turns its result into the next state, and the status message
// pushed to the pages.
//
// Threads: the supervisor and the statistics loop (each for the life of the
// process), one capture thread at a time, the threads that finish recordings,
// HTTP request threads (actions), window threads and the main thread at quit
// all call in. mu_ guards the fields from stop_ to captureFrames0_; the
// statistics loop's and the supervisor's own fields are each touched by that
// thread alone; recMu_ orders the recording toggle against itself, against
// the end of a recording whose files failed, and against quit. Lock order:
// recMu_, then mu_; mu_ is never held while the live feed, the recorder, the
// device port or start() is called, nor the window host but for its two
// reads (windowOpen, nativeOpened).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/feed/hub.h"
#include "app/gui/device_port.h"
#include "app/gui/window_host.h"
#include "app/media/av_sink.h"
#include "app/record/recorder.h"
#include "app/settings/settings_store.h"
#include "screencapture/device_info.h"
#include "screencapture/interfaces.h"
#include "util/error.h"
#include "util/worker_threads.h"

namespace app {

struct GuiTimings {
  std::chrono::milliseconds statsPeriod{1000};
  std::chrono::milliseconds supervisePeriod{1500};
  std::chrono::milliseconds waitPoll{100};
  // A newly plugged device is started after this (the capture's settle delay).
  std::chrono::milliseconds iosSettle{7000};
  std::chrono::milliseconds androidSettle{2000};
  // The wait after a failed capture: min(step × failures, cap) + extra.
  std::chrono::milliseconds backoffStep{3000};
  std::chrono::milliseconds backoffCap{30000};
  std::chrono::milliseconds backoffExtra{1000};
  // The check for an Apple device without the filter runs at most this often.
  std::chrono::milliseconds filterCheck{10000};
};

using guiClock = std::chrono::steady_clock;

// What the record takes from its surroundings; tests replace the clock, the
// port and the recorder's start.
struct guiEnv {
  std::shared_ptr<hub> feed;
  std::shared_ptr<settingsStore> settings;
  std::shared_ptr<avSink> sink;
  std::shared_ptr<DevicePort> port;
  std::shared_ptr<WindowHost> windows;
  std::function<guiClock::time_point()> now = [] { return guiClock::now(); };
  std::function<bool()> isAdmin = [] { return false; };
  // kind, error text, device name, manual
  std::function<void(const std::string&, const std::string&, const std::string&, bool)> reportError =
      [](const std::string&, const std::string&, const std::string&, bool) {};
  // Why no report can leave this build, or no error when they can.
  std::function<util::Error()> reportsUnavailable = [] { return util::Error(); };
  // The last argument is told when the recording's files stop taking writes.
  std::function<util::Result<std::shared_ptr<recorder>>(const hub&, const recOptions&,
                                                        std::function<void(const util::Error&)>)>
      startRecorder = [](const hub& h, const recOptions& o, std::function<void(const util::Error&)> writeFailed) {
        recorderEnv env = defaultRecorderEnv();
        env.writeFailed = std::move(writeFailed);
        return app::startRecorder(h, o, std::move(env));
      };
  // The test source in place of a device (TARVEX_FAKE), read once.
  bool fake = false;
  std::function<util::Error(avSink&, screencapture::StopChannel&)> runFake;
  GuiTimings timings;
};

// The status message's "state" words.
namespace guiState {
inline constexpr const char* kIdle = "idle";
inline constexpr const char* kWaiting = "waiting";
inline constexpr const char* kConnecting = "connecting";
inline constexpr const char* kStreaming = "streaming";
inline constexpr const char* kReconnecting = "reconnecting";
inline constexpr const char* kError = "error";
}  // namespace guiState

// The configuration text the Android capture asks for.
std::string androidConfig(const settingsStore& s);
// The phone as the status shows it.
screencapture::DeviceInfo androidDevice(const aoa::Info& info);

class guiApp {
 public:
  explicit guiApp(guiEnv env);
  // Stops a running capture and waits for every thread of the record.
  ~guiApp();
  guiApp(const guiApp&) = delete;
  guiApp& operator=(const guiApp&) = delete;

  void setState(const std::string& state, const std::string& msg);
  void pushStatus();
  // The "status" object as it would be pushed now.
  nlohmann::json status();
  void toast(const std::string& text);

  // Starts a capture thread unless one runs.
  void start();
  // Asks the running capture to stop, without waiting.
  void stopSession();
  // Returns when no capture runs or the time-out has passed.
  void waitStopped(std::chrono::milliseconds timeout);
  bool isDue();

  // The "start" and "stop" actions.
  void userStart();
  void userStop();

  // Starts or finishes a recording; an error only when starting failed.
  util::Error toggleRecord();
  // The running recording, or none.
  std::shared_ptr<recorder> runningRecorder();
  // Quit: no recording starts from now on; the running one is finished, then
  // every recording still being finished is waited for, without a limit.
  void finishRecordings();
  // The media callbacks' targets: the running recorder, read under the lock.
  void recordVideo(const util::Bytes& au, bool key);
  void recordAudio(const util::Bytes& pcm);
  void recordMic(int64_t us, const util::Bytes& pcm);

  // One pass of the supervisor; supervise() runs them for ever.
  void superviseOnce();
  [[noreturn]] void supervise();
  // One second of statistics, and the end of a recording whose files take no
  // more writes; statsLoop() runs them for ever.
  void statsTick();
  [[noreturn]] void statsLoop();

  // The window kit reports that the user closed the mirror window.
  void mirrorWindowClosed();
  // The user asks for the mirror window: it may open automatically again.
  void mirrorWanted();

  // Test and inspection reads, each under the lock.
  struct snapshot {
    std::string state, msg, kind;
    bool running = false, userStopped = false, streamed = false;
    int failures = 0, silentFails = 0;
    guiClock::time_point nextTry{};
    std::optional<screencapture::DeviceInfo> device;
    std::vector<std::string> conflicts;
  };
  snapshot read();

  const guiEnv& env() const { return env_; }
  hub& feed() { return *env_.feed; }
  settingsStore& settings() { return *env_.settings; }

 private:
  struct captureResult;
  void captureThread(std::shared_ptr<screencapture::StopChannel> stop);
  util::Error runCapture(const std::string& kind, const std::shared_ptr<screencapture::StopChannel>& stop);
  util::Error runIosCapture(const std::shared_ptr<screencapture::StopChannel>& stop);
  util::Error runAndroidCapture(const std::shared_ptr<screencapture::StopChannel>& stop);
  void finishCapture(const std::string& kind, const util::Error& result);
  std::string detectKind();
  // One supervisor pass's look at the bus.
  struct detection {
    bool found = false;
    std::string kind;
    std::chrono::milliseconds delay{0};
    std::optional<screencapture::DeviceInfo> device;
    bool androidWithoutDriver = false;
    std::string androidName;
  };
  detection detect();
  // Stores what was found; false when a capture started meanwhile.
  bool recordDetection(detection& d);
  void showSupervisorError(const char* text, const std::optional<screencapture::DeviceInfo>& device);
  void showNothingFound();
  aoa::Hooks makeHooks();
  bool autoOn();  // under mu_
  // The running recording ends when its files take no more writes: called by
  // the statistics loop.
  void endFailedRecording();
  // With recMu_ held: finishes a recording taken out of rec_ on a thread of
  // its own, or, when no thread can be had, on the caller's.
  void endRecording(std::shared_ptr<recorder> rec);
  // Closes it and tells the pages how it ended.
  void finishRecording(recorder& rec);

  const guiEnv env_;

  std::mutex captureThreadMu_;  // guards capture_
  std::thread capture_;
  util::WorkerThreads finishers_;  // each closes one recording

  std::mutex recMu_;      // the recording toggle and quit
  bool quitting_ = false;  // guarded by recMu_
  std::atomic<int> saving_{0};
  std::mutex savedMu_;
  std::condition_variable saved_;  // saving_ reached 0

  std::mutex mu_;  // the application lock
  std::shared_ptr<screencapture::StopChannel> stop_;
  std::string state_ = guiState::kIdle;
  std::string msg_;
  std::shared_ptr<recorder> rec_;
  double fps_ = 0;
  guiClock::time_point streamSince_{};
  double kbps_ = 0;
  bool mirrorClosed_ = false;
  std::optional<screencapture::DeviceInfo> device_;
  int silentFails_ = 0;
  std::vector<std::string> conflicts_;
  bool hasConflicts_ = false;  // conflicts_ is a list, not none
  std::string kind_;
  bool userStopped_ = false;
  int failures_ = 0;
  guiClock::time_point nextTry_{};
  bool streamed_ = false;
  // The sink's frame count when the running capture started: frames before
  // it belong to an earlier capture.
  int64_t captureFrames0_ = 0;

  // The statistics loop's own.
  int64_t prevFrames_ = 0;

  // The supervisor's own, between passes.
  bool present_ = false;
  bool firstPass_ = true;
  guiClock::time_point lastFilterCheck_{};
  bool errorHeld_ = false;
};

}  // namespace app
