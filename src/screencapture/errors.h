#pragma once
// The outcomes with which a capture can end, compared by identity.
#include "util/error.h"

namespace screencapture {

// A running capture lost its device.
extern const util::Error ErrDeviceLost;
// The device stays in, or answers from, an earlier capture and needs a restart.
extern const util::Error ErrDeviceStuck;
// One libusb0 capture attempt received nothing; never leaves that back end.
extern const util::Error errDeviceSilent;

}  // namespace screencapture
