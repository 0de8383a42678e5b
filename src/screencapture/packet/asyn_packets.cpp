/*
 * Turns ASYN packet bodies into typed packets: each parser checks the header through
 * ParseAsynHeader and then decodes its own payload. Each returns the packet together with an
 * error, and ClockRef is filled in even when the error is set, so callers can still log which
 * clock a bad packet named. The String methods give short log text.
 */
#include "screencapture/packet/asyn_packets.h"

#include <fmt/format.h>

#include "screencapture/common/byte_order.h"
#include "screencapture/packet/header.h"
#include "util/format.h"

namespace screencapture::packet {
using namespace common;

util::Result<AsynCmSampleBufPacket> NewAsynCmSampleBufPacketFromBytes(const util::Bytes& body) {
  // The type is taken from the body itself, so the header's type check always passes. A body under
  // 16 bytes gives type 0, and the header parser then reports it as too short.
  const uint32_t type = body.size() >= kHeaderLength ? ReadU32(body.data() + 12) : 0;
  Header h = ParseAsynHeader(body, type);
  AsynCmSampleBufPacket p;
  p.ClockRef = h.ClockRef;
  if (h.err) return {std::move(p), h.err};
  // Only FEED chooses the video decoder; EAT! and every other type are decoded as audio.
  auto sbuf = type == FEED ? coremedia::NewCMSampleBufferFromBytesVideo(h.payload)
                           : coremedia::NewCMSampleBufferFromBytesAudio(h.payload);
  // The decoded buffer is kept even when sbuf.err is set.
  p.CMSampleBuf = std::move(sbuf.value);
  return {std::move(p), sbuf.err};
}

util::Result<AsynRelsPacket> NewAsynRelsPacketFromBytes(const util::Bytes& body) {
  Header h = ParseAsynHeader(body, RELS);
  return {AsynRelsPacket{h.ClockRef}, h.err};
}

util::Result<AsynSprpPacket> NewAsynSprpPacketFromBytes(const util::Bytes& body) {
  Header h = ParseAsynHeader(body, SPRP);
  AsynSprpPacket p;
  p.ClockRef = h.ClockRef;
  if (h.err) return {std::move(p), h.err};
  auto entry = coremedia::ParseKeyValueEntry(h.payload);
  p.Property.Key = std::move(entry.key);
  p.Property.Value = std::move(entry.value);
  return {std::move(p), entry.err};
}

util::Result<AsynSratPacket> NewAsynSratPacketFromBytes(const util::Bytes& body) {
  Header h = ParseAsynHeader(body, SRAT);
  AsynSratPacket p;
  p.ClockRef = h.ClockRef;
  if (h.err) return {p, h.err};
  // Rate1 and Rate2 occupy bytes 0 to 7, so a payload shorter than that fails before any read.
  // Whatever follows byte 8 goes to the CMTime parser, which judges its length.
  if (h.payload.size() < 8) return {p, tooShort("SRAT", h.payload.size(), 8)};
  p.Rate1 = ReadF32(h.payload.data());
  p.Rate2 = ReadF32(h.payload.data() + 4);
  auto time = coremedia::NewCMTimeFromBytes(h.payload.span().subspan(8));
  p.Time = time.value;
  return {p, time.err};
}

util::Result<AsynTbasPacket> NewAsynTbasPacketFromBytes(const util::Bytes& body) {
  Header h = ParseAsynHeader(body, TBAS);
  // UnknownRef stays 0 on every error path.
  AsynTbasPacket p{h.ClockRef, 0};
  if (h.err) return {p, h.err};
  if (h.payload.size() < 8) return {p, tooShort("TBAS", h.payload.size(), 8)};
  p.UnknownRef = ReadU64(h.payload.data());
  return {p, {}};
}

util::Result<AsynTjmpPacket> NewAsynTjmpPacketFromBytes(const util::Bytes& body) {
  Header h = ParseAsynHeader(body, TJMP);
  // The payload is kept raw and never decoded.
  return {AsynTjmpPacket{h.ClockRef, h.payload}, h.err};
}

std::string AsynCmSampleBufPacket::String() const {
  return fmt::format("ASYN_SBUF{{ClockRef:{:x}, sBuf:{}}}", ClockRef, CMSampleBuf.String());
}
std::string AsynRelsPacket::String() const { return fmt::format("ASYN_RELS{{ClockRef:{:x}}}", ClockRef); }
std::string AsynSprpPacket::String() const {
  return fmt::format("ASYN_SPRP{{ClockRef:{:x}, Property:{{{}:{}}}}}", ClockRef, Property.Key,
                     Property.Value.String());
}
std::string AsynSratPacket::String() const {
  return fmt::format("ASYN_SRAT{{ClockRef:{:x}, Rate1:{:.6f}, Rate2:{:.6f}, Time:{}}}", ClockRef, Rate1, Rate2,
                     Time.String());
}
std::string AsynTbasPacket::String() const {
  return fmt::format("ASYN_TBAS{{ClockRef:{:x}, UnknownRef:{:x}}}", ClockRef, UnknownRef);
}
// The data comes from the device: its dump is capped so the log stays bounded.
std::string AsynTjmpPacket::String() const {
  return fmt::format("ASYN_TJMP{{ClockRef:{:x}, UnknownData:{}}}", ClockRef, util::HexCapped(UnknownData));
}

}  // namespace screencapture::packet
