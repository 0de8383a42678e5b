/*
 * Unit tests for app::avSink. The fixture gives it two recording video writers, one audio writer
 * and both callbacks, and all of them log into one shared event list, so the tests can check the
 * order of writes and callbacks. Video inputs are sample buffers whose data is AVCC, with a 4-byte
 * big-endian length before each NAL unit. Parameter sets may ride in a format description. Consume
 * turns these into Annex B units, which the tests compare as hex strings with 00000001 start
 * codes. The tests cover parameter-set placement, the low-latency SPS and its log line, damaged
 * lengths, the Android entry points and closing order.
 */
#include "app/media/av_sink.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/media_recording.h"
#include "util/format.h"

namespace {

using screencapture::coremedia::CMSampleBuffer;
using testsupport::RecordingWriter;
using Vec = std::vector<uint8_t>;

// The Baseline SPS without VUI and its low-latency form.
const Vec kSps = {0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE4};
const char* const kSpsRewritten = "6742c01fda014016e806d0442350";
const Vec kPps = {0x68, 0xCE, 0x38, 0x80};
const char* const kSc = "00000001";

// The shifts 24, 16, 8 and 0 emit the length most significant byte first, so a 3-byte NAL unit is
// preceded by 00 00 00 03.
Vec Avcc(const std::vector<Vec>& nals) {
  Vec out;
  for (const auto& n : nals) {
    uint32_t len = uint32_t(n.size());
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(len >> s));
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// Appends raw bytes after a well-formed AVCC body, so the damaged-length cases can add bad length
// fields at the end.
Vec Cat2(Vec a, const Vec& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The buffer is marked as having a format description only when a set is given or withFdsc is
// true. With neither, the buffer carries no description, which is how frames after the first are
// sent.
CMSampleBuffer Video(const Vec& data, const Vec& sps = {}, const Vec& pps = {}, bool withFdsc = false) {
  CMSampleBuffer b;
  b.MediaType = screencapture::coremedia::kMediaTypeVideo;
  if (withFdsc || !sps.empty() || !pps.empty()) {
    b.HasFormatDescription = true;
    if (!sps.empty()) b.FormatDescription.SPS = util::Bytes(sps);
    if (!pps.empty()) b.FormatDescription.PPS = util::Bytes(pps);
  }
  b.SetSampleData(util::Bytes(data));
  return b;
}

struct Fixture : ::testing::Test {
  // Writers are listed v1, v2 for video and a1 for audio; the expected event orders below depend
  // on this order.
  Fixture() {
    sink.video = {v1, v2};
    sink.audio = {a1};
    // Each video unit is recorded twice: as hex with its key flag for comparing content, and as
    // the buffer itself for checking buffer sharing.
    sink.onVideo = [this](const util::Bytes& unit, bool key) {
      events->push_back("onVideo");
      seen.push_back({util::Hex(unit), key});
      videoUnits.push_back(unit);
    };
    sink.onAudio = [this](const util::Bytes& pcm) {
      events->push_back("onAudio");
      audioUnits.push_back(pcm);
    };
  }
  // Shared with every RecordingWriter, so writes and callbacks land in one ordered list.
  std::shared_ptr<std::vector<std::string>> events = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<RecordingWriter> v1 = std::make_shared<RecordingWriter>("v1", events);
  std::shared_ptr<RecordingWriter> v2 = std::make_shared<RecordingWriter>("v2", events);
  std::shared_ptr<RecordingWriter> a1 = std::make_shared<RecordingWriter>("a1", events);
  app::avSink sink;
  std::vector<std::pair<std::string, bool>> seen;
  std::vector<util::Bytes> videoUnits, audioUnits;
  testsupport::LogCapture log;

  // Returns the outputs gathered since the last call and empties seen, so each assertion sees only
  // new units.
  std::vector<std::pair<std::string, bool>> Take() { return std::exchange(seen, {}); }
};

using Sink = Fixture;
using Out = std::vector<std::pair<std::string, bool>>;

std::string Cat(std::initializer_list<std::string> parts) {
  std::string s;
  for (const auto& p : parts) s += p;
  return s;
}

// Audio goes to the audio writer first and then to onAudio, and both receive the sample buffer's
// own storage.
TEST_F(Sink, AudioIsCountedAndPassedOnWithoutCopy) {
  CMSampleBuffer b;
  b.MediaType = screencapture::coremedia::kMediaTypeSound;
  b.SetSampleData(util::Bytes(Vec(3840, 0x11)));
  EXPECT_FALSE(sink.Consume(b));
  EXPECT_EQ(sink.AudioBytes(), 3840);
  ASSERT_EQ(a1->units.size(), 1u);
  ASSERT_EQ(audioUnits.size(), 1u);
  EXPECT_TRUE(a1->units[0].SharesBufferWith(b.SampleData));
  EXPECT_TRUE(audioUnits[0].SharesBufferWith(b.SampleData));
  EXPECT_EQ(a1->units[0].size(), 3840u);
  EXPECT_EQ(*events, (std::vector<std::string>{"a1 write", "onAudio"}));

  // An audio buffer without sample data changes neither the byte count nor the writers, and counts
  // no frame.
  CMSampleBuffer empty;
  empty.MediaType = screencapture::coremedia::kMediaTypeSound;
  EXPECT_FALSE(sink.Consume(empty));
  EXPECT_EQ(sink.AudioBytes(), 3840);
  EXPECT_EQ(a1->units.size(), 1u);
  EXPECT_EQ(sink.Frames(), 0);
  EXPECT_TRUE(v1->units.empty());
}

TEST_F(Sink, ParameterSetsGoInFrontOfKeyFrames) {
  Vec idr = {0x65, 0x88, 0x84};
  Vec slice = {0x41, 0x9A, 0x02};
  // The first buffer brings SPS and PPS in its format description. Its IDR slice comes out as
  // start code, rewritten SPS, start code, PPS, start code, slice, with key true.
  EXPECT_FALSE(sink.Consume(Video(Avcc({idr}), kSps, kPps)));
  // A non-IDR slice with no description passes alone with key false.
  EXPECT_FALSE(sink.Consume(Video(Avcc({slice}))));
  EXPECT_EQ(Take(), (Out{{Cat({kSc, kSpsRewritten, kSc, "68ce3880", kSc, "658884"}), true},
                         {Cat({kSc, "419a02"}), false}}));
  EXPECT_EQ(sink.Frames(), 2);
  // Every writer, in order, then the callback, all with one shared buffer.
  EXPECT_EQ(*events, (std::vector<std::string>{"v1 write", "v2 write", "onVideo", "v1 write", "v2 write", "onVideo"}));
  EXPECT_TRUE(v1->units[0].SharesBufferWith(videoUnits[0]));
  EXPECT_TRUE(v2->units[0].SharesBufferWith(videoUnits[0]));

  // Exactly one log line names the received SPS and its low-latency replacement.
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(std::string("[INFO] SPS 6742c01fda014016e4 → low-latency SPS ") + kSpsRewritten),
            std::string::npos)
      << lines[0];

  // A later description replaces the sets silently.
  Vec otherPps = {0x68, 0xEE, 0x3C, 0x80};
  // Same SPS, new PPS: the stored PPS is replaced, and the unchanged SPS adds no log line.
  EXPECT_FALSE(sink.Consume(Video(Avcc({idr}), kSps, otherPps)));
  EXPECT_EQ(Take(), (Out{{Cat({kSc, kSpsRewritten, kSc, "68ee3c80", kSc, "658884"}), true}}));
  EXPECT_EQ(log.Lines().size(), 1u);
}

TEST_F(Sink, SetsAreTakenByTypeNotByField) {
  Vec idr = {0x65, 0x88};
  // The sets are classified by NAL type (the low 5 bits of the header: 7 is SPS, 8 is PPS), not by
  // the field they arrive in. So the output still puts the SPS first.
  EXPECT_FALSE(sink.Consume(Video(Avcc({idr}), /*sps field*/ kPps, /*pps field*/ kSps)));
  EXPECT_EQ(Take(), (Out{{Cat({kSc, kSpsRewritten, kSc, "68ce3880", kSc, "6588"}), true}}));
}

TEST_F(Sink, MultiSliceKeyFrameCarriesTheSetsOnce) {
  Vec idr0 = {0x65, 0x88, 0x80}, idr1 = {0x65, 0x00, 0x40};
  // The leading 0x09 unit (NAL type 9) stays first. The sets are inserted once, before the first
  // IDR slice only; the second slice follows directly.
  EXPECT_FALSE(sink.Consume(Video(Avcc({{0x09, 0xF0}, idr0, idr1}), kSps, kPps)));
  EXPECT_EQ(Take(), (Out{{Cat({kSc, "09f0", kSc, kSpsRewritten, kSc, "68ce3880", kSc, "658880", kSc, "650040"}),
                          true}}));
}

TEST_F(Sink, KeyFrameBeforeAnySetsPassesAlone) {
  // With neither set stored, a key frame passes unchanged but keeps key true.
  EXPECT_FALSE(sink.Consume(Video(Avcc({{0x65, 0x88}}))));
  // An SPS alone is not enough; both sets must be known before anything is inserted.
  EXPECT_FALSE(sink.Consume(Video(Avcc({{0x65, 0x89}}), kSps, {})));  // still no PPS
  EXPECT_EQ(Take(), (Out{{Cat({kSc, "6588"}), true}, {Cat({kSc, "6589"}), true}}));
}

TEST_F(Sink, InBandSpsIsRewrittenButNotStored) {
  // SPS and PPS inside the sample are still rewritten in place. They are not stored, though, so
  // the next IDR gets no sets, and nothing is logged for them.
  EXPECT_FALSE(sink.Consume(Video(Avcc({kSps, kPps, {0x65, 0x88}}))));
  EXPECT_FALSE(sink.Consume(Video(Avcc({{0x65, 0x89}}))));
  EXPECT_EQ(Take(), (Out{{Cat({kSc, kSpsRewritten, kSc, "68ce3880", kSc, "6588"}), true},
                         {Cat({kSc, "6589"}), true}}));
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(Sink, DamagedLengthsEndTheWalk) {
  Vec a = {0x41, 0x01}, b = {0x41, 0x02};
  struct Case {
    const char* name;
    Vec data;
    std::string out;  // empty: no output
  } cases[] = {
      {"length 0", Cat2(Avcc({a}), {0, 0, 0, 0, 0x41, 0x03}), Cat({kSc, "4101"})},
      {"length beyond the data", Cat2(Avcc({a}), {0, 0, 0, 9, 0x41}), Cat({kSc, "4101"})},
      {"length that wraps in 32 bits", Cat2(Avcc({a}), {0xFF, 0xFF, 0xFF, 0xFD, 0x41, 0x02, 0x03}), Cat({kSc, "4101"})},
      {"three bytes left", Cat2(Avcc({a, b}), {0, 0, 1}), Cat({kSc, "4101", kSc, "4102"})},
      {"no usable unit", {0, 0, 0, 0}, ""},
      {"empty sample data", {}, ""},
  };
  // Every video buffer with sample data counts as one frame, whether or not a unit comes out.
  int64_t frames = 0;
  for (const auto& c : cases) {
    seen.clear();
    EXPECT_FALSE(sink.Consume(Video(c.data)));
    EXPECT_EQ(sink.Frames(), ++frames) << c.name;  // counted even without output
    if (c.out.empty()) {
      EXPECT_TRUE(seen.empty()) << c.name;
    } else {
      EXPECT_EQ(seen, (Out{{c.out, false}})) << c.name;
    }
  }
  // No sample data at all: nothing is counted, but the description is taken.
  CMSampleBuffer noData;
  noData.MediaType = screencapture::coremedia::kMediaTypeVideo;
  noData.HasFormatDescription = true;
  noData.FormatDescription.SPS = util::Bytes(kSps);
  noData.FormatDescription.PPS = util::Bytes(kPps);
  // Empty sample data counts no frame, yet the description's sets are stored, as the next IDR
  // shows.
  EXPECT_FALSE(sink.Consume(noData));
  EXPECT_EQ(sink.Frames(), frames);
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(sink.Consume(Video(Avcc({{0x65, 0x01}}))));
  EXPECT_EQ(seen, (Out{{Cat({kSc, kSpsRewritten, kSc, "68ce3880", kSc, "6501"}), true}}));
}

// ClearParamSets drops the stored sets, so the next IDR passes alone. It also makes the same SPS
// log again, giving two log lines.
TEST_F(Sink, ClearParamSetsForgetsThemAndLogsTheNextSps) {
  EXPECT_FALSE(sink.Consume(Video(Avcc({{0x65, 0x01}}), kSps, kPps)));
  sink.ClearParamSets();
  EXPECT_FALSE(sink.Consume(Video(Avcc({{0x65, 0x02}}))));
  EXPECT_EQ(Take().back(), std::make_pair(Cat({kSc, "6502"}), true));
  EXPECT_FALSE(sink.Consume(Video({}, kSps, kPps)));
  EXPECT_EQ(log.Lines().size(), 2u);
}

TEST_F(Sink, AndroidConfigurationFrameThenKeyFrame) {
  auto annexB = [](std::initializer_list<Vec> nals) {
    Vec out;
    for (const auto& n : nals) {
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), n.begin(), n.end());
    }
    return util::Bytes(out);
  };
  // Annex B input. Judging by the calls below, the third argument is the key flag and the fourth
  // is the configuration flag. A configuration frame stores the sets and logs its SPS, but emits
  // nothing and counts no frame.
  sink.AndroidVideo(annexB({kSps, kPps}), 5, false, true);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(sink.Frames(), 0);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_NE(log.Lines()[0].find(std::string("Android SPS 6742c01fda014016e4 → low-latency SPS ") + kSpsRewritten),
            std::string::npos);

  // An IDR slice brings the stored sets in front; the non-IDR slice that follows passes alone.
  sink.AndroidVideo(annexB({{0x65, 0x88}}), 6, false, false);
  sink.AndroidVideo(annexB({{0x41, 0x9A}}), 7, false, false);
  // Key flag without an IDR slice: still a key frame.
  sink.AndroidVideo(annexB({{0x41, 0x9B}}), 8, true, false);
  // Sets inside a frame are not repeated inside; an unchanged SPS is not logged again.
  sink.AndroidVideo(annexB({kSps, kPps, {0x65, 0x77}}), 9, false, false);
  // The expected prefix every key frame carries from here on.
  const std::string params = Cat({kSc, kSpsRewritten, kSc, "68ce3880"});
  EXPECT_EQ(Take(), (Out{{params + kSc + "6588", true},
                         {Cat({kSc, "419a"}), false},
                         {params + kSc + "419b", true},
                         {params + kSc + "6577", true}}));
  // Four frames: the configuration frame is not counted.
  EXPECT_EQ(sink.Frames(), 4);
  EXPECT_EQ(log.Lines().size(), 1u);

  // A frame of parameter sets only, without the configuration flag, gives nothing.
  sink.AndroidVideo(annexB({kSps}), 10, true, false);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(sink.Frames(), 4);

  Vec otherSps = kSps;
  otherSps[3] = 0x28;  // level 4.0
  // A configuration frame with a different SPS logs again, making two lines.
  sink.AndroidVideo(annexB({otherSps}), 11, false, true);
  EXPECT_EQ(log.Lines().size(), 2u);
}

// Unlike Consume, AndroidAudio passes an empty payload on too: two units reach a1, while the byte
// count stays at 3200.
TEST_F(Sink, AndroidAudioPassesEveryPayload) {
  util::Bytes pcm(Vec(3200, 1));
  sink.AndroidAudio(pcm);
  sink.AndroidAudio(util::Bytes());
  EXPECT_EQ(sink.AudioBytes(), 3200);
  ASSERT_EQ(a1->units.size(), 2u);
  EXPECT_TRUE(a1->units[0].SharesBufferWith(pcm));
  EXPECT_EQ(audioUnits.size(), 2u);
}

// Close after Stop closes the video writers in list order, then the audio writer, and leaves both
// lists in place.
TEST_F(Sink, CloseClosesVideoThenAudioAndKeepsTheLists) {
  sink.Stop();
  sink.Close();
  EXPECT_EQ(*events, (std::vector<std::string>{"v1 close", "v2 close", "a1 close"}));
  EXPECT_EQ(sink.video.size(), 2u);
  EXPECT_EQ(sink.audio.size(), 1u);
}

}  // namespace
