#pragma once
// Tick deadlines on an absolute grid (start + k * period): a late tick does
// not shift the ones after it, and ticks missed while the caller was busy are
// skipped instead of delivered in a burst.
#include <algorithm>
#include <chrono>

namespace app {

class ticker {
 public:
  using clock = std::chrono::steady_clock;

  explicit ticker(std::chrono::nanoseconds period, clock::time_point start = clock::now())
      : period_(period), start_(start), next_(start + period) {}

  // The deadline of the next tick.
  clock::time_point next() const { return next_; }

  // Called once a tick was taken at `now`: the next deadline is the first
  // grid point after now.
  void advance(clock::time_point now = clock::now()) {
    auto passed = std::max<clock::duration::rep>(0, (now - start_).count());
    auto k = passed / std::chrono::duration_cast<clock::duration>(period_).count() + 1;
    next_ = std::max(next_ + period_, start_ + k * std::chrono::duration_cast<clock::duration>(period_));
  }

 private:
  const std::chrono::nanoseconds period_;
  const clock::time_point start_;
  clock::time_point next_;
};

}  // namespace app
