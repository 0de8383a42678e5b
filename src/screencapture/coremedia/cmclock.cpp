/*
 * Makes clocks that count nanoseconds from their creation on a replaceable monotonic source and
 * report the elapsed time as a CMTime.
 */
#include "screencapture/coremedia/cmclock.h"

namespace screencapture::coremedia {

int64_t SteadyClockNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

CMClock NewCMClockWithTimeSource(uint64_t id, MonotonicNanos now) {
  CMClock c;
  c.ID = id;
  c.TimeScale = kNanoSecondScale;
  c.factor = 1.0;
  // The source is read for the start instant before it is moved into the clock.
  c.startNanos = now();
  c.now = std::move(now);
  return c;
}

CMClock NewCMClockWithHostTime(uint64_t id) { return NewCMClockWithTimeSource(id, SteadyClockNanos); }

CMTime CMClock::GetTime() const {
  // A clock with no source reports zero.
  uint64_t elapsed = now ? static_cast<uint64_t>(now() - startNanos) : 0;
  uint64_t value;
  // At nanosecond scale the elapsed count is used as is; any other scale multiplies it by
  // `factor`.
  if (TimeScale == kNanoSecondScale) {
    value = elapsed;
  } else {
    double scaled = static_cast<double>(elapsed) * factor;
    // Truncation as the value is always non-negative; out-of-range doubles
    // would be undefined behaviour in a plain cast.
    value = (scaled >= 0 && scaled < 18446744073709551616.0) ? static_cast<uint64_t>(scaled) : 0;
  }
  return CMTime{value, TimeScale, 1, 0};
}

}  // namespace screencapture::coremedia
