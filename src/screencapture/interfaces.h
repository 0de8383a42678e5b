#pragma once
// The seams of the message processor: where sample buffers go, how the USB
// back ends hand it packets, and how it sends frames.
#include <cstdint>
#include <span>

#include "screencapture/coremedia/sample_buffer.h"
#include "util/bytes.h"
#include "util/channel.h"
#include "util/error.h"

namespace screencapture {

// Receives every parsed video (FEED) and audio (EAT!) sample buffer, on the
// USB reader thread. The processor calls Consume only.
class CmSampleBufConsumer {
 public:
  virtual ~CmSampleBufConsumer() = default;
  virtual util::Error Consume(coremedia::CMSampleBuffer buf) = 0;
  virtual void Stop() = 0;
};

// What a USB back end drives: one packet body at a time (the frame without
// its 4-byte length; keep it in a util::Bytes so sample data can alias it),
// and the orderly stop.
class UsbDataReceiver {
 public:
  virtual ~UsbDataReceiver() = default;
  virtual void CloseSession() = 0;
  virtual void ReceiveData(util::Bytes body) = 0;
};

// Sends one whole frame, its length field included. Called from the reader
// thread, the close-down thread and the watchdog: implementations serialise
// the calls themselves and log their own failures. The frame is only valid
// during the call.
class UsbWriter {
 public:
  virtual ~UsbWriter() = default;
  virtual void WriteDataToUsb(std::span<const uint8_t> frame) = 0;
};

// A message without content on a capture's stop channel.
struct StopSignal {};
// The capture's stop channel; the application makes it with room for 8.
using StopChannel = util::Channel<StopSignal>;
constexpr size_t kStopChannelCapacity = 8;

}  // namespace screencapture
