#pragma once
// The libusb0 capture back end: brings an iPhone/iPad into its screen-capture
// configuration, claims the interface and streams it into the message
// processor, with recovery for a device left in capture mode, refused claims
// and silent devices.
//
// Threads: a capture runs on the calling thread, one at a time; its streaming
// threads are RunLibusb0Stream's. The bus is walked under lu0::LockBus().
#include <functional>
#include <memory>

#include "screencapture/discovery_libusb0.h"
#include "screencapture/interfaces.h"
#include "screencapture/libusb0_stream.h"
#include "screencapture/libusb0_timings.h"
#include "util/error.h"

namespace screencapture {

// Runs one capture until it ends: no error after a stop message, ErrDeviceLost,
// ErrDeviceStuck, or another error. At most three attempts on a silent device.
// `verbose` sets the library's debug level to 4.
util::Error RunLibusb0(std::shared_ptr<CmSampleBufConsumer> consumer, std::shared_ptr<StopChannel> stop, bool verbose,
                       const Libusb0Timings& timings = {});

// The pieces of RunLibusb0, with the receiver of the packets made by `makeReceiver`
// from the attempt's writer.
using ReceiverFactory = std::function<std::shared_ptr<UsbDataReceiver>(std::shared_ptr<UsbWriter>)>;
util::Error runLibusb0With(const ReceiverFactory& makeReceiver, StopChannel& stop, bool verbose,
                           const Libusb0Timings& timings);
// One attempt (counted from 1); may return errDeviceSilent.
util::Error runLibusb0Once(const ReceiverFactory& makeReceiver, StopChannel& stop, int attempt,
                           const Libusb0Timings& timings);
// Opens the device and sends the disable request; the handle is kept open.
// The caller holds lu0::LockBus().
util::Error restoreNormal(const foundDev& d, const Libusb0Timings& timings);

}  // namespace screencapture
