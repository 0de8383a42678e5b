// The file-driven test source: access-unit grouping, the loop of video and
// audio, pacing on the tick grid, and its failures.
#include <gtest/gtest.h>

#include "app/feed/test_source.h"
#include "app/common/ticker.h"
#include "platform/process_info.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

using Nal = std::vector<uint8_t>;

const Nal kSourceSps = {0x67, 0x42, 0xC0, 0x1E, 0xDA};
const Nal kSourcePps = {0x68, 0xCE, 0x3C, 0x80};
const Nal kSei = {0x06, 0x05, 0x01};
const Nal kAud = {0x09, 0xF0};
Nal Idr(uint8_t tag) { return {0x65, 0x88, tag}; }        // first_mb_in_slice 0
Nal Inter(uint8_t tag) { return {0x41, 0x9A, tag}; }      // first_mb_in_slice 0
Nal NextSlice(uint8_t tag) { return {0x41, 0x20, tag}; }  // a later slice of the same picture

// Joins the NALs into one byte stream with 0,0,0,1 in front of each, or 0,0,1 when shortCodes is
// set, so grouping is checked against both start-code lengths.
std::vector<uint8_t> Stream(const std::vector<Nal>& nals, bool shortCodes = false) {
  std::vector<uint8_t> s;
  for (const auto& n : nals) {
    if (!shortCodes) s.push_back(0);
    s.insert(s.end(), {0, 0, 1});
    s.insert(s.end(), n.begin(), n.end());
  }
  return s;
}

// The expected unit: every NAL behind a 4-byte start code.
std::vector<uint8_t> Unit(const std::vector<Nal>& nals) { return Stream(nals); }

// Each case gives the NALs fed in, the units expected back and one key flag per expected unit.
// Both vectors have the same length in every case.
TEST(TestSource, GroupsUnitsIntoAccessUnits) {
  struct Case {
    const char* what;
    std::vector<Nal> stream;
    std::vector<std::vector<Nal>> units;
    std::vector<bool> keys;
  } cases[] = {
      {"parameter sets travel with the first picture",
       {kSourceSps, kSourcePps, Idr(1), Inter(2), Inter(3)},
       {{kSourceSps, kSourcePps, Idr(1)}, {Inter(2)}, {Inter(3)}},
       {true, false, false}},
      {"later slices of a picture stay with it",
       {kSourceSps, kSourcePps, Idr(1), NextSlice(2), Inter(3), NextSlice(4), NextSlice(5)},
       {{kSourceSps, kSourcePps, Idr(1), NextSlice(2)}, {Inter(3), NextSlice(4), NextSlice(5)}},
       {true, false}},
      {"an SEI or delimiter closes the unit and starts the next",
       {Idr(1), kSei, Inter(2), kAud, Inter(3)},
       {{Idr(1)}, {kSei, Inter(2)}, {kAud, Inter(3)}},
       {true, false, false}},
      {"a one-byte slice stays in the current unit",
       {Inter(1), {0x41}, Inter(2)},
       {{Inter(1), {0x41}}, {Inter(2)}},
       {false, false}},
      {"trailing units without a slice are dropped",
       {Idr(1), kSourceSps, kSourcePps},
       {{Idr(1)}},
       {true}},
      {"no slice at all gives nothing", {kSourceSps, kSourcePps, kSei}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The expected units are always rebuilt with 4-byte start codes, so both input forms must come
    // out with every NAL behind 0,0,0,1.
    for (bool shortCodes : {false, true}) {
      auto got = app::groupAccessUnits(Stream(c.stream, shortCodes));
      ASSERT_EQ(got.units.size(), c.units.size());
      // The unit index is streamed so that a failing comparison names which unit differs.
      for (size_t i = 0; i < c.units.size(); ++i) EXPECT_EQ(got.units[i].ToVector(), Unit(c.units[i])) << i;
      EXPECT_EQ(got.keys, c.keys);
    }
  }
  // Empty units between start codes are skipped.
  auto got = app::groupAccessUnits(std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 1, 0x65, 0x88, 7});
  ASSERT_EQ(got.units.size(), 1u);
  EXPECT_EQ(got.units[0].ToVector(), Unit({Idr(7)}));
}

// Traces a 10ms grid from t0. Advancing at 11ms gives 20, not 21. Advancing at 57ms drops the
// ticks at 30, 40 and 50 and gives 60. Advancing exactly on 60 moves on to 70.
TEST(TestSource, TickerKeepsItsGridAndSkipsMissedTicks) {
  auto t0 = app::ticker::clock::now();
  app::ticker t(10ms, t0);
  EXPECT_EQ(t.next(), t0 + 10ms);
  t.advance(t0 + 11ms);  // a late tick does not shift the grid
  EXPECT_EQ(t.next(), t0 + 20ms);
  t.advance(t0 + 57ms);  // busy for several periods: the missed ticks are skipped
  EXPECT_EQ(t.next(), t0 + 60ms);
  t.advance(t0 + 60ms);
  EXPECT_EQ(t.next(), t0 + 70ms);
}

TEST(TestSource, TimingDefaults) {
  // 16,666,666 ns is one sixtieth of a second, truncated to whole nanoseconds.
  EXPECT_EQ(app::FakeSourceTimings{}.tick, std::chrono::nanoseconds(16666666));
  EXPECT_EQ(app::kFakeAudioChunk, 3200u);
}

// Plays TARVEX_FAKE into a sink until `frames` video frames were delivered.
class FakeRun : public ::testing::Test {
 protected:
  // Everything one run delivered. frames is the sink's own count, and took is the wall time
  // runFake spent, used for the pacing check.
  struct Played {
    util::Error err;
    std::vector<util::Bytes> video;
    std::vector<bool> keys;
    std::vector<util::Bytes> audio;
    int64_t frames = 0;
    std::chrono::steady_clock::duration took{};
  };

  // Runs runFake on the calling thread until the video callback has seen `frames` units and sends
  // stop. The callbacks capture p and stop by reference, so they are only valid during this call.
  // The default 2ms tick keeps runs short.
  Played Play(const std::string& env, size_t frames, std::chrono::milliseconds tick = 2ms) {
    platform::Setenv("TARVEX_FAKE", env);
    Played p;
    app::avSink sink;
    screencapture::StopChannel stop(screencapture::kStopChannelCapacity);
    sink.onVideo = [&](const util::Bytes& au, bool key) {
      p.video.push_back(au);
      p.keys.push_back(key);
      // The send happens only on the exact count, so at most one stop is queued however many
      // frames follow.
      if (p.video.size() == frames) stop.TrySend({});
    };
    sink.onAudio = [&](const util::Bytes& pcm) { p.audio.push_back(pcm); };
    auto start = std::chrono::steady_clock::now();
    p.err = app::runFake(sink, stop, {tick});
    p.took = std::chrono::steady_clock::now() - start;
    p.frames = sink.Frames();
    // Clearing the variable keeps it from leaking into the next test.
    platform::Unsetenv("TARVEX_FAKE");
    return p;
  }

  std::string WriteVideo(const std::vector<Nal>& nals) {
    auto path = (dir_ / "a.h264").string();
    auto bytes = Stream(nals);
    testsupport::WriteFile(path, std::string(bytes.begin(), bytes.end()));
    return path;
  }
  // PCM whose 16-bit samples count up, so a chunk tells where it started.
  std::string WriteAudio(size_t bytes) {
    // Sample k is written little-endian at bytes 2k and 2k+1. For example, bytes 6400 and 6401
    // hold sample 3200 as 0x80, 0x0C. An odd final byte stays zero.
    std::string pcm(bytes, '\0');
    for (size_t i = 0; i + 1 < bytes; i += 2) {
      pcm[i] = static_cast<char>((i / 2) & 0xFF);
      pcm[i + 1] = static_cast<char>((i / 2) >> 8);
    }
    auto path = (dir_ / "a.pcm").string();
    testsupport::WriteFile(path, pcm);
    return path;
  }
  // Turns the first sample back into a byte offset. A chunk whose first sample is 1600 gives 3200.
  // The 16-bit sample wraps past 65535 samples, far beyond the files written here.
  static size_t StartOf(const util::Bytes& chunk) { return 2 * (chunk[0] | (chunk[1] << 8)); }

  testsupport::TempDir dir_;
};

TEST_F(FakeRun, LoopsVideoAndAudioAtTheTickPace) {
  auto video = WriteVideo({kSourceSps, kSourcePps, Idr(1), Inter(2), Inter(3)});
  auto audio = WriteAudio(10000);
  // The setting is comma-separated: video path, then audio path. A third field must not change the
  // run.
  auto p = Play(video + "," + audio + ",ignored", 7, 20ms);
  EXPECT_TRUE(p.err.ok()) << p.err.Message();
  ASSERT_EQ(p.video.size(), 7u);
  EXPECT_EQ(p.frames, 7);
  // Three units looping over seven frames put the key unit at frames 0, 3 and 6.
  EXPECT_EQ(p.keys, (std::vector<bool>{true, false, false, true, false, false, true}));
  EXPECT_EQ(p.video[0].ToVector(), Unit({kSourceSps, kSourcePps, Idr(1)}));
  // On the second pass the first unit is handed out again from the same buffer.
  EXPECT_TRUE(p.video[3].SharesBufferWith(p.video[0]));  // the same buffers on every pass
  // Seven ticks of 20ms, less 5ms of slack, means at least 135ms.
  EXPECT_GE(p.took, 7 * 20ms - 5ms);

  std::vector<size_t> starts;
  for (const auto& chunk : p.audio) {
    EXPECT_EQ(chunk.size(), 3200u);
    starts.push_back(StartOf(chunk));
  }
  // Seven chunks for seven frames. The 10000 bytes hold three whole chunks (9600 bytes), so the
  // last 400 bytes are never sent and the fourth chunk starts again at 0.
  EXPECT_EQ(starts, (std::vector<size_t>{0, 3200, 6400, 0, 3200, 6400, 0}));
}

TEST_F(FakeRun, PlaysWithoutSoundWhenThereIsNoUsableAudio) {
  auto video = WriteVideo({Idr(1), Inter(2)});
  struct Case {
    std::string env;
  } cases[] = {
      {video},
      {video + "," + (dir_ / "missing.pcm").string()},
      {video + "," + WriteAudio(3199)},  // less than one chunk: never read past its end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    auto p = Play(c.env, 3);
    EXPECT_TRUE(p.err.ok());
    EXPECT_EQ(p.video.size(), 3u);
    EXPECT_TRUE(p.audio.empty());
  }
  // With exactly one chunk of audio, every chunk starts at byte 0, the third included.
  auto p = Play(video + "," + WriteAudio(3200), 3);
  ASSERT_EQ(p.audio.size(), 3u);
  EXPECT_EQ(StartOf(p.audio[2]), 0u);
}

TEST_F(FakeRun, VideoThatCannotBePlayedIsAnError) {
  auto missing = (dir_ / "missing.h264").string();
  auto p = Play(missing, 1);
  // A file that cannot be opened yields an error whose text contains its path.
  EXPECT_NE(p.err.Message().find(missing), std::string::npos) << p.err.Message();

  // Files that exist but yield no unit must fail before anything reaches the sink.
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"no start code", "\x65\x88\x01"},
      {"no slice", std::string("\0\0\0\1\x67\x42\0\0\0\1\x68\xCE", 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto path = (dir_ / "bad.h264").string();
    testsupport::WriteFile(path, c.content);
    auto bad = Play(path, 1);
    EXPECT_FALSE(bad.err.ok());
    EXPECT_TRUE(bad.video.empty());
  }
}

// Stop is queued before the run starts, and the one-hour tick would hang the test if the loop
// waited for it. A frame count of 0 shows no unit was sent before the stop was seen.
TEST_F(FakeRun, StopEndsTheLoopWithoutError) {
  auto video = WriteVideo({Idr(1)});
  platform::Setenv("TARVEX_FAKE", video);
  app::avSink sink;
  sink.onVideo = [](const util::Bytes&, bool) {};
  sink.onAudio = [](const util::Bytes&) {};
  screencapture::StopChannel stop(screencapture::kStopChannelCapacity);
  stop.TrySend({});
  EXPECT_TRUE(app::runFake(sink, stop, {1h}).ok());  // returns at its first wait
  EXPECT_EQ(sink.Frames(), 0);
  platform::Unsetenv("TARVEX_FAKE");
}

}  // namespace
