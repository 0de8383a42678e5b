/*
 * Runs the usbmux handshake over libusb bulk transfers: claim the usbmux interface at alternate
 * setting 0, find its bulk IN and OUT endpoints, write the version request, read one reply, write
 * the setup packet, then start a thread that keeps reading the IN endpoint. Once the claim has
 * succeeded, muxHandshake returns a MuxInterface on every path, whether or not the exchange
 * completed, so the claim is always handed to the caller, and MuxInterface::Release joins the
 * drain thread before releasing the interface.
 */
#include "screencapture/mux_handshake.h"

#include <libusb.h>

#include <optional>

#include "util/format.h"
#include "xlog/xlog.h"

namespace screencapture {
namespace {

void PutBE32(std::vector<uint8_t>& v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}

// Returns the byte count even on error, since a transfer can move some bytes before it fails. The
// timeout is clamped to at least 1 ms because libusb treats 0 as "wait forever", so an already
// expired deadline would otherwise turn into an unbounded wait.
util::Result<int> Bulk(const UsbDeviceHandle& h, uint8_t ep, uint8_t* data, int len, std::chrono::milliseconds timeout) {
  int n = 0;
  int rc = libusb_bulk_transfer(h.get(), ep, data, len, &n, static_cast<unsigned>(std::max<long>(1, timeout.count())));
  if (rc != 0) return {n, LibusbError(rc)};
  return {n, {}};
}

std::chrono::milliseconds Left(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

}  // namespace

// Five big-endian 32-bit words, 20 bytes in all.
std::vector<uint8_t> muxVersionRequest() {
  std::vector<uint8_t> v;
  for (uint32_t x : {0u, 20u, 2u, 0u, 0u}) PutBE32(v, x);
  return v;
}

// Three big-endian words followed by five raw bytes, 17 bytes in all.
std::vector<uint8_t> muxSetupPacket() {
  std::vector<uint8_t> v;
  PutBE32(v, 2);
  PutBE32(v, 17);
  PutBE32(v, 0xFEEDFACE);
  v.insert(v.end(), {0, 0, 0xFF, 0xFF, 0x07});
  return v;
}

util::Error claimWithAltZero(const UsbDeviceHandle& h, const UsbInterfaceInfo& itf) {
  int rc = libusb_claim_interface(h.get(), itf.number);
  if (rc != 0) return LibusbError(rc);
  // With a single alternate setting, setting 0 is already the one in use, so no request is sent.
  if (itf.alts.size() > 1) {
    rc = libusb_set_interface_alt_setting(h.get(), itf.number, 0);
    if (rc != 0) {
      // Undoes the claim so that a failed call leaves nothing claimed for the caller to release.
      libusb_release_interface(h.get(), itf.number);
      return LibusbError(rc);
    }
  }
  return {};
}

std::optional<UsbEndpointInfo> findBulkEndpoint(const UsbAltSettingInfo& alt, bool in) {
  // Returns a copy of the first endpoint that matches, in descriptor order.
  for (const UsbEndpointInfo& e : alt.endpoints)
    if (e.IsBulk() && e.IsIn() == in) return e;
  return std::nullopt;
}

void MuxInterface::StartDrain(uint8_t inEndpoint, std::chrono::milliseconds pollTimeout) {
  // The thread captures this, so it must not outlive the MuxInterface; Release joins it before the
  // object goes away.
  drain_ = std::thread([this, inEndpoint, pollTimeout] {
    std::vector<uint8_t> buf(16384);
    while (!stop_) {
      int n = 0;
      int rc = libusb_bulk_transfer(h_.get(), inEndpoint, buf.data(), static_cast<int>(buf.size()), &n,
                                    static_cast<unsigned>(pollTimeout.count()));
      if (n > 0) {
        // Only the first 32 bytes are shown; everything that is read is logged and then discarded.
        auto shown = std::span<const uint8_t>(buf.data(), std::min<size_t>(static_cast<size_t>(n), 32));
        xlog::Infof("mux: <- {} bytes {}", n, util::Hex(shown));
      }
      // The read's own time-out only gives the stop a chance to be seen.
      if (rc != 0 && rc != LIBUSB_ERROR_TIMEOUT) {
        xlog::Debugf("mux: read ended: {}", LibusbError(rc));
        return;
      }
    }
  });
}

void MuxInterface::Release() {
  // Makes the destructor's call a no-op after an explicit Release.
  if (released_) return;
  released_ = true;
  stop_ = true;
  // Joining before releasing means the drain never reads from an interface that has been released;
  // the join can take up to one pollTimeout.
  if (drain_.joinable()) drain_.join();
  libusb_release_interface(h_.get(), number_);
}

std::unique_ptr<MuxInterface> muxHandshake(const UsbDeviceHandle& h, const UsbConfigInfo& config,
                                           std::chrono::milliseconds timeout, std::chrono::milliseconds pollTimeout) {
  int number = findInterfaceForSubclass(config, kUsbMuxSubclass);
  if (number == -1) {
    xlog::Warnf("mux: no usbmux interface in this config");
    return nullptr;
  }
  const UsbInterfaceInfo* itf = nullptr;
  for (const auto& i : config.interfaces)
    if (i.number == number) itf = &i;
  if (auto err = claimWithAltZero(h, *itf)) {
    xlog::Warnf("mux: claim failed: {}", err);
    return nullptr;
  }
  auto mux = std::make_unique<MuxInterface>(h, number);
  auto in = findBulkEndpoint(itf->alts.at(0), true);
  auto out = findBulkEndpoint(itf->alts.at(0), false);
  if (!in || !out) {
    xlog::Warnf("mux: endpoints not found");
    // From here on a failure still returns mux, because the interface is claimed and must be
    // released through it.
    return mux;
  }
  // A single deadline covers both writes, so the setup write gets only the time the version
  // exchange left over.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  xlog::Infof("mux: sending version request");
  auto version = muxVersionRequest();
  if (auto [n, err] = Bulk(h, out->address, version.data(), static_cast<int>(version.size()), Left(deadline)); err) {
    xlog::Warnf("mux: version write: {}", err);
    return mux;
  }
  std::vector<uint8_t> reply(16384);
  // The read waits for the full timeout and does not use the deadline.
  auto [got, readErr] = Bulk(h, in->address, reply.data(), static_cast<int>(reply.size()), timeout);
  if (readErr) {
    xlog::Warnf("mux: version read: {}", readErr);
    return mux;
  }
  xlog::Infof("mux: version reply {}", util::HexCapped(std::span<const uint8_t>(reply.data(), static_cast<size_t>(got))));
  auto setup = muxSetupPacket();
  if (auto [n, err] = Bulk(h, out->address, setup.data(), static_cast<int>(setup.size()), Left(deadline)); err) {
    xlog::Warnf("mux: setup write: {}", err);
    return mux;
  }
  xlog::Infof("mux: setup sent, draining in background");
  mux->StartDrain(in->address, pollTimeout);
  return mux;
}

}  // namespace screencapture
