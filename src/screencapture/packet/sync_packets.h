#pragma once
// The SYNC requests the device sends, each with its parser and the reply the
// host answers with. On a parse error the record holds what was read before
// the failure (the processor still answers some requests from it).
#include <cstdint>
#include <string>
#include <vector>

#include "screencapture/coremedia/audio_stream_basic_description.h"
#include "screencapture/coremedia/cmtime.h"
#include "screencapture/coremedia/dict.h"
#include "util/bytes.h"
#include "util/error.h"

namespace screencapture::packet {

using Frame = std::vector<uint8_t>;

struct SyncCwpaPacket {
  uint64_t ClockRef = 0;
  uint64_t CorrelationID = 0;
  uint64_t DeviceClockRef = 0;
  Frame NewReply(uint64_t clockRef) const;
  std::string String() const;
};

struct SyncCvrpPacket {
  uint64_t ClockRef = 0;
  uint64_t CorrelationID = 0;
  uint64_t DeviceClockRef = 0;
  coremedia::StringKeyDict Payload;
  Frame NewReply(uint64_t clockRef) const;
  std::string String() const;
};

struct SyncAfmtPacket {
  uint64_t ClockRef = 0;
  uint64_t CorrelationID = 0;
  coremedia::AudioStreamBasicDescription AudioStreamBasicDescription;
  Frame NewReply() const;
  std::string String() const;
};

struct SyncClokPacket {
  uint64_t ClockRef = 0;
  uint64_t CorrelationID = 0;
  Frame NewReply(uint64_t clockRef) const;
  std::string String() const;
};

struct SyncTimePacket {
  uint64_t ClockRef = 0;
  uint64_t CorrelationID = 0;
  util::Result<Frame> NewReply(const coremedia::CMTime& time) const;
  std::string String() const;
};

struct SyncSkewPacket {
  uint64_t ClockRef = 0;
  uint64_t CorrelationID = 0;
  Frame NewReply(double rate) const;
  std::string String() const;
};

struct SyncStopPacket {
  uint64_t ClockRef = 0;
  uint64_t CorrelationID = 0;
  Frame NewReply() const;
  std::string String() const;
};

struct SyncOgPacket {
  uint64_t ClockRef = 0;
  uint64_t CorrelationID = 0;
  uint32_t Unknown = 0;
  Frame NewReply() const;
  std::string String() const;
};

util::Result<SyncCwpaPacket> NewSyncCwpaPacketFromBytes(const util::Bytes& body);
util::Result<SyncCvrpPacket> NewSyncCvrpPacketFromBytes(const util::Bytes& body);
util::Result<SyncAfmtPacket> NewSyncAfmtPacketFromBytes(const util::Bytes& body);
util::Result<SyncClokPacket> NewSyncClokPacketFromBytes(const util::Bytes& body);
util::Result<SyncTimePacket> NewSyncTimePacketFromBytes(const util::Bytes& body);
util::Result<SyncSkewPacket> NewSyncSkewPacketFromBytes(const util::Bytes& body);
util::Result<SyncStopPacket> NewSyncStopPacketFromBytes(const util::Bytes& body);
util::Result<SyncOgPacket> NewSyncOgPacketFromBytes(const util::Bytes& body);

// The reply frame carrying a clock reference (CWPA, CVRP and CLOK).
Frame clockRefReply(uint64_t correlationID, uint64_t clockRef);
// {"Error": Int32 0}, the payload of the AFMT reply.
coremedia::StringKeyDict createResponseDict();

}  // namespace screencapture::packet
