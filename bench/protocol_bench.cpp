// Parsing one FEED packet of 100 KB: the time per packet, and proof that the
// sample data is a view of the packet (no copy of the media bytes).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "feed_packet.h"
#include "screencapture/packet/asyn_packets.h"

namespace {
using namespace screencapture;

void BM_ParseFeed100KB(benchmark::State& state) {
  const util::Bytes body(benchwire::FeedBody(100 * 1024, 0x1234));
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
