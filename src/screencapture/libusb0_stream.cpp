#include "screencapture/libusb0_stream.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "screencapture/frame_cutter.h"
#include "screencapture/packet/host_packets.h"
#include "xlog/xlog.h"

namespace screencapture {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often the capture thread looks at the stream's verdict while it waits
// for a stop message.
constexpr milliseconds kVerdictPoll{20};
constexpr int kPacketsLogged = 30;
constexpr int kErrorsLogged = 3;
constexpr int kErrorsUntilLost = 20;
constexpr int64_t kStreamingAfter = 6;  // packets
constexpr int kPingsBeforeSilent = 3;
constexpr int kMaxPings = 5;

// A flag that threads can wait for; set once, never cleared.
class Latch {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool IsSet() {
    std::lock_guard lock(mu_);
    return set_;
  }
  // True when set within the wait.
  bool WaitFor(milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// What the attempt's threads share. Owned jointly: any thread may be the last
// to let go.
struct Stream {
  explicit Stream(const StreamSetup& s) : setup(s) {}

  const StreamSetup setup;
  std::atomic<int64_t> packets{0};
  std::atomic<int64_t> lastActivityNs{nowNs()};
  Latch quit, readerDone, closeDone;

  std::mutex verdictMu;
  std::optional<StreamOutcome> verdict;  // Lost or Silent, first one wins
  Latch decided;

  void Touch() { lastActivityNs = nowNs(); }
  milliseconds Idle() const { return std::chrono::duration_cast<milliseconds>(std::chrono::nanoseconds(nowNs() - lastActivityNs)); }

  void Decide(StreamOutcome o, const std::string& lostReason = {}) {
    std::lock_guard lock(verdictMu);
    if (verdict) return;
    // Logged before the verdict is out: the capture thread's close-down
    // lines must follow it.
    if (o == StreamOutcome::Lost) xlog::Warnf("stream lost: {}", lostReason);
    verdict = o;
    decided.Set();
  }
  void Lost(const std::string& reason) { Decide(StreamOutcome::Lost, reason); }
  void Silent() { Decide(StreamOutcome::Silent); }
};

// The body's magic for the log: its first four bytes in reverse order, with
// bytes that are not printable shown as '.' (they come from the device).
std::string magicText(const util::Bytes& body, size_t at) {
  std::string s;
  for (size_t i = 0; i < 4; ++i) {
    uint8_t c = body[at + 3 - i];
    s += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
  }
  return s;
}

void readerLoop(const std::shared_ptr<Stream>& s) {
  const StreamSetup& st = s->setup;
  std::vector<uint8_t> buf(65536);
  FrameCutter cutter;
  int errors = 0;
  const int timeoutMs = static_cast<int>(st.timings.readTimeout.count());
  while (!s->quit.IsSet()) {
    int n = st.handle->BulkRead(st.epIn, buf, timeoutMs);
    if (n == 0 || n == lu0::TimeoutCode()) continue;
    if (n < 0) {
      ++errors;
      if (errors <= kErrorsLogged) xlog::Warnf("bulk read error {} ({}), clearing halt", n, lu0::LastError());
      if (errors >= kErrorsUntilLost) {
        s->Lost(fmt::format("{} read errors in a row (unplugged?)", errors));
        break;
      }
      st.handle->ClearHalt(st.epIn);
      s->quit.WaitFor(st.timings.readErrorPause);
      continue;
    }
    s->Touch();
    cutter.Append(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    for (;;) {
      auto cut = cutter.Next();
      if (cut.kind == FrameCutter::Cut::NeedMore) break;
      if (cut.kind == FrameCutter::Cut::BadLength) {
        xlog::Errorf("bad packet length {}, resyncing", cut.length);
        break;
      }
      int64_t number = ++s->packets;
      if (number <= kPacketsLogged) {
        std::string sub = cut.body.size() >= 16 ? " sub=" + magicText(cut.body, 12) : "";
        xlog::Infof("<- packet #{}: {} len={}{}", number, magicText(cut.body, 0), cut.length, sub);
      }
      st.receiver->ReceiveData(std::move(cut.body));
    }
    errors = 0;
  }
  s->readerDone.Set();
}

void watchdogLoop(const std::shared_ptr<Stream>& s) {
  const StreamSetup& st = s->setup;
  const Libusb0Timings& t = st.timings;
  int pings = 0;
  bool wakeSent = false;
  while (!s->quit.WaitFor(t.watchdogTick)) {
    int64_t p = s->packets;
    milliseconds idle = s->Idle();
    if (p > kStreamingAfter) {
      if (idle > t.lostAfterIdle) {
        s->Lost("no data for 25 s");
        return;
      }
      if (idle > t.probeAfterIdle) {
        uint8_t status[2] = {};
        auto r = st.handle->Control(0x80, 0x00, 0, 0, status, static_cast<int>(t.statusProbeTimeout.count()));
        if (r.err) {
          s->Lost("device does not answer (unplugged?): " + r.err.Message());
          return;
        }
      }
    } else if (pings >= kPingsBeforeSilent && (p == 0 || (p <= 2 && st.writer->fails() >= 2))) {
      // Only a device that never spoke, or whose one or two packets came while
      // our writes failed, is silent. One that sent more may just be slow in its
      // handshake: it gets no verdict here, and the attempt lasts until a stop
      // or the reader's run of errors.
      s->Silent();
      return;
    } else if (idle >= t.pingAfterIdle && pings < kMaxPings) {
      if (p == 0 && st.enabledThisAttempt && !wakeSent) {
        wakeSent = true;
        auto r = st.handle->Control(0x40, 0x40, 0x6400, 0x6400, {}, static_cast<int>(t.controlTimeout.count()));
        xlog::Infof("no PING after 1s: sent vendor 0x40/0x40 (0x6400): err={}", r.err);
      }
      ++pings;
      xlog::Warnf("device silent for {:.1f}s ({} packets), sending PING #{}", idle.count() / 1000.0, p, pings);
      st.writer->WriteDataToUsb(packet::NewPingPacketAsBytes());
      s->Touch();
    }
    if (st.afterWatchdogTick) st.afterWatchdogTick();
  }
}

// Threads of ended attempts that had not finished yet. Never destroyed, so no
// joinable thread is ever destroyed at exit.
class Stragglers {
 public:
  static Stragglers& Get() {
    static Stragglers* s = new Stragglers();
    return *s;
  }
  void Adopt(std::thread t, std::shared_ptr<Latch> done) {
    std::lock_guard lock(mu_);
    threads_.push_back({std::move(t), std::move(done)});
  }
  // Joins the finished ones without waiting for the others.
  void Reap() { Take(false); }
  void JoinAll() { Take(true); }

 private:
  struct Entry {
    std::thread t;
    std::shared_ptr<Latch> done;
  };
  void Take(bool all) {
    std::vector<Entry> ready;
    {
      std::lock_guard lock(mu_);
      for (auto it = threads_.begin(); it != threads_.end();) {
        if (all || it->done->IsSet()) {
          ready.push_back(std::move(*it));
          it = threads_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& e : ready) e.t.join();
  }
  std::mutex mu_;
  std::vector<Entry> threads_;
};

// A thread of the attempt, joined when it has ended by the time the attempt
// returns and handed to the stragglers otherwise.
class AttemptThread {
 public:
  template <typename F>
  explicit AttemptThread(F body) : done_(std::make_shared<Latch>()) {
    t_ = std::thread([body = std::move(body), done = done_] {
      body();
      done->Set();
    });
  }
  ~AttemptThread() {
    if (done_->IsSet()) {
      t_.join();
    } else {
      Stragglers::Get().Adopt(std::move(t_), done_);
    }
  }
  AttemptThread(const AttemptThread&) = delete;
  AttemptThread& operator=(const AttemptThread&) = delete;

 private:
  std::shared_ptr<Latch> done_;
  std::thread t_;
};

}  // namespace

StreamOutcome RunLibusb0Stream(const StreamSetup& setup, StopChannel& stop) {
  Stragglers::Get().Reap();
  auto s = std::make_shared<Stream>(setup);
  AttemptThread reader([s] { readerLoop(s); });
  AttemptThread watchdog([s] { watchdogLoop(s); });
  xlog::Info("USB ready (libusb-0.1). Waiting for the device...");

  StreamOutcome outcome;
  for (;;) {
    if (stop.ReceiveFor(kVerdictPoll)) {
      outcome = StreamOutcome::Stopped;
      break;
    }
    if (s->decided.IsSet()) {
      std::lock_guard lock(s->verdictMu);
      outcome = *s->verdict;
      break;
    }
  }

  s->quit.Set();
  AttemptThread closer([s, orderly = outcome == StreamOutcome::Stopped] {
    if (orderly) s->setup.receiver->CloseSession();
    s->closeDone.Set();
  });
  s->closeDone.WaitFor(setup.timings.closeDoneWait);
  s->readerDone.WaitFor(setup.timings.readerDoneWait);
  return outcome;
}

void WaitLibusb0Threads() { Stragglers::Get().JoinAll(); }

}  // namespace screencapture
