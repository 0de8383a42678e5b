// The SYNC requests: each is answered with the reply the device waits for.
#include <cmath>

#include "screencapture/common/byte_order.h"
#include "screencapture/coremedia/skew.h"
#include "screencapture/message_processor.h"
#include "screencapture/packet/header.h"
#include "screencapture/packet/host_packets.h"
#include "screencapture/packet/sync_packets.h"
#include "util/format.h"
#include "xlog/xlog.h"

namespace screencapture {

void MessageProcessor::handleSync(const util::Bytes& body) {
  // The check keeps the type read at offset 12 within the body. The type sits there in both header
  // layouts, so the full SYNC header need not be parsed just to dispatch.
  if (body.size() < packet::kHeaderLength) {
    xlog::Errorf("sync packet too short to hold its type: {} bytes", body.size());
    return;
  }
  switch (common::ReadU32(body.data() + 12)) {
    case packet::CWPA: return handleCwpa(body);
    case packet::CVRP: return handleCvrp(body);
    case packet::CLOK: return handleClok(body);
    case packet::TIME: return handleTime(body);
    case packet::AFMT: return handleAfmt(body);
    case packet::SKEW: return handleSkew(body);
    case packet::OG: return handleOg(body);
    case packet::STOP: return handleStop(body);
    default:
      xlog::Warnf("received unknown sync packet type: {}", util::HexCapped(body));
      // An unrecognised request ends the capture instead of being skipped.
      stop();
  }
}

void MessageProcessor::handleCwpa(const util::Bytes& body) {
  auto p = packet::NewSyncCwpaPacketFromBytes(body);
  // A CWPA that fails to parse gets no reply, and no HPD1 or HPA1 is sent.
  if (p.err) return xlog::Error("failed parsing cwpa packet", p.err);
  const packet::SyncCwpaPacket& cwpa = p.value;
  xlog::Debugf("Rcv:{}", cwpa.String());
  // The host audio clock is announced as the device's reference plus 1000, with unsigned
  // wrap-around. A device reference of 0x10 gives 0x3F8.
  const uint64_t clockRef = cwpa.DeviceClockRef + kCwpaClockRefOffset;
  localAudioClock = clockBuilder(clockRef);
  // The raw device reference, without the offset, is stored for the close-down thread.
  deviceAudioClockRef.store(cwpa.DeviceClockRef);
  if (!audioOnly) {
    const std::vector<uint8_t> hpd1 = packet::NewAsynHpd1Packet(packet::CreateHpd1DeviceInfoDict());
    // Unless audioOnly, HPD1 is sent twice before the reply, and HPA1 always follows it, carrying
    // the device's own clock reference.
    for (int i = 0; i < 2; i++) {
      xlog::Debug("Sending ASYN HPD1");
      write(hpd1);
    }
  }
  xlog::Debugf("Send CWPA-RPLY {{correlation:{:x}, clockRef:{:x}}}", cwpa.CorrelationID, clockRef);
  write(cwpa.NewReply(clockRef));
  const std::vector<uint8_t> hpa1 = packet::NewAsynHpa1Packet(packet::CreateHpa1DeviceInfoDict(), cwpa.DeviceClockRef);
  xlog::Debug("Sending ASYN HPA1");
  write(hpa1);
}

void MessageProcessor::handleCvrp(const util::Bytes& body) {
  auto p = packet::NewSyncCvrpPacketFromBytes(body);
  if (p.err) return xlog::Error("Error parsing CVRP packet", p.err);
  const packet::SyncCvrpPacket& cvrp = p.value;
  xlog::Debugf("Rcv:{}", cvrp.String());
  needClockRef = cvrp.DeviceClockRef;
  // The NEED bytes are built once from the device's reference and kept in needMessage. The first
  // NEED goes out before the CVRP reply.
  needMessage = packet::AsynNeedPacketBytes(needClockRef);
  xlog::Debugf("Send NEED {:x}", needClockRef);
  write(needMessage);
  // The reply names device reference plus 0x1000AF, a value for which no clock is built.
  const uint64_t clockRef = cvrp.DeviceClockRef + kCvrpClockRefOffset;
  xlog::Debugf("Send CVRP-RPLY {{correlation:{:x}, clockRef:{:x}}}", cvrp.CorrelationID, clockRef);
  write(cvrp.NewReply(clockRef));
}

// From here on a parse error is logged and the reply is still sent, built
// from what the parser returned.

void MessageProcessor::handleClok(const util::Bytes& body) {
  auto p = packet::NewSyncClokPacketFromBytes(body);
  if (p.err) xlog::Error("Failed parsing Clok Packet", p.err);
  const uint64_t clockRef = p.value.ClockRef + kClokClockRefOffset;
  xlog::Debugf("Rcv:{}", p.value.String());
  // Replaces the clock that handleTime reads, so TIME answers come from the clock built by the
  // latest CLOK.
  clock = clockBuilder(clockRef);
  xlog::Debugf("Send CLOK-RPLY {{correlation:{:x}, clockRef:{:x}}}", p.value.CorrelationID, clockRef);
  write(p.value.NewReply(clockRef));
}

void MessageProcessor::handleTime(const util::Bytes& body) {
  auto p = packet::NewSyncTimePacketFromBytes(body);
  if (p.err) xlog::Error("Error parsing TIME SYNC packet", p.err);
  xlog::Debugf("Rcv:{}", p.value.String());
  // The time is read once, so the reply and the log show the same value.
  const coremedia::CMTime now = clock.GetTime();
  auto reply = p.value.NewReply(now);
  // The error is only logged; reply.value is still sent.
  if (reply.err) xlog::Error("Could not create SYNC TIME REPLY");
  xlog::Debugf("Send TIME-REPLY {{correlation:{:x}, time:{}}}", p.value.CorrelationID, now.String());
  write(reply.value);
}

void MessageProcessor::handleAfmt(const util::Bytes& body) {
  auto p = packet::NewSyncAfmtPacketFromBytes(body);
  if (p.err) xlog::Error("Error parsing SYNC AFMT packet", p.err);
  xlog::Debugf("Rcv:{}", p.value.String());
  const std::vector<uint8_t> reply = p.value.NewReply();
  xlog::Debugf("Send AFMT-REPLY {{correlation:{:x}}}", p.value.CorrelationID);
  write(reply);
}

void MessageProcessor::handleSkew(const util::Bytes& body) {
  auto p = packet::NewSyncSkewPacketFromBytes(body);
  if (p.err) xlog::Error("Error parsing SYNC SKEW packet", p.err);
  // Compares the device audio clock with the local audio clock over the span from the start times
  // to the last EAT! times held in the members.
  const double measured =
      coremedia::CalculateSkew(startTimeDeviceAudioClock, lastEatFrameReceivedDeviceAudioClockTime,
                               startTimeLocalAudioClock, lastEatFrameReceivedLocalAudioClockTime);
  double rate = measured;
  // NaN compares false both ways, so it lands here too.
  if (!(measured >= kMinAudioRate && measured <= kMaxAudioRate)) {
    xlog::Debugf("Rcv:{} Reply:48000 (measured {:.6f} out of range)", p.value.String(), measured);
    rate = kNominalAudioRate;
  } else {
    xlog::Debugf("Rcv:{} Reply:{:.6f}", p.value.String(), measured);
  }
  write(p.value.NewReply(rate));
}

void MessageProcessor::handleOg(const util::Bytes& body) {
  auto p = packet::NewSyncOgPacketFromBytes(body);
  if (p.err) xlog::Error("Error parsing OG packet", p.err);
  xlog::Debugf("Rcv:{}", p.value.String());
  const std::vector<uint8_t> reply = p.value.NewReply();
  xlog::Debugf("Send OG-REPLY {{correlation:{:x}}}", p.value.CorrelationID);
  write(reply);
}

void MessageProcessor::handleStop(const util::Bytes& body) {
  auto p = packet::NewSyncStopPacketFromBytes(body);
  if (p.err) xlog::Error("Error parsing SYNC STOP packet", p.err);
  xlog::Debugf("Rcv:{}", p.value.String());
  // Only replies to the device; it does not call stop() or end the capture itself.
  write(p.value.NewReply());
}

}  // namespace screencapture
