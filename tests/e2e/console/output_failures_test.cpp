// Console recordings whose files cannot take what was captured: refused at the
// start when the path cannot become a file, failed (status 1, no "Recording
// saved") when the disk fills, with what went in before kept whole.
#include <gtest/gtest.h>

#include <filesystem>

#include "console_fixture.h"
#include "running_program.h"
#include "support/namespaces.h"
#include "support/recorder_probe.h"

namespace {

using consoletest::Console;
using consoletest::Has;
using consoletest::Le32;
using consoletest::RunningProgram;
namespace fs = std::filesystem;

// A phone is there, yet nothing starts: a folder cannot become the video file.
TEST_F(Console, AFolderAsTheOutputPathIsRefusedAtTheStart) {
  auto clip = consoletest::WriteClipFile(dir / "clip.vip");
  ASSERT_FALSE(clip.empty());
  fs::create_directory(dir / "out");
  auto env = Env("iphone");
  env.push_back({"FAKE_IPHONE_CLIP", clip});
  const std::string folder = (dir / "out").string();
  auto r = testsupport::RunProcess(CORVANE_BINARY, {"record", folder, (dir / "x.wav").string()}, "", env);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(Has(r.err, "[FATAL] cannot create " + folder + ": open " + folder + ": Is a directory")) << r.err;
  EXPECT_FALSE(Has(r.err, "Recording to")) << r.err;
  EXPECT_FALSE(fs::exists(dir / "x.wav"));
}

// The files sit on a 64 KiB disk that the clip's sound alone overfills: the
// run fails, and the files hold whole access units and whole sample frames,
// the WAV header counting the sound in the file.
TEST_F(Console, AFullDiskFailsTheRunAndKeepsWhatWentIn) {
  if (testsupport::RanInOwnNamespaces()) return;
  auto clip = consoletest::WriteClipFile(dir / "clip.vip");
  ASSERT_FALSE(clip.empty());
  auto env = Env("iphone");
  env.push_back({"FAKE_IPHONE_CLIP", clip});
  const fs::path disk = dir / "disk";
  fs::create_directory(disk);
  ASSERT_TRUE(testsupport::MountSmallDisk(disk.string(), 64 * 1024));
  const std::string video = (disk / "v.h264").string(), audio = (disk / "a.wav").string();
  RunningProgram p({"record", video, audio}, env);
  // The clip has come through once a statistics line finds nothing new. Sound
  // that came before the first frame reached its file is held, and may meet
  // the full disk only at the finish.
  ASSERT_TRUE(p.WaitForErr("streaming: 0.0 fps video, 0 kB/s audio")) << p.Err();
  p.Interrupt();
  EXPECT_EQ(p.Finish(), 1) << p.Err();
  const std::string err = p.Err();
  EXPECT_TRUE(Has(err, "[ERROR] cannot write ")) << err;
  EXPECT_TRUE(Has(err, ": write: No space left on device")) << err;
  EXPECT_TRUE(Has(err, "[INFO] Stopped. Video frames: " + std::to_string(consoletest::kFrames))) << err;
  EXPECT_FALSE(Has(err, "Recording saved")) << err;
  for (const auto& path : {video, audio}) {
    size_t first = err.find("cannot write " + path);
    EXPECT_TRUE(first == std::string::npos || err.find("cannot write " + path, first + 1) == std::string::npos)
        << "logged more than once: " << path;
  }

  auto probe = testsupport::CountVideoFrames(video);
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_TRUE(probe.err.empty()) << probe.err;  // no access unit cut short
  EXPECT_GT(std::atoi(probe.out.c_str()), 0) << probe.out;
  const std::string wav = testsupport::ReadFile(audio);
  ASSERT_GE(wav.size(), 44u);
  EXPECT_LT(wav.size(), consoletest::kWholeSound);
  EXPECT_EQ((wav.size() - 44) % 4, 0u);
  EXPECT_EQ(Le32(wav, 40), wav.size() - 44);
}

}  // namespace
