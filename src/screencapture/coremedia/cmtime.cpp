/*
 * Reads and writes the 24-byte time record: a 64-bit value, 32-bit scale, 32-bit flags and 64-bit
 * epoch at offsets 0, 8, 12 and 16. When printing, the flags word is named only when it equals one
 * of the listed values exactly.
 */
#include "screencapture/coremedia/cmtime.h"

#include <fmt/format.h>

#include "screencapture/common/byte_order.h"

namespace screencapture::coremedia {
using namespace common;

util::Result<CMTime> NewCMTimeFromBytes(std::span<const uint8_t> data) {
  if (data.size() < kCMTimeLengthInBytes) {
    return {{}, util::Errorf("unexpected end of data: a CMTime needs 24 bytes, got {}", data.size())};
  }
  const uint8_t* p = data.data();
  return {CMTime{ReadU64(p), ReadU32(p + 8), ReadU32(p + 12), ReadU64(p + 16)}, {}};
}

util::Error CMTime::Serialize(std::span<uint8_t> target) const {
  if (target.size() < kCMTimeLengthInBytes) {
    return util::Errorf("serializing CMTime failed, not enough space in byte slice:{}", target.size());
  }
  uint8_t* p = target.data();
  WriteU64(p, CMTimeValue);
  WriteU32(p + 8, CMTimeScale);
  WriteU32(p + 12, CMTimeFlags);
  WriteU64(p + 16, CMTimeEpoch);
  return {};
}

// Only exact matches are named. A combination such as 3 (1 | 2) prints as "unknown".
static const char* FlagName(uint32_t flags) {
  switch (flags) {
    case 0: return "KCMTimeFlagsValid";
    case 1: return "KCMTimeFlagsHasBeenRounded";
    case 2: return "KCMTimeFlagsPositiveInfinity";
    case 4: return "KCMTimeFlagsNegativeInfinity";
    case 8: return "KCMTimeFlagsIndefinite";
    case 14: return "KCMTimeFlagsImpliedValueFlagsMask";
    default: return "unknown";
  }
}

std::string CMTime::String() const {
  return fmt::format("CMTime{{{}/{}, flags:{}, epoch:{}}}", CMTimeValue, CMTimeScale, FlagName(CMTimeFlags),
                     CMTimeEpoch);
}

// Only the scale of `newScaleToUse` is used. For example, value 600 at scale 600 converted to
// scale 48000 gives a factor of 80 and a result of 48000.
double CMTime::GetTimeForScale(const CMTime& newScaleToUse) const {
  double scalingFactor = static_cast<double>(newScaleToUse.CMTimeScale) / static_cast<double>(CMTimeScale);
  return static_cast<double>(CMTimeValue) * scalingFactor;
}

}  // namespace screencapture::coremedia
