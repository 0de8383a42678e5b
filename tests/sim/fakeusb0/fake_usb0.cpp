// The fake libusb-0.1: the library's sixteen functions over virtual devices.
// One lock guards all state; the device's peer is called outside it.
#include "fake_usb0.h"

#include <usb.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "descriptors.h"

namespace fakeusb0 {
// Not anonymous: the C handle type below holds a device.
inline namespace impl {

using Clock = std::chrono::steady_clock;

class VirtualDevice;

// One process-wide state behind mu: the bus and device records are C structs handed out to
// callers, and every fake function below reads or changes them under the lock.
struct Library {
  std::mutex mu;
  std::condition_variable cv;  // data arrived, a device went away
  std::vector<std::shared_ptr<VirtualDevice>> devices;
  std::map<int, usb_bus*> buses;  // by bus number
  // Every device record handed out, with the device and address it describes.
  struct Record {
    std::shared_ptr<VirtualDevice> dev;
    int address;
  };
  // usb_open looks a record up here, so only records from the latest listing can be opened, and
  // only while the address stored with them still matches the device.
  std::map<struct usb_device*, Record> records;
  std::string errorText;
  // The trace of library calls, copied out by Calls().
  std::vector<Call> calls;
  int debugLevel = 0;
  // Each added device and each re-enumeration takes the next address, so addresses do not repeat
  // until Clear resets the counter.
  int nextAddress = 2;
};

Library& lib();

class VirtualDevice : public Device {
 public:
  explicit VirtualDevice(const DeviceOptions& o) : opt(o) {}

  // Everything below is guarded by lib().mu.
  DeviceOptions opt;
  int address = 0;      // changes with every re-enumeration
  bool capture = false;
  // The device is left out of listings until this time, set by Reenumerate.
  Clock::time_point goneUntil{};
  bool unplugged = false;
  bool frozen = false;
  bool claimed = false;
  int activeConfig = kNormalActiveConfig;
  // Chooses when the peer starts: on the claim of the capture interface, or on the 0x40 request
  // made while a claim is held.
  Wake wake = Wake::OnClaim;
  bool started = false;
  bool ignoreEnable = false, ignoreDisable = false;
  std::chrono::milliseconds reenumerationDelay{30};
  bool captureActiveAfterEnable = true;
  // While refuseCount is above zero each claim fails with refuseCode.
  int refuseCount = 0, refuseCode = 0;
  int hideRescans = 0;     // how many rescans miss the device once it was seen in capture mode
  bool hidePending = false;  // re-enumerated into capture mode, not listed yet
  int hiding = 0;            // rescans still to miss it
  // A positive failOpens counts down, a negative one fails every open; opensBeforeFailing opens
  // succeed before failing starts.
  int failOpens = 0;
  int opensBeforeFailing = 0;
  // Same counting rule as failOpens: a negative count fails every write with failWriteCode.
  int failWriteCount = 0, failWriteCode = 0;
  bool inHalted = false, outHalted = false;
  // Return values for bulk reads, taken one per read before any halt or data is looked at.
  std::deque<int> readResults;
  // Zero means no limit on how many bytes one read returns.
  size_t maxReadChunk = 0;
  // Bytes waiting on the IN endpoint, filled by PushIn and drained by usb_bulk_read.
  std::deque<uint8_t> in;
  std::shared_ptr<BulkPeer> peer;
  // A one-shot reply for the next string request, used in place of the option strings.
  bool rawString = false;
  std::string rawStringBytes;
  int rawStringResult = 0;
  // Counts every bulk read call, including ones that then fail.
  int bulkReads = 0;

  std::vector<std::vector<uint8_t>> Configs() const {
    // The descriptor set follows the current mode, so the listing and the checks below change when
    // capture mode changes.
    return opt.iphone ? IphoneConfigurations(capture) : PlainConfigurations();
  }
  bool Visible(Clock::time_point now) const { return !unplugged && now >= goneUntil; }

  // Leaves the bus and comes back after the delay with a new address in the
  // other mode. Returns the peer to stop when a conversation was running.
  std::shared_ptr<BulkPeer> Reenumerate(bool toCapture) {
    // The conversation ends before the mode changes, so the claim, halts and buffered data never
    // carry into the new mode.
    auto stopped = EndConversation();
    capture = toCapture;
    // A new address turns every handle opened at the old one dead, since Alive compares the two.
    address = lib().nextAddress++;
    goneUntil = Clock::now() + reenumerationDelay;
    activeConfig = toCapture && captureActiveAfterEnable ? kCaptureConfigValue : kNormalActiveConfig;
    // Hiding is armed only when entering capture mode with a rescan count set; usb_find_devices
    // starts the count at the first listing that sees the device in capture mode.
    hidePending = toCapture && hideRescans > 0;
    hiding = 0;
    // Wakes blocked reads so they notice the address change and return -19.
    lib().cv.notify_all();
    return stopped;
  }
  std::shared_ptr<BulkPeer> EndConversation() {
    claimed = false;
    inHalted = outHalted = false;
    in.clear();
    bool wasStarted = started;
    started = false;
    // The peer is returned only if it had started, so the caller can stop it after releasing the
    // lock.
    return wasStarted ? peer : nullptr;
  }

  // Device interface: each takes the lock.
  template <typename F>
  void Locked(F f) {
    std::lock_guard lock(lib().mu);
    f();
  }
  void SetWake(Wake w) override { Locked([&] { wake = w; }); }
  void IgnoreEnable(bool v) override { Locked([&] { ignoreEnable = v; }); }
  void IgnoreDisable(bool v) override { Locked([&] { ignoreDisable = v; }); }
  // Unlike Reenumerate, this switches mode at once: a new address but no delay, no hiding and no
  // stopped conversation.
  void SetCaptureMode(bool on) override {
    Locked([&] {
      capture = on;
      address = lib().nextAddress++;
      activeConfig = on ? kCaptureConfigValue : kNormalActiveConfig;
    });
  }
  void SetReenumerationDelay(std::chrono::milliseconds d) override { Locked([&] { reenumerationDelay = d; }); }
  void SetCaptureConfigActiveAfterEnable(bool v) override { Locked([&] { captureActiveAfterEnable = v; }); }
  void RefuseClaims(int count, int code) override {
    Locked([&] {
      refuseCount = count;
      refuseCode = code;
    });
  }
  void HideAfterCaptureModeSeen(int rescans) override { Locked([&] { hideRescans = rescans; }); }
  void FailOpens(int count, int after) override {
    Locked([&] {
      failOpens = count;
      opensBeforeFailing = after;
    });
  }
  void FailWrites(int count, int code) override {
    Locked([&] {
      failWriteCount = count;
      failWriteCode = code;
    });
  }
  void StallIn() override { Locked([&] { inHalted = true; }); }
  void StallOut() override { Locked([&] { outHalted = true; }); }
  void QueueReadResults(std::vector<int> r) override {
    Locked([&] {
      readResults.insert(readResults.end(), r.begin(), r.end());
      // Wakes a read that is waiting so it takes the queued result.
      lib().cv.notify_all();
    });
  }
  void SetMaxReadChunk(size_t n) override { Locked([&] { maxReadChunk = n; }); }
  void Unplug() override {
    std::shared_ptr<BulkPeer> stopped;
    Locked([&] {
      unplugged = true;
      stopped = EndConversation();
      lib().cv.notify_all();
    });
    // Stop runs after the lock is released: DeviceSidePeer's pump thread calls PushIn, which takes
    // the same lock, so joining it under the lock would deadlock.
    if (stopped) stopped->Stop();
  }
  void Freeze() override {
    Locked([&] {
      // Wakes waiting reads; while frozen they take no data and wait until their time-out.
      frozen = true;
      lib().cv.notify_all();
    });
  }
  void SetPeer(std::shared_ptr<BulkPeer> p) override { Locked([&] { peer = std::move(p); }); }
  void PushIn(std::span<const uint8_t> data) override {
    Locked([&] {
      in.insert(in.end(), data.begin(), data.end());
      lib().cv.notify_all();
    });
  }
  void SetRawStringReply(std::string bytes, int result) override {
    Locked([&] {
      rawString = true;
      rawStringBytes = std::move(bytes);
      rawStringResult = result;
    });
  }
  bool InCaptureMode() const override {
    std::lock_guard lock(lib().mu);
    return capture;
  }
  bool Claimed() const override {
    std::lock_guard lock(lib().mu);
    return claimed;
  }
  int ActiveConfig() const override {
    std::lock_guard lock(lib().mu);
    return activeConfig;
  }
  int BulkReads() const override {
    std::lock_guard lock(lib().mu);
    return bulkReads;
  }
  const std::string& Serial() const override { return opt.serial; }
};

Library& lib() {
  // Created on first use and never deleted; it starts with one default device at address 2.
  static Library* l = [] {
    auto* x = new Library();
    auto d = std::make_shared<VirtualDevice>(DeviceOptions{});
    d->address = x->nextAddress++;
    x->devices.push_back(d);
    return x;
  }();
  return *l;
}

}  // namespace impl
}  // namespace fakeusb0

// An open device: the device and the address at which it was opened. Once the
// device re-enumerates or leaves the bus the handle answers -19.
struct usb_dev_handle {
  std::shared_ptr<fakeusb0::VirtualDevice> dev;
  int address;
};

namespace fakeusb0 {
namespace {

// Callers hold the lock; the text is what usb_strerror returns next.
void SetError(const std::string& text) { lib().errorText = text; }

// Callers hold the lock; the record keeps the device's serial, the arguments, whether a data
// buffer was passed and its length.
void Log(const char* fn, const VirtualDevice* d, std::vector<int> args, const void* data = nullptr, int len = 0) {
  lib().calls.push_back(Call{fn, d ? d->opt.serial : "", std::move(args), data == nullptr, len, {}, Clock::now()});
}

// True when the handle still reaches its device; sets the error text otherwise.
bool Alive(const usb_dev_handle* h) {
  const VirtualDevice& d = *h->dev;
  // A handle is tied to the address it was opened at: once the device re-enumerates it stays dead
  // even though the device comes back.
  if (d.unplugged || d.address != h->address) {
    SetError("No such device");
    return false;
  }
  return true;
}

// A request to a frozen device waits out its time-out and fails.
int FrozenTimeout(std::unique_lock<std::mutex>& lock, int timeoutMs) {
  // The predicate never turns true, so only the time-out ends the wait, with the lock released
  // meanwhile; a time-out of 0 or less still waits 1 ms.
  lib().cv.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 1)), [] { return false; });
  SetError("Connection timed out");
  return kETIMEDOUT;
}

bool Has(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

// Marks each device unplugged so handles still held answer -19, then stops running peers outside
// the lock.
void Clear() {
  Library& l = lib();
  std::vector<std::shared_ptr<BulkPeer>> stopped;
  {
    std::lock_guard lock(l.mu);
    for (auto& d : l.devices) {
      d->unplugged = true;
      if (auto p = d->EndConversation()) stopped.push_back(p);
    }
    l.devices.clear();
    l.errorText.clear();
    l.calls.clear();
    l.debugLevel = 0;
    // Every test starts from the same addresses, whatever ran before it.
    l.nextAddress = 2;
    l.cv.notify_all();
  }
  for (auto& p : stopped) p->Stop();
}

std::shared_ptr<Device> AddDevice(const DeviceOptions& opt) {
  Library& l = lib();
  std::lock_guard lock(l.mu);
  auto d = std::make_shared<VirtualDevice>(opt);
  d->address = l.nextAddress++;
  // A plain device starts in configuration 1, its only one; an iPhone starts in the normal active
  // configuration.
  if (!opt.iphone) d->activeConfig = 1;
  l.devices.push_back(d);
  return d;
}

std::shared_ptr<Device> Reset() {
  Clear();
  // Leaves exactly one default device on the bus.
  return AddDevice(DeviceOptions{});
}

std::vector<Call> Calls() {
  std::lock_guard lock(lib().mu);
  // A copy, so the caller can read it without holding the lock.
  return lib().calls;
}

void SetErrorText(const std::string& text) {
  std::lock_guard lock(lib().mu);
  lib().errorText = text;
}

int DebugLevel() {
  std::lock_guard lock(lib().mu);
  return lib().debugLevel;
}

}  // namespace fakeusb0

using fakeusb0::Clock;
using fakeusb0::lib;
using fakeusb0::VirtualDevice;

extern "C" {

void usb_init(void) {
  std::lock_guard lock(lib().mu);
  fakeusb0::Log("usb_init", nullptr, {});
}

void usb_set_debug(int level) {
  std::lock_guard lock(lib().mu);
  lib().debugLevel = level;
  fakeusb0::Log("usb_set_debug", nullptr, {level});
}

// One bus struct per bus number, created once and kept; the list is relinked each call in
// bus-number order because std::map iterates sorted.
int usb_find_busses(void) {
  auto& l = lib();
  std::lock_guard lock(l.mu);
  for (auto& d : l.devices) {
    if (!l.buses.count(d->opt.bus)) {
      auto* b = new usb_bus();
      snprintf(b->dirname, sizeof b->dirname, "%03d", d->opt.bus);
      b->location = static_cast<uint32_t>(d->opt.bus);
      l.buses[d->opt.bus] = b;
    }
  }
  usb_bus* prev = nullptr;
  for (auto& [n, b] : l.buses) {
    b->prev = prev;
    b->next = nullptr;
    if (prev) prev->next = b;
    prev = b;
  }
  return 0;
}

// Lists the visible devices; a record stays the same while its device keeps
// its address, and records of devices that left are freed, as the real
// library does.
int usb_find_devices(void) {
  auto& l = lib();
  std::lock_guard lock(l.mu);
  auto now = Clock::now();
  std::map<struct usb_device*, fakeusb0::Library::Record> kept;
  // The per-bus device lists are rebuilt from scratch on every call.
  for (auto& [n, b] : l.buses) b->devices = nullptr;
  std::map<int, struct usb_device*> tails;
  for (auto& d : l.devices) {
    if (!d->Visible(now) || !l.buses.count(d->opt.bus)) continue;
    // A device being hidden is skipped and its countdown taken down by one.
    if (d->hiding > 0) {
      d->hiding--;
      continue;
    }
    // Example: with HideAfterCaptureModeSeen(2), the first listing in capture mode shows the
    // device and sets hiding to 2, the next two calls skip it, and the third shows it again.
    if (d->capture && d->hidePending) {
      d->hidePending = false;
      d->hiding = d->hideRescans;
    }
    struct usb_device* rec = nullptr;
    // A record is reused only while the device keeps its address, so after a re-enumeration the
    // caller gets a new record pointer.
    for (auto& [r, info] : l.records) {
      if (info.dev == d && info.address == d->address) rec = r;
    }
    if (!rec) {
      rec = new struct usb_device();
      // The file name is the zero-padded address: address 5 gives "005".
      snprintf(rec->filename, sizeof rec->filename, "%03d", d->address);
      rec->descriptor.bLength = 18;
      rec->descriptor.bDescriptorType = 1;
      rec->descriptor.idVendor = d->opt.vendor;
      rec->descriptor.idProduct = d->opt.product;
      rec->descriptor.iManufacturer = 1;
      rec->descriptor.iProduct = 2;
      rec->descriptor.iSerialNumber = 3;
      rec->devnum = static_cast<uint8_t>(d->address);
    }
    // The configuration count is refreshed each call because it changes with capture mode: 4 or 5
    // for the iPhone.
    rec->descriptor.bNumConfigurations = static_cast<uint8_t>(d->Configs().size());
    usb_bus* bus = l.buses[d->opt.bus];
    rec->bus = bus;
    rec->next = nullptr;
    rec->prev = tails[d->opt.bus];
    if (rec->prev) {
      rec->prev->next = rec;
    } else {
      bus->devices = rec;
    }
    tails[d->opt.bus] = rec;
    kept[rec] = {d, d->address};
  }
  // Records not listed this time are freed, and only the kept ones stay in records.
  for (auto& [r, info] : l.records) {
    if (!kept.count(r)) delete r;
  }
  l.records = std::move(kept);
  return 0;
}

struct usb_bus* usb_get_busses(void) {
  std::lock_guard lock(lib().mu);
  // Returns the lowest-numbered bus; the others follow through next.
  return lib().buses.empty() ? nullptr : lib().buses.begin()->second;
}

usb_dev_handle* usb_open(struct usb_device* dev) {
  auto& l = lib();
  std::lock_guard lock(l.mu);
  // Read before the lookup, so that a freed record is caught here. The whole
  // name: addresses pass 999 once the device has re-enumerated often enough.
  const std::string name(dev->filename, strnlen(dev->filename, sizeof dev->filename));
  auto it = l.records.find(dev);
  if (it == l.records.end()) {
    fakeusb0::Log("usb_open", nullptr, {});
    fakeusb0::SetError("could not open device: No such device");
    return nullptr;
  }
  auto d = it->second.dev;
  fakeusb0::Log("usb_open", d.get(), {});
  // Example: FailOpens(1, 2) lets two opens pass, fails the third and lets later ones pass.
  if (d->opensBeforeFailing > 0) {
    d->opensBeforeFailing--;
  } else if (d->failOpens != 0) {
    if (d->failOpens > 0) d->failOpens--;
    // The error text always names bus 001 whatever the device's bus number.
    fakeusb0::SetError(std::string("could not open /dev/bus/usb/001/") + name + ": Permission denied");
    return nullptr;
  }
  // Even a known record fails once its device has moved to another address.
  if (d->unplugged || d->address != it->second.address) {
    fakeusb0::SetError(std::string("could not open /dev/bus/usb/001/") + name + ": No such device");
    return nullptr;
  }
  return new usb_dev_handle{d, d->address};
}

int usb_close(usb_dev_handle* h) {
  {
    std::lock_guard lock(lib().mu);
    fakeusb0::Log("usb_close", h->dev.get(), {});
  }
  // The handle is deleted without a liveness check, so closing a dead handle still returns 0.
  delete h;
  return 0;
}

int usb_get_string_simple(usb_dev_handle* h, int index, char* buf, size_t buflen) {
  std::lock_guard lock(lib().mu);
  VirtualDevice& d = *h->dev;
  fakeusb0::Log("usb_get_string_simple", &d, {index}, buf, static_cast<int>(buflen));
  if (!fakeusb0::Alive(h)) return fakeusb0::kENODEV;
  // A raw reply is used once, copied up to buflen bytes with no terminator added, and its result
  // returned as given.
  if (d.rawString) {
    d.rawString = false;
    memcpy(buf, d.rawStringBytes.data(), std::min(buflen, d.rawStringBytes.size()));
    return d.rawStringResult;
  }
  std::string s;
  // Only indices 1 to 3 answer, the same ones set as iManufacturer, iProduct and iSerialNumber on
  // the record.
  switch (index) {
    case 1: s = d.opt.manufacturer; break;
    case 2: s = d.opt.name; break;
    case 3: s = d.opt.serial; break;
    default: fakeusb0::SetError("error sending control message: Broken pipe"); return fakeusb0::kEPIPE;
  }
  if (buflen == 0) return 0;
  // Leaves room for the terminator: buflen 4 with "Pixel 7" gives "Pix" and returns 3.
  size_t n = std::min(s.size(), buflen - 1);
  memcpy(buf, s.data(), n);
  buf[n] = 0;
  return static_cast<int>(n);
}

int usb_control_msg(usb_dev_handle* h, int requesttype, int request, int value, int index, char* bytes, int size,
                    int timeout) {
  // Peers to start or stop are picked under the lock and called only after it is released.
  std::shared_ptr<fakeusb0::BulkPeer> toStart, toStop;
  int result = 0;
  {
    std::unique_lock lock(lib().mu);
    VirtualDevice& d = *h->dev;
    fakeusb0::Log("usb_control_msg", &d, {requesttype, request, value, index, timeout}, bytes, size);
    if (!fakeusb0::Alive(h)) return fakeusb0::kENODEV;
    if (d.frozen) return fakeusb0::FrozenTimeout(lock, timeout);
    auto configs = d.Configs();
    // GET_DESCRIPTOR for a configuration: the low byte of value picks the index, and the answer is
    // cut to the buffer size.
    if (requesttype == 0x80 && request == 6 && (value >> 8) == 2) {
      size_t i = value & 0xFF;
      if (i >= configs.size()) {
        fakeusb0::SetError("error sending control message: Broken pipe");
        return fakeusb0::kEPIPE;
      }
      size_t n = std::min(configs[i].size(), static_cast<size_t>(std::max(size, 0)));
      memcpy(bytes, configs[i].data(), n);
      result = static_cast<int>(n);
    } else if (requesttype == 0x80 && request == 8 && size >= 1) {
      bytes[0] = static_cast<char>(d.activeConfig);
      result = 1;
    } else if (requesttype == 0x80 && request == 0 && size >= 2) {
      bytes[0] = bytes[1] = 0;
      result = 2;
    } else if (d.opt.iphone && requesttype == 0x40 && request == 0x52 && (index == 2 || index == 0)) {
      bool enable = index == 2;
      if (enable != d.capture && !(enable ? d.ignoreEnable : d.ignoreDisable)) toStop = d.Reenumerate(enable);
    } else if (d.opt.iphone && requesttype == 0x40 && request == 0x40) {
      // Starts the peer once, only in AfterWakeUpRequest mode and only while a claim is held.
      if (d.wake == fakeusb0::Wake::AfterWakeUpRequest && d.claimed && !d.started && d.peer) {
        d.started = true;
        toStart = d.peer;
      }
    } else if (d.opt.accessoryVersion && requesttype == 0xC0 && request == 51 && size >= 2) {
      bytes[0] = static_cast<char>(d.opt.accessoryVersion & 0xFF);
      bytes[1] = static_cast<char>(d.opt.accessoryVersion >> 8);
      result = 2;
    } else if (d.opt.accessoryVersion && requesttype == 0x40 && (request == 52 || request == 53)) {
      // String and start requests are accepted whole and reported as fully sent.
      result = size;
    } else {
      // Any other request fails as a stall.
      fakeusb0::SetError("error sending control message: Broken pipe");
      return fakeusb0::kEPIPE;
    }
  }
  if (toStop) toStop->Stop();
  if (toStart) toStart->Start();
  return result;
}

int usb_set_configuration(usb_dev_handle* h, int configuration) {
  std::lock_guard lock(lib().mu);
  VirtualDevice& d = *h->dev;
  fakeusb0::Log("usb_set_configuration", &d, {configuration});
  if (!fakeusb0::Alive(h)) return fakeusb0::kENODEV;
  for (auto& c : d.Configs()) {
    // Byte 5 of each descriptor is its configuration value, as ConfigBuilder writes it.
    if (c[5] == configuration) {
      d.activeConfig = configuration;
      return 0;
    }
  }
  fakeusb0::SetError("could not set config: Invalid argument");
  return fakeusb0::kEINVAL;
}

int usb_claim_interface(usb_dev_handle* h, int interface) {
  std::shared_ptr<fakeusb0::BulkPeer> toStart;
  {
    std::lock_guard lock(lib().mu);
    VirtualDevice& d = *h->dev;
    fakeusb0::Log("usb_claim_interface", &d, {interface});
    if (!fakeusb0::Alive(h)) return fakeusb0::kENODEV;
    // Refusals come before the interface check, so even a valid claim fails while the count lasts.
    if (d.refuseCount > 0) {
      d.refuseCount--;
      fakeusb0::SetError("could not claim interface: refused");
      return d.refuseCode;
    }
    bool present = false;
    for (auto& c : d.Configs()) {
      // Only the active configuration counts: the capture interface can be claimed only once the
      // capture configuration is active.
      if (c[5] == d.activeConfig) present = fakeusb0::Has(fakeusb0::InterfacesOf(c), interface);
    }
    if (!present) {
      fakeusb0::SetError("could not claim interface " + std::to_string(interface) + ": No such file or directory");
      return fakeusb0::kENOENT;
    }
    d.claimed = true;
    // Claiming the capture interface starts the peer in OnClaim mode, once per conversation.
    if (d.capture && interface == fakeusb0::kCaptureInterface && d.wake == fakeusb0::Wake::OnClaim && !d.started &&
        d.peer) {
      d.started = true;
      toStart = d.peer;
    }
  }
  if (toStart) toStart->Start();
  return 0;
}

int usb_release_interface(usb_dev_handle* h, int interface) {
  std::lock_guard lock(lib().mu);
  fakeusb0::Log("usb_release_interface", h->dev.get(), {interface});
  if (!fakeusb0::Alive(h)) return fakeusb0::kENODEV;
  // A single flag: releasing any interface number clears the claim.
  h->dev->claimed = false;
  return 0;
}

int usb_clear_halt(usb_dev_handle* h, unsigned int ep) {
  std::lock_guard lock(lib().mu);
  fakeusb0::Log("usb_clear_halt", h->dev.get(), {static_cast<int>(ep)});
  if (!fakeusb0::Alive(h)) return fakeusb0::kENODEV;
  // Bit 7 of the endpoint address gives the direction; IN endpoints have it set.
  if (ep & 0x80) {
    h->dev->inHalted = false;
  } else {
    h->dev->outHalted = false;
  }
  return 0;
}

int usb_bulk_read(usb_dev_handle* h, int ep, char* bytes, int size, int timeout) {
  auto& l = lib();
  std::unique_lock lock(l.mu);
  VirtualDevice& d = *h->dev;
  d.bulkReads++;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
  for (;;) {
    if (!fakeusb0::Alive(h)) return fakeusb0::kENODEV;
    if (!d.frozen) {
      // Queued results come before halts and data, so a test can inject a failure even with bytes
      // pending.
      if (!d.readResults.empty()) {
        int r = d.readResults.front();
        d.readResults.pop_front();
        if (r < 0) fakeusb0::SetError("error reading from bulk endpoint: Input/output error");
        return r;
      }
      if (d.inHalted) {
        fakeusb0::SetError("error reading from bulk endpoint: Broken pipe");
        return fakeusb0::kEPIPE;
      }
      if (!d.in.empty()) {
        size_t n = std::min(d.in.size(), static_cast<size_t>(size));
        // Example: 100 bytes buffered, size 64 and maxReadChunk 10 returns 10 and leaves 90.
        if (d.maxReadChunk) n = std::min(n, d.maxReadChunk);
        std::copy_n(d.in.begin(), n, bytes);
        d.in.erase(d.in.begin(), d.in.begin() + static_cast<long>(n));
        return static_cast<int>(n);
      }
    }
    // A positive time-out waits toward one fixed deadline across wake-ups, and every wake loops
    // back to re-check; a time-out of 0 or less waits without limit.
    if (timeout > 0 && l.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      fakeusb0::SetError("error reading from bulk endpoint: Connection timed out");
      return fakeusb0::kETIMEDOUT;
    }
    if (timeout <= 0) l.cv.wait(lock);
  }
}

int usb_bulk_write(usb_dev_handle* h, int ep, const char* bytes, int size, int timeout) {
  std::shared_ptr<fakeusb0::BulkPeer> peer;
  {
    std::unique_lock lock(lib().mu);
    VirtualDevice& d = *h->dev;
    fakeusb0::Log("usb_bulk_write", &d, {ep, timeout}, bytes, size);
    // The written bytes are copied into the trace so a test can inspect them after the caller's
    // buffer is gone.
    if (bytes) lib().calls.back().data.assign(bytes, bytes + size);
    if (!fakeusb0::Alive(h)) return fakeusb0::kENODEV;
    if (d.frozen) return fakeusb0::FrozenTimeout(lock, timeout);
    if (d.failWriteCount != 0) {
      if (d.failWriteCount > 0) d.failWriteCount--;
      fakeusb0::SetError("error writing to bulk endpoint: Input/output error");
      return d.failWriteCode;
    }
    // Writes land only on the capture OUT endpoint while in capture mode; everything else fails as
    // a stall.
    if (d.outHalted || !d.capture || ep != fakeusb0::kCaptureEpOut) {
      fakeusb0::SetError("error writing to bulk endpoint: Broken pipe");
      return fakeusb0::kEPIPE;
    }
    // Before the peer has started, bytes are reported as written but go nowhere.
    if (d.started) peer = d.peer;
  }
  if (peer) peer->HostWrote(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes), size));
  return size;
}

// The text is copied per thread so that a caller reading it never races a
// failing call on another thread.
char* usb_strerror(void) {
  thread_local char text[1024];
  std::lock_guard lock(lib().mu);
  // Longer texts are cut to 1023 characters so the terminator always fits.
  size_t n = std::min(lib().errorText.size(), sizeof text - 1);
  memcpy(text, lib().errorText.data(), n);
  text[n] = 0;
  return text;
}

}  // extern "C"
