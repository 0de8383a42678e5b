/*
 * Runs one screen-capture session over libusb1 for a device that already lists its screen-capture
 * configuration. StartReading selects that configuration, optionally runs the mux handshake, and
 * claims the QuickTime-subclass interface. It then finds the interface's bulk endpoints and picks
 * a streaming or synchronous reader. Two threads follow: readLoop splits the inbound bytes into
 * length-prefixed packets for the receiver, and pingWatchdog sends PINGs while the device stays
 * silent early on. The calling thread waits on the stop channel, then tears down in order:
 * watchdog, session, reader, interfaces, and finally the disable request with re-selection of the
 * usbmux configuration.
 */
#include "screencapture/session_libusb1.h"

#include <libusb.h>

#include <thread>

#include "screencapture/mux_handshake.h"
#include "screencapture/packet/host_packets.h"
#include "screencapture/qt_config.h"
#include "screencapture/switches.h"
#include "screencapture/usb_in_reader.h"
#include "util/format.h"
#include "xlog/xlog.h"

namespace screencapture {
namespace {

// Only the first 30 packets are logged with their leading bytes.
constexpr int kLoggedPackets = 30;
// PINGs go out only while the device has delivered at most six packets.
constexpr int64_t kPingUpToPackets = 6;
constexpr int kMaxPings = 6;

// Reads four bytes in reverse order as text; callers only pass it bodies that have at least four
// bytes from p.
std::string Reversed(const uint8_t* p) {
  return std::string{static_cast<char>(p[3]), static_cast<char>(p[2]), static_cast<char>(p[1]),
                     static_cast<char>(p[0])};
}

const UsbConfigInfo* FindConfig(const UsbDeviceInfo& info, int value) {
  for (const auto& c : info.configs)
    if (c.value == value) return &c;
  return nullptr;
}

std::string ConfigText(const UsbConfigInfo& c) {
  return fmt::format("config #{} with {} interfaces", c.value, c.interfaces.size());
}

std::string EndpointText(const UsbEndpointInfo& e) {
  return fmt::format("ep #{} {} bulk", e.address & 0x0F, e.IsIn() ? "IN" : "OUT");
}

// Standard CLEAR_FEATURE ENDPOINT_HALT (endpoint recipient, request 1, feature 0), sent to the IN
// endpoint first, then OUT. The first failure stops the loop and is returned.
util::Error clearFeature(const UsbDeviceHandle& h, uint8_t inAddress, uint8_t outAddress,
                         std::chrono::milliseconds timeout) {
  for (uint8_t ep : {inAddress, outAddress}) {
    auto [rc, err] = h.Control(0x02, 0x01, 0, ep, timeout);
    xlog::Debugf("Clear Feature RC: {}", rc);
    if (err) return util::Wrapf(err, "clear feature failed: {}", err);
  }
  return {};
}

// The claimed screen-capture interface, released when the capture leaves by any path.
struct ClaimedInterface {
  // A reference, so the handle must outlive this object; in StartReading it is declared after the
  // handle.
  const UsbDeviceHandle& h;
  int number;
  bool held = true;
  ~ClaimedInterface() { Release(); }
  // The flag makes Release idempotent, so the destructor does nothing after the explicit release
  // during teardown.
  void Release() {
    if (held) libusb_release_interface(h.get(), number);
    held = false;
  }
};

}  // namespace

void UsbAdapter::WriteDataToUsb(std::span<const uint8_t> frame) {
  // handle_ is null outside a running capture, so writes then are only logged.
  libusb_device_handle* h = handle_;
  if (!h) {
    xlog::Error("failed sending to usb", util::Error("no open device"));
    return;
  }
  int n = 0;
  // The const_cast is needed because libusb's transfer call takes a non-const buffer; for an OUT
  // transfer the buffer is only read.
  int rc = libusb_bulk_transfer(h, outEndpoint_, const_cast<uint8_t*>(frame.data()), static_cast<int>(frame.size()),
                                &n, static_cast<unsigned>(t_.writeTimeout.count()));
  if (rc != 0) xlog::Error("failed sending to usb", LibusbError(rc));
}

void UsbAdapter::readLoop(UsbInReader& reader, UsbDataReceiver& receiver, StopChannel& stop) {
  // A full stop channel already ends the capture: the reader never waits for room.
  auto endCapture = [&] { stop.TrySend(StopSignal{}); };
  for (;;) {
    uint8_t lenBuf[4];
    auto [got, err] = reader.ReadFull(lenBuf);
    if (err) {
      // Read errors after stopping_ is set come from reader->Close and end the loop quietly.
      if (stopping_) return;
      xlog::Errorf("Failed reading 4bytes length with err:{} only received: {}", err, got);
      return endCapture();
    }
    // The little-endian prefix counts itself, so a prefix of 24 means 20 body bytes follow.
    uint32_t length = lenBuf[0] | lenBuf[1] << 8 | lenBuf[2] << 16 | static_cast<uint32_t>(lenBuf[3]) << 24;
    // Below 4 the length cannot cover its own prefix; above kMaxPacketLength no buffer is
    // allocated and the capture ends.
    if (length < 4 || length > kMaxPacketLength) {
      xlog::Errorf("Invalid packet length {}: expected 4 to {}", length, kMaxPacketLength);
      return endCapture();
    }
    size_t bodyLen = length - 4;
    std::vector<uint8_t> body(bodyLen);
    auto [bodyGot, bodyErr] = reader.ReadFull(body);
    if (bodyErr) {
      if (stopping_) return;
      xlog::Errorf("Failed reading payload with err:{} only received: {}/{} bytes", bodyErr, bodyGot, bodyLen);
      return endCapture();
    }
    // packetCount_ is also polled by the watchdog to tell whether the device has spoken.
    int64_t count = ++packetCount_;
    if (count <= kLoggedPackets && bodyLen >= 4) {
      // Bytes 0 to 3 are always shown reversed; bytes 12 to 15 are added only for bodies of 16
      // bytes or more.
      std::string sub = bodyLen >= 16 ? " sub=" + util::Quote(Reversed(body.data() + 12)) : "";
      xlog::Infof("<- packet #{}: {} len={}{}", count, util::Quote(Reversed(body.data())), length, sub);
    }
    receiver.ReceiveData(util::Bytes(std::move(body)));
  }
}

// Wakes every pingInterval, or as soon as wdStop is closed. A tick with new packets just records
// the count. A quiet tick sends a PING while the total is at most six, up to six PINGs in all. For
// example, after 3 packets and then silence, the next six quiet ticks send PING #1 to #6 and later
// ticks send nothing.
void UsbAdapter::pingWatchdog(util::Channel<StopSignal>& wdStop) {
  int64_t previous = 0;
  int pings = 0;
  for (;;) {
    wdStop.ReceiveFor(t_.pingInterval);
    if (wdStop.Closed()) return;
    int64_t count = packetCount_;
    if (count != previous) {
      previous = count;
    } else if (count <= kPingUpToPackets && pings < kMaxPings) {
      pings++;
      xlog::Warnf("device silent ({} packets so far), sending PING #{}", count, pings);
      WriteDataToUsb(packet::NewPingPacketAsBytes());
    }
    pingTicks_++;
  }
}

util::Error UsbAdapter::StartReading(const IosDevice& device, UsbDataReceiver& receiver, StopChannel& stop) {
  // Declared in this order, so the handle closes before the context on every way out.
  auto [ctx, ctxErr] = createContext();
  if (ctxErr) return ctxErr;
  auto [h, openErr] = OpenDevice(ctx, device, t_.discovery);
  if (openErr) return openErr;

  // A device with QTConfigIndex -1 has no screen-capture configuration to select, so it fails here
  // after being opened.
  if (device.QTConfigIndex == -1) return util::Error("device not activated for screen mirroring");
  xlog::Debugf("Config is active: {}, QT config is: {}", h.ActiveConfiguration().value, device.QTConfigIndex);
  const UsbConfigInfo* config = FindConfig(h.Info(), device.QTConfigIndex);
  // Fails if the configuration is missing from the descriptor or if selecting it returns an error.
  if (!config || h.SelectConfiguration(device.QTConfigIndex)) return util::Error("Could not retrieve config");
  xlog::Debugf("QT Config is active: {}", ConfigText(*config));

  std::unique_ptr<MuxInterface> muxInterface;
  // Done before the QuickTime interface is claimed; the result is kept so it can be released
  // during teardown.
  if (MuxHandshake) muxInterface = muxHandshake(h, *config, t_.muxTimeout, t_.readPollTimeout);

  xlog::Debugf("Looking for quicktime interface..");
  int number = findInterfaceForSubclass(*config, kQuickTimeSubclass);
  if (number == -1) return util::Errorf("did not find interface {}", ConfigText(*config));
  xlog::Debugf("Found Quicktimeinterface: {}", number);
  const UsbInterfaceInfo* itf = nullptr;
  for (const auto& i : config->interfaces)
    if (i.number == number) itf = &i;
  if (auto err = claimWithAltZero(h, *itf)) {
    xlog::Debugf("could not get Quicktime Interface");
    return err;
  }
  // From here on, every return releases the interface through the destructor.
  ClaimedInterface qtInterface{h, number};
  xlog::Debugf("Got QT iface:{}", number);

  auto in = findBulkEndpoint(itf->alts.at(0), true);
  auto out = findBulkEndpoint(itf->alts.at(0), false);
  if (!in || !out) return util::Error("Inbound Bulkendpoint not found");
  if (ClearHaltOnStart) {
    if (auto err = clearFeature(h, in->address, out->address, t_.discovery.controlTimeout)) return err;
  }
  xlog::Debugf("Inbound Bulk: {}", EndpointText(*in));
  xlog::Debugf("Outbound Bulk: {}", EndpointText(*out));
  // Set before the threads start, so the watchdog's PINGs go to this endpoint.
  outEndpoint_ = out->address;

  // The watchdog only checks whether this channel has been closed.
  util::Channel<StopSignal> wdStop(1);
  // Reset so a reused adapter starts counting packets and PINGs from zero.
  packetCount_ = 0;
  pingTicks_ = 0;
  stopping_ = false;

  std::unique_ptr<UsbInReader> reader;
  // ParallelReads above 1 selects the streaming reader with that many transfers in flight. Values
  // of 1 or less use the synchronous reader and are logged as one transfer.
  int transfers = std::max(1, ParallelReads);
  if (ParallelReads > 1) {
    auto [stream, err] = newStreamReader(ctx.get(), h.get(), in->address, ReadSize, ParallelReads);
    if (err) {
      xlog::Error("couldnt create stream", err);
      return err;
    }
    reader = std::move(stream);
  } else {
    reader = newSyncReader(h.get(), in->address, ReadSize, {t_.readPollTimeout, t_.readRetryPause});
  }
  xlog::Infof("USB reads: {} x {} bytes", transfers, ReadSize);
  xlog::Debugf("Endpoint claimed");
  xlog::Infof("Device '{}' USB connection ready, waiting for ping..", device.SerialNumber);

  // Published before the threads start, and cleared only after the reader thread has joined.
  handle_ = h.get();
  // Both lambdas capture locals by reference; both threads are joined before any return, so every
  // local outlives them.
  std::thread readerThread([&] { readLoop(*reader, receiver, stop); });
  std::thread watchdog([&] { pingWatchdog(wdStop); });

  // Blocks until a stop message arrives, either from the caller or from readLoop's endCapture.
  stop.Receive();
  // The watchdog is stopped first, so no PING goes out during the orderly close.
  wdStop.Close();
  watchdog.join();
  // The reader keeps delivering the device's answers during the orderly stop.
  receiver.CloseSession();

  xlog::Infof("Closing usb stream");
  // Set before reader->Close, so the read errors it causes end readLoop instead of sending another
  // stop.
  stopping_ = true;
  reader->Close();
  readerThread.join();
  reader.reset();
  // Cleared after the reader is gone; any later write is only logged.
  handle_ = nullptr;

  xlog::Infof("Closing usb interface");
  // The QuickTime interface is released before the mux one, the reverse of the order they were
  // taken in.
  qtInterface.Release();
  if (muxInterface) muxInterface->Release();
  muxInterface.reset();

  // Errors here and in the re-selection are only logged; the capture still ends without error.
  auto [rc, reqErr] = sendQTDisableConfigControlRequest(h, t_.discovery);
  if (reqErr) xlog::Warnf("Failed sending control transfer for disabling hidden QT config:{}", reqErr);
  xlog::Debugf("Resetting device config");
  if (auto err = h.SelectConfiguration(device.UsbMuxConfigIndex)) xlog::Warnf("{}", err);
  return {};
}

}  // namespace screencapture
