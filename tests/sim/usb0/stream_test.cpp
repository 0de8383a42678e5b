// The reader's framing and error counting, the watchdog's verdicts and the
// writer, on a claimed virtual iPhone with a receiver that records packets.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "lu0/lu0.h"
#include "screencapture/libusb0_stream.h"
#include "screencapture/lu0_writer.h"
#include "screencapture/packet/host_packets.h"
#include "usb0_helpers.h"

namespace {

using namespace usb0test;
using screencapture::StreamOutcome;

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_ = fakeusb0::Reset();
    dev_->SetCaptureMode(true);
    ASSERT_FALSE(lu0::Load());
  }
  void TearDown() override { screencapture::WaitLibusb0Threads(); }

  // Opens and claims the capture interface; the peer starts then.
  std::shared_ptr<const lu0::Handle> Claim() {
    auto bus = lu0::LockBus();
    auto devs = lu0::Rescan();
    EXPECT_EQ(devs.size(), 1u);
    auto [h, err] = lu0::Open(devs.at(0));
    EXPECT_FALSE(err) << err.Message();
    EXPECT_FALSE(h.ClaimInterface(fakeusb0::kCaptureInterface));
    return std::make_shared<const lu0::Handle>(std::move(h));
  }

  std::shared_ptr<ScriptedPeer> Peer(std::vector<uint8_t> onStart, std::vector<uint8_t> perWrite = {}) {
    auto p = std::make_shared<ScriptedPeer>(dev_, std::move(onStart), std::move(perWrite));
    dev_->SetPeer(p);
    return p;
  }

  // Runs the stream on its own thread: the test sends stop messages meanwhile.
  std::future<StreamOutcome> Start(std::shared_ptr<screencapture::UsbDataReceiver> receiver, bool enabled = false) {
    auto handle = Claim();
    auto writer = std::make_shared<screencapture::lu0Writer>(handle, fakeusb0::kCaptureEpOut, timings_.writeTimeout);
    screencapture::StreamSetup setup{.handle = handle,
                                     .epIn = fakeusb0::kCaptureEpIn,
                                     .writer = writer,
                                     .receiver = std::move(receiver),
                                     .enabledThisAttempt = enabled,
                                     .timings = timings_,
                                     .afterWatchdogTick = [this] { ++watchdogTicks_; }};
    return std::async(std::launch::async, [this, setup] { return screencapture::RunLibusb0Stream(setup, stop_); });
  }
  // Some watchdog ticks have let the stream go on since the call: the one
  // under way may have begun before it, the next one did not.
  bool TicksPass() {
    const int64_t before = watchdogTicks_;
    return testsupport::WaitUntil([&] { return watchdogTicks_ >= before + 2; });
  }

  // A fresh device that streams: its first eight packets have arrived.
  std::future<StreamOutcome> StartStreaming(const std::shared_ptr<RecordingReceiver>& receiver) {
    dev_ = fakeusb0::Reset();
    dev_->SetCaptureMode(true);
    Peer(Streaming());
    auto f = Start(receiver);
    EXPECT_TRUE(receiver->WaitBodies(8));
    return f;
  }

  StreamOutcome Stop(std::future<StreamOutcome>& f) {
    stop_.TrySend({});
    return f.get();
  }

  static std::vector<uint8_t> Streaming() {
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 8; ++i) frames.push_back(Frame("asyn", "feed", 32));
    return Join(frames);
  }

  std::shared_ptr<fakeusb0::Device> dev_;
  screencapture::Libusb0Timings timings_ = FastTimings();
  screencapture::StopChannel stop_{screencapture::kStopChannelCapacity};
  std::atomic<int64_t> watchdogTicks_{0};
  testsupport::LogCapture log_;
};

// A device whose writes and start, when gated, return only once the host has
// taken in `packets` packets: the watchdog, which writes the PINGs and starts
// a device that waits for the wake-up request, then sees them counted.
class GatedPeer : public ScriptedPeer {
 public:
  GatedPeer(std::weak_ptr<fakeusb0::Device> dev, std::vector<uint8_t> onStart, RecordingReceiver& host, size_t packets,
            bool gateStart)
      : ScriptedPeer(std::move(dev), std::move(onStart)), host_(host), packets_(packets), gateStart_(gateStart) {}
  void Start() override {
    ScriptedPeer::Start();
    if (gateStart_) Gate();
  }
  void HostWrote(std::span<const uint8_t> data) override {
    Gate();
    ScriptedPeer::HostWrote(data);
  }

 private:
  void Gate() { EXPECT_TRUE(host_.WaitBodies(packets_)); }
  RecordingReceiver& host_;
  const size_t packets_;
  const bool gateStart_;
};

TEST_F(StreamTest, PacketsSplitOrJoinedAcrossReadsAreDeliveredWhole) {
  std::vector<std::vector<uint8_t>> frames = {Frame("sync", "cwpa", 20), Frame("ping"), Frame("asyn", "feed", 300),
                                              Frame("asyn", "eat!", 5000)};
  for (size_t chunk : {size_t{0}, size_t{7}, size_t{1}}) {
    SCOPED_TRACE(chunk);
    dev_ = fakeusb0::Reset();
    dev_->SetCaptureMode(true);
    dev_->SetMaxReadChunk(chunk);
    Peer(Join(frames));
    auto receiver = std::make_shared<RecordingReceiver>();
    auto f = Start(receiver);
    ASSERT_TRUE(receiver->WaitBodies(frames.size()));
    EXPECT_EQ(Stop(f), StreamOutcome::Stopped);
    auto bodies = receiver->Bodies();
    ASSERT_EQ(bodies.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(bodies[i].ToVector(), std::vector<uint8_t>(frames[i].begin() + 4, frames[i].end()));
    }
    screencapture::WaitLibusb0Threads();  // the orderly stop may outlive the stream
    EXPECT_EQ(receiver->CloseSessions(), 1);
  }
  EXPECT_TRUE(Has(log_, "<- packet #1: sync len=40 sub=cwpa\n"));
  EXPECT_TRUE(Has(log_, "<- packet #2: ping len=8\n"));
  EXPECT_TRUE(Has(log_, "USB ready (libusb-0.1). Waiting for the device...\n"));
}

TEST_F(StreamTest, BadLengthsDropEverythingPending) {
  auto receiver = std::make_shared<RecordingReceiver>();
  Peer(Streaming());
  auto f = Start(receiver);
  ASSERT_TRUE(receiver->WaitBodies(8));
  struct Case {
    uint32_t length;
    bool dropped;
  };
  size_t want = 8;  // bodies expected so far
  for (const Case& c : std::vector<Case>{{7, true}, {0x4000001, true}, {8, false}}) {
    SCOPED_TRACE(c.length);
    std::vector<uint8_t> head = {static_cast<uint8_t>(c.length), static_cast<uint8_t>(c.length >> 8),
                                 static_cast<uint8_t>(c.length >> 16), static_cast<uint8_t>(c.length >> 24),
                                 'g', 'n', 'i', 'p'};
    // The good frame after the bad length arrives in the same read and goes with it.
    auto good = Frame("asyn", "feed", 1);
    head.insert(head.end(), good.begin(), good.end());
    dev_->PushIn(head);
    if (c.dropped) {
      std::string line = "bad packet length " + std::to_string(c.length) + ", resyncing";
      EXPECT_TRUE(WaitForLog(log_, line));
    } else {
      want += 2;
      ASSERT_TRUE(receiver->WaitBodies(want));
    }
    // The stream is followed again from the next read on.
    dev_->PushIn(Frame("asyn", "tbas", 2));
    ASSERT_TRUE(receiver->WaitBodies(++want));
    EXPECT_EQ(receiver->Bodies().back().size(), 18u);
  }
  EXPECT_EQ(Stop(f), StreamOutcome::Stopped);
  EXPECT_EQ(receiver->Bodies().size(), want);
}

TEST_F(StreamTest, ReadErrorsInARow) {
  struct Case {
    std::string name;
    std::vector<int> results;
    bool lost;
    size_t clearHalts;
  };
  std::vector<int> nineteen(19, fakeusb0::kEIO);
  std::vector<int> tenTimeoutTen(10, fakeusb0::kEIO);
  tenTimeoutTen.push_back(0);
  tenTimeoutTen.push_back(fakeusb0::kETIMEDOUT);
  tenTimeoutTen.insert(tenTimeoutTen.end(), 10, fakeusb0::kEIO);
  for (const Case& c : std::vector<Case>{
           {"19 then data", nineteen, false, 19},
           // Empty reads and time-outs neither count nor reset the run.
           {"10, empty, time-out, 10", tenTimeoutTen, true, 19},
       }) {
    SCOPED_TRACE(c.name);
    dev_ = fakeusb0::Reset();
    dev_->SetCaptureMode(true);
    Peer(Streaming());
    auto receiver = std::make_shared<RecordingReceiver>();
    auto f = Start(receiver);
    ASSERT_TRUE(receiver->WaitBodies(8));
    dev_->QueueReadResults(c.results);
    dev_->PushIn(Frame("asyn", "feed", 4));
    if (c.lost) {
      EXPECT_EQ(f.get(), StreamOutcome::Lost);
      EXPECT_TRUE(Has(log_, "stream lost: 20 read errors in a row (unplugged?)"));
    } else {
      ASSERT_TRUE(receiver->WaitBodies(9));
      // A new run starts from zero after the data.
      dev_->QueueReadResults(c.results);
      dev_->PushIn(Frame("asyn", "feed", 4));
      ASSERT_TRUE(receiver->WaitBodies(10));
      EXPECT_EQ(Stop(f), StreamOutcome::Stopped);
    }
    size_t halts = 0;
    for (auto& call : CallsOf("usb_clear_halt")) halts += call.args[0] == fakeusb0::kCaptureEpIn;
    EXPECT_EQ(halts, c.lost ? c.clearHalts : 2 * c.clearHalts);
    screencapture::WaitLibusb0Threads();
  }
  EXPECT_EQ(log_.Count("bulk read error -5 (error reading from bulk endpoint: Input/output error), clearing halt"),
            3 * 3);
}

TEST_F(StreamTest, StalledInEndpointIsClearedAndReadingGoesOn) {
  Peer(Streaming());
  auto receiver = std::make_shared<RecordingReceiver>();
  auto f = Start(receiver);
  ASSERT_TRUE(receiver->WaitBodies(8));
  dev_->StallIn();
  dev_->PushIn(Frame("asyn", "feed", 4));
  ASSERT_TRUE(receiver->WaitBodies(9));
  EXPECT_EQ(Stop(f), StreamOutcome::Stopped);
  EXPECT_EQ(log_.Count("bulk read error -32 (error reading from bulk endpoint: Broken pipe), clearing halt"), 1);
  ASSERT_EQ(CallsOf("usb_clear_halt").size(), 1u);
  EXPECT_EQ(CallsOf("usb_clear_halt")[0].args[0], fakeusb0::kCaptureEpIn);
}

TEST_F(StreamTest, UnplugEndsTheStreamAsLost) {
  Peer(Streaming());
  auto receiver = std::make_shared<RecordingReceiver>();
  auto f = Start(receiver);
  ASSERT_TRUE(receiver->WaitBodies(8));
  dev_->Unplug();
  EXPECT_EQ(f.get(), StreamOutcome::Lost);
  EXPECT_TRUE(Has(log_, "bulk read error -19 (No such device), clearing halt"));
}

TEST_F(StreamTest, StreamingDeviceThatStopsSending) {
  // Status probes from a short idle on; lost after one only in the last case.
  const auto watchdog = WatchdogTimings();
  timings_.probeAfterIdle = watchdog.probeAfterIdle;
  {
    SCOPED_TRACE("frozen: the status probe fails");
    auto receiver = std::make_shared<RecordingReceiver>();
    auto f = StartStreaming(receiver);
    dev_->Freeze();
    EXPECT_EQ(f.get(), StreamOutcome::Lost);
    // The library's error text is one for the process: the reader's time-out
    // on the frozen device may have set it just before it was read.
    const std::string lost = "stream lost: device does not answer (unplugged?): control 80/00: -110 ";
    const std::string text = log_.Text();
    const size_t at = text.find(lost);
    ASSERT_NE(at, std::string::npos) << text;
    const std::string why = text.substr(at + lost.size(), text.find('\n', at) - at - lost.size());
    EXPECT_TRUE(why == "Connection timed out" || why == "error reading from bulk endpoint: Connection timed out")
        << why;
    auto probes = Controls(0x80, 0x00);
    ASSERT_FALSE(probes.empty());
    EXPECT_EQ(probes[0].length, 2);
    EXPECT_EQ(probes[0].args[4], timings_.statusProbeTimeout.count());
  }
  screencapture::WaitLibusb0Threads();
  {
    SCOPED_TRACE("mute: answers the probes, and the stream goes on");
    auto receiver = std::make_shared<RecordingReceiver>();
    auto f = StartStreaming(receiver);
    EXPECT_TRUE(testsupport::WaitUntil([] { return Controls(0x80, 0x00).size() >= 2; }));
    EXPECT_EQ(Stop(f), StreamOutcome::Stopped);
  }
  screencapture::WaitLibusb0Threads();
  {
    SCOPED_TRACE("mute: lost once the idle limit has passed");
    timings_.lostAfterIdle = watchdog.lostAfterIdle;
    auto receiver = std::make_shared<RecordingReceiver>();
    auto began = std::chrono::steady_clock::now();
    auto f = StartStreaming(receiver);
    EXPECT_EQ(f.get(), StreamOutcome::Lost);
    EXPECT_GE(std::chrono::steady_clock::now() - began, timings_.lostAfterIdle);
    EXPECT_TRUE(Has(log_, "stream lost: no data for 25 s"));
  }
}

// PINGs go out while nothing arrives; the verdict comes at the first tick
// after the third PING for a device that sent nothing, or 1-2 packets while
// writes fail. A device that sent a few packets and then nothing gets five
// PINGs and no verdict: the attempt goes on until it is stopped. Most devices
// speak only after the wake-up request, so the first PING finds nothing; the
// watchdog is held in that request, and in each PING it writes, until the
// host has taken in what the device sent.
TEST_F(StreamTest, SilentDeviceVerdicts) {
  struct Case {
    int packets;
    bool writesFail;
    bool afterWakeUp;  // else it speaks as soon as it is claimed
    bool silent;
    int pings;
  };
  timings_ = WatchdogTimings();
  for (const Case& c : std::vector<Case>{{0, false, false, true, 3},
                                         {2, true, true, true, 3},
                                         {1, false, true, false, 5},
                                         {2, false, true, false, 5},
                                         {4, false, false, false, 5},
                                         {6, false, true, false, 5}}) {
    SCOPED_TRACE(testing::Message() << c.packets << " packets, writes fail: " << c.writesFail
                                    << ", after the wake-up: " << c.afterWakeUp);
    testsupport::LogCapture log;
    dev_ = fakeusb0::Reset();
    dev_->SetCaptureMode(true);
    if (c.afterWakeUp) dev_->SetWake(fakeusb0::Wake::AfterWakeUpRequest);
    if (c.writesFail) dev_->FailWrites(-1, fakeusb0::kEIO);
    std::vector<std::vector<uint8_t>> frames(c.packets, Frame("sync", "cwpa", 4));
    auto receiver = std::make_shared<RecordingReceiver>();
    auto peer = std::make_shared<GatedPeer>(dev_, Join(frames), *receiver, frames.size(), c.afterWakeUp);
    dev_->SetPeer(peer);
    auto f = Start(receiver, true);
    if (c.silent) {
      EXPECT_EQ(f.get(), StreamOutcome::Silent);
    } else {
      // No verdict and no sixth PING at ticks long enough after the fifth
      // (once its tick has ended) to send another.
      ASSERT_TRUE(WaitForLog(log, "sending PING #5\n"));
      EXPECT_TRUE(TicksPass());
      std::this_thread::sleep_for(timings_.pingAfterIdle);
      EXPECT_TRUE(TicksPass());
      EXPECT_EQ(Stop(f), StreamOutcome::Stopped);
    }
    EXPECT_EQ(log.Count(" packets), sending PING #"), c.pings);
    EXPECT_TRUE(Has(log, "sending PING #" + std::to_string(c.pings) + "\n"));
    EXPECT_EQ(receiver->Bodies().size(), static_cast<size_t>(c.packets));
    if (!c.writesFail) {
      EXPECT_EQ(peer->Writes().size(), static_cast<size_t>(c.pings));
      EXPECT_EQ(peer->Writes().at(0), screencapture::packet::NewPingPacketAsBytes());
    }
    // The wake-up request goes out once, and only when nothing had arrived by
    // the first PING: a device that speaks when claimed may have been read by
    // then, or not.
    const bool nothingByFirstPing = Has(log, "(0 packets), sending PING #1\n");
    if (c.packets == 0 || c.afterWakeUp) {
      EXPECT_TRUE(nothingByFirstPing);
    }
    EXPECT_EQ(Controls(0x40, 0x40).size(), nothingByFirstPing ? 1u : 0u);
    screencapture::WaitLibusb0Threads();
  }
}

TEST_F(StreamTest, WakeUpRequestOnlyAfterThisAttemptEnabledTheDevice) {
  timings_ = WatchdogTimings();
  dev_->SetWake(fakeusb0::Wake::AfterWakeUpRequest);
  Peer(Streaming());
  {
    auto receiver = std::make_shared<RecordingReceiver>();
    auto f = Start(receiver, false);
    EXPECT_EQ(f.get(), StreamOutcome::Silent);
    EXPECT_TRUE(Controls(0x40, 0x40).empty());
  }
  screencapture::WaitLibusb0Threads();
  dev_ = fakeusb0::Reset();
  dev_->SetCaptureMode(true);
  dev_->SetWake(fakeusb0::Wake::AfterWakeUpRequest);
  auto receiver = std::make_shared<RecordingReceiver>();
  dev_->SetPeer(std::make_shared<GatedPeer>(dev_, Streaming(), *receiver, 8, true));
  auto f = Start(receiver, true);
  ASSERT_TRUE(receiver->WaitBodies(8));
  auto wake = Controls(0x40, 0x40);
  ASSERT_EQ(wake.size(), 1u);
  EXPECT_EQ(wake[0].args, (std::vector<int>{0x40, 0x40, 0x6400, 0x6400, 20}));
  EXPECT_TRUE(wake[0].nullData);
  // The device starts talking inside the request, before the line is written.
  EXPECT_TRUE(WaitForLog(log_, "no PING after 1s: sent vendor 0x40/0x40 (0x6400): err=<nil>"));
  EXPECT_EQ(Stop(f), StreamOutcome::Stopped);
}

// A consumer that holds up whatever thread calls it until the test lets it go.
class HeldReceiver : public RecordingReceiver {
 public:
  void ReceiveData(util::Bytes body) override {
    RecordingReceiver::ReceiveData(std::move(body));
    Hold();
  }
  void CloseSession() override {
    Hold();
    RecordingReceiver::CloseSession();
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void Hold() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// A reader held up in the consumer outlives the attempt; what it uses stays
// alive until it is done. The stop is bounded by its two waits, not by the
// consumer, which is let go only once the stop has returned.
TEST_F(StreamTest, ThreadsThatOutliveTheAttemptKeepWhatTheyUse) {
  Peer(Join({Frame("asyn", "feed", 4), Frame("asyn", "feed", 4)}));
  auto receiver = std::make_shared<HeldReceiver>();
  std::weak_ptr<HeldReceiver> watch = receiver;
  auto f = Start(receiver);
  receiver.reset();
  ASSERT_TRUE(watch.lock()->WaitBodies(1));
  auto stopped = std::async(std::launch::async, [&] { return Stop(f); });
  EXPECT_EQ(stopped.wait_for(testsupport::kWaitLimit), std::future_status::ready) << "the stop waited for the consumer";
  EXPECT_FALSE(watch.expired());
  if (auto held = watch.lock()) held->Release();
  EXPECT_EQ(stopped.get(), StreamOutcome::Stopped);
  screencapture::WaitLibusb0Threads();
  EXPECT_TRUE(watch.expired());
}

TEST(Lu0Writer, ClearsTheHaltOnceThenCountsFailures) {
  auto dev = fakeusb0::Reset();
  dev->SetCaptureMode(true);
  ASSERT_FALSE(lu0::Load());
  testsupport::LogCapture log;
  auto bus = lu0::LockBus();
  auto [h, err] = lu0::Open(lu0::Rescan().at(0));
  bus.unlock();
  auto handle = std::make_shared<const lu0::Handle>(std::move(h));
  screencapture::lu0Writer w(handle, fakeusb0::kCaptureEpOut, std::chrono::milliseconds(50));
  const std::vector<uint8_t> frame = {16, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

  dev->StallOut();
  w.WriteDataToUsb(frame);
  EXPECT_EQ(w.fails(), 0);
  EXPECT_TRUE(Has(log, "usb write (16 bytes): bulk_write: -32 error writing to bulk endpoint: Broken pipe; cleared OUT endpoint, retrying"));
  ASSERT_EQ(CallsOf("usb_clear_halt").size(), 1u);
  EXPECT_EQ(CallsOf("usb_clear_halt")[0].args[0], fakeusb0::kCaptureEpOut);

  dev->StallOut();
  w.WriteDataToUsb(frame);
  w.WriteDataToUsb(frame);
  EXPECT_EQ(w.fails(), 2);
  EXPECT_EQ(CallsOf("usb_clear_halt").size(), 1u);
  EXPECT_EQ(log.Count("[ERROR] usb write (16 bytes): bulk_write: -32"), 2);
  auto writes = CallsOf("usb_bulk_write");
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes[0].args, (std::vector<int>{fakeusb0::kCaptureEpOut, 50}));
  EXPECT_EQ(writes[0].length, 16);
}

}  // namespace
