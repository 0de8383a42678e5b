/*
 * Divides the host clock's elapsed span, rescaled to the device timescale, by the device clock's
 * elapsed span over the same audio frames.
 */
#include "screencapture/coremedia/skew.h"

namespace screencapture::coremedia {

double CalculateSkew(const CMTime& startTimeDeviceAudioClock, const CMTime& lastDeviceAudioClockTime,
                     const CMTime& startTimeLocalAudioClock, const CMTime& lastLocalAudioClockTime) {
  CMTime hostSpan = startTimeLocalAudioClock;
  // The host span keeps the local start's timescale; only its value becomes the difference.
  hostSpan.CMTimeValue = lastLocalAudioClockTime.CMTimeValue - startTimeLocalAudioClock.CMTimeValue;
  double deviceSpan =
      static_cast<double>(lastDeviceAudioClockTime.CMTimeValue - startTimeDeviceAudioClock.CMTimeValue);
  double hostSpanInDeviceScale = hostSpan.GetTimeForScale(startTimeDeviceAudioClock);
  return (hostSpanInDeviceScale * static_cast<double>(startTimeDeviceAudioClock.CMTimeScale)) / deviceSpan;
}

}  // namespace screencapture::coremedia
