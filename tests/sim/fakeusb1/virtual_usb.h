#pragma once
// The virtual USB bus behind the fake libusb-1.0: devices with descriptors,
// Apple's capture-mode switch with re-enumeration, bulk endpoints fed by the
// test (or the virtual iPhone), and a log of what the program asked for.
// It also checks the order of closing: a handle closed with transfers in
// flight, a context ended with handles open, or a call on a handle whose
// context has ended is recorded as a violation.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fakeusb1 {

struct EndpointSpec {
  uint8_t address = 0;
  uint8_t attributes = 0x02;  // bulk
  uint16_t maxPacket = 512;
};
struct AltSpec {
  uint8_t alt = 0;
  uint8_t cls = 0, sub = 0, proto = 0;
  std::vector<EndpointSpec> endpoints;
};
struct InterfaceSpec {
  uint8_t number = 0;
  std::vector<AltSpec> alts;
};
struct ConfigSpec {
  uint8_t value = 0;
  std::vector<InterfaceSpec> interfaces;
};

struct DeviceSpec {
  uint16_t vid = 0, pid = 0;
  std::string serial, product;
  uint8_t bus = 1, addr = 7;
  std::vector<ConfigSpec> normalConfigs;  // as plugged in
  std::vector<ConfigSpec> qtConfigs;      // after the enable request; empty: no such mode
  bool qtModeAtStart = false;             // plugged in already switched
};

// The virtual iPhone's numbers, shared with the capture tests.
inline constexpr uint8_t kMuxInterface = 1;
inline constexpr uint8_t kMuxIn = 0x84, kMuxOut = 0x04;
inline constexpr uint8_t kQtConfig = 5;
inline constexpr uint8_t kQtInterface = 2;
inline constexpr uint8_t kQtIn = 0x86, kQtOut = 0x05;
inline constexpr uint8_t kQtInterruptIn = 0x87;  // listed first: only bulk endpoints may be taken
inline constexpr const char* kIphoneSerial = "00008030001A0C123456789E";

// An iPhone (the same descriptors as the libusb0 fake's): usbmux in
// configurations 3 and 4, 4 active; configuration 5 with the screen-capture
// interface appears after the enable request.
DeviceSpec IphoneSpec(const std::string& serial = kIphoneSerial);
// An Apple keyboard: Apple's vendor id, a product id outside 0x12xx.
DeviceSpec KeyboardSpec();

class Bus;

class VirtualDevice {
 public:
  // Knobs; set them before the program uses the device.
  bool failSerial = false;     // the serial-number string cannot be read
  bool failOpen = false;       // libusb_open is refused
  bool silentControl = false;  // control transfers end on their time-out (forever without one)
  bool muxSilent = false;      // the usbmux interface never answers
  bool stallOut = false;       // bulk OUT transfers end on their time-out (forever without one), or when cancelled
  std::chrono::milliseconds reenumerateDelay{30};

  bool QtMode() const;
  int ActiveConfig() const;
  // One write of the device on a bulk IN endpoint; a host transfer ends at its end.
  void Send(uint8_t endpoint, std::vector<uint8_t> data);
  // Called for each host write on a bulk OUT endpoint (on the writer's
  // thread, without the bus lock held, so it may Send).
  void OnHostWrite(std::function<void(uint8_t endpoint, const std::vector<uint8_t>& data)> handler);
  // Every host write so far on the endpoint.
  std::vector<std::vector<uint8_t>> Written(uint8_t endpoint) const;
  // Leaves the bus for good: transfers end with "no device".
  void Unplug();
  // Leaves the bus and comes back as another device (a new address, the
  // first configuration active) once `delay` has passed.
  void Reenumerate(const DeviceSpec& as, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // A device on its way back (Reenumerate, a mode switch) is back at once.
  void ComeBack();
  // The address the device has now, or will have once it came back.
  uint8_t Address() const;
  // Answers control requests the bus does not know itself; called outside
  // the bus lock with the request and its data buffer. Returns the count or a
  // libusb error code; nothing leaves the request to the bus.
  using ControlHandler = std::function<std::optional<int>(uint8_t requestType, uint8_t request, uint16_t value,
                                                          uint16_t index, unsigned char* data, uint16_t length)>;
  void OnControl(ControlHandler handler);
  // The next `count` bulk IN transfers fail at once with a transfer error.
  void FailReads(int count);
  // Host OUT transfers submitted with the zero-length-packet flag.
  int ZeroPacketWrites() const;

  struct State;
  std::shared_ptr<State> state;  // the bus's own record of the device
};

class Bus {
 public:
  static Bus& Get();
  // Unplugs every device and forgets the log and the violations.
  void Reset();
  std::shared_ptr<VirtualDevice> Plug(const DeviceSpec& spec);

  // What the program asked for, one line each: "control 40 52 0 2 t=1000",
  // "set_configuration 5", "claim 2", "alt 2 0", "release 2", "set_option usbdk",
  // "set_option log_level 4".
  std::vector<std::string> Calls() const;
  std::vector<std::string> Violations() const;
  int OpenContexts() const;
  int OpenHandles() const;
  int TransfersInFlight() const;
  int ClaimedInterfaces() const;

  struct Impl;
  Impl* impl;
};

}  // namespace fakeusb1
