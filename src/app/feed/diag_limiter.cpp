/*
 * Keeps credit as time: each line costs one interval, and credit grows back with elapsed time up
 * to burst intervals. admit also counts the lines it refuses.
 */
#include "app/feed/diag_limiter.h"

#include <algorithm>
#include <utility>

namespace app {

diagLimiter::diagLimiter(int burst, std::chrono::milliseconds interval)
    : interval_(interval), most_(burst * interval_), credit_(most_) {}

bool diagLimiter::admit(clock::time_point now) {
  if (spend(now)) return true;
  ++leftOut_;
  return false;
}

bool diagLimiter::spend(clock::time_point now) {
  // The first call only starts the clock, with credit full: for example 20 × 200 ms = 4 s lets 20
  // lines through at once. A clock that has not moved adds nothing.
  if (!started_) {
    started_ = true;
    last_ = now;
  } else if (now > last_) {
    credit_ = std::min(most_, credit_ + (now - last_));
    last_ = now;
  }
  if (credit_ < interval_) return false;
  credit_ -= interval_;
  return true;
}

uint64_t diagLimiter::takeLeftOut() { return std::exchange(leftOut_, 0); }

}  // namespace app
