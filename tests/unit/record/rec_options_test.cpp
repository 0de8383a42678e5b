/*
 * Tests how recording options turn into ffmpeg argument lists, the chain of encoders to try, the
 * final file format and the text form of numbers. Files builds the same file set every case uses,
 * with fixed paths, a PCM byte count for each sound source and an optional microphone offset. The
 * argument cases are put together from shared pieces, so each one shows only how it differs from
 * the others.
 */
#include "app/record/rec_options.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Args = std::vector<std::string>;

// The format is normalised here because the final path is built from it, just as recording does:
// avi becomes /r/b.mp4. A pcm or micPCM of 0 means that source has no sound input. micOut is the
// microphone offset in microseconds.
app::recFiles Files(app::recOptions opts, int64_t pcm, int64_t micPCM, int64_t micOut = -1) {
  opts.format = app::normaliseRecFormat(opts.format);
  return {"/r/b.video.ts", "/r/b.audio.wav", "/r/b.mic.wav", "/r/b." + opts.format, opts, pcm, micPCM, micOut};
}

// Joins the lists in order, so each expected argument list reads piece by piece.
Args Cat(std::initializer_list<Args> parts) {
  Args out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Args kHead = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", "/r/b.video.ts"};
// -ignore_length makes ffmpeg read the WAV data to the end of the file instead of trusting the
// size in its header.
const Args kWav = {"-ignore_length", "1", "-i", "/r/b.audio.wav"};
const Args kAac = {"-c:a", "aac", "-b:a", "192k"};
const Args kFast = {"-movflags", "+faststart"};

struct ArgsCase {
  const char* name;
  app::recFiles files;
  std::string choice;
  Args want;
};

// A 1234567 µs microphone offset is written as "1.235" seconds for -itsoffset. When mixed, it
// becomes 1234567 * 48000 / 1e6 = 59259.2, truncated to 59259 samples. A negative offset becomes
// 0. mkv gets no +faststart. Hardware encoders use 8M for medium and 16M otherwise, and libx264
// uses crf 23 for medium and 28 for low. An fps replaces -fps_mode vfr, and the scale caps the
// shorter side at the given number of lines, truncated (480.9 becomes 480).
TEST(RecOptions, ArgumentLists) {
  const std::vector<ArgsCase> cases = {
      {"copy with device audio", Files({"copy", 0, 0, "mp4", false}, 1000, 0), "copy",
       Cat({kHead, kWav, {"-map", "0:v:0", "-map", "1:a:0"}, kAac, {"-c:v", "copy"}, kFast, {"/r/b.mp4"}})},
      {"no audio at all", Files({"", 0, 0, "mov", false}, 0, 0), "copy",
       Cat({kHead, {"-map", "0:v:0", "-c:v", "copy"}, kFast, {"/r/b.mov"}})},
      {"mkv has no movflags", Files({"copy", 0, 0, "mkv", false}, 5, 0), "copy",
       Cat({kHead, kWav, {"-map", "0:v:0", "-map", "1:a:0"}, kAac, {"-c:v", "copy", "/r/b.mkv"}})},
      {"avi becomes mp4", Files({"copy", 0, 0, "avi", false}, 0, 0), "copy",
       Cat({kHead, {"-map", "0:v:0", "-c:v", "copy"}, kFast, {"/r/b.mp4"}})},
      {"microphone only", Files({"copy", 0, 0, "mp4", true}, 0, 4, 1234567), "copy",
       Cat({kHead, {"-itsoffset", "1.235", "-ignore_length", "1", "-i", "/r/b.mic.wav"},
            {"-map", "0:v:0", "-map", "1:a:0"}, kAac, {"-c:v", "copy"}, kFast, {"/r/b.mp4"}})},
      {"microphone only, negative offset is 0", Files({"copy", 0, 0, "mkv", true}, 0, 4, -20000), "copy",
       Cat({kHead, {"-itsoffset", "0.000", "-ignore_length", "1", "-i", "/r/b.mic.wav"},
            {"-map", "0:v:0", "-map", "1:a:0"}, kAac, {"-c:v", "copy", "/r/b.mkv"}})},
      // Mixed, the microphone is delayed in the graph (in samples), not by -itsoffset.
      {"both sources mixed", Files({"copy", 0, 0, "mp4", true}, 8, 4, 1234567), "copy",
       Cat({kHead, kWav, {"-ignore_length", "1", "-i", "/r/b.mic.wav"},
            {"-map", "0:v:0", "-filter_complex",
             "[2:a]adelay=delays=59259S:all=1[m];[1:a][m]amix=inputs=2:duration=first:normalize=0[a]", "-map", "[a]"},
            kAac, {"-c:v", "copy"}, kFast, {"/r/b.mp4"}})},
      {"both sources mixed, negative offset is 0", Files({"copy", 0, 0, "mp4", true}, 8, 4, -20000), "copy",
       Cat({kHead, kWav, {"-ignore_length", "1", "-i", "/r/b.mic.wav"},
            {"-map", "0:v:0", "-filter_complex",
             "[2:a]adelay=delays=0S:all=1[m];[1:a][m]amix=inputs=2:duration=first:normalize=0[a]", "-map", "[a]"},
            kAac, {"-c:v", "copy"}, kFast, {"/r/b.mp4"}})},
      {"medium on a hardware encoder", Files({"medium", 0, 0, "mp4", false}, 8, 0), "h264_nvenc",
       Cat({kHead, kWav, {"-map", "0:v:0", "-map", "1:a:0"}, kAac,
            {"-vf", "format=yuv420p", "-fps_mode", "vfr", "-c:v", "h264_nvenc", "-b:v", "8M"}, kFast, {"/r/b.mp4"}})},
      {"medium on libx264", Files({"medium", 0, 0, "mp4", false}, 0, 0), "libx264",
       Cat({kHead, {"-map", "0:v:0", "-vf", "format=yuv420p", "-fps_mode", "vfr", "-c:v", "libx264", "-preset",
                    "veryfast", "-crf", "23"},
            kFast, {"/r/b.mp4"}})},
      {"fps 30 and 720 lines", Files({"copy", 30, 720, "mkv", false}, 0, 0), "h264_qsv",
       Cat({kHead, {"-map", "0:v:0", "-vf",
                    "fps=30,scale=w='if(lt(iw,ih),min(iw,720),-2)':h='if(lt(iw,ih),-2,min(ih,720))',format=yuv420p",
                    "-c:v", "h264_qsv", "-b:v", "16M", "/r/b.mkv"}})},
      {"fractional fps, res truncated", Files({"low", 29.97, 480.9, "mov", false}, 0, 0), "libx264",
       Cat({kHead, {"-map", "0:v:0", "-vf",
                    "fps=29.97,scale=w='if(lt(iw,ih),min(iw,480),-2)':h='if(lt(iw,ih),-2,min(ih,480))',format=yuv420p",
                    "-c:v", "libx264", "-preset", "veryfast", "-crf", "28"},
            kFast, {"/r/b.mov"}})},
      {"unknown quality counts as high", Files({"ultra", 0, 0, "mp4", false}, 0, 0), "h264_amf",
       Cat({kHead, {"-map", "0:v:0", "-vf", "format=yuv420p", "-fps_mode", "vfr", "-c:v", "h264_amf", "-b:v", "16M"},
            kFast, {"/r/b.mp4"}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::ffmpegArgs(c.files, c.choice), c.want) << c.name;
  }
}

// Only copy or an empty quality with no fps and no lines (values of 0 or below count as unset)
// keeps the single copy step. Anything else tries the hardware encoders in order and ends with
// libx264.
TEST(RecOptions, EncoderChain) {
  const Args hw = {"h264_nvenc", "h264_mf", "h264_qsv", "h264_amf", "libx264"};
  EXPECT_EQ(app::encoderChain({"copy", 0, 0, "mp4", false}), Args{"copy"});
  EXPECT_EQ(app::encoderChain({"", 0, 0, "mp4", true}), Args{"copy"});
  EXPECT_EQ(app::encoderChain({"medium", 0, 0, "mp4", false}), hw);
  EXPECT_EQ(app::encoderChain({"copy", 60, 0, "mp4", false}), hw);
  EXPECT_EQ(app::encoderChain({"copy", 0, 1080, "mp4", false}), hw);
  EXPECT_EQ(app::encoderChain({"copy", -1, -1, "mp4", false}), Args{"copy"});
}

TEST(RecOptions, FormatNormalisation) {
  EXPECT_EQ(app::normaliseRecFormat("mkv"), "mkv");
  EXPECT_EQ(app::normaliseRecFormat("mov"), "mov");
  // Only exact lowercase mkv and mov are kept. Case, padding, avi and empty text all fall back to
  // mp4.
  for (const char* other : {"mp4", "MKV", "avi", "", " mov"}) EXPECT_EQ(app::normaliseRecFormat(other), "mp4") << other;
}

TEST(RecOptions, ShortestNumbers) {
  // Six significant digits are not enough for these values: 29.97 and 59.94005994005994 keep every
  // digit. Very small or large values switch to an exponent (0.00001 gives 1e-05, 1e6 gives
  // 1e+06), while 123456 stays plain.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},         {30, "30"},           {29.97, "29.97"},     {59.94005994005994, "59.94005994005994"},
      {0.5, "0.5"},     {0.0001, "0.0001"},   {0.00001, "1e-05"},   {123456, "123456"},
      {1e6, "1e+06"},   {1234567, "1.234567e+06"}, {-2.5, "-2.5"}, {1e21, "1e+21"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(app::shortestNumber(v), text);
}

}  // namespace
