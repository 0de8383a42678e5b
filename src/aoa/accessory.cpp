/*
 * Switches attached Android phones into USB accessory mode and then finds the accessory.
 * switchToAccessory first tries each phone candidate from enumUSB through its WinUSB nodes, and
 * only when none switched does it try libusb0 devices with a matching vendor and product; both
 * passes fill one Pass with the number switched and the last error. Every device that opens goes
 * through aoaStart: protocol query, six strings, start request. accessoryPath then polls the
 * device list until an accessory with WinUSB shows an interface path or the deadline passes, and
 * Present answers the same questions without sending any request.
 */
#include "aoa/accessory.h"

#include <thread>

#include "aoa/pnp.h"
#include "aoa/text.h"
#include "lu0/lu0.h"
#include "util/format.h"
#include "xlog/xlog.h"

namespace aoa {

const util::Error errNoPhone = util::Error::Fixed("android: no phone found");
const util::Error errUnsupported = util::Error::Fixed("android: this phone does not support USB accessory mode");
const util::Error errDriverMissing = util::Error::Fixed(
    "android: USB access to the phone has not been granted (udev rule): run corvane setup");

std::string AccessoryURI;

namespace {

constexpr uint8_t kGetProtocol = 51, kSendString = 52, kStart = 53;

// Holds the handle by reference, so the function is usable only while that handle lives and is
// open; the time-out goes to every request as whole milliseconds.
ControlFunc Libusb0Control(const lu0::Handle& h, std::chrono::milliseconds timeout) {
  return [&h, timeout](uint8_t rt, uint8_t req, uint16_t value, uint16_t index, std::span<uint8_t> data) {
    return h.Control(rt, req, value, index, data, static_cast<int>(timeout.count()));
  };
}

bool SameVidPid(const lu0::Device& d, const std::vector<pnpDev>& phones) {
  for (const pnpDev& p : phones)
    if (p.VID == d.Vendor && p.PID == d.Product) return true;
  return false;
}

// Whether this process can open the libusb0 device: the library lists devices it cannot open.
bool Opens(const lu0::Device& d) {
  auto [h, err] = lu0::Open(d);
  return !err;
}

// Shared by both passes: switched counts phones whose handshake succeeded, last keeps the most
// recent failure and stays empty when none occurred.
struct Pass {
  int switched = 0;
  util::Error last;
};

// One phone through its WinUSB nodes: tried once, through the first path that
// opens, whichever of its nodes that is. All its nodes lead to the same
// device, so a phone that does not answer there will not answer through
// another node either, and each try costs the control time-out.
void SwitchThroughWinUSB(const std::vector<pnpDev>& nodes, const pnpDev& phone, const SwitchTimings& t, Pass& pass) {
  for (const pnpDev& node : winusbNodes(nodes, phone)) {
    std::vector<std::string> paths = controlPaths(nodes, node.ID);
    if (paths.empty()) xlog::Warnf("android: {}: no device node to open", node.ID);
    for (const std::string& path : paths) {
      auto [dev, openErr] = openWinUSBControl(path, t.device);
      // A path that does not open is skipped quietly; the next path of the node, then the next
      // node, is tried.
      if (openErr) continue;
      util::Error err = aoaStart(controlOf(*dev));
      dev->Close();
      if (err) {
        xlog::Warnf("android: {} over libusb-1.0: {}", phone.ID, err);
        pass.last = err;
      } else {
        xlog::Infof("android: {:04x}:{:04x} switched to accessory mode (via {})", phone.VID, phone.PID, node.Desc);
        pass.switched++;
      }
      // Returns after the first path that opened, whether the handshake worked or not, so each
      // phone gets at most one handshake in this pass.
      return;
    }
  }
}

void WinUSBPass(const std::vector<pnpDev>& nodes, const std::vector<pnpDev>& phones, const SwitchTimings& t,
                Pass& pass) {
  // Each phone is handled on its own; a failure on one does not stop the others.
  for (const pnpDev& phone : phones) SwitchThroughWinUSB(nodes, phone, t, pass);
}

// Through libusb0: every device with a phone's vendor and product is tried.
void Libusb0Pass(const std::vector<pnpDev>& phones, const SwitchTimings& t, Pass& pass) {
  auto bus = lu0::LockBus();  // device records stay valid until the last open
  for (const lu0::Device& d : lu0::Rescan()) {
    if (!SameVidPid(d, phones)) continue;
    // Unlike the WinUSB pass, an open failure here is recorded, and every matching device is
    // tried, including several that share one vendor and product.
    auto [h, openErr] = lu0::Open(d);
    if (openErr) {
      pass.last = openErr;
      continue;
    }
    util::Error err = aoaStart(Libusb0Control(h, t.libusb0Control));
    h.Close();
    if (err) {
      xlog::Warnf("android: {:04x}:{:04x}: {}", d.Vendor, d.Product, err);
      pass.last = err;
      continue;
    }
    xlog::Infof("android: {:04x}:{:04x} switched to accessory mode", d.Vendor, d.Product);
    pass.switched++;
  }
}

}  // namespace

ControlFunc controlOf(usbDev& d) {
  return [&d](uint8_t rt, uint8_t req, uint16_t value, uint16_t index, std::span<uint8_t> data) {
    return d.Control(rt, req, value, index, data);
  };
}

std::string androidName(uint16_t vid) {
  auto maker = phoneMaker(vid);
  // For example a maker "Samsung" gives "Samsung (Android)"; an unknown vendor gives plain
  // "Android".
  return maker ? *maker + " (Android)" : "Android";
}

Presence Present(const SwitchTimings& t) {
  std::vector<pnpDev> nodes = enumUSB();
  std::vector<pnpDev> targets = accessoryTargets(nodes);
  // An attached accessory wins over any phone, and only the first target decides between usable
  // and no driver.
  if (!targets.empty()) return {"Android", hasWinUSB(targets.front()) ? kUsable : kNoDriver};
  std::vector<pnpDev> phones = phoneCandidates(nodes);
  if (phones.empty()) return {};
  for (const pnpDev& p : phones)
    if (!winusbNodes(nodes, p).empty()) return {androidName(p.VID), kUsable};
  // Load returns an error when libusb0 is unavailable; only when it loaded is a phone usable
  // through a libusb0 device this process can open.
  if (!lu0::Load()) {
    auto bus = lu0::LockBus();
    for (const lu0::Device& d : lu0::Rescan())
      for (const pnpDev& p : phones)
        if (p.VID == d.Vendor && p.PID == d.Product && Opens(d)) return {androidName(p.VID), kUsable};
  }
  return {androidName(phones.front().VID), kNoDriver};
}

std::vector<std::string> PhoneInstanceIDs() {
  std::vector<std::string> ids;
  for (const pnpDev& p : phoneCandidates(enumUSB())) ids.push_back(p.ID);
  return ids;
}

// Sends the requests in order: version query, the six strings, then start; any failure stops the
// handshake.
util::Error aoaStart(const ControlFunc& control) {
  uint8_t version[2] = {0, 0};
  auto [n, err] = control(0xC0, kGetProtocol, 0, 0, version);
  if (err) return util::Wrapf(errUnsupported, "{} ({})", errUnsupported, err);
  if (n < 2) return util::Wrapf(errUnsupported, "{} (answer of {} bytes)", errUnsupported, n);
  // The version is little-endian: version[0]=2, version[1]=0 gives 2, and 0 means no accessory
  // support.
  if ((version[0] | version[1] << 8) == 0) return errUnsupported;
  // The array position is the string index sent in each request, 0 to 5; an empty AccessoryURI
  // still goes out as a lone NUL.
  const std::string strings[] = {"Corvane", "Corvane Mirror", "Corvane: phone screen and sound on the PC",
                                 "1", AccessoryURI, "Corvane"};
  for (uint16_t i = 0; i < 6; i++) {
    std::vector<uint8_t> data(strings[i].begin(), strings[i].end());
    data.push_back(0);
    if (auto e = control(0x40, kSendString, 0, i, data).err) return util::Errorf("AOA string {}: {}", i, e);
  }
  if (auto e = control(0x40, kStart, 0, 0, {}).err) return util::Errorf("AOA start: {}", e);
  return {};
}

util::Result<int> switchToAccessory(const SwitchTimings& t) {
  // libusb-0.1 is an optional package here, and the WinUSB pass does not need it.
  util::Error loadErr = lu0::Load();
  std::vector<pnpDev> nodes = enumUSB();
  std::vector<pnpDev> phones = phoneCandidates(nodes);
  Pass pass;
  WinUSBPass(nodes, phones, t, pass);
  // A WinUSB success returns at once, so the libusb0 pass never runs and any WinUSB error is
  // dropped.
  if (pass.switched > 0) return {pass.switched, {}};
  if (loadErr) {
    xlog::Infof("android: libusb0 pass skipped: {}", loadErr);
    // The load error becomes the result only when phones exist; with none, errNoPhone is set
    // below.
    if (!phones.empty()) pass.last = loadErr;
  } else {
    Libusb0Pass(phones, t, pass);
  }
  // Phones switched by libusb0 can still come back together with the last error of another device.
  if (pass.switched == 0 && !pass.last) pass.last = errNoPhone;
  return {pass.switched, pass.last};
}

util::Result<std::string> accessoryPath(std::chrono::milliseconds timeout, const SwitchTimings& t) {
  // The deadline is fixed once; with a time-out of 0 the loop scans once and then returns.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<pnpDev> nodes = enumUSB();
    bool withoutDriver = false;
    for (const pnpDev& target : accessoryTargets(nodes)) {
      // A target without WinUSB is remembered and skipped, so a later target that has WinUSB can
      // still be returned.
      if (!hasWinUSB(target)) {
        withoutDriver = true;
        continue;
      }
      std::vector<std::string> paths = interfacePaths(nodes, target.ID);
      if (!paths.empty()) return {paths.front(), {}};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // A missing driver counts as an error only at the deadline; an empty path without error
      // means no accessory appeared.
      if (withoutDriver) return {"", errDriverMissing};
      return {"", {}};
    }
    std::this_thread::sleep_for(t.accessoryPoll);
  }
}

bool accessoryGone() { return accessoryTargets(enumUSB()).empty(); }

}  // namespace aoa
