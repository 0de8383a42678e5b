#pragma once
// The ASYN messages the device sends. The processor only logs most of them;
// FEED and EAT! carry the media.
#include <cstdint>
#include <string>

#include "screencapture/coremedia/cmtime.h"
#include "screencapture/coremedia/dict.h"
#include "screencapture/coremedia/sample_buffer.h"
#include "util/bytes.h"
#include "util/error.h"

namespace screencapture::packet {

// FEED (video) or EAT! (audio). The sample data aliases the packet body.
struct AsynCmSampleBufPacket {
  uint64_t ClockRef = 0;
  coremedia::CMSampleBuffer CMSampleBuf;
  std::string String() const;
};

struct AsynRelsPacket {
  uint64_t ClockRef = 0;
  std::string String() const;
};

struct AsynSprpPacket {
  uint64_t ClockRef = 0;
  coremedia::StringKeyEntry Property;
  std::string String() const;
};

struct AsynSratPacket {
  uint64_t ClockRef = 0;
  float Rate1 = 0;
  float Rate2 = 0;
  coremedia::CMTime Time;
  std::string String() const;
};

struct AsynTbasPacket {
  uint64_t ClockRef = 0;
  uint64_t UnknownRef = 0;
  std::string String() const;
};

struct AsynTjmpPacket {
  uint64_t ClockRef = 0;
  util::Bytes UnknownData;
  std::string String() const;
};

// Accepts any type: "feed" is parsed as video, every other as audio.
util::Result<AsynCmSampleBufPacket> NewAsynCmSampleBufPacketFromBytes(const util::Bytes& body);
util::Result<AsynRelsPacket> NewAsynRelsPacketFromBytes(const util::Bytes& body);
util::Result<AsynSprpPacket> NewAsynSprpPacketFromBytes(const util::Bytes& body);
util::Result<AsynSratPacket> NewAsynSratPacketFromBytes(const util::Bytes& body);
util::Result<AsynTbasPacket> NewAsynTbasPacketFromBytes(const util::Bytes& body);
util::Result<AsynTjmpPacket> NewAsynTjmpPacketFromBytes(const util::Bytes& body);

}  // namespace screencapture::packet
