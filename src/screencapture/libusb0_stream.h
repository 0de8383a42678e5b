#pragma once
// The streaming part of one libusb0 capture attempt on a claimed interface: a
// reader thread that cuts the bulk IN stream into packets for the receiver, a
// watchdog that PINGs a silent device and decides when it is silent or lost,
// and the close-down that runs the receiver's orderly stop.
//
// Threads: RunLibusb0Stream runs on the capture's thread and starts the reader
// and the watchdog; the reader calls the receiver, and the receiver, the
// watchdog and the close-down write through the lu0Writer, which serialises
// them. Threads still running when an attempt returns are kept in one list
// (under its own lock) until WaitLibusb0Threads or a later attempt joins them.
#include <functional>
#include <memory>

#include "lu0/lu0.h"
#include "screencapture/interfaces.h"
#include "screencapture/libusb0_timings.h"
#include "screencapture/lu0_writer.h"

namespace screencapture {

enum class StreamOutcome { Stopped, Lost, Silent };

struct StreamSetup {
  std::shared_ptr<const lu0::Handle> handle;  // the claimed session handle
  int epIn = 0;
  std::shared_ptr<lu0Writer> writer;          // on the OUT endpoint
  std::shared_ptr<UsbDataReceiver> receiver;  // the message processor
  bool enabledThisAttempt = false;            // this attempt sent the enable request
  Libusb0Timings timings;
  // On the watchdog's thread after each tick that let the stream go on: what
  // a tick decided not to do can only be known after it (tests wait for it).
  std::function<void()> afterWatchdogTick = nullptr;
};

// Streams until the device is lost or silent or a message arrives on `stop`,
// then tells the reader and the watchdog to quit, runs the receiver's orderly
// stop (after a stop message only) for at most closeDoneWait and waits at most
// readerDoneWait for the reader. Threads still busy then finish on their own:
// they share ownership of everything they use.
StreamOutcome RunLibusb0Stream(const StreamSetup& setup, StopChannel& stop);

// Joins the threads of earlier attempts that were still finishing when their
// attempt returned (a reader inside the consumer, the orderly stop waiting for
// the device). Returns once all of them have ended.
void WaitLibusb0Threads();

}  // namespace screencapture
