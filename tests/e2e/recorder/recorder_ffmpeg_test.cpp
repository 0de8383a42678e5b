// Recordings made from the file-driven test source through the live feed and
// finished by the real ffmpeg.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/media/av_sink.h"
#include "app/feed/hub.h"
#include "app/record/recorder.h"
#include "app/feed/test_source.h"
#include "platform/process_info.h"
#include "support/h264_clip.h"
#include "support/media_recording.h"
#include "support/recorder_probe.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ProbeRecording;
using testsupport::TempDir;

constexpr int kDeviceHz = 440;
constexpr int kMicHz = 3000;
constexpr int kFps = 60;  // the test source's ticks

// The application's wiring in small: the test source plays into the sink,
// whose callbacks feed the live feed and then every running recorder.
//
// The recorders run on the source's clock: one tick per frame it delivers.
// On a loaded machine the source skips the ticks it missed (each takes a
// frame's worth of sound with it); on this clock nothing goes missing, so
// picture and sound stay together whatever the machine's speed, and the test
// counts time in ticks. The clock starts well after the wall clock, so that
// the frames the live feed cached before a start all lie before it.
class LiveRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HOME", "LOCALAPPDATA", "XDG_DATA_HOME"}) platform::Setenv(v, home_.str());
    testsupport::H264ClipOptions opts;
    opts.frames = 120;
    opts.fps = kFps;
    opts.gop = 30;
    const testsupport::H264Clip* clip = nullptr;
    ASSERT_NO_FATAL_FAILURE(clip = testsupport::MakeH264Clip(opts));
    ASSERT_NE(clip, nullptr);
    auto pcm = home_ / "device.pcm";
    testsupport::WriteFile(pcm, testsupport::SineStereoPcm(kDeviceHz, 1.0, 6000));
    platform::Setenv("TARVEX_FAKE", clip->annexBPath + "," + pcm.string());
    clockStartUs_ = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                        .count();

    sink_.onVideo = [this](const util::Bytes& au, bool key) {
      std::lock_guard gate(gate_);
      ++ticks_;
      hub_.video(au, key);
      for (const auto& r : running_) r->video(au, key);
    };
    sink_.onAudio = [this](const util::Bytes& chunk) {
      std::lock_guard gate(gate_);
      hub_.audio(chunk);
      for (const auto& r : running_) r->audio(chunk);
    };
    source_ = std::thread([this] { sourceErr_ = app::runFake(sink_, stop_); });
    WaitTicks(20);  // the live feed's cache fills
  }

  void TearDown() override {
    stop_.TrySend({});
    if (source_.joinable()) source_.join();
    EXPECT_FALSE(sourceErr_) << sourceErr_.Message();
    platform::Unsetenv("TARVEX_FAKE");
  }

  int64_t NowUs() const { return clockStartUs_ + ticks_.load() * 1'000'000 / kFps; }

  // Waits until the source has delivered n more ticks; returns the tick count.
  int64_t WaitTicks(int64_t n) {
    const int64_t until = ticks_.load() + n;
    EXPECT_TRUE(testsupport::WaitUntil([&] { return ticks_.load() >= until; })) << ticks_.load() << " ticks";
    return until;
  }

  // Started with the clock stopped at `*at` ticks.
  std::shared_ptr<app::recorder> Start(const app::recOptions& opts, int64_t* at = nullptr) {
    app::recorderEnv env = app::defaultRecorderEnv();
    env.folder = out_.str();
    env.nowUs = [this] { return NowUs(); };
    std::lock_guard gate(gate_);
    auto [r, err] = app::startRecorder(hub_, opts, env);
    EXPECT_FALSE(err) << err.Message();
    if (r) running_.push_back(r);
    if (at) *at = ticks_;
    return r;
  }

  // Like the application: the reference goes first, then the recorder is
  // finished. What it recorded, read as it leaves, is what it holds.
  struct Finished {
    std::string path;
    double seconds = 0;
  };
  Finished Finish(const std::shared_ptr<app::recorder>& r) {
    double seconds = Leave(r);
    return {r->close(), seconds};
  }
  double Leave(const std::shared_ptr<app::recorder>& r, int64_t* at = nullptr) {
    std::lock_guard gate(gate_);
    std::erase(running_, r);
    if (at) *at = ticks_;
    return r->seconds();
  }
  // The ticks at which it took effect.
  int64_t SetPaused(const std::shared_ptr<app::recorder>& r, bool paused) {
    std::lock_guard gate(gate_);
    r->setPaused(paused);
    return ticks_;
  }

  void ExpectTogether(const Finished& f) {
    SCOPED_TRACE(f.path);
    auto streams = ProbeRecording(f.path);
    ASSERT_EQ(streams.size(), 2u) << testsupport::ReadFile(f.path).size() << " bytes";
    const auto& v = streams.at(0);
    const auto& a = streams.at(1);
    EXPECT_EQ(v.codecName, "h264");
    EXPECT_EQ(a.codecName, "aac");
    EXPECT_NEAR(v.end, a.end, 0.050);
    EXPECT_NEAR(v.end, f.seconds, 0.25);
  }

  TempDir home_;
  TempDir out_;
  app::hub hub_;
  app::avSink sink_;
  screencapture::StopChannel stop_{screencapture::kStopChannelCapacity};
  std::thread source_;
  util::Error sourceErr_;
  int64_t clockStartUs_ = 0;
  std::atomic<int64_t> ticks_{0};
  // Held by the sink's callbacks, and by the test to stop the clock while it
  // starts, pauses or finishes a recorder; guards running_.
  std::mutex gate_;
  std::vector<std::shared_ptr<app::recorder>> running_;
};

TEST_F(LiveRecording, EveryFormatKeepsPictureAndSoundTogether) {
  // Started within one second: each gets names of its own.
  auto mp4 = Start({"copy", 0, 0, "mp4", false});
  auto mkv = Start({"copy", 0, 0, "mkv", false});
  auto mov = Start({"copy", 0, 0, "mov", false});
  WaitTicks(2 * kFps);
  std::vector<std::shared_ptr<app::recorder>> all = {mp4, mkv, mov};
  std::vector<Finished> finished(3);
  std::vector<std::thread> closers;
  for (size_t i = 0; i < 3; ++i) {
    finished[i].seconds = Leave(all[i]);
    closers.emplace_back([&, i] { finished[i].path = all[i]->close(); });
  }
  for (auto& t : closers) t.join();
  std::vector<std::string> paths;
  for (size_t i = 0; i < 3; ++i) {
    const auto& r = all[i];
    const std::string& path = finished[i].path;
    EXPECT_EQ(path, r->path());
    EXPECT_EQ(fs::path(path).extension().string(), "." + r->options().format);
    for (const auto& tmp : {r->tsPath(), r->wavPath(), r->micPath()}) EXPECT_FALSE(fs::exists(tmp)) << tmp;
    ExpectTogether(finished[i]);
    paths.push_back(path);
  }
  EXPECT_NE(paths[0], paths[1]);
  int files = 0;
  for (const auto& e : fs::directory_iterator(out_.path())) ++files, (void)e;
  EXPECT_EQ(files, 3) << "only the final files remain";
}

TEST_F(LiveRecording, MicrophoneIsMixedWithTheDeviceSound) {
  auto withMic = Start({"copy", 0, 0, "mp4", true});
  auto without = Start({"copy", 0, 0, "mp4", false});
  // The page sends 20 ms chunks stamped with their capture time.
  std::atomic<bool> done{false};
  std::thread page([&] {
    std::string tone = testsupport::SineStereoPcm(kMicHz, 1.0, 6000);
    size_t off = 0;
    for (int64_t sent = NowUs(); !done;) {
      (void)testsupport::WaitUntil([&] { return done || NowUs() >= sent + 20'000; });  // done ends it too
      sent += 20'000;
      withMic->micData(sent, util::Bytes::Copy(std::string_view(tone).substr(off, 3840)));
      off = (off + 3840) % (tone.size() - 3840);
    }
  });
  WaitTicks(90);
  done = true;
  page.join();
  std::string mixed = Finish(withMic).path;
  std::string plain = Finish(without).path;
  ASSERT_EQ(mixed, withMic->path());
  EXPECT_FALSE(fs::exists(withMic->micPath()));
  auto streams = ProbeRecording(mixed);
  ASSERT_EQ(streams.size(), 2u) << "one mixed audio track";
  EXPECT_GT(testsupport::BandVolume(mixed, kMicHz), -40);
  EXPECT_GT(testsupport::BandVolume(mixed, kDeviceHz), -40);
  EXPECT_LT(testsupport::BandVolume(plain, kMicHz), testsupport::BandVolume(mixed, kMicHz) - 20);
}

TEST_F(LiveRecording, PauseAndResumeKeepTheTimeline) {
  int64_t started = 0, ended = 0;
  auto r = Start({"copy", 0, 0, "mkv", false}, &started);
  WaitTicks(kFps);
  const int64_t pausedAt = SetPaused(r, true);
  WaitTicks(42);  // 0.7 s
  const int64_t pausedTicks = SetPaused(r, false) - pausedAt;
  WaitTicks(kFps);
  Finished f;
  f.seconds = Leave(r, &ended);
  // The pause is counted in whole milliseconds, and it lasts 42 ticks or, on a
  // busy machine, a few more, which need not be whole milliseconds.
  EXPECT_NEAR(f.seconds, static_cast<double>(ended - started - pausedTicks) / kFps, 1e-3);
  EXPECT_NEAR(static_cast<double>(r->pausedMillis()), pausedTicks * 1000.0 / kFps, 1.0);
  f.path = r->close();
  ExpectTogether(f);
}

TEST_F(LiveRecording, ReencodingFallsThroughTheChainToLibx264) {
  testsupport::LogCapture log;
  auto r = Start({"medium", 30, 120, "mp4", false});
  WaitTicks(kFps);
  std::string path = Finish(r).path;
  ASSERT_EQ(path, r->path());
  auto streams = ProbeRecording(path);
  ASSERT_EQ(streams.size(), 2u);
  // A landscape picture is scaled to 120 lines, the width following.
  EXPECT_EQ(streams.at(0).width, 160);
  EXPECT_EQ(streams.at(0).height, 120);
  EXPECT_EQ(streams.at(0).avgFrameRate, "30/1");
  std::string all;
  for (const auto& l : log.Lines()) all += l + "\n";
  EXPECT_NE(all.find("ffmpeg with h264_nvenc failed"), std::string::npos) << all;
  EXPECT_NE(all.find("ffmpeg with h264_amf failed"), std::string::npos) << all;
  EXPECT_NE(all.find("ffmpeg (libx264) done in"), std::string::npos) << all;
  EXPECT_NE(all.find("recording saved: " + path), std::string::npos) << all;
  EXPECT_FALSE(fs::exists(r->tsPath()));
  EXPECT_FALSE(fs::exists(r->wavPath()));
}

}  // namespace
