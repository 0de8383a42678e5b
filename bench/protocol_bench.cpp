// Parsing one FEED packet of 100 KB: the time per packet, and proof that the
// sample data is a view of the packet (no copy of the media bytes).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "screencapture/common/byte_order.h"
#include "screencapture/common/fourcc.h"
#include "screencapture/packet/asyn_packets.h"

namespace {
using namespace screencapture;
using common::FourCC;

void Put32(std::vector<uint8_t>& v, uint32_t x) {
  size_t at = v.size();
  v.resize(at + 4);
  common::WriteU32(v.data() + at, x);
}
void Put64(std::vector<uint8_t>& v, uint64_t x) {
  Put32(v, static_cast<uint32_t>(x));
  Put32(v, static_cast<uint32_t>(x >> 32));
}
void Time(std::vector<uint8_t>& v, uint64_t value, uint32_t scale) {
  Put64(v, value);
  Put32(v, scale);
  Put32(v, 1);
  Put64(v, 0);
}

// A FEED body as the device sends one: timing, sizes, attachments and a
// 100 KB AVCC sample.
std::vector<uint8_t> FeedBody(size_t sampleBytes) {
  std::vector<uint8_t> sbuf;
  Put32(sbuf, 0);
  Put32(sbuf, FourCC("sbuf"));
  Put32(sbuf, 32);
  Put32(sbuf, FourCC("opts"));
  Time(sbuf, 123456789, 1000000000);
  Put32(sbuf, 8 + 72);
  Put32(sbuf, FourCC("stia"));
  for (int i = 0; i < 3; i++) Time(sbuf, i, 600);
  Put32(sbuf, static_cast<uint32_t>(8 + sampleBytes));
  Put32(sbuf, FourCC("sdat"));
  size_t at = sbuf.size();
  sbuf.resize(at + sampleBytes, 0x41);
  const uint32_t nalLength = static_cast<uint32_t>(sampleBytes - 4);  // one NAL unit, AVCC (big-endian) length
  for (int i = 0; i < 4; i++) sbuf[at + i] = static_cast<uint8_t>(nalLength >> (8 * (3 - i)));
  sbuf[at + 4] = 0x65;
  Put32(sbuf, 12);
  Put32(sbuf, FourCC("nsmp"));
  Put32(sbuf, 1);
  Put32(sbuf, 12);
  Put32(sbuf, FourCC("ssiz"));
  Put32(sbuf, static_cast<uint32_t>(sampleBytes));
  common::WriteU32(sbuf.data(), static_cast<uint32_t>(sbuf.size()));

  std::vector<uint8_t> body;
  Put32(body, FourCC("asyn"));
  Put64(body, 0x1234);
  Put32(body, FourCC("feed"));
  body.insert(body.end(), sbuf.begin(), sbuf.end());
  return body;
}

void BM_ParseFeed100KB(benchmark::State& state) {
  const util::Bytes body(FeedBody(100 * 1024));
  bool aliased = true;
  for (auto _ : state) {
    auto p = packet::NewAsynCmSampleBufPacketFromBytes(body);
    if (p.err) {
      state.SkipWithError(p.err.Message().c_str());
      break;
    }
    aliased = aliased && p.value.CMSampleBuf.SampleData.SharesBufferWith(body) &&
              p.value.CMSampleBuf.SampleData.size() == 100 * 1024;
    benchmark::DoNotOptimize(p);
  }
  if (!aliased) state.SkipWithError("sample data was copied");
  // 1 when every parse left the sample data inside the received packet.
  state.counters["sample_data_aliased"] = aliased ? 1 : 0;
  state.counters["packets_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ParseFeed100KB);

}  // namespace
