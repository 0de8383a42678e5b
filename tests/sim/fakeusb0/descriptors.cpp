/*
 * Builds the raw USB configuration descriptors that the fake libusb-0.1 hands out, and reads
 * interface numbers back out of them. ConfigBuilder starts each descriptor with a 9-byte
 * configuration header, appends interface and endpoint records in order, and Done patches the
 * total length and interface count into that header. The iPhone gets four configurations, plus a
 * fifth with the capture interface in capture mode; the plain device gets one. InterfacesOf walks
 * a finished descriptor record by record using each record's length byte.
 */
#include "descriptors.h"

#include "fake_usb0.h"

namespace fakeusb0 {
namespace {

struct ConfigBuilder {
  std::vector<uint8_t> bytes;
  int interfaces = 0;

  // Bytes 2 and 3 (total length) and 4 (interface count) start as zero and are filled in by Done;
  // byte 5 is the configuration value that usb_set_configuration and the claim check match.
  explicit ConfigBuilder(int value) { bytes = {9, 2, 0, 0, 0, static_cast<uint8_t>(value), 0, 0xC0, 250}; }
  ConfigBuilder& Interface(int number, int alt, int numEndpoints, int cls, int sub, int proto) {
    bytes.insert(bytes.end(), {9, 4, static_cast<uint8_t>(number), static_cast<uint8_t>(alt),
                               static_cast<uint8_t>(numEndpoints), static_cast<uint8_t>(cls),
                               static_cast<uint8_t>(sub), static_cast<uint8_t>(proto), 0});
    // Only alternate setting 0 adds to the interface count, so alternates of one interface are not
    // counted twice.
    if (alt == 0) ++interfaces;
    return *this;
  }
  ConfigBuilder& Endpoint(int address, int attributes, int maxPacket) {
    bytes.insert(bytes.end(), {7, 5, static_cast<uint8_t>(address), static_cast<uint8_t>(attributes),
                               static_cast<uint8_t>(maxPacket & 0xFF), static_cast<uint8_t>(maxPacket >> 8), 0});
    return *this;
  }
  std::vector<uint8_t> Done() {
    // Example: a configuration with Ptp alone is 9 + 9 + 3 × 7 = 39 bytes, so bytes 2 and 3 become
    // 39 and 0.
    bytes[2] = static_cast<uint8_t>(bytes.size() & 0xFF);
    bytes[3] = static_cast<uint8_t>(bytes.size() >> 8);
    bytes[4] = static_cast<uint8_t>(interfaces);
    return bytes;
  }
};

constexpr int kBulk = 2;
constexpr int kInterrupt = 3;

ConfigBuilder& Ptp(ConfigBuilder& c) {
  return c.Interface(0, 0, 3, 6, 1, 1).Endpoint(0x81, kBulk, 512).Endpoint(0x02, kBulk, 512).Endpoint(0x83, kInterrupt, 64);
}
ConfigBuilder& Usbmux(ConfigBuilder& c) {
  return c.Interface(1, 0, 2, 0xFF, 0xFE, 2).Endpoint(0x84, kBulk, 512).Endpoint(0x04, kBulk, 512);
}

}  // namespace

std::vector<std::vector<uint8_t>> IphoneConfigurations(bool captureMode) {
  std::vector<std::vector<uint8_t>> out;
  { ConfigBuilder c(1); out.push_back(Ptp(c).Done()); }
  { ConfigBuilder c(2); out.push_back(c.Interface(0, 0, 0, 1, 1, 0).Interface(1, 0, 0, 1, 2, 0).Done()); }
  { ConfigBuilder c(3); out.push_back(Usbmux(Ptp(c)).Done()); }
  { ConfigBuilder c(kNormalActiveConfig); out.push_back(Usbmux(Ptp(c)).Done()); }
  if (captureMode) {
    ConfigBuilder c(kCaptureConfigValue);
    Usbmux(Ptp(c))
        .Interface(kCaptureInterface, 0, 2, 0xFF, 0x2A, 0xFF)
        .Endpoint(kCaptureEpIn, kBulk, 512)
        .Endpoint(kCaptureEpOut, kBulk, 512);
    out.push_back(c.Done());
  }
  return out;
}

std::vector<std::vector<uint8_t>> PlainConfigurations() {
  ConfigBuilder c(1);
  return {c.Interface(0, 0, 2, 0xFF, 0, 0).Endpoint(0x81, kBulk, 512).Endpoint(0x01, kBulk, 512).Done()};
}

std::vector<int> InterfacesOf(const std::vector<uint8_t>& config) {
  std::vector<int> out;
  // Steps by each record's length byte and stops at a length under 2, which could not advance, or
  // when the type byte would lie past the end. Type 4 records are interfaces, whose byte 2 is the
  // number; an interface with several alternate settings is listed once per setting.
  for (size_t i = 0; i + 2 < config.size() && config[i] >= 2; i += config[i]) {
    if (config[i + 1] == 4) out.push_back(config[i + 2]);
  }
  return out;
}

}  // namespace fakeusb0
