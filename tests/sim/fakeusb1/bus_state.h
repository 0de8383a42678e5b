#pragma once
// The fake's private state, shared by the device model and the libusb
// functions. One lock guards all of it; one condition wakes every waiter.
#include <libusb.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "virtual_usb.h"

namespace fakeusb1 {

using Clock = std::chrono::steady_clock;

struct Chunk {
  std::vector<uint8_t> data;
  size_t offset = 0;
};

struct VirtualDevice::State {
  DeviceSpec spec;
  bool qtMode = false;
  bool present = true;
  bool unplugged = false;
  int generation = 0;  // a new one on every re-enumeration: older handles are stale
  bool returning = false;
  bool returnQtMode = false;
  std::optional<DeviceSpec> returnSpec;  // comes back as another device
  uint8_t nextAddr = 0;
  Clock::time_point returnAt;
  int activeConfig = 4;
  uint8_t addr = 0;
  std::map<uint8_t, std::deque<Chunk>> inData;
  std::map<uint8_t, std::deque<libusb_transfer*>> pendingIn;
  std::map<uint8_t, std::deque<libusb_transfer*>> pendingOut;  // held by a stalled OUT endpoint
  int zlpWrites = 0;
  int failReads = 0;
  VirtualDevice::ControlHandler onControl;
  std::map<uint8_t, std::vector<std::vector<uint8_t>>> written;
  std::function<void(uint8_t, const std::vector<uint8_t>&)> onWrite;
  VirtualDevice* owner = nullptr;

  const std::vector<ConfigSpec>& Configs() const { return qtMode ? spec.qtConfigs : spec.normalConfigs; }
};

struct Bus::Impl {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<VirtualDevice>> devices;
  std::vector<std::string> calls;
  std::vector<std::string> violations;
  std::set<libusb_context*> contexts;
  int openHandles = 0;
  int claimed = 0;
  std::map<libusb_transfer*, libusb_device_handle*> inFlight;
  std::map<libusb_transfer*, Clock::time_point> deadlines;  // of waiting transfers with a time-out

  // Brings back the devices whose re-enumeration is due. Lock held.
  void Refresh();
  // Ends the transfers waiting on a device that left. Lock held.
  void FailPending(VirtualDevice::State& d);
  // Ends the waiting transfers whose time-out has passed; the earliest deadline left. Lock held.
  std::optional<Clock::time_point> Expire();
  // Fills waiting IN transfers from the device's data. Lock held.
  void Pump(VirtualDevice::State& d, uint8_t ep);
  // Queues a finished transfer for its context's event handling. Lock held.
  void Complete(libusb_transfer* t, libusb_transfer_status status);
  void Log(std::string line) { calls.push_back(std::move(line)); }
};

// Takes up to `len` bytes of the endpoint's data: a transfer ends at the end of a device write.
size_t TakeIn(std::deque<Chunk>& q, unsigned char* buf, size_t len);

}  // namespace fakeusb1

// The library's opaque types, as the fake keeps them.
struct libusb_context {
  std::deque<libusb_transfer*> completed;
  int handles = 0;
};
struct libusb_device {
  libusb_context* ctx = nullptr;
  std::shared_ptr<fakeusb1::VirtualDevice::State> dev;
  int generation = 0;
  fakeusb1::DeviceSpec spec;  // identity and configurations when listed
  std::vector<fakeusb1::ConfigSpec> configs;
  uint8_t addr = 0;
  int refs = 1;
};
struct libusb_device_handle {
  libusb_device* device = nullptr;
  std::set<int> claimed;
};
