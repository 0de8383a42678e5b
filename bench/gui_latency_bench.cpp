// What the windowed application adds between a video sample buffer handed to
// the sink and its WebSocket frame reaching a page over loopback: the sink,
// the application's video callback (live feed and recording check), the
// hub's queue and the page's writer thread. Paced at 60 frames a second (a
// 300 KB key frame, then 50 KB frames), 1 and 4 pages; p50 and p99 in
// microseconds over every page's frames.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "app/feed/http_server.h"
#include "app/feed/hub.h"
#include "app/gui/gui_app.h"
#include "app/media/av_sink.h"
#include "platform/socket.h"
#include "xlog/xlog.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using screencapture::coremedia::CMSampleBuffer;

// 240 frames at 60 a second is about 4 seconds of video per iteration; with kGop at 30, frames 0,
// 30, ..., 210 are the 8 key frames.
constexpr int kFrames = 240;
constexpr int kGop = 30;

// Only frame 0 carries SPS and PPS. The sample is one AVCC unit whose 4-byte big-endian length is
// size, followed by a 0x65 or 0x41 header byte and bytes from rng, so a fixed seed gives the same
// frames every run.
CMSampleBuffer Frame(int i, std::mt19937& rng) {
  CMSampleBuffer b;
  b.MediaType = screencapture::coremedia::kMediaTypeVideo;
  if (i == 0) {
    b.HasFormatDescription = true;
    b.FormatDescription.SPS = util::Bytes({0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78, 0x02, 0x27, 0xE5, 0x84});
    b.FormatDescription.PPS = util::Bytes({0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0});
  }
  size_t size = i % kGop == 0 ? 300000 : 50000;
  std::vector<uint8_t> avcc(4 + size);
  for (int k = 0; k < 4; k++) avcc[k] = static_cast<uint8_t>(size >> (8 * (3 - k)));
  avcc[4] = i % kGop == 0 ? 0x65 : 0x41;
  for (size_t k = 5; k < avcc.size(); k++) avcc[k] = static_cast<uint8_t>(rng());
  b.SetSampleData(util::Bytes(std::move(avcc)));
  return b;
}

// A page that notes when each video message has arrived whole.
class Page {
 public:
  // sent is held by reference and read on the reader thread, so it must outlive the page.
  Page(int port, std::vector<Clock::time_point>& sent) : sent_(sent) {
    sock_ = std::move(platform::Socket::Connect("127.0.0.1:" + std::to_string(port), 2s).value);
    std::string req = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: a\r\n\r\n";
    (void)sock_.SendAll({reinterpret_cast<const uint8_t*>(req.data()), req.size()});  // a failed page shows as no frames
    reader_ = std::thread([this] { Read(); });
  }
  // Shutdown ends the blocking Receive in Read, which lets join return.
  ~Page() {
    sock_.Shutdown();
    reader_.join();
  }
  // Latencies in microseconds of the frames received so far.
  std::vector<double> latencies() {
    std::lock_guard lock(mu_);
    return latencies_;
  }

 private:
  // Collects bytes until the HTTP answer's empty line, then takes WebSocket frames one by one from
  // pending. A 7-bit length of 126 means a 16-bit length follows, and 127 means a 64-bit
  // big-endian one; a frame that is still incomplete waits for the next receive.
  void Read() {
    std::vector<uint8_t> buf(1 << 20);
    std::string pending;
    bool headDone = false;
    for (;;) {
      auto got = sock_.Receive(buf.data(), buf.size());
      if (got.err || got.value == 0) return;
      // The time is taken once per receive, so every message completed by this chunk gets the same
      // arrival time.
      auto now = Clock::now();
      pending.append(reinterpret_cast<char*>(buf.data()), got.value);
      if (!headDone) {
        auto end = pending.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        pending.erase(0, end + 4);
        headDone = true;
      }
      for (;;) {
        if (pending.size() < 2) break;
        uint64_t n = static_cast<uint8_t>(pending[1]) & 0x7F;
        size_t at = 2;
        if (n == 126) {
          if (pending.size() < 4) break;
          n = (uint64_t(uint8_t(pending[2])) << 8) | uint8_t(pending[3]);
          at = 4;
        } else if (n == 127) {
          if (pending.size() < 10) break;
          n = 0;
          for (int i = 0; i < 8; i++) n = (n << 8) | uint8_t(pending[2 + i]);
          at = 10;
        }
        if (pending.size() < at + n) break;
        // Only binary frames (opcode 2) whose payload starts with 1 count. The n-th of them is
        // matched to sent_[n], so frames must arrive in order with none left out.
        if ((pending[0] & 0x0F) == 2 && n > 0 && pending[at] == 1) {
          std::lock_guard lock(mu_);
          size_t index = received_++;
          // Messages beyond kFrames are counted but not timed.
          if (index < sent_.size())
            latencies_.push_back(std::chrono::duration<double, std::micro>(now - sent_[index]).count());
        }
        pending.erase(0, at + n);
      }
    }
  }

  std::vector<Clock::time_point>& sent_;
  platform::Socket sock_;
  std::thread reader_;
  std::mutex mu_;
  size_t received_ = 0;
  std::vector<double> latencies_;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Takes index floor(p*(n-1)) of the sorted values: 240 values at p 0.99 give index 236, and an
  // empty list gives 0.
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_SinkToPage(benchmark::State& state) {
  xlog::SetLevel(xlog::kError);
  const int viewers = static_cast<int>(state.range(0));
  std::mt19937 rng(1);
  std::vector<CMSampleBuffer> frames;
  for (int i = 0; i < kFrames; i++) frames.push_back(Frame(i, rng));
  std::vector<double> all;

  for (auto _ : state) {
    auto feed = std::make_shared<app::hub>();
    auto sink = std::make_shared<app::avSink>();
    app::guiEnv env;
    env.feed = feed;
    env.sink = sink;
    env.windows = std::make_shared<app::NoWindows>();
    auto gui = std::make_shared<app::guiApp>(env);
    // Each video unit goes to the live feed first, then to the application's recording check, both
    // on the thread calling Consume.
    sink->onVideo = [feed, gui](const util::Bytes& au, bool key) {
      feed->video(au, key);
      gui->recordVideo(au, key);
    };
    app::HttpServer server(0);
    server.Handle("/ws", [feed](app::HttpResponse& w, const app::HttpRequest& r) { feed->serve(w, r); });
    (void)server.Listen();  // port 0 on loopback
    server.Start();
    std::vector<Clock::time_point> sent(kFrames);
    std::vector<std::unique_ptr<Page>> pages;
    for (int i = 0; i < viewers; i++) pages.push_back(std::make_unique<Page>(server.Port(), sent));
    while (feed->presence().clients < static_cast<size_t>(viewers)) std::this_thread::sleep_for(1ms);

    // Each deadline advances from the previous one rather than from the wake-up time, so a late
    // frame does not shift the ones after it; 16667 µs is one sixtieth of a second.
    auto next = Clock::now();
    for (int i = 0; i < kFrames; i++) {
      std::this_thread::sleep_until(next);
      sent[i] = Clock::now();
      (void)sink->Consume(frames[i]);  // never fails
      next += std::chrono::microseconds(16667);
    }
    // Gives the last frames time to reach every page before the latencies are read.
    std::this_thread::sleep_for(200ms);
    for (auto& p : pages) {
      auto l = p->latencies();
      all.insert(all.end(), l.begin(), l.end());
    }
    // The pages are destroyed before the server stops, which closes their sockets and joins their
    // readers.
    pages.clear();
    server.Stop();
  }
  // all gathers both iterations and every page, so with 4 pages the percentiles cover up to 1920
  // frames.
  state.counters["p50_us"] = Percentile(all, 0.50);
  state.counters["p99_us"] = Percentile(all, 0.99);
  state.counters["frames"] = static_cast<double>(all.size());
}
BENCHMARK(BM_SinkToPage)->Arg(1)->Arg(4)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
