// The live feed's cost on the media thread. Frames come paced at 60 per
// second, as a phone sends them, to 1, 4 and 8 pages connected over loopback,
// so every page's writer is asleep when a frame arrives and has to be woken.
// Each run reports the media thread's time per frame (the manual time, with
// its p50 and p99) and the time from the hub taking a frame until a page holds
// all of it (p50, p99). A page beyond the first should add little: the message
// is built once and each writer is woken once. Also: the resident memory of a
// full cache.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/feed/http_server.h"
#include "app/feed/hub.h"
#include "platform/socket.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int64_t UnixMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A page that reads every frame and notes, for each video message, how long
// after the hub built it the whole message was in.
class Page {
 public:
  explicit Page(int port) {
    sock_ = std::move(platform::Socket::Connect("127.0.0.1:" + std::to_string(port), 2s).value);
    std::string req = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: a\r\n\r\n";
    if (sock_.SendAll({reinterpret_cast<const uint8_t*>(req.data()), req.size()})) return;  // no page: the wait for it fails
    reader_ = std::thread([this] { Read(); });
  }
  ~Page() {
    sock_.Shutdown();
    if (reader_.joinable()) reader_.join();
  }
  int64_t frames() const { return frames_; }
  std::vector<int64_t> latencies() {
    std::lock_guard lock(mu_);
    return latencies_;
  }

 private:
  // Makes at least n unread bytes available; false when the connection ends.
  bool Fill(size_t n) {
    if (end_ - begin_ >= n) return true;
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    if (buf_.size() < n) buf_.resize(n);
    while (end_ < n) {
      auto got = sock_.Receive(buf_.data() + end_, buf_.size() - end_);
      if (got.err || got.value == 0) return false;
      end_ += got.value;
    }
    return true;
  }
  uint8_t At(size_t i) const { return buf_[begin_ + i]; }

  void Read() {
    for (size_t head = 4;; ++head) {  // the 101 answer ends with an empty line
      if (!Fill(head)) return;
      if (std::memcmp(buf_.data() + begin_ + head - 4, "\r\n\r\n", 4) == 0) {
        begin_ += head;
        break;
      }
    }
    for (;;) {
      if (!Fill(2)) return;
      uint64_t n = At(1) & 0x7F;
      size_t at = 2;
      if (n == 126) {
        if (!Fill(4)) return;
        n = (uint64_t{At(2)} << 8) | At(3);
        at = 4;
      } else if (n == 127) {
        if (!Fill(10)) return;
        n = 0;
        for (size_t i = 2; i < 10; ++i) n = (n << 8) | At(i);
        at = 10;
      }
      if (!Fill(at + n)) return;
      std::span<const uint8_t> msg(buf_.data() + begin_ + at, n);
      if (n >= app::liveMsg::kHeaderSize && msg[0] == app::liveMsg::kVideo) {
        int64_t latency = UnixMicros() - app::msgTime(msg);
        std::lock_guard lock(mu_);
        latencies_.push_back(latency);
        ++frames_;
      }
      begin_ += at + n;
    }
  }

  platform::Socket sock_;
  std::thread reader_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(1 << 20);
  size_t begin_ = 0, end_ = 0;
  std::atomic<int64_t> frames_{0};
  std::mutex mu_;
  std::vector<int64_t> latencies_;
};

util::Bytes AccessUnit(size_t size, bool key) {
  std::vector<uint8_t> v = {0, 0, 0, 1, 0x67, 0x64, 0, 0x1F, 0, 0, 0, 1, 0x68, 0xEE, 0, 0, 0, 1,
                            static_cast<uint8_t>(key ? 0x65 : 0x41)};
  v.resize(size, 0x5A);
  return util::Bytes(std::move(v));
}

struct Feed {
  app::hub hub;
  app::HttpServer server{0};
  Feed() {
    server.Handle("/ws", [this](app::HttpResponse& w, const app::HttpRequest& r) { hub.serve(w, r); });
    if (server.Listen()) return;  // no server: the wait for the pages fails
    server.Start();
  }
};

template <typename T>
double Percentile(std::vector<T> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))]);
}

// A mirrored 1170x2532 screen at 60 frames per second: a key frame each
// second, frames of the sizes such a stream has.
constexpr auto kFrameInterval = std::chrono::microseconds(16667);
constexpr int kFramesPerRun = 600;
constexpr int kGroup = 60;
constexpr size_t kKeyBytes = 150000, kInterBytes = 30000;

void BM_PacedVideoToPages(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  Feed feed;
  std::vector<std::unique_ptr<Page>> conns;
  for (int i = 0; i < pages; ++i) conns.push_back(std::make_unique<Page>(feed.server.Port()));
  for (int i = 0; i < 500 && feed.hub.presence().clients < static_cast<size_t>(pages); ++i)
    std::this_thread::sleep_for(10ms);
  if (feed.hub.presence().clients < static_cast<size_t>(pages)) {
    state.SkipWithError("pages did not connect");
    return;
  }

  const util::Bytes key = AccessUnit(kKeyBytes, true), inter = AccessUnit(kInterBytes, false);
  std::vector<double> media;
  media.reserve(kFramesPerRun);
  int64_t sent = 0;
  auto next = Clock::now();
  for (auto _ : state) {
    std::this_thread::sleep_until(next);
    next += kFrameInterval;
    const bool isKey = sent % kGroup == 0;
    auto t0 = Clock::now();
    feed.hub.video(isKey ? key : inter, isKey);
    auto spent = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(spent);
    media.push_back(spent * 1e6);
    ++sent;
  }

  std::vector<int64_t> latencies;
  for (auto& p : conns) {
    for (int i = 0; i < 500 && p->frames() < sent; ++i) std::this_thread::sleep_for(10ms);
    auto l = p->latencies();
    latencies.insert(latencies.end(), l.begin(), l.end());
  }
  state.counters["media_p50_us"] = Percentile(media, 0.5);
  state.counters["media_p99_us"] = Percentile(media, 0.99);
  state.counters["latency_p50_us"] = Percentile(latencies, 0.5);
  state.counters["latency_p99_us"] = Percentile(latencies, 0.99);
  state.counters["frames_lost"] = static_cast<double>(sent * pages - static_cast<int64_t>(latencies.size()));
  conns.clear();
  feed.server.Stop();
}
BENCHMARK(BM_PacedVideoToPages)
    ->ArgName("pages")
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(kFramesPerRun)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * 4096;
}

void BM_FullCacheResidentMemory(benchmark::State& state) {
  for (auto _ : state) {
    int64_t before = ResidentBytes();
    app::hub hub;
    // Frames of 56 KB: the cache reaches both limits together (1200 frames, 64 MiB).
    hub.video(AccessUnit(56000, true), true);
    for (int i = 1; i < 1300; ++i) hub.video(AccessUnit(56000, false), false);
    int64_t cached = 0;
    hub.withCache([&](const std::vector<util::Bytes>& gop, const util::Bytes&, bool) {
      for (const auto& m : gop) cached += static_cast<int64_t>(m.size());
    });
    int64_t after = ResidentBytes();
    state.counters["cache_MiB"] = static_cast<double>(cached) / (1 << 20);
    state.counters["resident_growth_MiB"] = static_cast<double>(after - before) / (1 << 20);
  }
}
BENCHMARK(BM_FullCacheResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
