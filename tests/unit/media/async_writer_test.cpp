// The queued writers and the relay's network target: drop and blocking
// modes, failing and hanging targets, close, and a peer that stops reading.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "app/media/async_writer.h"
#include "app/common/ffmpeg_locate.h"
#include "app/media/obs_relay.h"
#include "app/media/stats_loop.h"
#include "platform/child_process.h"
#include "support/media_recording.h"
#include "support/proc_counts.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

util::Bytes Chunk(uint8_t id, size_t size = 1) { return util::Bytes(std::vector<uint8_t>(size, id)); }

// A target that records its chunks; it can be held shut (every write waits
// until it is opened or closed) and can fail from a given chunk on.
class TestTarget : public app::WriterTarget {
 public:
  util::Error Write(const util::Bytes& chunk) override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_ || closed_; });
    if (failFrom_ && static_cast<int>(chunks_.size()) + 1 >= failFrom_) {
      ++failedWrites_;
      return util::Error("disk full");
    }
    chunks_.push_back(chunk[0]);
    return {};
  }
  void Close() override {
    std::lock_guard lock(mu_);
    ++closeCount_;
    closed_ = true;
    cv_.notify_all();
  }

  void Hold() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void FailFrom(int n) { failFrom_ = n; }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testsupport::kWaitLimit, [&] { return entered_ >= n; });
  }
  std::vector<uint8_t> chunks() {
    std::lock_guard lock(mu_);
    return chunks_;
  }
  int failedWrites() {
    std::lock_guard lock(mu_);
    return failedWrites_;
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  bool open() {
    std::lock_guard lock(mu_);
    return open_;
  }
  int closeCount() {
    std::lock_guard lock(mu_);
    return closeCount_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true, closed_ = false;
  int entered_ = 0, failFrom_ = 0, failedWrites_ = 0, closeCount_ = 0;
  std::vector<uint8_t> chunks_;
};

app::WriterTimings Fast() {
  app::WriterTimings t;
  t.closeWait = 300ms;
  t.stallWait = std::chrono::hours(1);  // a held target is only slow, unless a test says otherwise
  t.netRetry = 300ms;
  t.netConnect = 200ms;
  t.netWriteDeadline = 200ms;
  return t;
}

using testsupport::WaitUntil;

TEST(AsyncWriter, DropModeLosesChunksWhileTheTargetIsBusy) {
  testsupport::LogCapture log;
  auto target = std::make_shared<TestTarget>();
  target->Hold();
  app::asyncWriter w("video-live", target, 4, true, Fast());
  w.Write(Chunk(1));
  ASSERT_TRUE(target->WaitEntered(1));  // the thread holds chunk 1
  auto start = Clock::now();
  for (uint8_t id = 2; id <= 8; ++id) w.Write(Chunk(id));  // 2..5 fit the queue, 6..8 do not
  EXPECT_LT(Clock::now() - start, testsupport::kWaitLimit);  // a blocked producer would wait for ever here
  EXPECT_EQ(log.Count("video-live: dropping data (consumer too slow)"), 3u);
  target->Open();
  w.Close();
  EXPECT_EQ(target->chunks(), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(target->closed());
}

TEST(AsyncWriter, BlockingModeWaitsForRoomAndLosesNothing) {
  auto target = std::make_shared<TestTarget>();
  target->Hold();
  app::asyncWriter w("video-file", target, 4, false, Fast());
  w.Write(Chunk(1));
  ASSERT_TRUE(target->WaitEntered(1));
  for (uint8_t id = 2; id <= 5; ++id) w.Write(Chunk(id));
  std::atomic<bool> writing{false};
  auto sixth = std::async(std::launch::async, [&] {
    writing = true;
    w.Write(Chunk(6));
    return target->open();  // room came only with the target taking chunks again
  });
  ASSERT_TRUE(WaitUntil([&] { return writing.load(); }));
  target->Open();
  ASSERT_EQ(sixth.wait_for(testsupport::kWaitLimit), std::future_status::ready);
  EXPECT_TRUE(sixth.get()) << "the producer did not wait for room";
  w.Close();
  EXPECT_EQ(target->chunks(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(w.lost(), 0);
}

// A file that takes nothing (a FIFO that nobody reads) must not hold up the
// capture: once its target has taken nothing for stallWait, what finds the
// queue full is dropped and counted, and the producer never waits again.
TEST(AsyncWriter, BlockingModeStopsWaitingForATargetThatTakesNothing) {
  testsupport::LogCapture log;
  auto target = std::make_shared<TestTarget>();
  target->Hold();
  app::WriterTimings t = Fast();
  t.stallWait = 50ms;
  app::asyncWriter w("video-file", target, 4, false, t);
  w.Write(Chunk(1));
  ASSERT_TRUE(target->WaitEntered(1));
  for (uint8_t id = 2; id <= 7; ++id) w.Write(Chunk(id));  // 2..5 fit the queue; 6 waits, then 6 and 7 are lost
  EXPECT_EQ(w.lost(), 2);
  EXPECT_EQ(log.Count("video-file: nothing was taken for 0.05 s; what finds the queue full is dropped from now on"), 1u);
  target->Open();
  ASSERT_TRUE(WaitUntil([&] { return target->chunks().size() == 5; }));
  w.Write(Chunk(8));  // there is room again
  w.Close();
  EXPECT_TRUE(w.delivered());
  EXPECT_EQ(target->chunks(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 8}));
  EXPECT_EQ(w.lost(), 2);
}

TEST(AsyncWriter, FirstWriteErrorIsLoggedOnceAndTheRestIsDrained) {
  testsupport::LogCapture log;
  auto target = std::make_shared<TestTarget>();
  target->FailFrom(3);
  app::asyncWriter w("audio-file", target, 8, false);
  for (uint8_t id = 1; id <= 20; ++id) w.Write(Chunk(id));  // never blocks on the dead target
  w.Close();
  EXPECT_TRUE(w.finished());  // the thread drained the queue within the close's wait
  EXPECT_EQ(target->chunks(), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(target->failedWrites(), 1);
  EXPECT_EQ(log.Count("audio-file write error: disk full"), 1u);
  EXPECT_TRUE(target->closed());
}

TEST(AsyncWriter, CloseGivesUpOnAHangingTargetAndClosesIt) {
  auto target = std::make_shared<TestTarget>();
  target->Hold();
  auto w = app::newAsyncWriter("audio-live", target, 64, true, Fast());
  w->Write(Chunk(1));
  w->Write(Chunk(2));
  ASSERT_TRUE(target->WaitEntered(1));
  auto start = Clock::now();
  w->Close();
  auto took = Clock::now() - start;
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, testsupport::kWaitLimit);  // not for ever
  EXPECT_TRUE(target->closed());  // its close released the blocked write
  EXPECT_TRUE(WaitUntil([&] { return w->finished(); }));
  w->Close();  // the second close does nothing
  EXPECT_EQ(target->closeCount(), 1);
}

TEST(AsyncWriter, TimingDefaults) {
  app::WriterTimings t;
  EXPECT_EQ(t.closeWait, 3000ms);
  EXPECT_EQ(t.stallWait, 10000ms);
  EXPECT_EQ(t.statsPeriod, 5000ms);
  EXPECT_EQ(t.netRetry, 300ms);
  EXPECT_EQ(t.netConnect, 200ms);
  EXPECT_EQ(t.netWriteDeadline, 1000ms);
}

// A port with nothing listening on it (taken, then given back).
int FreePort() {
  auto l = platform::Listener::Listen("127.0.0.1", 0);
  return l.value.Port();
}

TEST(NetWriter, ConnectsLazilyAtMostEveryRetryPeriod) {
  // Within the period after a refused try, a write does not try again, though
  // something listens by then: a connection would stay open after the write.
  {
    int port = FreePort();
    app::WriterTimings t = Fast();
    t.netRetry = std::chrono::hours(1);
    app::netWriter w("127.0.0.1:" + std::to_string(port), t);
    EXPECT_TRUE(w.Write(Chunk(1, 10)).ok());  // refused: dropped, no error
    auto listener = platform::Listener::Listen("127.0.0.1", port);
    ASSERT_TRUE(listener.err.ok());
    const size_t descriptors = testsupport::OpenDescriptors();
    EXPECT_TRUE(w.Write(Chunk(2, 10)).ok());
    EXPECT_EQ(testsupport::OpenDescriptors(), descriptors) << "connected within the retry period";
    w.Close();
  }
  // Once the period has passed, the next write connects, and its chunk is the
  // first to arrive.
  int port = FreePort();
  app::WriterTimings t = Fast();
  t.netRetry = 0ms;
  app::netWriter w("127.0.0.1:" + std::to_string(port), t);
  EXPECT_TRUE(w.Write(Chunk(1, 10)).ok());
  auto listener = platform::Listener::Listen("127.0.0.1", port);
  ASSERT_TRUE(listener.err.ok());
  EXPECT_TRUE(w.Write(Chunk(2, 10)).ok());
  auto peer = listener.value.Accept();
  ASSERT_TRUE(peer.err.ok());
  uint8_t buf[64];
  auto got = peer.value.Receive(buf, sizeof buf, Clock::now() + testsupport::kWaitLimit);
  ASSERT_TRUE(got.err.ok());
  ASSERT_EQ(got.value, 10u);
  EXPECT_EQ(buf[0], 2);
  w.Close();
  EXPECT_EQ(peer.value.Receive(buf, sizeof buf, Clock::now() + testsupport::kWaitLimit).value, 0u);  // closed on Close
}

TEST(NetWriter, WriteToAStalledPeerEndsAtItsDeadline) {
  auto listener = platform::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener.err.ok());
  app::netWriter w("127.0.0.1:" + std::to_string(listener.value.Port()), Fast());
  EXPECT_TRUE(w.Write(Chunk(1, 10)).ok());
  auto peer = listener.value.Accept();  // never read from
  auto big = Chunk(2, 32 << 20);  // more than the socket buffers take
  auto start = Clock::now();
  EXPECT_TRUE(w.Write(big).ok());
  auto took = Clock::now() - start;
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, testsupport::kWaitLimit);  // without the deadline it would wait for ever
  w.Close();
}

TEST(NetWriter, StalledPeerNeitherBlocksTheProducerNorHangsTheClose) {
  auto listener = platform::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener.err.ok());
  app::WriterTimings t = Fast();
  t.netWriteDeadline = std::chrono::hours(1);  // only the close can end a stuck write here
  auto target = std::make_shared<app::netWriter>("127.0.0.1:" + std::to_string(listener.value.Port()), t);
  auto w = app::newAsyncWriter("obs-video", target, 256, true, t);
  w->Write(Chunk(0, 10));
  auto peer = listener.value.Accept();  // never read from
  ASSERT_TRUE(peer.err.ok());
  auto big = Chunk(1, 1 << 20);
  for (int i = 1; i < 64; ++i) w->Write(big);  // more than the socket buffers take
  auto closeStart = Clock::now();
  w->Close();
  auto took = Clock::now() - closeStart;
  EXPECT_GE(took, 290ms);  // the writer thread was stuck: Close waited its full time
  EXPECT_LT(took, testsupport::kWaitLimit);  // not the hour of the stuck write
  EXPECT_TRUE(WaitUntil([&] { return w->finished(); }));  // the shut-down socket released it
}

TEST(FindFFmpeg, PrefersTheProgramFolderOverTheSearchPath) {
  testsupport::TempDir dir;
  ASSERT_NE(platform::LookPath("ffmpeg"), "");  // another copy is on the search path
  EXPECT_EQ(app::findFFmpeg(dir.str()), platform::LookPath("ffmpeg"));
  testsupport::WriteFile(dir / "ffmpeg", "");
  EXPECT_EQ(app::findFFmpeg(dir.str()), (dir / "ffmpeg").string());
}

TEST(Stats, ReportsRatesOnceAnythingWasCounted) {
  app::statsReport r;
  EXPECT_FALSE(r.next(0, 0, 5));
  EXPECT_EQ(r.next(300, 5 * 192000, 5), "streaming: 60.0 fps video, 188 kB/s audio");
  EXPECT_EQ(r.next(300, 5 * 192000, 5), "streaming: 0.0 fps video, 0 kB/s audio");  // nothing new
  EXPECT_EQ(r.next(301, 5 * 192000, 5), "streaming: 0.2 fps video, 0 kB/s audio");
}

TEST(Stats, LoopLogsTheSinkCountersEveryPeriod) {
  testsupport::LogCapture log;
  app::avSink sink;
  screencapture::StopChannel stop(screencapture::kStopChannelCapacity);
  app::WriterTimings t;
  t.statsPeriod = 50ms;
  // That periods with nothing counted log nothing is the report's rule, tested above.
  for (int i = 0; i < 5; ++i) sink.CountFrame();
  std::thread loop([&] { app::statsLoop(sink, t, &stop); });
  EXPECT_TRUE(WaitUntil([&] { return log.Count("streaming: 0.0 fps video, 0 kB/s audio") >= 1; }));
  EXPECT_EQ(log.Count("streaming: 100.0 fps video, 0 kB/s audio"), 1u);
  stop.TrySend({});
  loop.join();
}

}  // namespace
