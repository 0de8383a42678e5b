#pragma once
// How many diagnostic lines of page connections reach the log. Any local
// process can open connections and send them as fast as it likes, so a few
// pass at once and then a few a second; the rest are counted, and the count
// is logged in their place (diagLog). Each connection has a limiter of its
// own, and the feed one for all of them, so that many connections, or one
// opened again and again, get no more through than a few.
//
// Threads: not locked; a connection's limiter is used by its reading thread
// only, the feed's under diagLog's lock.
#include <chrono>
#include <cstdint>

namespace app {

class diagLimiter {
 public:
  using clock = std::chrono::steady_clock;
  // One connection's: a page that starts decoding sends about ten lines at
  // once, then some when something goes wrong.
  static constexpr int kBurst = 20;
  static constexpr std::chrono::milliseconds kInterval{200};  // five a second
  // All connections': room for a few pages starting at once.
  static constexpr int kAllBurst = 40;
  static constexpr std::chrono::milliseconds kAllInterval{100};  // ten a second

  // `burst` lines may come at once, then one per `interval`.
  explicit diagLimiter(int burst = kBurst, std::chrono::milliseconds interval = kInterval);

  // Whether a line that came at `now` is logged; one that is not is counted.
  bool admit(clock::time_point now);
  // Whether a line of our own (a count) may be logged at `now`; one that may
  // not is not counted.
  bool spend(clock::time_point now);
  // Lines left out elsewhere, to be logged with this limiter's count.
  void addLeftOut(uint64_t lines) { leftOut_ += lines; }
  bool hasLeftOut() const { return leftOut_ > 0; }
  // The lines left out since the last call, as their count is logged.
  uint64_t takeLeftOut();

 private:
  const clock::duration interval_;
  const clock::duration most_;  // credit never grows beyond a burst
  clock::duration credit_;      // a line costs one interval; credit grows with time
  clock::time_point last_{};
  bool started_ = false;
  uint64_t leftOut_ = 0;
};

}  // namespace app
