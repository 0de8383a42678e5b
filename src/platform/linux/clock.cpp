/*
 * Reads the real-time and per-thread CPU clocks and converts them into the header's types.
 */
#include "platform/clock.h"

#include <time.h>

namespace platform {

LocalTime LocalNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t;
  localtime_r(&ts.tv_sec, &t);
  // tm counts years from 1900 and months from 0; milliseconds come from nanoseconds, so 123456789
  // gives 123.
  return LocalTime{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                   static_cast<int>(ts.tv_nsec / 1000000), t.tm_gmtoff};
}

std::chrono::nanoseconds ThreadCpuTime() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace platform
