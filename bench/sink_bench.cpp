// The media sink's cost per video frame at 1080p sizes (300 KB key frames,
// 50 KB P-frames, one key frame per 30), against a plain memcpy of the same
// bytes measured in the same run. The sink builds one new buffer per frame,
// so the goal is well below 3 times memcpy.
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/media/av_sink.h"
#include "xlog/xlog.h"

namespace {

using screencapture::coremedia::CMSampleBuffer;

// Holds on to each unit like a queued writer until the next one arrives.
class HoldingWriter : public app::MediaWriter {
 public:
  void Write(const util::Bytes& unit) override { last = unit; }
  void Close() override {}
  util::Bytes last;
};

std::vector<uint8_t> Avcc(uint8_t header, size_t size, std::mt19937& rng) {
  std::vector<uint8_t> out(4 + size);
  out[0] = uint8_t(size >> 24);
  out[1] = uint8_t(size >> 16);
  out[2] = uint8_t(size >> 8);
  out[3] = uint8_t(size);
  out[4] = header;
  for (size_t i = 5; i < out.size(); i++) out[i] = uint8_t(rng());
  return out;
}

std::vector<CMSampleBuffer> Gop() {
  std::mt19937 rng(1);
  std::vector<CMSampleBuffer> gop;
  for (int i = 0; i < 30; i++) {
    CMSampleBuffer b;
    b.MediaType = screencapture::coremedia::kMediaTypeVideo;
    if (i == 0) {
      b.HasFormatDescription = true;
      b.FormatDescription.SPS = util::Bytes({0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78, 0x02, 0x27, 0xE5, 0x84});
      b.FormatDescription.PPS = util::Bytes({0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0});
    }
    b.SetSampleData(util::Bytes(i == 0 ? Avcc(0x65, 300 * 1000, rng) : Avcc(0x41, 50 * 1000, rng)));
    gop.push_back(std::move(b));
  }
  return gop;
}

void BM_ConsumeVsMemcpy(benchmark::State& state) {
  xlog::SetLevel(xlog::kError);
  const std::vector<CMSampleBuffer> gop = Gop();
  app::avSink sink;
  auto writer = std::make_shared<HoldingWriter>();
  sink.video = {writer};
  sink.onVideo = [](const util::Bytes& unit, bool) { benchmark::DoNotOptimize(unit.data()); };

  size_t bytes = 0, largest = 0;
  for (const auto& b : gop) {
    bytes += b.SampleData.size();
    largest = std::max(largest, b.SampleData.size());
  }
  std::vector<uint8_t> dst(largest);

  using Clock = std::chrono::steady_clock;
  double consumeSeconds = 0, memcpySeconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (const auto& b : gop) (void)sink.Consume(b);  // the sink never fails
    auto t1 = Clock::now();
    for (const auto& b : gop) {
      std::memcpy(dst.data(), b.SampleData.data(), b.SampleData.size());
      benchmark::ClobberMemory();
    }
    auto t2 = Clock::now();
    const double consume = std::chrono::duration<double>(t1 - t0).count();
    consumeSeconds += consume;
    memcpySeconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(consume);
  }
  const double total = double(bytes) * double(state.iterations());
  state.SetBytesProcessed(int64_t(total));
  state.counters["consume_MBps"] = total / consumeSeconds / 1e6;
  state.counters["memcpy_MBps"] = total / memcpySeconds / 1e6;
  state.counters["x_memcpy"] = consumeSeconds / memcpySeconds;
}
BENCHMARK(BM_ConsumeVsMemcpy)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
