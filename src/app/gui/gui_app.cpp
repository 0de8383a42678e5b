#include "app/gui/gui_app.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/common/ticker.h"
#include "app/common/version.h"
#include "xlog/xlog.h"

namespace app {

namespace {

nlohmann::json deviceJson(const std::optional<screencapture::DeviceInfo>& d) {
  if (!d) return nullptr;
  return {{"name", d->Name}, {"serial", d->Serial}, {"pid", d->Product}};
}

const std::string kRecordingLost = "ضبط از دست رفت: ";

// What the pages are told at the end of a recording: Persian texts that the
// pages' dictionary turns into English, a prefix followed by the files.
std::string outcomeToast(const recOutcome& o) {
  std::string files = fmt::format("{}", fmt::join(o.files, ", "));
  switch (o.kind) {
    case recOutcome::kSaved: return "ذخیره شد: " + files;
    case recOutcome::kRawKept: return "فایل نهایی ساخته نشد؛ فایل‌های خام ماندند: " + files;
    case recOutcome::kSoundOnly: return "از گوشی تصویری نیامد؛ فقط صدا ماند: " + files;
    case recOutcome::kNothing: return "چیزی ضبط نشد: از گوشی تصویری نیامد";
    case recOutcome::kLost: break;
  }
  return kRecordingLost + o.why;
}

}  // namespace

guiApp::guiApp(guiEnv env) : env_(std::move(env)) {}

guiApp::~guiApp() {
  stopSession();
  {
    std::lock_guard lock(captureThreadMu_);
    if (capture_.joinable()) capture_.join();
  }
  finishers_.joinAll();
}

void guiApp::setState(const std::string& state, const std::string& msg) {
  {
    std::lock_guard lock(mu_);
    state_ = state;
    msg_ = msg;
  }
  pushStatus();
}

bool guiApp::autoOn() { return env_.settings->boolean("autoConnect") && !userStopped_; }

nlohmann::json guiApp::status() {
  std::lock_guard lock(mu_);
  nlohmann::json s = {{"type", "status"},
                      {"state", state_},
                      {"msg", msg_},
                      {"fps", fps_},
                      {"kbps", kbps_},
                      {"recording", rec_ != nullptr},
                      {"saving", saving_.load() > 0},
                      {"version", kVersion},
                      {"auto", autoOn()},
                      {"admin", env_.isAdmin()},
                      {"device", deviceJson(device_)},
                      {"silentFails", silentFails_},
                      {"conflicts", conflicts_.empty() ? nlohmann::json(nullptr) : nlohmann::json(conflicts_)},
                      {"mirrorOpen", env_.windows->windowOpen("mirror")},
                      {"native", env_.windows->nativeOpened()}};
  if (state_ == guiState::kStreaming && streamSince_ != guiClock::time_point{})
    s["streamSecs"] = std::chrono::duration<double>(env_.now() - streamSince_).count();
  if (rec_) {
    s["recFile"] = std::filesystem::path(rec_->path()).filename().string();
    s["recPaused"] = rec_->paused();
    s["recSecs"] = rec_->seconds();
    s["recBytes"] = rec_->bytes();
  }
  return s;
}

void guiApp::pushStatus() { env_.feed->text(status()); }

void guiApp::toast(const std::string& text) { env_.feed->text({{"type", "toast"}, {"text", text}}); }

void guiApp::start() {
  // Frames counted before this point belong to an earlier capture.
  int64_t frames0 = env_.sink->Frames();
  std::shared_ptr<screencapture::StopChannel> stop;
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    stop = std::make_shared<screencapture::StopChannel>(screencapture::kStopChannelCapacity);
    stop_ = stop;
    streamed_ = false;
    captureFrames0_ = frames0;
    state_ = guiState::kConnecting;
    msg_.clear();
  }
  pushStatus();
  env_.feed->resetCache();
  std::lock_guard lock(captureThreadMu_);
  // The earlier capture's thread has already given its result up.
  if (capture_.joinable()) capture_.join();
  capture_ = std::thread([this, stop] { captureThread(stop); });
}

void guiApp::stopSession() {
  std::shared_ptr<screencapture::StopChannel> stop;
  {
    std::lock_guard lock(mu_);
    stop = stop_;
  }
  if (stop) stop->TrySend({});
}

void guiApp::waitStopped(std::chrono::milliseconds timeout) {
  auto deadline = guiClock::now() + timeout;
  for (;;) {
    if (guiClock::now() >= deadline) return;
    {
      std::lock_guard lock(mu_);
      if (!stop_) return;
    }
    std::this_thread::sleep_for(env_.timings.waitPoll);
  }
}

bool guiApp::isDue() {
  std::lock_guard lock(mu_);
  return env_.now() > nextTry_;
}

void guiApp::userStart() {
  {
    std::lock_guard lock(mu_);
    userStopped_ = false;
    failures_ = 0;
  }
  start();
}

void guiApp::userStop() {
  {
    std::lock_guard lock(mu_);
    userStopped_ = true;
  }
  stopSession();
}

util::Error guiApp::toggleRecord() {
  std::lock_guard toggle(recMu_);
  std::shared_ptr<recorder> rec;
  {
    std::lock_guard lock(mu_);
    rec = std::exchange(rec_, nullptr);
  }
  if (rec) {
    endRecording(std::move(rec));
    return {};
  }
  if (quitting_) return util::Error("the application is quitting");
  const settingsStore& s = *env_.settings;
  recOptions opts{s.str("recQuality"), s.num("recFps"), s.num("recRes"), s.str("recFormat"), s.boolean("recMic")};
  // The page learns at once that the rest is lost; the statistics loop then
  // ends the recording. Told on the recorder's writing thread, which ends
  // before the feed it toasts on goes: the recorder is closed by a finisher,
  // which the destructor joins, or ends with rec_, declared later.
  auto started = env_.startRecorder(*env_.feed, opts, [this](const util::Error& err) {
    toast("ضبط دیگر نوشته نمی‌شود (آنچه تا اینجا ضبط شده می‌ماند): " + err.Message());
  });
  if (started.err) return started.err;
  {
    std::lock_guard lock(mu_);
    rec_ = started.value;
  }
  pushStatus();
  return {};
}

void guiApp::endFailedRecording() {
  std::lock_guard toggle(recMu_);
  std::shared_ptr<recorder> rec;
  {
    std::lock_guard lock(mu_);
    if (rec_ && rec_->failed()) rec = std::exchange(rec_, nullptr);
  }
  if (rec) endRecording(std::move(rec));
}

void guiApp::endRecording(std::shared_ptr<recorder> rec) {
  ++saving_;
  pushStatus();
  try {
    finishers_.start([this, rec] { finishRecording(*rec); });
  } catch (const std::system_error& e) {
    // Finished here instead: the caller waits, but the files are finished
    // and quit, which waits for every recording being saved, still ends.
    xlog::Errorf("recording: no thread to finish it in the background ({}); finishing it now", e.what());
    finishRecording(*rec);
  }
}

void guiApp::finishRecording(recorder& rec) {
  std::string text;
  try {
    rec.close();  // the outcome says more than the path
    text = outcomeToast(rec.outcome());
  } catch (const std::exception& e) {
    xlog::Errorf("recording: {}", e.what());
    text = kRecordingLost + e.what();
  }
  {
    std::lock_guard saved(savedMu_);
    --saving_;
  }
  saved_.notify_all();
  pushStatus();
  toast(text);
}

std::shared_ptr<recorder> guiApp::runningRecorder() {
  std::lock_guard lock(mu_);
  return rec_;
}

void guiApp::finishRecordings() {
  std::shared_ptr<recorder> rec;
  {
    std::lock_guard toggle(recMu_);
    quitting_ = true;
    std::lock_guard lock(mu_);
    rec = std::exchange(rec_, nullptr);
  }
  if (rec) (void)rec->close();  // the final file's path is only for the pages, which are going
  std::unique_lock saved(savedMu_);
  saved_.wait(saved, [&] { return saving_.load() == 0; });
}

void guiApp::recordVideo(const util::Bytes& au, bool key) {
  if (auto rec = runningRecorder()) rec->video(au, key);
}

void guiApp::recordAudio(const util::Bytes& pcm) {
  if (auto rec = runningRecorder()) rec->audio(pcm);
}

void guiApp::recordMic(int64_t us, const util::Bytes& pcm) {
  if (auto rec = runningRecorder()) rec->micData(us, pcm);
}

void guiApp::statsTick() {
  endFailedRecording();
  int64_t frames = env_.sink->Frames();
  int64_t videoBytes = env_.feed->takeVideoBytes();
  bool openMirror = false;
  {
    std::lock_guard lock(mu_);
    fps_ = static_cast<double>(frames - prevFrames_);
    kbps_ = static_cast<double>(videoBytes) * 8 / 1000;
    // Only frames of the running capture count: the last frames of one that
    // just ended must not mark it, or the next one, as streaming.
    bool fresh = stop_ && frames > prevFrames_ && frames > captureFrames0_;
    if (fresh && (state_ == guiState::kConnecting || state_ == guiState::kReconnecting)) {
      state_ = guiState::kStreaming;
      streamSince_ = env_.now();
      openMirror = !mirrorClosed_ && env_.settings->boolean("openMirrorAuto");
    }
    if (fresh) streamed_ = true;
  }
  if (openMirror) {
    // Runs briefly and owns what it uses.
    std::thread([windows = env_.windows] { windows->openAppWindow("mirror"); }).detach();
  }
  pushStatus();
  prevFrames_ = frames;
}

void guiApp::statsLoop() {
  ticker tick(env_.timings.statsPeriod);
  for (;;) {
    std::this_thread::sleep_until(tick.next());
    tick.advance();
    try {
      statsTick();
    } catch (const std::exception& e) {
      xlog::Errorf("statistics: {}", e.what());
    }
  }
}

void guiApp::mirrorWindowClosed() {
  {
    std::lock_guard lock(mu_);
    mirrorClosed_ = true;
  }
  pushStatus();
}

void guiApp::mirrorWanted() {
  std::lock_guard lock(mu_);
  mirrorClosed_ = false;
}

guiApp::snapshot guiApp::read() {
  std::lock_guard lock(mu_);
  return {state_,      msg_,         kind_,        stop_ != nullptr, userStopped_, streamed_,
          failures_,   silentFails_, nextTry_,     device_,          conflicts_};
}

}  // namespace app
