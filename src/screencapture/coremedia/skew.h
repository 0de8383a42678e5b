#pragma once
// The device's audio rate measured against the host clock, which the SKEW
// reply announces.
#include "screencapture/coremedia/cmtime.h"

namespace screencapture::coremedia {

// ((Δhost × deviceScale/localScale) × deviceScale) / Δdevice, in this order,
// with both spans taken as unsigned differences. NaN before two audio frames.
double CalculateSkew(const CMTime& startTimeDeviceAudioClock, const CMTime& lastDeviceAudioClockTime,
                     const CMTime& startTimeLocalAudioClock, const CMTime& lastLocalAudioClockTime);

}  // namespace screencapture::coremedia
