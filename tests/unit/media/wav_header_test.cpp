/*
 * Checks the WAV header writers against real files. The final header is patched over the first 44
 * bytes without touching the PCM after it, and a failed write only logs a warning. A provisional
 * header written before the samples lets a file that was never finished still be read to its end,
 * and a later writeWavHeader on the same open handle puts in the final sizes.
 */
#include "app/media/wav_header.h"

#include <gtest/gtest.h>

#include "support/media_recording.h"
#include "support/recorder_probe.h"
#include "support/temp_dir.h"
#include "util/format.h"

namespace {

TEST(WriteWavHeader, PatchesTheFirst44BytesAndWarnsOnFailure) {
  testsupport::TempDir dir;
  const auto path = dir / "a.wav";
  testsupport::LogCapture log;
  {
    // As the recorder does: room for the header, the PCM, then the header.
    auto f = platform::File::Open(path.string(), platform::File::Mode::Truncate);
    ASSERT_FALSE(f.err);
    // 44 zero bytes reserve the header, and the 8 bytes after them stand for PCM that must come
    // through unchanged.
    ASSERT_FALSE(f.value.WriteAll(std::string(44, '\0') + std::string(8, '\x7F')));
    // 192000 data bytes is one second of 48 kHz stereo 16-bit audio, the same rate at which 96000
    // bytes make 0.5 s in the next test.
    app::writeWavHeader(f.value, 192000);
  }
  const std::string wav = testsupport::ReadFile(path);
  // The size stays 52, so the header replaced the reserved bytes rather than being appended.
  ASSERT_EQ(wav.size(), 52u);
  EXPECT_EQ(util::Hex(wav.substr(0, 44)),
            "52494646" "24ee0200" "57415645" "666d7420" "10000000" "0100" "0200" "80bb0000" "00ee0200" "0400"
            "1000" "64617461" "00ee0200");
  EXPECT_EQ(wav.substr(44), std::string(8, '\x7F'));
  EXPECT_TRUE(log.Lines().empty());

  auto readOnly = platform::File::Open(path.string(), platform::File::Mode::Read);
  ASSERT_FALSE(readOnly.err);
  // The read-only handle makes the write fail; the function returns nothing, so the failure shows
  // only as one WARN line.
  app::writeWavHeader(readOnly.value, 0);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[WARN] wav header: "), std::string::npos) << lines[0];
}

// A file whose writer never reached its close (a killed recording) still
// reads as the 48 kHz stereo PCM it holds; the close puts the final sizes in.
TEST(WriteWavHeader, AProvisionalHeaderReadsToTheEndOfTheFile) {
  testsupport::TempDir dir;
  const auto path = dir / "a.wav";
  auto f = platform::File::Open(path.string(), platform::File::Mode::Truncate);
  ASSERT_FALSE(f.err);
  ASSERT_FALSE(app::writeProvisionalWavHeader(f.value));
  // The handle stays open, so nothing but the provisional header describes these 96000 bytes when
  // the probe runs.
  ASSERT_FALSE(f.value.WriteAll(std::string(96000, '\x11')));  // 0.5 s
  const std::string provisional = testsupport::ReadFile(path);
  EXPECT_EQ(util::Hex(provisional.substr(0, 44)),
            "52494646" "ffffffff" "57415645" "666d7420" "10000000" "0100" "0200" "80bb0000" "00ee0200" "0400"
            "1000" "64617461" "ffffffff");
  EXPECT_EQ(testsupport::ProbeWav(path.string()),
            "codec_name=pcm_s16le\nsample_rate=48000\nchannels=2\nduration=0.500000\n");

  // Writing on the same handle overwrites the provisional sizes in place, so the length stays 44 +
  // 96000.
  app::writeWavHeader(f.value, 96000);
  const std::string final = testsupport::ReadFile(path);
  EXPECT_EQ(final.size(), 44u + 96000);
  EXPECT_EQ(util::Hex(final.substr(4, 4)), "24770100");
  EXPECT_EQ(util::Hex(final.substr(40, 4)), "00770100");
}

}  // namespace
