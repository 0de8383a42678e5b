#pragma once
// The frame and the two packet headers. Every parser takes a packet body: the
// frame without its 4-byte length.
//   SYNC: "sync" | ClockRef u64 | type | CorrelationID u64 | payload
//   ASYN: "asyn" | ClockRef u64 | type | payload
#include <cstdint>

#include "screencapture/common/fourcc.h"
#include "util/bytes.h"
#include "util/error.h"

namespace screencapture::packet {

using common::FourCC;

constexpr uint32_t SyncPacketMagic = FourCC("sync");
constexpr uint32_t AsynPacketMagic = FourCC("asyn");
constexpr uint32_t PingPacketMagic = FourCC("ping");
constexpr uint32_t ReplyPacketMagic = FourCC("rply");

constexpr uint32_t CWPA = FourCC("cwpa");
constexpr uint32_t CVRP = FourCC("cvrp");
constexpr uint32_t AFMT = FourCC("afmt");
constexpr uint32_t CLOK = FourCC("clok");
constexpr uint32_t TIME = FourCC("time");
constexpr uint32_t SKEW = FourCC("skew");
constexpr uint32_t OG = FourCC("go! ");
constexpr uint32_t STOP = FourCC("stop");
constexpr uint32_t FEED = FourCC("feed");
constexpr uint32_t EAT = FourCC("eat!");
constexpr uint32_t RELS = FourCC("rels");
constexpr uint32_t SPRP = FourCC("sprp");
constexpr uint32_t SRAT = FourCC("srat");
constexpr uint32_t TBAS = FourCC("tbas");
constexpr uint32_t TJMP = FourCC("tjmp");
constexpr uint32_t NEED = FourCC("need");
constexpr uint32_t HPD1 = FourCC("hpd1");
constexpr uint32_t HPA1 = FourCC("hpa1");
constexpr uint32_t HPD0 = FourCC("hpd0");
constexpr uint32_t HPA0 = FourCC("hpa0");

constexpr size_t kHeaderLength = 16;      // magic, ClockRef, type
constexpr size_t kSyncHeaderLength = 24;  // and CorrelationID

struct Header {
  uint64_t ClockRef = 0;
  uint64_t CorrelationID = 0;  // SYNC only
  util::Bytes payload;
  util::Error err;
};

Header parseHeader(const util::Bytes& body, uint32_t magic, uint32_t type);
// On a failure the fields read before it are set: a SYNC body of 16 to 23
// bytes has its ClockRef but no CorrelationID.
Header ParseSyncHeader(const util::Bytes& body, uint32_t type);
Header ParseAsynHeader(const util::Bytes& body, uint32_t type);

// The error of a packet whose payload is shorter than its fields.
util::Error tooShort(const char* what, size_t have, size_t need);

}  // namespace screencapture::packet
