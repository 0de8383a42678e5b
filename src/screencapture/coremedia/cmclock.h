#pragma once
// A host clock that answers the device's clock questions. It counts from the
// instant it was made on a monotonic time source, which tests may replace.
#include <chrono>
#include <cstdint>
#include <functional>

#include "screencapture/coremedia/cmtime.h"

namespace screencapture::coremedia {

// Nanoseconds on a monotonic clock, from any fixed origin.
using MonotonicNanos = std::function<int64_t()>;
int64_t SteadyClockNanos();

constexpr uint32_t kNanoSecondScale = 1000000000;

struct CMClock {
  uint64_t ID = 0;
  uint32_t TimeScale = 0;
  double factor = 0;
  int64_t startNanos = 0;
  MonotonicNanos now;  // empty for the zero clock, which stands still

  // The time elapsed since the clock was made, in its scale, flags 1, epoch 0.
  CMTime GetTime() const;
};

CMClock NewCMClockWithHostTime(uint64_t id);
CMClock NewCMClockWithTimeSource(uint64_t id, MonotonicNanos now);

}  // namespace screencapture::coremedia
