#pragma once
// A point or span of time as the device and the host exchange it (24 bytes).
#include <cstdint>
#include <span>
#include <string>

#include "util/bytes.h"
#include "util/error.h"

namespace screencapture::coremedia {

constexpr size_t kCMTimeLengthInBytes = 24;

struct CMTime {
  uint64_t CMTimeValue = 0;  // ticks
  uint32_t CMTimeScale = 0;  // ticks per second
  uint32_t CMTimeFlags = 0;
  uint64_t CMTimeEpoch = 0;

  // Writes the 24 bytes at the start of `target`; fails, writing nothing,
  // when it is shorter.
  util::Error Serialize(std::span<uint8_t> target) const;
  std::string String() const;
  // The value expressed in the time scale of `newScaleToUse`.
  double GetTimeForScale(const CMTime& newScaleToUse) const;

  bool operator==(const CMTime&) const = default;
};

// Reads the first 24 bytes; more are ignored.
util::Result<CMTime> NewCMTimeFromBytes(std::span<const uint8_t> data);

}  // namespace screencapture::coremedia
