#pragma once
// The local wall-clock time, broken down.
namespace platform {

struct LocalTime {
  int year, month, day;             // month 1..12
  int hour, minute, second, millisecond;
  long utcOffsetSeconds;            // east of UTC
};

LocalTime LocalNow();

}  // namespace platform
