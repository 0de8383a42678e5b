// FEED packets of 100 KB through the message processor into a consumer that
// does nothing: packets per second, with the NEED answer of every frame. The
// NEED frame is built once per CVRP: every write of it comes from one buffer.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "feed_packet.h"
#include "screencapture/message_processor.h"

namespace {
using namespace screencapture;
using common::FourCC;
using benchwire::Put32;
using benchwire::Put64;

struct NullConsumer : CmSampleBufConsumer {
  util::Error Consume(coremedia::CMSampleBuffer) override { return {}; }
  void Stop() override {}
};

// Remembers where NEED frames come from.
struct NeedWatcher : UsbWriter {
  void WriteDataToUsb(std::span<const uint8_t> frame) override {
    writes++;
    if (frame.size() != 20) return;
    if (needBuffer == nullptr) needBuffer = frame.data();
    if (frame.data() != needBuffer) needRebuilt = true;
  }
  const uint8_t* needBuffer = nullptr;
  bool needRebuilt = false;
  int64_t writes = 0;
};

std::vector<uint8_t> CvrpBody() {
  std::vector<uint8_t> b;
  Put32(b, FourCC("sync"));
  Put64(b, 1);
  Put32(b, FourCC("cvrp"));
  Put64(b, 7);      // correlation
  Put64(b, 0xAB);   // device clock reference
  Put32(b, 8);
  Put32(b, FourCC("dict"));
  return b;
}

void BM_Feed100KBThroughReceiveData(benchmark::State& state) {
  auto writer = std::make_shared<NeedWatcher>();
  auto processor = NewMessageProcessor(writer, std::make_shared<StopChannel>(kStopChannelCapacity),
                                       std::make_shared<NullConsumer>(), false);
  processor->ReceiveData(util::Bytes(CvrpBody()));
  // Each packet arrives in its own buffer, as a reader hands them over.
  std::vector<uint8_t> feed = benchwire::FeedBody(100 * 1024, 0xAB);
  for (auto _ : state) {
    processor->ReceiveData(util::Bytes(feed));
  }
  if (writer->needRebuilt) state.SkipWithError("NEED frame rebuilt between CVRPs");
  state.counters["packets_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["need_built_once"] = writer->needRebuilt ? 0 : 1;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(feed.size()));
}
BENCHMARK(BM_Feed100KBThroughReceiveData);

}  // namespace
