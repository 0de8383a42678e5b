/*
 * Implements the two bulk IN readers behind UsbInReader. SyncReader blocks in libusb_bulk_transfer
 * on a pump thread, and the avail_/taken_ pair under mu_ makes the pump and Read take turns over
 * one buffer. StreamReader keeps one asynchronous transfer per Slot; the libusb callback only
 * clears inFlight, and Read drains the slots round-robin from head_, resubmitting each once
 * emptied. Both wake every waiter through one condition variable, and Close must finish before
 * their buffers go.
 */
#include "screencapture/usb_in_reader.h"

#include <libusb.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "screencapture/libusb1_device.h"
#include "xlog/xlog.h"

namespace screencapture {
namespace {

// Made once, so every closed-reader error shares one identity that Error::Is can test.
const util::Error& ErrReaderClosed() {
  static const util::Error e = util::Error::Fixed("reader closed");
  return e;
}

class SyncReader : public UsbInReader {
 public:
  SyncReader(libusb_device_handle* h, uint8_t endpoint, int size, SyncReaderTimings t)
      : h_(h), endpoint_(endpoint), buf_(static_cast<size_t>(size)), t_(t) {
    pump_ = std::thread([this] { Pump(); });
  }
  ~SyncReader() override { Close(); }

  util::Result<size_t> Read(std::span<uint8_t> dst) override {
    std::unique_lock lock(mu_);
    // A fill may be served over several Reads: 16384 bytes taken by 4096-byte calls return four
    // times before the pump reads again.
    cv_.wait(lock, [&] { return closed_ || taken_ < avail_; });
    // Closing wins over unread bytes, which are dropped.
    if (closed_) return {0, ErrReaderClosed()};
    size_t n = std::min(dst.size(), avail_ - taken_);
    std::copy_n(buf_.data() + taken_, n, dst.data());
    taken_ += n;
    if (taken_ == avail_) cv_.notify_all();
    return {n, {}};
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    // Joined outside the lock; the pump may first finish a bulk read lasting up to readTimeout.
    if (pump_.joinable()) pump_.join();
  }

 private:
  void Pump() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) return;
      }
      int n = 0;
      int rc = libusb_bulk_transfer(h_, endpoint_, buf_.data(), static_cast<int>(buf_.size()), &n,
                                    static_cast<unsigned>(t_.readTimeout.count()));
      std::unique_lock lock(mu_);
      // Bytes are kept even when rc is an error, such as a time-out that came with partial data.
      if (n > 0) {
        // The reader takes everything before the buffer is filled again.
        avail_ = static_cast<size_t>(n);
        taken_ = 0;
        cv_.notify_all();
        cv_.wait(lock, [&] { return closed_ || taken_ == avail_; });
        avail_ = taken_ = 0;
      } else if (rc != 0 && rc != LIBUSB_ERROR_TIMEOUT) {
        lock.unlock();
        xlog::Warnf("usb read error: {}", LibusbError(rc));
        lock.lock();
        cv_.wait_for(lock, t_.retryPause, [&] { return closed_; });
      }
    }
  }

  libusb_device_handle* h_;
  uint8_t endpoint_;
  std::vector<uint8_t> buf_;
  SyncReaderTimings t_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t avail_ = 0, taken_ = 0;
  bool closed_ = false;
  std::thread pump_;
};

class StreamReader : public UsbInReader {
 public:
  // Each transfer's user_data points at its slot, so slots_ must never be resized; timeout 0 lets
  // a transfer wait until data, an error or a cancel.
  StreamReader(libusb_context* ctx, libusb_device_handle* h, uint8_t endpoint, int size, int count)
      : ctx_(ctx), slots_(static_cast<size_t>(count)) {
    for (Slot& s : slots_) {
      s.owner = this;
      s.buf.resize(static_cast<size_t>(size));
      s.t = libusb_alloc_transfer(0);
      libusb_fill_bulk_transfer(s.t, h, endpoint, s.buf.data(), size, &StreamReader::Done, &s, 0);
    }
  }
  ~StreamReader() override {
    Close();
    for (Slot& s : slots_) libusb_free_transfer(s.t);
  }

  // The event thread runs first, so that even a failed start can reap what it submitted.
  util::Error Start() {
    events_ = std::thread([this] { HandleEvents(); });
    std::lock_guard lock(mu_);
    // On a failed submit the earlier slots stay in flight; the destructor's Close cancels and
    // reaps them.
    for (Slot& s : slots_) {
      int rc = libusb_submit_transfer(s.t);
      if (rc != 0) return LibusbError(rc);
      s.inFlight = true;
    }
    return {};
  }

  util::Result<size_t> Read(std::span<uint8_t> dst) override {
    std::unique_lock lock(mu_);
    for (;;) {
      Slot& s = slots_[head_];
      // Only head_ is served, so a later slot that completes first waits, keeping bytes in
      // submission order.
      cv_.wait(lock, [&] { return closing_ || !s.inFlight; });
      if (closing_) return {0, ErrReaderClosed()};
      // A failed slot stays at head_, so every later Read repeats its error.
      if (s.t->status != LIBUSB_TRANSFER_COMPLETED) return {0, TransferError(s.t->status)};
      size_t len = static_cast<size_t>(s.t->actual_length);
      if (s.taken < len) {
        size_t n = std::min(dst.size(), len - s.taken);
        std::copy_n(s.buf.data() + s.taken, n, dst.data());
        s.taken += n;
        if (s.taken == len) Resubmit(s);
        // head_ advances only after a full take and a successful resubmit: 4096-byte reads of a
        // 16384-byte slot advance on the fourth.
        if (s.inFlight) head_ = (head_ + 1) % slots_.size();
        return {n, {}};
      }
      // A zero-length completion is skipped, since Read must return at least one byte.
      Resubmit(s);  // an empty transfer
      if (!s.inFlight) return {0, TransferError(s.t->status)};
      head_ = (head_ + 1) % slots_.size();
    }
  }

  // A second call, from the destructor, finds nothing in flight and events_ already joined, so it
  // returns at once.
  void Close() override {
    std::unique_lock lock(mu_);
    if (!closing_) {
      closing_ = true;
      for (Slot& s : slots_)
        if (s.inFlight) libusb_cancel_transfer(s.t);
    }
    cv_.notify_all();
    // Every transfer must come back through its callback before it may be freed.
    cv_.wait(lock, [&] {
      for (Slot& s : slots_)
        if (s.inFlight) return false;
      return true;
    });
    // Set only once every transfer is back, so the event thread keeps running until all callbacks
    // are delivered.
    stopEvents_ = true;
    lock.unlock();
    if (events_.joinable()) {
      libusb_interrupt_event_handler(ctx_);
      events_.join();
    }
  }

 private:
  struct Slot {
    StreamReader* owner = nullptr;
    libusb_transfer* t = nullptr;
    std::vector<uint8_t> buf;
    size_t taken = 0;
    bool inFlight = false;
  };

  // Runs on the event thread inside libusb's event handling; Read inspects status and
  // actual_length afterwards under mu_.
  static void LIBUSB_CALL Done(libusb_transfer* t) {
    auto* s = static_cast<Slot*>(t->user_data);
    StreamReader* r = s->owner;
    std::lock_guard lock(r->mu_);
    s->inFlight = false;
    r->cv_.notify_all();
  }

  // Maps a transfer status to the matching LIBUSB_ERROR code for LibusbError; a cancel gets its
  // own message and any other status becomes an I/O error.
  static util::Error TransferError(int status) {
    switch (status) {
      case LIBUSB_TRANSFER_NO_DEVICE: return LibusbError(LIBUSB_ERROR_NO_DEVICE);
      case LIBUSB_TRANSFER_TIMED_OUT: return LibusbError(LIBUSB_ERROR_TIMEOUT);
      case LIBUSB_TRANSFER_STALL: return LibusbError(LIBUSB_ERROR_PIPE);
      case LIBUSB_TRANSFER_OVERFLOW: return LibusbError(LIBUSB_ERROR_OVERFLOW);
      case LIBUSB_TRANSFER_CANCELLED: return util::Error("transfer cancelled");
      default: return LibusbError(LIBUSB_ERROR_IO);
    }
  }

  // Lock held. A transfer that cannot be resubmitted ends the stream at that slot.
  void Resubmit(Slot& s) {
    s.taken = 0;
    if (closing_) return;
    int rc = libusb_submit_transfer(s.t);
    if (rc == 0) {
      s.inFlight = true;
    } else {
      // The failure is stored as a status so the next Read at this slot reports it.
      s.t->status = rc == LIBUSB_ERROR_NO_DEVICE ? LIBUSB_TRANSFER_NO_DEVICE : LIBUSB_TRANSFER_ERROR;
      s.t->actual_length = 0;
    }
  }

  void HandleEvents() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopEvents_) return;
      }
      timeval tv{0, 100000};
      libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
    }
  }

  libusb_context* ctx_;
  std::vector<Slot> slots_;
  size_t head_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  bool stopEvents_ = false;
  std::thread events_;
};

}  // namespace

// On error the count says how much of buf is filled, e.g. 8 of a 12-byte header.
util::Result<size_t> UsbInReader::ReadFull(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto [n, err] = Read(buf.subspan(got));
    if (err) return {got, err};
    got += n;
  }
  return {got, {}};
}

std::unique_ptr<UsbInReader> newSyncReader(libusb_device_handle* h, uint8_t endpoint, int size, SyncReaderTimings t) {
  return std::make_unique<SyncReader>(h, endpoint, size, t);
}

util::Result<std::unique_ptr<UsbInReader>> newStreamReader(libusb_context* ctx, libusb_device_handle* h,
                                                           uint8_t endpoint, int size, int count) {
  auto r = std::make_unique<StreamReader>(ctx, h, endpoint, size, count);
  if (auto err = r->Start()) return {nullptr, err};  // the destructor cancels what was submitted
  return {std::move(r), {}};
}

}  // namespace screencapture
