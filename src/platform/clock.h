#pragma once
// The local wall-clock time, broken down; the calling thread's CPU time.
#include <chrono>

namespace platform {

struct LocalTime {
  int year, month, day;             // month 1..12
  int hour, minute, second, millisecond;
  long utcOffsetSeconds;            // east of UTC
};

LocalTime LocalNow();

// CPU time the calling thread has used so far (time spent waiting or
// preempted does not count).
std::chrono::nanoseconds ThreadCpuTime();

}  // namespace platform
