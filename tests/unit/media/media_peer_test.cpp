// The media path checked by ffmpeg and ffprobe: clips made by libx264 go
// through the sink as iPhone sample buffers, and what comes out must decode to
// the very same pictures; the TS writer's file must probe cleanly.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/media/av_sink.h"
#include "app/media/ts_writer.h"
#include "platform/child_process.h"
#include "screencapture/coremedia/format_descriptor.h"
#include "support/h264_clip.h"
#include "support/media_recording.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace {

using testsupport::ByteVec;
using testsupport::H264Clip;
using testsupport::H264ClipOptions;

struct Tool {
  int status;
  std::string out, err;
};

// LookPath searches PATH. An empty result is recorded as a test failure, but the function goes on
// and returns whatever RunProcess gives.
Tool RunTool(const char* name, std::vector<std::string> args) {
  const std::string path = platform::LookPath(name);
  EXPECT_FALSE(path.empty()) << name << " not found";
  auto r = testsupport::RunProcess(path, args);
  return {r.status, r.out, r.err};
}

// Splits on '\n' without keeping a final empty line: "30\n" gives {"30"}, while "a\n\nb" gives
// {"a", "", "b"}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// ffmpeg's frame checksums of a file; warnings fail the test.
std::vector<std::string> FrameMd5(const std::string& path, const char* format) {
  // framemd5 output goes to stdout ("-"). Lines starting with '#' are headers and are skipped. At
  // log level warning, any stderr text fails the test.
  Tool t = RunTool("ffmpeg", {"-hide_banner", "-v", "warning", "-f", format, "-i", path, "-f", "framemd5", "-"});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.err, "") << path;
  std::vector<std::string> frames;
  for (const auto& l : Lines(t.out))
    if (!l.empty() && l[0] != '#') frames.push_back(l);
  return frames;
}

// The checksum column alone (timestamps differ between containers).
std::vector<std::string> Md5Column(const std::vector<std::string>& frames) {
  std::vector<std::string> md5;
  // Keeps the text after the last comma on each line.
  for (const auto& f : frames) md5.push_back(f.substr(f.rfind(',') + 1));
  return md5;
}

struct SinkRun {
  std::vector<util::Bytes> units;
  std::vector<bool> keys;
  int64_t frames = 0;
};

// Feeds the clip as the iPhone sends it: the parameter sets in the format
// description of the first sample (from the avcC record), every picture as an
// AVCC sample without in-band parameter sets.
SinkRun RunThroughSink(const H264Clip& clip) {
  // The sink has no writers; only onVideo gathers the output.
  app::avSink sink;
  SinkRun run;
  sink.onVideo = [&](const util::Bytes& unit, bool key) {
    run.units.push_back(unit);
    run.keys.push_back(key);
  };
  // The SPS and PPS come from the clip's avcC record; found must be set, or the sink never
  // receives the sets.
  auto sets = screencapture::coremedia::ParameterSetsFromAvcC(util::Bytes(clip.avcC));
  EXPECT_TRUE(sets.found);
  for (size_t i = 0; i < clip.accessUnitsAnnexB.size(); i++) {
    std::vector<ByteVec> pictureNals;
    for (auto& nal : testsupport::SplitAnnexB(clip.accessUnitsAnnexB[i])) {
      // NAL types 7 (SPS) and 8 (PPS) are dropped from each picture, so the sets reach the sink
      // only through the description.
      int type = nal[0] & 0x1F;
      if (type != 7 && type != 8) pictureNals.push_back(nal);
    }
    screencapture::coremedia::CMSampleBuffer b;
    b.MediaType = screencapture::coremedia::kMediaTypeVideo;
    // Only the first sample carries a format description.
    if (i == 0) {
      b.HasFormatDescription = true;
      b.FormatDescription.SPS = sets.SPS;
      b.FormatDescription.PPS = sets.PPS;
    }
    b.SetSampleData(util::Bytes(testsupport::ToAvcc(pictureNals)));
    EXPECT_FALSE(sink.Consume(std::move(b)));
  }
  run.frames = sink.Frames();
  return run;
}

// Each unit already starts with a start code, so plain concatenation gives a raw Annex B stream
// that ffmpeg can read with -f h264.
std::string WriteStream(const testsupport::TempDir& dir, const std::vector<util::Bytes>& units) {
  std::string all;
  for (const auto& u : units) all.append(reinterpret_cast<const char*>(u.data()), u.size());
  const std::string path = (dir / "out.h264").string();
  testsupport::WriteFile(path, all);
  return path;
}

// An access unit is a key frame when it holds an IDR slice, NAL type 5.
bool IsKey(const ByteVec& au) {
  for (auto& nal : testsupport::SplitAnnexB(au))
    if ((nal[0] & 0x1F) == 5) return true;
  return false;
}

TEST(MediaPeer, SinkOutputDecodesToTheSourcePictures) {
  const H264Clip* clip = testsupport::MakeH264Clip({.frames = 30, .gop = 10});
  ASSERT_NE(clip, nullptr);
  testsupport::TempDir dir;
  SinkRun run = RunThroughSink(*clip);
  ASSERT_EQ(run.frames, 30);
  ASSERT_EQ(run.units.size(), 30u);
  // The sink's key flag must match IDR presence for every access unit.
  for (size_t i = 0; i < run.units.size(); i++) EXPECT_EQ(run.keys[i], IsKey(clip->accessUnitsAnnexB[i])) << i;
  // Equal checksums mean the sink's output, with its rewritten SPS, decodes to the same pictures
  // as the source.
  EXPECT_EQ(FrameMd5(WriteStream(dir, run.units), "h264"), FrameMd5(clip->annexBPath, "h264"));
}

TEST(MediaPeer, MultiSliceKeyFramesKeepTheFrameCount) {
  const H264Clip* clip = testsupport::MakeH264Clip({.frames = 30, .slices = 4, .gop = 10});
  ASSERT_NE(clip, nullptr);
  int idrSlices = 0;
  // Counts the IDR slices of the first access unit, which must exceed one for the test to mean
  // anything.
  for (int t : clip->nalTypes[0]) idrSlices += t == 5;
  ASSERT_GT(idrSlices, 1) << "the clip's key frame should have several slices";

  testsupport::TempDir dir;
  SinkRun run = RunThroughSink(*clip);
  const std::string out = WriteStream(dir, run.units);
  // -count_frames makes ffprobe decode and count the pictures. With slices spread wrongly across
  // units, the count would differ from 30.
  Tool probe = RunTool("ffprobe", {"-v", "warning", "-count_frames", "-select_streams", "v:0", "-show_entries",
                               "stream=nb_read_frames", "-of", "csv=p=0", out});
  EXPECT_EQ(probe.status, 0);
  EXPECT_EQ(probe.err, "");
  EXPECT_EQ(probe.out, "30\n");
  EXPECT_EQ(FrameMd5(out, "h264"), FrameMd5(clip->annexBPath, "h264"));
}

// Values of one syntax element in ffmpeg's trace of the parameter sets.
std::vector<long> Traced(const std::string& trace, const std::string& element) {
  // Picks the lines where the element name stands between spaces and parses the number after the
  // last '=' on each.
  std::vector<long> values;
  for (const auto& l : Lines(trace)) {
    if (l.find(" " + element + " ") == std::string::npos) continue;
    values.push_back(std::stol(l.substr(l.rfind('=') + 1)));
  }
  return values;
}

std::string TraceHeaders(const std::string& path) {
  // The trace_headers filter writes the parsed syntax of each header to stderr, which is why the
  // stderr text is returned; the output goes to the null muxer.
  Tool t = RunTool("ffmpeg", {"-hide_banner", "-f", "h264", "-i", path, "-c:v", "copy", "-bsf:v", "trace_headers", "-f",
                          "null", "-"});
  EXPECT_EQ(t.status, 0) << t.err;
  return t.err;
}

TEST(MediaPeer, RewrittenSpsAnnouncesNoReordering) {
  // With B-frames allowed, the source SPS announces reordering, so the rewrite has something to
  // change.
  const H264Clip* clip = testsupport::MakeH264Clip({.frames = 10, .noBFrames = false});
  ASSERT_NE(clip, nullptr);
  const std::string source = TraceHeaders(clip->annexBPath);
  auto sourceReorder = Traced(source, "max_num_reorder_frames");
  ASSERT_FALSE(sourceReorder.empty());
  ASSERT_GT(sourceReorder[0], 0) << "the clip's own SPS should allow reordering";

  testsupport::TempDir dir;
  SinkRun run = RunThroughSink(*clip);
  const std::string trace = TraceHeaders(WriteStream(dir, run.units));
  auto reorder = Traced(trace, "max_num_reorder_frames");
  auto buffering = Traced(trace, "max_dec_frame_buffering");
  auto refs = Traced(trace, "max_num_ref_frames");
  ASSERT_FALSE(reorder.empty());
  // One value of each element per traced SPS, so the three lists must line up index by index.
  ASSERT_EQ(reorder.size(), buffering.size());
  ASSERT_EQ(reorder.size(), refs.size());
  for (size_t i = 0; i < reorder.size(); i++) {
    EXPECT_EQ(reorder[i], 0);
    // The rewritten max_dec_frame_buffering equals max_num_ref_frames.
    EXPECT_EQ(buffering[i], refs[i]);
  }
  // Everything before the change is kept.
  EXPECT_EQ(Traced(trace, "pic_width_in_mbs_minus1"), Traced(source, "pic_width_in_mbs_minus1"));
  EXPECT_EQ(Traced(trace, "num_units_in_tick"), Traced(source, "num_units_in_tick"));
}

TEST(MediaPeer, TransportStreamProbesWithEveryFrameAndTimestamp) {
  const H264Clip* clip = testsupport::MakeH264Clip({.frames = 30, .gop = 10});
  ASSERT_NE(clip, nullptr);
  SinkRun run = RunThroughSink(*clip);
  ASSERT_EQ(run.units.size(), 30u);

  testsupport::TempDir dir;
  const std::string path = (dir / "video.ts").string();
  std::vector<int64_t> pts;
  {
    // The file and writer live in this block, so they go out of scope before ffprobe reads the
    // file.
    auto f = platform::File::Open(path, platform::File::Mode::Truncate);
    ASSERT_FALSE(f.err);
    app::tsWriter w = app::newTSWriter(f.value);
    // As the recorder stamps frames: microseconds since the first key frame, at 30 fps.
    for (size_t i = 0; i < run.units.size(); i++) {
      // Integer division: frame 1 gives 33333 µs.
      int64_t us = int64_t(i) * 1000000 / 30;
      // Multiplying by 9/100 converts µs to 90 kHz ticks, and 90000 adds one second. Frame 1:
      // 33333*9/100 = 2999, plus 90000 gives 92999.
      pts.push_back(us * 9 / 100 + 90000);
      // writeFrame returns a false value on success.
      ASSERT_FALSE(w.writeFrame(run.units[i], run.keys[i], pts.back()));
    }
  }

  Tool probe = RunTool("ffprobe", {"-v", "warning", "-select_streams", "v:0", "-show_entries", "packet=pts,flags", "-of",
                               "csv=p=0", path});
  EXPECT_EQ(probe.status, 0);
  EXPECT_EQ(probe.err, "");
  std::vector<std::string> want;
  // ffprobe prints K_ for key packets and __ for the others; each packet must keep its timestamp
  // and key flag.
  for (size_t i = 0; i < pts.size(); i++) want.push_back(std::to_string(pts[i]) + (run.keys[i] ? ",K_" : ",__"));
  std::vector<std::string> got;
  for (auto l : Lines(probe.out)) {
    while (!l.empty() && l.back() == ',') l.pop_back();  // empty side-data columns
    if (!l.empty()) got.push_back(l);
  }
  EXPECT_EQ(got, want);

  // Only the checksum columns are compared, because MPEG-TS timestamps differ from those of the
  // raw H.264 file.
  EXPECT_EQ(Md5Column(FrameMd5(path, "mpegts")), Md5Column(FrameMd5(clip->annexBPath, "h264")));
}

}  // namespace
