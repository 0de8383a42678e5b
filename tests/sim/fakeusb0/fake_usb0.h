#pragma once
// Control of the fake libusb-0.1 library that the tests load in place of the
// system's. It presents virtual devices on virtual buses, answers with the
// Linux library's codes (-2 for a claim that the active configuration cannot
// satisfy, -19 for a device that is gone, -32 for a halted endpoint, -110 for a
// time-out) and records the calls it receives. The default device is an iPhone
// (05ac:12a8) that switches into its screen-capture configuration when asked.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace fakeusb0 {

constexpr int kENOENT = -2;
constexpr int kEIO = -5;
constexpr int kEBUSY = -16;
constexpr int kENODEV = -19;
constexpr int kEINVAL = -22;
constexpr int kEPIPE = -32;
constexpr int kETIMEDOUT = -110;

// The screen-capture configuration that the iPhone shows once enabled.
constexpr int kCaptureConfigValue = 5;
constexpr int kCaptureInterface = 2;
constexpr int kCaptureEpIn = 0x86;
constexpr int kCaptureEpOut = 0x05;
// The configuration that is active while the iPhone is in its normal mode.
constexpr int kNormalActiveConfig = 4;

// The device's side of the bulk endpoints: what the host writes reaches
// HostWrote (outside the library's lock); the peer answers with Device::PushIn.
class BulkPeer {
 public:
  virtual ~BulkPeer() = default;
  // The device begins its side of the conversation.
  virtual void Start() = 0;
  // One bulk OUT write of the host, whole.
  virtual void HostWrote(std::span<const uint8_t> data) = 0;
  // The screen-capture configuration went away (disable request, unplug).
  virtual void Stop() {}
};

// When the device starts talking on its screen-capture endpoints.
enum class Wake {
  OnClaim,                // as soon as the interface is claimed
  Never,                  // a silent device
  AfterWakeUpRequest,     // only after the vendor request 0x40/0x40
};

struct DeviceOptions {
  uint16_t vendor = 0x05AC;
  uint16_t product = 0x12A8;
  std::string manufacturer = "Apple Inc.";
  std::string name = "iPhone";
  std::string serial = "00008101-000A1B2C3D4E5F60";
  int bus = 1;
  // Answers Apple's vendor requests and has the screen-capture configuration.
  bool iphone = true;
  // Not 0: an Android phone that answers the accessory handshake (request 51
  // with this version, 52 and 53 accepted) without leaving the bus.
  uint16_t accessoryVersion = 0;
};

struct Call {
  std::string fn;          // the library function, e.g. "usb_control_msg"
  std::string serial;      // the device's serial, "" when no device is involved
  std::vector<int> args;   // its integer arguments in order
  bool nullData = false;   // the data pointer was NULL
  int length = 0;          // the data length passed
  std::vector<uint8_t> data;  // usb_bulk_write: the bytes written
  std::chrono::steady_clock::time_point at;
};

class Device {
 public:
  virtual ~Device() = default;

  // Behaviour.
  virtual void SetWake(Wake w) = 0;
  virtual void IgnoreEnable(bool ignore) = 0;
  virtual void IgnoreDisable(bool ignore) = 0;
  // Puts the device into (or out of) its screen-capture configuration at once.
  virtual void SetCaptureMode(bool on) = 0;
  virtual void SetReenumerationDelay(std::chrono::milliseconds d) = 0;
  // Whether the capture configuration is the active one after the device
  // re-enumerates into capture mode (else the normal one stays active).
  virtual void SetCaptureConfigActiveAfterEnable(bool active) = 0;
  // The next `count` claims are answered with `code`, whatever the configuration.
  virtual void RefuseClaims(int count, int code) = 0;
  // Once a rescan has listed the device in capture mode, the next `rescans`
  // rescans do not list it.
  virtual void HideAfterCaptureModeSeen(int rescans) = 0;
  // After `after` more successful opens, the next `count` opens fail (-1: every open).
  virtual void FailOpens(int count, int after = 0) = 0;
  // The next `count` bulk writes fail with `code` (-1 count: every write).
  virtual void FailWrites(int count, int code) = 0;
  virtual void StallIn() = 0;
  virtual void StallOut() = 0;
  // Results handed to the next bulk reads before any data (0 or negative codes).
  virtual void QueueReadResults(std::vector<int> results) = 0;
  // Largest number of bytes one bulk read returns (0: as many as asked).
  virtual void SetMaxReadChunk(size_t n) = 0;
  // Removed from the bus: every open handle answers -19 from now on.
  virtual void Unplug() = 0;
  // Present but answers nothing: reads, writes and control requests time out.
  virtual void Freeze() = 0;
  virtual void SetPeer(std::shared_ptr<BulkPeer> peer) = 0;
  // Bytes for the host's bulk IN reads.
  virtual void PushIn(std::span<const uint8_t> data) = 0;
  // The next string request fills the buffer with `bytes` (at most its size)
  // and returns `result`.
  virtual void SetRawStringReply(std::string bytes, int result) = 0;

  // Observation.
  virtual bool InCaptureMode() const = 0;
  virtual bool Claimed() const = 0;
  virtual int ActiveConfig() const = 0;
  virtual int BulkReads() const = 0;
  virtual const std::string& Serial() const = 0;
};

// Removes every device, clears the call log and the error text and numbers
// device addresses from the start again; no device is present afterwards.
void Clear();
// Clear, then the default iPhone alone (the state in which the library starts).
std::shared_ptr<Device> Reset();
std::shared_ptr<Device> AddDevice(const DeviceOptions& opt);

// The calls received since the last Clear, bulk reads excepted.
std::vector<Call> Calls();
// The text usb_strerror returns from now on (NUL added after it).
void SetErrorText(const std::string& text);
int DebugLevel();

}  // namespace fakeusb0
