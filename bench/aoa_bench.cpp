// The companion stream's frame parser against a plain copy of the same bytes:
// 64 KB video frames read 512 KiB at a time, and 512 KiB of garbage before one
// frame (resynchronising must stay linear in the garbage).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "aoa/frames.h"

namespace {

constexpr size_t kRead = 512 * 1024;

std::vector<uint8_t> Frame(size_t payload) {
  std::vector<uint8_t> f(16 + payload, 0x5A);
  f[0] = 0x51, f[1] = 0x76, f[2] = 1, f[3] = 0;
  for (int i = 0; i < 4; i++) f[4 + i] = static_cast<uint8_t>(payload >> (8 * i));
  return f;
}

// 64 KB video frames back to back, cut into 512 KiB reads.
std::vector<uint8_t> VideoStream() {
  std::vector<uint8_t> s;
  auto f = Frame(64 * 1024);
  while (s.size() < 8 * kRead) s.insert(s.end(), f.begin(), f.end());
  return s;
}

// Garbage that holds the magic's first byte often, so every candidate start is looked at.
std::vector<uint8_t> GarbageThenFrame(size_t garbage) {
  std::vector<uint8_t> s(garbage);
  for (size_t i = 0; i < s.size(); i++) s[i] = (i % 3 == 0) ? 0x51 : static_cast<uint8_t>(i);
  auto f = Frame(64 * 1024);
  s.insert(s.end(), f.begin(), f.end());
  return s;
}

void Parse(benchmark::State& state, const std::vector<uint8_t>& stream) {
  int64_t frames = 0;
  for (auto _ : state) {
    aoa::FrameParser p;
    for (size_t off = 0; off < stream.size(); off += kRead) {
      size_t n = std::min(kRead, stream.size() - off);
      p.Feed(std::span<const uint8_t>(stream.data() + off, n), [&](const aoa::Frame& f) {
        std::vector<uint8_t> copy(f.payload.begin(), f.payload.end());  // the capture copies each payload once
        benchmark::DoNotOptimize(copy.data());
        frames++;
        return true;
      });
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void Copy(benchmark::State& state, const std::vector<uint8_t>& stream) {
  std::vector<uint8_t> dst(stream.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), stream.data(), stream.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

void BM_ParseVideoFrames(benchmark::State& s) { Parse(s, VideoStream()); }
void BM_MemcpyVideoFrames(benchmark::State& s) { Copy(s, VideoStream()); }
void BM_ParseGarbageThenFrame(benchmark::State& s) { Parse(s, GarbageThenFrame(static_cast<size_t>(s.range(0)))); }
void BM_MemcpyGarbageThenFrame(benchmark::State& s) { Copy(s, GarbageThenFrame(static_cast<size_t>(s.range(0)))); }

BENCHMARK(BM_ParseVideoFrames);
BENCHMARK(BM_MemcpyVideoFrames);
// 128 KiB to 2 MiB of garbage: the time per byte must stay flat.
BENCHMARK(BM_ParseGarbageThenFrame)->RangeMultiplier(4)->Range(128 << 10, 2 << 20);
BENCHMARK(BM_MemcpyGarbageThenFrame)->Arg(kRead);

}  // namespace
