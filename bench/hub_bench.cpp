// The live feed's cost: fan-out of one video frame to 1, 4 and 16 pages
// connected over loopback (each message is built once; a further page should
// only add a queue insert), and the resident memory of a full cache.
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "app/feed/http_server.h"
#include "app/feed/hub.h"
#include "platform/socket.h"

namespace {

using namespace std::chrono_literals;

// A page that reads and counts the video messages it gets.
class Page {
 public:
  explicit Page(int port) {
    sock_ = std::move(platform::Socket::Connect("127.0.0.1:" + std::to_string(port), 2s).value);
    std::string req = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: a\r\n\r\n";
    sock_.SendAll({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
    reader_ = std::thread([this] { Read(); });
  }
  ~Page() {
    sock_.Shutdown();
    reader_.join();
  }
  int64_t frames() const { return frames_; }

 private:
  void Read() {
    std::vector<uint8_t> buf(1 << 20);
    std::string pending;
    bool headDone = false;
    for (;;) {
      auto got = sock_.Receive(buf.data(), buf.size());
      if (got.err || got.value == 0) return;
      pending.append(reinterpret_cast<char*>(buf.data()), got.value);
      if (!headDone) {
        auto end = pending.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        pending.erase(0, end + 4);
        headDone = true;
      }
      // Whole frames: count them and drop their bytes.
      for (;;) {
        if (pending.size() < 2) break;
        uint64_t n = static_cast<uint8_t>(pending[1]) & 0x7F;
        size_t at = 2;
        if (n == 126) {
          if (pending.size() < 4) break;
          n = (static_cast<uint8_t>(pending[2]) << 8) | static_cast<uint8_t>(pending[3]);
          at = 4;
        } else if (n == 127) {
          if (pending.size() < 10) break;
          n = 0;
          for (int i = 0; i < 8; ++i) n = (n << 8) | static_cast<uint8_t>(pending[2 + i]);
          at = 10;
        }
        if (pending.size() < at + n) break;
        if (n > 0 && pending[at] == 1) ++frames_;
        pending.erase(0, at + n);
      }
    }
  }

  platform::Socket sock_;
  std::thread reader_;
  std::atomic<int64_t> frames_{0};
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
    server.Listen();
    server.Start();
  }
};

void BM_FanOutPerFrame(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  Feed feed;
  std::vector<std::unique_ptr<Page>> conns;
  for (int i = 0; i < pages; ++i) conns.push_back(std::make_unique<Page>(feed.server.Port()));
  while (feed.hub.presence().clients < static_cast<size_t>(pages)) std::this_thread::sleep_for(1ms);

  const util::Bytes key = AccessUnit(20000, true), inter = AccessUnit(20000, false);
  constexpr int kBatch = 200;  // below the page queue, so no page falls behind into waiting
  int64_t sent = 0;
  int inBatch = 0;
  for (auto _ : state) {
    feed.hub.video(inBatch == 0 ? key : inter, inBatch == 0);
    ++sent;
    if (++inBatch == kBatch) {
      inBatch = 0;
      state.PauseTiming();
      for (auto& p : conns)
        while (p->frames() < sent) std::this_thread::sleep_for(100us);
      state.ResumeTiming();
    }
  }
  state.counters["pages"] = pages;
  state.SetItemsProcessed(state.iterations());
  conns.clear();
  feed.server.Stop();
}
BENCHMARK(BM_FanOutPerFrame)->Arg(1)->Arg(4)->Arg(16);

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
