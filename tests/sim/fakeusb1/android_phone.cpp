/*
 * Builds the simulated Android phone: the device specs for its normal and accessory identities, a
 * control handler for the accessory handshake, and the rules and sysfs files that mirror it. The
 * constructor plugs one spec into the shared Bus and routes every control request to control().
 * Request 53 leads to becomeAccessory, which re-enumerates the device under the accessory spec and
 * rewrites sysfs with the new address. mu_ guards the mode flag, the recorded strings and the
 * start count; the stall knob is set under the Bus's own lock.
 */
#include "android_phone.h"

#include <fmt/format.h>

#include "bus_state.h"
#include "support/sysfs_tree.h"
#include "support/temp_dir.h"

namespace fakeusb1 {

// The length and the timestamp are little-endian; a 3-byte payload gives length bytes 03 00 00 00
// after the four header bytes, so the frame is 19 bytes long.
std::vector<uint8_t> PhoneFrame(uint8_t kind, uint8_t flags, int64_t timestamp, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f = {0x51, 0x76, kind, flags};
  uint32_t n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; i++) f.push_back(static_cast<uint8_t>(n >> (8 * i)));
  for (int i = 0; i < 8; i++) f.push_back(static_cast<uint8_t>(static_cast<uint64_t>(timestamp) >> (8 * i)));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

std::vector<uint8_t> TextBytes(const std::string& s) { return {s.begin(), s.end()}; }

DeviceSpec NormalPhoneSpec(const AndroidPhoneOptions& o) {
  DeviceSpec s;
  s.vid = o.vid;
  s.pid = o.pid;
  s.serial = o.serial;
  s.product = o.product;
  s.bus = o.bus;
  s.addr = o.addr;
  s.normalConfigs = {{1,
                      {{0, {{0, 0x06, 0x01, 0x01, {{0x81, 0x02}, {0x02, 0x02}, {0x83, 0x03, 28}}}}},
                       {1, {{0, 0xFF, 0x42, 0x01, {{0x84, 0x02}, {0x03, 0x02}}}}}}}};
  return s;
}

DeviceSpec AccessorySpec(const AndroidPhoneOptions& o) {
  DeviceSpec s = NormalPhoneSpec(o);
  s.vid = 0x18D1;
  s.pid = o.accessoryPid;
  ConfigSpec c{1, {{0, {{0, 0xFF, 0xFF, 0x00, {{kAccessoryIn, 0x02}, {kAccessoryOut, 0x02}}}}}}};
  // An odd accessory product id adds the debug-bridge interface: 0x2D01 gets two interfaces,
  // 0x2D00 only the accessory one.
  if (o.accessoryPid & 1) c.interfaces.push_back({1, {{0, 0xFF, 0x42, 0x01, {{0x82, 0x02}, {0x02, 0x02}}}}});
  s.normalConfigs = {c};
  return s;
}

AndroidPhone::AndroidPhone(std::filesystem::path sysfs, std::filesystem::path rules, AndroidPhoneOptions o)
    : sysfs_(std::move(sysfs)), rules_(std::move(rules)), o_(std::move(o)) {
  accessory_ = o_.accessoryAtStart;
  dev_ = Bus::Get().Plug(accessory_ ? AccessorySpec(o_) : NormalPhoneSpec(o_));
  // With Answer::Nothing the bus is told to leave unanswered requests waiting, matching the
  // nullopt that control() returns for request 51.
  dev_->silentControl = o_.answer == AndroidPhoneOptions::Answer::Nothing;
  dev_->OnControl([this](uint8_t rt, uint8_t req, uint16_t, uint16_t index, unsigned char* data, uint16_t len) {
    return control(rt, req, index, data, len);
  });
  std::filesystem::create_directories(rules_);
  // The rule files are empty; only their names, built from vid, pid and serial, matter to the code
  // that looks for them.
  if (o_.normalRule)
    testsupport::WriteFile(rules_ / fmt::format("70-corvane-{:04x}-{:04x}-{}.rules", o_.vid, o_.pid, o_.serial), "");
  if (o_.accessoryRule)
    testsupport::WriteFile(rules_ / fmt::format("70-corvane-18d1-2d00-{}.rules", o_.serial), "");
  writeSysfs(accessory_, o_.addr);
}

void AndroidPhone::writeSysfs(bool accessory, uint8_t addr) {
  testsupport::SysfsDevice d;
  d.name = o_.sysfsName;
  d.serial = o_.serial;
  d.product = o_.product;
  d.devnum = addr;
  if (accessory) {
    d.vid = 0x18D1;
    d.pid = o_.accessoryPid;
    d.ifaces = {{0, 0xFF, 0xFF, 0x00, "", ""}};
    if (o_.accessoryPid & 1) d.ifaces.push_back({1, 0xFF, 0x42, 0x01, o_.adbText, ""});
  } else {
    d.vid = o_.vid;
    d.pid = o_.pid;
    d.ifaces = {{0, 0x06, 0x01, 0x01, o_.mtpText, ""}, {1, 0xFF, 0x42, 0x01, o_.adbText, ""}};
  }
  testsupport::WriteSysfsDevice(sysfs_, d);
}

// Returning nullopt means the request is not handled here; anything else is the byte count or
// libusb error handed back to the host.
std::optional<int> AndroidPhone::control(uint8_t rt, uint8_t req, uint16_t index, unsigned char* data, uint16_t len) {
  if (rt == 0xC0 && req == 51) {
    switch (o_.answer) {
      case AndroidPhoneOptions::Answer::Version:
        // The version goes out little-endian, so version 2 fills the buffer with 02 00.
        if (len < 2) return LIBUSB_ERROR_OVERFLOW;
        data[0] = static_cast<unsigned char>(o_.version);
        data[1] = static_cast<unsigned char>(o_.version >> 8);
        return 2;
      case AndroidPhoneOptions::Answer::Short:
        // Short answers claim one byte even if the buffer had none to write into.
        if (len >= 1) data[0] = 2;
        return 1;
      case AndroidPhoneOptions::Answer::Error: return LIBUSB_ERROR_PIPE;
      case AndroidPhoneOptions::Answer::Nothing: return std::nullopt;  // the bus's silent-control knob waits
    }
  }
  if (rt == 0x40 && req == 52) {
    std::lock_guard lock(mu_);
    // The whole buffer is kept, NUL included, in arrival order.
    strings_.emplace_back(data, data + len);
    return len;
  }
  if (rt == 0x40 && req == 53) {
    {
      std::lock_guard lock(mu_);
      starts_++;
    }
    // Called after the lock is released, because becomeAccessory takes mu_ itself and std::mutex
    // cannot be locked twice by one thread.
    becomeAccessory();
    return 0;
  }
  return std::nullopt;
}

void AndroidPhone::becomeAccessory() {
  {
    std::lock_guard lock(mu_);
    accessory_ = true;
  }
  StopReading(false);  // the app opens the new accessory afresh
  dev_->Reenumerate(AccessorySpec(o_));
  // The address is read back after re-enumeration, since the accessory may come back at a
  // different address.
  writeSysfs(true, dev_->Address());
}

bool AndroidPhone::InAccessoryMode() const {
  std::lock_guard lock(mu_);
  return accessory_;
}

std::vector<std::vector<uint8_t>> AndroidPhone::Strings() const {
  std::lock_guard lock(mu_);
  return strings_;
}

int AndroidPhone::Starts() const {
  std::lock_guard lock(mu_);
  return starts_;
}

void AndroidPhone::Send(const std::vector<uint8_t>& bytes) { dev_->Send(kAccessoryIn, bytes); }

std::vector<std::vector<uint8_t>> AndroidPhone::HostWrites() const { return dev_->Written(kAccessoryOut); }

void AndroidPhone::StopReading(bool stalled) {
  // Taking the bus's mutex keeps the write from racing the bus's reads of stallOut.
  std::lock_guard lock(Bus::Get().impl->mu);  // the bus reads the knob under its lock
  dev_->stallOut = stalled;
}

void AndroidPhone::Unplug() {
  dev_->Unplug();
  // The sysfs entry is removed too, so both views agree that the phone is gone.
  testsupport::RemoveSysfsDevice(sysfs_, o_.sysfsName);
}

}  // namespace fakeusb1
