// The console capture's exit status and its files at the default paths in
// the program folder: a run that captures nothing fails and leaves earlier
// recordings as they were; one that captures frames replaces them, and its
// sound reads even when the process is killed mid-way.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "console_fixture.h"
#include "running_program.h"
#include "support/namespaces.h"
#include "support/recorder_probe.h"

namespace {

using consoletest::Console;
using consoletest::Has;
using consoletest::kFrames;
using consoletest::kWholeSound;
using consoletest::Le32;
using consoletest::RunningProgram;
using consoletest::SizeOrZero;
using consoletest::VideoFrames;
using consoletest::WaitForTheClip;
using consoletest::WaitForWholeSound;
namespace fs = std::filesystem;

class DefaultFiles : public Console {
 protected:
  // A copy of the program in a folder of its own: "record" without paths
  // writes next to it.
  void SetUp() override {
    fs::create_directories(folder);
    fs::copy_file(CORVANE_BINARY, program);
    fs::create_directories(dir / "bin");
    // A stand-in ffplay for "live" that takes its input and ends with it.
    testsupport::WriteFile(dir / "bin" / "ffplay", "#!/bin/sh\ncat > /dev/null\n");
    fs::permissions(dir / "bin" / "ffplay", fs::perms::owner_all);
    earlierVideo.resize(1'500'000);
    for (size_t i = 0; i < earlierVideo.size(); i++) earlierVideo[i] = static_cast<char>(i * 131 + i / 977);
    earlierSound = "RIFF earlier sound";
    testsupport::WriteFile(video, earlierVideo);
    testsupport::WriteFile(sound, earlierSound);
  }
  // With neither devices nor a clip, no phone at all.
  std::vector<std::pair<std::string, std::string>> Env(const std::string& devices, const std::string& clip = "") {
    auto env = Console::Env(devices);
    env.push_back({"PATH", (dir / "bin").string() + ":/usr/bin:/bin"});
    if (!clip.empty()) env.push_back({"FAKE_IPHONE_CLIP", clip});
    if (devices.empty() && clip.empty()) env.push_back({"FAKE_IPHONE_NONE", "1"});
    return env;
  }
  // The run said it stopped after the whole clip, and both files hold all of
  // it: the WAV file with its final header, the H.264 file every frame.
  void ExpectWholeRecording(const std::string& err) {
    EXPECT_TRUE(Has(err, "Stopped. Video frames: " + std::to_string(kFrames))) << err;
    auto wav = testsupport::ReadFile(sound);
    ASSERT_EQ(wav.size(), kWholeSound);
    EXPECT_EQ(Le32(wav, 4), wav.size() - 8);
    EXPECT_EQ(Le32(wav, 40), wav.size() - 44);
    EXPECT_EQ(VideoFrames(video), std::to_string(kFrames) + "\n");
  }
  std::vector<std::string> FolderEntries() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path folder = dir / "program";
  fs::path program = folder / "corvane";
  fs::path video = folder / "iphone.h264";
  fs::path sound = folder / "iphone.wav";
  std::string earlierVideo, earlierSound;
};

// No phone: the capture fails before one frame, so the run fails, and the
// files of an earlier recording stay byte for byte, with nothing added. The
// players and the relay end with the run, also when it ends on a fatal
// failure: like a real player window, these stand-ins stay after their input
// ends.
TEST_F(DefaultFiles, NoPhoneFailsAndKeepsEarlierFiles) {
  if (testsupport::RanInOwnNamespaces()) return;
  for (const char* name : {"ffplay", "ffmpeg"}) consoletest::WriteLingeringStandIn(dir / "bin", name);
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  const std::vector<Case> cases = {
      {{"record"}, "[ERROR] USB streaming failed: "},
      {{"live"}, "[ERROR] USB streaming failed: "},
      {{"obs"}, "[ERROR] USB streaming failed: "},
      {{"--obs", "record"}, "[ERROR] USB streaming failed: "},
      {{"record", "--libusb1"}, "[FATAL] No iPhone found: "},
      {{"--obs", "live", "--libusb1"}, "[FATAL] No iPhone found: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    auto r = testsupport::RunProcess(program.string(), c.args, "", Env(""));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Has(r.err, c.said)) << r.err;
    EXPECT_FALSE(Has(r.err, "Recording saved")) << r.err;
    EXPECT_TRUE(testsupport::ReadFile(video) == earlierVideo);
    EXPECT_EQ(testsupport::ReadFile(sound), earlierSound);
    EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"corvane", "iphone.h264", "iphone.wav"}));
    EXPECT_EQ(consoletest::StandInsRunning(dir / "bin"), 0u) << "a player or the relay outlived the run";
  }
}

// Ctrl+C twice while a device that never streams holds the capture: the
// forced exit runs the finish step, and with no frame the files stay.
TEST_F(DefaultFiles, AForcedExitWithoutAFrameKeepsEarlierFiles) {
  if (testsupport::RanInOwnNamespaces()) return;
  RunningProgram p({"record", "--libusb1"}, Env("iphone-qt-stuck"), program.string());
  ASSERT_TRUE(p.WaitForErr("USB connection ready")) << p.Err();
  p.Interrupt();
  ASSERT_TRUE(p.WaitForErr("Ctrl+C, stopping..."));
  p.Interrupt();
  EXPECT_EQ(p.Finish(), 0);
  EXPECT_TRUE(Has(p.Err(), "[WARN] Forcing exit.")) << p.Err();
  EXPECT_TRUE(Has(p.Err(), "Stopped. Video frames: 0")) << p.Err();
  EXPECT_TRUE(testsupport::ReadFile(video) == earlierVideo);
  EXPECT_EQ(testsupport::ReadFile(sound), earlierSound);
}

// The phone is lost after the clip came through: an error, but frames were
// captured, so the run succeeds and its files replace the earlier ones.
TEST_F(DefaultFiles, AnErrorAfterFramesSucceedsWithTheRecording) {
  if (testsupport::RanInOwnNamespaces()) return;
  auto clip = consoletest::WriteClipFile(dir / "clip.vip");
  ASSERT_FALSE(clip.empty());
  auto env = Env("", clip);
  const fs::path unplug = dir / "unplug";
  env.push_back({"FAKE_IPHONE_UNPLUG_WHEN", unplug.string()});
  RunningProgram p({"record"}, env, program.string());
  ASSERT_TRUE(WaitForWholeSound(sound)) << SizeOrZero(sound) << "\n" << p.Err();
  testsupport::WriteFile(unplug, "");
  EXPECT_EQ(p.Finish(), 0) << p.Err();
  const std::string err = p.Err();
  EXPECT_TRUE(Has(err, "[ERROR] USB streaming failed: ")) << err;
  EXPECT_TRUE(Has(err, "Recording saved.")) << err;
  ExpectWholeRecording(err);
}

// Stopped the hard ways after the clip came through, with Ctrl+C pressed
// twice or by a termination request (kill, timeout, a service manager): the
// finish step still runs, so the WAV file has its final header and the H.264
// file every frame.
TEST_F(DefaultFiles, StoppedHardAfterFramesTheFilesAreComplete) {
  if (testsupport::RanInOwnNamespaces()) return;
  auto clip = consoletest::WriteClipFile(dir / "clip.vip");
  ASSERT_FALSE(clip.empty());
  struct Case {
    const char* name;
    bool terminate;
  };
  for (const Case& c : {Case{"Ctrl+C twice", false}, Case{"termination request", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove(video);
    fs::remove(sound);
    RunningProgram p({"record"}, Env("", clip), program.string());
    ASSERT_TRUE(WaitForTheClip(p, sound)) << SizeOrZero(sound) << "\n" << p.Err();
    if (c.terminate) {
      p.Terminate();
    } else {
      p.Interrupt();
      ASSERT_TRUE(p.WaitForErr("Ctrl+C, stopping...")) << p.Err();
      p.Interrupt();
    }
    EXPECT_EQ(p.Finish(), 0) << p.Err();
    ExpectWholeRecording(p.Err());
  }
}

// Killed mid-recording, with no finish step: the sound as far as it came
// still reads, as 48 kHz stereo PCM.
TEST_F(DefaultFiles, TheSoundOfAKilledRecordingReads) {
  if (testsupport::RanInOwnNamespaces()) return;
  auto clip = consoletest::WriteClipFile(dir / "clip.vip");
  ASSERT_FALSE(clip.empty());
  RunningProgram p({"record"}, Env("", clip), program.string());
  ASSERT_TRUE(WaitForWholeSound(sound)) << SizeOrZero(sound) << "\n" << p.Err();
  p.Kill();
  p.Finish();
  EXPECT_FALSE(Has(p.Err(), "Stopped. Video frames"));
  const double seconds = static_cast<double>(kFrames) / consoletest::kFps;
  EXPECT_EQ(testsupport::ProbeWav(sound.string()),
            fmt::format("codec_name=pcm_s16le\nsample_rate=48000\nchannels=2\nduration={:.6f}\n", seconds));
}

}  // namespace
