#pragma once
// How many diagnostic lines of one page connection reach the log. Any local
// process can open a connection and send them as fast as it likes, so a few
// pass at once and then a few a second; the rest are counted, and the count
// is logged in their place.
//
// Threads: used by one connection's reading thread only.
#include <chrono>
#include <cstdint>

namespace app {

class diagLimiter {
 public:
  using clock = std::chrono::steady_clock;
  // Lines that may come at once: a page that starts decoding sends about ten.
  static constexpr int kBurst = 20;
  // After a burst, one line per this long (five a second).
  static constexpr std::chrono::milliseconds kInterval{200};

  // Whether a line that came at `now` is logged; one that is not is counted.
  bool admit(clock::time_point now);
  // The lines left out since the last call. Called before logging a line
  // that passed, and when the connection ends.
  uint64_t takeLeftOut();

 private:
  clock::duration credit_ = kBurst * kInterval;  // a line costs kInterval; credit grows with time
  clock::time_point last_{};
  bool started_ = false;
  uint64_t leftOut_ = 0;
};

}  // namespace app
