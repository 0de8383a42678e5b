// Packets through the libusb0 capture's reader (bulk reads of 64 KiB, framing,
// one copy per body) into the message processor, from a virtual iPhone that
// sends 100 kB video frames as fast as they are read. Goal: well above the
// 40 MB/s that a USB 2.0 bulk pipe carries.
#include <benchmark/benchmark.h>

#include <future>

#include "lu0/lu0.h"
#include "screencapture/libusb0_stream.h"
#include "screencapture/message_processor.h"
#include "sim/fakeusb0/fake_usb0.h"
#include "sim/lib/device_encoder.h"
#include "arrival_counter.h"
#include "xlog/xlog.h"

namespace {

class CountingConsumer : public screencapture::CmSampleBufConsumer, public ArrivalCounter {
 public:
  util::Error Consume(screencapture::coremedia::CMSampleBuffer) override {
    Add();
    return {};
  }
  void Stop() override {}
};

void BM_Libusb0ReaderIntoProcessor(benchmark::State& state) {
  xlog::SetLevel(xlog::kError);
  const int batch = 64;
  auto dev = fakeusb0::Reset();
  dev->SetCaptureMode(true);
  if (auto err = lu0::Load()) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  std::shared_ptr<const lu0::Handle> handle;
  {
    auto bus = lu0::LockBus();
    auto opened = lu0::Open(lu0::Rescan().at(0));
    if (auto err = opened.value.ClaimInterface(fakeusb0::kCaptureInterface)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    handle = std::make_shared<const lu0::Handle>(std::move(opened.value));
  }

  std::vector<uint8_t> sample(100000, 0x41);
  sample[3] = 0x9C;  // one AVCC NAL unit filling the sample
  sample[2] = 0x86;
  sample[1] = 0x01;
  sample[4] = 0x65;
  sim::device::Vec frame = sim::device::AsynFrame(
      "feed", 0x7f11bb000020, sim::device::VideoSampleBuffer(0, 600, sample, nullptr, 1170, 2532));
  std::vector<uint8_t> burst;
  for (int i = 0; i < batch; ++i) burst.insert(burst.end(), frame.begin(), frame.end());

  auto consumer = std::make_shared<CountingConsumer>();
  auto stop = std::make_shared<screencapture::StopChannel>(screencapture::kStopChannelCapacity);
  screencapture::Libusb0Timings timings;
  timings.readTimeout = std::chrono::milliseconds(50);
  auto writer = std::make_shared<screencapture::lu0Writer>(handle, fakeusb0::kCaptureEpOut, timings.writeTimeout);
  auto processor = screencapture::NewMessageProcessor(writer, stop, consumer, false);
  screencapture::StreamSetup setup{handle, fakeusb0::kCaptureEpIn, writer, processor, false, timings};
  auto run = std::async(std::launch::async, [&] { return screencapture::RunLibusb0Stream(setup, *stop); });

  int64_t delivered = 0;
  for (auto _ : state) {
    dev->PushIn(burst);
    delivered += batch;
    consumer->WaitFor(delivered);
  }
  stop->TrySend({});
  run.get();
  screencapture::WaitLibusb0Threads();
  state.SetItemsProcessed(delivered);
  state.SetBytesProcessed(delivered * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_Libusb0ReaderIntoProcessor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
