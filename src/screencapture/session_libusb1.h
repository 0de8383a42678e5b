#pragma once
// One capture through libusb-1.0 on a device already in its screen-capture
// configuration: claim, read and cut the stream into packets for the message
// processor, write its packets, and on a stop message wind everything down.
//
// Threads: StartReading runs on the capture's thread and starts the reader
// (readLoop, which calls the receiver) and the PING watchdog, both joined before
// it returns. WriteDataToUsb is called from the receiver on the reader thread,
// from the watchdog and from the stop. The atomics are what these threads share.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>

#include "screencapture/discovery_libusb1.h"
#include "screencapture/interfaces.h"
#include "screencapture/ios_device.h"

struct libusb_device_handle;

namespace screencapture {

struct SessionTimings {
  Libusb1Timings discovery;
  std::chrono::milliseconds pingInterval{1500};   // the PING watchdog's tick
  std::chrono::milliseconds writeTimeout{3000};   // a bulk OUT transfer is cancelled after this
  std::chrono::milliseconds muxTimeout{3000};     // the usbmux handshake's writes and its read
  std::chrono::milliseconds readRetryPause{100};  // after a failed read of the one-transfer pump
  // Each read of the one-transfer pump and of the usbmux drain ends after
  // this, so that every thread sees a stop; a time-out is read again.
  std::chrono::milliseconds readPollTimeout{1000};
};

// The largest packet the reader accepts: a length field outside 4..this ends the capture.
inline constexpr uint32_t kMaxPacketLength = 0x4000000;

class UsbAdapter : public UsbWriter {
 public:
  explicit UsbAdapter(SessionTimings t = {}) : t_(t) {}

  // Runs the capture until a message arrives on `stop`: no error after a
  // stop, an error when the capture could not start.
  util::Error StartReading(const IosDevice& device, UsbDataReceiver& receiver, StopChannel& stop);

  // One bulk OUT transfer of the whole frame; failures are only logged.
  void WriteDataToUsb(std::span<const uint8_t> frame) override;

  // Packets received in the current capture.
  int64_t PacketCount() const { return packetCount_; }
  // Ticks the PING watchdog has finished in the current capture: what it
  // decided not to send can only be known after a tick.
  int64_t PingTicks() const { return pingTicks_; }

 private:
  void readLoop(class UsbInReader& reader, UsbDataReceiver& receiver, StopChannel& stop);
  void pingWatchdog(util::Channel<StopSignal>& wdStop);

  SessionTimings t_;
  std::atomic<libusb_device_handle*> handle_{nullptr};
  std::atomic<uint8_t> outEndpoint_{0};
  std::atomic<int64_t> packetCount_{0};
  std::atomic<int64_t> pingTicks_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace screencapture
