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

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ProbeRecording;
using testsupport::TempDir;

constexpr int kDeviceHz = 440;
constexpr int kMicHz = 3000;

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The application's wiring in small: the test source plays into the sink,
// whose callbacks feed the live feed and then every running recorder.
class LiveRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HOME", "LOCALAPPDATA", "XDG_DATA_HOME"}) platform::Setenv(v, home_.str());
    testsupport::H264ClipOptions opts;
    opts.frames = 120;
    opts.fps = 60;
    opts.gop = 30;
    const testsupport::H264Clip* clip = nullptr;
    ASSERT_NO_FATAL_FAILURE(clip = testsupport::MakeH264Clip(opts));
    ASSERT_NE(clip, nullptr);
    auto pcm = home_ / "device.pcm";
    testsupport::WriteFile(pcm, testsupport::SineStereoPcm(kDeviceHz, 1.0, 6000));
    platform::Setenv("TARVEX_FAKE", clip->annexBPath + "," + pcm.string());

    sink_.onVideo = [this](const util::Bytes& au, bool key) {
      hub_.video(au, key);
      for (const auto& r : Running()) {
        r->video(au, key);
        Delivered(r.get());
      }
    };
    sink_.onAudio = [this](const util::Bytes& chunk) {
      hub_.audio(chunk);
      for (const auto& r : Running()) r->audio(chunk);
    };
    source_ = std::thread([this] { sourceErr_ = app::runFake(sink_, stop_); });
    std::this_thread::sleep_for(300ms);  // the live feed's cache fills
  }

  void TearDown() override {
    stop_.TrySend({});
    if (source_.joinable()) source_.join();
    EXPECT_FALSE(sourceErr_) << sourceErr_.Message();
    platform::Unsetenv("TARVEX_FAKE");
  }

  std::shared_ptr<app::recorder> Start(const app::recOptions& opts) {
    app::recorderEnv env = app::defaultRecorderEnv();
    env.folder = out_.str();
    auto [r, err] = app::startRecorder(hub_, opts, env);
    EXPECT_FALSE(err) << err.Message();
    if (r) {
      std::lock_guard lock(mu_);
      running_.push_back(r);
    }
    return r;
  }

  // Like the application: the reference goes first, then the recorder is finished.
  std::string Finish(const std::shared_ptr<app::recorder>& r) {
    {
      std::lock_guard lock(mu_);
      std::erase(running_, r);
    }
    return r->close();
  }

  std::vector<std::shared_ptr<app::recorder>> Running() {
    std::lock_guard lock(mu_);
    return running_;
  }

  // The source skips the ticks it missed (a loaded machine): each takes a
  // frame's worth of sound with it while the picture keeps the wall clock's
  // time. What the source lost is no fault of the recorder.
  void Delivered(const app::recorder* r) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    Delivery& d = delivered_[r];
    if (d.ticks++ == 0) d.first = now;
    d.last = now;
  }
  double SoundLostBySource(const app::recorder* r) {
    std::lock_guard lock(mu_);
    const Delivery& d = delivered_[r];
    if (d.ticks == 0) return 0;
    double tick = 1.0 / 60;
    double span = std::chrono::duration<double>(d.last - d.first).count() + tick;
    return std::max(0.0, span - d.ticks * tick);
  }

  void ExpectTogether(const std::shared_ptr<app::recorder>& r, const std::string& path, double seconds) {
    SCOPED_TRACE(path);
    double lost = SoundLostBySource(r.get());
    auto streams = ProbeRecording(path);
    ASSERT_EQ(streams.size(), 2u) << testsupport::ReadFile(path).size() << " bytes";
    const auto& v = streams.at(0);
    const auto& a = streams.at(1);
    EXPECT_EQ(v.codecName, "h264");
    EXPECT_EQ(a.codecName, "aac");
    EXPECT_NEAR(v.end - lost, a.end, 0.050) << "the source lost " << lost << " s of sound";
    EXPECT_NEAR(v.end, seconds, 0.25);
  }

  TempDir home_;
  TempDir out_;
  app::hub hub_;
  app::avSink sink_;
  screencapture::StopChannel stop_{screencapture::kStopChannelCapacity};
  std::thread source_;
  util::Error sourceErr_;
  struct Delivery {
    std::chrono::steady_clock::time_point first, last;
    int ticks = 0;
  };
  std::mutex mu_;
  std::vector<std::shared_ptr<app::recorder>> running_;
  std::map<const app::recorder*, Delivery> delivered_;
};

TEST_F(LiveRecording, EveryFormatKeepsPictureAndSoundTogether) {
  // Started within one second: each gets names of its own.
  auto mp4 = Start({"copy", 0, 0, "mp4", false});
  auto mkv = Start({"copy", 0, 0, "mkv", false});
  auto mov = Start({"copy", 0, 0, "mov", false});
  std::this_thread::sleep_for(2s);
  std::vector<std::shared_ptr<app::recorder>> all = {mp4, mkv, mov};
  std::vector<double> recorded(3);
  std::vector<std::string> finished(3);
  std::vector<std::thread> closers;
  for (size_t i = 0; i < 3; ++i) {
    recorded[i] = all[i]->seconds();
    closers.emplace_back([&, i] { finished[i] = Finish(all[i]); });
  }
  for (auto& t : closers) t.join();
  std::vector<std::string> paths;
  for (size_t i = 0; i < 3; ++i) {
    const auto& r = all[i];
    const std::string& path = finished[i];
    EXPECT_EQ(path, r->path());
    EXPECT_EQ(fs::path(path).extension().string(), "." + r->options().format);
    for (const auto& tmp : {r->tsPath(), r->wavPath(), r->micPath()}) EXPECT_FALSE(fs::exists(tmp)) << tmp;
    ExpectTogether(r, path, recorded[i]);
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
    while (!done) {
      std::this_thread::sleep_for(20ms);
      withMic->micData(NowUs(), util::Bytes::Copy(std::string_view(tone).substr(off, 3840)));
      off = (off + 3840) % (tone.size() - 3840);
    }
  });
  std::this_thread::sleep_for(1500ms);
  done = true;
  page.join();
  std::string mixed = Finish(withMic);
  std::string plain = Finish(without);
  ASSERT_EQ(mixed, withMic->path());
  EXPECT_FALSE(fs::exists(withMic->micPath()));
  auto streams = ProbeRecording(mixed);
  ASSERT_EQ(streams.size(), 2u) << "one mixed audio track";
  EXPECT_GT(testsupport::BandVolume(mixed, kMicHz), -40);
  EXPECT_GT(testsupport::BandVolume(mixed, kDeviceHz), -40);
  EXPECT_LT(testsupport::BandVolume(plain, kMicHz), testsupport::BandVolume(mixed, kMicHz) - 20);
}

TEST_F(LiveRecording, PauseAndResumeKeepTheTimeline) {
  auto r = Start({"copy", 0, 0, "mkv", false});
  std::this_thread::sleep_for(1s);
  r->setPaused(true);
  std::this_thread::sleep_for(700ms);
  r->setPaused(false);
  std::this_thread::sleep_for(1s);
  double recorded = r->seconds();
  EXPECT_NEAR(recorded, 2.0, 0.2);
  EXPECT_NEAR(static_cast<double>(r->pausedMillis()), 700, 100);
  ExpectTogether(r, Finish(r), recorded);
}

TEST_F(LiveRecording, ReencodingFallsThroughTheChainToLibx264) {
  testsupport::LogCapture log;
  auto r = Start({"medium", 30, 120, "mp4", false});
  std::this_thread::sleep_for(1s);
  std::string path = Finish(r);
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
