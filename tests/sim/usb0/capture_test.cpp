// Whole captures through RunLibusb0: the virtual iPhone is switched into
// capture mode, claimed, and speaks the protocol's device side, whose frames
// reach the consumer through the message processor.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "lu0/lu0.h"
#include "screencapture/errors.h"
#include "screencapture/session_libusb0.h"
#include "support/wait_until.h"
#include "sim/fakeusb0/device_side_peer.h"
#include "support/h264_clip.h"
#include "usb0_helpers.h"

namespace {

using namespace usb0test;
using screencapture::coremedia::CMSampleBuffer;

class RecordingConsumer : public screencapture::CmSampleBufConsumer {
 public:
  util::Error Consume(CMSampleBuffer buf) override {
    std::lock_guard lock(mu_);
    if (buf.MediaType == screencapture::coremedia::kMediaTypeVideo) {
      video_.push_back(buf.SampleData.ToVector());
    } else {
      audio_.push_back(buf.SampleData.ToVector());
    }
    cv_.notify_all();
    return {};
  }
  void Stop() override {}
  bool WaitFor(size_t videos, size_t audios, std::chrono::milliseconds d = testsupport::kWaitLimit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return video_.size() >= videos && audio_.size() >= audios; });
  }
  std::vector<std::vector<uint8_t>> Video() {
    std::lock_guard lock(mu_);
    return video_;
  }
  std::vector<std::vector<uint8_t>> Audio() {
    std::lock_guard lock(mu_);
    return audio_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> video_, audio_;
};

// The host's ASYN frame of this type among the bulk writes.
bool IsHostAsyn(const fakeusb0::Call& c, const std::string& type) {
  if (c.fn != "usb_bulk_write" || c.data.size() < 20) return false;
  std::string magic{char(c.data[7]), char(c.data[6]), char(c.data[5]), char(c.data[4])};
  std::string t{char(c.data[19]), char(c.data[18]), char(c.data[17]), char(c.data[16])};
  return magic == "asyn" && t == type;
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(lu0::Load());
    timings_.readTimeout = 500ms;
    // The orderly stop runs to its end: the processor's waits for the RELS
    // decide when it ends. The reader has been told to stop by then: a RELS
    // reaches the processor only through a read already under way.
    timings_.closeDoneWait = testsupport::kWaitLimit;
    timings_.releaseWait = 300ms;
  }
  // The device side answers step by step: room for its round trips.
  static constexpr std::chrono::milliseconds kPingAfterIdle{300};
  // The host's watchdog PINGs and starts the device with its wake-up request;
  // it goes on once the host has answered the device's first frame (a PING),
  // so the host has counted it before any verdict.
  void WakeUpStartsTheDevice(const std::shared_ptr<fakeusb0::Device>& dev, fakeusb0::DeviceSidePeer& peer) {
    timings_.pingAfterIdle = kPingAfterIdle;
    dev->SetWake(fakeusb0::Wake::AfterWakeUpRequest);
    peer.afterStart = [&peer] {
      EXPECT_TRUE(testsupport::WaitUntil([&] { return peer.Side().Count("ping") >= 1; }));
    };
  }
  void TearDown() override { screencapture::WaitLibusb0Threads(); }

  // The clip as the device sends it: its access units, each followed by a
  // piece of sound.
  sim::Script ClipScript(const testsupport::H264Clip& clip) {
    sim::Script s = Handshake();
    for (size_t i = 0; i < clip.accessUnitsAvcc.size(); ++i) {
      s.Feed(clip.accessUnitsAvcc[i], i == 0, i * 20, 600);
      s.Eat(Pcm(i), i * 1600);
    }
    return s.Skew();
  }
  // The device's opening requests, up to "go! ".
  static sim::Script Handshake() {
    sim::Script s;
    s.Ping().Cwpa().Afmt().Cvrp().Clok().Time().Og();
    return s;
  }
  static std::shared_ptr<fakeusb0::DeviceSidePeer> Attach(const std::shared_ptr<fakeusb0::Device>& dev,
                                                          const sim::Script& script,
                                                          sim::DeviceSide::Options options = {}) {
    auto peer = std::make_shared<fakeusb0::DeviceSidePeer>(dev, script, std::move(options));
    dev->SetPeer(peer);
    return peer;
  }
  static std::vector<uint8_t> Pcm(size_t i) { return std::vector<uint8_t>(6400, static_cast<uint8_t>(i + 1)); }

  std::future<util::Error> Run() {
    return std::async(std::launch::async,
                      [this] { return screencapture::RunLibusb0(consumer_, stop_, false, timings_); });
  }

  std::shared_ptr<RecordingConsumer> consumer_ = std::make_shared<RecordingConsumer>();
  std::shared_ptr<screencapture::StopChannel> stop_ =
      std::make_shared<screencapture::StopChannel>(screencapture::kStopChannelCapacity);
  screencapture::Libusb0Timings timings_ = FastTimings();
  testsupport::LogCapture log_;
};

TEST_F(CaptureTest, ClipReachesTheConsumerAndTheStopRunsInOrder) {
  const testsupport::H264Clip* clip = testsupport::MakeH264Clip({});
  ASSERT_NE(clip, nullptr);
  for (int rels : {2, 1, 0}) {
    SCOPED_TRACE(testing::Message() << rels << " RELS at the stop");
    testsupport::LogCapture log;
    auto dev = fakeusb0::Reset();
    sim::DeviceSide::Options options;
    options.avcC = clip->avcC;
    options.relsAtStop = rels;
    auto peer = Attach(dev, ClipScript(*clip), options);
    consumer_ = std::make_shared<RecordingConsumer>();

    auto f = Run();
    size_t n = clip->accessUnitsAvcc.size();
    ASSERT_TRUE(consumer_->WaitFor(n, n));
    ASSERT_TRUE(peer->Side().WaitDone(testsupport::kWaitLimit));
    stop_->TrySend({});
    EXPECT_FALSE(f.get());

    EXPECT_EQ(consumer_->Video(), clip->accessUnitsAvcc);
    auto audio = consumer_->Audio();
    ASSERT_EQ(audio.size(), n);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(audio[i], Pcm(i));

    // HPA0 and HPD0, then the release and the disable request.
    auto calls = fakeusb0::Calls();
    auto find = [&](auto pred) {
      auto it = std::find_if(calls.begin(), calls.end(), pred);
      return it == calls.end() ? -1 : static_cast<int>(it - calls.begin());
    };
    int hpa0 = find([](auto& c) { return IsHostAsyn(c, "hpa0"); });
    int hpd0 = find([](auto& c) { return IsHostAsyn(c, "hpd0"); });
    int release = find([](auto& c) { return c.fn == "usb_release_interface"; });
    int disable = find([](auto& c) {
      return c.fn == "usb_control_msg" && c.args[0] == 0x40 && c.args[1] == 0x52 && c.args[3] == 0;
    });
    ASSERT_TRUE(hpa0 >= 0 && hpa0 < hpd0 && hpd0 < release && release < disable)
        << hpa0 << " " << hpd0 << " " << release << " " << disable;
    // Short of two RELS the orderly stop, and so the release, waits the processor's time-out.
    if (rels < 2) {
      EXPECT_GE(calls[release].at - calls[hpd0].at, timings_.releaseWait - 10ms);
    }

    screencapture::WaitLibusb0Threads();
    EXPECT_TRUE(peer->Side().Problems().empty()) << ::testing::PrintToString(peer->Side().Problems());
    // A final HPD0 only after two RELS reached the processor, which the
    // stopped reader may deliver or not when the device sends both.
    const int hpd0s = peer->Side().Count("hpd0");
    if (rels < 2) {
      EXPECT_EQ(hpd0s, 1);
    } else {
      EXPECT_TRUE(hpd0s == 1 || hpd0s == 2) << hpd0s;
    }
    EXPECT_EQ(Has(log, "Timed out waiting for device closing"), hpd0s < 2);
    EXPECT_TRUE(Has(log, "restored normal USB mode (0x52/0): err=<nil>"));
  }
}

// A phone slow to begin: after its PING it is silent while the host PINGs
// it to the limit (5.5 s and more), then pauses again inside the handshake,
// after HPD1 and HPA1 went out. It is a live phone: the first attempt captures it.
TEST_F(CaptureTest, SlowHandshakeIsCapturedInTheFirstAttempt) {
  const testsupport::H264Clip* clip = testsupport::MakeH264Clip({});
  ASSERT_NE(clip, nullptr);
  auto dev = fakeusb0::Reset();
  sim::DeviceSide::Options options;
  options.avcC = clip->avcC;
  sim::Script script;
  script.Ping().AwaitPings(5).Cwpa().Pause(kPingAfterIdle * 12 / 10);
  script.Afmt().Cvrp().Clok().Time().Og();
  for (size_t i = 0; i < clip->accessUnitsAvcc.size(); ++i) script.Feed(clip->accessUnitsAvcc[i], i == 0, i * 20, 600);
  auto peer = Attach(dev, script, options);
  WakeUpStartsTheDevice(dev, *peer);

  auto f = Run();
  ASSERT_TRUE(consumer_->WaitFor(clip->accessUnitsAvcc.size(), 0));
  ASSERT_TRUE(peer->Side().WaitDone(testsupport::kWaitLimit));
  stop_->TrySend({});
  EXPECT_FALSE(f.get());
  EXPECT_EQ(consumer_->Video(), clip->accessUnitsAvcc);
  EXPECT_TRUE(Has(log_, "sending PING #5"));
  EXPECT_FALSE(Has(log_, "device silent; resetting and retrying"));
  EXPECT_EQ(CallsOf("usb_claim_interface").size(), 1u);
  screencapture::WaitLibusb0Threads();
  EXPECT_TRUE(peer->Side().Problems().empty()) << ::testing::PrintToString(peer->Side().Problems());
  EXPECT_EQ(peer->Side().Count("hpa0"), 1);
}

TEST_F(CaptureTest, UnknownPacketTypeEndsTheCaptureLikeAStop) {
  auto dev = fakeusb0::Reset();
  auto peer = Attach(dev, Handshake().UnknownAsyn());
  EXPECT_FALSE(Run().get());
  screencapture::WaitLibusb0Threads();  // the orderly stop may outlive the attempt
  EXPECT_TRUE(Has(log_, "received unknown async packet type"));
  EXPECT_TRUE(Has(log_, "Telling device to stop streaming.."));
  EXPECT_EQ(peer->Side().Count("hpa0"), 1);
}

TEST_F(CaptureTest, DeviceThatOnlyAnswersTheWakeUpRequest) {
  auto dev = fakeusb0::Reset();
  auto peer = Attach(dev, Handshake());
  WakeUpStartsTheDevice(dev, *peer);
  auto f = Run();
  ASSERT_TRUE(peer->Side().WaitDone(testsupport::kWaitLimit));
  stop_->TrySend({});
  EXPECT_FALSE(f.get());
  EXPECT_EQ(Controls(0x40, 0x40).size(), 1u);
  EXPECT_TRUE(peer->Side().Problems().empty()) << ::testing::PrintToString(peer->Side().Problems());
}

TEST_F(CaptureTest, LibraryErrorsReachTheCaller) {
  // No device: the search's text; a lost device: the fixed error.
  fakeusb0::Clear();
  EXPECT_EQ(Run().get().Message(), "the iPhone/iPad is not visible on USB right now (unplugged or restarting?)");

  auto dev = fakeusb0::Reset();
  auto peer = Attach(dev, Handshake());
  auto f = Run();
  ASSERT_TRUE(peer->Side().WaitDone(testsupport::kWaitLimit));
  dev->Unplug();
  util::Error err = f.get();
  EXPECT_TRUE(err.SameAs(screencapture::ErrDeviceLost)) << err.Message();
}

}  // namespace
