/*
 * Finds iPhones and iPads through the lu0 binding by loading the library, holding the bus lock,
 * rescanning and opening each device, and reading its serial string. readConfigs fetches each raw
 * configuration descriptor with standard GET_DESCRIPTOR requests. parseQT then walks that
 * descriptor for a vendor-specific interface of subclass 0x2A that has a bulk in/out pair.
 * firstWithSerial and DescribeLibusb0 load the library and take the lock themselves; findApple
 * expects its caller to have done both.
 */
#include "screencapture/discovery_libusb0.h"

#include <fmt/format.h>

#include "screencapture/apple_device.h"
#include "xlog/xlog.h"

namespace screencapture {
namespace {

constexpr int kControlTimeoutMs = 1000;
constexpr uint8_t kDescInterface = 4;
constexpr uint8_t kDescEndpoint = 5;

// The first iPhone/iPad that opens and has a serial, with its product name.
std::optional<DeviceInfo> firstWithSerial() {
  if (lu0::Load()) return std::nullopt;
  // The lock is held across the rescan and the opens and is released on return; the result holds
  // only copied strings.
  auto bus = lu0::LockBus();
  for (const auto& d : lu0::Rescan()) {
    if (!IsAppleIosDesc(d.Vendor, d.Product)) continue;
    auto [h, err] = lu0::Open(d);
    if (err) continue;
    std::string serial = h.StringSimple(d.ISerial);
    // A device whose serial reads as empty is passed over.
    if (serial.empty()) continue;
    return DeviceInfo{h.StringSimple(d.IProduct), serial, d.Product};
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::vector<uint8_t>> readConfigs(const lu0::Handle& h, int numConfig) {
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < numConfig; ++i) {
    uint8_t header[9] = {};
    // GET_DESCRIPTOR (request 6) for configuration index i, with type 2 in the high byte of the
    // value. Its first 9 bytes hold wTotalLength.
    if (auto r = h.Control(0x80, 6, 0x0200 + i, 0, header, kControlTimeoutMs); r.err) {
      xlog::Debugf("config {} header: {}", i, r.err);
      continue;
    }
    // wTotalLength is little-endian at bytes 2–3, so 0x20, 0x00 gives a 32-byte second read of the
    // whole configuration. A failed index is skipped, which shifts later descriptors down in the
    // result.
    std::vector<uint8_t> buf(header[2] | (header[3] << 8));
    if (auto r = h.Control(0x80, 6, 0x0200 + i, 0, buf, kControlTimeoutMs); r.err) {
      xlog::Debugf("config {}: {}", i, r.err);
      continue;
    }
    out.push_back(std::move(buf));
  }
  return out;
}

int activeConfig(const lu0::Handle& h) {
  uint8_t value[1] = {0};
  // GET_CONFIGURATION (request 8) returns a single byte, and 0 means unconfigured.
  if (h.Control(0x80, 8, 0, 0, value, kControlTimeoutMs).err) return -1;
  return value[0];
}

std::optional<qtInfo> parseQT(std::span<const uint8_t> b) {
  if (b.size() < 9) return std::nullopt;
  qtInfo result;
  // Byte 5 of a configuration descriptor is bConfigurationValue.
  result.cfgValue = b[5];
  bool found = false;
  bool inCandidate = false;
  int candIn = 0, candOut = 0, candPkt = 0;
  auto closeCandidate = [&] {
    // An interface wins only if it has both an in and an out bulk endpoint and a strictly larger
    // packet size than the best so far. Alternates with 512 and then 64 keep the 512 one.
    if (inCandidate && candIn != 0 && candOut != 0 && candPkt > result.maxPkt) {
      result.epIn = candIn;
      result.epOut = candOut;
      result.maxPkt = candPkt;
      found = true;
    }
  };
  // A length below 2 or past the end stops the walk, so off never passes b.size().
  for (size_t off = 0; b.size() - off >= 2;) {
    size_t len = b[off];
    if (len < 2 || len > b.size() - off) break;
    uint8_t type = b[off + 1];
    // Descriptors too short to hold the fields read here carry nothing usable.
    if (type == kDescInterface && len >= 7) {
      closeCandidate();
      // Interface class 0xFF at byte 5 and subclass 0x2A at byte 6 mark the capture interface.
      inCandidate = b[off + 5] == 0xFF && b[off + 6] == 0x2A;
      if (inCandidate) {
        result.iface = b[off + 2];
        result.alt = b[off + 3];
      }
      candIn = candOut = candPkt = 0;
    } else if (type == kDescEndpoint && len >= 6 && inCandidate && (b[off + 3] & 3) == 2) {
      // Only bulk endpoints (attribute bits 10) count, and bit 7 of the address gives the
      // direction.
      int address = b[off + 2];
      if (address & 0x80) {
        candIn = address;
      } else {
        candOut = address;
      }
      // wMaxPacketSize is little-endian at bytes 4–5, and the larger value of the pair is kept.
      candPkt = std::max(candPkt, b[off + 4] | (b[off + 5] << 8));
    }
    off += len;
  }
  // The last interface has no following interface descriptor to close it.
  closeCandidate();
  if (!found) return std::nullopt;
  return result;
}

util::Result<foundDev> findApple(const std::string& serial) {
  for (const auto& d : lu0::Rescan()) {
    if (!IsAppleIosDesc(d.Vendor, d.Product)) continue;
    auto [h, err] = lu0::Open(d);
    if (err) {
      xlog::Debugf("open {}: {}", d.String(), err);
      continue;
    }
    std::string s = h.StringSimple(d.ISerial);
    // An empty serial accepts the first device that opens; otherwise a mismatch moves on to the
    // next device.
    if (!serial.empty() && s != serial) continue;
    auto configs = readConfigs(h, d.NumConfig);
    foundDev f{d, s, {}, false};
    // If several configurations carry the interface, the last one's details are kept.
    for (const auto& c : configs) {
      if (auto q = parseQT(c)) {
        f.qt = *q;
        f.hasQT = true;
      }
    }
    int active = activeConfig(h);
    // The active configuration is only logged; the device is returned even when hasQT is false.
    xlog::Debugf("libusb0: {} serial={} configs={} read={} active={} QT={}", d.String(), s, d.NumConfig,
                 configs.size(), active, f.hasQT);
    return {std::move(f), {}};
  }
  return {{}, util::Error("the iPhone/iPad is not visible on USB right now (unplugged or restarting?)")};
}

std::optional<DeviceInfo> ConnectedDevice() { return firstWithSerial(); }

std::optional<std::string> DevicePresent() {
  auto d = firstWithSerial();
  if (!d) return std::nullopt;
  return d->Serial;
}

std::string DescribeLibusb0() {
  if (auto err = lu0::Load()) return err.Message();
  auto bus = lu0::LockBus();
  std::string text;
  for (const auto& d : lu0::Rescan()) {
    // Every Apple product is listed here, not only the iOS ones that findApple accepts.
    if (d.Vendor != kAppleVendorId) continue;
    std::string line = "Apple " + d.String();
    auto [h, err] = lu0::Open(d);
    if (err) {
      line += " (cannot open: " + err.Message() + ")";
    } else {
      std::string serial = h.StringSimple(d.ISerial);
      auto configs = readConfigs(h, d.NumConfig);
      line += fmt::format(" serial={} active-config={} configs={}", serial, activeConfig(h), d.NumConfig);
      for (const auto& c : configs) {
        if (auto q = parseQT(c)) {
          line += fmt::format(" QT(config {} iface {} in 0x{:02x} out 0x{:02x})", q->cfgValue, q->iface, q->epIn,
                              q->epOut);
        }
      }
    }
    if (!text.empty()) text += '\n';
    text += line;
  }
  if (text.empty()) return "No Apple device visible through libusb0. Is USB access granted? (corvane setup)";
  return text;
}

}  // namespace screencapture
