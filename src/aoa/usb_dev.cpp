/*
 * Opens a USB device by a "bus:address" or "bus:address:interface" path through libusb-1.0, claims
 * the first bulk IN and OUT endpoints of an interface, and runs blocking bulk and control
 * transfers on it. All open devices share one library context from UsbContextRef::Acquire, held
 * weakly there, so it is built on the first open and torn down, with its event thread, when the
 * last device drops it. Bulk transfers use the asynchronous API: the caller waits on Shared's
 * condition variable until the event thread's callback marks its transfer finished, and Abort
 * cancels whatever is listed in flight under the same mutex. openWinUSB is openWinUSBControl
 * followed by claimBulkPipes.
 */
#include "aoa/usb_dev.h"

#include <libusb.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "screencapture/libusb1_device.h"
#include "xlog/xlog.h"

namespace aoa {

const util::Error ErrAborted = util::Error::Fixed("aborted");
const util::Error ErrNoDevice = util::Error::Fixed("no device");
const util::Error ErrTimeout = util::Error::Fixed("time-out");

// The library context the open devices share, with the thread that completes
// their transfers. Owned jointly by the open devices; the last one to close
// stops the thread and ends the context.
class UsbContextRef {
 public:
  // Returns the live context while any device still holds it, else initializes a new one. The
  // mutex keeps two concurrent opens from making two contexts, and because `current` is weak, a
  // context whose last owner is gone is rebuilt on the next call.
  static util::Result<std::shared_ptr<UsbContextRef>> Acquire() {
    static std::mutex mu;
    static std::weak_ptr<UsbContextRef> current;
    std::lock_guard lock(mu);
    if (auto ref = current.lock()) return {ref, {}};
    libusb_context* ctx = nullptr;
    if (int rc = screencapture::init_usb_context(&ctx); rc != 0)
      return {nullptr, util::Wrapf(screencapture::LibusbError(rc), "libusb_init: {}", screencapture::LibusbError(rc))};
    // std::make_shared cannot reach the private constructor, hence the plain new.
    auto ref = std::shared_ptr<UsbContextRef>(new UsbContextRef(ctx));
    current = ref;
    return {ref, {}};
  }
  // Order matters: stop_ is set before the interrupt so the loop exits once the wait returns, and
  // the thread is joined before libusb_exit so it never polls a context that has been ended.
  ~UsbContextRef() {
    stop_ = true;
    libusb_interrupt_event_handler(ctx_);
    events_.join();
    libusb_exit(ctx_);
  }
  libusb_context* get() const { return ctx_; }

 private:
  explicit UsbContextRef(libusb_context* ctx) : ctx_(ctx) {
    // The 100 ms poll bounds how long a set stop_ can go unnoticed, even if the interrupt lands
    // before the thread enters its wait.
    events_ = std::thread([this] {
      while (!stop_) {
        timeval tv{0, 100000};
        libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
      }
    });
  }
  libusb_context* ctx_;
  std::atomic<bool> stop_{false};
  std::thread events_;
};

namespace {

// An error that keeps the library's text and says what ended the transfer.
util::Error CodeError(int rc) {
  util::Error text = screencapture::LibusbError(rc);
  // Only the three codes callers act on get a sentinel; for example LIBUSB_ERROR_PIPE keeps just
  // the library's text and matches none of them.
  switch (rc) {
    case LIBUSB_ERROR_NO_DEVICE: return util::Error::Wrap(text.Message(), ErrNoDevice);
    case LIBUSB_ERROR_TIMEOUT: return util::Error::Wrap(text.Message(), ErrTimeout);
    case LIBUSB_ERROR_INTERRUPTED: return util::Error::Wrap(text.Message(), ErrAborted);
    default: return text;
  }
}

// Maps the status of a finished transfer to an error. A cancel, which is what Abort causes,
// becomes ErrAborted; the other statuses reuse the matching error code, so a timed-out bulk write
// matches ErrTimeout. Any unlisted status, such as LIBUSB_TRANSFER_ERROR, is reported as an I/O
// error.
util::Error StatusError(int status) {
  switch (status) {
    case LIBUSB_TRANSFER_CANCELLED: return util::Error::Wrap("transfer cancelled", ErrAborted);
    case LIBUSB_TRANSFER_NO_DEVICE: return CodeError(LIBUSB_ERROR_NO_DEVICE);
    case LIBUSB_TRANSFER_TIMED_OUT: return CodeError(LIBUSB_ERROR_TIMEOUT);
    case LIBUSB_TRANSFER_STALL: return CodeError(LIBUSB_ERROR_PIPE);
    case LIBUSB_TRANSFER_OVERFLOW: return CodeError(LIBUSB_ERROR_OVERFLOW);
    default: return CodeError(LIBUSB_ERROR_IO);
  }
}

struct Path {
  // iface -1 means the path named no interface.
  int bus = 0, addr = 0, iface = -1;
};

std::optional<Path> ParsePath(const std::string& s) {
  Path p;
  char extra = 0;
  // The trailing %c counts any text after a third number: "3:7:1" gives n == 3 and iface 1, "3:7"
  // gives n == 2 and iface -1, and "3:7:1x" gives n == 4 and is rejected. "0:7" fails the bus
  // check.
  int n = std::sscanf(s.c_str(), "%d:%d:%d%c", &p.bus, &p.addr, &p.iface, &extra);
  if (n == 2) p.iface = -1;
  if ((n != 2 && n != 3) || p.bus <= 0 || p.addr <= 0) return std::nullopt;
  return p;
}

util::Result<libusb_device_handle*> OpenPath(libusb_context* ctx, const Path& p, const std::string& text) {
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(ctx, &list);
  if (n < 0) return {nullptr, util::Wrapf(CodeError(static_cast<int>(n)), "open {}: {}", text, CodeError(static_cast<int>(n)))};
  // With no device at that bus and address, rc keeps this value, so a path to an unplugged device
  // fails with ErrNoDevice.
  int rc = LIBUSB_ERROR_NO_DEVICE;
  libusb_device_handle* h = nullptr;
  for (ssize_t i = 0; i < n; i++)
    if (libusb_get_bus_number(list[i]) == p.bus && libusb_get_device_address(list[i]) == p.addr) {
      rc = libusb_open(list[i], &h);
      break;
    }
  // The list and its references are freed only after libusb_open, which holds its own reference to
  // the opened device.
  libusb_free_device_list(list, 1);
  if (rc != 0) return {nullptr, util::Wrapf(CodeError(rc), "open {}: {}", text, CodeError(rc))};
  return {h, {}};
}

// A zero endpoint address means none was found; address 0 is the control endpoint and never a bulk
// one.
struct Pipes {
  int iface = -1;
  uint8_t in = 0, out = 0;
};

// The interface's setting 0 in the active configuration: the first bulk IN and OUT endpoints.
Pipes FindPipes(libusb_device_handle* h, int iface) {
  Pipes p;
  libusb_device* dev = libusb_get_device(h);
  int active = 0;
  libusb_device_descriptor desc{};
  // On a failed query the empty Pipes comes back, and claimBulkPipes then reports that there are
  // no bulk pipes.
  if (libusb_get_configuration(h, &active) != 0 || libusb_get_device_descriptor(dev, &desc) != 0) return p;
  for (uint8_t c = 0; c < desc.bNumConfigurations; c++) {
    libusb_config_descriptor* cfg = nullptr;
    if (libusb_get_config_descriptor(dev, c, &cfg) != 0) continue;
    // Only the active configuration is searched; the descriptors of the others are fetched and
    // freed unread.
    for (int i = 0; cfg->bConfigurationValue == active && i < cfg->bNumInterfaces; i++) {
      for (int a = 0; a < cfg->interface[i].num_altsetting; a++) {
        const libusb_interface_descriptor& alt = cfg->interface[i].altsetting[a];
        // Once an interface has been taken (p.iface >= 0), every later one is skipped. With iface
        // -1, that is the first interface listed that has a setting 0.
        if (alt.bAlternateSetting != 0 || (iface >= 0 && alt.bInterfaceNumber != iface) || p.iface >= 0) continue;
        p.iface = alt.bInterfaceNumber;
        for (int e = 0; e < alt.bNumEndpoints; e++) {
          const libusb_endpoint_descriptor& ep = alt.endpoint[e];
          // The low two bits of bmAttributes give the transfer type, and bit 7 of the address
          // gives the direction, set for IN. For example, endpoints 0x81 and 0x02 fill in and out.
          if ((ep.bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK) continue;
          uint8_t& slot = (ep.bEndpointAddress & 0x80) ? p.in : p.out;
          // Only the first bulk endpoint of each direction is kept.
          if (slot == 0) slot = ep.bEndpointAddress;
        }
      }
    }
    libusb_free_config_descriptor(cfg);
  }
  return p;
}

}  // namespace

// The mutex guards aborted, inFlight and each waiting transfer's finished flag; done is notified
// from completion callbacks on the context's event thread.
struct usbDev::Shared {
  std::mutex mu;
  std::condition_variable done;
  bool aborted = false;
  std::vector<libusb_transfer*> inFlight;
};

usbDev::usbDev(std::shared_ptr<UsbContextRef> ctx, libusb_device_handle* h, DeviceTimings t)
    : ctx_(std::move(ctx)), h_(h), t_(t), s_(std::make_unique<Shared>()) {}

usbDev::~usbDev() { Close(); }

util::Result<std::unique_ptr<usbDev>> openWinUSBControl(const std::string& path, DeviceTimings t) {
  auto p = ParsePath(path);
  // The path is parsed first, so a malformed one fails before any library context is created.
  if (!p) return {nullptr, util::Wrapf(ErrNoDevice, "open {}: no such device path", path)};
  auto [ctx, err] = UsbContextRef::Acquire();
  if (err) return {nullptr, err};
  auto [h, openErr] = OpenPath(ctx->get(), *p, path);
  if (openErr) return {nullptr, openErr};
  return {std::unique_ptr<usbDev>(new usbDev(std::move(ctx), h, t)), {}};
}

util::Result<std::unique_ptr<usbDev>> openWinUSB(const std::string& path, DeviceTimings t) {
  auto [dev, err] = openWinUSBControl(path, t);
  if (err) return {nullptr, err};
  // ParsePath cannot fail here, since openWinUSBControl already parsed the same string.
  if (auto claimErr = dev->claimBulkPipes(ParsePath(path)->iface)) return {nullptr, claimErr};  // dev closes itself
  return {std::move(dev), {}};
}

util::Error usbDev::claimBulkPipes(int iface) {
  Pipes p = FindPipes(h_, iface);
  if (p.in == 0 || p.out == 0)
    return util::Errorf("accessory interface has no bulk pipes (in {:#x} out {:#x})", p.in, p.out);
  // Auto-detach lets the claim take an interface that a kernel driver holds; the library
  // reattaches the driver when the interface is released.
  libusb_set_auto_detach_kernel_driver(h_, 1);
  if (int rc = libusb_claim_interface(h_, p.iface); rc != 0)
    return util::Wrapf(CodeError(rc), "claim interface {}: {}", p.iface, CodeError(rc));
  // claimed_ is set only after a successful claim, so Close releases only what was claimed.
  claimed_ = p.iface;
  in_ = p.in;
  out_ = p.out;
  return {};
}

// Runs one bulk transfer synchronously on top of the asynchronous API, so that Abort can cancel it
// from another thread. The Wait on this frame is reached only by the callback, which sets finished
// under the shared mutex; this function does not return before then.
util::Result<size_t> usbDev::transfer(uint8_t endpoint, uint8_t* data, size_t len, unsigned timeoutMs, bool zlp) {
  struct Wait {
    Shared* s;
    bool finished = false;
  } wait{s_.get()};
  libusb_transfer* t = libusb_alloc_transfer(0);
  auto callback = [](libusb_transfer* done) {
    auto* w = static_cast<Wait*>(done->user_data);
    std::lock_guard lock(w->s->mu);
    w->finished = true;
    w->s->done.notify_all();
  };
  libusb_fill_bulk_transfer(t, h_, endpoint, data, static_cast<int>(len), callback, &wait, timeoutMs);
  if (zlp) t->flags |= LIBUSB_TRANSFER_ADD_ZERO_PACKET;
  // The abort check, the submission and the listing share one lock. Either Abort finds this
  // transfer in inFlight and cancels it, or Abort ran earlier and the check fails the transfer
  // here; there is no window in between.
  std::unique_lock lock(s_->mu);
  if (s_->aborted) {
    libusb_free_transfer(t);
    return {0, util::Error::Wrap("aborted", ErrAborted)};
  }
  // A submit failure, such as a device that has left the bus, comes back through CodeError, so it
  // matches ErrNoDevice.
  if (int rc = libusb_submit_transfer(t); rc != 0) {
    libusb_free_transfer(t);
    return {0, CodeError(rc)};
  }
  s_->inFlight.push_back(t);
  s_->done.wait(lock, [&] { return wait.finished; });
  // The transfer is removed before unlocking, so a later Abort never cancels a transfer that is
  // about to be freed.
  std::erase(s_->inFlight, t);
  lock.unlock();
  // actual_length counts the bytes moved even when the status is an error, and it is returned
  // alongside that error.
  size_t n = static_cast<size_t>(t->actual_length);
  util::Error err = t->status == LIBUSB_TRANSFER_COMPLETED ? util::Error() : StatusError(t->status);
  libusb_free_transfer(t);
  return {n, err};
}

// A timeout of 0 means no limit in libusb, so a read ends only with data, a device error or
// Abort's cancel.
util::Result<size_t> usbDev::Read(std::span<uint8_t> buf) { return transfer(in_, buf.data(), buf.size(), 0, false); }

util::Error usbDev::Write(std::span<const uint8_t> buf) {
  // The library does not write through the buffer of an OUT transfer.
  auto [n, err] = transfer(out_, const_cast<uint8_t*>(buf.data()), buf.size(),
                           static_cast<unsigned>(t_.write.count()), true);
  // With the default of 2000 ms, a phone that takes nothing fails with ErrTimeout after 2 s.
  if (err) return err;
  // A failed write that moved some bytes reports its error rather than a short write.
  if (n != buf.size()) return util::Error("short write");
  return {};
}

util::Result<int> usbDev::Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                  std::span<uint8_t> data) {
  // An empty span passes a null buffer with length 0. This synchronous call is never listed in
  // inFlight, so Abort does not reach it; it ends only on completion or after t_.control.
  int rc = libusb_control_transfer(h_, requestType, request, value, index, data.empty() ? nullptr : data.data(),
                                   static_cast<uint16_t>(data.size()), static_cast<unsigned>(t_.control.count()));
  // A negative rc is a libusb error code; otherwise it is the number of bytes transferred.
  if (rc < 0) return {0, CodeError(rc)};
  return {rc, {}};
}

void usbDev::Abort() {
  std::lock_guard lock(s_->mu);
  // Cancelled transfers finish with LIBUSB_TRANSFER_CANCELLED, so their waiters get ErrAborted
  // through StatusError.
  s_->aborted = true;
  for (libusb_transfer* t : s_->inFlight) libusb_cancel_transfer(t);
}

void usbDev::Close() {
  // A null h_ marks the device as closed.
  if (!h_) return;
  if (claimed_ >= 0) libusb_release_interface(h_, claimed_);
  claimed_ = -1;
  libusb_close(h_);
  h_ = nullptr;
  // The context goes last: dropping the final reference joins the event thread and exits the
  // library, which must not happen while a handle is still open.
  ctx_.reset();
}

}  // namespace aoa
