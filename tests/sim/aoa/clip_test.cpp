// A libx264 clip played by the companion app through the capture into the
// program's sink: what the sink writes decodes to the very same pictures.
#include <future>

#include "aoa_fixture.h"
#include "aoa/frames.h"
#include "app/media/av_sink.h"
#include "platform/child_process.h"
#include "support/h264_clip.h"
#include "support/run_process.h"
#include "support/wait_until.h"

namespace aoatest {
namespace {

using testsupport::ByteVec;

// The checksum column of ffmpeg's frame checksums of an H.264 file.
std::vector<std::string> Md5s(const std::string& path) {
  // ffmpeg's framemd5 output has one line per decoded picture, after header lines that start with
  // '#', and the checksum is the field after the last comma on each line.
  auto r = testsupport::RunProcess(platform::LookPath("ffmpeg"),
                                   {"-hide_banner", "-v", "warning", "-f", "h264", "-i", path, "-f", "framemd5", "-"});
  // Zero status and an empty stderr at warning level mean the stream decoded without a single
  // complaint, not just that some pictures came out.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> out;
  std::stringstream ss(r.out);
  for (std::string line; std::getline(ss, line);)
    if (!line.empty() && line[0] != '#') out.push_back(line.substr(line.rfind(',') + 1));
  return out;
}

// The app as MediaCodec drives it: the parameter sets once in a
// configuration frame, then every access unit without them.
std::vector<ByteVec> AppFrames(const testsupport::H264Clip& clip) {
  // The first frame carries only the SPS and PPS, flagged as configuration, with timestamp 0.
  std::vector<ByteVec> frames = {
      fakeusb1::PhoneFrame(aoa::kVideo, aoa::kFlagConfig, 0, testsupport::ToAnnexB({clip.sps, clip.pps}))};
  for (size_t i = 0; i < clip.accessUnitsAnnexB.size(); i++) {
    std::vector<ByteVec> nals;
    bool key = false;
    for (const ByteVec& nal : testsupport::SplitAnnexB(clip.accessUnitsAnnexB[i])) {
      // The low five bits of the first NAL byte give its type: 5 is an IDR slice and marks the
      // unit as key, while 7 (SPS) and 8 (PPS) are dropped because the configuration frame already
      // sent them.
      int type = nal[0] & 0x1F;
      key = key || type == 5;
      if (type != 7 && type != 8) nals.push_back(nal);
    }
    // Timestamps are i * 33333 µs, so frame 3 is stamped 99999, about 30 fps.
    frames.push_back(fakeusb1::PhoneFrame(aoa::kVideo, key ? aoa::kFlagKey : 0, static_cast<int64_t>(i) * 33333,
                                          testsupport::ToAnnexB(nals)));
  }
  return frames;
}

class ClipTest : public AoaTest {};

TEST_F(ClipTest, SinkUnitsDecodeToTheClipsPictures) {
  // With gop 10, frames 0, 10 and 20 are the key units.
  const testsupport::H264Clip* clip = testsupport::MakeH264Clip({.frames = 30, .gop = 10});
  ASSERT_TRUE(clip);
  auto& phone = Plug();
  app::avSink sink;
  std::mutex mu;
  std::vector<std::pair<ByteVec, bool>> units;
  sink.onVideo = [&](const util::Bytes& unit, bool key) {
    std::lock_guard lock(mu);
    units.emplace_back(unit.ToVector(), key);
  };
  std::promise<void> appReady;
  aoa::Hooks hooks;
  hooks.Status = [&](const std::string& s) {
    // Frames go out only after the "phoneapp" status, so none are sent before the capture is
    // reading.
    if (s == "phoneapp") appReady.set_value();
  };
  screencapture::StopChannel stop(screencapture::kStopChannelCapacity);
  auto result = std::async(std::launch::async, [&] { return aoa::Run(sink, hooks, stop, fast_); });
  ASSERT_EQ(appReady.get_future().wait_for(testsupport::kWaitLimit), std::future_status::ready);
  for (const ByteVec& f : AppFrames(*clip)) phone.Send(f);
  // One sink unit is expected per clip access unit, so the configuration frame must not appear as
  // a unit of its own.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return units.size() == clip->accessUnitsAnnexB.size();
      }));
  (void)stop.TrySend({});
  // A stopped capture returns an empty error, so the result tests false.
  ASSERT_FALSE(result.get());

  ByteVec stream;
  for (const auto& [unit, key] : units) {
    int sps = 0, pps = 0;
    for (const ByteVec& nal : testsupport::SplitAnnexB(unit)) {
      sps += (nal[0] & 0x1F) == 7;
      pps += (nal[0] & 0x1F) == 8;
    }
    // The sink must put the SPS and PPS back exactly once in each key unit and in no other unit.
    EXPECT_EQ(sps, key ? 1 : 0);
    EXPECT_EQ(pps, key ? 1 : 0);
    stream.insert(stream.end(), unit.begin(), unit.end());
  }
  testsupport::WriteFile(dir_ / "out.h264", std::string(stream.begin(), stream.end()));
  auto want = Md5s(clip->annexBPath);
  EXPECT_EQ(want.size(), clip->accessUnitsAnnexB.size());
  // Equal checksum lists mean the sink's stream decodes to the same pictures, in the same order,
  // as the clip's own file.
  EXPECT_EQ(Md5s((dir_ / "out.h264").string()), want);
}

}  // namespace
}  // namespace aoatest
