/*
 * Drives app::recTimeline with hand-built video, sound, microphone and pause items and checks what
 * reaches a fake output. Each test feeds items through process(), sometimes ends with finish(),
 * and then reads the written frames and PCM along with the timeline's counters and the recShared
 * totals. The expectations fix the timing rules: picture timestamps are 90 kHz ticks that start at
 * 90000 on the first key frame, sound is 4 bytes per sample at 48 samples per millisecond, paused
 * spans are cut out, and items that arrive before a key frame are held or dropped. FakeOutput can
 * also start refusing writes after a set count, so a test can check that one failure stops every
 * file.
 */
#include "app/record/recorder_timeline.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using app::recItem;

// One written video access unit as the fake output saw it: its bytes, its key flag and its pts in
// 90 kHz ticks.
struct Frame {
  std::string data;
  bool key;
  int64_t pts;
};

// Records what the timeline writes; with a number of good writes set, every
// write after them fails as on a full disk.
struct FakeOutput : app::recOutput {
  std::vector<Frame> frames;
  std::string audio, mic;
  int goodWrites = -1;  // below 0: no limit
  // Counts refused writes; the disk-full test expects exactly 1, which shows nothing is tried
  // after the first failure.
  int failedWrites = 0;
  util::Error writeFrame(const util::Bytes& au, bool key, int64_t pts) override {
    if (Full()) return util::Error("disk full");
    frames.push_back({std::string(au.begin(), au.end()), key, pts});
    return {};
  }
  util::Error writeAudio(std::span<const uint8_t> pcm) override {
    if (Full()) return util::Error("disk full");
    audio.append(pcm.begin(), pcm.end());
    return {};
  }
  util::Error writeMic(std::span<const uint8_t> pcm) override {
    if (Full()) return util::Error("disk full");
    mic.append(pcm.begin(), pcm.end());
    return {};
  }
  // Every write method calls this once before storing anything. A goodWrites of 0 counts a failure
  // and refuses; a positive count is used up by one; a negative count is left alone, so writes
  // never fail. With goodWrites = 4, the fifth write is the first one refused.
  bool Full() {
    if (goodWrites == 0) return ++failedWrites, true;
    if (goodWrites > 0) --goodWrites;
    return false;
  }
};

// Items are stamped in the same unit, so kStart - 1000 is 1 ms before the recording starts.
constexpr int64_t kStart = 1'700'000'000'000'000;  // Unix microseconds

// These wrap a string payload in util::Bytes; only video items carry a key flag.
recItem Video(const std::string& d, bool key, int64_t us) { return {recItem::kVideo, key, us, util::Bytes::Copy(d)}; }
recItem Audio(const std::string& d, int64_t us) { return {recItem::kAudio, false, us, util::Bytes::Copy(d)}; }
recItem Mic(const std::string& d, int64_t us) { return {recItem::kMic, false, us, util::Bytes::Copy(d)}; }
// Control items carry only their kind and time, with an empty payload.
recItem Marker(uint8_t kind, int64_t us) { return {kind, false, us, {}}; }

class Timeline : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so shared and out already exist when tl is built
  // with them. Moving tl above them would hand it unconstructed objects. The defaults give a
  // timeline with the microphone on and default limits.
  explicit Timeline(bool mic = true, app::recLimits limits = {}) : tl(kStart, mic, shared, out, limits) {}
  // The timeline counts the time between a pause marker and the next resume marker as paused.
  void Pause(int64_t us) {
    tl.process(Marker(recItem::kPause, us));
  }
  void Resume(int64_t us) {
    tl.process(Marker(recItem::kResume, us));
  }
  app::recShared shared;
  FakeOutput out;
  app::recTimeline tl;
};

TEST_F(Timeline, ThirtyReplayedFramesOpenWithThirtyMillisecondsOfSilence) {
  // Replayed frames lie 1 ms apart and end 1 ms before the start.
  for (int i = 0; i < 30; ++i) tl.process(Video("f" + std::to_string(i), i == 0, kStart - (30 - i) * 1000));
  // t0 becomes the first replayed frame at kStart - 30000. The 30 ms up to kStart is filled with
  // 30 × 48 × 4 = 5760 zero bytes ahead of the chunk. The first frame gets pts 90000, and
  // shared.bytes counts the silence too.
  tl.process(Audio("abcd", kStart + 5000));
  EXPECT_EQ(tl.t0(), kStart - 30000);
  EXPECT_EQ(tl.pcm(), 5760 + 4);
  EXPECT_EQ(tl.deviceSound(), 4);  // the silence is not the device's
  ASSERT_EQ(out.audio.size(), 5760u + 4);
  EXPECT_EQ(out.audio.substr(0, 5760), std::string(5760, '\0'));
  EXPECT_EQ(out.audio.substr(5760), "abcd");
  ASSERT_EQ(out.frames.size(), 30u);
  EXPECT_EQ(out.frames[0].pts, 90000);
  EXPECT_EQ(out.frames[1].pts, 90090);  // 1 ms = 90 ticks
  EXPECT_TRUE(out.frames[0].key);
  EXPECT_EQ(shared.bytes.load(), 5764 + 10 * 2 + 20 * 3);  // "f0".."f9", "f10".."f29"
}

TEST_F(Timeline, PtsFollowsTheQueueTimeAndAlwaysRises) {
  // With nothing to decode from yet, a non-key frame before the first key frame is not written.
  tl.process(Video("non-key first is dropped", false, kStart));
  tl.process(Video("k", true, kStart + 100));
  tl.process(Video("a", false, kStart + 100 + 16666));
  tl.process(Video("same time", false, kStart + 100 + 16666));
  tl.process(Video("earlier", false, kStart));
  ASSERT_EQ(out.frames.size(), 4u);
  EXPECT_EQ(out.frames[0].pts, 90000);
  // 16666 µs × 9 / 100 = 1499 ticks after the key frame, with the integer division dropping the
  // fraction.
  EXPECT_EQ(out.frames[1].pts, 90000 + 16666 * 9 / 100);
  // A frame stamped at the same time as, or earlier than, the last one gets the last pts plus 2,
  // so pts strictly rises.
  EXPECT_EQ(out.frames[2].pts, out.frames[1].pts + 2);
  EXPECT_EQ(out.frames[3].pts, out.frames[2].pts + 2);
  EXPECT_EQ(tl.vframes(), 4);
}

TEST_F(Timeline, SoundFromBeforeTheFirstLiveKeyFrameIsDropped) {
  // No cached key frame: the picture starts with the first live key frame,
  // and the sound that came before it would lag the picture.
  tl.process(Audio("old1", kStart + 1000));
  // A non-key frame is dropped and does not start the picture, so "old2" is still held and later
  // dropped with "old1".
  tl.process(Video("p", false, kStart + 2000));
  tl.process(Audio("old2", kStart + 3000));
  tl.process(Video("k", true, kStart + 400000));
  tl.process(Audio("new", kStart + 410000));
  EXPECT_EQ(out.audio, "new");
  EXPECT_EQ(tl.pcm(), 3);
}

TEST_F(Timeline, HeldSoundStampedFromTheKeyFrameOnFollowsTheSilence) {
  tl.process(Audio("late", kStart + 5000));  // stamped after the cached key frame below
  tl.process(Video("k", true, kStart - 2000));
  // The key frame sets t0 to kStart - 2000, so 2000 µs of silence (384 zero bytes) comes first.
  // The held chunk follows because it is stamped after the key frame; in the previous test the
  // held sound was stamped before the key frame and was dropped.
  EXPECT_EQ(out.audio, std::string(2000 * 48 / 1000 * 4, '\0') + "late");
}

TEST_F(Timeline, TenSecondPauseIsCutFromTheTimeline) {
  tl.process(Video("k", true, kStart));
  tl.process(Video("a", false, kStart + 1'000'000));
  // During the pause, sound and microphone data are dropped while video is held.
  Pause(kStart + 2'000'000);
  tl.process(Audio("drop", kStart + 2'100'000));
  tl.process(Mic("drop", kStart + 2'100'000));
  // "b" is held, then discarded when "k2" arrives, because decoding can restart at k2.
  tl.process(Video("b", false, kStart + 3'000'000));
  tl.process(Video("k2", true, kStart + 4'000'000));  // empties the held list
  tl.process(Video("c", false, kStart + 5'000'000));
  EXPECT_EQ(tl.pending(), 2u);
  Resume(kStart + 12'000'000);
  tl.process(Video("d", false, kStart + 12'500'000));
  tl.process(Audio("kept", kStart + 12'500'000));

  // The 10 s between the markers shows up as 10000 in pausedSecs and as 10'000'000 µs in
  // pausedTotal.
  EXPECT_EQ(shared.pausedSecs.load(), 10000);
  EXPECT_EQ(tl.pausedTotal(), 10'000'000);
  ASSERT_EQ(out.frames.size(), 5u);
  EXPECT_EQ(out.frames[1].pts, 90000 + 90000);
  EXPECT_EQ(out.frames[2].data, "k2");
  EXPECT_EQ(out.frames[2].pts, 180002);  // held frames follow 2 ticks apart
  EXPECT_EQ(out.frames[3].data, "c");
  EXPECT_EQ(out.frames[3].pts, 180004);
  // After the pause the stream goes on from where the pause began.
  EXPECT_EQ(out.frames[4].pts, 90000 + 2'500'000 * 9 / 100);
  EXPECT_EQ(out.audio, "kept");
  EXPECT_EQ(out.mic, "");
}

TEST_F(Timeline, PauseBeforeTheFirstKeyFrameDoesNotPullTheStreamBack) {
  // These 2 s are counted in pausedSecs, but pts still starts at 90000 on the key frame, and 100
  // ms later is +9000 ticks rather than being pulled back by 2 s.
  Pause(kStart + 1'000'000);
  Resume(kStart + 3'000'000);
  tl.process(Video("k", true, kStart + 4'000'000));
  tl.process(Video("a", false, kStart + 4'100'000));
  EXPECT_EQ(shared.pausedSecs.load(), 2000);
  ASSERT_EQ(out.frames.size(), 2u);
  EXPECT_EQ(out.frames[0].pts, 90000);
  EXPECT_EQ(out.frames[1].pts, 90000 + 9000);
}

TEST_F(Timeline, KeyFrameDuringAPauseStartsTheStreamAtOneSecond) {
  // The pause runs from 1 s to 5 s, but the key frame comes at 2 s, so pausedTotal is only the 3 s
  // after it. The held "k" and "a" are written 2 ticks apart, and "b", 0.5 s after the resume,
  // lands at 90000 + 45000.
  Pause(kStart + 1'000'000);
  tl.process(Video("k", true, kStart + 2'000'000));
  tl.process(Video("a", false, kStart + 2'100'000));
  Resume(kStart + 5'000'000);
  tl.process(Video("b", false, kStart + 5'500'000));
  ASSERT_EQ(out.frames.size(), 3u);
  EXPECT_EQ(out.frames[0].pts, 90000);
  EXPECT_EQ(out.frames[1].pts, 90002);
  EXPECT_EQ(out.frames[2].pts, 90000 + 45000);
  EXPECT_EQ(tl.pausedTotal(), 3'000'000);
}

TEST_F(Timeline, AwaitKeyMarkerSkipsToTheNextKeyFrame) {
  tl.process(Video("k", true, kStart - 2000));
  tl.process(Video("p", false, kStart - 1000));
  // After this marker, non-key frames are dropped until the next key frame, so only "gap" is lost.
  tl.process(Marker(recItem::kAwaitKey, kStart));
  tl.process(Video("gap", false, kStart + 1000));
  tl.process(Video("k2", true, kStart + 2000));
  tl.process(Video("q", false, kStart + 3000));
  ASSERT_EQ(out.frames.size(), 4u);
  EXPECT_EQ(out.frames[2].data, "k2");
  EXPECT_EQ(out.frames[3].data, "q");
}

TEST_F(Timeline, MicrophoneOffsetIsRelativeToTheFirstFrame) {
  // Microphone data before the first key frame is not written; micPCM leaves out its 10 bytes.
  tl.process(Mic("before key", kStart));
  tl.process(Video("k", true, kStart + 100'000));
  // 4800 bytes = 1200 frames = 25 ms, captured until 600 ms after the start.
  tl.process(Mic(std::string(4800, 'm'), kStart + 600'000));
  tl.process(Mic("mm", kStart + 700'000));
  // 600000 end stamp − 25000 chunk length − 100000 key frame time = 475000 µs. The later "mm"
  // chunk does not move it.
  EXPECT_EQ(tl.micOut(), 600'000 - 25'000 - 100'000);
  EXPECT_EQ(tl.micPCM(), 4802);
  EXPECT_EQ(out.mic.size(), 4802u);
}

TEST_F(Timeline, MicrophoneOffsetLeavesOutThePausedTime) {
  tl.process(Video("k", true, kStart));
  Pause(kStart + 1'000'000);
  tl.process(Mic(std::string(4800, 'p'), kStart + 2'000'000));  // during the pause: dropped
  Resume(kStart + 3'000'000);
  tl.process(Mic(std::string(4800, 'm'), kStart + 3'525'000));
  // The chunk starts at 3525000 − 25000 = 3500000 µs; less the 2 s paused from 1 s to 3 s, that
  // gives 1500000.
  EXPECT_EQ(tl.micOut(), 3'525'000 - 25'000 - 2'000'000);
  EXPECT_EQ(out.mic, std::string(4800, 'm'));
}

TEST_F(Timeline, NoKeyFrameKeepsTheHeldSoundAtTheEnd) {
  // With no key frame, all sound stays held; nothing is written until finish() releases it.
  tl.process(Audio("ab", kStart + 1));
  tl.process(Video("p", false, kStart + 2));
  tl.process(Audio("cd", kStart + 3));
  EXPECT_EQ(out.audio, "");
  tl.finish();
  EXPECT_EQ(out.audio, "abcd");
  EXPECT_EQ(tl.vframes(), 0);
}

// The disk fills at the second sound chunk: nothing more goes to any file,
// so picture and sound end together, and the counters (the WAV header's
// length, the status's size) hold only what went in.
TEST_F(Timeline, AFailedWriteEndsEveryFileAndTheCountsKeepWhatWentIn) {
  // The writes k, "abcd", "mm" and "p" use up the four good writes, so "efgh" is the first one
  // refused.
  out.goodWrites = 4;
  tl.process(Video("k", true, kStart));
  tl.process(Audio("abcd", kStart + 1000));
  tl.process(Mic("mm", kStart + 1500));
  tl.process(Video("p", false, kStart + 2000));
  EXPECT_FALSE(tl.writeError());
  tl.process(Audio("efgh", kStart + 3000));
  EXPECT_EQ(tl.writeError().Message(), "disk full");
  // After the error, items, markers and finish() are still accepted, but no write is attempted.
  tl.process(Video("q", false, kStart + 4000));
  tl.process(Mic("nn", kStart + 4500));
  Pause(kStart + 5000);
  tl.process(Video("held", false, kStart + 6000));
  Resume(kStart + 7000);
  tl.finish();

  EXPECT_EQ(out.failedWrites, 1);  // nothing was tried after the failure
  ASSERT_EQ(out.frames.size(), 2u);
  EXPECT_EQ(out.frames[1].data, "p");
  EXPECT_EQ(out.audio, "abcd");
  EXPECT_EQ(tl.vframes(), 2);
  EXPECT_EQ(tl.pcm(), 4);
  EXPECT_EQ(tl.deviceSound(), 4);
  EXPECT_EQ(tl.micPCM(), 2);
  // Only the bytes that went in are counted: "k" 1, "abcd" 4, "mm" 2 and "p" 1.
  EXPECT_EQ(shared.bytes.load(), 1 + 4 + 2 + 1);
}

// Uses the microphone off and tiny caps: 10 bytes of held frames and 6 bytes of held sound.
class SmallLimits : public Timeline {
 protected:
  SmallLimits() : Timeline(false, Limits()) {}
  static app::recLimits Limits() {
    app::recLimits l;
    l.pendMaxBytes = 10;
    l.heldAudioMaxBytes = 6;
    return l;
  }
};

TEST_F(SmallLimits, HeldSoundAndHeldFramesAreBounded) {
  // 4 + 4 + 2 = 10 bytes is over the 6-byte cap, so the oldest chunk "aaaa" goes and "bbbbcc"
  // remains.
  tl.process(Audio("aaaa", kStart + 1));
  tl.process(Audio("bbbb", kStart + 2));
  tl.process(Audio("cc", kStart + 3));
  tl.finish();  // no key frame: what is held is written
  EXPECT_EQ(out.audio, "bbbbcc");

  app::recShared shared2;
  FakeOutput out2;
  app::recTimeline tl2(kStart, false, shared2, out2, Limits());
  tl2.process(Video("k", true, kStart));
  tl2.process(Marker(recItem::kPause, kStart + 10));
  tl2.process(Video("123456", false, kStart + 20));
  // 6 + 6 = 12 bytes is over the 10-byte cap, so the whole held list is emptied and needKey is
  // set. "late" and "still" are dropped until "k2".
  tl2.process(Video("7890ab", false, kStart + 30));  // past 10 bytes: dropped, wait for a key frame
  tl2.process(Video("late", false, kStart + 40));
  EXPECT_EQ(tl2.pending(), 0u);
  EXPECT_TRUE(tl2.needKey());
  tl2.process(Marker(recItem::kResume, kStart + 50));
  tl2.process(Video("still", false, kStart + 60));
  tl2.process(Video("k2", true, kStart + 70));
  ASSERT_EQ(out2.frames.size(), 2u);
  EXPECT_EQ(out2.frames[1].data, "k2");
}

TEST(RecLimits, Defaults) {
  app::recLimits l;
  // The held-sound default, 60 × 192000 bytes, is 60 seconds at the 48 samples per ms × 4 bytes
  // used above.
  EXPECT_EQ(l.queueItems, 8192u);
  EXPECT_EQ(l.pendMaxBytes, 209715200);
  EXPECT_EQ(l.heldAudioMaxBytes, 60 * 192000);
  EXPECT_EQ(l.micQueueMaxBytes, 16 * 1024 * 1024);
}

}  // namespace
