/*
 * Defines the three fixed error values that capture code returns and that callers compare against.
 */
#include "screencapture/errors.h"

namespace screencapture {

const util::Error ErrDeviceLost = util::Error::Fixed("connection to the device was lost");
const util::Error ErrDeviceStuck = util::Error::Fixed(
    "the iPhone did not answer: it is stuck in an earlier mirroring session (restart the iPhone)");
const util::Error errDeviceSilent = util::Error::Fixed("device stayed silent");

}  // namespace screencapture
