// A whole conversation between the message processor and the simulated
// device: every host frame checked byte for byte by the device, the media
// checked against what the device sent.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "screencapture/message_processor.h"
#include "sim/lib/device_pump.h"
#include "support/wait_until.h"
#include "sim/lib/device_side.h"
#include "support/h264_clip.h"
#include "xlog/xlog.h"

namespace {
using namespace std::chrono_literals;
using screencapture::coremedia::CMSampleBuffer;
using sim::Vec;

class CollectingConsumer : public screencapture::CmSampleBufConsumer {
 public:
  util::Error Consume(CMSampleBuffer buf) override {
    std::lock_guard lock(mu);
    (buf.MediaType == screencapture::coremedia::kMediaTypeVideo ? video : audio).push_back(std::move(buf));
    return {};
  }
  void Stop() override {}
  std::mutex mu;
  std::vector<CMSampleBuffer> video, audio;
};

// The host's frames go to the device; afterWrite, when set, runs after each
// on the writing thread.
class ObservedWriter : public screencapture::UsbWriter {
 public:
  explicit ObservedWriter(std::shared_ptr<sim::DeviceSide> device) : device_(std::move(device)) {}
  void WriteDataToUsb(std::span<const uint8_t> frame) override {
    device_->HostWrite(frame);
    if (afterWrite) afterWrite(Vec(frame.begin(), frame.end()));
  }
  std::function<void(const Vec&)> afterWrite;

 private:
  std::shared_ptr<sim::DeviceSide> device_;
};

// The wait for each RELS is the suite's limit unless a test gives its own: a
// RELS on its way always counts.
struct Session {
  explicit Session(const sim::Script& script, sim::DeviceSide::Options options = {},
                   screencapture::MessageProcessorTimings timings = {testsupport::kWaitLimit}) {
    device = std::make_shared<sim::DeviceSide>(script, options);
    writer = std::make_shared<ObservedWriter>(device);
    processor = screencapture::NewMessageProcessor(writer, stop, consumer, options.audioOnly, timings);
    pump = std::make_unique<sim::DevicePump>(device, processor);
  }
  std::shared_ptr<screencapture::StopChannel> stop = std::make_shared<screencapture::StopChannel>(screencapture::kStopChannelCapacity);
  std::shared_ptr<CollectingConsumer> consumer = std::make_shared<CollectingConsumer>();
  std::shared_ptr<sim::DeviceSide> device;
  std::shared_ptr<ObservedWriter> writer;
  std::shared_ptr<screencapture::MessageProcessor> processor;
  std::unique_ptr<sim::DevicePump> pump;
};

Vec Pcm(size_t frames, int seed) {
  Vec pcm(frames * 4);
  for (size_t i = 0; i < pcm.size(); i++) pcm[i] = static_cast<uint8_t>(i * 31 + seed);
  return pcm;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

TEST(ProcessorSession, ScriptedSessionEndToEnd) {
  testsupport::H264ClipOptions clipOptions;
  clipOptions.frames = 12;
  clipOptions.gop = 6;
  const testsupport::H264Clip* clip = testsupport::MakeH264Clip(clipOptions);
  ASSERT_NE(clip, nullptr);

  sim::DeviceSide::Options options;
  options.avcC = clip->avcC;
  sim::Script script;
  script.Ping().Cwpa().Afmt().Cvrp().Clok().Time().Og().Sprp().Srat().Tbas().Tjmp();
  std::vector<Vec> pcm;
  for (size_t i = 0; i < clip->accessUnitsAvcc.size(); i++) {
    script.Feed(clip->accessUnitsAvcc[i], i == 0, i * 20, 600);
    pcm.push_back(Pcm(800, int(i)));
    script.Eat(pcm.back(), i * 800);
  }
  script.Skew().Time().Stop().Feed(clip->accessUnitsAvcc[0], false, 999, 600);

  Session s(script, options);
  ASSERT_TRUE(s.device->WaitDone(testsupport::kWaitLimit)) << Join(s.device->Problems());

  // The orderly stop, with the reader still delivering the device's RELS.
  s.processor->CloseSession();
  s.pump->Stop();
  EXPECT_TRUE(s.device->Problems().empty()) << Join(s.device->Problems());
  EXPECT_EQ(s.device->Count("hpd0"), 2);
  EXPECT_EQ(s.device->Count("hpa0"), 1);
  EXPECT_EQ(s.device->Count("hpd1"), 2);
  EXPECT_EQ(s.device->Count("need"), 1 + 13);
  EXPECT_EQ(s.device->RelsSent(), 2);
  EXPECT_FALSE(s.stop->TryReceive());  // STOP from the device does not end the capture

  std::lock_guard lock(s.consumer->mu);
  ASSERT_EQ(s.consumer->video.size(), clip->accessUnitsAvcc.size() + 1);
  for (size_t i = 0; i < clip->accessUnitsAvcc.size(); i++) {
    EXPECT_EQ(s.consumer->video[i].SampleData.ToVector(), clip->accessUnitsAvcc[i]) << i;
    EXPECT_EQ(s.consumer->video[i].HasFormatDescription, i == 0);
  }
  EXPECT_EQ(s.consumer->video[0].FormatDescription.SPS.ToVector(), clip->sps);
  EXPECT_EQ(s.consumer->video[0].FormatDescription.PPS.ToVector(), clip->pps);
  ASSERT_EQ(s.consumer->audio.size(), pcm.size());
  for (size_t i = 0; i < pcm.size(); i++) {
    EXPECT_EQ(s.consumer->audio[i].SampleData.ToVector(), pcm[i]) << i;
    EXPECT_EQ(s.consumer->audio[i].OutputPresentationTimestamp.CMTimeValue, i * 800);
  }
}

TEST(ProcessorSession, ReleaseCountAtTheStop) {
  const screencapture::MessageProcessorTimings shortWait{200ms};
  for (int rels : {0, 1, 2}) {
    SCOPED_TRACE(rels);
    sim::DeviceSide::Options options;
    options.relsAtStop = rels;
    sim::Script script;
    script.Cwpa().Cvrp();
    Session s(script, options, shortWait);
    ASSERT_TRUE(s.device->WaitDone(testsupport::kWaitLimit)) << Join(s.device->Problems());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return s.pump->FramesDelivered() == 2; }));
    // The device answers HPA0 and HPD0 at once; its RELS reach the processor
    // before the first wait begins, so that only a missing one times out.
    s.writer->afterWrite = [&](const Vec& frame) {
      if (frame == sim::device::HostAsynFrame("hpd0", 1)) {
        EXPECT_TRUE(testsupport::WaitUntil([&] { return s.pump->FramesDelivered() == 2 + rels; }));
      }
    };
    auto start = std::chrono::steady_clock::now();
    s.processor->CloseSession();
    auto took = std::chrono::steady_clock::now() - start;
    s.pump->Stop();
    EXPECT_TRUE(s.device->Problems().empty()) << Join(s.device->Problems());
    EXPECT_EQ(s.device->RelsSent(), rels);
    // Only two RELS bring the final HPD0; otherwise CloseSession gives up after its wait.
    EXPECT_EQ(s.device->Count("hpd0"), rels == 2 ? 2 : 1);
    if (rels < 2) {
      EXPECT_GE(took, shortWait.releaseWait);
    }
  }
}

TEST(ProcessorSession, UnknownTypesRequestStopsAndTheSessionGoesOn) {
  sim::Script script;
  script.Cwpa().UnknownMagic().UnknownSync().UnknownAsyn().Cvrp().Og();
  Session s(script);
  ASSERT_TRUE(s.device->WaitDone(testsupport::kWaitLimit)) << Join(s.device->Problems());
  s.pump->Stop();
  EXPECT_TRUE(s.device->Problems().empty()) << Join(s.device->Problems());
  EXPECT_EQ(s.stop->Size(), 3u);
}

TEST(ProcessorSession, AudioOnlySendsNoDisplayDescription) {
  sim::DeviceSide::Options options;
  options.audioOnly = true;
  sim::Script script;
  script.Cwpa().Eat(Pcm(10, 1), 0).Eat(Pcm(10, 2), 10).Skew();
  Session s(script, options);
  ASSERT_TRUE(s.device->WaitDone(testsupport::kWaitLimit)) << Join(s.device->Problems());
  s.pump->Stop();
  EXPECT_TRUE(s.device->Problems().empty()) << Join(s.device->Problems());
  EXPECT_EQ(s.device->Count("hpd1"), 0);
  EXPECT_EQ(s.device->Count("hpa1"), 1);
}

// The device checks what it is sent: a host that answers wrongly is caught.
TEST(DeviceSide, CatchesWrongHostFrames) {
  sim::Script script;
  script.Cvrp().Clok();
  sim::DeviceSide device(script);
  auto cvrp = device.NextFrame(testsupport::kWaitLimit);
  ASSERT_TRUE(cvrp);
  EXPECT_FALSE(device.NextFrame(0ms));  // waits for the answer first: only a host write can change that
  // NEED with a wrong clock reference, then a reply split across two writes.
  Vec need = sim::device::HostAsynFrame("need", 0x99);
  device.HostWrite(need);
  Vec reply = sim::device::ReplyFrame(0x1000, sim::device::U64(sim::DeviceSide::Options{}.videoClockRef + 0x1000AF));
  device.HostWrite(std::span<const uint8_t>(reply).first(10));
  device.HostWrite(std::span<const uint8_t>(reply).subspan(10));
  ASSERT_EQ(device.Problems().size(), 1u);
  EXPECT_EQ(device.Problems()[0].substr(0, 6), "need: ");
  auto clok = device.NextFrame(testsupport::kWaitLimit);
  ASSERT_TRUE(clok);
  device.HostWrite(sim::device::PingFrame());  // a watchdog PING is fine
  device.HostWrite(sim::device::HostAsynFrame("hpd0", 1));  // HPD0 before HPA0 is not
  EXPECT_EQ(device.Problems().size(), 2u);
  EXPECT_FALSE(device.Done());
}

}  // namespace
