/*
 * Parses the SYNC requests sent by the device into records and builds the host's reply frames.
 * Each parser calls ParseSyncHeader for its type, copies ClockRef and CorrelationID, then reads
 * the payload that type carries. On an error the record still holds every field read up to that
 * point. Every reply starts from replyFrame: total length, reply magic, the request's
 * CorrelationID and a zero word, followed by a type-specific payload at offset 20. The String
 * methods format the records for logs, with ids in hex.
 */
#include "screencapture/packet/sync_packets.h"

#include <fmt/format.h>

#include "screencapture/common/byte_order.h"
#include "screencapture/packet/header.h"

namespace screencapture::packet {
using namespace common;

namespace {

constexpr size_t kReplyHeaderLength = 20;

// A reply frame with room for `payloadLength` bytes after the header.
Frame replyFrame(uint64_t correlationID, size_t payloadLength) {
  // The 20-byte header is length (4), magic (4), correlation ID (8) and a zero word (4). For
  // example, an 8-byte payload gives a length field of 28.
  Frame f(kReplyHeaderLength + payloadLength);
  WriteU32(f.data(), static_cast<uint32_t>(f.size()));
  WriteU32(f.data() + 4, ReplyPacketMagic);
  WriteU64(f.data() + 8, correlationID);
  WriteU32(f.data() + 16, 0);
  return f;
}

// Used for types that have nothing past the header. The record is filled even when the header
// failed, and h.err is passed through unchanged.
template <typename Packet>
util::Result<Packet> parseSimple(const util::Bytes& body, uint32_t type) {
  Header h = ParseSyncHeader(body, type);
  Packet p;
  p.ClockRef = h.ClockRef;
  p.CorrelationID = h.CorrelationID;
  return {p, h.err};
}


}  // namespace

// The host's eight-byte clock reference comes right after the header, making a 28-byte frame.
Frame clockRefReply(uint64_t correlationID, uint64_t clockRef) {
  Frame f = replyFrame(correlationID, 8);
  WriteU64(f.data() + 20, clockRef);
  return f;
}

coremedia::StringKeyDict createResponseDict() {
  coremedia::StringKeyDict d;
  d.Entries.push_back({"Error", common::NewNSNumberInt32(0)});
  return d;
}

// The header's ClockRef slot must hold 1 here. The device's own clock reference is in the first
// eight payload bytes, and DeviceClockRef stays 0 on every error return.
util::Result<SyncCwpaPacket> NewSyncCwpaPacketFromBytes(const util::Bytes& body) {
  Header h = ParseSyncHeader(body, CWPA);
  SyncCwpaPacket p{h.ClockRef, h.CorrelationID, 0};
  if (h.err) return {p, h.err};
  if (p.ClockRef != 1) {
    return {p, util::Errorf("CWPA packet should have empty CFTypeID for ClockRef but has:{:x}", p.ClockRef)};
  }
  // Checked before ReadU64, so a short payload is never read past its end.
  if (h.payload.size() < 8) return {p, tooShort("CWPA", h.payload.size(), 8)};
  p.DeviceClockRef = ReadU64(h.payload.data());
  return {p, {}};
}

// Runs the same checks as CWPA. Everything after the eight-byte clock reference is then parsed as
// a string-keyed dictionary. That parse's error is returned together with the record, and Payload
// holds whatever the parse produced.
util::Result<SyncCvrpPacket> NewSyncCvrpPacketFromBytes(const util::Bytes& body) {
  Header h = ParseSyncHeader(body, CVRP);
  SyncCvrpPacket p;
  p.ClockRef = h.ClockRef;
  p.CorrelationID = h.CorrelationID;
  if (h.err) return {std::move(p), h.err};
  if (p.ClockRef != 1) {
    return {std::move(p),
            util::Errorf("CVRP packet should have empty CFTypeID for ClockRef but has:{:x}", p.ClockRef)};
  }
  if (h.payload.size() < 8) return {std::move(p), tooShort("CVRP", h.payload.size(), 8)};
  p.DeviceClockRef = ReadU64(h.payload.data());
  auto dict = coremedia::NewStringDictFromBytes(h.payload.Slice(8));
  p.Payload = std::move(dict.value);
  return {std::move(p), dict.err};
}

// The whole payload is the audio stream description. If parsing fails, the error is wrapped and
// the record keeps a default description.
util::Result<SyncAfmtPacket> NewSyncAfmtPacketFromBytes(const util::Bytes& body) {
  Header h = ParseSyncHeader(body, AFMT);
  SyncAfmtPacket p;
  p.ClockRef = h.ClockRef;
  p.CorrelationID = h.CorrelationID;
  if (h.err) return {p, h.err};
  auto asbd = coremedia::NewAudioStreamBasicDescriptionFromBytes(h.payload);
  if (asbd.err) {
    return {p, util::Errorf("Error parsing AudioStreamBasicDescription data in asyn afmt: {}, ", asbd.err)};
  }
  p.AudioStreamBasicDescription = asbd.value;
  return {p, {}};
}

util::Result<SyncClokPacket> NewSyncClokPacketFromBytes(const util::Bytes& body) {
  return parseSimple<SyncClokPacket>(body, CLOK);
}
util::Result<SyncTimePacket> NewSyncTimePacketFromBytes(const util::Bytes& body) {
  return parseSimple<SyncTimePacket>(body, TIME);
}
util::Result<SyncSkewPacket> NewSyncSkewPacketFromBytes(const util::Bytes& body) {
  return parseSimple<SyncSkewPacket>(body, SKEW);
}
util::Result<SyncStopPacket> NewSyncStopPacketFromBytes(const util::Bytes& body) {
  return parseSimple<SyncStopPacket>(body, STOP);
}

util::Result<SyncOgPacket> NewSyncOgPacketFromBytes(const util::Bytes& body) {
  Header h = ParseSyncHeader(body, OG);
  SyncOgPacket p{h.ClockRef, h.CorrelationID, 0};
  if (h.err) return {p, h.err};
  // Requires at least four payload bytes; only those four are read into Unknown.
  if (h.payload.size() < 4) return {p, tooShort("OG", h.payload.size(), 4)};
  p.Unknown = ReadU32(h.payload.data());
  return {p, {}};
}

Frame SyncCwpaPacket::NewReply(uint64_t clockRef) const { return clockRefReply(CorrelationID, clockRef); }
Frame SyncCvrpPacket::NewReply(uint64_t clockRef) const { return clockRefReply(CorrelationID, clockRef); }
Frame SyncClokPacket::NewReply(uint64_t clockRef) const { return clockRefReply(CorrelationID, clockRef); }

// The rate is written as an eight-byte float at offset 20, giving a 28-byte frame.
Frame SyncSkewPacket::NewReply(double rate) const {
  Frame f = replyFrame(CorrelationID, 8);
  WriteF64(f.data() + 20, rate);
  return f;
}

// Serialize writes into the slice after the header. The frame is returned even when Serialize
// reports an error, with that error alongside it.
util::Result<Frame> SyncTimePacket::NewReply(const coremedia::CMTime& time) const {
  Frame f = replyFrame(CorrelationID, coremedia::kCMTimeLengthInBytes);
  util::Error err = time.Serialize(std::span<uint8_t>(f).subspan(20));
  return {std::move(f), err};
}

Frame SyncAfmtPacket::NewReply() const {
  // Serialized before framing so the frame is sized to fit the dictionary exactly.
  std::vector<uint8_t> dict = coremedia::SerializeStringKeyDict(createResponseDict());
  Frame f = replyFrame(CorrelationID, dict.size());
  std::copy(dict.begin(), dict.end(), f.begin() + 20);
  return f;
}

// OG and STOP are both answered with four zero bytes after the header, a 24-byte frame.
Frame SyncOgPacket::NewReply() const { return replyFrame(CorrelationID, 4); }
Frame SyncStopPacket::NewReply() const { return replyFrame(CorrelationID, 4); }

std::string SyncCwpaPacket::String() const {
  return fmt::format("SYNC_CWPA{{ClockRef:{:x}, CorrelationID:{:x}, DeviceClockRef:{:x}}}", ClockRef, CorrelationID,
                     DeviceClockRef);
}
std::string SyncCvrpPacket::String() const {
  return fmt::format("SYNC_CVRP{{ClockRef:{:x}, CorrelationID:{:x}, DeviceClockRef:{:x}, Payload:{}}}", ClockRef,
                     CorrelationID, DeviceClockRef, Payload.String());
}
std::string SyncAfmtPacket::String() const {
  return fmt::format("SYNC_AFMT{{ClockRef:{:x}, CorrelationID:{:x}, AudioStreamBasicDescription:{}}}", ClockRef,
                     CorrelationID, AudioStreamBasicDescription.String());
}
std::string SyncClokPacket::String() const {
  return fmt::format("SYNC_CLOK{{ClockRef:{:x}, CorrelationID:{:x}}}", ClockRef, CorrelationID);
}
std::string SyncTimePacket::String() const {
  return fmt::format("SYNC_TIME{{ClockRef:{:x}, CorrelationID:{:x}}}", ClockRef, CorrelationID);
}
std::string SyncSkewPacket::String() const {
  return fmt::format("SYNC_SKEW{{ClockRef:{:x}, CorrelationID:{:x}}}", ClockRef, CorrelationID);
}
std::string SyncStopPacket::String() const {
  return fmt::format("SYNC_STOP{{ClockRef:{:x}, CorrelationID:{:x}}}", ClockRef, CorrelationID);
}
// Unknown prints in decimal, while the other fields print in hex.
std::string SyncOgPacket::String() const {
  return fmt::format("SYNC_OG{{ClockRef:{:x}, CorrelationID:{:x}, Unknown:{}}}", ClockRef, CorrelationID, Unknown);
}

}  // namespace screencapture::packet
