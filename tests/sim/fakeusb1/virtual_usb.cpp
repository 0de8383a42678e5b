/*
 * Holds the virtual bus behind the fake libusb: canned device specs, the queues that move data
 * between devices and transfers, and the test-facing controls. All state lives in Bus::Impl under
 * one mutex; VirtualDevice methods lock it, change their State and then call Pump, Complete or
 * FailPending, which queue finished transfers on their context and wake waiters. Devices that
 * leave for re-enumeration come back only when Refresh runs, which the device list call does.
 */
#include "virtual_usb.h"

#include <algorithm>
#include <thread>

#include "bus_state.h"

namespace fakeusb1 {
namespace {

ConfigSpec Ptp(uint8_t value) {
  return {value, {{0, {{0, 0x06, 0x01, 0x01, {{0x81, 0x02}, {0x02, 0x02}, {0x83, 0x03, 64}}}}}}};
}
InterfaceSpec Mux() { return {kMuxInterface, {{0, 0xFF, 0xFE, 0x02, {{kMuxIn, 0x02}, {kMuxOut, 0x02}}}}}; }

}  // namespace

// The capture list is the normal list plus the kQtConfig configuration, so a switch adds one
// configuration and keeps configurations 1 to 4; 3 and 4 also carry the mux interface and 4 a
// third interface.
DeviceSpec IphoneSpec(const std::string& serial) {
  DeviceSpec s;
  s.vid = 0x05AC;
  s.pid = 0x12A8;
  s.serial = serial;
  s.product = "iPhone";
  ConfigSpec c3 = Ptp(3), c4 = Ptp(4);
  c3.interfaces.push_back(Mux());
  c4.interfaces.push_back(Mux());
  c4.interfaces.push_back({3, {{0, 0x02, 0x06, 0x00, {}}, {1, 0x0A, 0x00, 0x00, {{0x85, 0x02}, {0x05, 0x02}}}}});
  s.normalConfigs = {Ptp(1), {2, {{0, {{0, 0x01, 0x01, 0x00, {}}}}}}, c3, c4};
  ConfigSpec qt = Ptp(kQtConfig);
  qt.interfaces.push_back(Mux());
  // The screen-capture interface has a second alternate setting, like the real one.
  qt.interfaces.push_back({kQtInterface,
                           {{0, 0xFF, 0x2A, 0xFF, {{kQtInterruptIn, 0x03, 64}, {kQtIn, 0x02}, {kQtOut, 0x02}}},
                            {1, 0xFF, 0x2A, 0xFF, {}}}});
  s.qtConfigs = s.normalConfigs;
  s.qtConfigs.push_back(qt);
  return s;
}

// No serial, so its descriptor reports string index 0; one configuration and no capture list.
DeviceSpec KeyboardSpec() {
  DeviceSpec s;
  s.vid = 0x05AC;
  s.pid = 0x0250;
  s.serial = "";
  s.product = "Apple Keyboard";
  s.addr = 3;
  s.normalConfigs = {{1, {{0, {{0, 0x03, 0x01, 0x01, {{0x81, 0x03, 8}}}}}}}};
  return s;
}

// Copies from the front chunk only and pops it once fully read; an empty queue gives 0.
size_t TakeIn(std::deque<Chunk>& q, unsigned char* buf, size_t len) {
  if (q.empty()) return 0;
  Chunk& c = q.front();
  size_t n = std::min(len, c.data.size() - c.offset);
  std::copy_n(c.data.begin() + static_cast<long>(c.offset), n, buf);
  c.offset += n;
  if (c.offset == c.data.size()) q.pop_front();
  return n;
}

void Bus::Impl::Refresh() {
  auto now = Clock::now();
  for (auto& d : devices) {
    auto& s = *d->state;
    // An unplugged device never returns; the others return at the first Refresh after returnAt.
    if (s.returning && !s.unplugged && now >= s.returnAt) {
      s.returning = false;
      s.present = true;
      // A Reenumerate return: the device comes back as the new spec, in normal mode, in its first
      // normal configuration and at nextAddr.
      if (s.returnSpec) {
        s.spec = *s.returnSpec;
        s.returnSpec.reset();
        s.qtMode = false;
        s.activeConfig = s.spec.normalConfigs.empty() ? 0 : s.spec.normalConfigs.front().value;
        s.addr = s.nextAddr;
        continue;
      }
      // A mode switch return: the mode asked for, configuration 4, and the next address, e.g. 5
      // becomes 6.
      s.qtMode = s.returnQtMode;
      s.activeConfig = 4;
      s.addr++;
    }
  }
}

void Bus::Impl::Complete(libusb_transfer* t, libusb_transfer_status status) {
  t->status = status;
  deadlines.erase(t);
  // t must already be in inFlight; its handle's context gets the completion for event handling to
  // deliver.
  libusb_device_handle* h = inFlight[t];
  h->device->ctx->completed.push_back(t);
  cv.notify_all();
}

void Bus::Impl::FailPending(VirtualDevice::State& d) {
  for (auto* pending : {&d.pendingIn, &d.pendingOut})
    for (auto& [ep, q] : *pending) {
      // Pending transfers in both directions fail as NO_DEVICE and their queues are emptied.
      for (libusb_transfer* t : q) Complete(t, LIBUSB_TRANSFER_NO_DEVICE);
      q.clear();
    }
  cv.notify_all();
}

std::optional<Clock::time_point> Bus::Impl::Expire() {
  auto now = Clock::now();
  std::optional<Clock::time_point> earliest;
  std::vector<libusb_transfer*> due;
  // Due transfers are gathered first because Complete erases from deadlines.
  for (auto& [t, at] : deadlines) {
    if (at <= now) due.push_back(t);
    else if (!earliest || at < *earliest) earliest = at;
  }
  // Removed from whichever queue holds them before completing as TIMED_OUT; the earliest deadline
  // still to come is returned for event handling's wait.
  for (libusb_transfer* t : due) {
    auto& dev = *inFlight[t]->device->dev;
    for (auto* pending : {&dev.pendingIn, &dev.pendingOut}) std::erase((*pending)[t->endpoint], t);
    Complete(t, LIBUSB_TRANSFER_TIMED_OUT);
  }
  return earliest;
}

void Bus::Impl::Pump(VirtualDevice::State& d, uint8_t ep) {
  auto& pending = d.pendingIn[ep];
  auto& data = d.inData[ep];
  // Pairs queued transfers with buffered data in order; each transfer takes at most one chunk.
  while (!pending.empty() && !data.empty()) {
    libusb_transfer* t = pending.front();
    pending.pop_front();
    t->actual_length = static_cast<int>(TakeIn(data, t->buffer, static_cast<size_t>(t->length)));
    Complete(t, LIBUSB_TRANSFER_COMPLETED);
  }
  cv.notify_all();
}

bool VirtualDevice::QtMode() const {
  auto* impl = Bus::Get().impl;
  std::lock_guard lock(impl->mu);
  return state->qtMode;
}

int VirtualDevice::ActiveConfig() const {
  auto* impl = Bus::Get().impl;
  std::lock_guard lock(impl->mu);
  return state->activeConfig;
}

void VirtualDevice::Send(uint8_t endpoint, std::vector<uint8_t> data) {
  auto* impl = Bus::Get().impl;
  std::lock_guard lock(impl->mu);
  // Data sent while the device is away is dropped, not kept for its return.
  if (!state->present) return;
  state->inData[endpoint].push_back({std::move(data), 0});
  impl->Pump(*state, endpoint);
}

void VirtualDevice::OnHostWrite(std::function<void(uint8_t, const std::vector<uint8_t>&)> handler) {
  auto* impl = Bus::Get().impl;
  std::lock_guard lock(impl->mu);
  state->onWrite = std::move(handler);
}

std::vector<std::vector<uint8_t>> VirtualDevice::Written(uint8_t endpoint) const {
  auto* impl = Bus::Get().impl;
  std::lock_guard lock(impl->mu);
  auto it = state->written.find(endpoint);
  return it == state->written.end() ? std::vector<std::vector<uint8_t>>{} : it->second;
}

// Unlike Reenumerate, this marks the device as never coming back.
void VirtualDevice::Unplug() {
  auto* impl = Bus::Get().impl;
  std::lock_guard lock(impl->mu);
  state->present = false;
  state->unplugged = true;
  state->generation++;
  impl->FailPending(*state);
}

void VirtualDevice::Reenumerate(const DeviceSpec& as, std::chrono::milliseconds delay) {
  auto* impl = Bus::Get().impl;
  std::lock_guard lock(impl->mu);
  state->present = false;
  state->generation++;
  state->returning = true;
  state->returnSpec = as;
  // The return address is fixed now, so Address can report it while the device is away.
  state->nextAddr = static_cast<uint8_t>(state->addr + 1);
  state->returnAt = Clock::now() + delay;
  impl->FailPending(*state);
}

void VirtualDevice::ComeBack() {
  auto* impl = Bus::Get().impl;
  std::lock_guard lock(impl->mu);
  // Makes the return due now; the device reappears at the next Refresh.
  if (state->returning) state->returnAt = Clock::now();
  impl->cv.notify_all();
}

uint8_t VirtualDevice::Address() const {
  auto* impl = Bus::Get().impl;
  std::lock_guard lock(impl->mu);
  return state->returning && state->returnSpec ? state->nextAddr : state->addr;
}

void VirtualDevice::OnControl(ControlHandler handler) {
  auto* impl = Bus::Get().impl;
  std::lock_guard lock(impl->mu);
  state->onControl = std::move(handler);
}

void VirtualDevice::FailReads(int count) {
  auto* impl = Bus::Get().impl;
  std::lock_guard lock(impl->mu);
  state->failReads = count;
}

int VirtualDevice::ZeroPacketWrites() const {
  auto* impl = Bus::Get().impl;
  std::lock_guard lock(impl->mu);
  return state->zlpWrites;
}

Bus& Bus::Get() {
  // Never destroyed: the program's own static objects may still close handles at exit.
  static Bus* bus = [] {
    auto* b = new Bus;
    b->impl = new Impl;
    return b;
  }();
  return *bus;
}

void Bus::Reset() {
  std::lock_guard lock(impl->mu);
  for (auto& d : impl->devices) {
    d->state->present = false;
    d->state->unplugged = true;
    d->state->generation++;
    impl->FailPending(*d->state);
  }
  // Devices are dropped, but contexts, open-handle and claim counts are left as they are.
  impl->devices.clear();
  impl->calls.clear();
  impl->violations.clear();
}

std::shared_ptr<VirtualDevice> Bus::Plug(const DeviceSpec& spec) {
  auto dev = std::make_shared<VirtualDevice>();
  dev->state = std::make_shared<VirtualDevice::State>();
  dev->state->spec = spec;
  dev->state->addr = spec.addr;
  dev->state->qtMode = spec.qtModeAtStart;
  // The iPhone's usual configuration is 4; a device without one starts in its first.
  const auto& configs = dev->state->Configs();
  // A device with configuration 4 keeps State's default activeConfig; one without starts in its
  // first listed configuration.
  bool hasFour = std::any_of(configs.begin(), configs.end(), [](const ConfigSpec& c) { return c.value == 4; });
  if (!hasFour && !configs.empty()) dev->state->activeConfig = configs.front().value;
  // owner is a raw pointer back to the VirtualDevice, which the bus's devices list keeps alive at
  // least until Reset clears it.
  dev->state->owner = dev.get();
  // The lock is taken only to publish the device; notify_all wakes threads waiting on the bus.
  std::lock_guard lock(impl->mu);
  impl->devices.push_back(dev);
  impl->cv.notify_all();
  return dev;
}

std::vector<std::string> Bus::Calls() const {
  std::lock_guard lock(impl->mu);
  return impl->calls;
}
std::vector<std::string> Bus::Violations() const {
  std::lock_guard lock(impl->mu);
  return impl->violations;
}
int Bus::OpenContexts() const {
  std::lock_guard lock(impl->mu);
  return static_cast<int>(impl->contexts.size());
}
int Bus::OpenHandles() const {
  std::lock_guard lock(impl->mu);
  return impl->openHandles;
}
int Bus::TransfersInFlight() const {
  std::lock_guard lock(impl->mu);
  return static_cast<int>(impl->inFlight.size());
}
int Bus::ClaimedInterfaces() const {
  std::lock_guard lock(impl->mu);
  return impl->claimed;
}

}  // namespace fakeusb1
