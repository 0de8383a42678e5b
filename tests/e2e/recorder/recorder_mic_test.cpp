// Recordings on a clock of the test's own, finished by the real ffmpeg: where
// the page's microphone lands in the final file, and how long the sound lasts.
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/feed/hub.h"
#include "app/record/recorder.h"
#include "support/h264_clip.h"
#include "support/recorder_probe.h"
#include "support/temp_dir.h"

namespace {

constexpr int64_t kFrameUs = 33'333;      // 30 fps; a sound chunk of 1600 frames lasts as long
constexpr size_t kChunkBytes = 1600 * 4;  // one frame's worth of 48 kHz stereo PCM
constexpr int kCached = 10;               // frames in the live feed's cache when recording starts
constexpr int kDeviceHz = 200;
constexpr int kBeepHz = 3000;
constexpr int64_t kBeepAtUs = 200'000;  // into the microphone's sound
constexpr int kBeepLevel = 12000;

// The microphone's sound: silence with a 100 ms beep at kBeepAtUs.
std::string MicSound(double seconds) {
  std::string pcm(static_cast<size_t>(seconds * 48000) * 4, '\0');
  std::string beep = testsupport::SineStereoPcm(kBeepHz, 0.1, kBeepLevel);
  pcm.replace(static_cast<size_t>(kBeepAtUs * 48 / 1000) * 4, beep.size(), beep);
  return pcm;
}

class MicInRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::H264ClipOptions opts;
    opts.frames = 90;
    opts.fps = 30;
    opts.gop = 30;
    ASSERT_NO_FATAL_FAILURE(clip_ = testsupport::MakeH264Clip(opts));
    ASSERT_NE(clip_, nullptr);
    // Stamped with the real clock, so before every start on the test's clock,
    // which is set only now: making the clip may take seconds on a busy machine.
    for (int i = 0; i < kCached; ++i) hub_.video(Unit(i), i == 0);
    now_ = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() +
           10'000'000;
  }

  std::shared_ptr<app::recorder> Start(const std::string& format) {
    app::recorderEnv env = app::defaultRecorderEnv();
    env.nowUs = [this] { return now_.load(); };
    env.folder = dir_.str();
    auto [r, err] = app::startRecorder(hub_, {"copy", 0, 0, format, true}, env);
    EXPECT_FALSE(err) << err.Message();
    return r;
  }

  util::Bytes Unit(size_t i) const { return util::Bytes::Copy(clip_->accessUnitsAnnexB.at(i)); }
  bool Key(size_t i) const { return i % 30 == 0; }

  // One frame's time passes; the live frame i, and the device's sound with it.
  void LiveFrame(app::recorder& r, size_t i, bool deviceSound) {
    now_ += kFrameUs;
    r.video(Unit(i), Key(i));
    if (deviceSound) r.audio(util::Bytes::Copy(device_.substr((i % 30) * kChunkBytes, kChunkBytes)));
  }

  const testsupport::H264Clip* clip_ = nullptr;
  testsupport::TempDir dir_;
  app::hub hub_;
  std::atomic<int64_t> now_{0};  // set in SetUp
  const std::string device_ = testsupport::SineStereoPcm(kDeviceHz, 1.0, 4000);
};

// The page starts sending after a pause: the beep lands where the picture
// was when it was captured, with and without device sound, in MP4 and MKV.
TEST_F(MicInRecording, BeepAfterAPauseLandsAtItsTime) {
  const std::string mic = MicSound(2.0);
  for (const char* format : {"mp4", "mkv"}) {
    for (bool deviceSound : {false, true}) {
      SCOPED_TRACE(testing::Message() << format << (deviceSound ? " with" : " without") << " device sound");
      auto r = Start(format);
      const int64_t t0 = now_ - kCached * 1000;  // the replayed frames end 1 ms before the start
      size_t i = kCached;
      for (; i < 40; ++i) LiveFrame(*r, i, deviceSound);
      const int64_t pauseUs = 1'000'000;
      r->setPaused(true);
      now_ += pauseUs;
      r->setPaused(false);
      int64_t micStart = -1;  // when the microphone's first sound was captured
      for (size_t chunk = 0; i < 90; ++i, ++chunk) {
        LiveFrame(*r, i, deviceSound);
        if (micStart < 0) micStart = now_ - kFrameUs;
        r->micData(now_, util::Bytes::Copy(mic.substr(chunk * kChunkBytes, kChunkBytes)));
      }
      std::string path = r->close();
      ASSERT_EQ(path, r->path());

      double want = static_cast<double>(micStart - t0 - pauseUs + kBeepAtUs) / 1e6;
      EXPECT_NEAR(testsupport::SoundOnset(path, kBeepHz / 2, kBeepLevel / 2), want, 0.020);
      auto streams = testsupport::ProbeRecording(path);
      ASSERT_EQ(streams.size(), 2u);
      EXPECT_EQ(streams.at(1).codecName, "aac");
      if (deviceSound) {
        EXPECT_GT(testsupport::BandVolume(path, kDeviceHz), -40);
      }
    }
  }
}

// Picture only (no device sound reaches the recorder) with the microphone on:
// the replayed frames' silence alone must not set the sound's length.
TEST_F(MicInRecording, PictureOnlyWithMicrophoneKeepsTheWholeSound) {
  const std::string mic = MicSound(3.0);
  auto r = Start("mp4");
  for (size_t i = kCached, chunk = 0; i < 90; ++i, ++chunk) {
    LiveFrame(*r, i, false);
    r->micData(now_, util::Bytes::Copy(mic.substr(chunk * kChunkBytes, kChunkBytes)));
  }
  std::string path = r->close();
  ASSERT_EQ(path, r->path());
  auto streams = testsupport::ProbeRecording(path);
  ASSERT_EQ(streams.size(), 2u);
  const auto& v = streams.at(0);
  const auto& a = streams.at(1);
  EXPECT_GT(v.end, 2.5);
  EXPECT_NEAR(a.end, v.end, 0.1);
}

}  // namespace
