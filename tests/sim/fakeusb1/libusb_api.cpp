// The libusb-1.0 functions that the program uses, over the virtual bus.
#include <cstdarg>
#include <cstring>
#include <thread>

#include "bus_state.h"

using fakeusb1::Bus;
using fakeusb1::Clock;
using State = fakeusb1::VirtualDevice::State;

#ifdef FAKEUSB1_FROM_ENVIRONMENT
namespace fakeusb1 {
// Defined in env_setup.cpp and built in only under FAKEUSB1_FROM_ENVIRONMENT, where libusb_init
// runs the setup once and traces the call.
void SetupFromEnvironment();
void Trace(const char* line);
}
#endif

namespace {

// The bus's shared state; its mu guards the devices, contexts, handles and transfers that the
// functions below read and change.
Bus::Impl& B() { return *Bus::Get().impl; }

// Two lowercase hex digits for log lines, e.g. 0x40 gives "40" and 0x81 gives "81".
std::string Hex2(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02x", v);
  return buf;
}

// A handle goes stale when its device leaves the bus or comes back as a new arrival: each leave
// bumps the state's generation, so a handle opened at generation 2 stays stale after the device
// returns at generation 3.
bool Stale(const libusb_device_handle* h) {
  const State& d = *h->device->dev;
  return !d.present || d.generation != h->device->generation;
}

// A handle used after its context ended is a fault of the program. Lock held.
void CheckContext(Bus::Impl& b, const libusb_device_handle* h, const char* what) {
  // Only records the violation; the caller carries on with the call.
  if (!b.contexts.count(h->device->ctx)) b.violations.push_back(std::string(what) + " after libusb_exit");
}

// Deletes the device snapshot once its last reference goes; callers hold the bus lock.
void Unref(libusb_device* d) {
  if (--d->refs == 0) delete d;
}

// Looks only in the active configuration, so an interface that exists only in another one gives
// nullptr and a claim of it fails with NOT_FOUND.
const fakeusb1::InterfaceSpec* FindInterface(const libusb_device_handle* h, int number) {
  for (const auto& c : h->device->dev->Configs())
    if (c.value == h->device->dev->activeConfig)
      for (const auto& i : c.interfaces)
        if (i.number == number) return &i;
  return nullptr;
}

// Matches only a 20-byte message with exactly these bytes at offsets 4 to 7 and 11; any other
// write to the mux OUT endpoint is recorded and gets no answer.
bool IsVersionRequest(const std::vector<uint8_t>& d) {
  return d.size() == 20 && d[4] == 0 && d[5] == 0 && d[6] == 0 && d[7] == 20 && d[11] == 2;
}

// Host data for an OUT endpoint: kept, answered by the usbmux model or handed
// to the device's handler outside the lock.
void DeliverOut(libusb_device_handle* h, uint8_t ep, const unsigned char* data, int len,
                std::unique_lock<std::mutex>& lock) {
  // The handler and owner are copied while the lock is held; the device may change once it is
  // released.
  auto dev = h->device->dev;
  std::vector<uint8_t> bytes(data, data + len);
  // Every write is kept per endpoint, in order, for Written() to return.
  dev->written[ep].push_back(bytes);
  auto handler = dev->onWrite;
  fakeusb1::VirtualDevice* owner = dev->owner;
  // Unlocked because Send and the handler may take the bus mutex again, which a std::mutex cannot
  // do from the same thread.
  lock.unlock();
  // Mux OUT data never reaches the onWrite handler.
  if (ep == fakeusb1::kMuxOut) {
    if (!owner->muxSilent && IsVersionRequest(bytes)) {
      std::vector<uint8_t> reply = {0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0};
      owner->Send(fakeusb1::kMuxIn, reply);
    }
  } else if (handler) {
    handler(ep, bytes);
  }
  // Locked again for the caller, which then checks Stale because the device may have left
  // meanwhile.
  lock.lock();
}

// Owns the nested arrays that a returned libusb_config_descriptor points into; the cfg member's
// address is its key in allocs.
struct ConfigAlloc {
  libusb_config_descriptor cfg{};
  std::vector<libusb_interface> ifaces;
  std::vector<std::vector<libusb_interface_descriptor>> alts;
  std::vector<std::vector<std::vector<libusb_endpoint_descriptor>>> eps;
};
// A lock of its own, since the config descriptor calls do not take the bus mutex.
std::mutex allocMu;
std::map<libusb_config_descriptor*, std::unique_ptr<ConfigAlloc>> allocs;

// Each call builds a fresh tree, so two calls for the same configuration give two allocations that
// must each be freed.
libusb_config_descriptor* BuildConfig(const fakeusb1::ConfigSpec& c) {
  auto a = std::make_unique<ConfigAlloc>();
  a->ifaces.resize(c.interfaces.size());
  a->alts.resize(c.interfaces.size());
  a->eps.resize(c.interfaces.size());
  for (size_t i = 0; i < c.interfaces.size(); i++) {
    const auto& itf = c.interfaces[i];
    // eps[i] is sized before any alt is filled, so each eps[i][k] buffer stays where it is once
    // its endpoints are pushed.
    a->eps[i].resize(itf.alts.size());
    for (size_t k = 0; k < itf.alts.size(); k++) {
      const auto& alt = itf.alts[k];
      for (const auto& e : alt.endpoints) {
        libusb_endpoint_descriptor ed{};
        // 7, 9 and 9 are the standard USB lengths of endpoint, interface and configuration
        // descriptors.
        ed.bLength = 7;
        ed.bDescriptorType = LIBUSB_DT_ENDPOINT;
        ed.bEndpointAddress = e.address;
        ed.bmAttributes = e.attributes;
        ed.wMaxPacketSize = e.maxPacket;
        a->eps[i][k].push_back(ed);
      }
      libusb_interface_descriptor d{};
      d.bLength = 9;
      d.bDescriptorType = LIBUSB_DT_INTERFACE;
      d.bInterfaceNumber = itf.number;
      d.bAlternateSetting = alt.alt;
      d.bNumEndpoints = static_cast<uint8_t>(alt.endpoints.size());
      d.bInterfaceClass = alt.cls;
      d.bInterfaceSubClass = alt.sub;
      d.bInterfaceProtocol = alt.proto;
      a->alts[i].push_back(d);
    }
    // Endpoint pointers are set after all alts are pushed, into buffers that no longer grow.
    for (size_t k = 0; k < itf.alts.size(); k++) a->alts[i][k].endpoint = a->eps[i][k].data();
    a->ifaces[i].altsetting = a->alts[i].data();
    a->ifaces[i].num_altsetting = static_cast<int>(itf.alts.size());
  }
  a->cfg.bLength = 9;
  a->cfg.bDescriptorType = LIBUSB_DT_CONFIG;
  a->cfg.bConfigurationValue = c.value;
  a->cfg.bNumInterfaces = static_cast<uint8_t>(c.interfaces.size());
  a->cfg.interface = a->ifaces.data();
  // cfg lives inside the heap ConfigAlloc, so this pointer stays valid after the unique_ptr moves
  // into the map.
  libusb_config_descriptor* p = &a->cfg;
  std::lock_guard lock(allocMu);
  allocs[p] = std::move(a);
  return p;
}

}  // namespace

extern "C" {

// Each call makes a new context, even a repeat one; a null ctx still creates and counts a context.
int libusb_init(libusb_context** ctx) {
#ifdef FAKEUSB1_FROM_ENVIRONMENT
  // The environment's devices are plugged once per process, before the first context can list
  // them.
  static std::once_flag once;
  std::call_once(once, fakeusb1::SetupFromEnvironment);
  fakeusb1::Trace("libusb_init");
#endif
  auto& b = B();
  std::lock_guard lock(b.mu);
  auto* c = new libusb_context;
  b.contexts.insert(c);
  if (ctx) *ctx = c;
  return 0;
}

void libusb_exit(libusb_context* ctx) {
  auto& b = B();
  std::lock_guard lock(b.mu);
  // A context not in the set, whether freed already or never made, is recorded as a second exit.
  if (!b.contexts.count(ctx)) {
    b.violations.push_back("libusb_exit twice");
    return;
  }
  // Open handles are recorded, not closed; their later calls are flagged by CheckContext.
  if (ctx->handles > 0) b.violations.push_back("libusb_exit with " + std::to_string(ctx->handles) + " open handles");
  b.contexts.erase(ctx);
  delete ctx;
  b.cv.notify_all();
}

int libusb_set_option(libusb_context* ctx, enum libusb_option option, ...) {
  auto& b = B();
  std::lock_guard lock(b.mu);
  // The level is the one variadic int; USBDK is refused as unsupported and any other option is
  // accepted and logged by number.
  if (option == LIBUSB_OPTION_LOG_LEVEL) {
    va_list ap;
    va_start(ap, option);
    int level = va_arg(ap, int);
    va_end(ap);
    b.Log("set_option log_level " + std::to_string(level));
    return 0;
  }
  if (option == LIBUSB_OPTION_USE_USBDK) {
    b.Log("set_option usbdk");
    return LIBUSB_ERROR_NOT_SUPPORTED;
  }
  b.Log("set_option " + std::to_string(option));
  return 0;
}

void libusb_set_debug(libusb_context*, int) {}

ssize_t libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
  auto& b = B();
  std::lock_guard lock(b.mu);
  // Refresh first, so devices whose return time has passed show up in this list.
  b.Refresh();
  std::vector<libusb_device*> out;
  for (auto& d : b.devices) {
    auto& s = *d->state;
    if (!s.present) continue;
    // Each entry is a snapshot of the generation, spec, configs and address as they are now, so
    // later changes only show in a new list.
    auto* dev = new libusb_device;
    dev->ctx = ctx;
    dev->dev = d->state;
    dev->generation = s.generation;
    dev->spec = s.spec;
    dev->configs = s.Configs();
    dev->addr = s.addr;
    out.push_back(dev);
  }
  // One extra zeroed slot ends the array, which libusb_free_device_list walks to find the end; an
  // empty bus gives just that slot and 0.
  auto** arr = static_cast<libusb_device**>(std::calloc(out.size() + 1, sizeof(libusb_device*)));
  std::copy(out.begin(), out.end(), arr);
  *list = arr;
  return static_cast<ssize_t>(out.size());
}

void libusb_free_device_list(libusb_device** list, int unref) {
  if (!list) return;
  auto& b = B();
  std::lock_guard lock(b.mu);
  // With unref 0 the devices stay alive and only the array is freed.
  if (unref)
    for (libusb_device** p = list; *p; p++) Unref(*p);
  std::free(list);
}

libusb_device* libusb_ref_device(libusb_device* dev) {
  std::lock_guard lock(B().mu);
  dev->refs++;
  return dev;
}

void libusb_unref_device(libusb_device* dev) {
  std::lock_guard lock(B().mu);
  Unref(dev);
}

int libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc) {
  std::memset(desc, 0, sizeof *desc);
  desc->bLength = 18;
  desc->bDescriptorType = LIBUSB_DT_DEVICE;
  desc->bcdUSB = 0x0200;
  desc->idVendor = dev->spec.vid;
  desc->idProduct = dev->spec.pid;
  desc->iManufacturer = 1;
  desc->iProduct = 2;
  // String indices 1, 2 and 3 are the ones libusb_get_string_descriptor_ascii answers; no serial
  // gives index 0, as for KeyboardSpec.
  desc->iSerialNumber = dev->spec.serial.empty() ? 0 : 3;
  desc->bNumConfigurations = static_cast<uint8_t>(dev->configs.size());
  return 0;
}

int libusb_get_config_descriptor(libusb_device* dev, uint8_t index, struct libusb_config_descriptor** config) {
  // index is a position in the snapshot's configs, not a bConfigurationValue: for IphoneSpec,
  // index 0 is configuration 1.
  if (index >= dev->configs.size()) return LIBUSB_ERROR_NOT_FOUND;
  *config = BuildConfig(dev->configs[index]);
  return 0;
}

void libusb_free_config_descriptor(struct libusb_config_descriptor* config) {
  std::lock_guard lock(allocMu);
  // Dropping the map entry frees the whole tree; a pointer not made by BuildConfig is ignored.
  allocs.erase(config);
}

uint8_t libusb_get_bus_number(libusb_device* dev) { return dev->spec.bus; }
// From the listing's snapshot, so a new address after re-enumeration shows only in a new list.
uint8_t libusb_get_device_address(libusb_device* dev) { return dev->addr; }

libusb_device* libusb_get_device(libusb_device_handle* h) { return h->device; }

int libusb_open(libusb_device* dev, libusb_device_handle** handle) {
  auto& b = B();
  std::lock_guard lock(b.mu);
  const State& s = *dev->dev;
  // Opening a snapshot from before the device left, or while it is away, fails with NO_DEVICE.
  if (!s.present || s.generation != dev->generation) return LIBUSB_ERROR_NO_DEVICE;
  if (s.owner->failOpen) return LIBUSB_ERROR_ACCESS;
  // A dead context is recorded, but the open still succeeds.
  if (!b.contexts.count(dev->ctx)) b.violations.push_back("libusb_open after libusb_exit");
  auto* h = new libusb_device_handle;
  h->device = dev;
  // The handle holds a device reference, so freeing the list with unref does not delete it.
  dev->refs++;
  dev->ctx->handles++;
  b.openHandles++;
  *handle = h;
  return 0;
}

void libusb_close(libusb_device_handle* h) {
  auto& b = B();
  std::lock_guard lock(b.mu);
  CheckContext(b, h, "libusb_close");
  // Transfers still in flight are recorded once; the close goes on regardless.
  for (auto& [t, owner] : b.inFlight)
    if (owner == h) {
      b.violations.push_back("libusb_close with transfers in flight");
      break;
    }
  // Interfaces still claimed are dropped from the bus count with the handle.
  b.claimed -= static_cast<int>(h->claimed.size());
  // A context already freed by libusb_exit cannot be touched, so its count is left alone.
  if (b.contexts.count(h->device->ctx)) h->device->ctx->handles--;
  b.openHandles--;
  Unref(h->device);
  delete h;
  b.cv.notify_all();
}

int libusb_get_string_descriptor_ascii(libusb_device_handle* h, uint8_t index, unsigned char* data, int length) {
  auto& b = B();
  std::lock_guard lock(b.mu);
  CheckContext(b, h, "string descriptor");
  if (Stale(h)) return LIBUSB_ERROR_NO_DEVICE;
  std::string s;
  const auto& spec = h->device->spec;
  // Manufacturer, product and serial; index 3 exists only when the spec has a serial, and
  // failSerial makes it stall.
  if (index == 1) s = "Apple Inc.";
  else if (index == 2) s = spec.product;
  else if (index == 3 && !spec.serial.empty()) {
    if (h->device->dev->owner->failSerial) return LIBUSB_ERROR_PIPE;
    s = spec.serial;
  } else {
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  // Truncated to length - 1 and NUL-terminated: "iPhone" into a 4-byte buffer gives "iPh" and
  // returns 3.
  int n = std::min(static_cast<int>(s.size()), length - 1);
  std::memcpy(data, s.data(), static_cast<size_t>(n));
  data[n] = 0;
  return n;
}

int libusb_get_configuration(libusb_device_handle* h, int* config) {
  auto& b = B();
  std::lock_guard lock(b.mu);
  CheckContext(b, h, "get_configuration");
  if (Stale(h)) return LIBUSB_ERROR_NO_DEVICE;
  *config = h->device->dev->activeConfig;
  return 0;
}

int libusb_set_configuration(libusb_device_handle* h, int config) {
  auto& b = B();
  std::lock_guard lock(b.mu);
  CheckContext(b, h, "set_configuration");
  // Logged before the stale check, so the call log also shows attempts on a vanished device.
  b.Log("set_configuration " + std::to_string(config));
  if (Stale(h)) return LIBUSB_ERROR_NO_DEVICE;
  // Any claimed interface on this handle blocks the change.
  if (!h->claimed.empty()) return LIBUSB_ERROR_BUSY;
  // The value must match a configuration in the device's current list.
  for (const auto& c : h->device->dev->Configs())
    if (c.value == config) {
      h->device->dev->activeConfig = config;
      return 0;
    }
  return LIBUSB_ERROR_NOT_FOUND;
}

int libusb_set_auto_detach_kernel_driver(libusb_device_handle* h, int enable) {
  auto& b = B();
  std::lock_guard lock(b.mu);
  // Only logged; the handle is not used.
  b.Log("auto_detach " + std::to_string(enable));
  return 0;
}

int libusb_claim_interface(libusb_device_handle* h, int number) {
  auto& b = B();
  std::lock_guard lock(b.mu);
  CheckContext(b, h, "claim");
  b.Log("claim " + std::to_string(number));
  if (Stale(h)) return LIBUSB_ERROR_NO_DEVICE;
  if (!FindInterface(h, number)) return LIBUSB_ERROR_NOT_FOUND;
  // Claiming the same interface twice counts once toward the bus total.
  if (h->claimed.insert(number).second) b.claimed++;
  return 0;
}

int libusb_release_interface(libusb_device_handle* h, int number) {
  auto& b = B();
  std::lock_guard lock(b.mu);
  CheckContext(b, h, "release");
  b.Log("release " + std::to_string(number));
  // The claim is dropped even when the device is gone, and only then is NO_DEVICE reported.
  if (!h->claimed.erase(number)) return LIBUSB_ERROR_NOT_FOUND;
  b.claimed--;
  return Stale(h) ? LIBUSB_ERROR_NO_DEVICE : 0;
}

int libusb_set_interface_alt_setting(libusb_device_handle* h, int number, int alt) {
  auto& b = B();
  std::lock_guard lock(b.mu);
  CheckContext(b, h, "alt setting");
  b.Log("alt " + std::to_string(number) + " " + std::to_string(alt));
  if (Stale(h)) return LIBUSB_ERROR_NO_DEVICE;
  // Only the claim is checked; the alternate setting number is not.
  return h->claimed.count(number) ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

int libusb_clear_halt(libusb_device_handle* h, unsigned char endpoint) {
  auto& b = B();
  std::lock_guard lock(b.mu);
  // Logged only; no endpoint state changes.
  b.Log("clear_halt " + Hex2(endpoint));
  return Stale(h) ? LIBUSB_ERROR_NO_DEVICE : 0;
}

int libusb_control_transfer(libusb_device_handle* h, uint8_t requestType, uint8_t request, uint16_t value,
                            uint16_t index, unsigned char* data, uint16_t length, unsigned int timeout) {
  auto& b = B();
  std::unique_lock lock(b.mu);
  CheckContext(b, h, "control transfer");
  b.Log("control " + Hex2(requestType) + " " + Hex2(request) + " " + std::to_string(value) + " " +
        std::to_string(index) + " t=" + std::to_string(timeout));
  if (Stale(h)) return LIBUSB_ERROR_NO_DEVICE;
  State& d = *h->device->dev;
  // A silent device never answers: the call waits the whole time-out, or until the device leaves,
  // and a zero time-out is recorded and replaced by ten seconds.
  if (d.owner->silentControl) {
    if (timeout == 0) {
      b.violations.push_back("control transfer without a time-out to a silent device");
      timeout = 10000;
    }
    b.cv.wait_for(lock, std::chrono::milliseconds(timeout), [&] { return Stale(h); });
    return Stale(h) ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_TIMEOUT;
  }
  // A test's handler runs without the lock; an empty answer falls through to the built-in requests
  // below.
  if (auto handler = d.onControl) {
    lock.unlock();
    std::optional<int> answered = handler(requestType, request, value, index, data, length);
    lock.lock();
    if (answered) return *answered;  // a phone may leave the bus right after it answered
  }
  // index 2 asks for the capture mode and any other index for the normal one. Only a device with
  // capture configurations that is in the other mode leaves the bus, its pending transfers failing
  // with NO_DEVICE, and comes back after reenumerateDelay, when Refresh sets the new mode and
  // configuration 4; a request for the current mode just returns 0.
  if (requestType == 0x40 && request == 0x52) {
    bool want = index == 2;
    if (!d.spec.qtConfigs.empty() && want != d.qtMode) {
      d.present = false;
      d.generation++;
      d.returning = true;
      d.returnQtMode = want;
      d.returnAt = Clock::now() + d.owner->reenumerateDelay;
      b.FailPending(d);
    }
    return 0;
  }
  if (requestType == 0x02 && request == 0x01) return 0;  // CLEAR_FEATURE(ENDPOINT_HALT)
  // Every other request stalls.
  return LIBUSB_ERROR_PIPE;
}

int libusb_bulk_transfer(libusb_device_handle* h, unsigned char endpoint, unsigned char* data, int length,
                         int* transferred, unsigned int timeout) {
  auto& b = B();
  std::unique_lock lock(b.mu);
  CheckContext(b, h, "bulk transfer");
  *transferred = 0;
  if (Stale(h)) return LIBUSB_ERROR_NO_DEVICE;
  State& d = *h->device->dev;
  // A stalled OUT endpoint takes nothing: the call waits out its time-out, or forever for 0,
  // unless the device leaves first.
  if (!(endpoint & 0x80) && d.owner->stallOut) {
    auto gone = [&] { return Stale(h); };
    if (timeout == 0) {
      b.cv.wait(lock, gone);
    } else {
      b.cv.wait_for(lock, std::chrono::milliseconds(timeout), gone);
    }
    return Stale(h) ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_TIMEOUT;
  }
  if (!(endpoint & 0x80)) {
    // The whole buffer counts as sent even if the device left while the data was handed over; that
    // case still returns NO_DEVICE.
    DeliverOut(h, endpoint, data, length, lock);
    *transferred = length;
    return Stale(h) ? LIBUSB_ERROR_NO_DEVICE : 0;
  }
  // A time-out of 0 waits until data arrives or the device leaves.
  auto ready = [&] { return Stale(h) || !d.inData[endpoint].empty(); };
  if (timeout == 0) {
    b.cv.wait(lock, ready);
  } else if (!b.cv.wait_for(lock, std::chrono::milliseconds(timeout), ready)) {
    return LIBUSB_ERROR_TIMEOUT;
  }
  if (Stale(h)) return LIBUSB_ERROR_NO_DEVICE;
  *transferred = static_cast<int>(fakeusb1::TakeIn(d.inData[endpoint], data, static_cast<size_t>(length)));
  return 0;
}

struct libusb_transfer* libusb_alloc_transfer(int isoPackets) {
  size_t size = sizeof(libusb_transfer) + sizeof(libusb_iso_packet_descriptor) * static_cast<size_t>(isoPackets);
  // calloc zeroes the transfer and its trailing iso packet descriptors.
  auto* t = static_cast<libusb_transfer*>(std::calloc(1, size));
  t->num_iso_packets = isoPackets;
  return t;
}

void libusb_free_transfer(struct libusb_transfer* t) {
  if (!t) return;
  auto& b = B();
  {
    std::lock_guard lock(b.mu);
    // A transfer in flight is recorded but still freed.
    if (b.inFlight.count(t)) b.violations.push_back("libusb_free_transfer of a transfer in flight");
  }
  // With FREE_BUFFER the buffer goes to std::free, so it must come from malloc or calloc.
  if (t->flags & LIBUSB_TRANSFER_FREE_BUFFER) std::free(t->buffer);
  std::free(t);
}

int libusb_submit_transfer(struct libusb_transfer* t) {
  auto& b = B();
  std::unique_lock lock(b.mu);
  libusb_device_handle* h = t->dev_handle;
  CheckContext(b, h, "submit");
  // Resubmitting a transfer before event handling has collected its completion gives BUSY.
  if (b.inFlight.count(t)) return LIBUSB_ERROR_BUSY;
  if (Stale(h)) return LIBUSB_ERROR_NO_DEVICE;
  // Recorded in flight before any completion, because Complete looks up the handle here.
  b.inFlight[t] = h;
  t->actual_length = 0;
  // Each IN submit uses up one of the failReads count and completes with an error at once.
  if ((t->endpoint & 0x80) && h->device->dev->failReads > 0) {
    h->device->dev->failReads--;
    b.Complete(t, LIBUSB_TRANSFER_ERROR);
    return 0;
  }
  if (t->endpoint & 0x80) {
    // No deadline for a time-out of 0; Pump fills the transfer at once if data is already queued.
    if (t->timeout > 0) b.deadlines[t] = Clock::now() + std::chrono::milliseconds(t->timeout);
    h->device->dev->pendingIn[t->endpoint].push_back(t);
    b.Pump(*h->device->dev, t->endpoint);
    return 0;
  }
  State& d = *h->device->dev;
  // Counted at submit, also for writes that end up stalled.
  if (t->flags & LIBUSB_TRANSFER_ADD_ZERO_PACKET) d.zlpWrites++;
  // Stalled writes wait in pendingOut until cancelled, timed out or the device leaves.
  if (d.owner->stallOut) {
    d.pendingOut[t->endpoint].push_back(t);
    if (t->timeout > 0) b.deadlines[t] = Clock::now() + std::chrono::milliseconds(t->timeout);
    b.cv.notify_all();
    return 0;
  }
  DeliverOut(h, t->endpoint, t->buffer, t->length, lock);
  t->actual_length = t->length;
  // Completed at once, but the callback runs only from event handling.
  b.Complete(t, LIBUSB_TRANSFER_COMPLETED);
  return 0;
}

int libusb_cancel_transfer(struct libusb_transfer* t) {
  auto& b = B();
  std::lock_guard lock(b.mu);
  if (!b.inFlight.count(t)) return LIBUSB_ERROR_NOT_FOUND;
  auto& dev = *t->dev_handle->device->dev;
  // Only a transfer still queued can be cancelled; it completes as CANCELLED and its callback
  // comes from event handling.
  auto& q = (t->endpoint & 0x80) ? dev.pendingIn[t->endpoint] : dev.pendingOut[t->endpoint];
  for (auto it = q.begin(); it != q.end(); ++it)
    if (*it == t) {
      q.erase(it);
      b.Complete(t, LIBUSB_TRANSFER_CANCELLED);
      return 0;
    }
  return LIBUSB_ERROR_NOT_FOUND;  // already completed, waiting for its callback
}

int libusb_handle_events_timeout_completed(libusb_context* ctx, struct timeval* tv, int* completed) {
  auto& b = B();
  std::unique_lock lock(b.mu);
  if (!b.contexts.count(ctx)) {
    b.violations.push_back("event handling after libusb_exit");
    return LIBUSB_ERROR_INVALID_PARAM;
  }
  // Waits until the time given, 60 seconds when tv is null, or the next transfer deadline if
  // sooner, ending early when this context has completions or *completed is set.
  auto until = Clock::now() + std::chrono::seconds(tv ? tv->tv_sec : 60) +
               std::chrono::microseconds(tv ? tv->tv_usec : 0);
  if (auto due = b.Expire(); due && *due < until) until = *due;
  b.cv.wait_until(lock, until, [&] { return !ctx->completed.empty() || (completed && *completed); });
  // Times out transfers whose deadline passed during the wait.
  b.Expire();
  std::deque<libusb_transfer*> done;
  done.swap(ctx->completed);
  // Taken out of flight before the callbacks, so a callback can resubmit its transfer.
  for (libusb_transfer* t : done) b.inFlight.erase(t);
  lock.unlock();
  // Callbacks run unlocked because they call back into these functions, which take the bus mutex.
  for (libusb_transfer* t : done) t->callback(t);
  lock.lock();
  b.cv.notify_all();
  return 0;
}

int libusb_handle_events_timeout(libusb_context* ctx, struct timeval* tv) {
  return libusb_handle_events_timeout_completed(ctx, tv, nullptr);
}

int libusb_handle_events_completed(libusb_context* ctx, int* completed) {
  // One-second slices.
  struct timeval tv = {1, 0};
  return libusb_handle_events_timeout_completed(ctx, &tv, completed);
}

int libusb_handle_events(libusb_context* ctx) { return libusb_handle_events_completed(ctx, nullptr); }

void libusb_interrupt_event_handler(libusb_context*) {
  auto& b = B();
  std::lock_guard lock(b.mu);
  // Waiting handlers recheck their condition; one with nothing completed and no flag set keeps
  // waiting until its deadline.
  b.cv.notify_all();
}

const char* libusb_error_name(int code) {
  switch (code) {
    case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS";
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    // Codes not listed here are named as LIBUSB_ERROR_OTHER.
    default: return "LIBUSB_ERROR_OTHER";
  }
}

const char* libusb_strerror(int code) {
  switch (code) {
    case LIBUSB_SUCCESS: return "Success";
    case LIBUSB_ERROR_IO: return "Input/Output Error";
    case LIBUSB_ERROR_INVALID_PARAM: return "Invalid parameter";
    case LIBUSB_ERROR_ACCESS: return "Access denied (insufficient permissions)";
    case LIBUSB_ERROR_NO_DEVICE: return "No such device (it may have been disconnected)";
    case LIBUSB_ERROR_NOT_FOUND: return "Entity not found";
    case LIBUSB_ERROR_BUSY: return "Resource busy";
    case LIBUSB_ERROR_TIMEOUT: return "Operation timed out";
    case LIBUSB_ERROR_PIPE: return "Pipe error";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "Operation not supported or unimplemented on this platform";
    // Same codes as libusb_error_name; any other gives the generic text.
    default: return "Other error";
  }
}

}  // extern "C"
