/*
 * Records the fake iPhone's clip with the console "record" command, once for each USB backend. The
 * run is stopped by Ctrl+C. It then checks the stop summary, the hint for converting to MP4, and
 * that both output files are whole.
 */
#include <gtest/gtest.h>

#include "console_fixture.h"
#include "running_program.h"

namespace {

using consoletest::Console;
using consoletest::Has;
using consoletest::kFrames;
using consoletest::kPcmPerFrame;
using consoletest::kWholeSound;
using consoletest::Le32;
using consoletest::RunningProgram;
using consoletest::SizeOrZero;
using consoletest::VideoFrames;
using consoletest::WaitForTheClip;
using consoletest::WriteClipFile;

// The bool parameter picks the backend: true adds --libusb1.
class Record : public Console, public ::testing::WithParamInterface<bool> {};

// "record" against the virtual iPhone, stopped by Ctrl+C once the clip has
// come through: every frame decodes and the WAV header matches its data.
TEST_P(Record, ClipArrivesWhole) {
  bool libusb1 = GetParam();
  auto clipFile = WriteClipFile(dir / "clip.vip");
  ASSERT_FALSE(clipFile.empty());
  auto video = (dir / "out.h264").string(), audio = (dir / "out.wav").string();
  auto env = Env("iphone");
  env.push_back({"FAKE_IPHONE_CLIP", clipFile});
  std::vector<std::string> args = {"record", video, audio};
  if (libusb1) args.push_back("--libusb1");
  RunningProgram p(args, env);
  // Interrupting only after the whole clip has arrived keeps the counts below exact.
  ASSERT_TRUE(WaitForTheClip(p, audio)) << SizeOrZero(audio) << "\n" << p.Err();
  p.Interrupt();
  EXPECT_EQ(p.Finish(), 0) << p.Err();
  auto err = p.Err();
  // Each of the kFrames frames must bring kPcmPerFrame bytes of sound.
  EXPECT_TRUE(Has(err, "[INFO] Stopped. Video frames: " + std::to_string(kFrames) + ", audio bytes: " +
                           std::to_string(kFrames * kPcmPerFrame)))
      << err;
  EXPECT_TRUE(Has(err, "[INFO] Recording saved. Convert to MP4 with:  ffmpeg -framerate 60 -i iphone.h264 -i "
                       "iphone.wav -c:v copy -c:a aac iphone.mp4"));

  EXPECT_EQ(VideoFrames(video), std::to_string(kFrames) + "\n");
  auto wav = testsupport::ReadFile(audio);
  ASSERT_EQ(wav.size(), kWholeSound);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The data size at offset 40 must equal the file size minus the 44-byte header, so the header
  // counts all the sound written.
  EXPECT_EQ(Le32(wav, 40), wav.size() - 44);
}

// Names the cases Libusb1 and Libusb0 instead of numeric indexes.
INSTANTIATE_TEST_SUITE_P(BothBackEnds, Record, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Libusb1" : "Libusb0"; });

}  // namespace
