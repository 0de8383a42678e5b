#pragma once
// The two ways the libusb-1.0 capture reads its bulk IN stream: one transfer
// at a time through a pump thread, or several asynchronous transfers kept in
// flight. Both hand on the bytes in order and stop all their work on Close.
//
// Threads: Read runs on the capture's reader thread; Close on another thread,
// maybe while a Read waits. The pump thread and the event thread belong to the
// reader, and Close joins them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "util/error.h"

struct libusb_context;
struct libusb_device_handle;

namespace screencapture {

class UsbInReader {
 public:
  virtual ~UsbInReader() = default;
  // Reads up to buf.size() bytes, at least one; an error once the stream has
  // ended (closed, or a failed transfer in the stream mode).
  virtual util::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Ends every thread and transfer of the reader; Read returns an error afterwards.
  virtual void Close() = 0;

  // Reads exactly buf.size() bytes: the count read and the error that cut it short.
  util::Result<size_t> ReadFull(std::span<uint8_t> buf);
};

struct SyncReaderTimings {
  std::chrono::milliseconds readTimeout{1000};  // each bulk read; a time-out is read again
  std::chrono::milliseconds retryPause{100};    // after a failed read
};

// One bulk IN transfer at a time on a pump thread that hands its bytes over
// only when the reader has taken the previous ones. Read errors never reach
// the reader: the pump logs them and tries again until it is closed.
std::unique_ptr<UsbInReader> newSyncReader(libusb_device_handle* h, uint8_t endpoint, int size,
                                           SyncReaderTimings t = {});

// `count` asynchronous bulk transfers of `size` bytes in flight, their data
// handed on in submission order, each resubmitted once its data is taken; an
// event thread runs the library's completion handling for the context.
util::Result<std::unique_ptr<UsbInReader>> newStreamReader(libusb_context* ctx, libusb_device_handle* h,
                                                           uint8_t endpoint, int size, int count);

}  // namespace screencapture
