/*
 * Builds the frames the host sends without being asked, plus the two dictionaries those frames
 * carry. Every ASYN frame starts from asynFrame, which writes a 20-byte header of total length,
 * magic, clock reference and type and leaves the payload zeroed. The dictionary packets serialize
 * a StringKeyDict and copy it in after that header. PING has its own 16-byte layout with no type
 * field.
 */
#include "screencapture/packet/host_packets.h"

#include <algorithm>
#include <bit>

#include "screencapture/common/byte_order.h"
#include "screencapture/coremedia/audio_stream_basic_description.h"
#include "screencapture/packet/header.h"

namespace screencapture::packet {
using namespace common;

namespace {

constexpr size_t kAsynHeaderLength = 20;  // length, magic, ClockRef, type

// The length field counts the whole frame, header included: a 30-byte payload gives 50. Payload
// bytes start at zero; callers either send them empty or copy their data in at kAsynHeaderLength.
std::vector<uint8_t> asynFrame(uint32_t type, uint64_t clockRef, size_t payloadLength) {
  std::vector<uint8_t> f(kAsynHeaderLength + payloadLength);
  WriteU32(f.data(), static_cast<uint32_t>(f.size()));
  WriteU32(f.data() + 4, AsynPacketMagic);
  WriteU64(f.data() + 8, clockRef);
  WriteU32(f.data() + 16, type);
  return f;
}

// One ULP above 0.073, as the device expects it.
constexpr double kBufferAheadInterval = std::bit_cast<double>(uint64_t{0x3FB2B020C49BA5E4});

}  // namespace

std::vector<uint8_t> AsynNeedPacketBytes(uint64_t clockRef) { return asynFrame(NEED, clockRef, 0); }
// HPD0 uses clock reference 1, as HPD1 does, instead of taking one from the caller.
std::vector<uint8_t> NewAsynHPD0() { return asynFrame(HPD0, 1, 0); }
std::vector<uint8_t> NewAsynHPA0(uint64_t clockRef) { return asynFrame(HPA0, clockRef, 0); }

// Serializing first lets the frame be sized exactly, with the dictionary directly after the
// 20-byte header.
std::vector<uint8_t> newAsynDictPacket(const coremedia::StringKeyDict& dict, uint32_t type, uint64_t clockRef) {
  std::vector<uint8_t> serialized = coremedia::SerializeStringKeyDict(dict);
  std::vector<uint8_t> f = asynFrame(type, clockRef, serialized.size());
  std::copy(serialized.begin(), serialized.end(), f.begin() + kAsynHeaderLength);
  return f;
}

std::vector<uint8_t> NewAsynHpd1Packet(const coremedia::StringKeyDict& dict) {
  return newAsynDictPacket(dict, HPD1, 1);
}
// HPA1 takes the caller's clock reference, while HPD1 always uses 1.
std::vector<uint8_t> NewAsynHpa1Packet(const coremedia::StringKeyDict& dict, uint64_t clockRef) {
  return newAsynDictPacket(dict, HPA1, clockRef);
}

// Length 16, the ping magic, then a fixed eight-byte constant.
std::vector<uint8_t> NewPingPacketAsBytes() {
  std::vector<uint8_t> f(16);
  WriteU32(f.data(), 16);
  WriteU32(f.data() + 4, PingPacketMagic);
  WriteU64(f.data() + 8, 0x0000000100000000);
  return f;
}

// DisplaySize is a nested dictionary of two Float64 numbers; entries are appended in this order.
coremedia::StringKeyDict CreateHpd1DeviceInfoDict() {
  coremedia::StringKeyDict displaySize;
  displaySize.Entries.push_back({"Width", NewNSNumberFloat64(1920.0)});
  displaySize.Entries.push_back({"Height", NewNSNumberFloat64(1200.0)});
  coremedia::StringKeyDict d;
  d.Entries.push_back({"Velidor", true});
  d.Entries.push_back({"HEVCDecoderSupports444", true});
  d.Entries.push_back({"DisplaySize", std::move(displaySize)});
  return d;
}

coremedia::StringKeyDict CreateHpa1DeviceInfoDict() {
  // The buffer is exactly the serialized ASBD length, so the fixed-extent span can wrap it. It is
  // then moved into the dictionary as raw bytes under "formats".
  std::vector<uint8_t> formats(coremedia::kSerializedAudioStreamBasicDescriptionLength);
  coremedia::DefaultAudioStreamBasicDescription().SerializeAudioStreamBasicDescription(
      std::span<uint8_t, coremedia::kSerializedAudioStreamBasicDescriptionLength>(formats.data(), formats.size()));
  coremedia::StringKeyDict d;
  d.Entries.push_back({"BufferAheadInterval", NewNSNumberFloat64(kBufferAheadInterval)});
  d.Entries.push_back({"deviceUID", std::string("Velidor")});
  d.Entries.push_back({"ScreenLatency", NewNSNumberFloat64(0.04)});
  d.Entries.push_back({"formats", util::Bytes(std::move(formats))});
  d.Entries.push_back({"EDIDAC3Support", NewNSNumberInt32(0)});
  d.Entries.push_back({"deviceName", std::string("Velidor")});
  return d;
}

}  // namespace screencapture::packet
