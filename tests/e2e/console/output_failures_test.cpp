// Console recordings whose files cannot take what was captured: refused at the
// start when a path cannot become a file of its own, failed (status 1, no
// "Recording saved") when the disk fills or a FIFO is never read, with what
// went in before kept whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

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
using Environment = std::vector<std::pair<std::string, std::string>>;

// The virtual iPhone of `env` playing the test clip, written to `file`;
// nothing when the clip could not be made.
std::optional<Environment> PlayingTheClip(Environment env, const fs::path& file, int frames = consoletest::kFrames) {
  auto clip = consoletest::WriteClipFile(file, frames);
  if (clip.empty()) return std::nullopt;
  env.push_back({"FAKE_IPHONE_CLIP", clip});
  return env;
}

// A phone is there, yet nothing starts: a folder cannot become the video
// file, and one file cannot be both the video and the sound file, whatever
// the names or links that lead to it.
TEST_F(Console, OutputPathsThatCannotTakeTheRecordingAreRefusedAtTheStart) {
  if (testsupport::RanInOwnNamespaces()) return;
  auto env = PlayingTheClip(Env("iphone"), dir / "clip.vip");
  ASSERT_TRUE(env);
  fs::create_directory(dir / "out");
  fs::create_directory(dir / "sub");
  testsupport::WriteFile(dir / "earlier.h264", "earlier");
  fs::create_hard_link(dir / "earlier.h264", dir / "hard.wav");
  fs::create_symlink("earlier.h264", dir / "symbolic.wav");
  fs::create_symlink("new.h264", dir / "ahead.wav");  // dangling: the run would create new.h264 through it
  fs::create_symlink(".", dir / "here");
  const std::string d = dir.str() + "/";
  struct Case {
    std::string video, audio, reason;
  } cases[] = {
      {d + "out", d + "x.wav", "cannot create " + d + "out: open " + d + "out: Is a directory"},
      {d + "x.bin", d + "x.bin", "cannot create " + d + "x.bin: the same file as " + d + "x.bin"},
      {d + "x.bin", d + "sub/../x.bin", "cannot create " + d + "sub/../x.bin: the same file as " + d + "x.bin"},
      {d + "x.bin", d + "here/x.bin", "cannot create " + d + "here/x.bin: the same file as " + d + "x.bin"},
      {d + "new.h264", d + "ahead.wav", "cannot create " + d + "ahead.wav: the same file as " + d + "new.h264"},
      {d + "earlier.h264", d + "hard.wav", "cannot create " + d + "hard.wav: the same file as " + d + "earlier.h264"},
      {d + "earlier.h264", d + "symbolic.wav",
       "cannot create " + d + "symbolic.wav: the same file as " + d + "earlier.h264"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.video + " " + c.audio);
    RunningProgram p({"record", c.video, c.audio, "--libusb1"}, *env);
    ASSERT_TRUE(p.WaitForErr("[FATAL] " + c.reason)) << p.Err();
    EXPECT_EQ(p.Finish(), 1) << p.Err();
    EXPECT_FALSE(Has(p.Err(), "Recording to")) << p.Err();
  }
  // Both thrown away is no clash: the run goes on.
  {
    RunningProgram p({"record", "/dev/null", "/dev/null", "--libusb1"}, *env);
    ASSERT_TRUE(p.WaitForErr("Recording to /dev/null and /dev/null")) << p.Err();
    p.Interrupt();
    EXPECT_EQ(p.Finish(), 0) << p.Err();
  }
  EXPECT_FALSE(fs::exists(dir / "x.wav"));
  EXPECT_FALSE(fs::exists(dir / "x.bin"));
  EXPECT_FALSE(fs::exists(dir / "new.h264"));
  EXPECT_EQ(testsupport::ReadFile(dir / "earlier.h264"), "earlier");
}

// A FIFO is a way to hand the video to a player as it comes. With nothing
// reading it, it never opens, and once it has taken nothing for a while, the
// video that would wait for it is dropped instead of holding up the capture:
// the sound still gets its own file whole, and the run says that the video is
// lost and fails. The clip is longer than the video file's queue (4096).
TEST_F(Console, AFifoAsTheVideoFileTakesTheVideoOnlyWhenItIsRead) {
  if (testsupport::RanInOwnNamespaces()) return;
  constexpr int kLongClip = 4200;
  auto env = PlayingTheClip(Env("iphone"), dir / "clip.vip", kLongClip);
  ASSERT_TRUE(env);
  for (bool read : {true, false}) {
    SCOPED_TRACE(read ? "read" : "not read");
    const fs::path fifo = dir / (read ? "read.h264" : "unread.h264"), audio = dir / (read ? "read.wav" : "unread.wav");
    const fs::path copy = dir / "copy.h264";
    ASSERT_EQ(testsupport::RunProcess("mkfifo", {fifo.string()}).status, 0);
    std::optional<RunningProgram> reader;
    if (read) reader.emplace(std::vector<std::string>{"-c", "cat \"$0\" > \"$1\"", fifo.string(), copy.string()},
                             std::vector<std::pair<std::string, std::string>>{}, "/bin/sh");
    RunningProgram p({"record", fifo.string(), audio.string(), "--libusb1"}, *env);
    ASSERT_TRUE(consoletest::WaitForWholeSound(audio, kLongClip)) << consoletest::SizeOrZero(audio) << "\n" << p.Err();
    p.Interrupt();
    const int status = p.Finish();
    const std::string err = p.Err();
    EXPECT_TRUE(Has(err, "[INFO] Stopped. Video frames: " + std::to_string(kLongClip))) << err;
    const std::string wav = testsupport::ReadFile(audio);
    ASSERT_EQ(wav.size(), consoletest::WholeSound(kLongClip));
    EXPECT_EQ(Le32(wav, 40), wav.size() - 44);
    EXPECT_FALSE(Has(err, "cannot write " + audio.string())) << err;
    if (read) {
      EXPECT_EQ(status, 0) << err;
      EXPECT_TRUE(Has(err, "Recording saved")) << err;
      EXPECT_EQ(reader->Finish(), 0);
      EXPECT_EQ(consoletest::VideoFrames(copy), std::to_string(kLongClip) + "\n");
    } else {
      EXPECT_EQ(status, 1) << err;
      EXPECT_TRUE(Has(err, "[WARN] video-file: nothing was taken for 10 s; what finds the queue full is dropped from "
                           "now on"))
          << err;
      EXPECT_TRUE(Has(err, "[ERROR] cannot write " + fifo.string() +
                               ": it was never opened (a FIFO opens only once something reads it); what was sent "
                               "to it is lost"))
          << err;
      EXPECT_FALSE(Has(err, "Recording saved")) << err;
    }
  }
}

// The files sit on a 64 KiB disk that the clip's sound alone overfills: the
// run fails, and the files hold whole access units and whole sample frames,
// the WAV header counting the sound in the file.
TEST_F(Console, AFullDiskFailsTheRunAndKeepsWhatWentIn) {
  if (testsupport::RanInOwnNamespaces()) return;
  auto env = PlayingTheClip(Env("iphone"), dir / "clip.vip");
  ASSERT_TRUE(env);
  const fs::path disk = dir / "disk";
  fs::create_directory(disk);
  ASSERT_TRUE(testsupport::MountSmallDisk(disk.string(), 64 * 1024));
  const std::string video = (disk / "v.h264").string(), audio = (disk / "a.wav").string();
  RunningProgram p({"record", video, audio}, *env);
  // The clip's frames have all come once the statistics have counted them; the
  // sound of all but the last frame alone is more than the disk takes. Sound
  // that came before the first frame reached its file is held, and may meet
  // the full disk only at the finish.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return consoletest::FramesReported(p.Err()) == consoletest::kFrames; }))
      << p.Err();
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

  // Which file meets the full disk first is the two writers' race: the sound
  // goes to its file without waiting for the first frame to reach its own,
  // and on a busy machine it may take the whole disk before that frame does.
  auto probe = testsupport::CountVideoFrames(video);
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_TRUE(probe.err.empty()) << probe.err;  // no access unit cut short
  const int frames = std::atoi(probe.out.c_str());  // "N/A" for an empty file
  const std::string wav = testsupport::ReadFile(audio);
  ASSERT_GE(wav.size(), 44u);
  EXPECT_LT(wav.size(), consoletest::kWholeSound);
  EXPECT_EQ((wav.size() - 44) % 4, 0u);
  EXPECT_EQ(Le32(wav, 40), wav.size() - 44);
  EXPECT_TRUE(frames > 0 || wav.size() > 44) << "neither file kept anything: " << probe.out;
}

}  // namespace
