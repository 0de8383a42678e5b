#pragma once
// A processor wired to a recording writer, a recording consumer, a stop
// channel and clocks on a time source the test moves by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "screencapture/message_processor.h"
#include "support/media_recording.h"
#include "support/wait_until.h"
#include "support/wire.h"

namespace processortest {
using namespace wire;

class RecordingWriter : public screencapture::UsbWriter {
 public:
  void WriteDataToUsb(std::span<const uint8_t> frame) override {
    {
      std::lock_guard lock(mu_);
      frames_.emplace_back(frame.begin(), frame.end());
    }
    if (onWrite) onWrite(Vec(frame.begin(), frame.end()));
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return frames_.size();
  }
  // Runs on the writing thread after each frame is recorded.
  std::function<void(const Vec&)> onWrite;
  std::vector<Vec> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(frames_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Vec> frames_;
};

class RecordingConsumer : public screencapture::CmSampleBufConsumer {
 public:
  util::Error Consume(screencapture::coremedia::CMSampleBuffer buf) override {
    buffers.push_back(std::move(buf));
    return failWith;
  }
  void Stop() override {}
  std::vector<screencapture::coremedia::CMSampleBuffer> buffers;
  util::Error failWith;
};

inline Vec Reply(uint64_t correlation, const Vec& payload) {
  return Cat({U32(uint32_t(20 + payload.size())), Code("rply"), U64(correlation), U32(0), payload});
}
inline Vec AsynFrame(const std::string& type, uint64_t clockRef) { return Cat({U32(20), Code("asyn"), U64(clockRef), Code(type)}); }
// An "sbuf" holding a presentation time and sample bytes.
inline Vec SampleBuffer(uint64_t pts, uint32_t scale, const Vec& sample) {
  return El("sbuf", Cat({El("opts", Time(pts, scale)), El("sdat", sample)}));
}

class ProcessorTest : public ::testing::Test {
 protected:
  // The wait for each RELS is the suite's limit: a RELS on its way always
  // counts. Tests of the time-out give a short one.
  void Make(bool audioOnly = false, screencapture::MessageProcessorTimings timings = {testsupport::kWaitLimit}) {
    processor = screencapture::NewMessageProcessorWithClockBuilder(
        writer, stop, consumer, audioOnly,
        [this](uint64_t ref) {
          clockRefs.push_back(ref);
          return screencapture::coremedia::NewCMClockWithTimeSource(ref, [this] { return nowNanos.load(); });
        },
        timings);
  }
  void SetUp() override { Make(); }
  void Receive(const Vec& body) { processor->ReceiveData(util::Bytes(body)); }
  // Sends an EAT! whose device time is `deviceTicks` at `scale`, with the host clock at `hostNanos`.
  void Eat(uint64_t deviceTicks, uint32_t scale, int64_t hostNanos) {
    nowNanos = hostNanos;
    Receive(AsynBody("eat!", 0x77, SampleBuffer(deviceTicks, scale, Vec(8, 1))));
  }
  double SkewReply(uint64_t correlation) {
    Receive(SyncBody("skew", 0x77, correlation));
    auto frames = writer->Take();
    EXPECT_EQ(frames.size(), 1u);
    if (frames.size() != 1 || frames[0].size() != 28) return -1;
    EXPECT_EQ(Vec(frames[0].begin(), frames[0].begin() + 20), Cat({U32(28), Code("rply"), U64(correlation), U32(0)}));
    double d;
    std::memcpy(&d, frames[0].data() + 20, 8);
    return d;
  }

  testsupport::LogCapture log;
  std::atomic<int64_t> nowNanos{0};
  std::vector<uint64_t> clockRefs;
  std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
  std::shared_ptr<RecordingConsumer> consumer = std::make_shared<RecordingConsumer>();
  std::shared_ptr<screencapture::StopChannel> stop =
      std::make_shared<screencapture::StopChannel>(screencapture::kStopChannelCapacity);
  std::shared_ptr<screencapture::MessageProcessor> processor;
};

}  // namespace processortest
