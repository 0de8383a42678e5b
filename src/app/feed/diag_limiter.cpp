#include "app/feed/diag_limiter.h"

#include <algorithm>
#include <utility>

namespace app {

bool diagLimiter::admit(clock::time_point now) {
  if (!started_) {
    started_ = true;
    last_ = now;
  } else if (now > last_) {
    credit_ = std::min<clock::duration>(kBurst * kInterval, credit_ + (now - last_));
    last_ = now;
  }
  if (credit_ < kInterval) {
    ++leftOut_;
    return false;
  }
  credit_ -= kInterval;
  return true;
}

uint64_t diagLimiter::takeLeftOut() { return std::exchange(leftOut_, 0); }

}  // namespace app
