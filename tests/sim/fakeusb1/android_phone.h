#pragma once
// A simulated Android phone on the virtual bus, with the sysfs tree that
// shows it rewritten on every change. In normal mode it is a composite
// device (MTP and debug-bridge interfaces); it answers the accessory
// handshake (request 51 with a chosen version, a short answer, an error or
// nothing; the 52 strings recorded; 53 re-enumerates it as an accessory) and
// then plays the companion app on the accessory's bulk pipes, frame by frame
// as the test sends them.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "virtual_usb.h"

namespace fakeusb1 {

// The accessory interface's bulk endpoints.
inline constexpr uint8_t kAccessoryIn = 0x81, kAccessoryOut = 0x01;

struct AndroidPhoneOptions {
  uint16_t vid = 0x18D1, pid = 0x4EE7;
  std::string serial = "PX7A";
  std::string product = "Pixel 7";
  std::string sysfsName = "1-2";
  uint8_t bus = 1, addr = 5;
  enum class Answer { Version, Short, Error, Nothing } answer = Answer::Version;
  uint16_t version = 2;
  uint16_t accessoryPid = 0x2D01;  // with the debug bridge; 0x2D00 without
  bool accessoryAtStart = false;   // plugged in already in accessory mode
  // Which modes have a corvane rule, so their nodes show WinUSB.
  bool normalRule = true;
  bool accessoryRule = true;
  // The interface strings of the MTP and debug-bridge interfaces.
  std::string mtpText = "MTP";
  std::string adbText = "ADB Interface";
};

// A frame as the app sends it: "Qv", kind, flags, u32 length, i64 timestamp, payload.
std::vector<uint8_t> PhoneFrame(uint8_t kind, uint8_t flags, int64_t timestamp, const std::vector<uint8_t>& payload);
std::vector<uint8_t> TextBytes(const std::string& s);

class AndroidPhone {
 public:
  AndroidPhone(std::filesystem::path sysfs, std::filesystem::path rules, AndroidPhoneOptions o = {});

  bool InAccessoryMode() const;
  // The 52 strings of every handshake, in order, each with its NUL.
  std::vector<std::vector<uint8_t>> Strings() const;
  int Starts() const;  // requests 53 received

  // The app: one device write on the accessory's IN pipe (one host read ends at its end).
  void Send(const std::vector<uint8_t>& bytes);
  // Every host write on the accessory's OUT pipe.
  std::vector<std::vector<uint8_t>> HostWrites() const;
  // The app does not read its pipe: host writes time out.
  void StopReading(bool stalled);
  void Unplug();

  VirtualDevice& Device() { return *dev_; }
  const AndroidPhoneOptions& Options() const { return o_; }

 private:
  std::optional<int> control(uint8_t rt, uint8_t req, uint16_t index, unsigned char* data, uint16_t len);
  void becomeAccessory();
  void writeSysfs(bool accessory, uint8_t addr);

  std::filesystem::path sysfs_, rules_;
  AndroidPhoneOptions o_;
  std::shared_ptr<VirtualDevice> dev_;
  mutable std::mutex mu_;  // guards the fields below
  bool accessory_ = false;
  std::vector<std::vector<uint8_t>> strings_;
  int starts_ = 0;
};

DeviceSpec NormalPhoneSpec(const AndroidPhoneOptions& o);
DeviceSpec AccessorySpec(const AndroidPhoneOptions& o);

}  // namespace fakeusb1
