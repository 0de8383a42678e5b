#include "app/record/recorder.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/feed/hub.h"
#include "platform/process_info.h"
#include "support/media_recording.h"
#include "support/recorder_probe.h"
#include "support/recorder_ts_reader.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::ReadRecorderTs;
using testsupport::TempDir;

const std::string kParams = std::string("\0\0\0\x01\x67SP\0\0\0\x01\x68PP", 14);
std::string KeyUnit(const std::string& tag) { return kParams + std::string("\0\0\0\x01\x65", 5) + tag; }
std::string Unit(const std::string& tag) { return std::string("\0\0\0\x01\x41", 5) + tag; }
util::Bytes B(const std::string& s) { return util::Bytes::Copy(s); }

uint32_t U32At(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 | static_cast<uint8_t>(s[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

class Recorder : public ::testing::Test {
 protected:
  Recorder() {
    // Later than every message the hub stamps with the real clock.
    now_ = std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() +
           10'000'000;
  }
  app::recorderEnv Env() {
    app::recorderEnv env;
    env.nowUs = [this] { return now_.load(); };
    env.localNow = [] { return platform::LocalTime{2024, 3, 5, 7, 8, 9, 0, 0}; };
    env.findFFmpeg = [] { return std::string(); };
    env.folder = dir_.str();
    env.limits = limits_;
    return env;
  }
  std::shared_ptr<app::recorder> Start(app::recOptions opts = {"copy", 0, 0, "mp4", false}) {
    auto [r, err] = app::startRecorder(hub_, opts, Env());
    EXPECT_FALSE(err) << err.Message();
    return r;
  }
  void Advance(int64_t us) { now_ += us; }

  TempDir dir_;
  app::hub hub_;
  app::recLimits limits_;
  std::atomic<int64_t> now_;
};

TEST_F(Recorder, NamesAreUniqueWithinOneSecond) {
  const std::string stem = dir_.str() + "/Corvane-20240305-070809";
  auto a = Start();
  EXPECT_EQ(a->base(), stem);
  EXPECT_EQ(a->path(), stem + ".mp4");
  EXPECT_EQ(a->tsPath(), stem + ".video.ts");
  EXPECT_EQ(a->wavPath(), stem + ".audio.wav");
  EXPECT_EQ(a->micPath(), stem + ".mic.wav");
  auto b = Start({"copy", 0, 0, "avi", false});
  EXPECT_EQ(b->path(), stem + "-2.mp4");
  // A final file or a kept video file of an earlier recording also takes the name.
  testsupport::WriteFile(stem + "-3.mkv", "x");
  testsupport::WriteFile(stem + "-4.ts", "x");
  auto c = Start({"copy", 0, 0, "mkv", true});
  EXPECT_EQ(c->path(), stem + "-5.mkv");
  EXPECT_TRUE(fs::exists(stem + "-5.mic.wav"));
  EXPECT_FALSE(fs::exists(stem + "-2.mic.wav"));
  for (auto* r : {a.get(), b.get(), c.get()}) r->close();
}

// A recording that never reaches its close (the program is killed): its
// sound files hold a header from the start and read as what was recorded.
TEST_F(Recorder, TheSoundOfAnAbandonedRecordingReads) {
  auto r = Start({"copy", 0, 0, "mp4", true});
  const std::string fresh = ReadFile(r->micPath());
  ASSERT_EQ(fresh.size(), 44u);
  EXPECT_EQ(fresh.substr(0, 4), "RIFF");
  EXPECT_EQ(U32At(fresh, 40), 0xFFFFFFFFu);  // to the end of the file, whatever it holds

  r->video(B(KeyUnit("k")), true);
  r->audio(B(std::string(48000, '\x10')));  // 0.25 s
  ASSERT_TRUE(testsupport::WaitUntil([&] { return fs::file_size(r->wavPath()) >= 44u + 48000; }));
  // What a killed process leaves: the files as they are before the close.
  const std::string copy = dir_.str() + "/killed.wav";
  fs::copy_file(r->wavPath(), copy);
  EXPECT_EQ(testsupport::ProbeWav(copy), "codec_name=pcm_s16le\nsample_rate=48000\nchannels=2\nduration=0.250000\n");
  const std::string micCopy = dir_.str() + "/killed.mic.wav";
  fs::copy_file(r->micPath(), micCopy);
  EXPECT_EQ(testsupport::ProbeWav(micCopy), "codec_name=pcm_s16le\nsample_rate=48000\nchannels=2\nduration=N/A\n");  // empty, yet a WAV file

  r->close();
  std::string wav = ReadFile(r->wavPath());
  EXPECT_EQ(U32At(wav, 4), 36u + 48000);
  EXPECT_EQ(U32At(wav, 40), 48000u);
}

// The default recordings folder is made by a recording started there, not
// when the defaults are taken: one made elsewhere leaves the home alone.
TEST_F(Recorder, TheDefaultFolderIsMadeOnlyByARecordingThere) {
  const std::string home = platform::Getenv("HOME"), local = platform::Getenv("LOCALAPPDATA");
  platform::Setenv("HOME", dir_.str() + "/home");
  platform::Setenv("LOCALAPPDATA", dir_.str() + "/data");
  app::recorderEnv env = app::defaultRecorderEnv();
  EXPECT_FALSE(fs::exists(dir_.path() / "home"));
  env.nowUs = [this] { return now_.load(); };
  env.findFFmpeg = [] { return std::string(); };
  auto [r, err] = app::startRecorder(hub_, {}, env);
  platform::Setenv("HOME", home);
  platform::Setenv("LOCALAPPDATA", local);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(fs::path(r->path()).parent_path(), dir_.path() / "home" / "Videos" / "Corvane");
  r->close();
}

TEST_F(Recorder, StartFailsWhenTheFolderIsMissing) {
  auto env = Env();
  env.folder = dir_.str() + "/missing";
  auto [r, err] = app::startRecorder(hub_, {}, env);
  EXPECT_TRUE(err);
  EXPECT_EQ(r, nullptr);
}

TEST_F(Recorder, StartsFromTheCachedGroupOfPictures) {
  hub_.video(B(Unit("stale")), false);  // before any key frame: not cached
  hub_.video(B(KeyUnit("k0")), true);
  for (int i = 1; i < 30; ++i) hub_.video(B(Unit("p" + std::to_string(i))), false);
  auto r = Start();
  r->audio(B(std::string(3200, 'a')));
  r->video(B(Unit("live")), false);
  EXPECT_EQ(r->close(), r->base() + ".ts");  // no ffmpeg here
  EXPECT_EQ(r->outcome().files, (std::vector<std::string>{r->base() + ".ts", r->wavPath()}));
  EXPECT_FALSE(fs::exists(r->tsPath()));

  // 30 ms of silence for the 30 replayed frames, then the live sound.
  std::string wav = ReadFile(r->wavPath());
  ASSERT_EQ(wav.size(), 44u + 5760 + 3200);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(U32At(wav, 40), 5760u + 3200);
  EXPECT_EQ(wav.substr(44, 5760), std::string(5760, '\0'));

  auto frames = ReadRecorderTs(r->base() + ".ts");
  ASSERT_EQ(frames.size(), 31u);
  EXPECT_TRUE(frames[0].key);
  EXPECT_EQ(frames[0].data, kParams + KeyUnit("k0"));  // the parameter sets lead the file
  EXPECT_EQ(frames[0].pts, 90000);
  EXPECT_EQ(frames[29].data, Unit("p29"));
  EXPECT_EQ(frames[29].pts, 90000 + 29 * 90);
  EXPECT_EQ(frames[30].data, Unit("live"));
  EXPECT_EQ(frames[30].pts, 90000 + 30000 * 9 / 100);
  int64_t video = 0;
  for (const auto& f : frames) video += static_cast<int64_t>(f.data.size());
  EXPECT_EQ(r->bytes(), 5760 + 3200 + video);
}

TEST_F(Recorder, AFullCacheIsFollowedByTheNextKeyFrameOnly) {
  hub_.video(B(KeyUnit("k")), true);
  for (size_t i = 1; i < app::hub::kMaxCachedMessages + 5; ++i) hub_.video(B(Unit("p")), false);
  auto r = Start();
  r->video(B(Unit("gap")), false);  // refers to frames the cache never kept
  r->video(B(KeyUnit("k2")), true);
  r->video(B(Unit("after")), false);
  r->close();
  auto frames = ReadRecorderTs(r->base() + ".ts");
  ASSERT_EQ(frames.size(), app::hub::kMaxCachedMessages + 2);
  EXPECT_EQ(frames[app::hub::kMaxCachedMessages].data, KeyUnit("k2"));
}

TEST_F(Recorder, ACacheFullToItsLimitButCompleteIsFollowedByLiveFrames) {
  hub_.video(B(KeyUnit("k")), true);
  for (size_t i = 1; i < app::hub::kMaxCachedMessages; ++i) hub_.video(B(Unit("p")), false);
  auto r = Start();
  r->video(B(Unit("next")), false);  // follows the last cached frame directly
  r->close();
  auto frames = ReadRecorderTs(r->base() + ".ts");
  ASSERT_EQ(frames.size(), app::hub::kMaxCachedMessages + 1);
  EXPECT_EQ(frames.back().data, Unit("next"));
}

TEST_F(Recorder, PausedTimeIsExcludedAndHeldFramesReachTheFile) {
  auto r = Start();
  r->video(B(KeyUnit("k")), true);
  Advance(2'000'000);
  EXPECT_DOUBLE_EQ(r->seconds(), 2.0);
  EXPECT_TRUE(r->setPaused(true));
  EXPECT_TRUE(r->paused());
  EXPECT_TRUE(r->setPaused(true));  // no second marker
  r->video(B(Unit("held")), false);
  Advance(10'000'000);
  EXPECT_DOUBLE_EQ(r->seconds(), 2.0);
  EXPECT_FALSE(r->setPaused(false));
  Advance(1'000'000);
  r->video(B(Unit("after")), false);
  EXPECT_TRUE(r->setPaused(true));
  r->video(B(Unit("held2")), false);
  Advance(500'000);
  r->close();  // resumes first: the held frame is written
  EXPECT_EQ(r->pausedMillis(), 10'500);
  EXPECT_FALSE(r->paused());
  EXPECT_DOUBLE_EQ(r->seconds(), 3.0);
  auto frames = ReadRecorderTs(r->base() + ".ts");
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[1].data, Unit("held"));
  EXPECT_EQ(frames[1].pts, 90002);
  EXPECT_EQ(frames[2].pts, 90000 + 3'000'000 * 9 / 100);
  EXPECT_EQ(frames[3].data, Unit("held2"));
  EXPECT_EQ(frames[3].pts, frames[2].pts + 2);
}

TEST_F(Recorder, SecondsNeverGoBelowZero) {
  auto r = Start();
  Advance(-5'000'000);
  EXPECT_EQ(r->seconds(), 0);
  r->close();
}

// What close finds, said as it is: the files named are those that hold the
// recording, and no empty one is left beside them.
TEST_F(Recorder, TheOutcomeNamesTheFilesThatHoldTheRecording) {
  using Kind = app::recOutcome::Kind;
  struct Case {
    const char* name;
    bool key, sound;
    bool removeFolder;             // the recordings folder goes while the recording runs
    std::string ffmpeg;            // empty: none found
    Kind kind;
    std::vector<std::string> kept;  // after the base name
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"no phone: neither picture nor sound", false, false, false, "", Kind::kNothing, {},
       "[ERROR] nothing was recorded: no key frame arrived and no sound"},
      {"sound without picture", false, true, false, "/bin/false", Kind::kSoundOnly, {".audio.wav"},
       "[ERROR] no picture was recorded (no key frame arrived); the sound is kept in "},
      {"no ffmpeg", true, true, false, "", Kind::kRawKept, {".ts", ".audio.wav"}, "[WARN] ffmpeg not found: kept "},
      {"no ffmpeg, picture only", true, false, false, "", Kind::kRawKept, {".ts"}, "[WARN] ffmpeg not found: kept "},
      {"folder removed, no ffmpeg", true, true, true, "", Kind::kLost, {},
       "[ERROR] recording lost: its files were removed while it ran ("},
      {"folder removed, ffmpeg fails", true, true, true, "/bin/false", Kind::kLost, {},
       "[ERROR] recording lost: its files were removed while it ran ("},
      {"folder removed, sound without picture", false, true, true, "", Kind::kLost, {},
       "[ERROR] recording lost: its files were removed while it ran ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    const fs::path folder = dir_.path() / c.name;
    fs::create_directory(folder);
    auto env = Env();
    env.folder = folder.string();
    env.findFFmpeg = [&] { return c.ffmpeg; };
    auto [r, err] = app::startRecorder(hub_, {"copy", 0, 0, "mp4", true}, env);
    ASSERT_FALSE(err) << err.Message();
    r->video(B(c.key ? KeyUnit("k") : Unit("p")), c.key);
    if (c.sound) r->audio(B("abcd"));
    if (c.removeFolder) fs::remove_all(folder);  // the open files still take what comes
    std::vector<std::string> kept;
    for (const auto& k : c.kept) kept.push_back(r->base() + k);
    const std::string holder = r->close();
    EXPECT_EQ(r->outcome().kind, c.kind);
    EXPECT_EQ(r->outcome().files, kept);
    EXPECT_EQ(holder, kept.empty() ? "" : kept.front());
    std::vector<std::string> left;
    if (fs::exists(folder))
      for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().string());
    std::sort(left.begin(), left.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(left, kept) << "files left";
    if (c.kind == Kind::kLost) {
      EXPECT_NE(r->outcome().why.find(r->base()), std::string::npos) << r->outcome().why;
    }
    if (c.kind == Kind::kSoundOnly) {  // the sound held for a picture that never came
      const std::string wav = ReadFile(r->wavPath());
      EXPECT_EQ(wav.substr(44), "abcd");
      EXPECT_EQ(U32At(wav, 40), 4u);
    }
    EXPECT_EQ(log.Count(c.logged), 1u) << log.Text();
    EXPECT_EQ(log.Count("ffmpeg not found"), c.key && !c.removeFolder && c.ffmpeg.empty() ? 1u : 0u) << log.Text();
  }
}

TEST_F(Recorder, WhenEveryEncoderFailsTheRawFilesStay) {
  // What ffmpeg 5 does when the disk fills up as it writes the end of the
  // file: a file without its index, an error line and status 0.
  const std::string trailerFails = dir_.str() + "/ffmpeg-trailer-fails";
  testsupport::WriteFile(trailerFails,
                         "#!/bin/sh\n"
                         "for last; do :; done\n"
                         "printf 'part' > \"$last\"\n"
                         "echo \"Error writing trailer of $last: No space left on device\" >&2\n"
                         "exit 0\n");
  fs::permissions(trailerFails, fs::perms(0755));
  for (const std::string& program : {std::string("/bin/false"), std::string("/nonexistent/ffmpeg"), trailerFails}) {
    SCOPED_TRACE(program);
    testsupport::LogCapture log;
    auto env = Env();
    env.findFFmpeg = [program] { return program; };
    auto [r, err] = app::startRecorder(hub_, {"low", 0, 0, "mov", false}, env);
    ASSERT_FALSE(err) << err.Message();
    r->video(B(KeyUnit("k")), true);
    r->audio(B("abcd"));
    EXPECT_EQ(r->close(), r->tsPath());
    EXPECT_EQ(r->outcome().kind, app::recOutcome::kRawKept);
    EXPECT_EQ(r->outcome().files, (std::vector<std::string>{r->tsPath(), r->wavPath()}));
    EXPECT_EQ(ReadRecorderTs(r->tsPath()).size(), 1u);
    EXPECT_TRUE(fs::exists(r->wavPath()));
    EXPECT_FALSE(fs::exists(r->path()));
    int tries = 0;
    std::string last;
    for (const auto& l : log.Lines()) {
      if (l.find("[WARN] ffmpeg with ") != std::string::npos) ++tries;
      if (l.find("[ERROR] could not make the final file; raw files kept (libx264: ") != std::string::npos) last = l;
    }
    EXPECT_EQ(tries, 5);
    EXPECT_FALSE(last.empty());
  }
}

TEST_F(Recorder, MicrophoneBytesWaitingInTheQueueAreBounded) {
  limits_.micQueueMaxBytes = 4000;
  auto off = Start();
  off->video(B(KeyUnit("k")), true);
  off->micData(now_, B(std::string(400, 'm')));  // not recorded: nothing happens
  off->close();
  EXPECT_FALSE(fs::exists(off->micPath()));

  auto r = Start({"copy", 0, 0, "mp4", true});
  r->video(B(KeyUnit("k")), true);
  r->micData(now_, B(std::string(4001, 'x')));  // more than may ever wait at once
  for (int i = 0; i < 3; ++i) r->micData(now_ + i, B(std::string(1000, 'm')));
  r->close();
  EXPECT_EQ(r->timeline().micPCM(), 3000);
  EXPECT_EQ(ReadFile(r->micPath()).size(), 44u + 3000);
}

// The first chunk's stamp places the microphone against the picture: one far
// from it, whoever sent it, is dropped instead of moving the microphone hours
// away. Once placed, every chunk is written, whatever its stamp.
TEST_F(Recorder, AMicrophoneChunkStampedFarFromThePictureDoesNotPlaceIt) {
  auto r = Start({"copy", 0, 0, "mp4", true});
  r->video(B(KeyUnit("k")), true);
  r->micData(now_ + 3'600'000'000, B(std::string(400, 'f')));
  r->micData(std::numeric_limits<int64_t>::min(), B(std::string(400, 'o')));
  r->micData(now_ + 5'000'000, B(std::string(400, 'm')));  // a page's clock a little ahead
  r->micData(now_ + 3'600'000'000, B(std::string(400, 'n')));
  r->close();
  EXPECT_EQ(r->timeline().micPCM(), 800);
  EXPECT_EQ(r->timeline().micOut(), 5'000'000 - 100 * 1'000'000 / 48000);
  EXPECT_EQ(ReadFile(r->micPath()).substr(44), std::string(400, 'm') + std::string(400, 'n'));
}

TEST_F(Recorder, ItemsArrivingWhileItClosesAreHarmless) {
  auto r = Start({"copy", 0, 0, "mp4", true});
  r->video(B(KeyUnit("k")), true);
  std::atomic<bool> stop{false};
  std::array<std::atomic<int>, 4> made{};  // items (or calls) of each producer so far
  std::vector<std::thread> producers;
  producers.emplace_back([&] {
    for (int i = 0; !stop; ++i, ++made[0]) r->video(B(i % 30 ? Unit("p") : KeyUnit("k")), i % 30 == 0);
  });
  producers.emplace_back([&] {
    for (; !stop; ++made[1]) r->audio(B(std::string(64, 'a')));
  });
  producers.emplace_back([&] {
    for (int64_t i = 0; !stop; ++i, ++made[2]) r->micData(now_ + i, B(std::string(64, 'm')));
  });
  producers.emplace_back([&] {
    for (int i = 0; !stop; ++i, ++made[3]) {
      r->setPaused(i % 2 == 0);
      (void)r->seconds();
      (void)r->bytes();
    }
  });
  // Every producer at work before the close, and again after it.
  auto allPast = [&](int n) {
    return testsupport::WaitUntil([&] { return std::all_of(made.begin(), made.end(), [&](auto& m) { return m >= n; }); });
  };
  EXPECT_TRUE(allPast(100));
  std::string kept = r->close();
  int atClose = 0;
  for (auto& m : made) atClose = std::max(atClose, m.load());
  EXPECT_TRUE(allPast(atClose + 100));
  stop = true;
  for (auto& t : producers) t.join();
  EXPECT_EQ(kept, r->base() + ".ts");
  EXPECT_GT(r->timeline().vframes(), 0);
  EXPECT_EQ(r->timeline().pending(), 0u);
  EXPECT_EQ(r->close(), kept);  // a second close changes nothing
}

}  // namespace
